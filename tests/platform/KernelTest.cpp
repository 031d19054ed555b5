// Events, semaphores, waits, threads, critical sections, interlocked
// operations, last error and time: the behaviour the filters' threads build on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/Kernel.h"
#include "platform/win32/KernelObject.h"

namespace {

// Closes a handle when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release()
    {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

HANDLE NewEvent(bool manualReset, bool initialState = false)
{
    HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

HANDLE NewSemaphore(LONG initial, LONG maximum)
{
    HANDLE semaphore = CreateSemaphoreW(nullptr, initial, maximum, nullptr);
    EXPECT_NE(semaphore, nullptr);
    return semaphore;
}

// Long enough that a correct wait never reaches it in a test, short enough
// that a broken one fails the test instead of hanging it.
constexpr DWORD kLong = 10000;
// A chance for a wrongly woken thread to show itself; a correct program is
// unaffected by how long this is.
constexpr DWORD kChance = 20;

// The count of a semaphore, read by taking every unit and giving them back.
LONG CountOf(HANDLE semaphore)
{
    LONG count = 0;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0)
        ++count;
    if (count > 0) {
        EXPECT_TRUE(ReleaseSemaphore(semaphore, count, nullptr));
    }
    return count;
}

// Yields until the condition holds; false if it has not within kLong.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// ---- Events --------------------------------------------------------------

// Given four threads waiting on one auto-reset event, each SetEvent releases
// exactly one of them and leaves the event reset.
TEST(KernelEvents, AutoResetWakesExactlyOneWaiterPerSet)
{
    Handle event(NewEvent(false));
    Handle woken(NewSemaphore(0, 100));
    constexpr int kWaiters = 4;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(event.get(), kLong), WAIT_OBJECT_0);
            ReleaseSemaphore(woken.get(), 1, nullptr);
        });
    }
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_TRUE(SetEvent(event.get()));
        const DWORD result = WaitForSingleObject(woken.get(), kLong);
        EXPECT_EQ(result, WAIT_OBJECT_0);
        if (result != WAIT_OBJECT_0)
            break;
        EXPECT_EQ(WaitForSingleObject(woken.get(), kChance), WAIT_TIMEOUT) << "one SetEvent woke two waiters";
    }
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Given threads waiting on a manual-reset event, one SetEvent releases them
// all and the event stays set until ResetEvent.
TEST(KernelEvents, ManualResetWakesAllAndStaysSet)
{
    Handle event(NewEvent(true));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(event.get(), kLong), WAIT_OBJECT_0);
            ++woken;
        });
    }
    EXPECT_TRUE(SetEvent(event.get()));
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

struct SignalCase {
    const char* name;
    bool manualReset;
    bool initialState;
    bool setBeforeWait;
    DWORD first;
    DWORD second;
};

class KernelEventSignal : public ::testing::TestWithParam<SignalCase> {};

// A signal given before anyone waits is kept: the first wait takes it; an
// auto-reset event is then reset, a manual one stays set.
TEST_P(KernelEventSignal, SignalBeforeWaitIsKept)
{
    const SignalCase& c = GetParam();
    Handle event(NewEvent(c.manualReset, c.initialState));
    if (c.setBeforeWait) {
        ASSERT_TRUE(SetEvent(event.get()));
    }
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
}

const SignalCase kSignalCases[] = {
    {"AutoSetBefore", false, false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"AutoInitiallySet", false, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"AutoNeverSet", false, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"ManualSetBefore", true, false, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"ManualInitiallySet", true, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
};

INSTANTIATE_TEST_SUITE_P(Cases, KernelEventSignal, ::testing::ValuesIn(kSignalCases),
                         [](const auto& c) { return std::string(c.param.name); });

// PulseEvent with nobody waiting leaves nothing behind.
TEST(KernelEvents, PulseWithoutWaitersLeavesEventReset)
{
    for (bool manual : {false, true}) {
        Handle event(NewEvent(manual));
        ASSERT_TRUE(PulseEvent(event.get()));
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    }
}

// ---- Semaphores ----------------------------------------------------------

// A semaphore never passes its maximum: a release that would is refused with
// ERROR_TOO_MANY_POSTS and leaves the count as it was.
TEST(KernelSemaphores, ReleaseBeyondMaximumFailsAndChangesNothing)
{
    Handle semaphore(NewSemaphore(1, 3));
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 1, &previous));
    EXPECT_EQ(previous, 1);

    previous = -1;
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 2, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(CountOf(semaphore.get()), 2);

    ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 1, &previous));
    EXPECT_EQ(previous, 2);
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
    EXPECT_EQ(CountOf(semaphore.get()), 3);
}

