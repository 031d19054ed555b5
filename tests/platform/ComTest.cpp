// The COM runtime: GUID text, BSTRs, task memory, per-thread initialisation,
// built-in classes, creation through the registry of a real module (loading,
// DllMain, unloading), and the filter mapper.

#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/Com.h"
#include "platform/com/ComPtr.h"
#include "platform/com/FilterMapper.h"
#include "platform/com/Stream.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

// The class served by the test module (ComTestModule.cpp).
// {5C3A1E22-8B0F-4C7A-9D41-2F6E0B7A9C13}
DEFINE_GUID(CLSID_ComTestObject, 0x5C3A1E22, 0x8B0F, 0x4C7A, 0x9D, 0x41, 0x2F, 0x6E, 0x0B, 0x7A, 0x9C, 0x13);
// A class nobody serves.
// {9E1D7B40-3C55-4F0A-8B6E-71A2C4D5E6F7}
DEFINE_GUID(CLSID_Nobody, 0x9E1D7B40, 0x3C55, 0x4F0A, 0x8B, 0x6E, 0x71, 0xA2, 0xC4, 0xD5, 0xE6, 0xF7);

// Gives the braced text of a GUID as a string the tests can compare or join into a registry path.
// The returned count takes in the terminator: 32 digits, 4 hyphens, 2 braces and the closing zero
// make 39. The terminator matters here, because the return value is built by reading up to it.
std::u16string Text(REFGUID guid)
{
    WCHAR text[CHARS_IN_GUID];
    EXPECT_EQ(StringFromGUID2(guid, text, CHARS_IN_GUID), CHARS_IN_GUID);
    return text;
}

// ---- GUID text --------------------------------------------------------------

TEST(GuidText, FormatsBracedUpperCaseGroups)
{
    // The last row has ascending digits, so a swapped byte or group would show. Data4 is split
    // across two groups: its first two bytes form the fourth group (0123) and the other six form
    // the fifth (456789ABCDEF).
    const struct {
        GUID guid;
        const char* text;
    } cases[] = {
        {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
        {CLSID_FilterMapper2, "{CDA42200-BD88-11D0-BD4E-00A0C911CE86}"},
        {IID_ISequentialStream, "{0C733A30-2A1C-11CE-ADE5-00AA0044773D}"},
        {GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
         "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarnToUtf8(Text(c.guid)), c.text);
        GUID parsed = GUID_NULL;
        EXPECT_EQ(CLSIDFromString(Text(c.guid).c_str(), &parsed), S_OK) << c.text;
        EXPECT_EQ(parsed, c.guid) << c.text;
    }
}

TEST(GuidText, TooSmallBufferWritesNothing)
{
    // The size passed below is one short: it has room for the visible characters but not for the
    // terminator. Filling the buffer with a marker first makes even a partial write visible, so
    // the test can tell refusal from truncation.
    WCHAR text[CHARS_IN_GUID];
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, CHARS_IN_GUID - 1), 0);
    EXPECT_TRUE(std::all_of(std::begin(text), std::end(text), [](WCHAR c) { return c == u'#'; }));
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, nullptr, CHARS_IN_GUID), 0);
}

TEST(GuidText, RoundTripsRandomGuidsAndParsesLowerCase)
{
    for (int i = 0; i < 32; ++i) {
        GUID guid;
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The version sits in the top four bits of Data3, so a value such as 0x4C7A shifts down to
        // 4.
        EXPECT_EQ(guid.Data3 >> 12, 4) << "version 4";
        // The mask keeps the top two bits, which must be binary 10. Data4[0] therefore lies
        // between 0x80 and 0xBF; 0x9D, for example, masks to 0x80.
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
        GUID back = GUID_NULL;
        // The round trip goes through IIDFromString, where the fixed table above uses
        // CLSIDFromString, so both parsers are checked against the same formatter.
        ASSERT_EQ(IIDFromString(Text(guid).c_str(), &back), S_OK);
        EXPECT_EQ(back, guid);
    }
    GUID a, b;
    CoCreateGuid(&a);
    CoCreateGuid(&b);
    EXPECT_NE(a, b);

    GUID parsed = GUID_NULL;
    EXPECT_EQ(CLSIDFromString(u"{cda42200-bd88-11d0-bd4e-00a0c911ce86}", &parsed), S_OK);
    EXPECT_EQ(parsed, CLSID_FilterMapper2);

    // StringFromCLSID allocates the text itself and the caller owns it, so it has to go back
    // through CoTaskMemFree.
    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_FilterMapper2, &allocated), S_OK);
    EXPECT_EQ(TarnToUtf8(allocated), "{CDA42200-BD88-11D0-BD4E-00A0C911CE86}");
    CoTaskMemFree(allocated);
}

TEST(GuidText, RejectsMalformedTextAndLeavesResultAlone)
{
    // Several rows keep the full length of a good GUID text (wrong separator, non-hexadecimal
    // digit, misplaced separator), so a length check alone would let them through. The misplaced
    // separator turns the 4-12 tail into 6-10 with the same total.
    const char16_t* bad[] = {
        u"",
        u"CDA42200-BD88-11D0-BD4E-00A0C911CE86",     // no braces
        u"{CDA42200-BD88-11D0-BD4E-00A0C911CE86",    // no closing brace
        u"{CDA42200-BD88-11D0-BD4E-00A0C911CE86}x",  // trailing text
        u"{CDA42200-BD88-11D0-BD4E-00A0C911CE8}",    // a digit short
        u"{CDA42200+BD88-11D0-BD4E-00A0C911CE86}",   // wrong separator
        u"{CDA4220G-BD88-11D0-BD4E-00A0C911CE86}",   // not hexadecimal
        u"{CDA42200-BD88-11D0-BD4E00-A0C911CE86}",   // separator misplaced
        u"{CDA42200-BD88-11D0-BD4E-00A0C911\0E86}",  // ends early
        u"FilterMapper2",                            // program identifiers are not looked up
    };
    for (const char16_t* text : bad) {
        // Seeded with a non-null GUID so that clearing the result, or writing the groups parsed
        // before the error, would be noticed. The two parsers must report different codes for the
        // same bad text.
        GUID untouched = CLSID_Nobody;
        EXPECT_EQ(CLSIDFromString(text, &untouched), CO_E_CLASSSTRING) << TarnToUtf8(text);
        EXPECT_EQ(IIDFromString(text, &untouched), E_INVALIDARG) << TarnToUtf8(text);
        EXPECT_EQ(untouched, CLSID_Nobody);
    }
    GUID guid;
    // Null arguments are told apart from bad text: CLSIDFromString answers E_INVALIDARG here, not
    // CO_E_CLASSSTRING.
    EXPECT_EQ(CLSIDFromString(nullptr, &guid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(u"{CDA42200-BD88-11D0-BD4E-00A0C911CE86}", nullptr), E_INVALIDARG);
}

// ---- BSTR and task memory -----------------------------------------------------

uint32_t BytePrefix(BSTR text)
{
    // The byte count lives in the four bytes just before the character pointer. Copying it out
    // avoids reading it through a pointer of another type. The argument must be a real, non-null
    // BSTR, since this reads in front of it.
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<const char*>(text) - sizeof(prefix), sizeof(prefix));
    return prefix;
}

