// Pins of the filter kit: the base pin (connection, media type, segment and
// quality plumbing), the base input pin (IMemInputPin, the Receive checks) and
// the base output pin (allocator negotiation and delivery).
//
// A pin belongs to its filter: the filter owns and deletes it, and the pin's
// reference count is the filter's (NonDelegatingAddRef/Release go to the
// filter), so holding a pin keeps its filter alive. The pin keeps a plain
// pointer back to the filter for that reason.
//
// Threads: connection calls come on the graph thread, Receive and the other
// streaming calls on the upstream filter's streaming thread, Active/Inactive/
// Run from the filter's state changes (graph thread).
#pragma once

#include <atomic>
#include <string>

#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/MediaType.h"
#include "platform/kit/Object.h"

class CBaseFilter;

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // pLock is the filter's lock; it guards the connection and the media type.
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The pin's references are its filter's.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // ---- IPin -------------------------------------------------------------
    // Graph thread.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    // Any thread.
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    // Streaming thread (EndOfStream, NewSegment) and graph thread (flushes).
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // ---- IQualityControl --------------------------------------------------
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // ---- What derived pins provide ------------------------------------------
    // S_OK accepts the type; anything else refuses it.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Records the connection type.
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // The pin's preferred types, from position 0; VFW_S_NO_MORE_ITEMS past the
    // last one.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    // Connection steps, called with the pin lock held.
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // State changes of the filter, for connected pins only (graph thread).
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    // ---- Helpers ------------------------------------------------------------
    bool IsConnected() const { return m_Connected.Get() != nullptr; }
    IPin* GetConnected() const { return m_Connected.Get(); }
    bool IsStopped() const;
    const CMediaType& CurrentMediaType() const { return m_mt; }
    PIN_DIRECTION Direction() const { return m_dir; }
    const std::u16string& Name() const { return m_pName; }
    CBaseFilter* Filter() const { return m_pFilter; }

    // Lets the pin connect and disconnect while its filter is not stopped.
    void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }
    bool CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }

    // Raised whenever the list of preferred types changes; open media-type
    // enumerators then report VFW_E_ENUM_OUT_OF_SYNC until they are reset.
    void IncrementTypeVersion() { ++m_TypeVersion; }
    LONG GetMediaTypeVersion() const { return m_TypeVersion; }

    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }

protected:
    // Output side of Connect: finds a type both pins take and connects on it.
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    // Tries each type of an enumerator that matches the partial type pmt.
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    // One try on one fully specified type; undoes itself on failure.
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    // Drops the peer and calls BreakConnect, after a failed connection step.
    void CleanupConnectionLocked();
    // After a connection made while the filter is not stopped: Active().
    HRESULT ActivateIfFilterActiveLocked();

    std::u16string m_pName;
    ComPtr<IPin> m_Connected;
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    std::atomic<bool> m_bRunTimeError{false};
    bool m_bCanReconnectWhenActive = false;
    bool m_bTryMyTypesFirst = false;
    // Plain pointer: the filter owns this pin.
    CBaseFilter* m_pFilter;
    // Where quality messages go instead of upstream; not counted (the sink
    // is the graph or a filter that outlives the connection).
    IQualityControl* m_pQSink = nullptr;
    std::atomic<LONG> m_TypeVersion{1};
    CMediaType m_mt;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = MAX_TIME;
    double m_dRate = 1.0;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IMemInputPin -------------------------------------------------------
    // Graph thread (connection of the upstream pin).
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Streaming thread. The base Receive only checks the sample and the pin's
    // state and reads the sample's properties into m_SampleProps; S_OK means
    // the derived pin may process it.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // ---- IPin ---------------------------------------------------------------
    // Streaming thread: the checks only (stopped, flushing, runtime error).
    STDMETHODIMP EndOfStream() override;
    // Graph thread.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // Graph thread. Leaving a running filter keeps the allocator committed.
    STDMETHODIMP Disconnect() override;
    HRESULT BreakConnect() override;
    HRESULT Inactive() override;
    HRESULT Active() override;

    // S_OK when samples may be received now, S_FALSE while flushing, an
    // error when stopped or after a runtime error.
    HRESULT CheckStreaming();
    // Passes a quality message upstream (or to the quality sink).
    HRESULT PassNotify(Quality& q);

    bool IsReadOnly() const { return m_bReadOnly; }
    bool IsFlushing() const { return m_bFlushing; }
    // The allocator the upstream pin notified (no reference added).
    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }
    // Properties of the sample in the current Receive call.
    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    ComPtr<IMemAllocator> m_pAllocator;
    bool m_bReadOnly = false;
    std::atomic<bool> m_bFlushing{false};
    AM_SAMPLE2_PROPERTIES m_SampleProps{};
    // Owns the type a sample carried when it came without IMediaSample2, so
    // m_SampleProps.pMediaType stays valid for the Receive call.
    CMediaType m_sampleType;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Graph thread, inside Connect.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // Graph thread: commit and decommit the allocator.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Chooses the allocator for the connection to pPin: the peer's if it can
    // be sized and the peer takes it back, else one of ours.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // Makes our own allocator (a CMemAllocator).
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
    // Sizes the allocator; pProp holds the peer's requirements.
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) = 0;

    // Streaming thread.
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // An output pin receives no stream control calls.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    IMemInputPin* ConnectedIMemInputPin() const { return m_pInputPin.Get(); }
    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }

protected:
    ComPtr<IMemAllocator> m_pAllocator;
    ComPtr<IMemInputPin> m_pInputPin;
};
