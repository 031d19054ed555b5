// Class-object resolution: the built-in class table, the registry's
// InprocServer32 keys, and the loaded-module table behind CoGetClassObject,
// CoCreateInstance, CoFreeUnusedLibraries and TarnGetClassObjectFromModule.
//
// Lock order: BuiltinClasses::mutex and LoadedModules::mutex are never held
// together, and neither is held while calling into a module (LoadLibraryW,
// DllGetClassObject, FreeLibrary) or a create function, so a module may call
// back into the runtime from any of them. The one call made under
// LoadedModules::mutex is DllCanUnloadNow, which only reads the module's
// counts: holding the lock there is what keeps a module from being freed
// while another thread is about to call into it.

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/ComInternal.h"
#include "platform/com/FilterMapper.h"
#include "platform/com/RefCounted.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Shell.h"

namespace {

// ---- Built-in classes -------------------------------------------------------

// The factory handed out for a built-in class. The platform library is never
// unloaded, so LockServer has nothing to keep alive and only succeeds.
class BuiltinClassFactory final : public TarnRefCounted<IClassFactory> {
public:
    explicit BuiltinClassFactory(TarnCreateFunction create) : create_(create) {}

    // Any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Any thread.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregated object can only give its inner IUnknown to the outer one.
        if (outer && !IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        return create_(outer, riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    ~BuiltinClassFactory() override = default;

    const TarnCreateFunction create_;
};

struct BuiltinClass {
    CLSID clsid;
    TarnCreateFunction create;
};

struct BuiltinClasses {
    std::mutex mutex;
    std::vector<BuiltinClass> classes;
};

// Built on first use, so that other parts of the platform can register from
// their static initialisers, and never destroyed, so that lookups made while
// the process exits still find it.
BuiltinClasses& Builtins()
{
    static BuiltinClasses& table = *[] {
        auto* created = new BuiltinClasses;
        created->classes.push_back({CLSID_FilterMapper2, &TarnCreateFilterMapper});
        created->classes.push_back({CLSID_FilterMapper, &TarnCreateFilterMapper});
        return created;
    }();
    return table;
}

TarnCreateFunction FindBuiltin(REFCLSID clsid)
{
    BuiltinClasses& table = Builtins();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const BuiltinClass& entry : table.classes)
        if (IsEqualCLSID(entry.clsid, clsid))
            return entry.create;
    return nullptr;
}

HRESULT GetBuiltinClassObject(TarnCreateFunction create, REFIID riid, void** ppv)
{
    auto* factory = new (std::nothrow) BuiltinClassFactory(create);
    if (!factory)
        return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// ---- Loaded modules ---------------------------------------------------------

struct LoadedModule {
    std::u16string path;
    HMODULE handle = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;  // null: the module stays loaded
    int callsInProgress = 0;                  // guarded by LoadedModules::mutex
};

struct LoadedModules {
    std::mutex mutex;
    std::vector<std::unique_ptr<LoadedModule>> modules;
};

LoadedModules& Modules()
{
    static LoadedModules& table = *new LoadedModules;
    return table;
}

// Procedures come back as FARPROC; going through the generic function type
// says the cast to the real signature is intended.
template <typename Proc>
Proc ProcAs(FARPROC proc)
{
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(proc));
}

// Pins the module so that CoFreeUnusedLibraries leaves it alone while a call
// into it is in progress; the matching UnpinModule ends the call.
HRESULT PinModule(const std::u16string& path, LoadedModule** pinned)
{
    LoadedModules& table = Modules();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto& module : table.modules)
            if (module->path == path) {
                ++module->callsInProgress;
                *pinned = module.get();
                return S_OK;
            }
    }

    // Loaded outside the lock: the module's DllMain runs inside LoadLibraryW.
    SetLastError(ERROR_SUCCESS);
    HMODULE handle = LoadLibraryW(path.c_str());
    if (!handle) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : CO_E_DLLNOTFOUND;
    }
    auto getClassObject = ProcAs<LPFNGETCLASSOBJECT>(GetProcAddress(handle, "DllGetClassObject"));
    if (!getClassObject) {
        FreeLibrary(handle);
        return CO_E_ERRORINDLL;
    }
    auto canUnloadNow = ProcAs<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllCanUnloadNow"));

    bool extraLoad = false;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        // Another thread may have loaded the same library meanwhile, under
        // this path or another spelling of it: the module stays counted once.
        auto found = std::find_if(table.modules.begin(), table.modules.end(),
                                  [&](const auto& module) { return module->handle == handle; });
        if (found != table.modules.end()) {
            extraLoad = true;
            ++(*found)->callsInProgress;
            *pinned = found->get();
        } else {
            auto module = std::make_unique<LoadedModule>();
            module->path = path;
            module->handle = handle;
            module->getClassObject = getClassObject;
            module->canUnloadNow = canUnloadNow;
            module->callsInProgress = 1;
            *pinned = module.get();
            table.modules.push_back(std::move(module));
        }
    }
    // The loader counts loads; the entry holds one, so this one goes back.
    if (extraLoad)
        FreeLibrary(handle);
    return S_OK;
}

void UnpinModule(LoadedModule* module)
{
    LoadedModules& table = Modules();
    std::lock_guard<std::mutex> lock(table.mutex);
    --module->callsInProgress;
}