TEST(Bstr, CarriesByteCountPrefixAndTerminator)
{
    BSTR text = SysAllocString(u"Tarn");
    ASSERT_NE(text, nullptr);
    // Length is counted in characters and in bytes: four characters of two bytes give 8, and the
    // prefix holds the byte figure. The terminator at index 4 is present but counted in neither.
    EXPECT_EQ(SysStringLen(text), 4u);
    EXPECT_EQ(SysStringByteLen(text), 8u);
    EXPECT_EQ(BytePrefix(text), 8u);
    EXPECT_EQ(std::u16string(text), u"Tarn");
    EXPECT_EQ(text[4], 0);
    SysFreeString(text);

    // Counted: embedded zeros are part of the string.
    const char16_t withZero[] = u"ab\0cd";
    text = SysAllocStringLen(withZero, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    // Both sides are built with an explicit length, because a string built from the bare pointer
    // would stop at the embedded zero and compare only "ab".
    EXPECT_EQ(std::u16string(text, 5), std::u16string(withZero, 5));
    EXPECT_EQ(text[5], 0);
    SysFreeString(text);

    // No source: zeroed characters of the length asked for.
    text = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[2], 0);
    // Index 3 lies past the three requested characters: it is the terminator, which is there in
    // addition to the zeroed contents.
    EXPECT_EQ(text[3], 0);
    SysFreeString(text);

    // An odd byte count still ends in a whole zero character.
    text = SysAllocStringByteLen("xyz", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringByteLen(text), 3u);
    // Character length is the byte count halved and rounded down, so 3 bytes report one character
    // although the third byte is still stored.
    EXPECT_EQ(SysStringLen(text), 1u);
    EXPECT_EQ(std::memcmp(text, "xyz", 3), 0);
    // Byte 3 fills up the character begun by the odd byte, and index 2 covers bytes 4 and 5.
    // Together they show that a reader going two bytes at a time also meets a full zero character.
    EXPECT_EQ(reinterpret_cast<const char*>(text)[3], 0);
    EXPECT_EQ(text[2], 0);
    SysFreeString(text);

    // An empty source gives a real allocation of length zero, unlike a null source, which gives
    // null. It still has to be freed.
    text = SysAllocString(u"");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    EXPECT_EQ(text[0], 0);
    SysFreeString(text);
}

TEST(Bstr, NullAndImpossibleLengths)
{
    // A null BSTR counts as an empty string: both lengths are 0 and freeing it does nothing, so
    // callers need no check of their own.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // The byte count would not fit its 32-bit prefix.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    // This count is already the largest 32-bit value, so the prefix and terminator on top of it
    // would pass 32 bits. Null must come back instead of a small block from a wrapped sum.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(TaskMemory, AllocReallocFree)
{
    // A request for zero bytes still returns a pointer, so null can be read as failure alone. The
    // pointer must be freed like any other.
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);

    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(16));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<unsigned char>(i);
    // The block grows far enough that it may have to move. The pattern written before shows that
    // the first 16 bytes came along, and the write to byte 4095 below uses the far end of the new
    // size.
    block = static_cast<unsigned char*>(CoTaskMemRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], i);
    block[4095] = 1;
    // Size zero frees the block and returns null. That null is no failure, and the old pointer
    // must not be used or freed again, which is why no CoTaskMemFree follows.
    EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // freed

    // With no old block, reallocation acts as a plain allocation.
    void* fresh = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
    CoTaskMemFree(nullptr);
}

// ---- Initialisation -------------------------------------------------------------