// Near the largest count the test for the maximum must not overflow.
TEST(KernelSemaphores, ReleaseNearLargestCountDoesNotOverflow)
{
    Handle semaphore(NewSemaphore(0x7FFFFFFE, 0x7FFFFFFF));
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 0x7FFFFFFF, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    LONG previous = 0;
    EXPECT_TRUE(ReleaseSemaphore(semaphore.get(), 1, &previous));
    EXPECT_EQ(previous, 0x7FFFFFFE);
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
}

// Each wait takes exactly one count.
TEST(KernelSemaphores, WaitTakesOneCount)
{
    Handle semaphore(NewSemaphore(2, 5));
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelSemaphores, InvalidArgumentsAreRefused)
{
    const struct {
        LONG initial;
        LONG maximum;
    } kBad[] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
    for (const auto& c : kBad) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    Handle semaphore(NewSemaphore(0, 4));
    for (LONG count : {0, -1}) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(CountOf(semaphore.get()), 0);
}

// ---- Waits ---------------------------------------------------------------

// Wait-any answers the lowest signalled index and takes only that object.
TEST(KernelWaits, WaitAnyAnswersLowestSignalledIndex)
{
    Handle e0(NewEvent(false)), e1(NewEvent(false)), e2(NewEvent(false)), e3(NewEvent(false));
    const HANDLE handles[] = {e0.get(), e1.get(), e2.get(), e3.get()};
    ASSERT_TRUE(SetEvent(e3.get()));
    ASSERT_TRUE(SetEvent(e1.get()));
    EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(4, handles, FALSE, 0), WAIT_TIMEOUT);
}

// A blocked wait-any wakes for the object signalled, with its index.
TEST(KernelWaits, BlockedWaitAnyWakesWithSignalledIndex)
{
    Handle e0(NewEvent(false)), s1(NewSemaphore(0, 1)), e2(NewEvent(true));
    const HANDLE handles[] = {e0.get(), s1.get(), e2.get()};
    for (DWORD expected : {1u, 2u}) {
        std::thread waiter([&] { EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kLong), WAIT_OBJECT_0 + expected); });
        if (expected == 1) {
            EXPECT_TRUE(ReleaseSemaphore(s1.get(), 1, nullptr));
        } else {
            EXPECT_TRUE(SetEvent(e2.get()));
        }
        waiter.join();
    }
    EXPECT_EQ(CountOf(s1.get()), 0);
}

// Given a wait-all on an event and an empty semaphore, setting the event
// alone does not take it: another thread can still have it.
TEST(KernelWaits, WaitAllTakesNothingUntilAllAreSignalled)
{
    Handle event(NewEvent(false));
    Handle semaphore(NewSemaphore(0, 5));
    const HANDLE handles[] = {event.get(), semaphore.get()};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, kLong), WAIT_OBJECT_0);
        done = true;
    });
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), kChance), WAIT_OBJECT_0)
        << "wait-all took the event before the semaphore was free";
    EXPECT_FALSE(done.load());

    // Now the semaphore alone: it must stay untaken too.
    EXPECT_TRUE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(event.get(), kChance), WAIT_TIMEOUT);
    EXPECT_EQ(CountOf(semaphore.get()), 1);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(SetEvent(event.get()));
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(CountOf(semaphore.get()), 0);
}

// A wait-all that times out consumes nothing.
TEST(KernelWaits, WaitAllTimeoutConsumesNothing)
{
    Handle event(NewEvent(false, true));
    Handle ready(NewSemaphore(2, 5));
    Handle empty(NewSemaphore(0, 5));
    const HANDLE handles[] = {event.get(), ready.get(), empty.get()};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, kChance), WAIT_TIMEOUT);
    EXPECT_EQ(CountOf(ready.get()), 2);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// Two wait-all threads and a single waiter compete for the same objects;
