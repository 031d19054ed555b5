// The common part of the stock test capture sources.
//
// Lock order: filterLock_ → controlMutex_ → (nothing). The streaming thread
// takes the filter lock only through StreamTime and the pin's delivery
// calls, never while it holds controlMutex_; Stop waits for the thread with
// neither held.
#include "platform/stock/TestSource.h"

#include <chrono>

#include "platform/stock/StockObjects.h"

// ---- Pin -------------------------------------------------------------------

TestSourceOutputPin::TestSourceOutputPin(TestSourceFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(NAME("test source output"), filter, lock, phr, u"Output"), source_(filter)
{
}

// Graph thread: exactly the type the source is set to.
HRESULT TestSourceOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    CMediaType mine;
    HRESULT hr = source_->GetSourceType(&mine);
    if (FAILED(hr))
        return hr;
    return *pmt == mine ? S_OK : S_FALSE;
}

// Graph thread.
HRESULT TestSourceOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    return source_->GetSourceType(pMediaType);
}

// Graph thread: a few buffers of the largest sample, or what downstream
// asks for when that is more.
HRESULT TestSourceOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp)
        return E_POINTER;
    ALLOCATOR_PROPERTIES request = *pProp;
    request.cBuffers = std::max<LONG>(request.cBuffers, 4);
    request.cbBuffer = std::max<LONG>(request.cbBuffer, source_->MaxSampleBytes());
    if (request.cbAlign <= 0)
        request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cbBuffer < source_->MaxSampleBytes() || actual.cBuffers < 1)
        return E_FAIL;
    return S_OK;
}

// ---- Filter ------------------------------------------------------------------

TestSourceFilter::TestSourceFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(name, outer, &filterLock_, clsid, phr), pin_(this, &filterLock_, phr)
{
    TarnStockFilterCreated();
}

TestSourceFilter::~TestSourceFilter()
{
    ShutDown();
    TarnStockFilterDestroyed();
}

// A filter released while still paused or running (outside a graph's care)
// is stopped the same way, so its thread cannot outlive it.
void TestSourceFilter::ShutDown()
{
    if (!IsStopped() || thread_.joinable())
        TestSourceFilter::Stop();
}

HRESULT TestSourceFilter::CheckConfigurableLocked(bool needUnconnected)
{
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    if (needUnconnected && pin_.IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    return S_OK;
}

// Graph thread.
STDMETHODIMP TestSourceFilter::Pause()
{
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    bool fromStopped = IsStopped();
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr))
        return hr;
    if (fromStopped && pin_.IsConnected()) {
        // A thread left from an earlier run ended when that run stopped.
        SignalStop();
        JoinThread();
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            stopping_ = false;
        }
        ResetRun();
        try {
            thread_ = std::thread(&TestSourceFilter::StreamingThread, this);
        } catch (...) {
            CBaseFilter::Stop();
            return E_OUTOFMEMORY;
        }
    }
    Wake();
    return S_OK;
}

// Graph thread.
STDMETHODIMP TestSourceFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    HRESULT hr = CBaseFilter::Run(tStart);  // pauses first (this Pause) when stopped
    Wake();
    return hr;
}

// Graph thread. In steps: release what may block the thread (the stop flag
// for its waits, the allocator's decommit for GetBuffer), then wait for it.
STDMETHODIMP TestSourceFilter::Stop()
{
    SignalStop();
    HRESULT hr = CBaseFilter::Stop();
    JoinThread();
    return hr;
}

void TestSourceFilter::SignalStop()
{
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        stopping_ = true;
    }
    controlChanged_.notify_all();
}

void TestSourceFilter::JoinThread()
{
    // The allocator is decommitted by then (or was never committed), so a
    // GetBuffer in progress returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// Graph thread, under the filter lock.
void TestSourceFilter::Wake()
{
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        ++wakeCount_;
    }
    controlChanged_.notify_all();
}

// Streaming thread.
bool TestSourceFilter::WaitUntilDue(REFERENCE_TIME due)
{
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            if (stopping_)
                return false;
            seen = wakeCount_;
        }
        bool running = State() == State_Running;
        REFERENCE_TIME now = 0;
        bool haveTime = running && SUCCEEDED(StreamTime(now));
        // Without a clock there is nothing to pace against.
        if (running && (!haveTime || now >= due))
            return true;
        std::unique_lock<std::mutex> control(controlMutex_);
        auto changed = [&] { return stopping_ || wakeCount_ != seen; };
        if (running) {
            // Woken early by a state change, or at the due time.
            auto wait = std::chrono::microseconds((due - now + 9) / 10);
            controlChanged_.wait_for(control, wait, changed);
        } else {
            // A live source holds its samples while paused.
            controlChanged_.wait(control, changed);
        }
    }
}

// Streaming thread (worker): one run, from the first sample to the end of
// the stream, a failed delivery or Stop.
void TestSourceFilter::StreamingThread()
{
    HRESULT hr = S_OK;
    for (LONGLONG index = 0;; ++index) {
        SampleInfo info{};
        hr = DescribeSample(index, &info);
        if (hr == S_FALSE) {
            pin_.DeliverEndOfStream();
            return;
        }
        if (FAILED(hr))
            break;
        if (realTime_) {
            if (!WaitUntilDue(info.due))
                return;
        } else {
            std::lock_guard<std::mutex> control(controlMutex_);
            if (stopping_)
                return;
        }

        IMediaSample* sample = nullptr;
        hr = pin_.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr) || !sample)
            break;  // decommitted: the graph is stopping
        ComPtr<IMediaSample> held = ComPtr<IMediaSample>::Adopt(sample);
        BYTE* data = nullptr;
        if (FAILED(held->GetPointer(&data)) || !data || held->GetSize() < info.bytes) {
            hr = E_UNEXPECTED;
            break;
        }
        FillSample(index, info, data);
        held->SetActualDataLength(info.bytes);
        held->SetTime(&info.start, &info.stop);
        held->SetMediaTime(&info.mediaStart, &info.mediaStop);
        held->SetSyncPoint(TRUE);
        held->SetDiscontinuity(index == 0 ? TRUE : FALSE);
        if (info.attachType) {
            CMediaType type;
            if (SUCCEEDED(GetSourceType(&type)))
                held->SetMediaType(&type);
        }
        hr = pin_.Deliver(held.Get());
        held.Reset();
        if (hr != S_OK)
            break;  // S_FALSE: downstream wants no more
        SampleDelivered(info);
    }
    // A failure while the graph goes on running is reported; one caused by
    // the graph stopping (downstream stopped first, or the allocator
    // decommitted) is not.
    if (SUCCEEDED(hr) || hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED || hr == VFW_E_NOT_CONNECTED)
        return;
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        if (stopping_)
            return;
    }
    NotifyEvent(EC_ERRORABORT, hr, 0);
}