TEST(CoInitialize, CountsPerThread)
{
    // The first call on a thread answers S_OK and later ones S_FALSE, and each of those opens one
    // more initialisation. After these three the count is 3. The test needs a thread on which no
    // initialisation is open when it starts.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // The other model is refused and not counted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);

    HRESULT otherThread = E_FAIL;
    // The new thread may choose the model just refused on this one, which shows that count and
    // model belong to the thread. Joining before the check makes it sound to read the result here.
    std::thread([&] {
        otherThread = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(otherThread, S_OK);

    // Counting down from 3: two calls leave 1, so the next CoInitialize answers S_FALSE and makes
    // it 2, and the two calls after that reach 0. Had the refused call been counted, one would
    // still be open and the S_OK expected below would not come.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "one initialisation is still open";
    CoUninitialize();
    CoUninitialize();
    // Fully undone: a new first call, in either model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();  // one too many: harmless
    // S_OK here means that the surplus CoUninitialize did not push the count below zero or leave
    // the thread in an odd state.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();

    // The reserved argument must be null. Both refused calls come while nothing is open, so the
    // S_OK that follows proves they left the count at 0.
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "refused calls counted nothing";
    CoUninitialize();
}

// ---- Built-in classes ------------------------------------------------------------

TEST(BuiltinClasses, FilterMapperAnswersBothInterfaces)
{
    // Declared first so that it is destroyed last, after the mapper pointers below have been
    // released.
    tarntest::TempDir dir;
    ComPtr<IFilterMapper2> mapper2;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(mapper2.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_TRUE(mapper2);
    // As asks the object for another interface and gives an empty pointer if it has none, as the
    // IStream request below shows.
    ComPtr<IFilterMapper> mapper = mapper2.As<IFilterMapper>();
    ASSERT_TRUE(mapper);
    // One object: both interfaces give the same identity.
    EXPECT_EQ(mapper2.As<IUnknown>().Get(), mapper.As<IUnknown>().Get());
    EXPECT_FALSE(mapper2.As<IStream>());

    // The older class is asked for with CLSCTX_ALL, which contains the in-process bit, so it must
    // be found just as with CLSCTX_INPROC_SERVER.
    ComPtr<IFilterMapper> legacy;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_ALL, IID_IFilterMapper,
                               reinterpret_cast<void**>(legacy.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_TRUE(legacy);
}

TEST(BuiltinClasses, CreationErrors)
{
    // A non-null dummy, never dereferenced. It lets the test see that a failing call sets the
    // result to null, and it is put back before the second aggregation call because the first has
    // cleared it.
    void* object = reinterpret_cast<void*>(uintptr_t{1});
    // Aggregation: refused for any interface.
    ComPtr<IFilterMapper2> outer;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(outer.ReleaseAndGetAddressOf())),
              S_OK);
    // IUnknown is the one interface an aggregating caller may ask for, so this refusal comes from
    // the class not supporting aggregation. The call below, asking for a different interface,
    // breaks that rule as well and gets the same code.
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, outer.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, outer.Get(), CLSCTX_INPROC_SERVER, IID_IFilterMapper2, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // Only in-process servers exist.
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // The class exists but lacks the interface, and E_NOINTERFACE must tell that apart from the
    // unregistered answer above.
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IStream, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
              E_INVALIDARG);

    // Lock and unlock are paired, so the test leaves no server lock behind. A null result pointer
    // gives E_POINTER from the factory, while CoCreateInstance above answers E_INVALIDARG for the
    // same mistake.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_FilterMapper, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IFilterMapper, nullptr), E_POINTER);
}

// Counts calls to CreateProbe. It is not reset between runs in one process, so tests compare it
// with a value read earlier instead of a fixed number.
std::atomic<int> g_probeCreations{0};

// The create function registered for the probe class. It counts the call and hands the request on
// to the filter mapper class, so the caller gets a real object with the interface it asked for,
// and the counter proves which route was taken.
HRESULT CreateProbe(IUnknown*, REFIID riid, void** ppv)
{
    ++g_probeCreations;
    return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

// {1F0C6A8E-5B7D-4E2A-9C3B-8D4E5F6A7B8C}
DEFINE_GUID(CLSID_BuiltinProbe, 0x1F0C6A8E, 0x5B7D, 0x4E2A, 0x9C, 0x3B, 0x8D, 0x4E, 0x5F, 0x6A, 0x7B, 0x8C);

TEST(BuiltinClasses, RegisteredClassComesBeforeTheRegistry)
{
    tarntest::TempDir dir;
    // The registry names a server for the same class that does not exist.
    HKEY key = nullptr;
    const std::u16string path = u"CLSID\\" + Text(CLSID_BuiltinProbe) + u"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, path.c_str(), &key), ERROR_SUCCESS);
    const std::u16string missing = TarnFromUtf8((dir / "missing.so").string());
    // Sizes of REG_SZ values are in bytes and include the terminator: a path of 10 characters is
    // written as (10 + 1) * 2 = 22 bytes. A null value name sets the key's default value, which is
    // where the server path belongs.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing.c_str()),
                   static_cast<DWORD>((missing.size() + 1) * 2));
    RegCloseKey(key);

    // A missing create function is refused before anything is entered, otherwise the first real
    // registration below would find the class taken.
    EXPECT_EQ(TarnRegisterBuiltinClass(CLSID_BuiltinProbe, nullptr), E_INVALIDARG);
    // The table lives as long as the process: register once, even when the
    // test is repeated in one process.
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(TarnRegisterBuiltinClass(CLSID_BuiltinProbe, &CreateProbe), S_OK);
        registered = true;
    }
    // A class can be entered once. The second check applies the same rule to a class that the
    // runtime brings itself, so a caller cannot replace the filter mapper.
    EXPECT_EQ(TarnRegisterBuiltinClass(CLSID_BuiltinProbe, &CreateProbe), CO_E_OBJISREG);
    EXPECT_EQ(TarnRegisterBuiltinClass(CLSID_FilterMapper2, &CreateProbe), CO_E_OBJISREG);

    const int before = g_probeCreations.load();
    ComPtr<IFilterMapper2> made;
    // The registry entry points at a missing file, so creation through it could not succeed. S_OK
    // together with exactly one more probe call shows that the built-in table was asked first.
    EXPECT_EQ(CoCreateInstance(CLSID_BuiltinProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(made.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_TRUE(made);
    EXPECT_EQ(g_probeCreations.load(), before + 1);

    // An aggregating caller asking for more than IUnknown never reaches the
    // create function.
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_BuiltinProbe, made.Get(), CLSCTX_INPROC_SERVER, IID_IFilterMapper2, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(g_probeCreations.load(), before + 1);
}

// ---- Creation through the registry ------------------------------------------------

// Each test registers its own copy of the test module, so every test starts
// with a module that is not loaded and counts afresh.
class RegistryServer : public ::testing::Test {
protected:
    // The copy has a new path and is a new file, so the loader treats it as a separate library
    // with its own static data. The log variable is set before a test can load the module, because
    // the attach notification comes during the load.
    void SetUp() override
    {
        modulePath_ = (dir_ / "libcomtest.so").string();
        std::filesystem::copy_file(TARN_COMTEST_MODULE, modulePath_);
        logPath_ = (dir_ / "dllmain.log").string();
        setenv("TARN_COMTEST_LOG", logPath_.c_str(), 1);
    }
    // Runs after the test body's own pointers are gone, so the trim can unload the module while
    // the log variable is still set and the directory with the module file still exists.
    void TearDown() override
    {
        CoFreeUnusedLibraries();
        unsetenv("TARN_COMTEST_LOG");
    }

    // Writes the server path as the default value of the class's InprocServer32 key. Calling it
    // again for the same class replaces the path, which the test of unusable registrations relies
    // on. A failed ASSERT leaves only this helper, not the calling test.
    void Register(REFCLSID clsid, const std::string& serverPath)
    {
        HKEY key = nullptr;
        const std::u16string path = u"CLSID\\" + Text(clsid) + u"\\InprocServer32";
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, path.c_str(), &key), ERROR_SUCCESS);
        const std::u16string value = TarnFromUtf8(serverPath);
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The DllMain notifications so far, one word each.
    std::string Log() const
    {
        // A log file that does not exist yet reads as no words and gives an empty string. Words
        // are split at white space and joined by single spaces, so two lines "attach" and "detach"
        // come back as "attach detach".
        std::ifstream in(logPath_);
        std::stringstream all;
        all << in.rdbuf();
        std::string words;
        std::string word;
        while (all >> word)
            words += (words.empty() ? "" : " ") + word;
        return words;
    }

    bool Loaded() const
    {
        // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never loads
        // it. A successful query does add a reference, and it must be closed again, or the
        // runtime's next trim could not unmap the module.
        void* handle = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    }

    // Without a result pointer success is expected right here; with one, the caller gets the code
    // and judges it. On failure the returned pointer is empty.
    ComPtr<IUnknown> Create(HRESULT* result = nullptr)
    {
        ComPtr<IUnknown> object;
        HRESULT hr = CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
        if (result)
            *result = hr;
        else
            EXPECT_EQ(hr, S_OK);
        return object;
    }

    tarntest::TempDir dir_;
    std::string modulePath_;
    std::string logPath_;
};

TEST_F(RegistryServer, LoadsTheNamedModuleOnceAndUnloadsWhenUnused)
{
    Register(CLSID_ComTestObject, modulePath_);
    EXPECT_FALSE(Loaded());

    ComPtr<IUnknown> first = Create();
    ASSERT_TRUE(first);
    EXPECT_TRUE(Loaded()) << "loaded from the path the registry names";
    ComPtr<IUnknown> second = Create();
    ASSERT_TRUE(second);
    // Two creations give two separate objects from one load, which matters for the trims below:
    // each object has to hold the module by itself.
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_EQ(Log(), "attach") << "DllMain attach runs once per load";

    // A trim is safe to call at any moment, as it frees only modules that are no longer in use.
    // Releasing the last object does not unload by itself; the module goes at the next
    // CoFreeUnusedLibraries.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded()) << "two objects live";
    first.Reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded()) << "one object lives";
    second.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(Log(), "attach detach");

    // Asked again, it is loaded afresh.
    ComPtr<IUnknown> third = Create();
    EXPECT_TRUE(third);
    EXPECT_EQ(Log(), "attach detach attach");
    third.Reset();
    CoFreeUnusedLibraries();
    EXPECT_EQ(Log(), "attach detach attach detach");
}

TEST_F(RegistryServer, ServerLockKeepsTheModule)
{
    Register(CLSID_ComTestObject, modulePath_);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_ComTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    // After the factory is released no object and no factory pointer remain, so the lock alone can
    // explain why the module survives the trim.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded());

    ASSERT_EQ(CoGetClassObject(CLSID_ComTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(Log(), "attach") << "the locked module was not loaded again";
    // The lock is taken through one factory pointer and given back through another fetched later.
    // It therefore belongs to the module and not to the pointer, and every lock needs its matching
    // unlock before the module can go.
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(Log(), "attach detach");
}

TEST_F(RegistryServer, ModuleByPathSharesTheLoadedModule)
{
    Register(CLSID_ComTestObject, modulePath_);
    const std::u16string path = TarnFromUtf8(modulePath_);
    ComPtr<IClassFactory> factory;
    // This route names the module file directly and does not read the class from the registry. The
    // object made through the registry afterwards must find the same load, hence a single "attach"
    // in the log.
    ASSERT_EQ(TarnGetClassObjectFromModule(path.c_str(), CLSID_ComTestObject, IID_IClassFactory,
                                           reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<IUnknown> byPath;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(byPath.ReleaseAndGetAddressOf())),
              S_OK);
    factory.Reset();
    ComPtr<IUnknown> byRegistry = Create();
    EXPECT_EQ(Log(), "attach");

    // The module answers for its own classes only; the error comes through.
    void* object = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(TarnGetClassObjectFromModule(path.c_str(), CLSID_Nobody, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);

    byPath.Reset();
    byRegistry.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(Log(), "attach detach");

    // A null or empty path is a bad argument, not a load failure. By now the module has been
    // unloaded, so nothing already in memory can answer for it.
    EXPECT_EQ(TarnGetClassObjectFromModule(nullptr, CLSID_ComTestObject, IID_IClassFactory, &object), E_INVALIDARG);
    EXPECT_EQ(TarnGetClassObjectFromModule(u"", CLSID_ComTestObject, IID_IClassFactory, &object), E_INVALIDARG);
}

TEST_F(RegistryServer, UnusableRegistrationsFailCleanly)
{
    {
        // The inner block closes the stream at its end, so the text is on disk before the loader
        // is pointed at the file.
        std::ofstream notALibrary(dir_ / "notalibrary.so");
        notALibrary << "plain text\n";
    }
    // A class key without a server subkey.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Text(CLSID_ComTestObject)).c_str(), &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Starts as success so that Create has to overwrite it with the failure code for the check to
    // pass.
    HRESULT hr = S_OK;
    EXPECT_FALSE(Create(&hr));
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    // Each row registers its path over the last one for the same class. The two rows marked S_OK
    // fail in the system's loader, so the test asks only that the error differs from "not
    // registered": a broken server and an absent one must be told apart. The last module exists
    // but lacks the entry point.
    const struct {
        const char* what;
        std::string path;
        HRESULT expected;  // S_OK: any failure other than "not registered"
    } cases[] = {
        {"empty server path", "", REGDB_E_CLASSNOTREG},
        {"missing file", (dir_ / "missing.so").string(), S_OK},
        {"not a shared library", (dir_ / "notalibrary.so").string(), S_OK},
        {"no DllGetClassObject", TARN_COMTEST_NO_ENTRY_MODULE, CO_E_ERRORINDLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Register(CLSID_ComTestObject, c.path);
        void* object = reinterpret_cast<void*>(uintptr_t{1});
        // Called directly instead of through Create, because the test also wants to see the dummy
        // pointer replaced by null.
        hr = CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
        EXPECT_TRUE(FAILED(hr));
        if (c.expected != S_OK)
            EXPECT_EQ(hr, c.expected);
        else
            EXPECT_NE(hr, REGDB_E_CLASSNOTREG);
        EXPECT_EQ(object, nullptr);
    }

    void* object = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(CoGetClassObject(CLSID_Nobody, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_Nobody, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);

    // The module's own refusal comes through, and a module that served
    // nothing goes at the next trim.
    Register(CLSID_Nobody, modulePath_);
    EXPECT_EQ(CoCreateInstance(CLSID_Nobody, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    // A refusal does not unload the module at once. It stays until the trim, just as after the
    // release of a last object.
    EXPECT_TRUE(Loaded());
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(Log(), "attach detach");
}

TEST_F(RegistryServer, ThreadsCreatingAtOnceShareOneLoad)
{
    Register(CLSID_ComTestObject, modulePath_);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // Holds the threads until all eight have arrived, so that their first creations collide on a
    // module that is not loaded yet.
    std::barrier start(kThreads);
    // The outer vector is sized before the threads start and each thread touches only its own
    // element, so no lock is needed. The objects are kept, up to 8 * 25 = 200, so the module stays
    // in use throughout.
    std::vector<std::vector<ComPtr<IUnknown>>> made(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kPerThread; ++i) {
                ComPtr<IUnknown> object;
                if (FAILED(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                            reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()))))
                    ++failures;
                made[t].push_back(object);
                // Mixes in a built-in class, so lookups in the table run at the same time as
                // creation through the registry.
                ComPtr<IFilterMapper2> mapper;
                if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                            reinterpret_cast<void**>(mapper.ReleaseAndGetAddressOf()))))
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // All 200 creations must have shared one load. The log is read after the joins, when no thread
    // can still be adding to it.
    EXPECT_EQ(Log(), "attach");

    made.clear();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    EXPECT_EQ(Log(), "attach detach");
}

// Given a CreateInstance held inside a module whose factory does not keep it
// loaded, expect a trim meanwhile to leave the module alone.
TEST_F(RegistryServer, ModuleStaysWhileItsFactoryIsInUse)
{
    Register(CLSID_ComTestObject, modulePath_);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_ComTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    // The factory was fetched only to get the module loaded. Once it is released nothing in the
    // test holds the module, and no trim may run before the gate functions have been looked up.
    factory.Reset();
    void* handle = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto closeGate = reinterpret_cast<void (*)()>(dlsym(handle, "ComTestCloseGate"));
    auto waitHeld = reinterpret_cast<void (*)()>(dlsym(handle, "ComTestWaitHeld"));
    auto openGate = reinterpret_cast<void (*)()>(dlsym(handle, "ComTestOpenGate"));
    // The test must give up its own reference as well: kept open, it would hold the module in
    // memory, and Loaded() would be true whatever the trim did.
    dlclose(handle);  // the runtime's load keeps it mapped
    ASSERT_TRUE(closeGate && waitHeld && openGate);

    // The gate has to be closed before the creating thread starts, or the call could finish before
    // the trim and the test would prove nothing.
    closeGate();
    ComPtr<IUnknown> object;
    HRESULT hr = E_FAIL;
    // The thread writes the result code and the object by reference, so this thread reads them
    // only after the join.
    std::thread creator([&] {
        hr = CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
    });
    // Returns once the creating thread is held inside the module, which fixes the order: call in
    // progress first, trim second.
    waitHeld();
    // No object and no lock yet: only the call in progress keeps it.
    CoFreeUnusedLibraries();
    if (!Loaded()) {
        // The held thread now sits in unmapped code; it can only be left.
        creator.detach();
        FAIL() << "the module was freed under a call into it";
    }
    // Must come before the join, since the creating thread cannot finish while it is held. The
    // single "attach" below shows that the call ended in the load it began in.
    openGate();
    creator.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(object);
    EXPECT_EQ(Log(), "attach");

    object.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
}

// Given creations on several threads while another keeps trimming, expect
// every creation to get the module's own answer and the loads and unloads to
// pair up: a module is never freed between handing out its factory and the
// factory's use. Most creations ask for an interface the object lacks, so the
// object dies inside the module and the module is unused between calls,
// which gives the trimmer its chance every time.
TEST_F(RegistryServer, TrimmingWhileCreatingNeverLosesAModule)
{
    Register(CLSID_ComTestObject, modulePath_);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<bool> creating{true};
    // Trims without pause for as long as creations run, so unloading can fall between any two
    // steps of a creation.
    std::thread trimmer([&] {
        while (creating.load())
            CoFreeUnusedLibraries();
    });
    // One slot per thread, sized beforehand, so the threads store their last object without a
    // lock.
    std::vector<ComPtr<IUnknown>> made(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                void* stream = reinterpret_cast<void*>(uintptr_t{1});
                // E_NOINTERFACE can only be reached by getting through to the module's object, so
                // any other code counts as a lost module. The result must also be cleared from its
                // dummy value. Over all threads this makes 4 * 200 = 800 refused creations.
                if (CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IStream, &stream) !=
                        E_NOINTERFACE ||
                    stream)
                    ++failures;
            }
            // Kept until the trimmer stops: releasing while it runs would race
            // the object's own return from Release.
            if (FAILED(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(made[t].ReleaseAndGetAddressOf()))))
                ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    // The flag drops only after the creating threads have ended, so trimming covers all their
    // work. The trimmer is joined before the kept objects are released. Those objects also explain
    // why the module must still be loaded here.
    creating = false;
    trimmer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(Loaded());

    made.clear();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
    const std::string log = Log();
    // How often the module was reloaded depends on timing, so only the balance is checked.
    // "attach" does not occur inside "detach", so the two searches cannot count each other's
    // words: "attach detach attach detach" gives 2 and 2.
    size_t attaches = 0, detaches = 0;
    for (size_t at = log.find("attach"); at != std::string::npos; at = log.find("attach", at + 1))
        ++attaches;
    for (size_t at = log.find("detach"); at != std::string::npos; at = log.find("detach", at + 1))
        ++detaches;
    EXPECT_GE(attaches, 1u);
    EXPECT_EQ(attaches, detaches);
}

// ---- Filter mapper ----------------------------------------------------------------

// {A1B2C3D4-0001-4000-8000-000000000001} and friends: filters and types of the tests.
DEFINE_GUID(CLSID_TestRenderer, 0xA1B2C3D4, 0x0001, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(CLSID_TestDecoder, 0xA1B2C3D4, 0x0002, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
DEFINE_GUID(CLSID_TestAnyFilter, 0xA1B2C3D4, 0x0003, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03);
DEFINE_GUID(CLSID_TestCategory, 0xA1B2C3D4, 0x0004, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04);
DEFINE_GUID(TYPE_Video, 0xB0000001, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(TYPE_Audio, 0xB0000002, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);
DEFINE_GUID(SUBTYPE_Rgb, 0xC0000001, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(SUBTYPE_Packed, 0xC0000002, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02);

// A copy of what the enumerator reports, holding its own string so that it outlives the REGFILTER
// it came from. Both class and name take part in equality, and comparing vectors of these checks
// the order too.
struct Found {
    CLSID clsid;
    std::string name;
    bool operator==(const Found& other) const { return clsid == other.clsid && name == other.name; }
};

// Reads an enumerator to its end in batches of three. Next answers S_FALSE when fewer are left
// than asked for, and that last short batch still counts, so entries are collected before the code
// is tested. Two filters take one call (2, S_FALSE); three take two calls (3, S_OK, then 0,
// S_FALSE).
std::vector<Found> Drain(IEnumRegFilters* filters)
{
    std::vector<Found> found;
    for (;;) {
        REGFILTER* batch[3] = {};
        ULONG fetched = 0;
        const HRESULT hr = filters->Next(3, batch, &fetched);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        EXPECT_LE(fetched, 3u);
        // The second bound keeps the loop inside the array even if the reported count is too high.
        for (ULONG i = 0; i < fetched && i < 3; ++i) {
            // The name is copied before the structure pointing to it is freed. The caller owns
            // each structure that Next returns.
            found.push_back({batch[i]->Clsid, TarnToUtf8(batch[i]->Name)});
            CoTaskMemFree(batch[i]);
        }
        if (hr != S_OK)
            return found;
    }
}

class FilterMapperTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so tests may use both pointers
    // without checking them. Both refer to one mapper object, reached through its newer and its
    // older interface.
    void SetUp() override
    {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                   reinterpret_cast<void**>(mapper2_.ReleaseAndGetAddressOf())),
                  S_OK);
        mapper_ = mapper2_.As<IFilterMapper>();
        ASSERT_TRUE(mapper_);
    }

    // Filters with an input pin taking major/minor (null: any type).
    std::vector<Found> WithInput(const GUID* major, const GUID* minor, BOOL exact = FALSE, DWORD merit = 0)
    {
        // The mapper takes types as pairs of major type and subtype, with GUID_NULL standing for
        // any. One pair is passed, and no output pin is asked for. With both arguments null the
        // query lists filters by their having an input pin, which later tests use as a snapshot.
        const GUID types[2] = {major ? *major : GUID_NULL, minor ? *minor : GUID_NULL};
        ComPtr<IEnumRegFilters> filters;
        EXPECT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, exact, merit, TRUE, 1, types,
                                                nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
                  S_OK);
        return filters ? Drain(filters.Get()) : std::vector<Found>{};
    }

    // Looks in the registry directly instead of asking the mapper, so a test can tell a filter
    // that is merely not matched from one that was never written or has been removed.
    bool InstanceKeyExists(REFCLSID category, const std::u16string& instance)
    {
        HKEY key = nullptr;
        const std::u16string path = u"FilterMapper\\" + Text(category) + u"\\" + instance;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    // A renderer (one rendered input pin of video/RGB) and a decoder (video
    // packed in, video RGB out) of lower merit.
    void RegisterRendererAndDecoder()
    {
        // These arrays live only until this function returns, and the tests query afterwards, so
        // the mapper has to have stored the contents and not the pointers.
        const REGPINTYPES rgb = {&TYPE_Video, &SUBTYPE_Rgb};
        const REGPINTYPES packed = {&TYPE_Video, &SUBTYPE_Packed};
        const REGFILTERPINS2 rendererPins[] = {{REG_PINFLAG_B_RENDERER, 1, 1, &rgb, 0, nullptr, nullptr}};
        REGFILTER2 renderer = {};
        // The version decides which pair of fields is read: 2 means cPins2 and rgPins2, 1 means
        // cPins and rgPins. The decoder below uses version 1, so the tests cover both layouts.
        renderer.dwVersion = 2;
        renderer.dwMerit = MERIT_NORMAL;
        renderer.cPins2 = 1;
        renderer.rgPins2 = rendererPins;
        // The moniker argument is passed in with a dummy value, which the mapper must neither use
        // nor leave in place: it is set to null.
        IUnknown* moniker = reinterpret_cast<IUnknown*>(uintptr_t{1});
        ASSERT_EQ(mapper2_->RegisterFilter(CLSID_TestRenderer, u"Test Renderer", &moniker, nullptr, nullptr, &renderer),
                  S_OK);
        EXPECT_EQ(moniker, nullptr);

        WCHAR inName[] = u"In";
        WCHAR outName[] = u"Out";
        // In this older layout the second flag gives the direction, FALSE for input and TRUE for
        // output. Pins are told apart by name here, so the names have to differ.
        const REGFILTERPINS decoderPins[] = {
            {inName, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, &packed},
            {outName, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &rgb},
        };
        REGFILTER2 decoder = {};
        decoder.dwVersion = 1;
        // Lower than the renderer's merit, which fixes the order of results when both filters
        // match.
        decoder.dwMerit = MERIT_UNLIKELY;
        decoder.cPins = 2;
        decoder.rgPins = decoderPins;
        ASSERT_EQ(mapper2_->RegisterFilter(CLSID_TestDecoder, u"Test Decoder", nullptr, nullptr, nullptr, &decoder),
                  S_OK);
    }

    // Comes before the mapper pointers so that it is destroyed after they have been released.
    tarntest::TempDir dir_;
    ComPtr<IFilterMapper2> mapper2_;
    ComPtr<IFilterMapper> mapper_;
};

TEST_F(FilterMapperTest, MatchesByPinTypeDirectionAndMerit)
{
    RegisterRendererAndDecoder();
    const Found renderer{CLSID_TestRenderer, "Test Renderer"};
    const Found decoder{CLSID_TestDecoder, "Test Decoder"};

    EXPECT_EQ(WithInput(&TYPE_Video, &SUBTYPE_Rgb), std::vector<Found>{renderer});
    EXPECT_EQ(WithInput(&TYPE_Video, &SUBTYPE_Packed), std::vector<Found>{decoder});
    EXPECT_EQ(WithInput(&TYPE_Video, nullptr), (std::vector<Found>{renderer, decoder})) << "highest merit first";
    EXPECT_EQ(WithInput(&TYPE_Audio, nullptr), std::vector<Found>{});
    // The merit argument is a lower bound that includes its own value: the renderer at
    // MERIT_NORMAL stays and the decoder at MERIT_UNLIKELY drops out.
    EXPECT_EQ(WithInput(&TYPE_Video, nullptr, FALSE, MERIT_NORMAL), std::vector<Found>{renderer});

    // Output side: the decoder's output pin gives RGB; the renderer has none.
    const GUID rgb[2] = {TYPE_Video, SUBTYPE_Rgb};
    ComPtr<IEnumRegFilters> filters;
    ASSERT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, FALSE, 0, FALSE, 0, nullptr, nullptr,
                                            nullptr, FALSE, TRUE, 1, rgb, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Drain(filters.Get()), std::vector<Found>{decoder});
    // Rendering input wanted: only the renderer.
    ASSERT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, FALSE, 0, TRUE, 0, nullptr, nullptr,
                                            nullptr, TRUE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Drain(filters.Get()), std::vector<Found>{renderer});

    // The same through the older interface.
    ASSERT_EQ(mapper_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, TRUE, TYPE_Video, SUBTYPE_Packed, FALSE,
                                           FALSE, GUID_NULL, GUID_NULL),
              S_OK);
    // Both filters were registered through the newer interface, so this shows that the two
    // interfaces work on the same registrations.
    EXPECT_EQ(Drain(filters.Get()), std::vector<Found>{decoder});
}

