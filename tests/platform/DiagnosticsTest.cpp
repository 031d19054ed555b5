// The per-thread record of described waits and registered locks.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Diagnostics.h"
#include "platform/win32/Kernel.h"

namespace {

constexpr DWORD kLong = 10000;

struct StuckThread {
    HANDLE inWait = nullptr;
    HANDLE release = nullptr;
    CRITICAL_SECTION* section = nullptr;
    int lockLine = 0;
};

DWORD WINAPI StuckBody(LPVOID parameter)
{
    auto* stuck = static_cast<StuckThread*>(parameter);
    TarnDiagSetThreadName("kernel test worker");
    stuck->lockLine = __LINE__ + 1;
    TarnDiagLockAcquiring(stuck->section, __FILE__, __LINE__);
    EnterCriticalSection(stuck->section);
    TarnDiagLockAcquired(stuck->section);
    TarnDiagEnterWait("Waiting for release (Kernel test)");
    SetEvent(stuck->inWait);
    WaitForSingleObject(stuck->release, kLong);
    TarnDiagLeaveWait();
    LeaveCriticalSection(stuck->section);
    TarnDiagLockReleased(stuck->section);
    return 0;
}

std::string LineOf(const std::string& all, const std::string& needle)
{
    const size_t at = all.find(needle);
    if (at == std::string::npos)
        return {};
    const size_t begin = all.rfind('\n', at);
    const size_t end = all.find('\n', at);
    return all.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// Given a thread that holds a registered lock and sits in a described wait,
// the description lists it with its name, id, the lock with file and line,
// and the wait; once the thread has ended it is gone from the list.
TEST(KernelDiagnostics, ListsAThreadInADescribedWaitHoldingALock)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    StuckThread stuck;
    stuck.inWait = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stuck.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stuck.section = &section;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &StuckBody, &stuck, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(stuck.inWait, kLong), WAIT_OBJECT_0);

    const std::string all = TarnDiagDescribeThreads();
    const std::string line = LineOf(all, "\"kernel test worker\"");
    ASSERT_FALSE(line.empty()) << all;
    EXPECT_NE(line.find("thread " + std::to_string(id) + " "), std::string::npos) << line;
    const std::string where = "DiagnosticsTest.cpp:" + std::to_string(stuck.lockLine);
    const size_t lock = line.find("holds lock");
    const size_t wait = line.find("wait \"Waiting for release (Kernel test)\"");
    EXPECT_NE(lock, std::string::npos) << line;
    EXPECT_NE(line.find(where), std::string::npos) << line;
    EXPECT_NE(wait, std::string::npos) << line;
    EXPECT_LT(lock, wait) << "entries run from the oldest to the newest: " << line;

    SetEvent(stuck.release);
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    const std::string after = TarnDiagDescribeThreads();
    EXPECT_EQ(after.find("\"kernel test worker\""), std::string::npos) << after;
    EXPECT_EQ(after.find("thread " + std::to_string(id) + " "), std::string::npos) << after;
    CloseHandle(thread);
    CloseHandle(stuck.inWait);
    CloseHandle(stuck.release);
    DeleteCriticalSection(&section);
}

// A lock being taken shows as such until it is taken; releases may come in
// any order and remove the right entry.
TEST(KernelDiagnostics, EntriesFollowTakeAndRelease)
{
    std::thread worker([] {
        int lockA = 0, lockB = 0;
        EXPECT_EQ(TarnDiagDescribeCurrentThread(), "idle");
        TarnDiagLockAcquiring(&lockA, "/src/a/First.cpp", 10);
        std::string now = TarnDiagDescribeCurrentThread();
        EXPECT_NE(now.find("taking lock"), std::string::npos) << now;
        EXPECT_NE(now.find("First.cpp:10"), std::string::npos) << now;
        EXPECT_EQ(now.find("/src/a/"), std::string::npos) << "file names are shown without their directory";
        TarnDiagLockAcquired(&lockA);
        TarnDiagLockAcquiring(&lockB, "Second.cpp", 20);
        TarnDiagLockAcquired(&lockB);
        now = TarnDiagDescribeCurrentThread();
        EXPECT_EQ(now.find("taking"), std::string::npos) << now;
        // Out of order: A goes first.
        TarnDiagLockReleased(&lockA);
        now = TarnDiagDescribeCurrentThread();
        EXPECT_EQ(now.find("First.cpp"), std::string::npos) << now;
        EXPECT_NE(now.find("holds lock"), std::string::npos) << now;
        EXPECT_NE(now.find("Second.cpp:20"), std::string::npos) << now;
        TarnDiagLockReleased(&lockB);
        EXPECT_EQ(TarnDiagDescribeCurrentThread(), "idle");
        // Unbalanced calls change nothing.
        TarnDiagLockReleased(&lockB);
        TarnDiagLeaveWait();
        EXPECT_EQ(TarnDiagDescribeCurrentThread(), "idle");
    });
    worker.join();
}

