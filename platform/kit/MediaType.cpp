/*
 * Manages what an AM_MEDIA_TYPE owns: a format block in task memory and a reference on pUnk.
 * Copying duplicates the block and adds a reference, and freeing undoes both; the CMediaType class
 * ties these steps to its constructors, assignment and destructor. Its format setters allocate the
 * new block before dropping the old one, so a failed allocation leaves the previous format in
 * place. Blocks must come from CoTaskMemAlloc, because they are released with CoTaskMemFree.
 */
#include "platform/kit/MediaType.h"

#include <cstring>

#include "platform/com/Com.h"

namespace {

// Two empty blocks are equal whatever their pointers hold. If the lengths agree but a pointer is
// null, the blocks match only when both are null, which keeps memcmp away from null.
bool SameFormatBlock(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    if (a.cbFormat != b.cbFormat)
        return false;
    if (a.cbFormat == 0)
        return true;
    if (!a.pbFormat || !b.pbFormat)
        return a.pbFormat == b.pbFormat;
    return std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0;
}

// Overwrites the pointers without freeing them, so it is meant for raw memory or a type that has
// just been freed. Zeroing also sets the GUIDs to GUID_NULL.
void SetEmpty(AM_MEDIA_TYPE& mt)
{
    std::memset(&mt, 0, sizeof(mt));
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 1;
}

}  // namespace

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt)
{
    if (mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    // Length and pointers are reset so that a second call does nothing. The GUIDs and the other
    // fields keep their values.
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    // The contents go first, since their pointers live inside the structure. The structure itself
    // must also be task memory, so this is not for a type on the stack.
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// The target is treated as raw memory: whatever it owned before is not freed, so callers holding a
// live type must free it first.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource)
{
    if (!pmtTarget)
        return E_POINTER;
    if (!pmtSource) {
        SetEmpty(*pmtTarget);
        return E_POINTER;
    }
    *pmtTarget = *pmtSource;
    // The structure assignment has just borrowed the source's block. Clearing the pointer before
    // anything can fail means that freeing the target never frees the source's memory.
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
    // This reference is taken before the block is copied, so a target whose copy failed still has
    // to be freed. CreateMediaType does so through DeleteMediaType.
    if (pmtTarget->pUnk)
        pmtTarget->pUnk->AddRef();
    if (pmtSource->cbFormat == 0)
        return S_OK;
    // A length without a block is a broken type; copying it would read
    // through a null pointer.
    if (!pmtSource->pbFormat)
        return E_POINTER;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (!block)
        return E_OUTOFMEMORY;
    std::memcpy(block, pmtSource->pbFormat, pmtSource->cbFormat);
    pmtTarget->pbFormat = block;
    pmtTarget->cbFormat = pmtSource->cbFormat;
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc)
{
    if (!pSrc)
        return nullptr;
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt)
        return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        DeleteMediaType(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() { SetEmpty(*this); }

CMediaType::CMediaType(const GUID* ptype)
{
    SetEmpty(*this);
    if (ptype)
        majortype = *ptype;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr)
{
    SetEmpty(*this);
    // On failure the object keeps the copied GUIDs and sizes but has no format block. phr is
    // written only then, so the caller must initialise it.
    const HRESULT hr = CopyMediaType(this, &rt);
    if (FAILED(hr) && phr)
        *phr = hr;
}

// The cast selects the AM_MEDIA_TYPE constructor, which makes a deep copy.
CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rt), phr)
{
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& rt)
{
    // The result is dropped here, so a caller that must know whether the format was copied should
    // call Set.
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt)
{
    Set(rt);
    return *this;
}

// Sample size, the fixed-size and compression flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType& rt) const
{
    return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
           SameFormatBlock(*this, rt);
}

HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt)
{
    // Without this test, freeing the target would destroy the source before it is copied.
    if (&rt == this)
        return S_OK;
    FreeMediaType(*this);
    return CopyMediaType(this, &rt);
}

BOOL CMediaType::IsValid() const { return majortype != GUID_NULL; }

void CMediaType::SetType(const GUID* ptype) { majortype = ptype ? *ptype : GUID_NULL; }

void CMediaType::SetSubtype(const GUID* ptype) { subtype = ptype ? *ptype : GUID_NULL; }

void CMediaType::SetFormatType(const GUID* pformattype) { formattype = pformattype ? *pformattype : GUID_NULL; }

ULONG CMediaType::GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }

void CMediaType::SetSampleSize(ULONG sz)
{
    if (sz == 0) {
        SetVariableSize();
        return;
    }
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
}

// lSampleSize keeps its old value, which is why GetSampleSize asks IsFixedSize before reading it.
// After SetSampleSize(4) and then SetSampleSize(0), the field is still 4.
void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

void CMediaType::SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

BOOL CMediaType::SetFormat(const BYTE* pformat, ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    if (!pformat)
        return FALSE;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return FALSE;
    // Copy before freeing: pformat may point into the current block.
    std::memcpy(block, pformat, length);
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = length;
    return TRUE;
}

void CMediaType::ResetFormatBuffer()
{
    if (pbFormat)
        CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

// A block of the right length is reused with its old bytes, while a new one is uninitialised, so
// the caller must fill it. Null means failure only when length is not 0.
BYTE* CMediaType::AllocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    if (pbFormat && cbFormat == length)
        return pbFormat;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = length;
    return block;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    if (pbFormat && cbFormat == length)
        return pbFormat;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    // Copies the shorter of the two lengths. Growing from 40 to 60 bytes keeps 40 and leaves 20
    // uninitialised; shrinking from 60 to 40 keeps the first 40.
    if (pbFormat)
        std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
    ResetFormatBuffer();
    pbFormat = block;
    cbFormat = length;
    return block;
}

void CMediaType::InitMediaType()
{
    // Must precede SetEmpty, which would otherwise wipe the only pointers to the block and to
    // pUnk.
    FreeMediaType(*this);
    SetEmpty(*this);
}

BOOL CMediaType::IsPartiallySpecified() const { return majortype == GUID_NULL || formattype == GUID_NULL; }

// This object is the pattern and pother the type tested: a GUID_NULL here accepts anything, but
// one in pother does not. The format block counts only when the pattern names a format type; an
// empty block then fails against one of 88 bytes.
BOOL CMediaType::MatchesPartial(const CMediaType* pother) const
{
    if (!pother)
        return FALSE;
    if (majortype != GUID_NULL && majortype != pother->majortype)
        return FALSE;
    if (subtype != GUID_NULL && subtype != pother->subtype)
        return FALSE;
    if (formattype != GUID_NULL) {
        if (formattype != pother->formattype)
            return FALSE;
        if (!SameFormatBlock(*this, *pother))
            return FALSE;
    }
    return TRUE;
}
