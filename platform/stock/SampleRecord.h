// Inside the stock area: what the recording sinks read off a sample they
// take, written once so the test sink and the slow sink record alike.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/dshow/DShow.h"

// 64-bit FNV-1a: the payload checksum the sinks' records carry.
inline ULONGLONG StockFnv1a64(const BYTE* data, size_t length)
{
    ULONGLONG hash = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

// Streaming thread. Fills the fields both sinks' records share (times, media
// times, flags, length, checksum, typeChanged) from sample. Returns the
// attached media type, or null, for the caller to keep or delete.
template <typename Record>
AM_MEDIA_TYPE* ReadStockSampleRecord(IMediaSample* sample, Record& r)
{
    r.timeResult = sample->GetTime(&r.start, &r.stop);
    if (FAILED(r.timeResult))
        r.start = r.stop = 0;
    r.mediaTimeResult = sample->GetMediaTime(&r.mediaStart, &r.mediaStop);
    if (FAILED(r.mediaTimeResult))
        r.mediaStart = r.mediaStop = 0;
    r.syncPoint = sample->IsSyncPoint() == S_OK;
    r.discontinuity = sample->IsDiscontinuity() == S_OK;
    r.preroll = sample->IsPreroll() == S_OK;
    r.actualLength = sample->GetActualDataLength();
    BYTE* data = nullptr;
    // Never read past the buffer, whatever length the sample claims.
    const LONG readable = std::min(r.actualLength, sample->GetSize());
    if (SUCCEEDED(sample->GetPointer(&data)) && data && readable > 0)
        r.checksum = StockFnv1a64(data, static_cast<size_t>(readable));
    else
        r.checksum = StockFnv1a64(nullptr, 0);
    AM_MEDIA_TYPE* type = nullptr;
    const HRESULT typeResult = sample->GetMediaType(&type);
    r.typeChanged = typeResult == S_OK && type ? TRUE : FALSE;
    if (!r.typeChanged && type) {
        // Only an S_OK answer attaches a type.
        DeleteMediaType(type);
        type = nullptr;
    }
    return type;
}
