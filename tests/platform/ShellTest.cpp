// Shell services of the Win32 stand-in: volume roots, UTF-8 <-> UTF-16 and
// the code-page calls, the module loader with DllMain, module file names and
// the version query.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Shell.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::u16string W(const std::string& s)
{
    return TarnFromUtf8(s);
}

// ---------------------------------------------------------------------------
// Volume roots

std::string StripToRoot(const std::string& path)
{
    // PathStripToRootW cuts the path in place, so it gets a writable copy of at least MAX_PATH + 1
    // units, zero-filled. A root longer than a relative input then still has room.
    std::u16string buffer = W(path);
    buffer.resize(std::max<size_t>(buffer.size(), MAX_PATH) + 1, u'\0');
    if (!PathStripToRootW(buffer.data()))
        return "<false>";
    // Passing c_str() ends the conversion at the terminator the call wrote; the whole string would
    // bring the padding zeros along.
    return TarnToUtf8(buffer.c_str());
}

// The device number tells whether two paths lie on the same file system. A failed stat is an
// EXPECT because ASSERT macros return without a value and so can't be used here.
dev_t DeviceOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

TEST(ShellTest, RootIsTheMountPointThatHoldsThePath)
{
    tarntest::TempDir dir;
    std::string file = (dir / "rec.avi").string();
    std::string root = StripToRoot(file);
    // Fatal, because the "<false>" marker would otherwise go to stat as if it were a path.
    ASSERT_NE(root, "<false>");
    // A leading part of the path, on the same device, whose parent is on
    // another one (or the top of the tree).
    EXPECT_EQ(file.rfind(root, 0), 0u) << root;
    EXPECT_EQ(DeviceOf(root), DeviceOf(dir.str()));
    // The parent_path of "/" is "/" itself, so the comparison below would set a device against
    // itself and fail.
    if (root != "/") {
        EXPECT_NE(DeviceOf(fs::path(root).parent_path().string()), DeviceOf(root));
    }

    // A file system of its own.
    EXPECT_EQ(StripToRoot("/proc/self/status"), "/proc");
    // Parts that do not exist yet walk up to one that does.
    EXPECT_EQ(StripToRoot((dir / "not" / "yet" / "there.avi").string()), root);
    // Here the missing parts lie on a mounted file system, so the walk up must stop at /proc and
    // not go on to "/".
    EXPECT_EQ(StripToRoot("/proc/no/such/thing"), "/proc");
}

TEST(ShellTest, SectorSeamDirectoryIsARootOfItsOwn)
{
    tarntest::TempDir dir;
    fs::path volume = dir / "volume";
    fs::create_directories(volume);
    // A sector size set for a directory makes it count as a volume, which gives the test a root at
    // a known place without mounting anything. The setting stays until it is set back to 0.
    TarnSetSectorSizeForTesting(W(volume.string()).c_str(), 4096);
    EXPECT_EQ(StripToRoot((volume / "sub" / "rec.avi").string()), volume.string());
    EXPECT_EQ(StripToRoot(volume.string()), volume.string());
    // The root it gives is what GetDiskFreeSpaceW takes.
    DWORD sector = 0;
    std::u16string root = W(StripToRoot((volume / "rec.avi").string()));
    // Only the sector size is asked for; the other three results are passed as null.
    EXPECT_TRUE(GetDiskFreeSpaceW(root.c_str(), nullptr, &sector, nullptr, nullptr));
    EXPECT_EQ(sector, 4096u);
    TarnSetSectorSizeForTesting(W(volume.string()).c_str(), 0);
    // With the setting gone, the same path resolves to the real mount point further up.
    EXPECT_NE(StripToRoot((volume / "rec.avi").string()), volume.string());
}

