// The module's COM boundary, tested on the built shared module as a host
// loads it: catalogue, class factories, unload rules, registration against the
// real registry file (read back by a second process), CoCreateInstance through
// the registry, and the tarncap commands that drive them.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TarnCapture/Catalogue.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Shell.h"
#include "platform/win32/Unicode.h"
#include "tests/support/TestSupport.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using NoArgFn = HRESULT (*)();

// The text comes back in braces with upper-case hex digits, for example
// {0FF0559A-7271-4E72-938F-E8B8C72E4733}. Registry key names and the tool's listing are compared
// with exactly this form.
std::string GuidString(REFGUID guid)
{
    // A GUID in text form takes 38 characters, braces and hyphens included, plus the terminator:
    // 39 of the 40.
    WCHAR text[40];
    StringFromGUID2(guid, text, 40);
    return TarnToUtf8(text);
}

// The module loaded by path, as a host does, with its four entry points.
class LoadedModule {
public:
    // A constructor cannot use ASSERT to report a failed load, so the entry pointers just stay
    // null and each test must check ok() before it calls through one.
    LoadedModule()
    {
        module_ = LoadLibraryW(TarnFromUtf8(tarntest::ModulePath()).c_str());
        if (!module_)
            return;
        getClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
        canUnloadNow = Entry<NoArgFn>("DllCanUnloadNow");
        registerServer = Entry<NoArgFn>("DllRegisterServer");
        unregisterServer = Entry<NoArgFn>("DllUnregisterServer");
    }
    // Gives back the one load reference taken by the constructor. Interface pointers into the
    // module must be gone by then, because their Release code lives in it; the tests get this by
    // declaring the module before their ComPtrs, which are then destroyed first.
    ~LoadedModule()
    {
        if (module_)
            FreeLibrary(module_);
    }
    bool ok() const { return module_ && getClassObject && canUnloadNow && registerServer && unregisterServer; }

    GetClassObjectFn getClassObject = nullptr;
    NoArgFn canUnloadNow = nullptr;
    NoArgFn registerServer = nullptr;
    NoArgFn unregisterServer = nullptr;

private:
    template <typename Fn>
    Fn Entry(const char* name)
    {
        // Nothing checks that Fn matches the exported signature, so a changed entry point needs
        // its alias above changed too. A name the module does not export gives null, which ok()
        // reports.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    HMODULE module_ = nullptr;
};

// Uses EXPECT because ASSERT macros need a function returning void. After a failure the caller may
// therefore hold an empty pointer. The returned factory must not outlive the module.
ComPtr<IClassFactory> Factory(const LoadedModule& module, REFCLSID clsid)
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(S_OK, module.getClassObject(clsid, IID_IClassFactory,
                                          reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())));
    return factory;
}

// An outer object for aggregation: answers IUnknown itself and counts its
// references, so the test sees where an inner interface's AddRef goes.
class OuterUnknown : public IUnknown {
public:
    virtual ~OuterUnknown() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // Only IUnknown is answered, so a query that reaches this object is easy to recognise: it
        // yields the address of the outer object itself, or E_NOINTERFACE.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the tests keep this object on the stack. The count
    // starts at 1 for the test's own hold, so 1 means that no inner object has kept a reference.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    ULONG refs = 1;
};

// What a second process reads from the registry file.
struct RegistryView {
    std::set<std::string> keys;
    std::map<std::string, std::string> values;  // "path | name" -> "type | data"
};

// Runs the dump tool and parses its lines. Reading from a separate process shows what really
// reached the file, not what this process may still hold in memory.
RegistryView ReadRegistryFromAnotherProcess()
{
    std::string out;
    const std::string dump = tarntest::BinDir() + "/registry_dump";
    EXPECT_EQ(0, tarntest::RunCommand(dump, &out));
    RegistryView view;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("KEY ", 0) == 0) {
            view.keys.insert(line.substr(4));
        } else if (line.rfind("VALUE ", 0) == 0) {
            std::string rest = line.substr(6);
            // Splits at the second separator. "HKCR\CLSID\{...} | ThreadingModel | 1 | Both"
            // becomes the key "HKCR\CLSID\{...} | ThreadingModel" and the value "1 | Both". Data
            // may itself contain the separator, but a path or value name may not.
            size_t first = rest.find(" | ");
            size_t second = rest.find(" | ", first + 3);
            view.values[rest.substr(0, second)] = rest.substr(second + 3);
        }
    }
    return view;
}

