/*
 * Wraps a block of memory it does not own, together with the properties that travel with it from
 * the code that fills it to the code that reads it. The bits in m_dwFlags say which stored times
 * and which attached type count, so setters change a value and its bit together and the matching
 * getters test the bit first. Whichever thread drops the last reference resets the properties,
 * then gives the sample to its allocator or deletes it. GetProperties and SetProperties move most
 * of this state as one structure, but leave the media times out.
 */
#include "platform/kit/MediaSample.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/kit/Allocator.h"
#include "platform/kit/MediaType.h"

// A negative length counts as 0, and the actual length starts at the full buffer size. The
// reference count starts at 0, so whoever hands the sample out must add the first reference.
CMediaSample::CMediaSample(LPCWSTR, CBaseAllocator* pAllocator, HRESULT*, LPBYTE pBuffer, LONG length)
    : m_pBuffer(pBuffer), m_lActual(length > 0 ? length : 0), m_cbBuffer(length > 0 ? length : 0),
      m_pAllocator(pAllocator)
{
}

// Only the attached type is freed. The buffer belongs to whoever supplied it.
CMediaSample::~CMediaSample()
{
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
}

// Any thread.
STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // IUnknown gets the same pointer as the sample interfaces, because COM compares IUnknown
    // pointers to decide whether two interfaces belong to one object.
    if (riid == IID_IMediaSample || riid == IID_IMediaSample2 || riid == IID_IUnknown) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Any thread.
STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

// Any thread; the last release may come from a thread other than the one
// that got the buffer.
STDMETHODIMP_(ULONG) CMediaSample::Release()
{
    LONG count = m_cRef.load();
    // A release beyond the last one is the caller's bug; it must not hand the
    // sample back twice.
    do {
        // Tested again on each round, because a failed exchange reloads count. If two threads
        // release at a count of 2, one stores 1, and the other fails, reloads 1, stores 0 and does
        // the final work. A plain decrement would take an extra release from 0 to -1.
        if (count <= 0)
            return 0;
    } while (!m_cRef.compare_exchange_weak(count, count - 1));
    // After a successful exchange count still holds the value before the decrement, so 3 here
    // means that 2 references remain.
    if (count - 1 > 0)
        return static_cast<ULONG>(count - 1);

    // Must come before ReleaseBuffer: once the allocator has the sample, another thread may
    // receive it or it may be deleted. For the same reason no member is touched afterwards and the
    // return value is a constant.
    ClearProperties();
    if (m_pAllocator)
        m_pAllocator->ReleaseBuffer(this);  // may delete this sample
    else
        delete this;
    return 0;
}

void CMediaSample::ClearProperties()
{
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    // Clearing the flags is enough to retire the times. Their old values stay in the fields, but
    // GetTime and GetMediaTime refuse them.
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    m_lActual = m_cbBuffer;
}

