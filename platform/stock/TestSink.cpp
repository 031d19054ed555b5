// The stock test sink: a renderer that records every sample it receives
// (times, media times, flags, length, a payload checksum, an attached type)
// and reports end of stream to the graph as EC_COMPLETE. It renders at once
// on the upstream thread: it does no scheduling against the clock, which the
// tests it serves do not need. A hook to hold or slow down samples would go
// in TestSinkInputPin::Receive, before the sample is recorded.
//
// Threads: configuration on the host thread while stopped; state changes on
// the graph thread; Receive and EndOfStream on the upstream streaming
// thread; the accessors on any thread.
//
// Lock order: receiveLock_ → filterLock_ (through StreamTime) → recordsMutex_
// → the graph's event lock (NotifyEvent). State changes take filterLock_ and
// then recordsMutex_.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kit/Kit.h"
#include "platform/stock/StockFilters.h"
#include "platform/stock/SampleRecord.h"
#include "platform/stock/StockObjects.h"

namespace {

struct TypeDeleter {
    void operator()(AM_MEDIA_TYPE* pmt) const { DeleteMediaType(pmt); }
};

class TestSink;

class TestSinkInputPin final : public CBaseInputPin {
public:
    TestSinkInputPin(TestSink* sink, CCritSec* lock, HRESULT* phr);

    // Graph thread (and streaming, for a type attached to a sample).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Streaming thread.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Renders at once: never blocks.
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }
    // Graph thread.
    STDMETHODIMP BeginFlush() override;

private:
    TestSink* sink_;  // owns this pin
    CCritSec receiveLock_;
};