// every unit given is taken exactly once and wait-all takes pairs only.
TEST(KernelWaits, WaitAllWithCompetingWaitersConsumesAtomically)
{
    Handle a(NewSemaphore(0, 0x7FFFFFFF));
    Handle b(NewSemaphore(0, 0x7FFFFFFF));
    Handle stop(NewEvent(true));
    const HANDLE pair[] = {a.get(), b.get()};
    std::atomic<int> pairs{0}, singles{0};
    // Wait-all cannot include the stop event, so the pair takers poll it
    // between short waits.
    auto pairTaker = [&] {
        for (;;) {
            if (WaitForMultipleObjects(2, pair, TRUE, 1) == WAIT_OBJECT_0) {
                ++pairs;
                continue;
            }
            if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0)
                return;
        }
    };
    std::thread t1(pairTaker), t2(pairTaker);
    std::thread single([&] {
        const HANDLE handles[] = {stop.get(), b.get()};
        while (WaitForMultipleObjects(2, handles, FALSE, kLong) == WAIT_OBJECT_0 + 1)
            ++singles;
    });
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(ReleaseSemaphore(a.get(), 1, nullptr));
        EXPECT_TRUE(ReleaseSemaphore(b.get(), 1, nullptr));
    }
    // Every b is taken by someone; each pair took one a.
    EXPECT_TRUE(WaitUntil([&] { return pairs.load() + singles.load() >= kRounds; }));
    EXPECT_TRUE(SetEvent(stop.get()));
    t1.join();
    t2.join();
    single.join();
    EXPECT_EQ(pairs.load() + singles.load(), kRounds);
    EXPECT_EQ(CountOf(b.get()), 0);
    EXPECT_EQ(CountOf(a.get()), kRounds - pairs.load());
}

// Time limits end waits with WAIT_TIMEOUT, not before the limit.
TEST(KernelWaits, TimeLimitEndsWaitWithTimeout)
{
    Handle event(NewEvent(false));
    Handle semaphore(NewSemaphore(0, 1));
    const HANDLE handles[] = {event.get(), semaphore.get()};
    for (BOOL waitAll : {FALSE, TRUE}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, handles, waitAll, 30), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.get(), 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(KernelWaits, BadArgumentsFailTheWait)
{
    Handle event(NewEvent(false, true));
    int notAnObject = 0;
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, &notAnObject, GetCurrentThread()};
    for (HANDLE handle : bad) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        const HANDLE mixed[] = {event.get(), handle};
        EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    }
    // The failed waits took nothing.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);

    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.get());
    for (DWORD count : {0u, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, many.data(), FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    // One handle twice: fine for wait-any, refused for wait-all.
    ASSERT_TRUE(SetEvent(event.get()));
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, many.data(), TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

// A repeated handle in a blocked wait-any is woken once, at its first index.
TEST(KernelWaits, RepeatedHandleInBlockedWaitAny)
{
    Handle event(NewEvent(false));
    Handle other(NewEvent(false));
    const HANDLE handles[] = {other.get(), event.get(), event.get()};
    std::thread waiter([&] { EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, kLong), WAIT_OBJECT_0 + 1); });
    EXPECT_TRUE(SetEvent(event.get()));
    waiter.join();
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// ---- Handles -------------------------------------------------------------

TEST(KernelHandles, CloseRefusesHandlesThatNameNothing)
{
    int notAnObject = 0;
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, &notAnObject};
    for (HANDLE handle : bad) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    HANDLE event = NewEvent(false);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(event));
}

// Given an event that something else still holds (as a wait or a clock
// advise does), when its handle is closed twice, expect the second close
// refused and the other holder's reference left alone.
TEST(KernelHandles, SecondCloseLeavesOtherHoldersTheirReference)
{
    HANDLE event = NewEvent(true);
    KernelObject* held = KernelObject::Acquire(event);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(KernelObject::FromHandle(event), held);
    held->Release();
    EXPECT_EQ(KernelObject::FromHandle(event), nullptr);
}

// An event call on a semaphore (and back) is refused, not misread.
TEST(KernelHandles, CallsCheckTheKindOfObject)
{
    Handle event(NewEvent(false));
    Handle semaphore(NewSemaphore(0, 1));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(semaphore.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(semaphore.get()));
    EXPECT_FALSE(ReleaseSemaphore(event.get(), 1, nullptr));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(event.get(), &code));
    EXPECT_EQ(ResumeThread(semaphore.get()), static_cast<DWORD>(-1));
    EXPECT_EQ(CountOf(semaphore.get()), 0);
}

