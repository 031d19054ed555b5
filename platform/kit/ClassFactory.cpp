/*
 * Creates objects through one table entry and keeps two unrelated counts: references to each
 * factory, which decide when it deletes itself, and server locks, a static count shared by all
 * factories. Creation depends on two answers from the entry's function, the pointer and the
 * HRESULT, and both are checked before the object is queried.
 */
#include "platform/kit/ClassFactory.h"

std::atomic<LONG> CClassFactory::m_cLocked{0};

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(u"Class factory"), m_pTemplate(pTemplate)
{
}

CClassFactory::~CClassFactory() = default;

// Host thread.
STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    // fetch_sub returns the count from before the subtraction, so an old value of 1 gives 0 here.
    // The local copy matters because no member may be read once the object is deleted.
    const LONG remaining = m_cRef.fetch_sub(1) - 1;
    if (remaining == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(remaining > 0 ? remaining : 0);
}

// Host thread.
STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregated object's own IUnknown is the only thing the outer object
    // may hold on to.
    if (pUnkOuter && riid != IID_IUnknown)
        return E_NOINTERFACE;
    if (!m_pTemplate)
        return E_UNEXPECTED;

    HRESULT hr = S_OK;
    CUnknown* pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (!pObj)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // A constructor can report failure only through phr, so a non-null object may still be
    // unusable. No reference has been taken yet, hence the plain delete.
    if (FAILED(hr)) {
        delete pObj;
        return hr;
    }
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, ppv);
    pObj->NonDelegatingRelease();
    return hr;
}

// Host thread.
STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        m_cLocked.fetch_add(1);
    else
        m_cLocked.fetch_sub(1);
    return S_OK;
}
