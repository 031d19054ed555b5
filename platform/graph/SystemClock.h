// The system reference clock (CLSID_SystemClock): time in 100 ns units from
// the machine's monotonic clock, and advise requests served by a thread of
// its own. The graph manager makes one and hands it to every filter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/com/RefCounted.h"
#include "platform/dshow/DShow.h"

class KernelObject;

class SystemClock final : public TarnRefCounted<IReferenceClock> {
public:
    SystemClock();
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    // Any thread. AddRef and Release come from TarnRefCounted.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // Any thread.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // The clock's time without going through COM (any thread).
    static REFERENCE_TIME Now();

    // Builds a clock for CoCreateInstance (host).
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

private:
    ~SystemClock() override;

    struct Advise {
        REFERENCE_TIME due;
        REFERENCE_TIME period;  // 0 for a one-shot AdviseTime
        KernelObject* object;   // the event or semaphore, referenced while advised
    };

    HRESULT AddAdvise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR handle, DWORD_PTR* cookie);
    void ThreadMain();

    // Lock order: mutex_ is a leaf; events and semaphores are signalled
    // after it is released.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<DWORD_PTR, Advise> advises_;
    DWORD_PTR nextCookie_ = 1;
    bool stopping_ = false;
    std::thread thread_;  // started by the first advise
};