// Nesting deeper than the record keeps stays balanced: the entries come off
// in step and the record ends empty.
TEST(KernelDiagnostics, DeepNestingStaysBalanced)
{
    std::thread worker([] {
        static const char* const kDescription = "Deep (Kernel test)";
        constexpr int kDepth = 100;
        for (int i = 0; i < kDepth; ++i)
            TarnDiagEnterWait(kDescription);
        const std::string deep = TarnDiagDescribeCurrentThread();
        EXPECT_NE(deep.find("more"), std::string::npos) << deep;
        for (int i = 0; i < kDepth - 1; ++i)
            TarnDiagLeaveWait();
        const std::string one = TarnDiagDescribeCurrentThread();
        EXPECT_NE(one.find(kDescription), std::string::npos) << one;
        EXPECT_EQ(one.find(';'), std::string::npos) << one;
        TarnDiagLeaveWait();
        EXPECT_EQ(TarnDiagDescribeCurrentThread(), "idle");
    });
    worker.join();
}

// Threads change their records while another describes them all (something
// for ThreadSanitizer to look at), and threads made outside CreateThread are
// taken off the list when they end.
TEST(KernelDiagnostics, DescribingWhileThreadsChangeTheirRecords)
{
    std::atomic<bool> stop{false};
    std::atomic<int> named{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&stop, &named] {
            TarnDiagSetThreadName("diag churn");
            ++named;
            int lock = 0;
            while (!stop.load()) {
                TarnDiagLockAcquiring(&lock, __FILE__, __LINE__);
                TarnDiagLockAcquired(&lock);
                TarnDiagEnterWait("Churn (Kernel test)");
                TarnDiagLeaveWait();
                TarnDiagLockReleased(&lock);
            }
        });
    }
    while (named.load() < 3)
        std::this_thread::yield();
    bool sawChurn = false;
    for (int i = 0; i < 200; ++i)
        sawChurn = TarnDiagDescribeThreads().find("\"diag churn\"") != std::string::npos || sawChurn;
    stop = true;
    for (auto& worker : workers)
        worker.join();
    EXPECT_TRUE(sawChurn);
    EXPECT_EQ(TarnDiagDescribeThreads().find("\"diag churn\""), std::string::npos);
}

// With TARN_DIAG_SIGNAL set when the process starts, that signal prints the
// threads to standard error. The test runs itself again in a child process
// with the variable set; the child catches its own standard error in a pipe.
TEST(KernelDiagnostics, SignalPrintsTheThreads)
{
    if (std::getenv("TARN_DIAG_TEST_CHILD") == nullptr) {
        char self[PATH_MAX] = {};
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        const std::string command = std::string("TARN_DIAG_SIGNAL=") + std::to_string(SIGUSR2) +
                                    " TARN_DIAG_TEST_CHILD=1 '" + self +
                                    "' --gtest_filter=KernelDiagnostics.SignalPrintsTheThreads >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int savedError = dup(2);
    ASSERT_GE(dup2(fds[1], 2), 0);
    TarnDiagEnterWait("Signalled (Kernel test)");
    raise(SIGUSR2);
    std::string text;
    const std::string wanted = "wait \"Signalled (Kernel test)\"";
    while (text.find(wanted) == std::string::npos) {
        pollfd readable{fds[0], POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    TarnDiagLeaveWait();
    dup2(savedError, 2);
    close(savedError);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(text.find("-- threads --"), std::string::npos) << text;
    EXPECT_NE(text.find(wanted), std::string::npos) << text;
}

}  // namespace
