// The file-backed registry: keys and values, enumeration and deletion as the
// module's registration uses them, persistence across processes, concurrent
// writers, corrupt files, stale handles and the fault seam.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/Registry.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives the text as REG_SZ data: UTF-16 code units, low byte first, with a terminating zero.
// "Both" becomes 5 units, so 10 bytes. The bytes are split by hand, so the result does not depend
// on the machine's byte order.
std::vector<BYTE> Sz(const std::u16string& s)
{
    std::vector<BYTE> bytes;
    for (char16_t c : s + u'\0') {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// Closes a key when it goes.
class Key {
public:
    Key() = default;
    ~Key()
    {
        // An unused or failed key holds null, which RegCloseKey would reject as an invalid handle.
        if (key_)
            RegCloseKey(key_);
    }
    // Two copies would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Writes straight over the handle without closing an old one, so pass it only while the key is
    // empty. After a failed open or create it is still empty and can be used again.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Stores the text with its terminator counted in the size. A null name sets the default value, the
// one that reads back under the empty name.
LONG SetSz(HKEY key, const WCHAR* name, const std::u16string& text)
{
    auto bytes = Sz(text);
    return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// The value's text, or "<error N>".
std::string QuerySz(HKEY key, const WCHAR* name)
{
    DWORD type = 0, size = 0;
    // With no buffer the call just reports the size, which the second call then uses.
    LONG r = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS)
        return "<error " + std::to_string(r) + ">";
    std::vector<BYTE> data(size);
    r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    // QuerySz relies on whole UTF-16 units and room for at least the terminator; without the size
    // checks the subtraction below could wrap around.
    if (r != ERROR_SUCCESS || type != REG_SZ || size % 2 != 0 || size < 2)
        return "<bad>";
    // Leaves out the terminator: 10 bytes give 10 / 2 - 1 = 4 characters, and 8 bytes are copied.
    std::u16string text(size / 2 - 1, u'\0');
    std::memcpy(text.data(), data.data(), size - 2);
    return TarnToUtf8(text);
}

std::vector<std::string> SubkeyNames(HKEY key)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        // Room for any key name and its terminator: the registry refuses a name of 256 characters.
        WCHAR name[261];
        // Goes in as the buffer's capacity and comes back as the name's length, so it must be set
        // again for each index.
        DWORD length = 261;
        LONG r = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(r, ERROR_SUCCESS);
        // EXPECT_EQ does not leave the loop, so without this an error that persists would keep it
        // running forever.
        if (r != ERROR_SUCCESS)
            break;
        // The length comes back without the terminator.
        EXPECT_EQ(length, std::u16string(name).size());
        names.push_back(TarnToUtf8(name));
    }
    return names;
}

// Removes a key with everything below it, the way unregistration does:
// delete the first subkey until none is left, then the key.
LONG DeleteTree(HKEY parent, const std::u16string& name)
{
    Key key;
    // A key that cannot be opened counts as already gone, so deleting a missing tree succeeds.
    if (RegOpenKeyExW(parent, name.c_str(), 0, MAXIMUM_ALLOWED, key.out()) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    for (;;) {
        WCHAR sub[261];
        DWORD length = 261;
        // Index 0 each time: deleting a subkey moves the next one to the front, and a rising index
        // would skip every second one.
        if (RegEnumKeyExW(key.get(), 0, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Passes the error up. Going on would find the same first subkey again and never end.
        if (LONG r = DeleteTree(key.get(), sub))
            return r;
    }
    return RegDeleteKeyW(parent, name.c_str());
}

// Runs the body in a forked process and returns its exit code. The child inherits the environment,
// and so the same registry file. An exit code holds 0 to 255, so the body must return a number in
// that range.
int RunInChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
    // which would otherwise happen twice.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that was killed by a signal; no exit code can equal it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RegistryTest : public ::testing::Test {
protected:
    // The fault setting outlives a single test, so it is disarmed here in case a test stops early
    // with it still armed.
    void TearDown() override { TarnSetRegistryFaultForTesting(-1, 0); }
    tarntest::TempDir dir_;  // points TARN_REGISTRY at a file of its own
};

// ---------------------------------------------------------------------------

TEST_F(RegistryTest, WritesAClassKeyTheWayRegistrationDoes)
{
    Key server;
    // One call makes the whole path, with the missing keys in between.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{B416B737-A970-4A58-9573-CB38CBAA2860}\\InprocServer32",
                            server.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(SetSz(server.get(), nullptr, u"/opt/tarn/libTarnCapture.so"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(server.get(), u"ThreadingModel", u"Both"), ERROR_SUCCESS);
    // The keys above were made on the way; names compare without case.
    Key clsid;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{b416b737-a970-4a58-9573-cb38cbaa2860}", 0, KEY_READ,
                            clsid.out()),
              ERROR_SUCCESS);
    // The key was opened in lower case, but its subkey is listed in the case it was created with.
    EXPECT_EQ(SubkeyNames(clsid.get()), std::vector<std::string>{"InprocServer32"});
    Key again;
    // The path is relative to the open CLSID key, not to the root.
    ASSERT_EQ(RegOpenKeyExW(clsid.get(), u"INPROCSERVER32", 0, KEY_READ, again.out()), ERROR_SUCCESS);
    // Set with a null name above and read with an empty one: both mean the default value.
    EXPECT_EQ(QuerySz(again.get(), u""), "/opt/tarn/libTarnCapture.so");
    EXPECT_EQ(QuerySz(again.get(), u"threadingmodel"), "Both");

    // Size query, too small a buffer, then the exact one.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(again.get(), u"ThreadingModel", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 10u);  // "Both" and its terminator, in UTF-16
    BYTE small[4];
    DWORD smallSize = sizeof small;
    // 4 bytes cannot hold the 10 needed. The call fails but reports the full size, so a caller can
    // allocate and try again.
    EXPECT_EQ(RegQueryValueExW(again.get(), u"ThreadingModel", nullptr, &type, small, &smallSize), ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, 10u);
    EXPECT_EQ(RegQueryValueExW(again.get(), u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size is refused, as the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExW(again.get(), u"ThreadingModel", nullptr, &type, small, nullptr),
              ERROR_INVALID_PARAMETER);

    // The file is plain text a person can read.
    auto bytes = tarntest::ReadFileBytes(dir_.registryFile());
    std::string text(bytes.begin(), bytes.end());
    // Shows the stored form of one value: quoted name, type tag, quoted text.
    EXPECT_NE(text.find("\"ThreadingModel\"=sz:\"Both\""), std::string::npos) << text;
}

TEST_F(RegistryTest, EveryKindOfValueReadsBackByteForByte)
{
    // Quotes, percent, brackets, backslash, equals sign and line break all have a meaning in the
    // file format, so the name survives only if they are escaped.
    std::u16string oddName = u"we\"ird%[name]\\=,\n\u00E9";
    // It has no valid UTF-8 form, so it cannot be written to the file as plain text and needs an
    // escape of its own.
    oddName += static_cast<char16_t>(0xD800);  // an unpaired surrogate
    std::vector<BYTE> allBytes;
    // The loop variable is an int because a BYTE could never reach 256 and end the loop.
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<BYTE>(i));
    std::vector<BYTE> multi = Sz(u"one");
    auto two = Sz(u"two");
    multi.insert(multi.end(), two.begin(), two.end());
    // Each string already has its terminator; these two bytes are the empty string that ends the
    // list. In all that is 8 + 8 + 2 = 18 bytes.
    multi.push_back(0);
    multi.push_back(0);
    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Several cases do not fit their type: text without a terminator, text of 3 bytes, a REG_DWORD
    // of 3 bytes, an unknown type number. The registry must keep type and bytes as given and not
    // repair or reject them.
    const Case cases[] = {
        {u"", REG_SZ, Sz(u"default")},
        {u"text", REG_SZ, Sz(u"line1\nline2 \"quoted\" 100% [x]\\y \U0001F3A5")},
        {u"unterminated", REG_SZ, {'a', 0, 'b', 0}},
        {u"oddLength", REG_SZ, {'a', 0, 'b'}},
        {u"expand", REG_EXPAND_SZ, Sz(u"%HOME%/x")},
        {u"multi", REG_MULTI_SZ, multi},
        {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"shortDword", REG_DWORD, {1, 2, 3}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"binary", REG_BINARY, allBytes},
        {u"empty", REG_BINARY, {}},
        {u"none", REG_NONE, {9}},
        {u"strangeType", 0x12345678, {1}},
        {oddName, REG_SZ, Sz(oddName)},
    };
    {
        // The block closes the key before the child process opens it.
        Key key;
        ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Tarn", key.out()), ERROR_SUCCESS);
        for (const Case& c : cases)
            ASSERT_EQ(RegSetValueExW(key.get(), c.name.c_str(), 0, c.type, c.data.data(),
                                     static_cast<DWORD>(c.data.size())),
                      ERROR_SUCCESS)
                << TarnToUtf8(c.name);
    }
    // Read back in another process, so nothing comes from this one's memory.
    int failures = RunInChild([&cases]() {
        Key key;
        // 100 cannot be mistaken for a count of mismatches: 14 cases checked twice and one final
        // check give at most 29.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tarn", 0, KEY_READ, key.out()) != ERROR_SUCCESS)
            return 100;
        int bad = 0;
        for (const Case& c : cases) {
            DWORD type = 0;
            // Larger than the longest value, the 256 bytes of the binary case, so one call is
            // enough.
            std::vector<BYTE> data(300);
            DWORD size = static_cast<DWORD>(data.size());
            // The comparison covers exactly the returned size, so a wrong length fails as well as
            // a wrong byte.
            if (RegQueryValueExW(key.get(), c.name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
                type != c.type || std::vector<BYTE>(data.begin(), data.begin() + size) != c.data)
                ++bad;
        }
        // Values enumerate in the order they were first set.
        for (DWORD i = 0; i < std::size(cases); ++i) {
            WCHAR name[64];
            DWORD length = 64;
            if (RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
                std::u16string(name, length) != cases[i].name)
                ++bad;
        }
        WCHAR name[64];
        DWORD length = 64;
        // One index past the last value must end the enumeration, which shows that no extra values
        // were stored.
        if (RegEnumValueW(key.get(), std::size(cases), name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            ++bad;
        // Becomes the child's exit code, since an EXPECT that failed in the child would not reach
        // the parent's result.
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrder)
{
    Key parent;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Order", parent.out()), ERROR_SUCCESS);
    // Created out of order and in mixed case, so neither creation order nor plain code order gives
    // the expected list.
    for (const WCHAR* name : {u"charlie", u"Alpha", u"bravo", u"Delta"}) {
        Key child;
        ASSERT_EQ(RegCreateKeyW(parent.get(), name, child.out()), ERROR_SUCCESS);
    }
    // Creating an existing key under another case opens it.
    Key same;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(parent.get(), u"ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, same.out(),
                              &disposition),
              ERROR_SUCCESS);
    // The disposition tells that the key was opened, not made; the list below still has four
    // names, with "Alpha" in its first spelling.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Sorted without regard to case. By character code "Delta" would come before "bravo".
    EXPECT_EQ(SubkeyNames(parent.get()), (std::vector<std::string>{"Alpha", "bravo", "charlie", "Delta"}));

    WCHAR small[4];
    DWORD length = 4;
    // Index 2 is "charlie", 7 characters and a terminator, which do not fit into 4.
    EXPECT_EQ(RegEnumKeyExW(parent.get(), 2, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The four subkeys have indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(RegEnumKeyExW(parent.get(), 4, small, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeletesLeafKeysOnlyAndWholeTreesByEnumeration)
{
    Key deep;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", deep.out()), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(deep.get(), nullptr, u"x"), ERROR_SUCCESS);
    Key other;
    // A second branch, two levels deep, so DeleteTree has to recurse and not just delete one known
    // subkey.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\Added by someone\\deeper", other.out()), ERROR_SUCCESS);
    Key sibling;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Y}", sibling.out()), ERROR_SUCCESS);

    // A key with subkeys cannot go, nor a root.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{X}"), ERROR_ACCESS_DENIED);
    // The empty path names the root itself.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Missing}"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER);

    Key clsid;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, MAXIMUM_ALLOWED, clsid.out()), ERROR_SUCCESS);
    // Goes depth first in name order: "deeper", "Added by someone", "InprocServer32", then {X}.
    // The handles deep and other are still open and do not prevent it.
    EXPECT_EQ(DeleteTree(clsid.get(), u"{X}"), ERROR_SUCCESS);
    // The sibling key is untouched.
    EXPECT_EQ(SubkeyNames(clsid.get()), std::vector<std::string>{"{Y}"});
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, KEY_READ, gone.out()), ERROR_FILE_NOT_FOUND);

    // Values go one by one.
    ASSERT_EQ(SetSz(sibling.get(), u"v", u"1"), ERROR_SUCCESS);
    // Set as "v" and deleted as "V": value names also compare without case. The second delete
    // proves that the value is gone.
    EXPECT_EQ(RegDeleteValueW(sibling.get(), u"V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(sibling.get(), u"v"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, StaleHandlesBadHandlesAndAccess)
{
    Key key;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Stale", key.out()), ERROR_SUCCESS);
    // Deleted by another process while this handle is open.
    EXPECT_EQ(RunInChild([]() { return static_cast<int>(RegDeleteKeyW(HKEY_CURRENT_USER, u"stale")); }), 0);
    // The handle itself is still open, but using it must notice the change made in the file by the
    // other process. Writing must not bring the deleted key back.
    EXPECT_EQ(SetSz(key.get(), u"v", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(QuerySz(key.get(), u"v"), "<error " + std::to_string(ERROR_KEY_DELETED) + ">");
    Key child;
    EXPECT_EQ(RegCreateKeyW(key.get(), u"child", child.out()), ERROR_KEY_DELETED);
    // A failed create leaves the output handle alone, which is what lets a Key be used again after
    // a failure.
    EXPECT_EQ(child.get(), nullptr);

    // A handle opened for reading cannot write.
    Key writable;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"ReadOnly", writable.out()), ERROR_SUCCESS);
    Key reader;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"ReadOnly", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
    // What a handle may do is settled when it is opened: the same key is writable through the
    // other handle.
    EXPECT_EQ(SetSz(reader.get(), u"v", u"x"), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(RegCreateKeyExW(reader.get(), u"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(), nullptr),
              ERROR_ACCESS_DENIED);

    // Handles that name nothing.
    HKEY made = nullptr;
    // A bare handle, because the test closes it itself; a Key would close it once more when it
    // goes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"ReadOnly", 0, KEY_READ, &made), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(made), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(made), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetSz(made, u"v", u"x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    // The roots are predefined handles that nobody opened; closing one succeeds and changes
    // nothing for the calls that follow.
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);

    // Malformed paths.
    Key bad;
    // An empty part in the middle of a path or at its start is malformed, which is a different
    // error from a missing key.
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"a\\\\b", bad.out()), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"\\a", bad.out()), ERROR_BAD_PATHNAME);
    // A single name of 256 characters, one over the limit of 255.
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, std::u16string(256, u'k').c_str(), bad.out()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Nope", 0, KEY_READ, bad.out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ChangesPersistForOtherProcesses)
{
    // Written by a child, read here.
    ASSERT_EQ(RunInChild([]() {
                  Key key;
                  // A failed create exits with 1, otherwise the code is the result of SetSz, so 0
                  // means both steps worked.
                  if (RegCreateKeyW(HKEY_CLASSES_ROOT, u"Persist\\Child", key.out()) != ERROR_SUCCESS)
                      return 1;
                  return static_cast<int>(SetSz(key.get(), u"from", u"child"));
              }),
              0);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Persist\\Child", 0, KEY_READ, key.out()), ERROR_SUCCESS);
    EXPECT_EQ(QuerySz(key.get(), u"from"), "child");

    // Another registry file is another registry.
    {
        // Points the environment at a second, empty registry file for the length of this block, so
        // the key from the first file cannot be found.
        tarntest::TempDir other;
        Key absent;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Persist", 0, KEY_READ, absent.out()), ERROR_FILE_NOT_FOUND);
    }
    // The handle opened before the switch still reads from its own registry.
    EXPECT_EQ(QuerySz(key.get(), u"from"), "child");
}

TEST_F(RegistryTest, DefaultFileLivesInTheUserConfigDirectory)
{
    // Copied into a string, because the pointer from getenv may not survive the changes to the
    // environment below. The fixture's directory has set the variable, so it is not null.
    std::string saved = std::getenv("TARN_REGISTRY");
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    std::string savedConfig = oldConfig ? oldConfig : "";
    unsetenv("TARN_REGISTRY");
    setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    Key key;
    // The result is kept and checked after the environment is restored. An assertion here could
    // leave the test with the wrong variables still set for the tests after it.
    LONG r = RegCreateKeyW(HKEY_CURRENT_USER, u"Where", key.out());
    setenv("TARN_REGISTRY", saved.c_str(), 1);
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(r, ERROR_SUCCESS);
    // With no file named, the registry goes below the config directory, and the missing folder for
    // it is made too.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "tarncapture" / "registry"));
}

// given four processes that each create 16 keys with a value at the same
// time, expect all 64 keys and values in the file afterwards.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    constexpr int kWriters = 4;
    constexpr int kKeys = 16;
    int start[2];
    // The pipe is a starting gate and carries no data: the children block on reading until the
    // last write end is closed.
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child inherits a write end of its own. If it kept it, its read would wait for
            // itself and never see the end.
            close(start[1]);
            char go;
            if (read(start[0], &go, 1) != 0)  // released when the pipe closes
                _exit(90);
            for (int k = 0; k < kKeys; ++k) {
                // For example, writer 2 and key 5 give Writers\w2\k5. All writers share the parent
                // key "Writers", so they also race to create it.
                std::u16string name = TarnFromUtf8("Writers\\w" + std::to_string(w) + "\\k" + std::to_string(k));
                Key key;
                if (RegCreateKeyW(HKEY_CLASSES_ROOT, name.c_str(), key.out()) != ERROR_SUCCESS ||
                    SetSz(key.get(), u"n", TarnFromUtf8(std::to_string(w * 1000 + k))) != ERROR_SUCCESS)
                    _exit(91);
            }
            // Leaves here, so a child does not go on to fork more children or run the parent's
            // checks.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent has no use for the read end; closing the write end below is what lets the
    // children go.
    close(start[0]);
    close(start[1]);  // all writers start together
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Exit code 90 means the gate failed and 91 that a registry call failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int missing = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeys; ++k) {
            std::u16string name = TarnFromUtf8("Writers\\w" + std::to_string(w) + "\\k" + std::to_string(k));
            Key key;
            // The number w * 1000 + k differs for each key, for example 2005 for writer 2 and key
            // 5, so a value that landed under the wrong key counts as missing too.
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS ||
                QuerySz(key.get(), u"n") != std::to_string(w * 1000 + k))
                ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
}

// Each text breaks the file format in its own way, from a line that is no value to an unknown
// root, a bad escape, bytes that are not UTF-8 and an unclosed bracket. The texts are passed on as
// C strings, so they cannot contain a zero byte.
const char* const kCorruptFiles[] = {
    "[HKEY_CLASSES_ROOT\\X]\nthis is not a value\n",
    "\"value\"=sz:\"before any key\"\n",
    "[HKEY_NOWHERE\\X]\n",
    "[HKEY_CLASSES_ROOT\\X]\n\"v\"=dword:12\n",
    "[HKEY_CLASSES_ROOT\\X]\n\"v\"=hex(3):0g\n",
    "[HKEY_CLASSES_ROOT\\X]\n\"v\"=float:1.5\n",
    "[HKEY_CLASSES_ROOT\\X]\n\"v\"=sz:\"bad %zz escape\"\n",
    "[HKEY_CLASSES_ROOT\\X\\\\Y]\n",
    "[HKEY_CLASSES_ROOT\\X]\n\"v\"=sz:\"\xFF\xFE\"\n",
    "[HKEY_CLASSES_ROOT\\X\n",
};

// Keeps the fixture's own registry file and clean-up and adds one corrupt text as the parameter.
class CorruptRegistryTest : public RegistryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorruptRegistryTest, EveryCallReportsItAndTheFileStaysAsItWas)
{
    const std::string text = GetParam();
    // Written before the first registry call, so no good state has been read from this file
    // earlier.
    tarntest::WriteFileBytes(dir_.registryFile(), std::vector<unsigned char>(text.begin(), text.end()));
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"X", 0, KEY_READ, key.out()), ERROR_REGISTRY_CORRUPT);
    // The same Key can be used again because the failed open left it empty.
    EXPECT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"New", key.out()), ERROR_REGISTRY_CORRUPT);
    // Goes straight to the root, since no other key can be opened while the file is corrupt.
    EXPECT_EQ(SetSz(HKEY_CLASSES_ROOT, u"v", u"x"), ERROR_REGISTRY_CORRUPT);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"v", nullptr, nullptr, nullptr, &size), ERROR_REGISTRY_CORRUPT);
    WCHAR name[32];
    DWORD length = 32;
    EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"X"), ERROR_REGISTRY_CORRUPT);
    auto after = tarntest::ReadFileBytes(dir_.registryFile());
    // Byte for byte the same: the calls that would change the registry must not replace a file
    // they could not read with a new one, or whatever it still held would be lost.
    EXPECT_EQ(std::string(after.begin(), after.end()), text);
}