std::string ClassKey(REFCLSID clsid) { return "HKCR\\CLSID\\" + GuidString(clsid); }

}  // namespace

TEST(Catalogue, ListsTheNineClassesInOrder)
{
    // Has to stop the test on a mismatch: the loop below uses this count to index both tables.
    ASSERT_EQ(9, g_CatalogueCount);
    for (int i = 0; i < g_CatalogueCount; ++i) {
        EXPECT_EQ(std::u16string(kTarnFilterClasses[i].name), std::u16string(g_Catalogue[i].name)) << i;
        EXPECT_TRUE(IsEqualCLSID(*kTarnFilterClasses[i].clsid, *g_Catalogue[i].clsid)) << i;
        EXPECT_EQ(nullptr, g_Catalogue[i].init);
        EXPECT_EQ(nullptr, g_Catalogue[i].setupData);
        const bool hasBlank = std::u16string(g_Catalogue[i].name).find(u' ') != std::u16string::npos;
        // Compares two truth values, so it fails both ways: when "Frame Time Corrector" loses its
        // blank, and when another name gains one.
        EXPECT_EQ(std::u16string(g_Catalogue[i].name) == u"Frame Time Corrector", hasBlank);
    }
    // The loop compares one constant with another and would miss an identifier changed in both
    // places. The literal pins one entry to a fixed value.
    EXPECT_EQ("{0FF0559A-7271-4E72-938F-E8B8C72E4733}", GuidString(*g_Catalogue[6].clsid));
}

TEST(Catalogue, LookupWithoutComReportsUnknownClasses)
{
    HRESULT hr = S_OK;
    // An interface identifier serves as a class identifier that no entry has. hr starts as S_OK,
    // so the error checked next must have been set by the call.
    EXPECT_EQ(nullptr, CreateCatalogueObject(IID_IUnknown, nullptr, &hr));
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, hr);
    EXPECT_EQ(nullptr, FindCatalogueEntry(GUID_NULL));
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(&g_Catalogue[2], FindCatalogueEntry(CLSID_TarnAviWriter));
}

TEST(ModuleEntry, DllGetClassObjectRefusesUnknownClassesAndInterfaces)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    // A recognisable non-null value, never dereferenced. It shows that a refused request leaves
    // the caller's pointer alone, whereas the factory's CreateInstance clears it on refusal.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, module.getClassObject(IID_IStream, IID_IClassFactory, &untouched));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), untouched);
    // Here the class is known but the interface is one of the filter's, which the class factory
    // does not offer.
    EXPECT_EQ(E_NOINTERFACE, module.getClassObject(CLSID_FrameTimeCorrector, IID_IBaseFilter, &untouched));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), untouched);
    ComPtr<IUnknown> asUnknown;
    EXPECT_EQ(S_OK, module.getClassObject(CLSID_DummySource, IID_IUnknown,
                                          reinterpret_cast<void**>(asUnknown.ReleaseAndGetAddressOf())));
    EXPECT_TRUE(asUnknown);
}

TEST(ModuleEntry, FactoryAnswersOnlyItsInterfaces)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    ComPtr<IClassFactory> factory = Factory(module, CLSID_FrameTimeCorrector);
    ASSERT_TRUE(factory);
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IUnknown, nullptr));
    void* other = nullptr;
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_IBaseFilter, &other));
    EXPECT_EQ(nullptr, other);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(S_OK, factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())));
    // Both interfaces must come from the same address, so asking for IUnknown gives back the
    // factory itself and no separate object.
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(factory.Get()));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
}

