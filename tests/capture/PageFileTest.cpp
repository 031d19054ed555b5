// Page files and the page store: page numbers, file lifetimes, payload round
// trips, failures, and that no "cpf" file ever outlives its handle.
//
// A page file's name leaves the directory as soon as it is open, so the tests
// see live files through this process's open descriptors (/proc/self/fd).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TarnCapture/Capture/PageFile.h"
#include "platform/win32/Files.h"
#include "tests/support/PageFiles.h"
#include "tests/support/TestSupport.h"


using tarntest::PageFileNamesIn;
using tarntest::WidePath;

namespace {

// Sizes of the page files of dir that this process holds open.
std::vector<off_t> OpenPageFileSizes(const std::filesystem::path& dir)
{
    std::vector<off_t> sizes;
    const std::string prefix = (dir / "cpf").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(prefix, 0) != 0)
            continue;
        struct stat st;
        if (stat(entry.path().c_str(), &st) == 0)
            sizes.push_back(st.st_size);
    }
    return sizes;
}

std::vector<BYTE> Pattern(size_t length, unsigned seed)
{
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<BYTE>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

DWORD ThrownCode(const std::function<void()>& action)
{
    try {
        action();
    } catch (const File::Exception& exception) {
        return exception.GetCode();
    }
    return 0;
}

class PageFileTest : public testing::Test {
protected:
    void TearDown() override
    {
        TarnSetFileFaultForTesting(nullptr, 0, 0);
        TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), 0);
        // Whatever a test did, no page file is left behind.
        EXPECT_TRUE(PageFileNamesIn(dir.path()).empty());
        EXPECT_TRUE(OpenPageFileSizes(dir.path()).empty());
    }

    void Setup(PageStore& store, DWORD pageSize)
    {
        store.SetDirectory(WidePath(dir.path()));
        store.SetPageSize(pageSize);
    }

    tarntest::TempDir dir;
};

struct Geometry {
    DWORD pageSize;
    DWORD pagesPerFile;
};

const Geometry kGeometries[] = {
    {614400, 218},       // 640 x 480 x 2 on 512-byte sectors
    {4096, 32768},
    {100352, 1337},
    {0x8000000, 1},      // one page fills a file
    {0x8000000 + 1, 0},  // no page fits: refused
    {0, 0},
};

TEST(PageFileGeometry, PagesPerFileIsWhatFitsIn128MiB)
{
    for (const Geometry& g : kGeometries)
        EXPECT_EQ(PageFile::PagesPerFile(g.pageSize), g.pagesPerFile) << g.pageSize;
}

TEST_F(PageFileTest, NewFileHasNoNameInTheDirectoryAndStartsEmpty)
{
    PageFile file(WidePath(dir.path()), 4096);
    EXPECT_TRUE(PageFileNamesIn(dir.path()).empty());
    ASSERT_EQ(OpenPageFileSizes(dir.path()).size(), 1u);
    EXPECT_TRUE(file.IsEmpty());
    EXPECT_TRUE(file.HasFreePage());
    EXPECT_EQ(file.PagesPerBlock(), 32768u);
}

