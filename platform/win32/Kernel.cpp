// Kernel objects that can be waited on (events, semaphores, threads), the
// wait functions, critical sections, interlocked operations, threads and
// their priorities, time and the per-thread last error.
//
// Waits: one process-wide mutex (WaitMutex) guards the state of every
// waitable object and every wait in progress. A waiting thread links a wait
// block into the list of each object it waits on and sleeps on a condition
// variable of its own. Whoever signals an object walks that object's list in
// arrival order and satisfies each waiter it can, consuming the signals for
// it (an auto-reset event's signal, one count of a semaphore) before waking
// it. So an auto-reset event wakes exactly one waiter, a wait-all takes all
// of its objects in one step or none, and a signal given while nobody waits
// stays in the object until somebody takes it.
//
// Lock order: WaitMutex, then nothing. The handle table's mutex
// (KernelObject.cpp) is never taken while WaitMutex is held: references are
// taken before a wait locks and dropped after it unlocks.
#include "platform/win32/Kernel.h"
#include "platform/win32/Files.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/win32/KernelObject.h"

// Diagnostics.cpp: takes the ending thread's record off the list before its
// handle is signalled, so a joined thread is never still listed.
void TarnDiagThreadEndedInternal();

// ---------------------------------------------------------------------------
// Last error

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

// Any thread.
DWORD GetLastError()
{
    return t_lastError;
}

// Any thread.
void SetLastError(DWORD error)
{
    t_lastError = error;
}

// ---------------------------------------------------------------------------
// Waitable objects