// Given a live factory or a locked server, when the host asks whether the
// module may unload, expect S_FALSE; once both are gone, S_OK.
TEST(ModuleEntry, UnloadWaitsForFactoriesAndServerLocks)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    // The baseline: without it, an S_FALSE further down could come from something left over by an
    // earlier step.
    ASSERT_EQ(S_OK, module.canUnloadNow());
    {
        ComPtr<IClassFactory> factory = Factory(module, CLSID_DiskBuffer);
        EXPECT_EQ(S_FALSE, module.canUnloadNow());
        EXPECT_EQ(S_OK, factory->LockServer(TRUE));
        // Locked twice to show that locks are counted. The factory goes at the end of this scope,
        // so the next S_FALSE can come only from the locks.
        EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    }
    EXPECT_EQ(S_FALSE, module.canUnloadNow());
    // A new factory can undo the locks taken through the old one, because the count belongs to the
    // module and not to a factory.
    ComPtr<IClassFactory> factory = Factory(module, CLSID_DiskBuffer);
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    factory.Reset();
    EXPECT_EQ(S_OK, module.canUnloadNow());
}

// An outer object must first receive the inner object's own IUnknown, the one interface that does
// not forward to the outer. Asking for another interface while aggregating must therefore fail.
TEST(ModuleEntry, AggregationAsksForIUnknownOnly)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    OuterUnknown outer;
    for (const TarnFilterClass& cls : kTarnFilterClasses) {
        ComPtr<IClassFactory> factory = Factory(module, *cls.clsid);
        // Starts non-null so that the null check after the call proves the call cleared it.
        void* result = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(&outer, IID_IBaseFilter, &result)) << TarnToUtf8(cls.name);
        EXPECT_EQ(nullptr, result);
    }
    EXPECT_EQ(S_OK, module.canUnloadNow()) << "a refused aggregation created an object";
    // Still the initial 1: the refused calls left no reference on the outer object.
    EXPECT_EQ(1u, outer.refs);
}

// Every entry builds a filter that reports its own class identifier and
// supports aggregation.
TEST(ModuleEntry, EveryEntryCreatesItsFilter)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    for (const TarnFilterClass& cls : kTarnFilterClasses) {
        SCOPED_TRACE(TarnToUtf8(cls.name));
        ComPtr<IClassFactory> factory = Factory(module, *cls.clsid);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())));
        CLSID reported = GUID_NULL;
        EXPECT_EQ(S_OK, filter->GetClassID(&reported));
        EXPECT_TRUE(IsEqualCLSID(*cls.clsid, reported));
        filter.Reset();

        // Declared before inner so that it is destroyed after it; the aggregated filter may still
        // call its outer object while being released.
        OuterUnknown outer;
        ComPtr<IUnknown> inner;
        ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(inner.ReleaseAndGetAddressOf())));
        IBaseFilter* aggregated = nullptr;
        ASSERT_EQ(S_OK, inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&aggregated)));
        // The test's own 1 plus 1 for the filter interface. The inner IUnknown keeps a count of
        // its own and does not show up here.
        EXPECT_EQ(2u, outer.refs) << "the inner interface must count on the outer object";
        IUnknown* viaInner = nullptr;
        ASSERT_EQ(S_OK, aggregated->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInner)));
        // COM identity: asked through an aggregated interface, IUnknown must be the outer
        // object's. This raises refs to 3, and the two releases below bring it back to 1.
        EXPECT_EQ(static_cast<IUnknown*>(&outer), viaInner);
        viaInner->Release();
        aggregated->Release();
        EXPECT_EQ(1u, outer.refs);
    }
    EXPECT_EQ(S_OK, module.canUnloadNow());
}

