// The transform filter kit: one input pin, one output pin, and a Transform
// that turns each input sample into an output sample taken from the
// downstream allocator.
//
// Lock order: the filter lock (m_csFilter) before the receive lock
// (m_csReceive). Receive, EndOfStream and NewSegment come on the streaming
// thread and hold the receive lock; state changes and flushes come on the graph
// thread and hold the filter lock. Stop deactivates both pins before it takes
// the receive lock, so a Receive blocked on an allocator is released first.
#pragma once

#include <atomic>

#include "platform/kit/Filter.h"
#include "platform/kit/Pins.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);

    // Graph thread.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The filter's CheckInputType, and CheckTransform once the output is
    // connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;

    // Streaming thread, under the receive lock.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // Graph thread, under the filter lock.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
public:
    CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr, LPCWSTR pName);

    // Graph thread. The output connects only after the input.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // The filter's CheckTransform against the input's type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // The filter's types, while the input is connected; none otherwise.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Downstream thread: the filter's AlterQuality, else passed upstream.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
public:
    CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    // Any thread. Pins are made on the first call (input, then output).
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

    // Graph thread.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    // ---- What derived filters provide -----------------------------------------
    // Fills pOut from pIn. S_OK delivers pOut, S_FALSE drops it, a failure is
    // returned upstream.
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

    // Connection hooks, graph thread, pin lock held.
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);

    // Called by Pause from stopped and by Stop, both pins connected, with the
    // filter lock and the receive lock held.
    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();

    // A quality message from downstream; S_FALSE passes it upstream.
    virtual HRESULT AlterQuality(Quality q);

    // Stream control from the input pin, passed downstream.
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // Streaming thread, receive lock held: Transform into a downstream buffer
    // and deliver.
    virtual HRESULT Receive(IMediaSample* pSample);

    CTransformInputPin* InputPin() const { return m_pInput; }
    CTransformOutputPin* OutputPin() const { return m_pOutput; }
    CCritSec* ReceiveLock() { return &m_csReceive; }

protected:
    // An output buffer from the downstream allocator carrying pSample's times,
    // media times and flags.
    HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);
    // A dropped sample: the next delivered one is a discontinuity, and the
    // first drop after each pause raises EC_QUALITY_CHANGE.
    void NoteSampleSkipped();
    // GetPin's two halves, filter lock held. KeepPinsLocked keeps a pair just
    // made (hr from their constructors), or deletes what was made and keeps
    // none; PinLocked gives pin n of the pair kept.
    bool KeepPinsLocked(CTransformInputPin* input, CTransformOutputPin* output, HRESULT hr);
    CBasePin* PinLocked(int n) const;

    // Delivers end of stream once per run when pausing with the input
    // unconnected, so a downstream renderer can complete.
    bool m_bEOSDelivered = false;
    std::atomic<bool> m_bSampleSkipped{false};
    std::atomic<bool> m_bQualityChanged{false};

    CCritSec m_csFilter;
    CCritSec m_csReceive;

    // Owned; made on the first GetPin unless a derived constructor sets them.
    CTransformInputPin* m_pInput = nullptr;
    CTransformOutputPin* m_pOutput = nullptr;

    friend class CTransformInputPin;
    friend class CTransformOutputPin;
};
