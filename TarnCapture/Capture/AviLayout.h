// The on-disk records of the AVI files the writer makes: the main header, the
// stream header and the idx1 entry, laid out byte for byte as written (all
// little-endian), and the sizes of the fixed parts of the header.
//
// The records hold only naturally aligned 16- and 32-bit fields, so on a
// little-endian machine their memory is their file image.
#pragma once

#include <bit>
#include <cstddef>

#include "platform/dshow/Formats.h"

static_assert(std::endian::native == std::endian::little, "AVI records are written as their memory image");

// avih body.
struct AviMainHeader {
    DWORD microSecPerFrame;
    DWORD maxBytesPerSec;
    DWORD paddingGranularity;
    DWORD flags;
    DWORD totalFrames;
    DWORD initialFrames;
    DWORD streams;
    DWORD suggestedBufferSize;
    DWORD width;
    DWORD height;
    DWORD reserved[4];
};
static_assert(sizeof(AviMainHeader) == 56);

// strh body. The frame rectangle is four 32-bit values, so this is 64 bytes.
struct AviStreamHeader {
    FOURCC type;
    FOURCC handler;
    DWORD flags;
    WORD priority;
    WORD language;
    DWORD initialFrames;
    DWORD scale;
    DWORD rate;
    DWORD start;
    DWORD length;
    DWORD suggestedBufferSize;
    DWORD quality;
    DWORD sampleSize;
    LONG frameLeft;
    LONG frameTop;
    LONG frameRight;
    LONG frameBottom;
};
static_assert(sizeof(AviStreamHeader) == 64);
static_assert(offsetof(AviStreamHeader, scale) == 20);
static_assert(offsetof(AviStreamHeader, frameLeft) == 48);

// One idx1 entry per chunk written.
struct IndexEntry {
    FOURCC chunkId;
    DWORD flags;
    DWORD offset;  // from the "movi" code
    DWORD length;  // written length less the chunk header
};
static_assert(sizeof(IndexEntry) == 16);

namespace avi {

constexpr FOURCC kRiff = MAKEFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC kAvi = MAKEFOURCC('A', 'V', 'I', ' ');
constexpr FOURCC kList = MAKEFOURCC('L', 'I', 'S', 'T');
constexpr FOURCC kHdrl = MAKEFOURCC('h', 'd', 'r', 'l');
constexpr FOURCC kAvih = MAKEFOURCC('a', 'v', 'i', 'h');
constexpr FOURCC kStrl = MAKEFOURCC('s', 't', 'r', 'l');
constexpr FOURCC kStrh = MAKEFOURCC('s', 't', 'r', 'h');
constexpr FOURCC kStrf = MAKEFOURCC('s', 't', 'r', 'f');
constexpr FOURCC kStrn = MAKEFOURCC('s', 't', 'r', 'n');
constexpr FOURCC kJunk = MAKEFOURCC('J', 'U', 'N', 'K');
constexpr FOURCC kMovi = MAKEFOURCC('m', 'o', 'v', 'i');
constexpr FOURCC kIdx1 = MAKEFOURCC('i', 'd', 'x', '1');
constexpr FOURCC kIx00 = MAKEFOURCC('i', 'x', '0', '0');
constexpr FOURCC kVids = MAKEFOURCC('v', 'i', 'd', 's');
constexpr FOURCC kAuds = MAKEFOURCC('a', 'u', 'd', 's');
constexpr FOURCC kIavs = MAKEFOURCC('i', 'a', 'v', 's');
constexpr FOURCC kDvsd = MAKEFOURCC('d', 'v', 's', 'd');

// Main header flags and index entry flags.
constexpr DWORD kHasIndex = 0x10;
constexpr DWORD kTrustChunkType = 0x800;
constexpr DWORD kKeyFrame = 0x10;

// RIFF header (12) + hdrl list header (12) + avih chunk (8 + 56).
constexpr DWORD kHeaderFixedBytes = 88;
// A stream list without its format: LIST (12) + strh (8 + 64) + strf header
// (8) + strn (8 + 32).
constexpr DWORD kStreamListFixedBytes = 132;
// The JUNK header (8) and the movi list header (12) that close the reserve.
constexpr DWORD kHeaderTrailerBytes = 20;
constexpr DWORD kStreamNameBytes = 32;
constexpr DWORD kChunkHeaderBytes = 8;

}  // namespace avi