TEST(Registration, WritesExactlyThreeValuesPerClass)
{
    tarntest::TempDir dir;
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    ASSERT_EQ(S_OK, module.registerServer());

    RegistryView view = ReadRegistryFromAnotherProcess();
    std::set<std::string> expectedKeys = {"HKCR", "HKCR\\CLSID"};
    std::map<std::string, std::string> expectedValues;
    // With nine classes this builds 2 + 9 x 2 = 20 keys and 9 x 3 = 27 values. Whole sets are
    // compared, so an extra entry fails the test as surely as a missing one.
    for (const TarnFilterClass& cls : kTarnFilterClasses) {
        const std::string key = ClassKey(*cls.clsid);
        expectedKeys.insert(key);
        expectedKeys.insert(key + "\\InprocServer32");
        // "@" stands for the key's default value, and the 1 before the data is the value type,
        // REG_SZ.
        expectedValues[key + " | @"] = "1 | " + TarnToUtf8(cls.name);
        expectedValues[key + "\\InprocServer32 | @"] = "1 | " + tarntest::ModulePath();
        expectedValues[key + "\\InprocServer32 | ThreadingModel"] = "1 | Both";
    }
    EXPECT_EQ(expectedKeys, view.keys);
    EXPECT_EQ(expectedValues, view.values);
}

TEST(Registration, UnregisterRemovesWholeClassKeys)
{
    tarntest::TempDir dir;
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    ASSERT_EQ(S_OK, module.registerServer());
    // Another program adds a subkey of its own below one of our class keys.
    HKEY extra = nullptr;
    // Two levels deep, so that removing the class key takes a recursive delete and not just the
    // removal of the subkeys that registration wrote.
    const std::u16string extraPath = TarnFromUtf8("CLSID\\" + GuidString(CLSID_AVGrabber) + "\\Extra\\Deeper");
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_CLASSES_ROOT, extraPath.c_str(), &extra));
    const char16_t note[] = u"kept by someone else";
    // The size is in bytes and includes the terminator, as REG_SZ data requires; sizeof on the
    // array gives both.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(extra, u"Note", 0, REG_SZ, reinterpret_cast<const BYTE*>(note), sizeof(note)));
    RegCloseKey(extra);

    ASSERT_EQ(S_OK, module.unregisterServer());
    RegistryView view = ReadRegistryFromAnotherProcess();
    for (const TarnFilterClass& cls : kTarnFilterClasses)
        for (const std::string& key : view.keys)
            EXPECT_EQ(std::string::npos, key.find(GuidString(*cls.clsid))) << key;
    // The foreign note must be gone too, as it lay below a class key.
    EXPECT_TRUE(view.values.empty());
}

// Given a registry write that fails part-way, expect the Win32 error as an
// HRESULT and the keys of the entries before it left written.
TEST(Registration, FailedWriteReturnsTheWin32ErrorAndKeepsEarlierKeys)
{
    tarntest::TempDir dir;
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    TarnSetRegistryFaultForTesting(12, ERROR_ACCESS_DENIED);
    // ERROR_ACCESS_DENIED is 5, so the expected result is 0x80070005.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), module.registerServer());
    TarnSetRegistryFaultForTesting(-1, 0);

    RegistryView view = ReadRegistryFromAnotherProcess();
    // The first class must be complete down to its ThreadingModel, and the last must lack even its
    // top key. The classes between are not checked, so the test does not fix where exactly the
    // writing stopped.
    EXPECT_TRUE(view.keys.count(ClassKey(*kTarnFilterClasses[0].clsid) + "\\InprocServer32"));
    EXPECT_TRUE(view.values.count(ClassKey(*kTarnFilterClasses[0].clsid) + "\\InprocServer32 | ThreadingModel"));
    EXPECT_FALSE(view.keys.count(ClassKey(*kTarnFilterClasses[8].clsid)));
}

