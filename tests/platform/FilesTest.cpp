// Files of the Win32 stand-in: dispositions, share modes, 64-bit positions,
// temporary names, delete-on-close (also when the process is killed), full
// paths, disk geometry and the test seams the module's own tests rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Goes through UTF-8 to reach the UTF-16 the wide calls take. The result is a temporary, so a
// pointer from W(p).c_str() lasts only until the end of the full expression; use it inside the
// call, as the tests do, or keep the string in a variable.
std::u16string W(const fs::path& p)
{
    return TarnFromUtf8(p.string());
}

// Closes a file handle when it goes.
class File {
public:
    // The default is the value CreateFileW returns on failure, so an empty File and one built from
    // a failed open behave alike: neither closes anything.
    explicit File(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~File() { reset(); }
    // Copying is barred because two owners of one handle would close it twice.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return handle_; }
    // Compares with INVALID_HANDLE_VALUE rather than null, since that is how CreateFileW reports
    // failure. No call is made, so a test can check this first and still read the open's error
    // with GetLastError.
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Tests call this before the end of a scope when the close itself matters, for instance to
    // release a share mode or to look at the file on disk afterwards. Calling it again does
    // nothing.
    void reset()
    {
        if (valid())
            CloseHandle(handle_);
        // Forgetting the handle is what makes a second reset, and the destructor after an early
        // reset, harmless.
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// Passes no security attributes and no template file. The result is raw: the caller has to own it,
// normally by wrapping it in a File, and finds the reason for a failure in GetLastError.
HANDLE Open(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

void WriteText(const fs::path& path, const std::string& text)
{
    tarntest::WriteFileBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::string ReadText(const fs::path& path)
{
    auto bytes = tarntest::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Treats a short write as a failure too. The && matters: the count is compared only after
// WriteFile has returned and filled it in.
bool WriteAll(HANDLE file, const std::string& text)
{
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// ---------------------------------------------------------------------------
// Dispositions

struct DispositionCase {
    // Becomes the test's name suffix through the generator lambda, so it has to be unique in its
    // table and made of letters, digits or underscores, as GoogleTest demands.
    const char* name;
    DWORD disposition;
    bool exists;           // the file is there before the call
    bool opens;            // the call succeeds
    DWORD lastError;       // after the call
    // An empty string and null mean different things here: with "" the file must exist and hold
    // nothing, with null it must not exist at all.
    const char* contents;  // afterwards; null: no file
};

// Each of the five dispositions is tried without and with a file holding "old". Note the two
// successes that still set an error: CREATE_ALWAYS and OPEN_ALWAYS on a present file report
// ERROR_ALREADY_EXISTS, which is how a caller learns the file was there. The first empties it, the
// second keeps "old".
const DispositionCase kDispositions[] = {
    {"CreateNewAbsent", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
    {"CreateNewPresent", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
    {"CreateAlwaysAbsent", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"CreateAlwaysPresent", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
    {"OpenExistingAbsent", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"OpenExistingPresent", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
    {"OpenAlwaysAbsent", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"OpenAlwaysPresent", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
    {"TruncateExistingAbsent", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"TruncateExistingPresent", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
};

class DispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(DispositionTest, OpensCreatesOrTruncatesAsTheRealCall)
{
    const DispositionCase& c = GetParam();
    tarntest::TempDir dir;
    fs::path path = dir / "file.bin";
    if (c.exists)
        WriteText(path, "old");
    // An arbitrary marker that no row expects. Rows with ERROR_SUCCESS therefore pass only if the
    // open itself clears the last error instead of leaving the old value.
    SetLastError(12345);
    File file(Open(path, kReadWrite, 0, c.disposition));
    EXPECT_EQ(file.valid(), c.opens);
    // Read before the handle is closed, because another call could replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), c.lastError);
    // The file is closed before its contents are judged, so the check sees the final state and no
    // exclusive handle is in the way.
    file.reset();
    if (c.contents) {
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(ReadText(path), c.contents);
    } else {
        EXPECT_FALSE(fs::exists(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DispositionTest, ::testing::ValuesIn(kDispositions),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FilesTest, RefusesBadArgumentsAndNamesTheMissingPart)
{
    tarntest::TempDir dir;
    struct Case {
        std::u16string path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    };
    // The error tells which part is wrong: a missing parent directory gives ERROR_PATH_NOT_FOUND,
    // where a missing leaf would give ERROR_FILE_NOT_FOUND. Dispositions 0 and 6 lie just outside
    // the range 1 to 5. Truncating with read access alone is refused as a bad parameter although
    // file.avi does not exist, so the arguments are judged before the file is looked up.
    const Case cases[] = {
        {W(dir / "missing" / "file.avi"), kReadWrite, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {W(dir / "missing" / "file.avi"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {W(dir / "file.avi"), kReadWrite, 0, ERROR_INVALID_PARAMETER},
        {W(dir / "file.avi"), kReadWrite, 6, ERROR_INVALID_PARAMETER},
        {W(dir / "file.avi"), GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
        {W(dir.path()), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {W(dir.path()), kReadWrite, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TarnToUtf8(c.path) + " disposition " + std::to_string(c.disposition));
        HANDLE h = CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        // Reached only when an expectation has already failed; closing here keeps a stray
        // exclusive handle from upsetting the following cases.
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    // Nothing was created on the way.
    EXPECT_FALSE(fs::exists(dir / "file.avi"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FilesTest, BackslashesSeparateComponents)
{
    tarntest::TempDir dir;
    fs::create_directory(dir / "sub");
    // The directory part keeps its forward slashes, so the path mixes both separators. On a POSIX
    // file system a backslash is an ordinary name character; without translation this would create
    // one oddly named file instead of file.txt inside sub, and the read through the native path
    // below would not find it.
    std::u16string path = W(dir.path()) + u"\\sub\\file.txt";
    File file(CreateFileW(path.c_str(), kReadWrite, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(WriteAll(file.get(), "x"));
    file.reset();
    EXPECT_EQ(ReadText(dir / "sub" / "file.txt"), "x");
}

// ---------------------------------------------------------------------------
// Share modes

struct ShareCase {
    const char* name;
    // Access and share mode of the open that comes first and creates the file. The pair after it
    // belongs to the open made while this one is still held.
    DWORD firstAccess, firstShare;
    DWORD secondAccess, secondShare;
    bool secondOpens;
};

// The rule works in both directions. In SecondMustShareWhatTheFirstDoes the first handle shares
// everything, yet the second is refused: it shares reading only, while the first already has write
// access. An open with access 0 uses neither reading nor writing, so it gets in beside an
// exclusive handle even with share mode 0.
const ShareCase kShares[] = {
    // The AVI writer's file (shared for reading) and a reader beside it.
    {"WriterSharedForReadingAdmitsReader", kReadWrite, FILE_SHARE_READ, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"WriterSharedForReadingRefusesWriter", kReadWrite, FILE_SHARE_READ, kReadWrite,
     FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"ExclusiveRefusesReader", kReadWrite, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"ReaderNotSharingWriteRefusesWriter", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"SecondMustShareWhatTheFirstDoes", kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ,
     FILE_SHARE_READ, false},
    {"ReadersSharingReadAdmitEachOther", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
    {"FullSharingAdmitsWriters", kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, kReadWrite,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"AttributesOnlyOpenConflictsWithNothing", kReadWrite, 0, 0, 0, true},
};

class ShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareTest, SecondOpenIsAdmittedOnlyWhenBothShareWhatTheOtherUses)
{
    const ShareCase& c = GetParam();
    tarntest::TempDir dir;
    fs::path path = dir / "shared.bin";
    // CREATE_NEW in a fresh directory rules out any earlier holder, so a refusal of the second
    // open can come only from this handle.
    File first(Open(path, c.firstAccess, c.firstShare, CREATE_NEW));
    ASSERT_TRUE(first.valid());
    File second(Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING));
    EXPECT_EQ(second.valid(), c.secondOpens);
    if (!c.secondOpens) {
        // The error is checked only for refusals, and before any further open or close can
        // overwrite it.
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Once the first handle is gone, the same open is admitted.
    second.reset();
    // Both handles must be gone before the retry. A second handle left open could itself refuse
    // the same open, and the test would no longer show that the first one was the obstacle.
    first.reset();
    File again(Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING));
    EXPECT_TRUE(again.valid());
}

INSTANTIATE_TEST_SUITE_P(Files, ShareTest, ::testing::ValuesIn(kShares),
                         [](const auto& test) { return std::string(test.param.name); });

// Guards the order inside CREATE_ALWAYS: the sharing check has to come before the truncation. Were
// the file emptied first, the open would still fail with the right error, but the holder's
// "precious" would be lost.
TEST(FilesTest, RefusedCreateAlwaysLeavesTheHeldFileIntact)
{
    tarntest::TempDir dir;
    fs::path path = dir / "held.bin";
    File holder(Open(path, kReadWrite, FILE_SHARE_READ, CREATE_NEW));
    ASSERT_TRUE(WriteAll(holder.get(), "precious"));
    File intruder(Open(path, kReadWrite, FILE_SHARE_READ, CREATE_ALWAYS));
    EXPECT_FALSE(intruder.valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(path), "precious");
}

TEST(FilesTest, DeleteIsRefusedWhileOpenWithoutShareDelete)
{
    tarntest::TempDir dir;
    fs::path path = dir / "open.bin";
    File file(Open(path, kReadWrite, FILE_SHARE_READ, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(fs::exists(path));
    // The same delete that was just refused must succeed after the close, which shows that the
    // open handle was the only obstacle.
    file.reset();
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
    EXPECT_FALSE(fs::exists(path));
    // A second delete meets an absent leaf in an existing directory; the one after it names an
    // absent directory. The two errors must stay distinct.
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(W(dir / "no" / "such").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // With FILE_SHARE_DELETE the name goes and the handle keeps working.
    File shared(Open(path, kReadWrite, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW));
    ASSERT_TRUE(shared.valid());
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(WriteAll(shared.get(), "still here"));
}

// given a file held exclusively by this process, when another process opens
// it, expect a sharing violation there (the advisory lock), and success once
// the holder is closed.
TEST(FilesTest, ExclusiveOpenKeepsOtherProcessesOut)
{
    tarntest::TempDir dir;
    fs::path path = dir / "exclusive.bin";
    // Forks a child that tries the open and reports through its exit code: 0 opened, 1 sharing
    // violation, 2 some other error. The parent gets -1 if the child did not exit normally. The
    // child leaves with _exit so that neither the test runner's exit handlers nor the TempDir
    // destructor run in it, which would act on the parent's directory.
    auto openInChild = [&path]() {
        pid_t pid = fork();
        if (pid == 0) {
            HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
            _exit(h != INVALID_HANDLE_VALUE ? 0 : GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    File holder(Open(path, kReadWrite, 0, CREATE_NEW));
    ASSERT_TRUE(holder.valid());
    EXPECT_EQ(openInChild(), 1);
    // Closed before the second fork, so the new child inherits no copy of the holder's descriptor
    // or lock.
    holder.reset();
    EXPECT_EQ(openInChild(), 0);
}

// ---------------------------------------------------------------------------
// Reading, writing, positions

TEST(FilesTest, RoundTripsAtSixtyFourBitOffsets)
{
    tarntest::TempDir dir;
    File file(Open(dir / "big.bin", kReadWrite, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    // 5 * 2^30 is 0x140000000: high part 1, low part 0x40000000. Both halves are non-zero, so
    // dropping or swapping one gives a wrong position in the checks below.
    const LONGLONG far = 5LL << 30;  // past every 32-bit offset; sparse on disk
    LARGE_INTEGER to, at;
    to.QuadPart = far;
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, far);
    ASSERT_TRUE(WriteAll(file.get(), "far away"));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    // The file is 8 bytes longer than the seek target, the length of "far away"; the gap before it
    // counts towards the size without having been written.
    EXPECT_EQ(size.QuadPart, far + 8);
    DWORD high = 0;
    // The size comes back in two halves: 0x40000008 as the result and 1 through the pointer.
    EXPECT_EQ(GetFileSize(file.get(), &high), static_cast<DWORD>((far + 8) & 0xFFFFFFFF));
    EXPECT_EQ(high, static_cast<DWORD>((far + 8) >> 32));

    // Back 8 from the end, then read.
    to.QuadPart = -8;
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, far);
    char buffer[16] = {};
    DWORD read = 0;
    // Sixteen bytes are asked for and eight are left. A short read at the end of the file is a
    // success, so the count is the only sign of it.
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(std::string(buffer, read), "far away");
    // At the end: success with nothing read.
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);

    // SetFilePointer with a high part reaches the same place.
    LONG hi = static_cast<LONG>(far >> 32);
    // The high part goes in and comes out through the same variable, so it is compared again
    // afterwards to show that it was written back correctly.
    EXPECT_EQ(SetFilePointer(file.get(), static_cast<LONG>(far & 0xFFFFFFFF), &hi, FILE_BEGIN),
              static_cast<DWORD>(far & 0xFFFFFFFF));
    EXPECT_EQ(hi, static_cast<LONG>(far >> 32));
    ASSERT_TRUE(ReadFile(file.get(), buffer, 3, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "far");
    // Relative moves: back 3 from here.
    to.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, far);

    // Without a high part the result must fit in 32 bits: refused, and the
    // position stays.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Moving by 0 from the current position is the way to ask where the handle is. It is used
    // after each group of refused moves to prove that the position did not shift.
    to.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, far);

    // Before the start: refused, position unchanged.
    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(file.get(), to, &at, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The handle stands at far, so this relative move would land on -1. It checks that the sum is
    // tested, not just the sign of the distance.
    to.QuadPart = -(far + 1);
    EXPECT_FALSE(SetFilePointerEx(file.get(), to, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    to.QuadPart = 0;
    // 7 is none of the three move methods, so the call must fail on the method even though the
    // distance of 0 is valid.
    EXPECT_FALSE(SetFilePointerEx(file.get(), to, nullptr, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, far);

    // SetEndOfFile cuts at the position.
    to.QuadPart = 4096;
    ASSERT_TRUE(SetFilePointerEx(file.get(), to, nullptr, FILE_BEGIN));
    // Shrinks the file from just over 5 GiB to 4096 bytes; the position, not a size argument,
    // decides the cut.
    ASSERT_TRUE(SetEndOfFile(file.get()));
    ASSERT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 4096);
    EXPECT_TRUE(FlushFileBuffers(file.get()));
}

TEST(FilesTest, AccessIsCheckedPerHandle)
{
    tarntest::TempDir dir;
    fs::path path = dir / "data.bin";
    WriteText(path, "abc");
    char buffer[4];
    // Starts at a value no call here would report, so the later check for 0 proves that a refused
    // write still sets the count.
    DWORD n = 99;
    File reader(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(SetEndOfFile(reader.get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Opens beside the reader, which is still held: each handle shares both reading and writing.
    // The refusals are therefore due to the handle's own access, not to a sharing conflict.
    File writer(Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(ReadFile(writer.get(), buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(path), "abc");

    // Handles that name no file.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Three different kinds of wrong handle: null, the failed-open value, and a live handle to an
    // object that is not a file. The event is the telling one, since it passes any test that only
    // asks whether the handle exists.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        EXPECT_FALSE(ReadFile(bad, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(bad, "x", 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        LARGE_INTEGER size;
        EXPECT_FALSE(GetFileSizeEx(bad, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
}

TEST(FilesTest, WriteThroughFileReadsBack)
{
    tarntest::TempDir dir;
    fs::path path = dir / "through.avi";
    // The AVI writer's flags: write-through, not content-indexed, normal.
    File file(Open(path, kReadWrite, FILE_SHARE_READ, CREATE_ALWAYS, 0x80002080));
    ASSERT_TRUE(file.valid());
    // Large enough to show that the flags change only how data is written, not what arrives: the
    // whole block must come back after the close.
    std::string block(65536, 'w');
    ASSERT_TRUE(WriteAll(file.get(), block));
    file.reset();
    EXPECT_EQ(ReadText(path), block);
}

// ---------------------------------------------------------------------------
// Temporary names and delete-on-close

TEST(FilesTest, TempFileNamesAreNewPrefixedAndCreatedEmpty)
{
    tarntest::TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 64; ++i) {
        WCHAR name[MAX_PATH];
        // Number 0 asks the call to choose a number itself and to create the file. The prefix has
        // four characters on purpose, to show that the fourth is dropped.
        UINT number = GetTempFileNameW(W(dir.path()).c_str(), u"cpfx", 0, name);
        ASSERT_NE(number, 0u);
        fs::path made = TarnToUtf8(name);
        EXPECT_EQ(made.parent_path(), dir.path());
        std::string leaf = made.filename().string();
        // At most three prefix characters, the number in hexadecimal, ".tmp".
        char expected[32];
        // The hexadecimal digits are upper case and not padded, so number 0x2B gives cpf2B.tmp.
        // Building the name from the returned number also proves that number and name belong
        // together.
        std::snprintf(expected, sizeof expected, "cpf%X.tmp", number);
        EXPECT_EQ(leaf, expected);
        EXPECT_TRUE(fs::is_regular_file(made));
        EXPECT_EQ(fs::file_size(made), 0u);
        EXPECT_TRUE(names.insert(leaf).second) << leaf << " handed out twice";
    }

    // A given number only makes the name.
    WCHAR name[MAX_PATH];
    // With a non-zero number the caller gets that number back and no file is made, so whether the
    // name is free is left to the caller.
    EXPECT_EQ(GetTempFileNameW(W(dir.path()).c_str(), u"ab", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(TarnToUtf8(name), (dir / "ab1A2B.tmp").string());
    EXPECT_FALSE(fs::exists(dir / "ab1A2B.tmp"));
}

TEST(FilesTest, TempFileNameNeverTakesANameInUse)
{
    tarntest::TempDir dir;
    // Predict the next number from one call, then occupy the next few names.
    WCHAR name[MAX_PATH];
    UINT first = GetTempFileNameW(W(dir.path()).c_str(), u"cpf", 0, name);
    ASSERT_NE(first, 0u);
    std::set<std::string> occupied;
    for (UINT k = 1; k <= 8; ++k) {
        char leaf[32];
        // Numbers are kept to 16 bits, so the prediction wraps: from first = 0xFFFE the next names
        // use FFFF, 0, 1 and so on. If numbering were not consecutive the checks below would still
        // hold, but the collisions they are meant to provoke would not happen.
        std::snprintf(leaf, sizeof leaf, "cpf%X.tmp", (first + k) & 0xFFFF);
        WriteText(dir / leaf, "taken");
        occupied.insert(leaf);
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(GetTempFileNameW(W(dir.path()).c_str(), u"cpf", 0, name), 0u);
        std::string leaf = fs::path(TarnToUtf8(name)).filename().string();
        EXPECT_EQ(occupied.count(leaf), 0u) << leaf;
        // An empty file shows that the name was freshly created; "taken" here would mean that an
        // occupied one was handed out.
        EXPECT_EQ(ReadText(TarnToUtf8(name)), "");
    }
    // None of the occupied files may have been emptied while the call searched for a free name.
    for (const auto& leaf : occupied)
        EXPECT_EQ(ReadText(dir / leaf), "taken");
}

TEST(FilesTest, TempFileNameFailsWhereNoFileCanBeMade)
{
    tarntest::TempDir dir;
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(W(dir / "missing").c_str(), u"cpf", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The last component alone is MAX_PATH characters long, so the finished name cannot fit the
    // caller's buffer. The length error must win over the fact that the directory does not exist.
    std::u16string longDir = W(dir.path()) + u"/" + std::u16string(MAX_PATH, u'd');
    EXPECT_EQ(GetTempFileNameW(longDir.c_str(), u"cpf", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(GetTempFileNameW(nullptr, u"cpf", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // An unwritable directory, through the fault seam (tests may run as root).
    TarnSetFileFaultForTesting(W(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetTempFileNameW(W(dir.path()).c_str(), u"cpf", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Faults outlive the call that meets them, so this one is removed before later tests create
    // files. The directory must be empty afterwards: no failed attempt may leave a file.
    TarnSetFileFaultForTesting(nullptr, 0, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The page file's way: a temporary name, then an exclusive delete-on-close
// handle that truncates it.
HANDLE OpenPageFile(const fs::path& dir, std::string* name)
{
    WCHAR buffer[MAX_PATH];
    if (GetTempFileNameW(W(dir).c_str(), u"cpf", 0, buffer) == 0)
        return INVALID_HANDLE_VALUE;
    *name = TarnToUtf8(buffer);
    return CreateFileW(buffer, kReadWrite, 0, nullptr, TRUNCATE_EXISTING,
                       FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FilesTest, ExclusiveDeleteOnCloseFileHasNoNameAndKeepsItsData)
{
    tarntest::TempDir dir;
    std::string name;
    File page(OpenPageFile(dir.path(), &name));
    ASSERT_TRUE(page.valid());
    // Gone from the directory at once, so nothing can be left behind.
    EXPECT_FALSE(fs::exists(name));
    std::string payload(614400, 'p');
    ASSERT_TRUE(WriteAll(page.get(), payload));
    LARGE_INTEGER start;
    start.QuadPart = 0;
    // Writing left the position at the end; without going back, the read would succeed with 0
    // bytes.
    ASSERT_TRUE(SetFilePointerEx(page.get(), start, nullptr, FILE_BEGIN));
    std::string back(payload.size(), '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(page.get(), back.data(), static_cast<DWORD>(back.size()), &read, nullptr));
    EXPECT_EQ(read, payload.size());
    EXPECT_EQ(back, payload);
    page.reset();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FilesTest, SharedDeleteOnCloseFileGoesWhenItsHandleCloses)
{
    tarntest::TempDir dir;
    fs::path path = dir / "shared.tmp";
    File file(Open(path, kReadWrite, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                   FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(file.valid());
    // Unlike the exclusive page file, this one is shared, so its name has to stay visible for
    // others to open until the handle closes.
    EXPECT_TRUE(fs::exists(path));
    // Another opener must share delete with it.
    File reader(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    file.reset();
    EXPECT_FALSE(fs::exists(path));
}

// given a child process holding page files, when it is killed with SIGKILL,
// expect no "cpf" file left in the directory.
TEST(FilesTest, DeleteOnCloseFilesDoNotOutliveAKilledProcess)
{
    tarntest::TempDir dir;
    // The child reports over this pipe when its files are in place, so the kill cannot come too
    // early and pass without testing anything.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        std::string name;
        HANDLE pages[3];
        for (HANDLE& page : pages) {
            page = OpenPageFile(dir.path(), &name);
            std::string payload(1 << 20, 'k');
            if (page == INVALID_HANDLE_VALUE || !WriteAll(page, payload))
                _exit(1);
        }
        char ok = 1;
        // Sent only after all three page files are open and hold 1 MiB each; any earlier failure
        // exits without sending.
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // The parent has to drop its own write end. Otherwise, if the child exited early, the read
    // below would wait for ever instead of returning 0 and failing the test.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, and its descriptors with it, before the directory is
    // examined.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // rfind with position 0 is a prefix test: it gives 0 when the name starts with "cpf" and npos
    // otherwise.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("cpf", 0), 0u) << entry.path();
}

// ---------------------------------------------------------------------------
// Names and attributes

TEST(FilesTest, FullPathsAreAbsoluteAndNormalised)
{
    tarntest::TempDir dir;
    std::string cwd = fs::current_path().string();
    struct Case {
        std::u16string in;
        std::string out;
        const char* filePart;  // null: none
    };
    // Relative paths are resolved against the current directory. A ".." at the root stays at the
    // root, so /a/../../b becomes /b. A trailing slash is kept and means that there is no file
    // part, and backslashes come out as forward slashes.
    const Case cases[] = {
        {u"a/b/../c.avi", cwd + "/a/c.avi", "c.avi"},
        {u"./x", cwd + "/x", "x"},
        {u"/x/./y//z", "/x/y/z", "z"},
        {u"/x/y/", "/x/y/", nullptr},
        {u"/..", "/", nullptr},
        {u"/a/../../b", "/b", "b"},
        {u"\\tmp\\x\\y.avi", "/tmp/x/y.avi", "y.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TarnToUtf8(c.in));
        WCHAR buffer[MAX_PATH];
        // Starts as a non-null dummy that is never dereferenced, so the cases without a file part
        // pass only if the call stores null itself.
        LPWSTR filePart = reinterpret_cast<LPWSTR>(1);
        DWORD n = GetFullPathNameW(c.in.c_str(), MAX_PATH, buffer, &filePart);
        EXPECT_EQ(TarnToUtf8(buffer), c.out);
        EXPECT_EQ(n, TarnFromUtf8(c.out).size());
        if (c.filePart) {
            ASSERT_NE(filePart, nullptr);
            EXPECT_EQ(TarnToUtf8(filePart), c.filePart);
        } else {
            EXPECT_EQ(filePart, nullptr);
        }
    }

    // Too small a buffer: the size needed, terminator included, and nothing
    // written.
    std::u16string path = u"/abc/def";
    WCHAR small[4] = {u'q', u'q', u'q', u'q'};
    // "/abc/def" has 8 characters, so 9 is returned. On success the count leaves the terminator
    // out, as the loop above checks; here it is included, and a caller can tell the two apart by
    // comparing with the buffer size.
    EXPECT_EQ(GetFullPathNameW(path.c_str(), 4, small, nullptr), path.size() + 1);
    EXPECT_EQ(small[0], u'q');
    EXPECT_EQ(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), path.size() + 1);
    // A size of exactly 8 is the boundary: the text would fit but its terminator would not, so the
    // answer is again 9.
    EXPECT_EQ(GetFullPathNameW(path.c_str(), static_cast<DWORD>(path.size()), small, nullptr), path.size() + 1);
    EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, small, nullptr), 0u);
}

TEST(FilesTest, AttributesAndDirectories)
{
    tarntest::TempDir dir;
    fs::path sub = dir / "sub";
    EXPECT_TRUE(CreateDirectoryW(W(sub).c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(W(sub).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(W(dir / "a" / "b").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(W(sub).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    WriteText(sub / "f", "x");
    EXPECT_EQ(GetFileAttributesW(W(sub / "f").c_str()), FILE_ATTRIBUTE_NORMAL);
    // With only owner_read left there is no write permission, which is what the read-only
    // attribute is derived from.
    fs::permissions(sub / "f", fs::perms::owner_read);
    EXPECT_EQ(GetFileAttributesW(W(sub / "f").c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(W(sub / "none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The directory still holds f at this point. It has to be emptied before the removal further
    // down can succeed.
    EXPECT_FALSE(RemoveDirectoryW(W(sub).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // A directory is not a file to delete: the call refuses it with ERROR_ACCESS_DENIED rather
    // than claiming that it is missing.
    EXPECT_FALSE(DeleteFileW(W(sub).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    fs::remove(sub / "f");
    EXPECT_TRUE(RemoveDirectoryW(W(sub).c_str()));
    EXPECT_FALSE(fs::exists(sub));
}

// ---------------------------------------------------------------------------
// Disk geometry

TEST(FilesTest, DiskFreeSpaceReportsTheVolumeAndHonoursTheSectorSeam)
{
    tarntest::TempDir dir;
    DWORD perCluster = 0, sector = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(W(dir.path()).c_str(), &perCluster, &sector, &freeClusters, &total));
    // A power of two of at least 512 (512 when the device cannot say).
    EXPECT_GE(sector, 512u);
    // A power of two has a single bit set, so clearing the lowest bit leaves 0: 4096 & 4095 is 0,
    // while 768 & 767 is 512.
    EXPECT_EQ(sector & (sector - 1), 0u);
    EXPECT_GE(perCluster, 1u);
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeClusters, total);
    // Every output may be left out.
    DWORD onlySector = 0;
    EXPECT_TRUE(GetDiskFreeSpaceW(W(dir.path()).c_str(), nullptr, &onlySector, nullptr, nullptr));
    EXPECT_EQ(onlySector, sector);

    EXPECT_FALSE(GetDiskFreeSpaceW(W(dir / "missing").c_str(), nullptr, &onlySector, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // The seam: a directory of its own with 4096-byte sectors, also for paths
    // inside it, and not for its parent.
    fs::path volume = dir / "volume";
    fs::create_directories(volume / "inner");
    TarnSetSectorSizeForTesting(W(volume).c_str(), 4096);
    for (const fs::path& p : {volume, volume / "inner"}) {
        DWORD seamSector = 0;
        EXPECT_TRUE(GetDiskFreeSpaceW(W(p).c_str(), nullptr, &seamSector, nullptr, nullptr));
        EXPECT_EQ(seamSector, 4096u) << p;
    }
    // The parent must still report the value measured at the start, so the override applies from
    // the given directory downwards and not upwards.
    DWORD parentSector = 0;
    EXPECT_TRUE(GetDiskFreeSpaceW(W(dir.path()).c_str(), nullptr, &parentSector, nullptr, nullptr));
    EXPECT_EQ(parentSector, sector);
    // Size 0 takes the override away, and the directory reports the real sector size again.
    TarnSetSectorSizeForTesting(W(volume).c_str(), 0);
    EXPECT_TRUE(GetDiskFreeSpaceW(W(volume).c_str(), nullptr, &onlySector, nullptr, nullptr));
    EXPECT_EQ(onlySector, sector);
}

// ---------------------------------------------------------------------------
// Fault and write-limit seams

struct FaultCase {
    const char* name;
    DWORD operation;
    DWORD error;
};

// One row for each operation that can be made to fail. The error is the caller's choice and must
// come back unchanged, so the rows use different codes.
const FaultCase kFaults[] = {
    {"Create", TARN_FAULT_CREATE, ERROR_ACCESS_DENIED},
    {"Write", TARN_FAULT_WRITE, ERROR_DISK_FULL},
    {"Read", TARN_FAULT_READ, ERROR_READ_FAULT},
    {"Seek", TARN_FAULT_SEEK, ERROR_NEGATIVE_SEEK},
    {"Close", TARN_FAULT_CLOSE, ERROR_WRITE_FAULT},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    // Runs even when a failed ASSERT ends the test early. Without it a fault left set would reach
    // into later tests in the same process.
    void TearDown() override { TarnSetFileFaultForTesting(nullptr, 0, 0); }
};

// Runs one operation of the kind on a fresh handle; returns the error it
// reported (0: it succeeded).
DWORD Attempt(const fs::path& path, DWORD operation)
{
    // OPEN_ALWAYS lets the same path be tried repeatedly, whether or not the file exists yet. A
    // create fault shows up here already, so the switch has nothing more to do for it.
    File file(Open(path, kReadWrite, 0, OPEN_ALWAYS));
    if (!file.valid())
        return GetLastError();
    BOOL ok = TRUE;
    char buffer[4] = {};
    DWORD n = 0;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    switch (operation) {
    case TARN_FAULT_CREATE:
        break;
    case TARN_FAULT_WRITE:
        ok = WriteFile(file.get(), "data", 4, &n, nullptr);
        break;
    case TARN_FAULT_READ:
        // On an empty file this reads 0 bytes and still succeeds, so the attempt needs no data
        // prepared beforehand.
        ok = ReadFile(file.get(), buffer, 4, &n, nullptr);
        break;
    case TARN_FAULT_SEEK:
        ok = SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN);
        break;
    case TARN_FAULT_CLOSE:
        // What CloseHandle reports for a file.
        if (DWORD error = TarnFileCloseError(file.get()))
            return error;
        break;
    }
    // The error is fetched before file is destroyed, so closing the handle cannot replace it.
    return ok ? 0 : GetLastError();
}

TEST_P(FaultTest, FailsTheChosenOperationUnderThePrefixOnly)
{
    const FaultCase& c = GetParam();
    tarntest::TempDir dir;
    fs::create_directories(dir / "faulty");
    fs::path inside = dir / "faulty" / "file.bin";
    fs::path outside = dir / "fine.bin";
    // A first run without any fault shows that the operation works here, so the failure after the
    // next line is due to the fault alone.
    EXPECT_EQ(Attempt(inside, c.operation), 0u);
    TarnSetFileFaultForTesting(W(dir / "faulty").c_str(), c.operation, c.error);
    EXPECT_EQ(Attempt(inside, c.operation), c.error);
    // fine.bin lies beside the faulty directory, not in it, and must not be affected.
    EXPECT_EQ(Attempt(outside, c.operation), 0u);
    // Other operations on the same file are untouched (every attempt opens
    // the file first, so this says nothing for a create fault).
    for (DWORD other : {TARN_FAULT_CREATE, TARN_FAULT_WRITE, TARN_FAULT_READ, TARN_FAULT_SEEK, TARN_FAULT_CLOSE})
        if (other != c.operation && c.operation != TARN_FAULT_CREATE) {
            EXPECT_EQ(Attempt(inside, other), 0u) << other;
        }
    TarnSetFileFaultForTesting(nullptr, 0, 0);
    EXPECT_EQ(Attempt(inside, c.operation), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FilesTest, FaultForAPrefixIsReplacedAndRemoved)
{
    tarntest::TempDir dir;
    fs::path path = dir / "f.bin";
    TarnSetFileFaultForTesting(W(dir.path()).c_str(), TARN_FAULT_WRITE, ERROR_DISK_FULL);
    // The same prefix and operation with another error: the second setting has to take the place
    // of the first, not stand behind it.
    TarnSetFileFaultForTesting(W(dir.path()).c_str(), TARN_FAULT_WRITE, ERROR_WRITE_FAULT);
    EXPECT_EQ(Attempt(path, TARN_FAULT_WRITE), static_cast<DWORD>(ERROR_WRITE_FAULT));
    // Naming the prefix with operation 0 removes its fault, while a null prefix is used elsewhere
    // to clear faults without naming one.
    TarnSetFileFaultForTesting(W(dir.path()).c_str(), 0, 0);
    EXPECT_EQ(Attempt(path, TARN_FAULT_WRITE), 0u);
}

TEST(FilesTest, WriteLimitFillsUpThenGivesBackDeletedFiles)
{
    tarntest::TempDir dir;
    TarnSetWriteLimitForTesting(W(dir.path()).c_str(), 1000);
    fs::path a = dir / "a.bin";
    File file(Open(a, kReadWrite, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    std::string chunk(600, 'c');
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), chunk.data(), 600, &written, nullptr));
    // Only what fits gets in; the count says how much.
    EXPECT_FALSE(WriteFile(file.get(), chunk.data(), 600, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 400u);
    EXPECT_FALSE(WriteFile(file.get(), chunk.data(), 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
    // Overwriting what is there takes no more room.
    LARGE_INTEGER start;
    start.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN));
    // Bytes 0 to 599 already exist, so the file stays at 1000 bytes and the write succeeds
    // although the limit is reached. Only growth is charged.
    EXPECT_TRUE(WriteFile(file.get(), chunk.data(), 600, &written, nullptr));
    file.reset();
    EXPECT_EQ(fs::file_size(a), 1000u);

    // Files elsewhere are not counted.
    tarntest::TempDir other(false);
    File free(Open(other / "x.bin", kReadWrite, 0, CREATE_NEW));
    EXPECT_TRUE(WriteFile(free.get(), chunk.data(), 600, &written, nullptr));

    // Deleting the file gives its room back.
    ASSERT_TRUE(DeleteFileW(W(a).c_str()));
    File b(Open(dir / "b.bin", kReadWrite, 0, CREATE_NEW));
    // 600 and 400 fill the limit exactly, which is possible only if all 1000 bytes of a.bin were
    // given back. One byte more must fail again.
    EXPECT_TRUE(WriteFile(b.get(), chunk.data(), 600, &written, nullptr));
    EXPECT_TRUE(WriteFile(b.get(), chunk.data(), 400, &written, nullptr));
    EXPECT_FALSE(WriteFile(b.get(), chunk.data(), 1, &written, nullptr));
    // Limit 0 lifts the restriction, also for a handle that was opened while it was in force.
    TarnSetWriteLimitForTesting(W(dir.path()).c_str(), 0);
    EXPECT_TRUE(WriteFile(b.get(), chunk.data(), 600, &written, nullptr));
}

// given threads that open, write and close files while another sets and
// clears seams, expect every open to succeed (a closing handle never blocks
// a new file that reuses its inode) and no page file left behind.
TEST(FilesTest, FilesAndSeamsAreSafeAcrossThreads)
{
    tarntest::TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while threads run. dir is taken by reference,
        // which is fine since the threads are joined before it goes out of scope.
        threads.emplace_back([&dir, t]() {
            for (int i = 0; i < 50; ++i) {
                // The names carry the thread number, so no two threads open the same file. Each
                // thread returns to its own five names, and both handles close at the end of every
                // round, so no sharing violation is due when a name comes round again.
                fs::path path = dir / ("t" + std::to_string(t) + "_" + std::to_string(i % 5));
                File file(Open(path, kReadWrite, FILE_SHARE_READ, CREATE_ALWAYS));
                EXPECT_TRUE(file.valid() && WriteAll(file.get(), "payload")) << GetLastError();
                // Page files come and go, so inodes are reused at once.
                std::string name;
                File page(OpenPageFile(dir.path(), &name));
                EXPECT_TRUE(page.valid()) << name << ": " << GetLastError();
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // The limit of 1 MiB is far above what is written, 20 files of 7 bytes at most, so setting
        // it changes shared state without giving any write a reason to fail.
        TarnSetWriteLimitForTesting(W(dir.path()).c_str(), 1u << 20);
        TarnSetSectorSizeForTesting(W(dir.path()).c_str(), 4096);
        TarnSetWriteLimitForTesting(W(dir.path()).c_str(), 0);
        TarnSetSectorSizeForTesting(W(dir.path()).c_str(), 0);
    }
    // Joined before the scan, so page files still in use cannot be mistaken for files left behind.
    // The threads' own t files remain and are expected.
    for (auto& thread : threads)
        thread.join();
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("cpf", 0), 0u) << entry.path();
}

}  // namespace