TEST_F(PageFileTest, PageSizesWithoutAPageAreRefused)
{
    for (DWORD size : {0u, 0x8000001u, 0xFFFFFFFFu})
        EXPECT_EQ(ThrownCode([&] { PageFile file(WidePath(dir.path()), size); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << size;
}

TEST_F(PageFileTest, MissingDirectoryThrowsTheSystemError)
{
    EXPECT_EQ(ThrownCode([&] { PageFile file(WidePath(dir / "missing" / "deeper"), 4096); }),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Writing pages 0 to 4 and reading 0 to 2 leaves two in use and the file
// alive; the next write goes to page 5. Payloads come back byte for byte.
TEST_F(PageFileTest, PagesAscendAndComeBackUnchanged)
{
    PageFile file(WidePath(dir.path()), 1024);
    std::vector<std::vector<BYTE>> payloads;
    for (unsigned i = 0; i < 5; ++i) {
        payloads.push_back(Pattern(100 + i * 200, i));
        EXPECT_EQ(file.WritePage(payloads.back().data(), static_cast<DWORD>(payloads.back().size())), i);
    }
    for (DWORD page = 0; page < 3; ++page) {
        std::vector<BYTE> back(payloads[page].size());
        file.ReadPage(page, back.data(), static_cast<DWORD>(back.size()));
        EXPECT_EQ(back, payloads[page]) << page;
    }
    EXPECT_EQ(file.PagesInUse(), 2);
    EXPECT_FALSE(file.IsEmpty());
    std::vector<BYTE> more = Pattern(10, 9);
    EXPECT_EQ(file.WritePage(more.data(), 10), 5u);
    // Page 4 lives at 4 x 1024: the file ends after the last page written.
    ASSERT_EQ(OpenPageFileSizes(dir.path()).size(), 1u);
    EXPECT_EQ(OpenPageFileSizes(dir.path())[0], 5 * 1024 + 10);
}

TEST_F(PageFileTest, OversizedWritesAndUnwrittenPagesAreRefused)
{
    PageFile file(WidePath(dir.path()), 512);
    std::vector<BYTE> big(513, 1);
    EXPECT_EQ(ThrownCode([&] { file.WritePage(big.data(), 513); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(file.IsEmpty());
    EXPECT_EQ(file.WritePage(big.data(), 512), 0u);
    std::vector<BYTE> back(512);
    EXPECT_EQ(ThrownCode([&] { file.ReadPage(1, back.data(), 512); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ThrownCode([&] { file.ReadPage(0, back.data(), 513); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    file.ReadPage(0, back.data(), 512);
    EXPECT_EQ(ThrownCode([&] { file.ReadPage(0, back.data(), 512); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A read that comes back short is a disk error, never stale bytes.
TEST_F(PageFileTest, ShortReadThrowsEndOfFile)
{
    PageFile file(WidePath(dir.path()), 4096);
    std::vector<BYTE> data = Pattern(100, 1);
    file.WritePage(data.data(), 100);
    std::vector<BYTE> back(200, 0xEE);
    EXPECT_EQ(ThrownCode([&] { file.ReadPage(0, back.data(), 200); }), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST_F(PageFileTest, FailedWriteLeavesThePageFree)
{
    PageFile file(WidePath(dir.path()), 4096);
    std::vector<BYTE> data = Pattern(4096, 2);
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_WRITE, ERROR_DISK_FULL);
    EXPECT_EQ(ThrownCode([&] { file.WritePage(data.data(), 4096); }), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(file.IsEmpty());
    TarnSetFileFaultForTesting(nullptr, 0, 0);
    EXPECT_EQ(file.WritePage(data.data(), 4096), 0u);
}

// 218 pages of 614,400 bytes fill a file; the 219th starts a second file,
// whose first page is global 218.
TEST_F(PageFileTest, StoreStartsASecondFileWhenTheFirstIsFull)
{
    PageStore store;
    Setup(store, 614400);
    const BYTE tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (DWORD i = 0; i < 218; ++i)
        ASSERT_EQ(store.StorePage(tag, sizeof tag), i);
    EXPECT_EQ(store.FileTakingPages(), -1);
    EXPECT_EQ(store.StorePage(tag, sizeof tag), 218u);
    EXPECT_EQ(store.FileSlots(), 2u);
    EXPECT_EQ(store.LiveFiles(), 2u);
    EXPECT_EQ(store.FileTakingPages(), 1);
    store.Clear();
    EXPECT_EQ(store.LiveFiles(), 0u);
}

// Global page 40,000 at 4,096-byte pages is page 7,232 of file 1, at byte
// 29,622,272 of that file.
TEST_F(PageFileTest, GlobalPageNumbersSpanFiles)
{
    PageStore store;
    Setup(store, 4096);
    store.SkipFileIndexesForTesting(1);
    std::vector<BYTE> payload = Pattern(64, 40);
    const BYTE filler[1] = {0};
    for (DWORD i = 0; i < 7232; ++i)
        ASSERT_EQ(store.StorePage(filler, 1), 32768u + i);
    ASSERT_EQ(store.StorePage(payload.data(), 64), 40000u);
    ASSERT_EQ(OpenPageFileSizes(dir.path()).size(), 1u);
    EXPECT_EQ(OpenPageFileSizes(dir.path())[0], 29622272 + 64);
    std::vector<BYTE> back(64);
    store.LoadPage(40000, back.data(), 64);
    EXPECT_EQ(back, payload);
}

// Three pages written and read back: the file goes at once although far from
// full, and the next page starts a new file with a new index.
TEST_F(PageFileTest, DrainedFileIsDeletedAtOnce)
{
    PageStore store;
    Setup(store, 4096);
    std::vector<std::vector<BYTE>> payloads;
    for (unsigned i = 0; i < 3; ++i) {
        payloads.push_back(Pattern(4096, i));
        ASSERT_EQ(store.StorePage(payloads[i].data(), 4096), i);
    }
    for (DWORD i = 0; i < 3; ++i) {
        std::vector<BYTE> back(4096);
        store.LoadPage(i, back.data(), 4096);
        EXPECT_EQ(back, payloads[i]);
        EXPECT_EQ(store.LiveFiles(), i < 2 ? 1u : 0u);
    }
    EXPECT_TRUE(OpenPageFileSizes(dir.path()).empty());
    EXPECT_EQ(store.StorePage(payloads[0].data(), 4096), 32768u);
    EXPECT_EQ(store.FileSlots(), 2u);
    EXPECT_EQ(store.LiveFiles(), 1u);
    store.Clear();
}

// Files of 4 pages. A full file leaves the files with space and stays until
// its last page is read; a drained file's index left at the front of the
// list is skipped by the next store.
TEST_F(PageFileTest, FullFilesDrainAndDeletedIndexesAreSkipped)
{
    PageStore store;
    Setup(store, 0x8000000 / 4);
    const BYTE tag[4] = {9, 9, 9, 9};
    for (DWORD i = 0; i < 4; ++i)
        ASSERT_EQ(store.StorePage(tag, 4), i);
    EXPECT_EQ(store.FileTakingPages(), -1);
    EXPECT_EQ(store.StorePage(tag, 4), 4u);  // file 1, page 0
    EXPECT_EQ(store.FileTakingPages(), 1);

    BYTE back[4];
    for (DWORD i = 0; i < 3; ++i)
        store.LoadPage(i, back, 4);
    EXPECT_EQ(store.LiveFiles(), 2u);
    EXPECT_EQ(store.FileTakingPages(), 1);  // a full file takes nothing more
    store.LoadPage(3, back, 4);
    EXPECT_EQ(store.LiveFiles(), 1u);

    // File 1 drains while still listed as taking pages.
    store.LoadPage(4, back, 4);
    EXPECT_EQ(store.LiveFiles(), 0u);
    EXPECT_EQ(store.FileTakingPages(), -1);
    EXPECT_EQ(store.StorePage(tag, 4), 8u);  // file 2, page 0
    EXPECT_EQ(store.FileSlots(), 3u);
    EXPECT_EQ(store.FileTakingPages(), 2);
    store.Clear();
}

TEST_F(PageFileTest, LoadOfAPageOfNoLiveFileIsRefused)
{
    PageStore store;
    Setup(store, 4096);
    BYTE back[4];
    EXPECT_EQ(ThrownCode([&] { store.LoadPage(0, back, 4); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const BYTE tag[4] = {1, 2, 3, 4};
    store.StorePage(tag, 4);
    EXPECT_EQ(ThrownCode([&] { store.LoadPage(32768, back, 4); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    store.Clear();
}

// Numbers stay below 0xFFFFFFFF (the "no page" value): at 4,096-byte pages
// file 131,070 is the last one whose pages all have numbers.
TEST_F(PageFileTest, GlobalNumbersNeverWrap)
{
    const BYTE tag[4] = {1, 2, 3, 4};
    {
        PageStore store;
    Setup(store, 4096);
        store.SkipFileIndexesForTesting(131070);
        EXPECT_EQ(store.StorePage(tag, 4), 131070u * 32768u);
        store.Clear();
    }
    PageStore store;
    Setup(store, 4096);
    store.SkipFileIndexesForTesting(131071);
    EXPECT_EQ(ThrownCode([&] { store.StorePage(tag, 4); }), 534u);  // ERROR_ARITHMETIC_OVERFLOW
    EXPECT_EQ(store.LiveFiles(), 0u);
}

// Creation failures leave the store as it was, and no file behind.
TEST_F(PageFileTest, StoreReportsCreationAndWriteFailures)
{
    PageStore store;
    Setup(store, 4096);
    const BYTE tag[4] = {1, 2, 3, 4};
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    EXPECT_EQ(ThrownCode([&] { store.StorePage(tag, 4); }), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(store.FileSlots(), 0u);
    TarnSetFileFaultForTesting(nullptr, 0, 0);

    TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), 6000);
    std::vector<BYTE> page = Pattern(4096, 3);
    EXPECT_EQ(store.StorePage(page.data(), 4096), 0u);
    EXPECT_EQ(ThrownCode([&] { store.StorePage(page.data(), 4096); }), static_cast<DWORD>(ERROR_DISK_FULL));
    // The failed page was not counted: reading the first one empties the file.
    std::vector<BYTE> back(4096);
    store.LoadPage(0, back.data(), 4096);
    EXPECT_EQ(back, page);
    EXPECT_EQ(store.LiveFiles(), 0u);
}

// The child side of the next test: holds page files until it is killed.
TEST(PageFileChild, HoldPageFilesUntilKilled)
{
    const char* where = std::getenv("TARN_PAGEFILE_CHILD_DIR");
    if (!where)
        GTEST_SKIP() << "runs only as the child of KilledProcessLeavesNoPageFile";
    PageStore store;
    store.SetDirectory(WidePath(where));
    store.SetPageSize(0x8000000 / 4);
    std::vector<BYTE> page = Pattern(64, 5);
    for (int i = 0; i < 5; ++i)  // two files
        store.StorePage(page.data(), 64);
    static const char kHeld[] = "<<page files held>>";
    if (write(STDOUT_FILENO, kHeld, sizeof kHeld - 1) != static_cast<ssize_t>(sizeof kHeld - 1))
        std::abort();
    for (;;)
        pause();
}

TEST_F(PageFileTest, KilledProcessLeavesNoPageFile)
{
    // Everything the child needs is made before the fork: between fork and
    // exec it only moves descriptors.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.push_back("TARN_PAGEFILE_CHILD_DIR=" + dir.str());
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = "pagefile-child";
    char filter[] = "--gtest_filter=PageFileChild.HoldPageFilesUntilKilled";
    char* argv[] = {program, filter, nullptr};

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ready[1], STDOUT_FILENO);
        close(ready[0]);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(ready[1]);
    const std::string marker = "<<page files held>>";
    std::string seen;
    char c;
    while (seen.find(marker) == std::string::npos && read(ready[0], &c, 1) == 1)
        seen.push_back(c);
    close(ready[0]);
    EXPECT_NE(seen.find(marker), std::string::npos) << seen;
    EXPECT_TRUE(PageFileNamesIn(dir.path()).empty());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(PageFileNamesIn(dir.path()).empty());
}

}  // namespace
