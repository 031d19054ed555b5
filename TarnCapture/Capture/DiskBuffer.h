// DiskBufferFilter (catalogue entry "DiskBuffer"): one input, one output, and
// a DiskBufferQueue between them, so that the upstream part of a graph runs
// at full rate while the downstream part consumes at its own pace. The input
// pin puts every received sample into the queue on the upstream thread; the
// output pin is a thread of its own that takes samples out and delivers them.
// The media type passes through unchanged.
//
// In manual-start mode the output does not start with the graph: from the
// input rate the filter predicts when the output may start, tells the host
// (IDiskBufferFilterCallback::OutputCanStart, once a run), and the host then
// calls StartOutput.
//
// Threads: connection and state changes on the graph thread; Receive and
// EndOfStream on the upstream streaming thread; delivery on the output
// thread; the control interface on host threads; QueueChanged from the
// queue's worker.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "TarnCapture/Capture/DiskBufferQueue.h"
#include "TarnCapture/IDiskBufferFilter.h"
#include "core/Thread.h"
#include "platform/kit/Kit.h"

class DiskBufferFilter;

class DiskBufferInput : public CBaseInputPin {
public:
    DiskBufferInput(DiskBufferFilter* filter, CCritSec* lock, HRESULT* phr);

    // Graph thread. Any fully specified type; S_FALSE for a partial one.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Graph thread. The pin proposes no types.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Graph thread. Reconnects the downstream peer when the output is
    // connected, so it sees the new type.
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // Graph thread. The upstream pin always brings its own allocator.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    // Graph thread. E_FAIL without an allocator; an allocator whose buffers
    // would not fit a page is refused (see DiskBufferQueue).
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Streaming thread, under receiveLock.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Graph thread. The filter does not flush: E_NOTIMPL.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // Graph thread (a pause from stopped).
    void ResetForRun();

private:
    friend class DiskBufferFilter;

    CCritSec receiveLock;
    DiskBufferFilter* owner;  // owns this pin
    std::atomic<bool> accepting{true};
    std::atomic<bool> durationKnown{true};
    LONG receivedCount = 0;  // upstream thread only
    DWORD startTick = 0;     // upstream thread only
    std::atomic<REFERENCE_TIME> duration{0};
    std::atomic<REFERENCE_TIME> lastInputStop{0};
};

class DiskBufferOutput : public CBaseOutputPin, public Thread {
public:
    DiskBufferOutput(DiskBufferFilter* filter, CCritSec* lock, HRESULT* phr);
    // The thread has been stopped by the filter by now.
    ~DiskBufferOutput() override;

    // Graph thread. Asks the upstream peer for its types, and whether it
    // takes each type this connection may try, before the base Connect
    // takes the filter lock: the upstream's lock is then never taken inside
    // ours (the upstream holds its own while it connects to our input).
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    // Graph or host thread: the upstream peer's types, while the input is
    // connected (else VFW_E_NOT_CONNECTED); inside Connect, the ones it
    // gathered.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Graph thread: what the upstream peer accepts.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Graph thread. When downstream agreed on another type than the input's,
    // the upstream pin is reconnected with it.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Graph thread: the queue's allocator, wrapped.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // Downstream thread: E_NOTIMPL.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // Output thread: delivers until end of stream, a failed delivery or the
    // queue's stop, then idles until StopThread.
    void run() override;
    // Graph thread: ends the output thread and waits for it.
    void StopThread();

private:
    friend class DiskBufferFilter;

    // Graph thread, no lock held.
    void GatherUpstreamAnswers(IPin* upstream, IPin* receivePin, const AM_MEDIA_TYPE* pmt);

    DiskBufferFilter* owner;  // owns this pin
    HANDLE outputStopEvent;
    // Manual reset: set while the filter runs, so an end of stream reached
    // while the graph was still paused goes downstream once it runs.
    HANDLE runEvent;
    std::atomic<REFERENCE_TIME> lastOutputStop{0};
    // Graph thread only: what the upstream said while Connect runs.
    bool connecting = false;
    std::vector<CMediaType> upstreamTypes;
    std::vector<std::pair<CMediaType, HRESULT>> upstreamAnswers;
};

class DiskBufferFilter : public CBaseFilter, public IDiskBufferFilter, public IDiskBufferFilterCallback {
public:
    // Host thread (the catalogue's create function).
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    DiskBufferFilter(LPUNKNOWN outer, HRESULT* phr);
    ~DiskBufferFilter() override;

    DECLARE_IUNKNOWN

    // Any thread. IDiskBufferFilter and the base filter's interfaces.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Any thread.
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;

    // Graph thread. From stopped: a new run (queue started, the output
    // thread started unless manual-start mode).
    STDMETHODIMP Pause() override;
    // Graph thread. The base run, then the output thread may send an end of
    // stream it reached while paused.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Graph thread. Releases both streaming threads, stops the pins, ends
    // the output thread, then drops the queue's contents.
    STDMETHODIMP Stop() override;

    // ---- IDiskBufferFilter (host threads; no lock taken) ----------------------------
    STDMETHODIMP Configure(const String& directory, LONG maxMemorySamples, ULONG maxReadySamples, LONG spillLevel,
                           LONG spillHysteresis, bool manualStart) override;
    STDMETHODIMP_(void) StopInput() override;
    STDMETHODIMP_(void) StartOutput() override;
    STDMETHODIMP_(ULONG) GetQueuedCount() override;
    STDMETHODIMP_(LONG) GetDiskUsage() override;
    STDMETHODIMP_(float) GetProgress() override;
    STDMETHODIMP_(void) SetCallback(IDiskBufferFilterCallback* callback) override;

    // ---- IDiskBufferFilterCallback: what the queue and the input pin call ------------
    // Queue worker thread.
    STDMETHODIMP_(void) QueueChanged(IDiskBufferFilter* sender) override;
    // Upstream thread. Passed on once per run.
    STDMETHODIMP_(void) OutputCanStart(IDiskBufferFilter* sender) override;

    // For the pins and the tests.
    DiskBufferQueue& Queue() { return queue; }
    bool IsManualStart() const { return manualStart.load(); }

private:
    friend class DiskBufferInput;
    friend class DiskBufferOutput;

    CCritSec filterLock;
    DiskBufferInput input;
    DiskBufferOutput output;
    DiskBufferQueue queue;
    std::atomic<bool> manualStart{false};
    std::atomic<bool> readyFired{false};
    // The host's; not counted: the host keeps it valid while it is set.
    // callbackLock is held around every call to it and by SetCallback, so
    // once SetCallback(null) returns no call is still on its way.
    CCritSec callbackLock;
    std::atomic<IDiskBufferFilterCallback*> clientCallback{nullptr};
};
