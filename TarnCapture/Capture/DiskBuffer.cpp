// The disk buffer filter and its pins.
//
// Lock order: the filter lock, then the input pin's receiveLock, then the
// queue's lock. callbackLock is taken alone (by SetCallback) or with
// receiveLock held (OutputCanStart on the upstream thread), never the other
// way round, and is held while the host's callback runs. Receive and EndOfStream take only receiveLock (and the queue's
// lock inside the queue). Stop makes the queue release both streaming threads
// before it waits for the output thread or takes receiveLock, so it never
// waits on a Receive that waits on the queue. The output thread holds no lock
// of the filter while it delivers.
#include "TarnCapture/Capture/DiskBuffer.h"

#include <new>

#include "TarnCapture/TarnCaptureIds.h"
#include "core/Waits.h"
#include "platform/win32/Kernel.h"

namespace {

// At most this many samples may be downstream and unreleased at once.
constexpr ULONG kMaxDeliverySlots = 16;
// The start prediction runs on every 128th sample.
constexpr LONG kPredictionMask = 0x7F;

}  // namespace

// ============================================================================
// DiskBufferInput
// ============================================================================

DiskBufferInput::DiskBufferInput(DiskBufferFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("disk buffer input"), filter, lock, phr, u"input"), owner(filter)
{
}

HRESULT DiskBufferInput::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (pmt->IsPartiallySpecified())
        return S_FALSE;
    return S_OK;
}

HRESULT DiskBufferInput::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/)
{
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT DiskBufferInput::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr) && owner->output.IsConnected())
        owner->ReconnectPin(owner->output.GetConnected(), nullptr);
    return hr;
}

STDMETHODIMP DiskBufferInput::GetAllocator(IMemAllocator** ppAllocator)
{
    if (ppAllocator)
        *ppAllocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
}

STDMETHODIMP DiskBufferInput::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!pAllocator)
        return E_FAIL;
    HRESULT refused = E_FAIL;
    if (!owner->queue.SetInputAllocator(pAllocator, &refused))
        return refused;
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

STDMETHODIMP DiskBufferInput::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/)
{
    return E_NOTIMPL;
}

void DiskBufferInput::ResetForRun()
{
    // The graph thread writes these while no upstream thread runs: the
    // filter is stopped, so Receive is refused by the base checks.
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    receivedCount = 0;
    durationKnown = true;
    accepting = true;
    lastInputStop = 0;
}

STDMETHODIMP DiskBufferInput::Receive(IMediaSample* pSample)
{
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (FAILED(hr))
        return hr;

    if (owner->manualStart.load()) {
        if (receivedCount == 0) {
            // The upstream duration, from its pin or else its filter.
            REFERENCE_TIME upstreamDuration = 0;
            bool known = false;
            ComPtr<IMediaSeeking> seeking;
            IPin* peer = GetConnected();
            if (peer && FAILED(peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf())))) {
                seeking.Reset();
                PIN_INFO info{};
                if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                    if (FAILED(info.pFilter->QueryInterface(IID_IMediaSeeking,
                                                            reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf()))))
                        seeking.Reset();
                    info.pFilter->Release();
                }
            }
            if (seeking)
                known = SUCCEEDED(seeking->GetDuration(&upstreamDuration));
            duration = known ? upstreamDuration : 0;
            durationKnown = known;
            startTick = GetTickCount();
        }
        ++receivedCount;

        REFERENCE_TIME start = 0, stop = 0;
        const HRESULT timeResult = pSample->GetTime(&start, &stop);
        if (SUCCEEDED(timeResult))
            lastInputStop = stop;
        // Samples starting at 0 or before say nothing about the rate (and
        // would divide by zero): the check waits for a later one.
        if ((receivedCount & kPredictionMask) == 0 && !owner->readyFired.load() && durationKnown.load() &&
            SUCCEEDED(timeResult) && start > 0) {
            const DWORD elapsed = GetTickCount() - startTick;
            const REFERENCE_TIME total = duration.load();
            // Wide arithmetic: (duration - start) x elapsed can pass 64 bits.
            const __int128 estimate = static_cast<__int128>(total - start) * elapsed / start;
            const __int128 threshold = total / 20000;
            if (estimate < threshold)
                owner->OutputCanStart(nullptr);
        }
    }

    if (!accepting.load())
        return hr;  // dropped; upstream goes on as if it had been taken
    HRESULT refused = E_FAIL;
    if (owner->queue.PutSample(pSample, &refused))
        return S_OK;
    // The two refusals a caller can act on keep their codes; the others
    // (stopped, copy failed) are E_FAIL.
    return (refused == VFW_E_NO_ALLOCATOR || refused == VFW_E_BUFFER_OVERFLOW) ? refused : E_FAIL;
}