// Makes one separate test for each text, so a failure points to a single kind of damage.
INSTANTIATE_TEST_SUITE_P(Registry, CorruptRegistryTest, ::testing::ValuesIn(kCorruptFiles));

TEST_F(RegistryTest, FaultSeamFailsOneChangePartWay)
{
    Key key;
    // Made before the seam is armed, so it is not one of the counted changes.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"Faulty", key.out()), ERROR_SUCCESS);
    // Two more changes succeed, the third fails, then the seam is spent.
    TarnSetRegistryFaultForTesting(2, ERROR_CANTWRITE);
    EXPECT_EQ(SetSz(key.get(), u"one", u"1"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(key.get(), u"two", u"2"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(key.get(), u"three", u"3"), ERROR_CANTWRITE);
    // The seam fails a single change and then goes quiet without being disarmed.
    EXPECT_EQ(SetSz(key.get(), u"four", u"4"), ERROR_SUCCESS);
    EXPECT_EQ(QuerySz(key.get(), u"two"), "2");
    // The failed change left nothing behind, while the ones before it stay in place.
    EXPECT_EQ(QuerySz(key.get(), u"three"), "<error " + std::to_string(ERROR_FILE_NOT_FOUND) + ">");

    // A create can fail too, and -1 disarms the seam.
    TarnSetRegistryFaultForTesting(0, ERROR_ACCESS_DENIED);
    Key sub;
    // A count of 0 makes the very next change fail.
    EXPECT_EQ(RegCreateKeyW(key.get(), u"sub", sub.out()), ERROR_ACCESS_DENIED);
    TarnSetRegistryFaultForTesting(0, ERROR_ACCESS_DENIED);
    // Disarms the fault that the line above has just armed; if it did not, the create below would
    // be refused.
    TarnSetRegistryFaultForTesting(-1, 0);
    EXPECT_EQ(RegCreateKeyW(key.get(), u"sub", sub.out()), ERROR_SUCCESS);
}

}  // namespace
