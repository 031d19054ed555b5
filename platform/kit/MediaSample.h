// CMediaSample: a buffer of an allocator with the properties a sample
// carries (times, media times, flags, actual length, an attached media type,
// a stream id). Its reference count is its own; at the last Release the
// sample clears its properties and goes back to its allocator
// (ReleaseBuffer), which may then hand it out again.
//
// Threads: a sample is used by one thread at a time (the one holding it);
// only the reference count is touched concurrently, and the last Release may
// come from any thread.
#pragma once

#include <atomic>

#include "platform/dshow/DShow.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample2 {
public:
    // pAllocator gets the sample back at its last release; a sample made
    // without one deletes itself then. pBuffer/length: the memory it
    // describes (SetPointer can set it later). Construction cannot fail, so
    // phr is untouched.
    CMediaSample(LPCWSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr, LONG length = 0);
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;
    virtual ~CMediaSample();

    // ---- IUnknown (any thread) ----------------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Points the sample at other memory; the actual length becomes the size.
    // E_POINTER for a null buffer with a non-zero size, E_INVALIDARG for a
    // negative size.
    HRESULT SetPointer(BYTE* ptr, LONG cBytes);

    // ---- IMediaSample (the thread holding the sample) ----------------------
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // S_OK with start and end; VFW_S_NO_STOP_TIME with only a start (the end
    // reported as start + 1); VFW_E_SAMPLE_TIME_NOT_SET without times. Either
    // pointer may be null.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    // Start and end; a start alone; or neither (both null) to clear them.
    // An end without a start is E_POINTER and changes nothing.
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW past the buffer size, E_INVALIDARG below 0.
    STDMETHODIMP SetActualDataLength(LONG lActual) override;
    // A copy (task memory, free with DeleteMediaType) of the attached type;
    // S_FALSE with null when none is attached.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    // Attaches a copy of the type; null detaches.
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    // VFW_E_MEDIA_TIME_NOT_SET when none are set.
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    // Both, or neither (both null) to clear them; one alone is E_POINTER.
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // ---- IMediaSample2 ------------------------------------------------------
    // Fills the first cbProperties bytes of an AM_SAMPLE2_PROPERTIES.
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    // Takes an AM_SAMPLE2_PROPERTIES at least up to dwStreamId; pbBuffer and
    // cbBuffer, when given, must be the sample's own (E_INVALIDARG).
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

protected:
    friend class CBaseAllocator;

    enum {
        Sample_SyncPoint = 0x01,
        Sample_Preroll = 0x02,
        Sample_Discontinuity = 0x04,
        Sample_TypeChanged = 0x08,
        Sample_TimeValid = 0x10,
        Sample_MediaTimeValid = 0x20,
        Sample_TimeDiscontinuity = 0x40,
        Sample_StopValid = 0x100,
        Sample_ValidFlags = 0x1FF
    };

    void SetFlag(DWORD flag, BOOL on) { m_dwFlags = on ? (m_dwFlags | flag) : (m_dwFlags & ~flag); }
    // Back to a fresh sample's properties (called as it returns to its
    // allocator).
    void ClearProperties();

    DWORD m_dwFlags = 0;
    DWORD m_dwTypeSpecificFlags = 0;
    LPBYTE m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    // The allocator's free-list link and membership.
    CMediaSample* m_pNext = nullptr;
    bool m_bFree = false;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;
    DWORD m_dwStreamId = AM_STREAM_MEDIA;

public:
    std::atomic<LONG> m_cRef{0};
};