class TestSink final : public CBaseFilter, public ITestSink {
public:
    TestSink(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter(NAME("test sink"), outer, &filterLock_, CLSID_TarnTestSink, phr), pin_(this, &filterLock_, phr)
    {
        TarnStockFilterCreated();
    }
    ~TestSink() override { TarnStockFilterDestroyed(); }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_ITestSink)
            return GetInterface(static_cast<ITestSink*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

    // ---- States (graph thread) ---------------------------------------------------

    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        bool fromStopped = IsStopped();
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> records(recordsMutex_);
        running_ = false;
        if (fromStopped)
            ++runIndex_;
        return hr;
    }

    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Run(tStart);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> records(recordsMutex_);
        running_ = true;
        // An end of stream that came while paused completes now.
        if (completePending_) {
            completePending_ = false;
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        }
        return hr;
    }

    STDMETHODIMP Stop() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard<std::mutex> records(recordsMutex_);
        running_ = false;
        completePending_ = false;
        return hr;
    }

    // ---- ITestSink -----------------------------------------------------------------

    // Host.
    STDMETHODIMP SetAcceptedType(const AM_MEDIA_TYPE* pmt) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        if (pin_.IsConnected())
            return VFW_E_ALREADY_CONNECTED;
        if (!pmt) {
            hasPattern_ = false;
            pattern_.InitMediaType();
            return S_OK;
        }
        HRESULT hr = pattern_.Set(*pmt);
        if (FAILED(hr))
            return hr;
        hasPattern_ = true;
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP GetSampleCount(LONG* count) override
    {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> records(recordsMutex_);
        *count = static_cast<LONG>(records_.size());
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP GetSample(LONG index, TestSampleRecord* record) override
    {
        if (!record)
            return E_POINTER;
        std::lock_guard<std::mutex> records(recordsMutex_);
        if (index < 0 || static_cast<size_t>(index) >= records_.size())
            return E_INVALIDARG;
        *record = records_[index].record;
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP GetSampleMediaType(LONG index, AM_MEDIA_TYPE** ppmt) override
    {
        if (!ppmt)
            return E_POINTER;
        *ppmt = nullptr;
        std::lock_guard<std::mutex> records(recordsMutex_);
        if (index < 0 || static_cast<size_t>(index) >= records_.size())
            return E_INVALIDARG;
        const AM_MEDIA_TYPE* type = records_[index].type.get();
        if (!type)
            return S_FALSE;
        *ppmt = CreateMediaType(type);
        return *ppmt ? S_OK : E_OUTOFMEMORY;
    }

    // Any thread.
    STDMETHODIMP GetEndOfStreamCount(LONG* count) override
    {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> records(recordsMutex_);
        *count = endOfStreams_;
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP WaitForSamples(LONG count, DWORD milliseconds) override
    {
        std::unique_lock<std::mutex> records(recordsMutex_);
        auto enough = [&] { return endOfStreams_ > 0 || static_cast<LONG>(records_.size()) >= count; };
        if (milliseconds == INFINITE)
            recordsChanged_.wait(records, enough);
        else if (!recordsChanged_.wait_for(records, std::chrono::milliseconds(milliseconds), enough))
            return S_FALSE;
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP Clear() override
    {
        std::lock_guard<std::mutex> records(recordsMutex_);
        records_.clear();
        endOfStreams_ = 0;
        return S_OK;
    }

    // ---- For the pin -----------------------------------------------------------------

    // Graph or streaming thread. The pattern changes only while the pin is
    // unconnected, so a connected pin reads it without a lock.
    HRESULT Accepts(const CMediaType* pmt)
    {
        if (pmt->IsPartiallySpecified())
            return S_FALSE;
        if (hasPattern_ && !pattern_.MatchesPartial(pmt))
            return S_FALSE;
        return S_OK;
    }

    HRESULT OfferedType(int position, CMediaType* pmt)
    {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 0 || !hasPattern_ || pattern_.IsPartiallySpecified() || pattern_.subtype == GUID_NULL)
            return VFW_S_NO_MORE_ITEMS;
        return pmt->Set(pattern_);
    }

    // Streaming thread, under the pin's receive lock.
    void RecordLocked(IMediaSample* sample)
    {
        Entry entry{};
        TestSampleRecord& r = entry.record;
        entry.type.reset(ReadStockSampleRecord(sample, r));
        REFERENCE_TIME now = 0;
        r.streamTimeResult = StreamTime(now);
        r.streamTime = SUCCEEDED(r.streamTimeResult) ? now : 0;

        std::lock_guard<std::mutex> records(recordsMutex_);
        r.runIndex = runIndex_;
        records_.push_back(std::move(entry));
        recordsChanged_.notify_all();
    }

    // Streaming thread, under the pin's receive lock.
    void EndOfStreamLocked()
    {
        std::lock_guard<std::mutex> records(recordsMutex_);
        ++endOfStreams_;
        recordsChanged_.notify_all();
        if (running_)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        else
            completePending_ = true;
    }

    // Graph thread: a flush takes back an end of stream not yet reported.
    void FlushStarted()
    {
        std::lock_guard<std::mutex> records(recordsMutex_);
        completePending_ = false;
    }

private:
    struct Entry {
        TestSampleRecord record;
        std::unique_ptr<AM_MEDIA_TYPE, TypeDeleter> type;
    };

    CCritSec filterLock_;
    TestSinkInputPin pin_;
    CMediaType pattern_;
    bool hasPattern_ = false;

    std::mutex recordsMutex_;
    std::condition_variable recordsChanged_;
    std::vector<Entry> records_;
    LONG endOfStreams_ = 0;
    LONG runIndex_ = 0;
    bool running_ = false;
    bool completePending_ = false;
};

TestSinkInputPin::TestSinkInputPin(TestSink* sink, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("test sink input"), sink, lock, phr, u"Input"), sink_(sink)
{
}

HRESULT TestSinkInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return sink_->Accepts(pmt);
}

HRESULT TestSinkInputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    return sink_->OfferedType(iPosition, pMediaType);
}

// Streaming thread.
STDMETHODIMP TestSinkInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(&receiveLock_, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    sink_->RecordLocked(pSample);
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TestSinkInputPin::EndOfStream()
{
    CAutoLock lock(&receiveLock_, __FILE__, __LINE__);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    sink_->EndOfStreamLocked();
    return S_OK;
}

// Graph thread.
STDMETHODIMP TestSinkInputPin::BeginFlush()
{
    HRESULT hr = CBaseInputPin::BeginFlush();
    sink_->FlushStarted();
    return hr;
}

}  // namespace

// Host.
HRESULT CreateTestSink(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<TestSink>(outer, riid, ppv);
}