// The buffer's size is not passed to PathStripToRootW, so the length of the string it holds is the
// only room the call may count on.
TEST(ShellTest, StripToRootNeverWritesPastThePathGiven)
{
    tarntest::TempDir dir;
    EXPECT_FALSE(PathStripToRootW(nullptr));
    WCHAR empty[1] = {0};
    EXPECT_FALSE(PathStripToRootW(empty));

    // A relative name shorter than its root: refused, buffer untouched.
    std::string deep = (dir / std::string(40, 'd')).string();
    fs::create_directories(deep);
    std::string cwd = fs::current_path().string();
    // Makes the long directory the root for names relative to it. Without this the root might be
    // "/", whose single character would fit over "x", and there would be nothing to refuse.
    TarnSetSectorSizeForTesting(W(deep).c_str(), 512);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    // Exactly one character and its terminator, on the heap, so that a memory checker notices a
    // write of even one unit more.
    std::vector<WCHAR> exact = {u'x', 0};
    // The result is kept, and the working directory and sector size are put back before it is
    // checked. The working directory belongs to the whole process, and the temporary directory
    // must not be in use when it goes away.
    BOOL ok = PathStripToRootW(exact.data());
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    TarnSetSectorSizeForTesting(W(deep).c_str(), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(exact[0], u'x');
    EXPECT_EQ(exact[1], 0);
}

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

struct Utf8Case {
    // Becomes the test's name suffix, so it must be unique and made of letters and digits.
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// A bad sequence gives one U+FFFD for each longest piece that could have begun a valid character.
// E2 82 is a good start cut short, so it gives one. ED may not be followed by A0, so ED, A0 and 80
// give one each. U+1F3A5 lies beyond 16 bits: less 0x10000 it is 0xF3A5, which splits into the
// pair D83C DFA5.
const Utf8Case kUtf8[] = {
    {"Ascii", "abc", u"abc"},
    {"TwoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
    {"FourBytesBecomeAPair", "\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
    {"LoneContinuation", "a\x80z", u"a\uFFFDz"},
    {"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"PastTheLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"TruncatedAtTheEnd", "ab\xE2\x82", u"ab\uFFFD"},
    {"TruncatedBeforeAscii", "\xE2\x82z", u"\uFFFDz"},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, DecodesOrReplacesEachBadSequence)
{
    const Utf8Case& c = GetParam();
    // An exact-size copy: the sanitizer catches any read past its end.
    std::vector<char> bytes(c.utf8.begin(), c.utf8.end());
    bool replaced = false;
    EXPECT_EQ(TarnFromUtf8(bytes.data(), bytes.size(), &replaced), c.utf16);
    // The expected flag is read off the expected text. This works because no case encodes U+FFFD
    // itself in its input; such a case would contain the character with nothing replaced.
    EXPECT_EQ(replaced, c.utf16.find(u'\uFFFD') != std::u16string::npos);
}

INSTANTIATE_TEST_SUITE_P(Unicode, Utf8Test, ::testing::ValuesIn(kUtf8),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ShellTest, Utf16ToUtf8ReplacesUnpairedSurrogates)
{
    EXPECT_EQ(TarnToUtf8(std::u16string(u"\U0001F3A5\u00E9")), "\xF0\x9F\x8E\xA5\xC3\xA9");
    std::u16string lone = u"a";
    lone += static_cast<char16_t>(0xD800);
    lone += u"b";
    lone += static_cast<char16_t>(0xDC00);
    bool replaced = false;
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(TarnToUtf8(lone.data(), lone.size(), &replaced), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_TRUE(replaced);
    // A high surrogate as the very last unit is not paired with what follows.
    std::u16string cut = u"x";
    // D83C is the first half of the pair for U+1F3A5, so only the given length tells the converter
    // that no second half follows.
    cut += static_cast<char16_t>(0xD83C);
    EXPECT_EQ(TarnToUtf8(cut.data(), cut.size(), nullptr), "x\xEF\xBF\xBD");
    // The cast gives the null a pointer type and so picks the overload. A null string converts to
    // an empty one in both directions.
    EXPECT_EQ(TarnToUtf8(static_cast<const WCHAR*>(nullptr)), "");
    EXPECT_EQ(TarnFromUtf8(static_cast<const char*>(nullptr)), u"");
}

// ---------------------------------------------------------------------------
// Code pages

TEST(ShellTest, MultiByteToWideCharFollowsTheSizeConventions)
{
    const char* text = "Caf\xC3\xA9";  // 5 bytes, 4 characters
    // -1: the terminator is converted and counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 5);
    // An explicit length: no terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 5, nullptr, 0), 4);
    WCHAR out[8];
    // The filler shows later which units a call has written.
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 8), 5);
    EXPECT_EQ(std::u16string(out), u"Caf\u00E9");
    // Too small: nothing, ERROR_INSUFFICIENT_BUFFER, and no write past it.
    std::fill(std::begin(out), std::end(out), u'#');
    // Five units are needed and four offered, so out[4] is the first one the call may not touch.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out[4], u'#');

    // Invalid input: replaced, or refused when asked.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, out, 8), 2);
    EXPECT_EQ(out[1], u'\uFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    struct Bad {
        UINT codePage;
        DWORD flags;
        const char* in;
        int length;
        DWORD error;
    };
    // Each row has one bad argument and is otherwise valid, so the error can be put down to it:
    // the code page, a length of 0, a negative length other than -1, a null input, and a flag that
    // is not accepted for UTF-8.
    const Bad bad[] = {
        {1252, 0, "a", 1, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, "a", 0, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, "a", -2, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, nullptr, 1, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 1, "a", 1, ERROR_INVALID_FLAGS},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(MultiByteToWideChar(b.codePage, b.flags, b.in, b.length, out, 8), 0);
        EXPECT_EQ(GetLastError(), b.error);
    }
}

TEST(ShellTest, WideCharToMultiByteFollowsTheSizeConventions)
{
    const WCHAR* text = u"Caf\u00E9";
    // Three one-byte letters, two bytes for U+00E9 and the terminator make 6. With an explicit
    // length of 4 units the terminator drops out and 5 remain.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 4, nullptr, 0, nullptr, nullptr), 5);
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(out, "Caf\xC3\xA9");
    std::memset(out, '#', sizeof out);
    // One byte short of the 6 needed; out[5] lies just past the size given.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 5, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out[5], '#');

    // An unpaired surrogate: the default character for the ANSI page.
    const WCHAR lone[] = {u'a', static_cast<WCHAR>(0xDC00), u'b'};
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 3, out, 8, "?", &usedDefault), 3);
    EXPECT_EQ(std::string(out, 3), "a?b");
    EXPECT_TRUE(usedDefault);
    // Without a default character the surrogate becomes U+FFFD, which takes three bytes: 1 + 3 + 1
    // = 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 8, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // UTF-8 takes no default character.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, nullptr, &usedDefault), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Module loading

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment is how the test talks to the library: DllMain runs in this process and
        // reads both variables anew on each call. They must be set before the library is loaded.
        setenv("TARN_SHELLTEST_LOG", log_.c_str(), 1);
        unsetenv("TARN_SHELLTEST_REFUSE");
    }
    void TearDown() override
    {
        unsetenv("TARN_SHELLTEST_LOG");
        unsetenv("TARN_SHELLTEST_REFUSE");
    }
    // What the library's DllMain has recorded so far.
    std::string Log() const
    {
        // The test of the library without DllMain relies on a log that was never written reading
        // as empty.
        auto bytes = tarntest::ReadFileBytes(log_);
        return std::string(bytes.begin(), bytes.end());
    }
    std::u16string LibraryPath() const { return W(TARN_SHELLTEST_LIBRARY); }

    // Must stay above log_: members are initialized in declaration order, and the log's path is
    // built from this directory.
    tarntest::TempDir dir_;
    std::string log_ = (dir_ / "dllmain.log").string();
};