STDMETHODIMP DiskBufferInput::EndOfStream()
{
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    // A stopped filter takes no marker: it would stay queued and end the
    // next run before its first sample.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    owner->queue.PutEndOfStream();
    if (owner->manualStart.load())
        owner->OutputCanStart(nullptr);
    return S_OK;
}

STDMETHODIMP DiskBufferInput::BeginFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    return E_NOTIMPL;
}

STDMETHODIMP DiskBufferInput::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    return E_NOTIMPL;
}

// ============================================================================
// DiskBufferOutput
// ============================================================================

DiskBufferOutput::DiskBufferOutput(DiskBufferFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(NAME("disk buffer output"), filter, lock, phr, u"output"),
      owner(filter),
      outputStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      runEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    if ((!outputStopEvent || !runEvent) && phr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
}

DiskBufferOutput::~DiskBufferOutput()
{
    StopThread();
    if (outputStopEvent)
        CloseHandle(outputStopEvent);
    if (runEvent)
        CloseHandle(runEvent);
}

void DiskBufferOutput::GatherUpstreamAnswers(IPin* upstream, IPin* receivePin, const AM_MEDIA_TYPE* pmt)
{
    upstreamTypes.clear();
    upstreamAnswers.clear();
    auto collect = [](IPin* pin, std::vector<CMediaType>* into) {
        ComPtr<IEnumMediaTypes> types;
        if (!pin || FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types)
            return;
        AM_MEDIA_TYPE* type = nullptr;
        ULONG fetched = 0;
        // Bounded: an enumerator that never ends must not hang the graph.
        for (int i = 0; i < 1024 && types->Next(1, &type, &fetched) == S_OK && fetched == 1; ++i) {
            into->emplace_back(*type);
            DeleteMediaType(type);
        }
    };
    collect(upstream, &upstreamTypes);
    std::vector<CMediaType> candidates;
    if (pmt)
        candidates.emplace_back(*pmt);
    collect(receivePin, &candidates);
    candidates.insert(candidates.end(), upstreamTypes.begin(), upstreamTypes.end());
    for (const CMediaType& type : candidates) {
        if (type.IsPartiallySpecified())
            continue;
        upstreamAnswers.emplace_back(type, upstream->QueryAccept(&type));
    }
}

STDMETHODIMP DiskBufferOutput::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    IPin* upstream = owner->input.GetConnected();
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    ComPtr<IPin> held(upstream);
    GatherUpstreamAnswers(upstream, pReceivePin, pmt);
    connecting = true;
    HRESULT hr = CBaseOutputPin::Connect(pReceivePin, pmt);
    connecting = false;
    upstreamAnswers.clear();
    return hr;
}

STDMETHODIMP DiskBufferOutput::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    IPin* upstream = owner->input.GetConnected();
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    if (connecting)
        return CBaseOutputPin::EnumMediaTypes(ppEnum);
    return upstream->EnumMediaTypes(ppEnum);
}

HRESULT DiskBufferOutput::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (static_cast<size_t>(iPosition) >= upstreamTypes.size())
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(upstreamTypes[static_cast<size_t>(iPosition)]);
}

HRESULT DiskBufferOutput::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    IPin* upstream = owner->input.GetConnected();
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    if (connecting)
        for (const auto& answer : upstreamAnswers)
            if (answer.first == *pmt)
                return answer.second;
    return upstream->QueryAccept(pmt);
}

