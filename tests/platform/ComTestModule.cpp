// A tiny in-process server for the COM runtime's tests: one class whose
// objects count themselves, a static class factory with a server lock, and
// the three entry points. DllMain writes "attach" and "detach" lines to the
// file named by TARN_COMTEST_LOG, so that a test can see them even after the
// module is unloaded.
//
// Built without the platform library: it needs only the COM types.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/com/ComBase.h"

#define COMTEST_EXPORT extern "C" __attribute__((visibility("default")))

// {5C3A1E22-8B0F-4C7A-9D41-2F6E0B7A9C13}
DEFINE_GUID(CLSID_ComTestObject, 0x5C3A1E22, 0x8B0F, 0x4C7A, 0x9D, 0x41, 0x2F, 0x6E, 0x0B, 0x7A, 0x9C, 0x13);

namespace {

// Must match the loader's values.
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// A gate a test can close to hold CreateInstance inside the module.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
bool g_gateClosed = false;
bool g_heldInside = false;

void PassGate()
{
    std::unique_lock<std::mutex> lock(g_gateLock);
    if (!g_gateClosed)
        return;
    g_heldInside = true;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return !g_gateClosed; });
    g_heldInside = false;
}

void Log(const char* line)
{
    const char* path = std::getenv("TARN_COMTEST_LOG");
    if (!path)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
}

class TestObject final : public IUnknown {
public:
    TestObject() { g_objects.fetch_add(1); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }

private:
    ~TestObject() { g_objects.fetch_sub(1); }
    std::atomic<ULONG> refs_{0};
};

// Static, as classic servers have it: only objects and the lock keep the
// module loaded, so a test can tell the lock's effect apart.
class TestFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        PassGate();
        auto* object = new (std::nothrow) TestObject;
        if (!object)
            return E_OUTOFMEMORY;
        object->AddRef();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            g_locks.fetch_add(1);
        else
            g_locks.fetch_sub(1);
        return S_OK;
    }
};

TestFactory g_factory;

}  // namespace

COMTEST_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == kProcessAttach)
        Log("attach");
    else if (reason == kProcessDetach)
        Log("detach");
    return TRUE;
}

COMTEST_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (!IsEqualCLSID(clsid, CLSID_ComTestObject)) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

COMTEST_EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }

// Test controls, reached through dlsym while the module is loaded: close the
// gate, wait until a CreateInstance is held at it, open it again.
COMTEST_EXPORT void ComTestCloseGate()
{
    std::lock_guard<std::mutex> lock(g_gateLock);
    g_gateClosed = true;
}

COMTEST_EXPORT void ComTestWaitHeld()
{
    std::unique_lock<std::mutex> lock(g_gateLock);
    g_gateChanged.wait(lock, [] { return g_heldInside; });
}

COMTEST_EXPORT void ComTestOpenGate()
{
    std::lock_guard<std::mutex> lock(g_gateLock);
    g_gateClosed = false;
    g_gateChanged.notify_all();
}
