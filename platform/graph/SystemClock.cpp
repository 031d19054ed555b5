// The system reference clock.
//
// Lock order: mutex_ is a leaf. The clock thread signals events and releases
// semaphores only after letting it go, so a waiter woken by the clock may call
// back into it at once.
#include "platform/graph/SystemClock.h"

#include <chrono>
#include <limits>
#include <new>
#include <vector>

#include "platform/graph/GraphObjects.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/KernelObject.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point ToTimePoint(REFERENCE_TIME t)
{
    // Times past what steady_clock holds are treated as "never" by the caller.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t * 100)));
}

// A time far enough away to mean "no advise due".
constexpr REFERENCE_TIME kFarFuture = std::numeric_limits<REFERENCE_TIME>::max() / 200;

}  // namespace

SystemClock::SystemClock()
{
    TarnGraphObjectCreated();
}

SystemClock::~SystemClock()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (auto& entry : advises_)
        entry.second.object->Release();
    TarnGraphObjectDestroyed();
}

// Host.
HRESULT SystemClock::Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    SystemClock* clock = new (std::nothrow) SystemClock;
    if (!clock)
        return E_OUTOFMEMORY;
    HRESULT hr = clock->QueryInterface(riid, ppv);
    clock->Release();
    return hr;
}

// Any thread.
STDMETHODIMP SystemClock::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
        *ppv = static_cast<IReferenceClock*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Any thread.
REFERENCE_TIME SystemClock::Now()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<REFERENCE_TIME>(ns / 100);
}

// Any thread.
STDMETHODIMP SystemClock::GetTime(REFERENCE_TIME* pTime)
{
    if (!pTime)
        return E_POINTER;
    *pTime = Now();
    return S_OK;
}

// Any thread. The event is set once the clock reaches baseTime + streamTime
// (at once when that has passed).
STDMETHODIMP SystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                     DWORD_PTR* pdwAdviseCookie)
{
    if (!pdwAdviseCookie)
        return E_POINTER;
    *pdwAdviseCookie = 0;
    if (baseTime < 0 || streamTime < 0 || baseTime > kFarFuture - streamTime)
        return E_INVALIDARG;
    return AddAdvise(baseTime + streamTime, 0, hEvent, pdwAdviseCookie);
}

// Any thread. The semaphore is released once at startTime and once for every
// period after it, until Unadvise; periods missed while the thread was held
// up are all released, so a counter of the semaphore sees every one.
STDMETHODIMP SystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                         HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie)
{
    if (!pdwAdviseCookie)
        return E_POINTER;
    *pdwAdviseCookie = 0;
    if (startTime < 0 || periodTime <= 0 || startTime > kFarFuture || periodTime > kFarFuture)
        return E_INVALIDARG;
    return AddAdvise(startTime, periodTime, hSemaphore, pdwAdviseCookie);
}

HRESULT SystemClock::AddAdvise(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR handle, DWORD_PTR* cookie)
{
    // A reference on the kernel object keeps it valid while advised, even if
    // its owner closes the handle first.
    KernelObject* object = KernelObject::Acquire(reinterpret_cast<HANDLE>(handle));
    if (!object)
        return E_INVALIDARG;
    KernelObject::Kind expected = period == 0 ? KernelObject::Kind::Event : KernelObject::Kind::Semaphore;
    if (object->kind() != expected) {
        object->Release();
        return E_INVALIDARG;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            object->Release();
            return E_UNEXPECTED;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&SystemClock::ThreadMain, this);
            } catch (...) {
                object->Release();
                return E_OUTOFMEMORY;
            }
        }
        DWORD_PTR id = nextCookie_++;
        advises_.emplace(id, Advise{due, period, object});
        *cookie = id;
    }
    wake_.notify_all();
    return S_OK;
}

// Any thread. S_FALSE when the cookie names no advise (already fired or
// removed).
STDMETHODIMP SystemClock::Unadvise(DWORD_PTR dwAdviseCookie)
{
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = advises_.find(dwAdviseCookie);
        if (it == advises_.end())
            return S_FALSE;
        object = it->second.object;
        advises_.erase(it);
    }
    object->Release();
    return S_OK;
}

// Worker: the clock's own thread.
void SystemClock::ThreadMain()
{
    struct Fire {
        KernelObject* object;
        bool oneShot;
        LONG count;
    };
    std::vector<Fire> fires;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        REFERENCE_TIME now = Now();
        REFERENCE_TIME next = kFarFuture;
        for (auto it = advises_.begin(); it != advises_.end();) {
            Advise& advise = it->second;
            if (advise.due <= now) {
                if (advise.period == 0) {
                    fires.push_back({advise.object, true, 1});
                    it = advises_.erase(it);
                    continue;
                }
                REFERENCE_TIME missed = (now - advise.due) / advise.period + 1;
                advise.due += missed * advise.period;
                fires.push_back({advise.object, false, static_cast<LONG>(std::min<REFERENCE_TIME>(missed, 0x7FFFFFFF))});
                advise.object->AddRef();
            }
            if (advise.due < next)
                next = advise.due;
            ++it;
        }
        if (!fires.empty()) {
            lock.unlock();
            for (Fire& fire : fires) {
                if (fire.oneShot) {
                    SetEvent(fire.object->ToHandle());
                } else {
                    // A semaphore that cannot take every missed period
                    // refuses the whole count; then it gets one.
                    if (!ReleaseSemaphore(fire.object->ToHandle(), fire.count, nullptr) && fire.count > 1)
                        ReleaseSemaphore(fire.object->ToHandle(), 1, nullptr);
                }
                fire.object->Release();
            }
            fires.clear();
            lock.lock();
            continue;
        }
        if (next >= kFarFuture)
            wake_.wait(lock);
        else
            wake_.wait_until(lock, ToTimePoint(next));
    }
}
