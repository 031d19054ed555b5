// File: the CreateFileW wrapper, its exceptions and the path helpers.
#include "core/File.h"

#include <filesystem>
#include <functional>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

// Both rights in one handle, so a test can write, seek back and read without reopening.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// The two ways the module opens files.
constexpr DWORD kAviAttributes = 0x80002080u;
constexpr DWORD kPageFileAttributes = 0x04000080u;

// Goes through UTF-8 to get from a filesystem path to the String that File takes.
String Wide(const std::filesystem::path& path)
{
    return String(TarnFromUtf8(path.string()));
}

// Exposes the protected helper for the tests.
class TestFile : public File {
public:
    using File::ThrowException;
};

// Returns the code of the File::Exception the action throws, or 0 if it returns normally, so
// expecting a nonzero code also checks that something was thrown. Other exception types pass
// through and fail the test.
DWORD CodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const File::Exception& e) {
        return e.GetCode();
    }
    return 0;
}

class FileTest : public testing::Test {
protected:
    // The fault hook is set through a free function and outlives any File, so it is cleared here
    // even when a test ends early.
    void TearDown() override { TarnSetFileFaultForTesting(nullptr, 0, 0); }
    // gtest builds a new fixture for each test, so tests can reuse file names without seeing each
    // other's files.
    tarntest::TempDir dir;
};

TEST_F(FileTest, WritesReadsAndSeeksFromTheStart)
{
    const String path = Wide(dir / "take.avi");
    std::vector<BYTE> data(70000);
    // The bytes run 1, 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4). As 7 is
    // odd, the pattern repeats only every 256 bytes, so most shifted or lost data shows up in a
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7 + 1);
    {
        File file;
        EXPECT_FALSE(file.IsValid());
        file.Create(path, kReadWrite, FILE_SHARE_READ, false, CREATE_ALWAYS, kAviAttributes);
        EXPECT_TRUE(file.IsValid());
        file.Write(data.data(), static_cast<DWORD>(data.size()));
        // Overwrite in the middle: the position is absolute, not relative.
        file.SetFilePos(100);
        const BYTE patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        file.Write(patch, sizeof(patch));
        // Mirrors the patch in the expected data. Had the seek been relative, the patch would have
        // landed at 70100 and the comparisons below would fail.
        std::copy(patch, patch + 4, data.begin() + 100);

        // The patch left the position at 104, and Read starts from wherever the position is.
        file.SetFilePos(0);
        std::vector<BYTE> back(data.size());
        EXPECT_EQ(file.Read(back.data(), static_cast<DWORD>(back.size())), data.size());
        EXPECT_EQ(back, data);

        // A read past the end returns what there is.
        file.SetFilePos(data.size() - 10);
        EXPECT_EQ(file.Read(back.data(), 100), 10u);
        // At the end of the file a read returns 0 bytes and does not throw.
        EXPECT_EQ(file.Read(back.data(), 100), 0u);
        file.Close();
        EXPECT_FALSE(file.IsValid());
        file.Close();  // a second close does nothing
    }
    // Reads the file without going through File, so an error shared by its Write and Read cannot
    // cancel itself out.
    EXPECT_EQ(tarntest::ReadFileBytes(dir / "take.avi"), data);

    File again;
    again.Create(path, GENERIC_READ, FILE_SHARE_READ, false, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    std::vector<BYTE> back(data.size());
    EXPECT_EQ(again.Read(back.data(), static_cast<DWORD>(back.size())), data.size());
    EXPECT_EQ(back, data);
}

TEST_F(FileTest, SeeksBeyondFourGigabytes)
{
    // Offsets travel in 64 bits all the way down (the file is sparse).
    const LONGLONG offset = (LONGLONG{1} << 32) + 16;
    File file;
    file.Create(Wide(dir / "big.bin"), kReadWrite, 0, false, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    const BYTE bytes[4] = {1, 2, 3, 4};
    // The offset is 4294967312. Cut to 32 bits it would become 16, and the final size would be 20
    // instead of 4294967316.
    file.SetFilePos(offset);
    file.Write(bytes, 4);
    // Two bytes into the four written, so the read must return 3 and 4.
    file.SetFilePos(offset + 2);
    BYTE back[2] = {};
    EXPECT_EQ(file.Read(back, 2), 2u);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[1], 4);
    file.Close();
    EXPECT_EQ(std::filesystem::file_size(dir / "big.bin"), static_cast<uintmax_t>(offset + 4));
}

TEST_F(FileTest, DestructorClosesADeleteOnCloseFile)
{
    // The page file's way: the file exists, is opened truncated and goes
    // with its handle.
    tarntest::WriteFileBytes(dir / "cpf1.tmp", {1, 2, 3});
    {
        File file;
        // TRUNCATE_EXISTING needs a file that is already there, which is why three bytes are
        // written first.
        file.Create(Wide(dir / "cpf1.tmp"), kReadWrite, 0, false, TRUNCATE_EXISTING, kPageFileAttributes);
        BYTE b = 0;
        EXPECT_EQ(file.Read(&b, 1), 0u);  // truncated
    }
    // No Close was called: leaving the inner scope ran the destructor, which has to release the
    // handle for the file to vanish.
    EXPECT_FALSE(std::filesystem::exists(dir / "cpf1.tmp"));
}

