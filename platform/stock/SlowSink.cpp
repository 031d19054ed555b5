// The slow test sink: a renderer whose Receive holds each sample until the
// set rate allows it, or while the sink is paused, then records it. Stop and
// a flush release a held Receive at once (it returns without taking the
// sample), so the graph can always stop.
//
// Threads: configuration and read-outs on any thread; state changes on the
// graph thread; Receive and EndOfStream on the upstream streaming thread.
//
// Lock order: receiveLock_ → mutex_ → the graph's event lock (NotifyEvent).
// State changes take filterLock_ and then mutex_; mutex_ is never held while
// taking filterLock_.
#include "platform/stock/SlowSink.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/SampleRecord.h"
#include "platform/stock/StockObjects.h"

namespace {

using Clock = std::chrono::steady_clock;

class SlowSink;

class SlowSinkInputPin final : public CBaseInputPin {
public:
    SlowSinkInputPin(SlowSink* sink, CCritSec* lock, HRESULT* phr);

    // Graph thread: any fully specified type.
    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        if (!pmt)
            return E_POINTER;
        return pmt->IsPartiallySpecified() ? S_FALSE : S_OK;
    }

    // Streaming thread.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Graph thread.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    SlowSink* sink_;  // owns this pin
    CCritSec receiveLock_;
};

class SlowSink final : public CBaseFilter, public ISlowSink {
public:
    SlowSink(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter(NAME("slow sink"), outer, &filterLock_, CLSID_TarnSlowSink, phr), pin_(this, &filterLock_, phr)
    {
        TarnStockFilterCreated();
    }
    ~SlowSink() override { TarnStockFilterDestroyed(); }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_ISlowSink)
            return GetInterface(static_cast<ISlowSink*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

    // ---- States (graph thread) ---------------------------------------------------

    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        released_ = false;
        return hr;
    }

    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Run(tStart);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = true;
        released_ = false;
        if (completePending_) {
            completePending_ = false;
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        }
        return hr;
    }

    STDMETHODIMP Stop() override
    {
        // A held Receive lets go first, so the upstream thread never waits
        // on a stopped sink.
        ReleaseHeld();
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        completePending_ = false;
        return hr;
    }

    // ---- ISlowSink (any thread) ------------------------------------------------------

    STDMETHODIMP SetRate(LONG samplesPerSecond, LONGLONG bytesPerSecond) override
    {
        if (samplesPerSecond < 0 || bytesPerSecond < 0)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(mutex_);
        samplesPerSecond_ = samplesPerSecond;
        bytesPerSecond_ = bytesPerSecond;
        RestartPacingLocked();
        changed_.notify_all();
        return S_OK;
    }

    STDMETHODIMP SetPaused(BOOL paused) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        paused_ = paused != FALSE;
        if (!paused_)
            RestartPacingLocked();
        changed_.notify_all();
        return S_OK;
    }

    STDMETHODIMP GetReceivedCount(LONGLONG* count) override
    {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(mutex_);
        *count = static_cast<LONGLONG>(records_.size());
        return S_OK;
    }

    STDMETHODIMP GetReceivedBytes(LONGLONG* bytes) override
    {
        if (!bytes)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(mutex_);
        *bytes = receivedBytes_;
        return S_OK;
    }

    STDMETHODIMP IsHolding(BOOL* holding) override
    {
        if (!holding)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(mutex_);
        *holding = holding_ ? TRUE : FALSE;
        return S_OK;
    }

    STDMETHODIMP GetRecord(LONGLONG index, SlowSinkRecord* record) override
    {
        if (!record)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(mutex_);
        if (index < 0 || static_cast<ULONGLONG>(index) >= records_.size())
            return E_INVALIDARG;
        *record = records_[static_cast<size_t>(index)];
        return S_OK;
    }

    STDMETHODIMP GetEndOfStreamCount(LONG* count) override
    {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(mutex_);
        *count = endOfStreams_;
        return S_OK;
    }

    STDMETHODIMP WaitForSamples(LONGLONG count, DWORD milliseconds) override
    {
        std::unique_lock<std::mutex> hold(mutex_);
        auto enough = [&] { return endOfStreams_ > 0 || static_cast<LONGLONG>(records_.size()) >= count; };
        if (milliseconds == INFINITE)
            changed_.wait(hold, enough);
        else if (!changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), enough))
            return S_FALSE;
        return S_OK;
    }

    STDMETHODIMP Clear() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        records_.clear();
        receivedBytes_ = 0;
        endOfStreams_ = 0;
        RestartPacingLocked();
        return S_OK;
    }

    // ---- For the pin (streaming thread, receive lock held) -----------------------------

    // Waits until the sample may be taken; false when a stop or a flush let
    // go of it instead.
    bool WaitForTurn(LONG length)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        holding_ = true;
        for (;;) {
            if (released_)
                break;
            if (paused_) {
                changed_.wait(hold);
                continue;
            }
            const Clock::time_point due = DueLocked(length);
            if (Clock::now() >= due)
                break;
            // Pacing, not synchronisation: the wait ends at the due time or
            // when the settings change.
            changed_.wait_until(hold, due);
        }
        holding_ = false;
        return !released_;
    }

    void Record(IMediaSample* sample)
    {
        SlowSinkRecord r{};
        AM_MEDIA_TYPE* type = ReadStockSampleRecord(sample, r);
        if (type)
            DeleteMediaType(type);

        std::lock_guard<std::mutex> hold(mutex_);
        records_.push_back(r);
        receivedBytes_ += std::max<LONG>(r.actualLength, 0);
        ++takenSinceRestart_;
        bytesSinceRestart_ += std::max<LONG>(r.actualLength, 0);
        changed_.notify_all();
    }

    void EndOfStreamReceived()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++endOfStreams_;
        changed_.notify_all();
        if (running_)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        else
            completePending_ = true;
    }

    // Graph thread: a stop or a flush lets a held Receive go.
    void ReleaseHeld()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        completePending_ = false;
        changed_.notify_all();
    }

    // Graph thread: the end of a flush.
    void EndRelease()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = false;
    }

