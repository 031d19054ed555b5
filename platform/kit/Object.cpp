/*
 * Counts live objects across the module and runs each object's own IUnknown: a query for it takes
 * a reference through the inner m_nonDelegating, which lands in m_cRef, and the release that
 * brings m_cRef to zero deletes the object.
 */
#include "platform/kit/Object.h"

std::atomic<LONG> CBaseObject::m_cObjects{0};

// Any thread.
CBaseObject::CBaseObject(LPCTSTR pName) : m_pName(pName) { m_cObjects.fetch_add(1); }

CBaseObject::~CBaseObject() { m_cObjects.fetch_sub(1); }

LONG CBaseObject::ObjectsActive() { return m_cObjects.load(); }

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_pUnknown(pUnk ? pUnk : static_cast<LPUNKNOWN>(&m_nonDelegating))
{
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

// Any thread.
STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Handing out GetOwner() here would give an aggregating object its own IUnknown back instead
    // of a hold on this one.
    if (riid == IID_IUnknown)
        return GetInterface(&m_nonDelegating, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Any thread.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

// Any thread.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    // A new object starts at 0, so a holder must add a reference before releasing; 1 gives 0 here
    // and deletes.
    const LONG remaining = m_cRef.fetch_sub(1) - 1;
    if (remaining == 0) {
        // A destructor that hands out and drops a reference to itself must not
        // start a second deletion.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(remaining > 0 ? remaining : 0);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = pUnk;
    // A null pUnk still succeeds, with *ppv set to null.
    if (pUnk)
        pUnk->AddRef();
    return S_OK;
}
