// Class-factory helpers: CFactoryTemplate, one entry of a module's table of
// creatable classes, and CClassFactory, the IClassFactory handed out for one
// entry. A module may use these or its own.
//
// Threads: host (class-object requests, CreateInstance, LockServer).
#pragma once

#include <atomic>

#include "platform/dshow/DShow.h"
#include "platform/kit/Object.h"

// Builds one object with the outer unknown (null for none); writes a failure
// into *phr. Returns null when it made nothing.
typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called at module load (TRUE) and unload (FALSE).
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    // Registration data of the filter mapper, or null; the kit only carries it.
    const void* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return m_ClsID && IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const
    {
        return m_lpfnNew ? m_lpfnNew(pUnk, phr) : nullptr;
    }
};

class CClassFactory : public IClassFactory, public CBaseObject {
public:
    // pTemplate is kept by pointer (a static table entry). The reference count
    // starts at 0: the caller adds the first reference.
    explicit CClassFactory(const CFactoryTemplate* pTemplate);
    ~CClassFactory() override;

    // Host thread. E_POINTER for a null ppv; IUnknown and IClassFactory.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // Deletes the factory at the last reference.
    STDMETHODIMP_(ULONG) Release() override;

    // Host thread. With an outer object only IID_IUnknown may be asked for
    // (E_NOINTERFACE, nothing made). A create function that fails is
    // answered with its failure (E_OUTOFMEMORY when it made nothing and said
    // nothing); an object it made despite a failure is deleted. Otherwise the
    // new object is queried for riid between a non-delegating AddRef and
    // Release, so a failed query leaves nothing behind.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override;
    // Host thread. TRUE adds a server lock, FALSE drops one.
    STDMETHODIMP LockServer(BOOL fLock) override;

    // Server locks held now (a module's DllCanUnloadNow looks at them).
    static LONG ServerLocks() { return m_cLocked.load(); }
    static BOOL IsLocked() { return m_cLocked.load() > 0; }

    const CFactoryTemplate* Template() const { return m_pTemplate; }

private:
    const CFactoryTemplate* m_pTemplate;
    std::atomic<LONG> m_cRef{0};
    static std::atomic<LONG> m_cLocked;
};
