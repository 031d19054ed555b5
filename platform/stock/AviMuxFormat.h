// What the AVI multiplexer makes of one input's media type: whether it takes
// it, the chunk id type, and the stream header and format block of the AVI
// file it writes in full interleaving. Checked once at connection and again
// when a run starts, so a format block shorter than its structure, a zero
// rate or a size that cannot be right is refused before any sample comes.
//
// Threads: any (pure functions of the type).
#pragma once

#include <vector>

#include "platform/dshow/DShow.h"

enum class AviMuxStreamKind { Video, Audio, InterleavedDv };

struct AviMuxStreamFormat {
    AviMuxStreamKind kind = AviMuxStreamKind::Video;
    char chunkType[2] = {'d', 'c'};  // "db", "dc", "wb" or "__"
    FOURCC fccType = 0;               // "vids", "auds" or "iavs"
    FOURCC handler = 0;
    DWORD scale = 1;
    DWORD rate = 1;
    DWORD sampleSize = 0;  // audio: nBlockAlign
    LONG width = 0;        // video: biWidth, |biHeight|
    LONG height = 0;
    REFERENCE_TIME frameTime = 0;  // video and DV: duration of one chunk
    WORD blockAlign = 0;           // audio
    DWORD avgBytesPerSec = 0;      // audio
    std::vector<BYTE> strf;        // the format block written into the file
};

// Largest format block taken; more is not a header any player reads.
constexpr ULONG kAviMuxMaxFormatBytes = 64 * 1024;

// S_OK with *format filled in, or VFW_E_TYPE_NOT_ACCEPTED.
HRESULT DescribeAviMuxStream(const AM_MEDIA_TYPE& mt, AviMuxStreamFormat* format);

// The four-character id of stream n's chunks ("00dc", "01wb"...).
FOURCC AviMuxChunkId(int stream, const AviMuxStreamFormat& format);

// 100-ns units a chunk of `bytes` payload bytes lasts.
REFERENCE_TIME AviMuxChunkDuration(const AviMuxStreamFormat& format, ULONG bytes);