HRESULT DiskBufferOutput::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr) && owner->input.IsConnected() && CurrentMediaType() != owner->input.CurrentMediaType())
        return owner->ReconnectPin(owner->input.GetConnected(), &m_mt);
    return hr;
}

HRESULT DiskBufferOutput::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    HRESULT hr = owner->queue.GetOutputAllocator(ppAlloc);
    if (FAILED(hr))
        return hr;
    HRESULT told = pPin->NotifyAllocator(*ppAlloc, FALSE);
    if (FAILED(told)) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
        return told;
    }
    return hr;
}

// DecideAllocator sizes the allocator itself and never calls this.
HRESULT DiskBufferOutput::DecideBufferSize(IMemAllocator* /*pAlloc*/, ALLOCATOR_PROPERTIES* /*pProp*/)
{
    return S_OK;
}

STDMETHODIMP DiskBufferOutput::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return E_NOTIMPL;
}

void DiskBufferOutput::run()
{
    HRESULT hr = S_OK;
    bool queueEnded = false;
    do {
        IMediaSample* sample = owner->queue.GetSample();
        if (!sample) {
            queueEnded = true;
            break;
        }
        hr = Deliver(sample);
        REFERENCE_TIME start = 0, stop = 0;
        if (SUCCEEDED(sample->GetTime(&start, &stop)))
            lastOutputStop = stop;
        // The last release gives the delivery slot back.
        sample->Release();
    } while (hr == S_OK);

    // At the end-of-stream marker (not when the queue is being stopped),
    // downstream hears of it while the graph runs. A short stream can end
    // while the graph is still paused, before it runs: the end of stream then
    // waits for the run (or is dropped by a stop), since a lost one would
    // leave the graph waiting for completion for ever.
    if (queueEnded && !owner->queue.IsStopping()) {
        bool running = owner->State() == State_Running;
        if (!running) {
            HANDLE handles[2] = {outputStopEvent, runEvent};
            running = InfiniteWaitForMultipleObjects(2, handles, FALSE,
                                                     "Waiting to run before end of stream (DiskBuffer)") ==
                      WAIT_OBJECT_0 + 1;
        }
        if (running)
            DeliverEndOfStream();
    }
    InfiniteWaitForSingleObject(outputStopEvent, "Waiting to stop filter (DiskBuffer; informational)");
}

void DiskBufferOutput::StopThread()
{
    if (!outputStopEvent)
        return;
    SetEvent(outputStopEvent);
    waitForEnd(INFINITE);
    ResetEvent(outputStopEvent);
    if (runEvent)
        ResetEvent(runEvent);
}

// ============================================================================
// DiskBufferFilter
// ============================================================================

CUnknown* WINAPI DiskBufferFilter::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) DiskBufferFilter(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

DiskBufferFilter::DiskBufferFilter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter(nullptr, outer, &filterLock, CLSID_DiskBuffer, phr),
      input(this, &filterLock, phr),
      output(this, &filterLock, phr)
{
}

DiskBufferFilter::~DiskBufferFilter()
{
    // Released while not stopped: end both threads before the members go,
    // the output thread last-but-one since it may be inside the queue.
    queue.Stop();
    output.StopThread();
    queue.Clear();
}

STDMETHODIMP DiskBufferFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IDiskBufferFilter))
        return GetInterface(static_cast<IDiskBufferFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* DiskBufferFilter::GetPin(int n)
{
    if (n == 0)
        return &input;
    if (n == 1)
        return &output;
    return nullptr;
}

STDMETHODIMP DiskBufferFilter::Pause()
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    const bool newRun = IsStopped();
    if (newRun) {
        readyFired = false;
        input.ResetForRun();
        output.lastOutputStop = 0;
        queue.Start(GetEventSink());
        if (!manualStart.load())
            output.start(ITarnThread::PriorityNormal);
    }
    // From running: an end of stream reached from now on waits for the next run.
    ResetEvent(output.runEvent);
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr) && newRun && IsStopped()) {
        // The pins would not activate: undo the run's start so nothing
        // keeps running in a stopped filter.
        queue.Stop();
        output.StopThread();
        CAutoLock receive(&input.receiveLock, __FILE__, __LINE__);
        queue.Clear();
    }
    return hr;
}