TEST_F(FileTest, CreateOfAnOpenFileReplacesIt)
{
    File file;
    file.Create(Wide(dir / "a.bin"), kReadWrite, 0, false, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    // Same object, no Close in between. The byte written next must go to b.bin, leaving a.bin
    // empty.
    file.Create(Wide(dir / "b.bin"), kReadWrite, 0, false, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    const BYTE b = 9;
    file.Write(&b, 1);
    file.Close();
    EXPECT_EQ(std::filesystem::file_size(dir / "a.bin"), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "b.bin"), 1u);
}

TEST_F(FileTest, FailuresRaiseTheWin32Code)
{
    const String missing = Wide(dir / "missing.bin");
    File file;
    BYTE b = 0;
    // TRUNCATE_EXISTING does not create a missing file. The failed Create leaves the object
    // closed, which the three refusals below rely on.
    EXPECT_EQ(CodeOf([&] { file.Create(missing, kReadWrite, 0, false, TRUNCATE_EXISTING, 0x80); }),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(file.IsValid());
    // Operations on a file that is not open are refused, never crash.
    EXPECT_EQ(CodeOf([&] { file.Write(&b, 1); }), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CodeOf([&] { file.Read(&b, 1); }), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CodeOf([&] { file.SetFilePos(0); }), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A path with a NUL inside would name another file: refused.
    String withNul = Wide(dir / "x.bin");
    // Inserted before the last four characters, giving "x", NUL, ".bin". Read as a C string, the
    // name would end at "x".
    withNul.insert(withNul.size() - 4, 1, u'\0');
    EXPECT_EQ(CodeOf([&] { file.Create(withNul, kReadWrite, 0, false, CREATE_ALWAYS, 0x80); }),
              static_cast<DWORD>(ERROR_INVALID_NAME));

    // The same object opens normally after the failures above.
    file.Create(Wide(dir / "ok.bin"), kReadWrite, 0, false, CREATE_ALWAYS, 0x80);
    EXPECT_EQ(CodeOf([&] { file.SetFilePos(-1); }), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(CodeOf([&] { file.Write(nullptr, 4); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CodeOf([&] { file.Read(nullptr, 4); }), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Refused arguments raise an exception but leave the handle open.
    EXPECT_TRUE(file.IsValid());
}

TEST_F(FileTest, InjectedFaultsSurfaceWithTheirCode)
{
    const String path = Wide(dir / "faulty.bin");
    struct {
        DWORD operation;
        DWORD code;
    } const cases[] = {
        {TARN_FAULT_WRITE, ERROR_WRITE_FAULT},
        {TARN_FAULT_READ, ERROR_READ_FAULT},
        {TARN_FAULT_SEEK, ERROR_NEGATIVE_SEEK},
        {TARN_FAULT_CREATE, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        File file;
        file.Create(path, kReadWrite, 0, false, CREATE_ALWAYS, 0x80);
        // Armed only after the first Create, so the TARN_FAULT_CREATE case strikes the second
        // Create inside the lambda.
        TarnSetFileFaultForTesting(path.c_str(), c.operation, c.code);
        BYTE b = 1;
        // Runs each operation once, and the first to fail skips the rest. With TARN_FAULT_SEEK,
        // the write succeeds and SetFilePos(0) throws ERROR_NEGATIVE_SEEK although 0 is a valid
        // position, so the code must come from the injected fault.
        DWORD got = CodeOf([&] {
            file.Write(&b, 1);
            file.SetFilePos(0);
            file.Read(&b, 1);
            file.Close();
            file.Create(path, kReadWrite, 0, false, CREATE_ALWAYS, 0x80);
        });
        EXPECT_EQ(got, c.code);
        // Disarmed before the next round, whose first Create and setup must run without a fault.
        TarnSetFileFaultForTesting(nullptr, 0, 0);
    }
}

TEST_F(FileTest, FullDiskStopsTheWriteWithDiskFull)
{
    const String path = Wide(dir / "full.bin");
    File file;
    file.Create(path, kReadWrite, 0, false, CREATE_ALWAYS, 0x80);
    // The limit is given for the directory, not the file, and the 4096 bytes written below exceed
    // its 1000.
    TarnSetWriteLimitForTesting(Wide(dir.path()).c_str(), 1000);
    std::vector<BYTE> data(4096, 0x5A);
    EXPECT_EQ(CodeOf([&] { file.Write(data.data(), static_cast<DWORD>(data.size())); }),
              static_cast<DWORD>(ERROR_DISK_FULL));
    // TearDown clears only the fault, so the limit has to be reset here.
    TarnSetWriteLimitForTesting(Wide(dir.path()).c_str(), 0);
    file.Close();
    // An upper bound only: part of the data may have reached the file before the failure.
    EXPECT_LE(std::filesystem::file_size(dir / "full.bin"), 1000u);
}

TEST(FileException, ThrowExceptionUsesTheLastErrorOrBadPathname)
{
    struct {
        DWORD lastError;
        DWORD code;
    } const cases[] = {{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, {ERROR_DISK_FULL, ERROR_DISK_FULL}, {0, 161}};
    for (const auto& c : cases) {
        TestFile file;
        // Set after the TestFile is built and right before the throw, so that nothing in between
        // can change the thread's last error. A last error of 0 must come out as 161.
        SetLastError(c.lastError);
        try {
            file.ThrowException();
            ADD_FAILURE() << "no exception";
        } catch (const File::Exception& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.code, c.code);
            EXPECT_TRUE(e.GetMessageText().empty());
        }
    }
    File::Exception withText(5, String(u"denied"));
    EXPECT_EQ(withText.GetMessageText(), u"denied");
}

TEST(FileException, HResultMapping)
{
    // Zero stays zero, and a code with the top bit set passes through unchanged. Any other code
    // keeps its low 16 bits under 0x80070000, so 0x12345 loses its leading 1 and becomes
    // 0x80072345.
    struct {
        DWORD code;
        HRESULT expected;
    } const cases[] = {
        {161, static_cast<HRESULT>(0x800700A1)},        {2, static_cast<HRESULT>(0x80070002)},
        {0xFFFF, static_cast<HRESULT>(0x8007FFFF)},     {0x12345, static_cast<HRESULT>(0x80072345)},
        {0, 0},                                          {0x80004005u, static_cast<HRESULT>(0x80004005)},
        {0xFFFFFFFFu, static_cast<HRESULT>(0xFFFFFFFF)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HResultFromFileException(File::Exception(c.code)), c.expected) << std::hex << c.code;
}

TEST(FilePaths, CutExtension)
{
    // Only the last dot after the last separator counts, and both slashes are separators:
    // "a/b.c\d" keeps its dot because a backslash follows it. A new extension may come with or
    // without its dot, and the result has exactly one.
    struct {
        const char16_t* path;
        const char16_t* extension;
        const char16_t* expected;
    } const cases[] = {
        {u"C:\\rec\\take.avi", u"", u"C:\\rec\\take"},
        {u"/rec/take.avi", u"", u"/rec/take"},
        {u"/rec/take", u"", u"/rec/take"},
        {u"/r.d/take", u"", u"/r.d/take"},
        {u"C:\\r.d\\take", u"", u"C:\\r.d\\take"},
        {u"a/b.c\\d", u"", u"a/b.c\\d"},
        {u"take.tar.gz", u"", u"take.tar"},
        {u"take.", u"", u"take"},
        {u"take", u"", u"take"},
        {u"", u"", u""},
        {u"/rec/take.avi", u".wav", u"/rec/take.wav"},
        {u"/rec/take", u"avi", u"/rec/take.avi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(File::CutExtension(c.path, c.extension), c.expected)
            << TarnToUtf8(c.path) << " / " << TarnToUtf8(c.extension);
    }
}

TEST(FilePaths, FullPathAndDriveRoot)
{
    char cwd[4096];
    // Fatal on failure, because the expected value for the relative path is built from this
    // directory.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const String here(TarnFromUtf8(cwd));

    EXPECT_EQ(File::GetFullPath(u"/var/./rec/../take"), u"/var/take");
    EXPECT_EQ(File::GetFullPath(u"sub/take.avi"), here + u"/sub/take.avi");
    // Long paths come back whole, past the first buffer size.
    String longName(u"/");
    // Gives 1 + 40 * 9 = 361 characters, more than the 260 of MAX_PATH.
    for (int i = 0; i < 40; ++i)
        longName += u"directory";
    EXPECT_EQ(File::GetFullPath(longName), longName);
    String withNul(u"a");
    withNul.push_back(u'\0');
    EXPECT_THROW(File::GetFullPath(withNul), File::Exception);

    // What the disk buffer asks of its directory.
    EXPECT_TRUE(File::IsDriveRoot(File::GetFullPath(u".").Left(3)));
    // The paths that start with a forward slash count as roots, even "/ho", which is what Left(3)
    // leaves of a path such as "/home". Drive letters, a lone backslash, relative names and the
    // empty string do not.
    struct {
        const char16_t* path;
        bool root;
    } const cases[] = {
        {u"/", true}, {u"/ho", true}, {u"//s", true}, {u"C:\\", false}, {u"", false}, {u"ab", false}, {u"\\", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(File::IsDriveRoot(c.path), c.root) << TarnToUtf8(c.path);
}

}  // namespace