TEST_F(FilterMapperTest, WildcardTypesMatchUnlessExact)
{
    // Null type pointers register the pin for any major type and any subtype.
    const REGPINTYPES anything = {nullptr, nullptr};
    const REGFILTERPINS2 pins[] = {{0, 1, 1, &anything, 0, nullptr, nullptr}};
    REGFILTER2 registration = {};
    registration.dwVersion = 2;
    // Such a low merit does not hide the filter from these queries, because WithInput passes a
    // minimum of 0 unless told otherwise.
    registration.dwMerit = MERIT_DO_NOT_USE;
    registration.cPins2 = 1;
    registration.rgPins2 = pins;
    ASSERT_EQ(mapper2_->RegisterFilter(CLSID_TestAnyFilter, u"Anything", nullptr, &CLSID_TestCategory, nullptr,
                                       &registration),
              S_OK);
    const Found any{CLSID_TestAnyFilter, "Anything"};
    EXPECT_EQ(WithInput(&TYPE_Audio, &SUBTYPE_Packed), std::vector<Found>{any});
    // An exact query does not accept a wildcard on the pin's side, so the same types that matched
    // above now find nothing.
    EXPECT_EQ(WithInput(&TYPE_Audio, &SUBTYPE_Packed, TRUE), std::vector<Found>{});
    // The filter went into its own category, yet the queries above found it without naming one.
    // With no instance name given, the key is named after the class.
    EXPECT_TRUE(InstanceKeyExists(CLSID_TestCategory, Text(CLSID_TestAnyFilter)));
}