// Given a thread blocked on an event, closing the event's handle leaves the
// wait intact (it holds its own reference); the thread ends through its
// other handle.
TEST(KernelHandles, ClosingAHandleAnotherThreadWaitsOnIsSafe)
{
    HANDLE event = NewEvent(false);
    Handle stop(NewEvent(false));
    Handle waiting(NewEvent(true));
    std::thread waiter([&] {
        const HANDLE handles[] = {event, stop.get()};
        SetEvent(waiting.get());
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, kLong);
        // Closed before the wait began, or while it was in progress.
        EXPECT_TRUE(result == WAIT_OBJECT_0 + 1 || result == WAIT_FAILED) << result;
    });
    EXPECT_EQ(WaitForSingleObject(waiting.get(), kLong), WAIT_OBJECT_0);
    Sleep(kChance);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(SetEvent(stop.get()));
    waiter.join();
}

// ---- Threads -------------------------------------------------------------

struct ThreadArgs {
    HANDLE go = nullptr;
    DWORD exitCode = 0;
    std::atomic<DWORD> seenId{0};
    std::atomic<bool> ran{false};
};

DWORD WINAPI ThreadBody(LPVOID parameter)
{
    auto* args = static_cast<ThreadArgs*>(parameter);
    args->seenId = GetCurrentThreadId();
    args->ran = true;
    if (args->go != nullptr)
        WaitForSingleObject(args->go, kLong);
    return args->exitCode;
}

// A thread's handle is signalled when it ends and keeps its exit code, also
// after the thread is gone.
TEST(KernelThreads, HandleSignalledAtEndCarriesExitCode)
{
    Handle go(NewEvent(true));
    ThreadArgs args;
    args.go = go.get();
    args.exitCode = 42;
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, &ThreadBody, &args, 0, &id));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread.get()), id);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(go.get()));
    ASSERT_EQ(WaitForSingleObject(thread.get(), kLong), WAIT_OBJECT_0);
    // Manual: it stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(args.seenId.load(), id);
}

