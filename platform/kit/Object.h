// The roots of every kit object: CBaseObject (a name and the module-wide
// count of live objects that DllCanUnloadNow looks at) and CUnknown (COM
// identity with aggregation: IUnknown calls go to the outer object when
// there is one, else to the object itself).
//
// A class built on CUnknown implements its interfaces, puts DECLARE_IUNKNOWN
// in its body so their IUnknown methods go to GetOwner(), and answers its
// interface identifiers in NonDelegatingQueryInterface, passing the rest to
// its base class.
//
// Threads: any. Reference counts and the object count are atomic.
#pragma once

#include <atomic>

#include "platform/com/ComBase.h"

// Object names are wide, like every string here.
typedef WCHAR TCHAR;
typedef const TCHAR* LPCTSTR;
typedef TCHAR* LPTSTR;
#ifndef TEXT
#define TEXT(quote) u##quote
#endif
// An object name (a debug aid only).
#ifndef NAME
#define NAME(quote) TEXT(quote)
#endif

class CBaseObject {
public:
    // pName is kept by pointer (a literal or null).
    explicit CBaseObject(LPCTSTR pName);
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    virtual ~CBaseObject();

    // Kit objects alive in this binary.
    static LONG ObjectsActive();

    LPCTSTR Name() const { return m_pName; }

private:
    LPCTSTR m_pName;
    static std::atomic<LONG> m_cObjects;
};

// IUnknown of an object itself, whatever outer object it may have: what an
// aggregating object holds on to its inner object.
struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) = 0;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() = 0;
    STDMETHOD_(ULONG, NonDelegatingRelease)() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk: the outer object, or null for a standalone object.
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    // The platform's signature; construction cannot fail, so phr is untouched.
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override;

    // Answers IID_IUnknown with the object's non-delegating IUnknown.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    // Deletes the object at the last reference.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // Where the object's IUnknown calls go: the outer object, or the object's
    // own non-delegating IUnknown.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }

protected:
    std::atomic<LONG> m_cRef{0};

private:
    // The object's own IUnknown, forwarding to the NonDelegating methods.
    // A separate little object rather than a cast of INonDelegatingUnknown,
    // so every call goes through a real IUnknown.
    class NonDelegatingIUnknown final : public IUnknown {
    public:
        explicit NonDelegatingIUnknown(CUnknown* object) : m_object(object) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            return m_object->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_object->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_object->NonDelegatingRelease(); }

    private:
        CUnknown* m_object;
    };

    NonDelegatingIUnknown m_nonDelegating{this};
    const LPUNKNOWN m_pUnknown;
};

// Hands out an interface of an object: stores pUnk in *ppv and adds a
// reference through it. E_POINTER for a null ppv.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// IUnknown of a class built on CUnknown: every call goes to the owner.
#define DECLARE_IUNKNOWN                                                          \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override                 \
    {                                                                             \
        return GetOwner()->QueryInterface(riid, ppv);                             \
    }                                                                             \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }       \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