TEST_F(LoaderTest, CountsLoadsAndCallsDllMainOnFirstLoadAndLastFree)
{
    HMODULE module = LoadLibraryW(LibraryPath().c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Log(), "attach own\n");
    // The handle is the HINSTANCE DllMain was given: the address of DllMain.
    FARPROC main = GetProcAddress(module, "DllMain");
    EXPECT_EQ(reinterpret_cast<HMODULE>(main), module);
    auto instance = reinterpret_cast<HINSTANCE (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "ShellTestInstance")));
    ASSERT_NE(instance, nullptr);
    // The library returns the handle its DllMain stored at attach.
    EXPECT_EQ(instance(), module);
    auto add = reinterpret_cast<int (*)(int, int)>(reinterpret_cast<void*>(GetProcAddress(module, "ShellTestAdd")));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);

    // A second load shares the library and does not attach again.
    EXPECT_EQ(LoadLibraryW(LibraryPath().c_str()), module);
    EXPECT_EQ(Log(), "attach own\n");
    // Two loads are outstanding, so the first free only lowers the count and DllMain stays silent.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Log(), "attach own\n");
    // Looking up the handle takes no reference; if it did, the next FreeLibrary would not be the
    // last and no detach would be logged.
    EXPECT_NE(GetModuleHandleW(LibraryPath().c_str()), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Log(), "attach own\ndetach own\n");
    EXPECT_EQ(GetModuleHandleW(LibraryPath().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The old handle is now just a stale value, and the loader must recognize it as such.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Loaded afresh, it attaches afresh.
    HMODULE again = LoadLibraryW(LibraryPath().c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Log(), "attach own\ndetach own\nattach own\n");
    EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(LoaderTest, RefusedAttachFailsTheLoadAndUnloads)
{
    setenv("TARN_SHELLTEST_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibraryW(LibraryPath().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    // DllMain logs before it returns FALSE, so the attach shows up, followed by the detach the
    // loader sends while unloading.
    EXPECT_EQ(Log(), "attach own\ndetach own\n");
    EXPECT_EQ(GetModuleHandleW(LibraryPath().c_str()), nullptr);
}

TEST_F(LoaderTest, ModuleFileNameIsTheLibraryThatHoldsTheAddress)
{
    HMODULE module = LoadLibraryA(TARN_SHELLTEST_LIBRARY);
    ASSERT_NE(module, nullptr);
    // The reported name is a resolved path, so the expected one has its symbolic links and dot
    // parts resolved too.
    std::string expected = fs::canonical(TARN_SHELLTEST_LIBRARY).string();
    char name[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
    EXPECT_EQ(std::string(name), expected);
    EXPECT_EQ(n, expected.size());
    // Any address inside the library names it.
    HMODULE inner = reinterpret_cast<HMODULE>(GetProcAddress(module, "ShellTestAdd"));
    EXPECT_EQ(GetModuleFileNameA(inner, name, MAX_PATH), expected.size());
    EXPECT_EQ(GetProcAddress(inner, "ShellTestAdd"), GetProcAddress(module, "ShellTestAdd"));

    // Too small: cut, terminated, the size returned, ERROR_INSUFFICIENT_BUFFER.
    char small[8];
    std::memset(small, '#', sizeof small);
    // A size of 6 leaves room for 5 characters and the terminator. The return value equals the
    // size, and small[6] shows that nothing was written past it.
    EXPECT_EQ(GetModuleFileNameA(module, small, 6), 6u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), expected.substr(0, 5));
    EXPECT_EQ(small[6], '#');
    EXPECT_EQ(GetModuleFileNameA(module, small, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    WCHAR wide[MAX_PATH];
    // This counts UTF-16 units and expected.size() counts bytes; the two agree as long as the path
    // is ASCII.
    EXPECT_EQ(GetModuleFileNameW(module, wide, MAX_PATH), expected.size());
    EXPECT_EQ(TarnToUtf8(wide), expected);
    EXPECT_TRUE(FreeLibrary(module));

    // NULL is the executable.
    EXPECT_GT(GetModuleFileNameA(nullptr, name, MAX_PATH), 0u);
    EXPECT_EQ(std::string(name), fs::read_symlink("/proc/self/exe").string());
    // The handle for a null module name must lead to the same file as a null handle does.
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleW(nullptr), name, MAX_PATH), strlen(name));
    EXPECT_EQ(std::string(name), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(LoaderTest, LibraryWithoutDllMainLoadsAndFrees)
{
    HMODULE module = LoadLibraryA(TARN_SHELLTEST_PLAIN_LIBRARY);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Log(), "");
    // With no DllMain there is no such address to serve as the handle, yet the lookups below must
    // work with whatever handle the loader gave.
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    auto add = reinterpret_cast<int (*)(int, int)>(reinterpret_cast<void*>(GetProcAddress(module, "ShellTestAdd")));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(20, 22), 42);
    char name[MAX_PATH];
    EXPECT_GT(GetModuleFileNameA(module, name, MAX_PATH), 0u);
    EXPECT_EQ(std::string(name), fs::canonical(TARN_SHELLTEST_PLAIN_LIBRARY).string());
    EXPECT_EQ(GetModuleHandleA(TARN_SHELLTEST_PLAIN_LIBRARY), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleA(TARN_SHELLTEST_PLAIN_LIBRARY), nullptr);
}

TEST_F(LoaderTest, LoadedRuntimeIsFoundAndFailuresAreReported)
{
    // The platform runtime itself, loaded with the program.
    HMODULE platform = GetModuleHandleW(u"libtarnplatform.so");
    ASSERT_NE(platform, nullptr);
    char name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(platform, name, MAX_PATH), 0u);
    EXPECT_EQ(fs::path(name).filename(), "libtarnplatform.so");
    EXPECT_EQ(GetProcAddress(platform, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // An ordinal is never taken for a name.
    EXPECT_EQ(GetProcAddress(platform, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(7))), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(DisableThreadLibraryCalls(platform));

    EXPECT_EQ(LoadLibraryW((W(dir_.str()) + u"/missing.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"libnosuch.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Version

TEST(ShellTest, VersionComesFromTheKernelRelease)
{
    OSVERSIONINFOW info;
    // Filling with a nonzero byte means that the zero checked in szCSDVersion at the end must have
    // been written by the call.
    std::memset(&info, 0xAB, sizeof info);
    // The caller states the structure's size; one byte less than the full structure is refused.
    info.dwOSVersionInfoSize = sizeof info - 1;
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(GetVersionExW(nullptr));

    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    // atoi stops at the first character that is not a digit, so a release such as "6.8.0" gives 6.
    EXPECT_EQ(info.dwMajorVersion, static_cast<DWORD>(std::atoi(name.release)));
    EXPECT_EQ(info.szCSDVersion[0], 0);
}

}  // namespace
