// CriticalSection and CriticalSectionLock: exclusion, re-entry, and the
// registered lock on record while it is taken and held.
#include "TarnCapture/CriticalSection.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/Diagnostics.h"

namespace {

bool WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 200000; ++i) {
        if (condition())
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(CriticalSectionLock, ExcludesAnotherThreadUntilLeft)
{
    CriticalSection section;
    std::atomic<bool> entered{false};
    std::string lockLine;
    std::thread other;
    {
        CriticalSectionLock lock(section, "OtherHolder.cpp", 1);
        other = std::thread([&] {
            CriticalSectionLock inner(section, "CoreLockTest.cpp", 4242);
            entered.store(true);
        });
        // Once the other thread is on record as taking the lock it is
        // blocked on it, and must stay so while we hold it.
        EXPECT_TRUE(WaitUntil([] { return TarnDiagDescribeThreads().find("CoreLockTest.cpp:4242") != std::string::npos; }));
        std::this_thread::yield();
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(TarnDiagDescribeThreads().find("CoreLockTest.cpp:4242"), std::string::npos);
}

TEST(CriticalSectionLock, IsReentrantAndRecordedWhileHeld)
{
    CriticalSection section;
    {
        CriticalSectionLock outer(section, "Outer.cpp", 10);
        {
            CriticalSectionLock inner(section, "Inner.cpp", 20);
            std::string mine = TarnDiagDescribeCurrentThread();
            EXPECT_NE(mine.find("Outer.cpp:10"), std::string::npos) << mine;
            EXPECT_NE(mine.find("Inner.cpp:20"), std::string::npos) << mine;
        }
        std::string mine = TarnDiagDescribeCurrentThread();
        EXPECT_NE(mine.find("Outer.cpp:10"), std::string::npos) << mine;
        EXPECT_EQ(mine.find("Inner.cpp:20"), std::string::npos) << mine;
    }
    EXPECT_EQ(TarnDiagDescribeCurrentThread().find("Outer.cpp:10"), std::string::npos);

    // Left as often as entered: another thread can take it now.
    std::thread other([&] { CriticalSectionLock lock(section, TARN_HERE); });
    other.join();
}

TEST(CriticalSectionLock, SerialisesUpdatesFromManyThreads)
{
    CriticalSection section;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CriticalSectionLock lock(section, TARN_HERE);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 2000);
}

}  // namespace
