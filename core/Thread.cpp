// Thread: a platform thread around a run() body.
//
// Lock order: joinLock before stateLock. Neither is held while the body runs;
// stateLock is held only for short bookkeeping and zero-time waits, joinLock
// across a wait for the end so that waiters queue instead of racing to close.
#include "core/Thread.h"

#include "core/Waits.h"
#include "platform/win32/Kernel.h"

namespace {

// The Thread whose body runs on this thread, so that a body asking to wait
// for itself is answered instead of hanging.
thread_local const Thread* runningHere = nullptr;

}  // namespace

struct Thread::Handle {
    explicit Handle(HANDLE h) : handle(h) {}
    ~Handle() { CloseHandle(handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE handle;
};

Thread::Thread() = default;

Thread::~Thread()
{
    waitForEnd(INFINITE);
}

int Thread::SystemPriority(int value)
{
    if (value >= PriorityRaised)
        return THREAD_PRIORITY_ABOVE_NORMAL;
    if (value < PriorityNormal)
        return THREAD_PRIORITY_BELOW_NORMAL;
    return THREAD_PRIORITY_NORMAL;
}

bool Thread::init()
{
    return true;
}

// The new thread.
DWORD WINAPI Thread::ThreadProc(LPVOID parameter)
{
    Thread* self = static_cast<Thread*>(parameter);
    runningHere = self;
    if (self->init())
        self->run();
    // The object may be gone as soon as run() returns (its owner joins and
    // destroys it): touch nothing of it from here on.
    runningHere = nullptr;
    return 0;
}

bool Thread::start(int priorityValue)
{
    std::lock_guard<std::mutex> state(stateLock);
    if (current && WaitForSingleObject(current->handle, 0) == WAIT_TIMEOUT)
        return false;
    // An ended thread that nobody joined yet: let its handle go (a waiter
    // still holding it closes it when done).
    current.reset();
    priority = priorityValue;
    DWORD id = 0;
    HANDLE created = CreateThread(NULL, 0, &Thread::ThreadProc, this, 0, &id);
    if (created == NULL)
        return false;
    current = std::make_shared<Handle>(created);
    // Applied just after the start; the body's first instants at normal
    // priority do no harm.
    SetThreadPriority(created, SystemPriority(priority));
    return true;
}

bool Thread::waitForEnd(DWORD milliseconds)
{
    if (runningHere == this)
        return false;
    std::lock_guard<std::mutex> join(joinLock);
    std::shared_ptr<Handle> waited;
    {
        std::lock_guard<std::mutex> state(stateLock);
        waited = current;
    }
    if (!waited)
        return true;
    // Without a limit the wait is described, so a hang names what it waits for.
    DWORD result = milliseconds == INFINITE ? InfiniteWaitForSingleObject(waited->handle, "Waiting for thread end")
                                            : WaitForSingleObject(waited->handle, milliseconds);
    if (result != WAIT_OBJECT_0)
        return false;
    std::lock_guard<std::mutex> state(stateLock);
    if (current == waited)
        current.reset();
    return true;
}

bool Thread::isRunning()
{
    std::lock_guard<std::mutex> state(stateLock);
    return current && WaitForSingleObject(current->handle, 0) == WAIT_TIMEOUT;
}

void Thread::setPriority(int priorityValue)
{
    std::lock_guard<std::mutex> state(stateLock);
    priority = priorityValue;
    if (current)
        SetThreadPriority(current->handle, SystemPriority(priority));
}
