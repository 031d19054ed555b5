// A platform thread that runs an object's run() body.
//
// Lock order: Thread::joinLock before Thread::stateLock (both private, never
// held while run() executes or while calling out).
#pragma once

#include <memory>
#include <mutex>

#include "core/NotCopyable.h"
#include "platform/win32/WinTypes.h"

class ITarnThread {
public:
    // The priority values callers pass to start: 0 runs at
    // THREAD_PRIORITY_NORMAL, 2 (and anything above) at
    // THREAD_PRIORITY_ABOVE_NORMAL, anything below 0 at
    // THREAD_PRIORITY_BELOW_NORMAL.
    enum Priority { PriorityNormal = 0, PriorityRaised = 2 };

    // Starts the body on a new thread; false if it is still running or the
    // thread could not be made.
    virtual bool start(int priority) = 0;
    // Waits up to milliseconds (INFINITE: no limit) for the body to end;
    // true when it has ended (or no thread was started).
    virtual bool waitForEnd(DWORD milliseconds) = 0;
    virtual bool isRunning() = 0;
    virtual void setPriority(int priority) = 0;
    // The body, run on the new thread.
    virtual void run() = 0;

protected:
    // Never deleted through the interface: the object's own type owns it.
    ~ITarnThread() = default;
};

class Thread : NotCopyable, public ITarnThread {
public:
    Thread();
    // Waits for a thread still running. This is a last resort: by the time it
    // runs the subclass part is already gone, so a subclass must stop its
    // body and call waitForEnd in its own destructor.
    virtual ~Thread();

    // Host, graph or worker thread (whoever owns the object).
    bool start(int priority) override;
    // Any thread but the body's own (there it answers false at once, since
    // the thread could never end while waiting for itself).
    bool waitForEnd(DWORD milliseconds) override;
    // Any thread.
    bool isRunning() override;
    // Any thread; applies now if running, and to later starts.
    void setPriority(int priority) override;

protected:
    // Runs on the new thread before run(); run() is skipped when it fails.
    virtual bool init();

private:
    struct Handle;
    static DWORD WINAPI ThreadProc(LPVOID parameter);
    static int SystemPriority(int priority);

    std::mutex joinLock;
    std::mutex stateLock;
    // The running (or ended, not yet joined) thread; shared with waiters so
    // that its handle stays open until the last of them is done with it.
    std::shared_ptr<Handle> current;
    int priority = PriorityNormal;
};