TEST_F(FilterMapperTest, RegistrationsPersistAndUnregister)
{
    RegisterRendererAndDecoder();
    // With no category given the registration goes to the legacy category, and with no instance
    // name the key is the class's GUID text. UnregisterFilter below passes null for both and so
    // reaches the same key.
    EXPECT_TRUE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(CLSID_TestRenderer)));

    // Another mapper object sees what the first one wrote.
    ComPtr<IFilterMapper2> other;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(other.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(other->UnregisterFilter(nullptr, nullptr, CLSID_TestRenderer), S_OK);
    EXPECT_FALSE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(CLSID_TestRenderer)));
    // Asked through the first mapper although the second one removed the filter, so the first must
    // not answer from an outdated copy.
    EXPECT_EQ(WithInput(&TYPE_Video, nullptr), (std::vector<Found>{{CLSID_TestDecoder, "Test Decoder"}}));
    EXPECT_TRUE(FAILED(other->UnregisterFilter(nullptr, nullptr, CLSID_TestRenderer))) << "already gone";

    // A second registration replaces the first, pins and all.
    const REGPINTYPES audio = {&TYPE_Audio, nullptr};
    // Registers the decoder again with an audio input only. If pins were merged instead of
    // replaced, the old video input would still match below.
    const REGFILTERPINS2 pins[] = {{0, 1, 1, &audio, 0, nullptr, nullptr}};
    REGFILTER2 registration = {};
    registration.dwVersion = 2;
    registration.dwMerit = MERIT_NORMAL;
    registration.cPins2 = 1;
    registration.rgPins2 = pins;
    ASSERT_EQ(mapper2_->RegisterFilter(CLSID_TestDecoder, u"Audio Decoder", nullptr, nullptr, nullptr, &registration),
              S_OK);
    EXPECT_EQ(WithInput(&TYPE_Video, nullptr), std::vector<Found>{});
    EXPECT_EQ(WithInput(&TYPE_Audio, nullptr), (std::vector<Found>{{CLSID_TestDecoder, "Audio Decoder"}}));
}

