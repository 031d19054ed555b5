// Thread: start, run, waitForEnd, isRunning, restarts and priorities.
#include "core/Thread.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Waits.h"
#include "platform/win32/Diagnostics.h"
#include "platform/win32/Kernel.h"

namespace {

// A body that records that it ran, then waits until released.
class GatedThread : public Thread {
public:
    GatedThread()
        : entered(CreateEventW(NULL, FALSE, FALSE, NULL)), release(CreateEventW(NULL, FALSE, FALSE, NULL))
    {
    }
    ~GatedThread() override
    {
        SetEvent(release);
        waitForEnd(INFINITE);
        CloseHandle(entered);
        CloseHandle(release);
    }

    void run() override
    {
        runs.fetch_add(1);
        observedPriority.store(GetThreadPriority(GetCurrentThread()));
        SetEvent(entered);
        InfiniteWaitForSingleObject(release, "Gated test thread");
        observedPriority.store(GetThreadPriority(GetCurrentThread()));
    }

    void waitEntered() { ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0); }
    void letGo() { SetEvent(release); }

    HANDLE entered;
    HANDLE release;
    std::atomic<int> runs{0};
    std::atomic<int> observedPriority{-100};
};

TEST(Thread, RunsTheBodyAndEndsWhenItReturns)
{
    GatedThread thread;
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.waitForEnd(0));  // nothing started: nothing to wait for

    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.start(ITarnThread::PriorityNormal));  // still running
    EXPECT_EQ(thread.runs.load(), 1);

    thread.letGo();
    EXPECT_TRUE(thread.waitForEnd(INFINITE));
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.waitForEnd(INFINITE));  // already joined
}

TEST(Thread, StartsAgainAfterItEnded)
{
    GatedThread thread;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(thread.start(ITarnThread::PriorityRaised)) << "round " << round;
        thread.waitEntered();
        thread.letGo();
        ASSERT_TRUE(thread.waitForEnd(INFINITE));
        EXPECT_EQ(thread.runs.load(), round);
    }
}

TEST(Thread, WaitForEndGivesUpAtItsTimeLimit)
{
    GatedThread thread;
    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
    EXPECT_FALSE(thread.waitForEnd(20));
    EXPECT_TRUE(thread.isRunning());
    thread.letGo();
    EXPECT_TRUE(thread.waitForEnd(INFINITE));
}

// Given a body that does not end, expect a wait for it without a limit to
// be on record as a described wait until the body ends.
TEST(Thread, WaitForEndWithoutLimitIsDescribed)
{
    GatedThread thread;
    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
    std::atomic<bool> ended{false};
    std::thread waiter([&] { ended = thread.waitForEnd(INFINITE); });
    bool shown = false;
    for (int i = 0; i < 200000 && !shown; ++i) {
        shown = TarnDiagDescribeThreads().find("Waiting for thread end") != std::string::npos;
        std::this_thread::yield();
    }
    EXPECT_TRUE(shown);
    thread.letGo();
    waiter.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(TarnDiagDescribeThreads().find("Waiting for thread end"), std::string::npos);
}

TEST(Thread, PriorityValuesMapToSystemPriorities)
{
    struct {
        int value;
        int system;
    } const cases[] = {
        {ITarnThread::PriorityNormal, THREAD_PRIORITY_NORMAL},
        {ITarnThread::PriorityRaised, THREAD_PRIORITY_ABOVE_NORMAL},
    };
    for (const auto& c : cases) {
        GatedThread thread;
        ASSERT_TRUE(thread.start(c.value));
        thread.waitEntered();
        thread.letGo();
        ASSERT_TRUE(thread.waitForEnd(INFINITE));
        // The body reads its priority again after the gate: by then start has
        // applied it.
        EXPECT_EQ(thread.observedPriority.load(), c.system) << "value " << c.value;
    }
}

TEST(Thread, SetPriorityAppliesToTheRunningThread)
{
    GatedThread thread;
    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
    thread.setPriority(ITarnThread::PriorityRaised);
    thread.letGo();
    ASSERT_TRUE(thread.waitForEnd(INFINITE));
    EXPECT_EQ(thread.observedPriority.load(), THREAD_PRIORITY_ABOVE_NORMAL);
}

// A body that waits for its own end would hang for ever; it is told no.
class SelfJoiningThread : public Thread {
public:
    ~SelfJoiningThread() override { waitForEnd(INFINITE); }
    void run() override { selfJoin.store(waitForEnd(INFINITE) ? 1 : 0); }
    std::atomic<int> selfJoin{-1};
};

TEST(Thread, BodyWaitingForItselfIsRefused)
{
    SelfJoiningThread thread;
    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    ASSERT_TRUE(thread.waitForEnd(INFINITE));
    EXPECT_EQ(thread.selfJoin.load(), 0);
}

TEST(Thread, SeveralWaitersAllSeeTheEnd)
{
    GatedThread thread;
    ASSERT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (thread.waitForEnd(INFINITE))
                ended.fetch_add(1);
        });
    // Probes from another thread while the waiters queue must stay safe.
    EXPECT_TRUE(thread.isRunning());
    thread.letGo();
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.start(ITarnThread::PriorityNormal));
    thread.waitEntered();
}

}  // namespace