// The sample neither copies the new memory nor frees the old, so the caller must keep the block
// alive while the sample points to it. Null with size 0 is accepted and leaves the sample without
// a buffer.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes)
{
    if (cBytes < 0)
        return E_INVALIDARG;
    if (!ptr && cBytes > 0)
        return E_POINTER;
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if (!(m_dwFlags & Sample_TimeValid))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart)
        *pTimeStart = m_Start;
    // VFW_S_NO_STOP_TIME is a success code, so a caller that needs a real end must compare with
    // S_OK. A start of 500 alone reports an end of 501.
    if (!(m_dwFlags & Sample_StopValid)) {
        if (pTimeEnd)
            *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    if (pTimeEnd)
        *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if (!pTimeStart) {
        if (pTimeEnd)
            return E_POINTER;
        // An end has no meaning without a start, so both bits go together.
        m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= Sample_TimeValid;
    if (pTimeEnd) {
        m_End = *pTimeEnd;
        m_dwFlags |= Sample_StopValid;
    } else {
        // Drops the end left by an earlier call. Without this, setting 0 to 100 and then a start
        // of 200 alone would report 200 to 100.
        m_dwFlags &= ~Sample_StopValid;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    SetFlag(Sample_SyncPoint, bIsSyncPoint);
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll)
{
    SetFlag(Sample_Preroll, bIsPreroll);
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual)
{
    if (lActual < 0)
        return E_INVALIDARG;
    // Keeps the actual length between 0 and the buffer size. The constructor, SetPointer and
    // SetProperties hold to the same range, so readers can use it as a bound on the buffer.
    if (lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = lActual;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    if (!ppMediaType)
        return E_POINTER;
    *ppMediaType = nullptr;
    if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    // SetMediaType has already rejected a format length without a block, so a failed copy here
    // means that memory ran out.
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType)
{
    if (!pMediaType) {
        if (m_pMediaType) {
            DeleteMediaType(m_pMediaType);
            m_pMediaType = nullptr;
        }
        m_dwFlags &= ~Sample_TypeChanged;
        return S_OK;
    }
    // The copy is made before the old type is freed. On failure the sample keeps its previous type
    // and flag, and a caller may even pass the pointer that GetProperties exposed.
    AM_MEDIA_TYPE* copy = CreateMediaType(pMediaType);
    // CreateMediaType reports failure only as null, so the cause is worked out from the source: a
    // length without a block is a bad argument, anything else is lack of memory.
    if (!copy)
        return pMediaType->cbFormat != 0 && !pMediaType->pbFormat ? E_POINTER : E_OUTOFMEMORY;
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
    m_pMediaType = copy;
    m_dwFlags |= Sample_TypeChanged;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    SetFlag(Sample_Discontinuity, bDiscontinuity);
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!(m_dwFlags & Sample_MediaTimeValid))
        return VFW_E_MEDIA_TIME_NOT_SET;
    if (pTimeStart)
        *pTimeStart = m_MediaStart;
    if (pTimeEnd)
        *pTimeEnd = m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!pTimeStart && !pTimeEnd) {
        m_dwFlags &= ~Sample_MediaTimeValid;
        return S_OK;
    }
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd;
    m_dwFlags |= Sample_MediaTimeValid;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties)
{
    if (cbProperties == 0)
        return S_OK;
    if (!pbProperties)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES props{};
    // The whole structure is built locally and only its leading part is copied out. A caller
    // passing 12 gets the first three DWORDs, with cbData set to 12.
    props.cbData = std::min<DWORD>(cbProperties, sizeof(props));
    // The media-time bit is ours; it has no place among the sample flags.
    props.dwSampleFlags = m_dwFlags & ~static_cast<DWORD>(Sample_MediaTimeValid);
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    props.lActual = m_lActual;
    // The times are copied whether or not they are valid, so the reader must check dwSampleFlags
    // before using them.
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    // This is the sample's own pointer, not a copy as in GetMediaType. The caller must not free
    // it, and it is valid only until the type is changed or the sample is released.
    props.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
    std::memcpy(pbProperties, &props, props.cbData);
    return S_OK;
}

STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties)
{
    if (cbProperties == 0)
        return S_OK;
    if (!pbProperties)
        return E_POINTER;
    // Three sizes the caller's structure may reach: through the stream id, through the type
    // pointer, and through the buffer size. With 8-byte pointers and natural alignment they are
    // 40, 48 and 60, so a caller passing 48 can change the type but skips the buffer check.
    constexpr DWORD kRequired = offsetof(AM_SAMPLE2_PROPERTIES, pMediaType);
    constexpr DWORD kWithType = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);
    constexpr DWORD kWithBuffer = offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) + sizeof(LONG);
    if (cbProperties < kRequired)
        return E_INVALIDARG;
    AM_SAMPLE2_PROPERTIES props{};
    // The caller's bytes need not be aligned for the structure.
    std::memcpy(&props, pbProperties, std::min<DWORD>(cbProperties, sizeof(props)));

    // Check everything before changing anything.
    if (cbProperties >= kWithBuffer && (props.pbBuffer != m_pBuffer || props.cbBuffer != m_cbBuffer))
        return E_INVALIDARG;
    if (props.lActual < 0)
        return E_INVALIDARG;
    if (props.lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    if (cbProperties >= kWithType) {
        if (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
            if (!props.pMediaType)
                return E_POINTER;
            // This is the last step that can fail and the first that changes anything, so an error
            // leaves the sample as it was.
            const HRESULT hr = SetMediaType(props.pMediaType);
            if (FAILED(hr))
                return hr;
        } else {
            // A structure that includes the type field but not the flag detaches the type. A
            // shorter one leaves the type alone.
            SetMediaType(nullptr);
        }
    }
    // Read after the type has been handled, so the bit matches what is now attached. For example,
    // with old flags 0x28 and a short structure carrying 0x11, the type bit 0x08 and the
    // media-time bit 0x20 survive and the result is 0x39.
    const DWORD typeBit = m_dwFlags & Sample_TypeChanged;
    const DWORD kept = m_dwFlags & Sample_MediaTimeValid;
    m_dwFlags = (props.dwSampleFlags & Sample_ValidFlags & ~static_cast<DWORD>(Sample_MediaTimeValid | Sample_TypeChanged)) |
                typeBit | kept;
    m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
    m_lActual = props.lActual;
    m_Start = props.tStart;
    m_End = props.tStop;
    m_dwStreamId = props.dwStreamId;
    return S_OK;
}