TEST_F(FilterMapperTest, OlderInterfaceBuildsFiltersPinByPin)
{
    // The steps build on each other: first the filter, then a pin on it, then types on that pin by
    // its name. The second type is added to the first and does not replace it.
    ASSERT_EQ(mapper_->RegisterFilter(CLSID_TestDecoder, u"Pin By Pin", MERIT_NORMAL), S_OK);
    ASSERT_EQ(mapper_->RegisterPin(CLSID_TestDecoder, u"Input", FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr), S_OK);
    ASSERT_EQ(mapper_->RegisterPinType(CLSID_TestDecoder, u"Input", TYPE_Video, SUBTYPE_Packed), S_OK);
    ASSERT_EQ(mapper_->RegisterPinType(CLSID_TestDecoder, u"Input", TYPE_Audio, SUBTYPE_Packed), S_OK);
    const Found filter{CLSID_TestDecoder, "Pin By Pin"};
    EXPECT_EQ(WithInput(&TYPE_Audio, &SUBTYPE_Packed), std::vector<Found>{filter});
    EXPECT_EQ(WithInput(&TYPE_Video, &SUBTYPE_Packed), std::vector<Found>{filter});
    // Types match as pairs. Video with packed is registered, and video alone is known, but video
    // with RGB was never added.
    EXPECT_EQ(WithInput(&TYPE_Video, &SUBTYPE_Rgb), std::vector<Found>{});

    // Pins and types need their filter and pin.
    EXPECT_TRUE(FAILED(mapper_->RegisterPin(CLSID_TestRenderer, u"Input", FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr)));
    EXPECT_TRUE(FAILED(mapper_->RegisterPinType(CLSID_TestDecoder, u"Missing", TYPE_Video, SUBTYPE_Rgb)));
    // A backslash separates keys in a registry path, so it cannot be part of a pin name. A missing
    // name is reported differently, as E_POINTER.
    EXPECT_EQ(mapper_->RegisterPin(CLSID_TestDecoder, u"a\\b", FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(mapper_->RegisterPin(CLSID_TestDecoder, nullptr, FALSE, FALSE, FALSE, FALSE, GUID_NULL, nullptr), E_POINTER);

    // The filter itself is still registered, but without an input pin no input query can match it.
    EXPECT_EQ(mapper_->UnregisterPin(CLSID_TestDecoder, u"Input"), S_OK);
    EXPECT_EQ(WithInput(&TYPE_Audio, nullptr), std::vector<Found>{});

    // Each instance gets a GUID of its own, which names its registry key in place of the class.
    // The caller needs this value later to unregister the instance.
    CLSID instance = GUID_NULL;
    ASSERT_EQ(mapper_->RegisterFilterInstance(CLSID_TestRenderer, u"Instance", &instance), S_OK);
    EXPECT_NE(instance, GUID_NULL);
    EXPECT_TRUE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(instance)));
    EXPECT_EQ(mapper_->UnregisterFilterInstance(instance), S_OK);
    EXPECT_FALSE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(instance)));
    EXPECT_EQ(mapper_->UnregisterFilter(CLSID_TestDecoder), S_OK);
    EXPECT_FALSE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(CLSID_TestDecoder)));
}