namespace {

std::mutex& WaitMutex()
{
    // Never destroyed: detached threads may still signal while the process
    // exits.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

struct Waiter;

// One object of one wait: links a waiter into an object's list.
struct WaitLink {
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
    Waiter* waiter = nullptr;
    bool linked = false;
};

class WaitableObject;

struct Waiter {
    std::condition_variable wake;
    DWORD count = 0;
    bool waitAll = false;
    bool done = false;
    DWORD result = WAIT_FAILED;
    std::array<WaitableObject*, MAXIMUM_WAIT_OBJECTS> objects{};
    std::array<WaitLink, MAXIMUM_WAIT_OBJECTS> links{};
};

class WaitableObject : public KernelObject {
public:
    explicit WaitableObject(Kind kind) : KernelObject(kind) {}

    // Under WaitMutex.
    virtual bool IsSignalledLocked() const = 0;
    // Under WaitMutex: takes the signal for one satisfied waiter.
    virtual void ConsumeLocked() = 0;

    void LinkLocked(WaitLink* link)
    {
        link->prev = tail_;
        link->next = nullptr;
        if (tail_ != nullptr)
            tail_->next = link;
        else
            head_ = link;
        tail_ = link;
        link->linked = true;
    }

    void UnlinkLocked(WaitLink* link)
    {
        if (!link->linked)
            return;
        if (link->prev != nullptr)
            link->prev->next = link->next;
        else
            head_ = link->next;
        if (link->next != nullptr)
            link->next->prev = link->prev;
        else
            tail_ = link->prev;
        link->prev = link->next = nullptr;
        link->linked = false;
    }

    // Under WaitMutex, after the object became signalled: hands the signal
    // to the waiters that can take it, oldest first.
    void WakeWaitersLocked();

protected:
    ~WaitableObject() override = default;

private:
    WaitLink* head_ = nullptr;
    WaitLink* tail_ = nullptr;
};

// Under WaitMutex: takes the waiter's objects if its condition holds.
bool TrySatisfyLocked(Waiter& waiter)
{
    if (waiter.waitAll) {
        for (DWORD i = 0; i < waiter.count; ++i) {
            if (!waiter.objects[i]->IsSignalledLocked())
                return false;
        }
        for (DWORD i = 0; i < waiter.count; ++i)
            waiter.objects[i]->ConsumeLocked();
        waiter.result = WAIT_OBJECT_0;
        return true;
    }
    for (DWORD i = 0; i < waiter.count; ++i) {
        if (waiter.objects[i]->IsSignalledLocked()) {
            waiter.objects[i]->ConsumeLocked();
            waiter.result = WAIT_OBJECT_0 + i;
            return true;
        }
    }
    return false;
}

void UnlinkWaiterLocked(Waiter& waiter)
{
    for (DWORD i = 0; i < waiter.count; ++i)
        waiter.objects[i]->UnlinkLocked(&waiter.links[i]);
}

void WaitableObject::WakeWaitersLocked()
{
    WaitLink* link = head_;
    while (link != nullptr && IsSignalledLocked()) {
        // Satisfying a waiter unlinks only that waiter's links, and a waiter
        // is linked once per object, so the next link stays valid.
        WaitLink* next = link->next;
        Waiter& waiter = *link->waiter;
        if (TrySatisfyLocked(waiter)) {
            UnlinkWaiterLocked(waiter);
            waiter.done = true;
            // Notified under the mutex: the waiter's condition variable lives
            // on its stack and may go as soon as the mutex is free.
            waiter.wake.notify_one();
        }
        link = next;
    }
}

class EventObject final : public WaitableObject {
public:
    EventObject(bool manualReset, bool signalled)
        : WaitableObject(Kind::Event), manualReset_(manualReset), signalled_(signalled)
    {
    }

    bool IsSignalledLocked() const override { return signalled_; }
    void ConsumeLocked() override
    {
        if (!manualReset_)
            signalled_ = false;
    }

    void SetLocked()
    {
        signalled_ = true;
        WakeWaitersLocked();
    }
    void ResetLocked() { signalled_ = false; }

private:
    const bool manualReset_;
    bool signalled_;
};

class SemaphoreObject final : public WaitableObject {
public:
    SemaphoreObject(LONG initial, LONG maximum)
        : WaitableObject(Kind::Semaphore), count_(initial), maximum_(maximum)
    {
    }

    bool IsSignalledLocked() const override { return count_ > 0; }
    void ConsumeLocked() override { --count_; }

    // False, changing nothing, when the count would pass the maximum.
    bool ReleaseLocked(LONG release, LONG* previous)
    {
        if (release > maximum_ - count_)
            return false;
        *previous = count_;
        count_ += release;
        WakeWaitersLocked();
        return true;
    }

private:
    LONG count_;
    const LONG maximum_;
};

// Linux has no thread priorities for normal threads, only a nice value per
// thread. Priorities map onto nice steps around the process's own nice value
// at start-up: IDLE +19, LOWEST +10, BELOW_NORMAL +5, NORMAL 0,
// ABOVE_NORMAL -5, HIGHEST -10, TIME_CRITICAL -20 (clamped to -20..19).
// Raising needs a privilege the process may lack; a refusal is ignored and
// the value is still kept and reported by GetThreadPriority.
int NiceOffsetFor(int priority)
{
    switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return 0;
    }
}

bool IsValidPriority(int priority)
{
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

int BaseNice()
{
    static const int base = [] {
        errno = 0;
        int value = getpriority(PRIO_PROCESS, 0);
        return errno != 0 ? 0 : value;
    }();
    return base;
}

void ApplyPriority(pid_t tid, int priority)
{
    int nice = BaseNice() + NiceOffsetFor(priority);
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    // Best effort: EPERM / EACCES when raising without the privilege.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

pid_t CurrentTid()
{
    thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

class ThreadObject final : public WaitableObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
        : WaitableObject(Kind::Thread), start_(start), parameter_(parameter), suspendCount_(suspended ? 1 : 0)
    {
    }

    bool IsSignalledLocked() const override { return ended_; }
    void ConsumeLocked() override {}

    static void* Main(void* argument);

    // All below under WaitMutex.
    pid_t tid = 0;
    bool started = false;
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD exitCode = STILL_ACTIVE;

    DWORD ResumeLocked()
    {
        DWORD previous = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0)
            stateChanged_.notify_all();
        return previous;
    }

    void WaitStartedLocked(std::unique_lock<std::mutex>& lock)
    {
        stateChanged_.wait(lock, [this] { return started; });
    }

    bool RunningLocked() const { return started && !ended_; }

private:
    const LPTHREAD_START_ROUTINE start_;
    const LPVOID parameter_;
    DWORD suspendCount_;
    bool ended_ = false;
    std::condition_variable stateChanged_;
};

// The ThreadObject of the calling thread, when CreateThread made it.
thread_local ThreadObject* t_currentThread = nullptr;
// The priority of a thread that CreateThread did not make.
thread_local int t_foreignPriority = THREAD_PRIORITY_NORMAL;

void* ThreadObject::Main(void* argument)
{
    auto* self = static_cast<ThreadObject*>(argument);
    t_currentThread = self;
    {
        std::unique_lock<std::mutex> lock(WaitMutex());
        self->tid = CurrentTid();
        self->started = true;
        self->stateChanged_.notify_all();
        self->stateChanged_.wait(lock, [self] { return self->suspendCount_ == 0; });
        if (self->priority != THREAD_PRIORITY_NORMAL)
            ApplyPriority(self->tid, self->priority);
    }
    DWORD code = self->start_(self->parameter_);
    TarnDiagThreadEndedInternal();
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        self->exitCode = code;
        self->ended_ = true;
        self->WakeWaitersLocked();
    }
    t_currentThread = nullptr;
    // The thread's own reference; the handle may still hold another.
    self->Release();
    return nullptr;
}

// The waitable object behind a handle, with a reference, or null with the
// last error set.
WaitableObject* AcquireWaitable(HANDLE handle)
{
    KernelObject* object = KernelObject::Acquire(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    switch (object->kind()) {
    case KernelObject::Kind::Event:
    case KernelObject::Kind::Semaphore:
    case KernelObject::Kind::Thread:
        return static_cast<WaitableObject*>(object);
    default:
        object->Release();
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
}

// The object of one kind behind a handle, with a reference, or null with the
// last error set.
template <typename T>
T* AcquireKind(HANDLE handle, KernelObject::Kind kind)
{
    KernelObject* object = KernelObject::Acquire(handle);
    if (object != nullptr && object->kind() != kind) {
        object->Release();
        object = nullptr;
    }
    if (object == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<T*>(object);
}

// Drops references taken with Acquire when it goes.
template <typename T>
class Held {
public:
    explicit Held(T* object) : object_(object) {}
    ~Held()
    {
        if (object_ != nullptr)
            object_->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    T* get() const { return object_; }

private:
    T* object_;
};

// A pseudo handle, as the real platform's: it names the calling thread and
// is no object.
const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

DWORD WaitOn(Waiter& waiter, DWORD milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = milliseconds != INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);

    std::unique_lock<std::mutex> lock(WaitMutex());
    if (TrySatisfyLocked(waiter))
        return waiter.result;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;

    for (DWORD i = 0; i < waiter.count; ++i) {
        waiter.links[i].waiter = &waiter;
        // A waiter joins each object's list once; a repeated handle in a
        // wait-any adds nothing (its lowest index answers).
        bool seen = false;
        for (DWORD j = 0; j < i && !seen; ++j)
            seen = waiter.objects[j] == waiter.objects[i];
        if (!seen)
            waiter.objects[i]->LinkLocked(&waiter.links[i]);
    }
    while (!waiter.done) {
        if (!limited) {
            waiter.wake.wait(lock);
        } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.done) {
            UnlinkWaiterLocked(waiter);
            return WAIT_TIMEOUT;
        }
    }
    return waiter.result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

// Any thread.
BOOL CloseHandle(HANDLE object)
{
    // Takes the object from the table safely, then drops both that reference
    // and the handle's own.
    KernelObject* target = KernelObject::Acquire(object);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!target->MarkHandleClosed()) {
        // Closed already; the object lives on only for others' references.
        target->Release();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A file's close can fail (the fault seam says so); the handle is gone
    // all the same, as on the real platform.
    const DWORD closeError = target->kind() == KernelObject::Kind::File ? TarnFileCloseError(object) : 0;
    target->Release();
    target->Release();
    if (closeError != 0) {
        SetLastError(closeError);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Events

// Any thread.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    auto* event = new (std::nothrow) EventObject(manualReset != FALSE, initialState != FALSE);
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return event->ToHandle();
}

namespace {

// Applies change to the event behind a handle under WaitMutex.
template <typename Change>
BOOL ChangeEvent(HANDLE event, Change change)
{
    Held<EventObject> target(AcquireKind<EventObject>(event, KernelObject::Kind::Event));
    if (!target)
        return FALSE;
    std::lock_guard<std::mutex> lock(WaitMutex());
    change(*target.get());
    return TRUE;
}

}  // namespace

// Any thread.
BOOL SetEvent(HANDLE event)
{
    return ChangeEvent(event, [](EventObject& e) { e.SetLocked(); });
}

// Any thread.
BOOL ResetEvent(HANDLE event)
{
    return ChangeEvent(event, [](EventObject& e) { e.ResetLocked(); });
}

// Any thread. Wakes the waiters there are now and leaves the event reset.
BOOL PulseEvent(HANDLE event)
{
    return ChangeEvent(event, [](EventObject& e) {
        e.SetLocked();
        e.ResetLocked();
    });
}

// ---------------------------------------------------------------------------
// Semaphores

// Any thread.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* semaphore = new (std::nothrow) SemaphoreObject(initialCount, maximumCount);
    if (semaphore == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return semaphore->ToHandle();
}

// Any thread.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount)
{
    Held<SemaphoreObject> target(AcquireKind<SemaphoreObject>(semaphore, KernelObject::Kind::Semaphore));
    if (!target)
        return FALSE;
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG previous = 0;
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        if (!target->ReleaseLocked(releaseCount, &previous)) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
    }
    if (previousCount != nullptr)
        *previousCount = previous;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Waits

// Any thread.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// Any thread.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Waiter waiter;
    waiter.waitAll = waitAll != FALSE;
    // Each object is held for the whole wait, so a handle closed meanwhile
    // by another thread leaves this wait intact.
    struct Releaser {
        Waiter& waiter;
        ~Releaser()
        {
            for (DWORD i = 0; i < waiter.count; ++i)
                waiter.objects[i]->Release();
        }
    } releaser{waiter};
    for (DWORD i = 0; i < count; ++i) {
        WaitableObject* object = AcquireWaitable(handles[i]);
        if (object == nullptr)
            return WAIT_FAILED;
        waiter.objects[waiter.count++] = object;
    }
    if (waiter.waitAll) {
        for (DWORD i = 1; i < count; ++i) {
            for (DWORD j = 0; j < i; ++j) {
                if (waiter.objects[i] == waiter.objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    return WaitOn(waiter, milliseconds);
}

// ---------------------------------------------------------------------------
// Critical sections

namespace {

constexpr DWORD kSectionMagic = 0x43534543u;

static_assert(sizeof(std::mutex) <= sizeof(CRITICAL_SECTION::Lock), "CRITICAL_SECTION::Lock too small");
static_assert(alignof(std::mutex) <= 16, "CRITICAL_SECTION::Lock under-aligned");

std::mutex* SectionMutex(LPCRITICAL_SECTION section)
{
    if (section == nullptr || section->Magic != kSectionMagic) {
        // Our own bug, not a caller's input: stop loudly rather than run
        // without exclusion.
        std::fprintf(stderr, "critical section %p used while not initialised\n", static_cast<void*>(section));
        std::abort();
    }
    return std::launder(reinterpret_cast<std::mutex*>(section->Lock));
}

DWORD SectionOwner(LPCRITICAL_SECTION section)
{
    return __atomic_load_n(&section->OwningThread, __ATOMIC_ACQUIRE);
}

// The calling thread's id as the sections see it. Sections are entered and
// left several times per sample; a plain thread-local read keeps the id off
// the TLS resolver's slow path that every call into this library would take.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_sectionThreadId = 0;

DWORD SectionThreadId()
{
    DWORD id = t_sectionThreadId;
    if (id == 0) {
        id = GetCurrentThreadId();
        t_sectionThreadId = id;
    }
    return id;
}

void TakeSection(LPCRITICAL_SECTION section, DWORD me)
{
    __atomic_store_n(&section->OwningThread, me, __ATOMIC_RELEASE);
    section->RecursionCount = 1;
}

}  // namespace

// Any thread; the section is not in use.
void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    InitializeCriticalSectionAndSpinCount(section, 0);
}

// Any thread; the section is not in use.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount)
{
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    new (section->Lock) std::mutex;
    section->Magic = kSectionMagic;
    section->OwningThread = 0;
    section->RecursionCount = 0;
    section->SpinCount = spinCount;
    return TRUE;
}

// Any thread. Re-entrant: the owner may enter again and leaves as often.
void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    std::mutex* mutex = SectionMutex(section);
    const DWORD me = SectionThreadId();
    // Only this thread ever stores its own id, so the test is race-free.
    if (SectionOwner(section) == me) {
        ++section->RecursionCount;
        return;
    }
    for (ULONG_PTR spin = 0; spin < section->SpinCount; ++spin) {
        if (mutex->try_lock()) {
            TakeSection(section, me);
            return;
        }
    }
    mutex->lock();
    TakeSection(section, me);
}

// Any thread.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    std::mutex* mutex = SectionMutex(section);
    const DWORD me = SectionThreadId();
    if (SectionOwner(section) == me) {
        ++section->RecursionCount;
        return TRUE;
    }
    if (!mutex->try_lock())
        return FALSE;
    TakeSection(section, me);
    return TRUE;
}

// The owning thread.
void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    std::mutex* mutex = SectionMutex(section);
    // Leaving a section one does not hold would free another thread's lock;
    // ignore it instead.
    if (SectionOwner(section) != SectionThreadId() || section->RecursionCount <= 0)
        return;
    if (--section->RecursionCount == 0) {
        __atomic_store_n(&section->OwningThread, 0u, __ATOMIC_RELEASE);
        mutex->unlock();
    }
}

// Any thread; nobody else holds or waits for the section.
void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr || section->Magic != kSectionMagic)
        return;
    std::mutex* mutex = SectionMutex(section);
    if (SectionOwner(section) == GetCurrentThreadId()) {
        section->RecursionCount = 0;
        __atomic_store_n(&section->OwningThread, 0u, __ATOMIC_RELEASE);
        mutex->unlock();
    }
    mutex->~mutex();
    section->Magic = 0;
}

// Any thread.
bool TarnCriticalSectionIsOwned(LPCRITICAL_SECTION section)
{
    if (section == nullptr || section->Magic != kSectionMagic)
        return false;
    return SectionOwner(section) == SectionThreadId();
}

// ---------------------------------------------------------------------------
// Interlocked operations

// Any thread.
LONG InterlockedIncrement(LONG volatile* addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// Any thread.
LONG InterlockedDecrement(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// Any thread.
LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// Any thread.
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// Any thread.
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value)
{
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

// Any thread.
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// Any thread.
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// Any thread.
LONGLONG InterlockedIncrement64(LONGLONG volatile* addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// Any thread.
LONGLONG InterlockedDecrement64(LONGLONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// ---------------------------------------------------------------------------
// Threads

// Any thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId)
{
    if (start == nullptr || (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new (std::nothrow) ThreadObject(start, parameter, (flags & CREATE_SUSPENDED) != 0);
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        SIZE_T size = stackSize < static_cast<SIZE_T>(PTHREAD_STACK_MIN) ? static_cast<SIZE_T>(PTHREAD_STACK_MIN)
                                                                          : stackSize;
        if (size <= SIZE_MAX - page)
            size = (size + page - 1) / page * page;
        if (pthread_attr_setstacksize(&attributes, size) != 0) {
            pthread_attr_destroy(&attributes);
            thread->Release();
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    // One reference for the handle, one for the running thread.
    thread->AddRef();
    pthread_t id;
    const int error = pthread_create(&id, &attributes, &ThreadObject::Main, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        thread->Release();
        thread->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) {
        std::unique_lock<std::mutex> lock(WaitMutex());
        thread->WaitStartedLocked(lock);
        *threadId = static_cast<DWORD>(thread->tid);
    }
    return thread->ToHandle();
}

// Any thread.
DWORD ResumeThread(HANDLE thread)
{
    if (thread == kCurrentThreadPseudoHandle)
        return 0;
    Held<ThreadObject> target(AcquireKind<ThreadObject>(thread, KernelObject::Kind::Thread));
    if (!target)
        return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> lock(WaitMutex());
    return target->ResumeLocked();
}

// Any thread.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == kCurrentThreadPseudoHandle) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    Held<ThreadObject> target(AcquireKind<ThreadObject>(thread, KernelObject::Kind::Thread));
    if (!target)
        return FALSE;
    std::lock_guard<std::mutex> lock(WaitMutex());
    *exitCode = target->exitCode;
    return TRUE;
}

// Any thread. The kernel's thread id, so it matches what debuggers show.
DWORD GetCurrentThreadId()
{
    return static_cast<DWORD>(CurrentTid());
}

// Any thread.
DWORD GetThreadId(HANDLE thread)
{
    if (thread == kCurrentThreadPseudoHandle)
        return GetCurrentThreadId();
    Held<ThreadObject> target(AcquireKind<ThreadObject>(thread, KernelObject::Kind::Thread));
    if (!target)
        return 0;
    std::unique_lock<std::mutex> lock(WaitMutex());
    target->WaitStartedLocked(lock);
    return static_cast<DWORD>(target->tid);
}

// Any thread.
HANDLE GetCurrentThread()
{
    return kCurrentThreadPseudoHandle;
}

// Any thread.
BOOL SetThreadPriority(HANDLE thread, int priority)
{
    if (!IsValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (thread == kCurrentThreadPseudoHandle && t_currentThread == nullptr) {
        t_foreignPriority = priority;
        ApplyPriority(CurrentTid(), priority);
        return TRUE;
    }
    Held<ThreadObject> target(thread == kCurrentThreadPseudoHandle
                                  ? (t_currentThread->AddRef(), t_currentThread)
                                  : AcquireKind<ThreadObject>(thread, KernelObject::Kind::Thread));
    if (!target)
        return FALSE;
    std::lock_guard<std::mutex> lock(WaitMutex());
    target->priority = priority;
    // Only while the thread runs is its id its own; before the start the
    // thread applies the value itself, after the end there is nothing to do.
    if (target->RunningLocked())
        ApplyPriority(target->tid, priority);
    return TRUE;
}

// Any thread.
int GetThreadPriority(HANDLE thread)
{
    if (thread == kCurrentThreadPseudoHandle && t_currentThread == nullptr)
        return t_foreignPriority;
    Held<ThreadObject> target(thread == kCurrentThreadPseudoHandle
                                  ? (t_currentThread->AddRef(), t_currentThread)
                                  : AcquireKind<ThreadObject>(thread, KernelObject::Kind::Thread));
    if (!target)
        return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> lock(WaitMutex());
    return target->priority;
}

// ---------------------------------------------------------------------------
// Time

namespace {

ULONGLONG MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(now.tv_nsec);
}

}  // namespace

// Any thread. Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Any thread.
DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

// Any thread.
ULONGLONG GetTickCount64()
{
    return MonotonicNanoseconds() / 1000000ull;
}

// Any thread.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(MonotonicNanoseconds());
    return TRUE;
}

// Any thread.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}
