// CMediaType, an AM_MEDIA_TYPE that owns its format block and its pUnk
// reference, and the free helpers for bare AM_MEDIA_TYPEs. Format blocks
// live in task memory everywhere, so a type copied out of a CMediaType can
// be freed with FreeMediaType / DeleteMediaType by whoever receives it.
//
// Threads: any; a CMediaType is not locked, its owner guards it.
#pragma once

#include "platform/dshow/DShow.h"

class CMediaType : public AM_MEDIA_TYPE {
public:
    // An empty type: GUID_NULL major, sub and format types, fixed-size
    // samples of 1 byte, no format block.
    CMediaType();
    // An empty type with this major type (null: none).
    explicit CMediaType(const GUID* majortype);
    // Copies; when the format block cannot be copied the type is left without
    // one and *phr gets E_OUTOFMEMORY (E_POINTER for a type that claims a
    // format block it has not got).
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
    ~CMediaType();

    CMediaType& operator=(const CMediaType& rt);
    CMediaType& operator=(const AM_MEDIA_TYPE& rt);

    // Equal major type, subtype and format type, and equal format blocks.
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    // Replaces this type with a copy of rt; E_OUTOFMEMORY (this type left
    // without a format block) when the block cannot be copied.
    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);

    // A type with a major type.
    BOOL IsValid() const;

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype);
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* ptype);
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype);

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const;
    // A non-zero size makes the samples fixed-size; 0 makes them variable.
    void SetSampleSize(ULONG sz);
    void SetVariableSize();
    void SetTemporalCompression(BOOL bCompressed);

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }

    // Copies length bytes into the format block, replacing it. FALSE (type
    // unchanged) for no memory, or a null pointer with a non-zero length.
    BOOL SetFormat(const BYTE* pformat, ULONG length);
    // Drops the format block.
    void ResetFormatBuffer();
    // A format block of length bytes (contents undefined unless the size is
    // unchanged, in which case the block is kept as it is); null when out of
    // memory (the old block kept) or for length 0 (the block dropped).
    BYTE* AllocFormatBuffer(ULONG length);
    // Resizes the format block keeping its first bytes; null as above.
    BYTE* ReallocFormatBuffer(ULONG length);

    // Back to the empty type of the default constructor, freeing what it held.
    void InitMediaType();

    // Major type or format type is GUID_NULL.
    BOOL IsPartiallySpecified() const;
    // This type is the pattern: every one of major type, subtype and format
    // type that is set here (not GUID_NULL) must be equal in *pother, and
    // when the format type is set the format blocks must be equal in size and
    // bytes. FALSE for a null pother.
    BOOL MatchesPartial(const CMediaType* pother) const;
};

// Frees what the structure holds (format block, pUnk reference) and leaves
// it with none; the structure itself stays.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType and then the structure itself, which must be task memory
// (as CreateMediaType and IMediaSample::GetMediaType give). Null is allowed.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A copy in task memory, or null when out of memory or the source is bad.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Copies pSrc into *pmtTarget, which must hold nothing that needs freeing.
// On failure the target is a copy without format block: E_OUTOFMEMORY, or
// E_POINTER for null arguments or a source that claims a format block it
// has not got.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
