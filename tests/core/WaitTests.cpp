// Described waits: results as the Win32 waits, and the description on record
// while the thread waits.
#include "core/Waits.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/Diagnostics.h"
#include "platform/win32/Kernel.h"

namespace {

bool DescriptionShows(const char* text)
{
    return TarnDiagDescribeThreads().find(text) != std::string::npos;
}

// Polls the diagnostics until the text shows (or a generous bound passes).
bool WaitUntilShown(const char* text)
{
    for (int i = 0; i < 200000; ++i) {
        if (DescriptionShows(text))
            return true;
        std::this_thread::yield();
    }
    return false;
}

class Event {
public:
    explicit Event(bool manual = false) : handle(CreateEventW(NULL, manual, FALSE, NULL)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE handle;
};

TEST(DescribedWait, SingleShowsItsDescriptionWhileBlocked)
{
    Event event;
    DWORD result = 1234;
    std::thread waiter([&] { result = InfiniteWaitForSingleObject(event.handle, "Core test single wait"); });
    EXPECT_TRUE(WaitUntilShown("Core test single wait"));
    SetEvent(event.handle);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(DescriptionShows("Core test single wait"));
}

TEST(DescribedWait, MultipleShowsItsDescriptionAndAnswersTheIndex)
{
    Event stop(true), work;
    HANDLE handles[2] = {stop.handle, work.handle};
    DWORD result = 1234;
    std::thread waiter(
        [&] { result = InfiniteWaitForMultipleObjects(2, handles, FALSE, "Core test multiple wait"); });
    EXPECT_TRUE(WaitUntilShown("Core test multiple wait"));
    SetEvent(work.handle);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(DescriptionShows("Core test multiple wait"));
}

TEST(DescribedWait, ResultsAsTheWin32Waits)
{
    Event a(true), b(true);
    HANDLE both[2] = {a.handle, b.handle};
    SetEvent(a.handle);
    SetEvent(b.handle);
    // Wait-any answers the lowest signalled index; wait-all the first.
    EXPECT_EQ(InfiniteWaitForMultipleObjects(2, both, FALSE, "any"), WAIT_OBJECT_0);
    EXPECT_EQ(InfiniteWaitForMultipleObjects(2, both, TRUE, "all"), WAIT_OBJECT_0);
    EXPECT_EQ(InfiniteWaitForSingleObject(b.handle, "single"), WAIT_OBJECT_0);
    // A bad handle fails at once, and leaves no wait on record.
    EXPECT_EQ(InfiniteWaitForSingleObject(NULL, "Core test bad handle"), WAIT_FAILED);
    HANDLE bad[1] = {INVALID_HANDLE_VALUE};
    EXPECT_EQ(InfiniteWaitForMultipleObjects(1, bad, FALSE, "Core test bad handles"), WAIT_FAILED);
    EXPECT_EQ(TarnDiagDescribeCurrentThread().find("Core test bad"), std::string::npos);
}

}  // namespace