STDMETHODIMP DiskBufferFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (SUCCEEDED(hr))
        SetEvent(output.runEvent);
    return hr;
}

STDMETHODIMP DiskBufferFilter::Stop()
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    // 1. Every blocked put and get returns; the worker ends.
    queue.Stop();
    // 2. The pins become inactive; the allocators are decommitted.
    HRESULT hr = CBaseFilter::Stop();
    // 3. The output thread ends.
    output.StopThread();
    // 4. Nothing streams any more: drop the queue's contents.
    {
        CAutoLock receive(&input.receiveLock, __FILE__, __LINE__);
        queue.Clear();
    }
    return hr;
}

// ---- IDiskBufferFilter ----------------------------------------------------------------

STDMETHODIMP DiskBufferFilter::Configure(const String& directory, LONG maxMemorySamples, ULONG maxReadySamples,
                                         LONG spillLevel, LONG spillHysteresis, bool manual)
{
    if (input.IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    const ULONG slots = std::min(maxReadySamples / 2, kMaxDeliverySlots);
    HRESULT hr = queue.Configure(directory, maxMemorySamples, maxReadySamples, static_cast<LONG>(slots), spillLevel,
                                 spillHysteresis);
    // Only settings that took effect change the mode.
    if (SUCCEEDED(hr))
        manualStart = manual;
    return hr;
}

STDMETHODIMP_(void) DiskBufferFilter::StopInput()
{
    input.accepting = false;
}

STDMETHODIMP_(void) DiskBufferFilter::StartOutput()
{
    // A stopped filter has no run to start; its next pause starts afresh.
    if (!manualStart.load() || IsStopped())
        return;
    if (!output.isRunning())
        output.start(ITarnThread::PriorityRaised);
}

STDMETHODIMP_(ULONG) DiskBufferFilter::GetQueuedCount()
{
    return queue.GetQueuedCount();
}

STDMETHODIMP_(LONG) DiskBufferFilter::GetDiskUsage()
{
    return queue.GetDiskUsage();
}

STDMETHODIMP_(float) DiskBufferFilter::GetProgress()
{
    const REFERENCE_TIME total = input.duration.load();
    if (!input.durationKnown.load() || total == 0)
        return 0.0f;
    const double sum = static_cast<double>(input.lastInputStop.load()) + static_cast<double>(output.lastOutputStop.load());
    const double p = sum / (2.0 * static_cast<double>(total));
    return p > 1.0 ? 1.0f : static_cast<float>(p);
}

STDMETHODIMP_(void) DiskBufferFilter::SetCallback(IDiskBufferFilterCallback* callback)
{
    CAutoLock lock(&callbackLock, __FILE__, __LINE__);
    clientCallback = callback;
    queue.SetCallback(static_cast<IDiskBufferFilterCallback*>(this));
}

// ---- IDiskBufferFilterCallback ------------------------------------------------------------

STDMETHODIMP_(void) DiskBufferFilter::QueueChanged(IDiskBufferFilter* /*sender*/)
{
    CAutoLock lock(&callbackLock, __FILE__, __LINE__);
    if (IDiskBufferFilterCallback* client = clientCallback.load())
        client->QueueChanged(static_cast<IDiskBufferFilter*>(this));
}

STDMETHODIMP_(void) DiskBufferFilter::OutputCanStart(IDiskBufferFilter* /*sender*/)
{
    if (readyFired.load())
        return;
    CAutoLock lock(&callbackLock, __FILE__, __LINE__);
    if (IDiskBufferFilterCallback* client = clientCallback.load())
        client->OutputCanStart(static_cast<IDiskBufferFilter*>(this));
    readyFired = true;
}