TEST_F(FilterMapperTest, BadRegistrationsWriteNothing)
{
    RegisterRendererAndDecoder();
    // A snapshot taken without restricting the types. Both filters have an input pin, so both are
    // in it, and since names are compared too, a decoder renamed to "Broken" would show.
    const std::vector<Found> before = WithInput(nullptr, nullptr);
    ASSERT_EQ(before.size(), 2u);

    const REGPINTYPES rgb = {&TYPE_Video, &SUBTYPE_Rgb};
    WCHAR same[] = u"Same";
    WCHAR slashed[] = u"in\\out";
    // The twins differ in direction but share a name, and the name alone must make them clash.
    const REGFILTERPINS twins[] = {{same, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, &rgb},
                                   {same, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &rgb}};
    const REGFILTERPINS badName[] = {{slashed, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 0, nullptr}};
    // Claims two types but gives no array, so the count must not be followed through the null
    // pointer.
    const REGFILTERPINS noTypes[] = {{same, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 2, nullptr}};
    const REGFILTERPINS2 noMediums[] = {{0, 1, 0, nullptr, 1, nullptr, nullptr}};

    // The array is untyped because the version decides whether it holds REGFILTERPINS or
    // REGFILTERPINS2; the loop below casts it accordingly.
    struct Case {
        const char* what;
        DWORD version;
        ULONG pins;
        const void* array;
        HRESULT expected;
    };
    // The last row claims 100000 pins over an array of one, so the count has to be refused before
    // the array is walked. Its only pin would give E_POINTER by itself, so E_INVALIDARG also shows
    // that the count is checked first.
    const Case cases[] = {
        {"unknown version", 3, 0, nullptr, E_INVALIDARG},
        {"pins without an array", 2, 4, nullptr, E_POINTER},
        {"two pins of one name", 1, 2, twins, E_INVALIDARG},
        {"separator in a pin name", 1, 1, badName, E_INVALIDARG},
        {"types without an array", 1, 1, noTypes, E_POINTER},
        {"mediums without an array", 2, 1, noMediums, E_POINTER},
        {"too many pins", 2, 100000, noMediums, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        REGFILTER2 registration = {};
        registration.dwVersion = c.version;
        // Higher than the merit of either existing filter, so a broken entry that did get stored
        // would also change the order of the list.
        registration.dwMerit = MERIT_PREFERRED;
        if (c.version == 1) {
            registration.cPins = c.pins;
            registration.rgPins = static_cast<const REGFILTERPINS*>(c.array);
        } else {
            registration.cPins2 = c.pins;
            registration.rgPins2 = static_cast<const REGFILTERPINS2*>(c.array);
        }
        // Over an existing registration, which must survive.
        EXPECT_EQ(mapper2_->RegisterFilter(CLSID_TestDecoder, u"Broken", nullptr, nullptr, nullptr, &registration),
                  c.expected);
        // Checked after each case: the old registration must not be removed before the new one has
        // been found valid.
        EXPECT_EQ(WithInput(nullptr, nullptr), before);
    }
    EXPECT_EQ(mapper2_->RegisterFilter(CLSID_TestDecoder, u"Broken", nullptr, nullptr, nullptr, nullptr), E_POINTER);
    REGFILTER2 empty = {};
    empty.dwVersion = 2;
    // Here the pins are in order and the separator is in the instance name, which becomes part of
    // a registry path just as a category does.
    EXPECT_EQ(mapper2_->RegisterFilter(CLSID_TestDecoder, u"Broken", nullptr, nullptr, u"a\\b", &empty), E_INVALIDARG);
    EXPECT_EQ(WithInput(nullptr, nullptr), before);

    ComPtr<IEnumRegFilters> filters;
    // Three refusals by the query itself: flags other than zero, two input types announced without
    // an array, and no place to put the enumerator.
    EXPECT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 1, FALSE, 0, FALSE, 0, nullptr, nullptr,
                                            nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, FALSE, 0, TRUE, 2, nullptr, nullptr,
                                            nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              E_POINTER);
    EXPECT_EQ(mapper2_->EnumMatchingFilters(nullptr, 0, FALSE, 0, FALSE, 0, nullptr, nullptr, nullptr, FALSE, FALSE, 0,
                                            nullptr, nullptr, nullptr),
              E_POINTER);
}

