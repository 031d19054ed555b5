// The common part of the stock test capture sources: a filter with one
// output pin and a streaming thread of its own that runs from the moment the
// graph leaves the stopped state until it stops. The concrete source says
// what its type is and what each sample holds.
//
// Threads: state changes and configuration on the graph/host thread; the
// streaming thread (worker) fills and delivers samples.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kit/Kit.h"

class TestSourceFilter;

class TestSourceOutputPin final : public CBaseOutputPin {
public:
    TestSourceOutputPin(TestSourceFilter* filter, CCritSec* lock, HRESULT* phr);

    // Graph thread.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

    // A source needs no quality messages.
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

private:
    TestSourceFilter* source_;  // owns this pin
};

class TestSourceFilter : public CBaseFilter {
public:
    ~TestSourceFilter() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

    // Graph thread. Leaving the stopped state starts the streaming thread.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Graph thread (any thread but the streaming one). Releases the thread
    // (stop flag, allocator decommit), then waits for it to end.
    STDMETHODIMP Stop() override;

    // What one sample is, worked out before a buffer is taken.
    struct SampleInfo {
        REFERENCE_TIME start, stop;
        LONGLONG mediaStart, mediaStop;
        LONG bytes;
        REFERENCE_TIME due;  // stream time at which a real-time source delivers it
        bool attachType;     // the sample carries the source's type (it changed)
    };

    // The one type the pin offers and accepts.
    virtual HRESULT GetSourceType(CMediaType* pmt) = 0;
    // Bytes of the largest sample.
    virtual LONG MaxSampleBytes() = 0;
    // Streaming thread. Sample `index` of the run: S_OK with its info, or
    // S_FALSE when the stream has ended before it.
    virtual HRESULT DescribeSample(LONGLONG index, SampleInfo* info) = 0;
    // Streaming thread. Writes the payload of the sample described last.
    virtual void FillSample(LONGLONG index, const SampleInfo& info, BYTE* data) = 0;
    // Streaming thread: the sample went downstream.
    virtual void SampleDelivered(const SampleInfo& info) = 0;
    // Graph thread, as a run begins (before the thread starts).
    virtual void ResetRun() = 0;

protected:
    TestSourceFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr);

    // For the configuration setters, under the filter lock: S_OK when the
    // filter is stopped (and, if asked, unconnected).
    HRESULT CheckConfigurableLocked(bool needUnconnected);
    // Host thread, for the configuration setters: runs set (which answers
    // S_OK or its own refusal) under the filter lock once
    // CheckConfigurableLocked allows it.
    template <typename Set>
    HRESULT Configure(bool needUnconnected, Set set)
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CheckConfigurableLocked(needUnconnected);
        if (FAILED(hr))
            return hr;
        return set();
    }
    // Host thread: SetRealTime of every test source.
    HRESULT ConfigureRealTime(BOOL realTime)
    {
        return Configure(false, [&] {
            realTime_ = realTime != FALSE;
            return S_OK;
        });
    }
    // Every derived destructor calls this first: the thread calls the
    // derived class.
    void ShutDown();
    // For a source that changes its type while running.
    CBaseOutputPin* OutputPin() { return &pin_; }

    CCritSec filterLock_;
    bool realTime_ = false;  // set while stopped, read by the thread

private:
    friend class TestSourceOutputPin;

    void StreamingThread();
    // Streaming thread: false when the thread is to end.
    bool WaitUntilDue(REFERENCE_TIME due);
    void Wake();
    // Stop's steps: end the thread's own waits, and (once the allocator is
    // decommitted) wait for the thread to end.
    void SignalStop();
    void JoinThread();

    TestSourceOutputPin pin_;

    // Lock order: filterLock_ → controlMutex_. The streaming thread never
    // holds controlMutex_ while it takes the filter lock.
    std::mutex controlMutex_;
    std::condition_variable controlChanged_;
    bool stopping_ = false;
    unsigned long wakeCount_ = 0;  // bumped by every state change, so no wake is lost
    std::thread thread_;
};