// A suspended thread does not run before ResumeThread.
TEST(KernelThreads, SuspendedThreadRunsOnlyAfterResume)
{
    ThreadArgs args;
    args.exitCode = 7;
    Handle thread(CreateThread(nullptr, 64 * 1024, &ThreadBody, &args, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(thread.get(), kChance), WAIT_TIMEOUT);
    EXPECT_FALSE(args.ran.load());
    EXPECT_EQ(ResumeThread(thread.get()), 1u);
    ASSERT_EQ(WaitForSingleObject(thread.get(), kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(args.ran.load());
    EXPECT_EQ(ResumeThread(thread.get()), 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 7u);
}

// Closing the only handle of a running thread is safe; the thread runs on.
TEST(KernelThreads, ClosingTheHandleOfARunningThread)
{
    Handle go(NewEvent(true));
    Handle finished(NewEvent(true));
    struct Args {
        HANDLE go, finished;
    } args{go.get(), finished.get()};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            WaitForSingleObject(a->go, kLong);
            SetEvent(a->finished);
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(SetEvent(go.get()));
    EXPECT_EQ(WaitForSingleObject(finished.get(), kLong), WAIT_OBJECT_0);
}

// The priority given is kept and reported, whatever the system allows.
TEST(KernelThreads, PriorityIsKeptAndBadValuesRefused)
{
    ThreadArgs args;
    Handle thread(CreateThread(nullptr, 0, &ThreadBody, &args, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_NORMAL);
    const int kPriorities[] = {THREAD_PRIORITY_IDLE,    THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
                               THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                               THREAD_PRIORITY_TIME_CRITICAL};
    for (int priority : kPriorities) {
        EXPECT_TRUE(SetThreadPriority(thread.get(), priority)) << priority;
        EXPECT_EQ(GetThreadPriority(thread.get()), priority);
    }
    for (int bad : {3, -3, 16, 100}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(thread.get(), bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread.get());
    ASSERT_EQ(WaitForSingleObject(thread.get(), kLong), WAIT_OBJECT_0);
    // A thread that ended keeps its value.
    EXPECT_TRUE(SetThreadPriority(thread.get(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_HIGHEST);

    SetLastError(0);
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The pseudo handle names the calling thread, whoever made it.
TEST(KernelThreads, CurrentThreadPseudoHandle)
{
    std::thread foreign([] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    });
    foreign.join();

    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST))
                return 1;
            return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_LOWEST ? 0 : 2;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_LOWEST);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
    EXPECT_NE(GetCurrentThreadId(), 0u);
}

TEST(KernelThreads, CreateRefusesBadArguments)
{
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, &ThreadBody, nullptr, 0x1, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetExitCodeThread(nullptr, nullptr));
}

// ---- Critical sections ---------------------------------------------------

// The owner may enter again; others are kept out until it has left as often
// as it entered.
TEST(KernelCriticalSections, ReentrantAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 100));
    auto otherCanEnter = [&] {
        bool entered = false;
        std::thread other([&] {
            EXPECT_FALSE(TarnCriticalSectionIsOwned(&section));
            entered = TryEnterCriticalSection(&section) != FALSE;
            if (entered) {
                EXPECT_TRUE(TarnCriticalSectionIsOwned(&section));
                LeaveCriticalSection(&section);
            }
        });
        other.join();
        return entered;
    };
    EXPECT_FALSE(TarnCriticalSectionIsOwned(&section));
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EnterCriticalSection(&section);
    EXPECT_TRUE(TarnCriticalSectionIsOwned(&section));
    EXPECT_FALSE(otherCanEnter());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_TRUE(TarnCriticalSectionIsOwned(&section));
    EXPECT_FALSE(otherCanEnter());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(TarnCriticalSectionIsOwned(&section));
    EXPECT_TRUE(otherCanEnter());
    DeleteCriticalSection(&section);
}

// A thread that leaves a section it does not hold frees nothing.
TEST(KernelCriticalSections, LeaveByNonOwnerIsIgnored)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    std::thread other([&] {
        LeaveCriticalSection(&section);
        EXPECT_FALSE(TryEnterCriticalSection(&section));
    });
    other.join();
    EXPECT_TRUE(TarnCriticalSectionIsOwned(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

// Increments of a plain counter under the section are never lost.
TEST(KernelCriticalSections, SerialisesThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    constexpr int kThreads = 4, kIncrements = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, kThreads * kIncrements);
    DeleteCriticalSection(&section);
}

// ---- Interlocked ---------------------------------------------------------

TEST(KernelInterlocked, ResultsAreThoseOfThePlatform)
{
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(InterlockedExchange(&value, 3), 15);
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 4), 3);  // no match: unchanged
    EXPECT_EQ(value, 3);
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 3), 3);
    EXPECT_EQ(value, 9);
    LONG volatile wrap = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&wrap), static_cast<LONG>(0x80000000u));

    LONGLONG volatile big = 0xFFFFFFFFLL;
    EXPECT_EQ(InterlockedIncrement64(&big), 0x100000000LL);
    EXPECT_EQ(InterlockedDecrement64(&big), 0xFFFFFFFFLL);

    int a = 0, b = 0;
    PVOID volatile pointer = &a;
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    EXPECT_EQ(pointer, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, nullptr, &a), &b);
    EXPECT_EQ(pointer, &b);
}

TEST(KernelInterlocked, ConcurrentIncrementsAreNotLost)
{
    LONG volatile counter = 0;
    LONGLONG volatile counter64 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd(&counter, 2);
                InterlockedDecrement(&counter);
                InterlockedIncrement64(&counter64);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(counter64, 40000);
}

// ---- Last error ----------------------------------------------------------

TEST(KernelLastError, IsPerThreadAndSetByFailures)
{
    SetLastError(1234);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_FALSE(CloseHandle(nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
    other.join();
    EXPECT_EQ(GetLastError(), 1234u);
}

// ---- Time ----------------------------------------------------------------

TEST(KernelTime, ClocksAreMonotonicAndAgree)
{
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1000000000LL);
    const ULONGLONG tick64 = GetTickCount64();
    const DWORD tick = GetTickCount();
    // The 32-bit count is the 64-bit one cut to 32 bits.
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(tick64)), 5u);
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(after.QuadPart - before.QuadPart, 20LL * frequency.QuadPart / 1000);
    EXPECT_GE(GetTickCount64(), tick64 + 20);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    Sleep(0);
}

// ---- Hand-overs under load ------------------------------------------------

// Two threads pass a turn back and forth through two auto-reset events, the
// way a producer and a worker do; a lost signal would hang the test.
TEST(KernelStress, PingPongThroughAutoResetEvents)
{
    Handle ping(NewEvent(false)), pong(NewEvent(false));
    constexpr int kRounds = 5000;
    long shared = 0;
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForSingleObject(ping.get(), kLong), WAIT_OBJECT_0);
            ++shared;
            SetEvent(pong.get());
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ++shared;
        EXPECT_TRUE(SetEvent(ping.get()));
        const DWORD result = WaitForSingleObject(pong.get(), kLong);
        EXPECT_EQ(result, WAIT_OBJECT_0);
        if (result != WAIT_OBJECT_0)
            break;
    }
    partner.join();
    EXPECT_EQ(shared, 2 * kRounds);
}