// After registration by another process, CoCreateInstance loads the module
// from the path the registry names; CoFreeUnusedLibraries unloads it only once
// no object and no factory is left.
TEST(Registration, CoCreateInstanceLoadsTheRegisteredModuleAndUnloadsItWhenUnused)
{
    tarntest::TempDir dir;
    ASSERT_EQ(0, tarntest::RunCommand(tarntest::ToolPath() + " register --module " + tarntest::ModulePath() + " >/dev/null"));
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
    const std::string path = tarntest::ModulePath();
    // The module must not be loaded yet, or the later checks would prove nothing about COM loading
    // it. That is why another process did the registering. GetModuleHandleA takes no reference, so
    // these checks do not keep the module loaded.
    ASSERT_EQ(nullptr, GetModuleHandleA(path.c_str()));

    ComPtr<IBaseFilter> filter;
    HRESULT hr = CoCreateInstance(CLSID_FrameTimeCorrector, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, hr);
    EXPECT_NE(nullptr, GetModuleHandleA(path.c_str()));
    CoFreeUnusedLibraries();
    EXPECT_NE(nullptr, GetModuleHandleA(path.c_str())) << "unloaded while an object lives";

    ComPtr<IClassFactory> factory;
    // Taken while the filter is still alive, so the module always has a holder until the factory
    // is reset. The class differs from the filter's, which shows that the unload decision covers
    // the whole module.
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_AVGrabber, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())));
    filter.Reset();
    CoFreeUnusedLibraries();
    EXPECT_NE(nullptr, GetModuleHandleA(path.c_str())) << "unloaded while a factory lives";

    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_EQ(nullptr, GetModuleHandleA(path.c_str()));
    CoUninitialize();
}

// Pins the exit statuses: 0 for success, 1 when a valid command fails, 2 for wrong usage such as
// no command, an unknown command or an unknown option.
TEST(Tool, ExitStatusAndListing)
{
    tarntest::TempDir dir;
    const std::string tool = tarntest::ToolPath();
    std::string out;
    EXPECT_EQ(0, tarntest::RunCommand(tool + " --help", &out));
    EXPECT_NE(std::string::npos, out.find("usage: tarncap"));
    EXPECT_EQ(0, tarntest::RunCommand(tool + " --version"));
    EXPECT_EQ(2, tarntest::RunCommand(tool + " 2>/dev/null"));
    EXPECT_EQ(2, tarntest::RunCommand(tool + " frobnicate 2>/dev/null"));
    EXPECT_EQ(2, tarntest::RunCommand(tool + " --bogus 2>/dev/null"));

    std::string err;
    // 2>&1 puts the error text into the captured output. A failure must be reported in exactly one
    // line, counted by its newline.
    EXPECT_EQ(1, tarntest::RunCommand(tool + " register --module " + dir.str() + "/missing.so 2>&1", &err));
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;

    // Drops the help text, so that it cannot satisfy the searches in the listing.
    out.clear();
    ASSERT_EQ(0, tarntest::RunCommand(tool + " list", &out));
    for (const TarnFilterClass& cls : kTarnFilterClasses) {
        EXPECT_NE(std::string::npos, out.find(TarnToUtf8(cls.name))) << out;
        EXPECT_NE(std::string::npos, out.find(GuidString(*cls.clsid)));
    }
    EXPECT_NE(std::string::npos, out.find("\"Input\" (input)")) << out;
}

TEST(Tool, RegisterAndUnregisterThroughTheModule)
{
    tarntest::TempDir dir;
    // Here --module stands before the command, while other tests put it after, so both positions
    // have to keep working.
    const std::string tool = tarntest::ToolPath() + " --module " + tarntest::ModulePath();
    ASSERT_EQ(0, tarntest::RunCommand(tool + " register >/dev/null"));
    // Shows that the value was really written; otherwise the zero expected after unregister could
    // pass on a registry that was never filled.
    EXPECT_EQ(1u, ReadRegistryFromAnotherProcess().values.count(ClassKey(CLSID_DiskBuffer) + " | @"));
    ASSERT_EQ(0, tarntest::RunCommand(tool + " unregister >/dev/null"));
    EXPECT_EQ(0u, ReadRegistryFromAnotherProcess().values.count(ClassKey(CLSID_DiskBuffer) + " | @"));
}
