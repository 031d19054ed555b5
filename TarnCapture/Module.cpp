// The module's COM boundary: the four exported entry points, the load and
// unload notification, and the class factory. Everything here works from the
// catalogue and nothing else.
//
// Threads: any host thread (the classes are registered "Both"); DllMain runs
// on the loader's thread.
// Locks: none. The server lock count and the factory reference counts change
// with interlocked operations.

#include <string>

#include "TarnCapture/Catalogue.h"
#include "platform/com/Com.h"
#include "platform/com/FilterMapper.h"
#include "platform/kit/Object.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Shell.h"

#define TARN_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

LONG g_serverLocks = 0;
HMODULE g_module = nullptr;
DWORD g_platformId = 1;

// One per successful DllGetClassObject; counts as an active object, so a live
// factory alone keeps the module loaded.
class CatalogueClassFactory : public CBaseObject, public IClassFactory {
public:
    explicit CatalogueClassFactory(const CatalogueEntry* entry) : CBaseObject(u"CatalogueClassFactory"), entry_(entry) {}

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
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

    // Host thread.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregated object can only hand its inner IUnknown to the outer one.
        if (outer && !IsEqualIID(riid, IID_IUnknown))
            return E_NOINTERFACE;
        HRESULT hr = S_OK;
        CUnknown* object = entry_->create(outer, &hr);
        if (!object)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete object;
            return hr;
        }
        // The add/release pair around the query lets a failed query destroy
        // the object, which then has no reference left.
        object->NonDelegatingAddRef();
        hr = object->NonDelegatingQueryInterface(riid, ppv);
        object->NonDelegatingRelease();
        return hr;
    }

    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            InterlockedIncrement(&g_serverLocks);
        else
            InterlockedDecrement(&g_serverLocks);
        return S_OK;
    }

private:
    ~CatalogueClassFactory() = default;

    const CatalogueEntry* entry_;
    LONG refs_ = 0;
};

// The module's own path as wide characters, or the failure as an HRESULT.
HRESULT GetModulePath(std::u16string* path)
{
    char ansi[MAX_PATH];
    DWORD length = GetModuleFileNameA(g_module, ansi, MAX_PATH);
    if (length == 0)
        return static_cast<HRESULT>(GetLastError() | 0x80070000u);
    WCHAR wide[MAX_PATH];
    int converted = MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, MAX_PATH);
    if (converted == 0)
        return static_cast<HRESULT>(GetLastError() | 0x80070000u);
    *path = wide;
    return S_OK;
}

HRESULT FromRegistryError(LONG error) { return static_cast<HRESULT>(static_cast<uint32_t>(error) | 0x80070000u); }

LONG SetStringValue(HKEY key, const WCHAR* name, const std::u16string& value)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

std::u16string ClassKeyPath(const CLSID& clsid)
{
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return std::u16string(u"CLSID\\") + text;
}

// Writes the class key with its name, and its InprocServer32 subkey with the
// module path and the threading model.
LONG WriteServerKeys(const CatalogueEntry& entry, const std::u16string& modulePath)
{
    HKEY classKey = nullptr;
    LONG error = RegCreateKeyW(HKEY_CLASSES_ROOT, ClassKeyPath(*entry.clsid).c_str(), &classKey);
    if (error != ERROR_SUCCESS)
        return error;
    error = SetStringValue(classKey, nullptr, entry.name);
    HKEY serverKey = nullptr;
    if (error == ERROR_SUCCESS)
        error = RegCreateKeyW(classKey, u"InprocServer32", &serverKey);
    if (error == ERROR_SUCCESS)
        error = SetStringValue(serverKey, nullptr, modulePath);
    if (error == ERROR_SUCCESS)
        error = SetStringValue(serverKey, u"ThreadingModel", u"Both");
    if (serverKey)
        RegCloseKey(serverKey);
    RegCloseKey(classKey);
    return error;
}

// Removes a key with everything below it, subkeys that others added included.
// A key that cannot be opened is skipped.
void DeleteKeyTree(HKEY parent, const WCHAR* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, MAXIMUM_ALLOWED, &key) != ERROR_SUCCESS)
        return;
    for (;;) {
        WCHAR child[MAX_PATH];
        DWORD length = MAX_PATH;
        if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        DeleteKeyTree(key, child);
        // A subkey that cannot be removed would be enumerated forever.
        HKEY check = nullptr;
        if (RegOpenKeyExW(key, child, 0, MAXIMUM_ALLOWED, &check) == ERROR_SUCCESS) {
            RegCloseKey(check);
            break;
        }
    }
    RegCloseKey(key);
    RegDeleteKeyW(parent, name);
}

// Creates the filter mapper (the newer interface first) and lets go of it at
// once: no catalogue entry carries setup data.
HRESULT TouchFilterMapper()
{
    CoInitialize(nullptr);
    IUnknown* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&mapper));
    if (FAILED(hr))
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper));
    // Entries with setup data would be registered with the mapper here.
    if (SUCCEEDED(hr) && mapper)
        mapper->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
    return hr;
}

}  // namespace

// Host thread.
TARN_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    const CatalogueEntry* entry = FindCatalogueEntry(clsid);
    if (!entry)
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) CatalogueClassFactory(entry);
    if (!factory) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppv = static_cast<IClassFactory*>(factory);
    factory->AddRef();
    return S_OK;
}

// Host thread.
TARN_MODULE_EXPORT HRESULT DllCanUnloadNow()
{
    if (InterlockedCompareExchange(&g_serverLocks, 0, 0) > 0 || CBaseObject::ObjectsActive() != 0)
        return S_FALSE;
    return S_OK;
}

// Host thread.
TARN_MODULE_EXPORT HRESULT DllRegisterServer()
{
    std::u16string modulePath;
    HRESULT hr = GetModulePath(&modulePath);
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < g_CatalogueCount; ++i) {
        LONG error = WriteServerKeys(g_Catalogue[i], modulePath);
        if (error != ERROR_SUCCESS)
            return FromRegistryError(error);
    }
    return TouchFilterMapper();
}

// Host thread.
TARN_MODULE_EXPORT HRESULT DllUnregisterServer()
{
    std::u16string modulePath;
    HRESULT hr = GetModulePath(&modulePath);
    if (FAILED(hr))
        return hr;
    hr = TouchFilterMapper();
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < g_CatalogueCount; ++i)
        DeleteKeyTree(HKEY_CLASSES_ROOT, ClassKeyPath(*g_Catalogue[i].clsid).c_str());
    return S_OK;
}

// Loader thread.
TARN_MODULE_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        g_platformId = 1;
        OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof(version);
        if (GetVersionExW(&version))
            g_platformId = version.dwPlatformId;
        g_module = instance;
        InitCatalogue(TRUE);
    } else if (reason == DLL_PROCESS_DETACH) {
        InitCatalogue(FALSE);
    }
    return TRUE;
}