// The cache's two-thread pattern: a flag under a lock, tested before a wait
// on an auto-reset event that the other side sets after changing the flag.
// Signals that come between the test and the wait must still wake.
TEST(KernelStress, FlagThenWaitNeverLosesTheSignal)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    Handle ready(NewEvent(false)), written(NewEvent(false));
    bool done = true;
    int handedOver = 0, seen = 0;
    constexpr int kBlocks = 3000;
    std::thread writer([&] {
        for (;;) {
            ASSERT_EQ(WaitForSingleObject(ready.get(), kLong), WAIT_OBJECT_0);
            EnterCriticalSection(&section);
            const bool last = handedOver == kBlocks;
            ++seen;
            done = true;
            LeaveCriticalSection(&section);
            SetEvent(written.get());
            if (last)
                return;
        }
    });
    bool stuck = false;
    for (int block = 1; block <= kBlocks; ++block) {
        for (;;) {
            EnterCriticalSection(&section);
            const bool free = done;
            LeaveCriticalSection(&section);
            if (free)
                break;
            const DWORD result = WaitForSingleObject(written.get(), kLong);
            EXPECT_EQ(result, WAIT_OBJECT_0);
            if (result != WAIT_OBJECT_0) {
                stuck = true;
                break;
            }
        }
        if (stuck)
            break;
        EnterCriticalSection(&section);
        done = false;
        handedOver = block;
        LeaveCriticalSection(&section);
        SetEvent(ready.get());
    }
    writer.join();
    EXPECT_EQ(seen, kBlocks);
    DeleteCriticalSection(&section);
}

// Producers and consumers through a bounded semaphore pair: every item is
// taken once and the counts end where they began.
TEST(KernelStress, BoundedQueueThroughSemaphores)
{
    constexpr LONG kSlots = 4;
    Handle free(NewSemaphore(kSlots, kSlots)), full(NewSemaphore(0, kSlots));
    Handle stop(NewEvent(true));
    constexpr int kProducers = 2, kItems = 2000;
    std::atomic<long> consumed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < kItems; ++i) {
                ASSERT_EQ(WaitForSingleObject(free.get(), kLong), WAIT_OBJECT_0);
                ASSERT_TRUE(ReleaseSemaphore(full.get(), 1, nullptr));
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            const HANDLE handles[] = {stop.get(), full.get()};
            while (WaitForMultipleObjects(2, handles, FALSE, kLong) == WAIT_OBJECT_0 + 1) {
                ++consumed;
                ReleaseSemaphore(free.get(), 1, nullptr);
            }
        });
    }
    for (int p = 0; p < kProducers; ++p)
        threads[p].join();
    EXPECT_TRUE(WaitUntil([&] { return consumed.load() >= kProducers * kItems; }));
    EXPECT_TRUE(SetEvent(stop.get()));
    for (size_t i = kProducers; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(consumed.load(), kProducers * kItems);
    EXPECT_EQ(CountOf(free.get()), kSlots);
    EXPECT_EQ(CountOf(full.get()), 0);
}

// Many short-lived threads made, waited for and closed from several threads.
TEST(KernelStress, ThreadsComeAndGo)
{
    std::vector<std::thread> makers;
    std::atomic<int> finished{0};
    for (int m = 0; m < 4; ++m) {
        makers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                HANDLE thread = CreateThread(
                    nullptr, 0, [](LPVOID p) -> DWORD { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); },
                    reinterpret_cast<LPVOID>(static_cast<uintptr_t>(i)), 0, nullptr);
                ASSERT_NE(thread, nullptr);
                if (i % 2 == 0) {
                    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
                    DWORD code = 0;
                    EXPECT_TRUE(GetExitCodeThread(thread, &code));
                    EXPECT_EQ(code, static_cast<DWORD>(i));
                }
                EXPECT_TRUE(CloseHandle(thread));
                ++finished;
            }
        });
    }
    for (auto& maker : makers)
        maker.join();
    EXPECT_EQ(finished.load(), 200);
}

}  // namespace