// Asks the module for a class object. The module stays pinned on success
// until the caller's UnpinModule, so that what it handed out can be used
// (CoCreateInstance calls the factory) before the module may go.
HRESULT GetClassObjectFromModule(const std::u16string& path, REFCLSID clsid, REFIID riid, void** ppv,
                                 LoadedModule** pinned)
{
    LoadedModule* module = nullptr;
    HRESULT hr = PinModule(path, &module);
    if (FAILED(hr))
        return hr;
    hr = module->getClassObject(clsid, riid, ppv);
    if (FAILED(hr)) {
        // A module's failure must not leave the caller holding something.
        *ppv = nullptr;
        UnpinModule(module);
        return hr;
    }
    *pinned = module;
    return hr;
}

// ---- Registry ---------------------------------------------------------------

// Longest library path accepted from the registry, in characters.
constexpr DWORD kMaxServerPathChars = 32 * 1024;

// The library named by HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
HRESULT FindInprocServer(REFCLSID clsid, std::u16string* path)
{
    WCHAR clsidText[CHARS_IN_GUID];
    StringFromGUID2(clsid, clsidText, CHARS_IN_GUID);
    const std::u16string keyPath = std::u16string(u"CLSID\\") + clsidText + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const LONG error = TarnQueryRegistryValue(key, nullptr, kMaxServerPathChars * sizeof(WCHAR), &type, &data);
    RegCloseKey(key);

    if (error == ERROR_FILE_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;  // no default value: no server named
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return REGDB_E_READREGDB;
    std::u16string value = TarnRegistryBytesToString(data);
    if (value.empty())
        return REGDB_E_CLASSNOTREG;
    *path = std::move(value);
    return S_OK;
}

}  // namespace

LONG TarnQueryRegistryValue(HKEY key, LPCWSTR name, DWORD maxBytes, DWORD* type, std::vector<BYTE>* data)
{
    DWORD size = 0;
    LONG error = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    for (int attempt = 0; error == ERROR_SUCCESS && attempt < 4; ++attempt) {
        if (size > maxBytes)
            return ERROR_MORE_DATA;
        data->assign(size, 0);
        DWORD got = size;
        error = RegQueryValueExW(key, name, nullptr, type, data->data(), &got);
        if (error == ERROR_SUCCESS) {
            data->resize(std::min<size_t>(got, data->size()));
            return ERROR_SUCCESS;
        }
        if (error == ERROR_MORE_DATA) {
            size = got;
            error = ERROR_SUCCESS;
        }
    }
    return error == ERROR_SUCCESS ? ERROR_MORE_DATA : error;
}

std::u16string TarnRegistryBytesToString(const std::vector<BYTE>& data)
{
    std::u16string text(data.size() / sizeof(WCHAR), u'\0');
    std::copy_n(data.data(), text.size() * sizeof(WCHAR), reinterpret_cast<BYTE*>(text.data()));
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

// ---- Entry points -----------------------------------------------------------
// All of them: any thread (host, graph, streaming, worker).

HRESULT TarnRegisterBuiltinClass(REFCLSID clsid, TarnCreateFunction create)
{
    if (!create)
        return E_INVALIDARG;
    BuiltinClasses& table = Builtins();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const BuiltinClass& entry : table.classes)
        if (IsEqualCLSID(entry.clsid, clsid))
            return CO_E_OBJISREG;
    table.classes.push_back({clsid, create});
    return S_OK;
}

namespace {

// CoGetClassObject's work; *pinned is the module that served the class, if
// one did, pinned until the caller unpins it.
HRESULT ResolveClassObject(REFCLSID clsid, DWORD clsContext, REFIID riid, void** ppv, LoadedModule** pinned)
{
    *ppv = nullptr;
    *pinned = nullptr;
    if ((clsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;

    if (TarnCreateFunction create = FindBuiltin(clsid))
        return GetBuiltinClassObject(create, riid, ppv);

    std::u16string path;
    HRESULT hr = FindInprocServer(clsid, &path);
    if (FAILED(hr))
        return hr;
    return GetClassObjectFromModule(path, clsid, riid, ppv, pinned);
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    LoadedModule* module = nullptr;
    const HRESULT hr = ResolveClassObject(clsid, clsContext, riid, ppv, &module);
    if (module)
        UnpinModule(module);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    LoadedModule* module = nullptr;
    HRESULT hr = ResolveClassObject(clsid, clsContext, IID_IClassFactory, reinterpret_cast<void**>(&factory), &module);
    if (SUCCEEDED(hr) && !factory)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(outer, riid, ppv);
        factory->Release();
        if (FAILED(hr))
            *ppv = nullptr;
    }
    // Pinned across the factory's use: a module whose factory does not keep
    // it loaded is not freed under the call.
    if (module)
        UnpinModule(module);
    return hr;
}

HRESULT TarnGetClassObjectFromModule(LPCWSTR modulePath, REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (!modulePath || !modulePath[0])
        return E_INVALIDARG;
    LoadedModule* module = nullptr;
    const HRESULT hr = GetClassObjectFromModule(modulePath, clsid, riid, ppv, &module);
    if (module)
        UnpinModule(module);
    return hr;
}

void CoFreeUnusedLibraries()
{
    LoadedModules& table = Modules();
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto keep = std::stable_partition(table.modules.begin(), table.modules.end(), [](const auto& module) {
            return module->callsInProgress > 0 || !module->canUnloadNow || module->canUnloadNow() != S_OK;
        });
        for (auto it = keep; it != table.modules.end(); ++it)
            unload.push_back((*it)->handle);
        table.modules.erase(keep, table.modules.end());
    }
    // Out of the table first, so a thread that asks for the module again now
    // loads it afresh; the loader's count keeps the two loads apart.
    for (HMODULE handle : unload)
        FreeLibrary(handle);
}