private:
    void RestartPacingLocked()
    {
        pacingStart_ = Clock::now();
        takenSinceRestart_ = 0;
        bytesSinceRestart_ = 0;
    }

    // The earliest time the next sample, of length bytes, may be taken.
    Clock::time_point DueLocked(LONG length) const
    {
        Clock::time_point due = pacingStart_;
        if (samplesPerSecond_ > 0) {
            const double seconds = static_cast<double>(takenSinceRestart_) / samplesPerSecond_;
            due = std::max(due, pacingStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        }
        if (bytesPerSecond_ > 0) {
            const double bytes = static_cast<double>(bytesSinceRestart_) + std::max<LONG>(length, 0);
            const double seconds = bytes / static_cast<double>(bytesPerSecond_);
            due = std::max(due, pacingStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        }
        return due;
    }

    CCritSec filterLock_;
    SlowSinkInputPin pin_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SlowSinkRecord> records_;
    LONGLONG receivedBytes_ = 0;
    LONG endOfStreams_ = 0;
    LONG samplesPerSecond_ = 0;
    LONGLONG bytesPerSecond_ = 0;
    bool paused_ = false;
    bool released_ = false;
    bool holding_ = false;
    bool running_ = false;
    bool completePending_ = false;
    Clock::time_point pacingStart_ = Clock::now();
    LONGLONG takenSinceRestart_ = 0;
    LONGLONG bytesSinceRestart_ = 0;
};

SlowSinkInputPin::SlowSinkInputPin(SlowSink* sink, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("slow sink input"), sink, lock, phr, u"Input"), sink_(sink)
{
}

// Streaming thread.
STDMETHODIMP SlowSinkInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(&receiveLock_, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if (!sink_->WaitForTurn(pSample->GetActualDataLength()))
        return S_FALSE;  // stopped or flushed while held: not taken
    sink_->Record(pSample);
    return S_OK;
}

// Streaming thread.
STDMETHODIMP SlowSinkInputPin::EndOfStream()
{
    CAutoLock lock(&receiveLock_, __FILE__, __LINE__);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    sink_->EndOfStreamReceived();
    return S_OK;
}

// Graph thread.
STDMETHODIMP SlowSinkInputPin::BeginFlush()
{
    sink_->ReleaseHeld();
    return CBaseInputPin::BeginFlush();
}

// Graph thread.
STDMETHODIMP SlowSinkInputPin::EndFlush()
{
    sink_->EndRelease();
    return CBaseInputPin::EndFlush();
}

HRESULT CreateSlowSink(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<SlowSink>(outer, riid, ppv);
}

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_slowSinkRegistered = [] {
    TarnRegisterBuiltinClass(CLSID_TarnSlowSink, &CreateSlowSink);
    return true;
}();

}  // namespace