// Given a registry write that fails part-way through a registration, expect
// the failure reported and no half-written filter left to be found.
TEST_F(FilterMapperTest, FailedWriteLeavesNoHalfRegistration)
{
    const REGPINTYPES rgb = {&TYPE_Video, &SUBTYPE_Rgb};
    // Two pins with a type each make the registration take several registry writes, so the fault
    // can strike after some have already been done.
    const REGFILTERPINS2 pins[] = {{0, 1, 1, &rgb, 0, nullptr, nullptr}, {REG_PINFLAG_B_OUTPUT, 1, 1, &rgb, 0, nullptr, nullptr}};
    REGFILTER2 registration = {};
    registration.dwVersion = 2;
    registration.dwMerit = MERIT_NORMAL;
    registration.cPins2 = 2;
    registration.rgPins2 = pins;
    TarnSetRegistryFaultForTesting(5, ERROR_WRITE_FAULT);
    const HRESULT hr = mapper2_->RegisterFilter(CLSID_TestDecoder, u"Half", nullptr, nullptr, nullptr, &registration);
    // Switched off straight after the call and before any check, because the checks below use the
    // registry themselves and a fault left armed could reach later tests.
    TarnSetRegistryFaultForTesting(-1, ERROR_SUCCESS);
    // The registry's own error code must come through, wrapped as an HRESULT, and not be hidden by
    // the clean-up that follows it.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    EXPECT_FALSE(InstanceKeyExists(CLSID_LegacyAmFilterCategory, Text(CLSID_TestDecoder)));
    EXPECT_EQ(WithInput(nullptr, nullptr), std::vector<Found>{});
}

TEST_F(FilterMapperTest, EnumeratorSkipsResetsAndClones)
{
    RegisterRendererAndDecoder();
    const GUID video[2] = {TYPE_Video, GUID_NULL};
    ComPtr<IEnumRegFilters> filters;
    ASSERT_EQ(mapper2_->EnumMatchingFilters(filters.ReleaseAndGetAddressOf(), 0, FALSE, 0, TRUE, 1, video, nullptr,
                                            nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    // Results come in order of merit, so this steps over the renderer and leaves the decoder next.
    EXPECT_EQ(filters->Skip(1), S_OK);
    ComPtr<IEnumRegFilters> clone;
    ASSERT_EQ(filters->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(Drain(clone.Get()), (std::vector<Found>{{CLSID_TestDecoder, "Test Decoder"}})) << "clone keeps the place";
    // Draining the clone has not moved the original, which still has one filter left. Skipping
    // five runs past the end and is answered with S_FALSE, after which Next has nothing to give.
    EXPECT_EQ(filters->Skip(5), S_FALSE);
    REGFILTER* one = nullptr;
    EXPECT_EQ(filters->Next(1, &one, nullptr), S_FALSE);
    EXPECT_EQ(filters->Reset(), S_OK);
    // The count pointer may be null when a single filter is asked for, since S_OK alone then says
    // that one was returned.
    ASSERT_EQ(filters->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(one->Clsid, CLSID_TestRenderer);
    CoTaskMemFree(one);
    // Left without values on purpose of the check: the call must refuse before filling the array,
    // as the caller could not learn how many entries are valid.
    REGFILTER* two[2];
    EXPECT_EQ(filters->Next(2, two, nullptr), E_INVALIDARG) << "more than one needs a count";
    EXPECT_EQ(filters->Next(1, nullptr, nullptr), E_POINTER);
}

}  // namespace
