// AVGrabber: an in-place filter that gates a stream for the host. Each
// sample waits in the input pin's Receive, on the upstream streaming thread,
// until the host asks for a frame (GrabFrame, or a run through GrabFrames);
// then Transform hands it to the host's callback and the kit delivers it
// downstream unchanged. IAVGrabber.h says what the host sees.
//
// Threads: Receive and Transform on the upstream streaming thread, holding
// the filter's receive lock for the whole wait; state changes, connections
// and flushes on the graph thread (a change of type while running may also
// come on the upstream streaming thread); IAVGrabber on host threads.
//
// A stop or a flush never waits for the host: the input pin's deactivation
// and BeginFlush end a waiting receive call through the pin's release event
// before they take the receive lock.
//
// Lock order: the filter lock → the receive lock → grabLock →
// typeLock, connectionTypeLock (leaves: nothing is called out under them).
#pragma once

#include <atomic>
#include <cstdint>

#include "TarnCapture/IAVGrabber.h"
#include "platform/kit/TransInPlace.h"

class AVGrabber;

class AVGrabberInputPin : public CTransInPlaceInputPin, public IPinConnection {
public:
    // Graph or host thread (the filter's first GetPin).
    AVGrabberInputPin(AVGrabber* filter, HRESULT* phr);
    ~AVGrabberInputPin() override;

    DECLARE_IUNKNOWN

    // Any thread: IPinConnection, else the base pin's interfaces.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph thread, filter lock held: a run asked for beforehand starts at
    // once, a single request is discarded; samples are taken from now on.
    HRESULT Active() override;
    // Graph thread, filter lock held: a waiting receive call is released
    // first, then the base deactivates.
    HRESULT Inactive() override;
    // Graph thread: the accepted type, then (when set) the same with the
    // alternate subtype.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Graph or streaming thread: the connection type, under its own lock so
    // the host can read it while a sample changes it.
    HRESULT SetMediaType(const CMediaType* pmt) override;

    // ---- IPin ---------------------------------------------------------------
    // Graph or upstream streaming thread. While connected and not stopped: a
    // change of type from the same upstream pin, checked and carried
    // downstream (the input's own type follows with the first sample that
    // carries it). Otherwise an ordinary connection.
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    // Any thread: "In".
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // Graph thread: the downstream pin's types while the output is connected,
    // else our own.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // Graph thread, under the filter lock.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // ---- IMemInputPin (streaming thread) ------------------------------------
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Receive waits for the host: S_OK.
    STDMETHODIMP ReceiveCanBlock() override;

    // ---- IPinConnection (graph thread) ---------------------------------------
    // Asks the downstream pin's IPinConnection.
    STDMETHODIMP DynamicQueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP NotifyEndOfStream(HANDLE hNotifyEvent) override;
    // S_FALSE: a dynamic change carries on downstream.
    STDMETHODIMP IsEndPin() override;
    STDMETHODIMP DynamicDisconnect() override;

    // Any thread: a copy of the connection type.
    HRESULT CopyConnectionType(AM_MEDIA_TYPE* pmt);

private:
    // Graph thread, filter lock held (Inactive, BeginFlush): new samples are
    // refused, a waiting one is freed, and its call has left once this
    // returns.
    void ReleaseWaitingReceive();

    // Plain pointer: the filter owns this pin.
    AVGrabber* grabber;
    // True from activation and from the end of a flush while active; while
    // false samples are refused at once instead of waiting.
    std::atomic<bool> receiving{false};
    // Auto reset: frees a receive call that waits.
    HANDLE releaseEvent = nullptr;
    CCritSec connectionTypeLock;
};

class AVGrabberOutputPin : public CTransInPlaceOutputPin {
public:
    // Graph or host thread (the filter's first GetPin).
    AVGrabberOutputPin(AVGrabber* filter, HRESULT* phr);
    ~AVGrabberOutputPin() override;

    // Any thread: "Out".
    STDMETHODIMP QueryId(LPWSTR* Id) override;

    // Graph or upstream streaming thread, filter lock held: the downstream
    // pin takes the new type, the allocator is sized again for it. Each
    // step's failure is returned at once.
    HRESULT ChangeMediaType(const CMediaType* pmt);

private:
    // Plain pointer: the filter owns this pin.
    AVGrabber* grabber;
};

class AVGrabber : public CTransInPlaceFilter, public IAVGrabber {
public:
    // Host thread (the catalogue's create function).
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    AVGrabber(LPUNKNOWN outer, HRESULT* phr);
    ~AVGrabber() override;

    DECLARE_IUNKNOWN

    // Any thread: IAVGrabber, else the base filter's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Any thread. Both pins are made on the first call, the input first.
    CBasePin* GetPin(int n) override;
    // Graph or streaming thread: fully specified types that match the
    // accepted type or its alternate.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Graph thread, filter lock held.
    HRESULT EndFlush() override;
    // Streaming thread, receive lock held: the callback, the run's count.
    HRESULT Transform(IMediaSample* pSample) override;

    // ---- IAVGrabber (host threads) -----------------------------------------
    STDMETHODIMP SetAcceptedType(const AM_MEDIA_TYPE* pType, const GUID* pAlternateSubtype) override;
    STDMETHODIMP GetConnectionType(AM_MEDIA_TYPE* pType) override;
    STDMETHODIMP GrabFrame() override;
    STDMETHODIMP GrabFrames(DWORD count, BYTE notify) override;
    STDMETHODIMP StopGrabbing() override;
    STDMETHODIMP SetCallback(IAVGrabberCallback* pCallback) override;

private:
    friend class AVGrabberInputPin;
    friend class AVGrabberOutputPin;

    // Copies of the accepted type and alternate subtype, under typeLock.
    void GetAcceptedType(CMediaType* accepted, GUID* alternate);

    // Auto reset: each signal lets one waiting sample through.
    HANDLE grabEvent = nullptr;
    // Guarded by typeLock: the host may set them while the graph connects.
    CMediaType acceptedType;
    GUID alternateSubtype = GUID_NULL;
    CCritSec typeLock;
    ComPtr<IAVGrabberCallback> callback;  // guarded by grabLock
    CCritSec grabLock;
    AVGrabberOutputPin* outputPin = nullptr;  // the base's m_pOutput, typed
    // Written by the host without a lock, counted in Transform.
    std::atomic<uint32_t> grabbedCount{0};
    std::atomic<uint32_t> grabLimit{0};
    std::atomic<bool> notifyAtLimit{false};
    // The run Transform found complete, told once its sample is downstream;
    // under the receive lock.
    uint32_t completedRun = 0;
};
