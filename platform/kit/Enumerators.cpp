/*
 * Walks pins and media types by index, asking the owner for the item at m_Position on each step
 * instead of keeping a copy of the list. The version check therefore comes before any use of the
 * position, which means nothing once the list has changed. Pins have a known count, so skipping
 * them is arithmetic; the end of the types shows only when GetMediaType stops returning S_OK, so
 * they are probed one by one. Pins are handed out with a reference, types as separate allocations.
 */
#include "platform/kit/Enumerators.h"

#include "platform/kit/Filter.h"
#include "platform/kit/MediaType.h"
#include "platform/kit/Pins.h"

// ============================================================================
// CEnumPins
// ============================================================================

CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : CUnknown(NAME("pin enumerator"), nullptr), m_pFilter(pFilter), m_Version(pFilter->GetPinVersion())
{
    // The source's version replaces the one just read from the filter. If the pins changed after
    // Clone checked, the copy is then out of sync like its source, instead of pairing an old
    // position with a new version.
    if (pEnumPins) {
        m_Position = pEnumPins->m_Position;
        m_Version = pEnumPins->m_Version;
    }
    m_pFilter->AddRef();
}

CEnumPins::~CEnumPins()
{
    m_pFilter->Release();
}

STDMETHODIMP CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IEnumPins)
        return GetInterface(static_cast<IEnumPins*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CEnumPins::AreWeOutOfSync() const
{
    return m_pFilter->GetPinVersion() != m_Version;
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched)
{
    if (!ppPins)
        return E_POINTER;
    // Without pcFetched a caller could not learn how many entries were filled. For a single pin
    // the return code alone tells: S_OK for one, S_FALSE for none.
    if (!pcFetched && cPins != 1)
        return E_INVALIDARG;
    if (pcFetched)
        *pcFetched = 0;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG fetched = 0;
    int count = m_pFilter->GetPinCount();
    // A null pin uses up a position but not a slot in ppPins, so the filled entries stay
    // contiguous. With 3 pins, position 1 and cPins 5, two pins are returned, the position ends at
    // 3 and the result is S_FALSE.
    while (fetched < cPins && m_Position < count) {
        CBasePin* pin = m_pFilter->GetPin(m_Position++);
        if (!pin)
            continue;
        ppPins[fetched] = pin;
        pin->AddRef();
        ++fetched;
    }
    if (pcFetched)
        *pcFetched = fetched;
    return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    int count = m_pFilter->GetPinCount();
    // Clamped at 0 because a negative difference would become a huge ULONG. With count 4 and
    // position 3, left is 1: Skip(1) returns S_OK, Skip(2) returns S_FALSE, and both end at
    // position 4.
    ULONG left = static_cast<ULONG>(count > m_Position ? count - m_Position : 0);
    if (cPins > left) {
        m_Position = count;
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset()
{
    m_Position = 0;
    // Taking the current version along with position 0 is what brings an out-of-sync enumerator
    // back into use.
    m_Version = m_pFilter->GetPinVersion();
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    auto* copy = new (std::nothrow) CEnumPins(m_pFilter, this);
    if (!copy)
        return E_OUTOFMEMORY;
    *ppEnum = copy;
    copy->AddRef();
    return S_OK;
}

// ============================================================================
// CEnumMediaTypes
// ============================================================================

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : CUnknown(NAME("media type enumerator"), nullptr), m_pPin(pPin), m_Version(pPin->GetMediaTypeVersion())
{
    if (pEnumMediaTypes) {
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    }
    m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes()
{
    m_pPin->Release();
}

STDMETHODIMP CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IEnumMediaTypes)
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CEnumMediaTypes::AreWeOutOfSync() const
{
    return m_pPin->GetMediaTypeVersion() != m_Version;
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched)
{
    if (!ppMediaTypes)
        return E_POINTER;
    if (!pcFetched && cMediaTypes != 1)
        return E_INVALIDARG;
    if (pcFetched)
        *pcFetched = 0;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG fetched = 0;
    while (fetched < cMediaTypes) {
        CMediaType type;
        // Any result other than S_OK ends the list, failures included. The position has not moved,
        // so a later call asks for the same index again.
        if (m_pPin->GetMediaType(m_Position, &type) != S_OK)
            break;
        AM_MEDIA_TYPE* copy = CreateMediaType(&type);
        if (!copy) {
            // Hand back nothing rather than part of a list the caller cannot tell.
            for (ULONG i = 0; i < fetched; ++i) {
                DeleteMediaType(ppMediaTypes[i]);
                ppMediaTypes[i] = nullptr;
            }
            // The position advanced once per type stored, so this restores where the call began:
            // from 2, three types bring it to 5, and a failure on the fourth takes it back to 2. A
            // retry then starts with the same types.
            m_Position -= static_cast<int>(fetched);
            if (pcFetched)
                *pcFetched = 0;
            return E_OUTOFMEMORY;
        }
        ppMediaTypes[fetched++] = copy;
        ++m_Position;
    }
    if (pcFetched)
        *pcFetched = fetched;
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // Each type is fetched only to learn that it exists. When the list ends early, the steps
    // already taken stand: with 3 types, Skip(5) from position 1 stops at 3 and returns S_FALSE.
    while (cMediaTypes > 0) {
        CMediaType type;
        if (m_pPin->GetMediaType(m_Position, &type) != S_OK)
            return S_FALSE;
        ++m_Position;
        --cMediaTypes;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_Position = 0;
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    auto* copy = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    if (!copy)
        return E_OUTOFMEMORY;
    *ppEnum = copy;
    // This is the caller's reference; the new enumerator also holds its own on the pin, so it does
    // not depend on the one it was cloned from.
    copy->AddRef();
    return S_OK;
}
