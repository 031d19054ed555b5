// Enumerators over a filter's pins and over a pin's preferred media types.
//
// Each one remembers the version of what it walks (the filter's pin version,
// the pin's type version) when it was made or last reset; once that version
// moves on, Next, Skip and Clone report VFW_E_ENUM_OUT_OF_SYNC until Reset.
// An enumerator holds a reference on its filter or pin, so it may outlive the
// caller's own references.
//
// Threads: any (host or graph); each enumerator is used by one thread at a
// time, as enumerators are.
#pragma once

#include "platform/dshow/DShow.h"
#include "platform/kit/Object.h"

class CBaseFilter;
class CBasePin;

class CEnumPins : public CUnknown, public IEnumPins {
public:
    // Copies the position and version of pEnumPins when given (Clone).
    CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    bool AreWeOutOfSync() const;

    CBaseFilter* m_pFilter;  // referenced through its IUnknown
    int m_Position = 0;
    LONG m_Version;
};

class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
public:
    // Copies the position and version of pEnumMediaTypes when given (Clone).
    CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
    ~CEnumMediaTypes() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Each type handed out is allocated with CreateMediaType; the caller
    // frees it with DeleteMediaType.
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    bool AreWeOutOfSync() const;

    CBasePin* m_pPin;  // referenced through its IUnknown
    int m_Position = 0;
    LONG m_Version;
};
