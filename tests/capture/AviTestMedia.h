// Media types, chunks and a counting owner for the tests of the AVI file
// object. Format blocks live in buffers of exactly their size, so that a read
// past one is caught by AddressSanitizer.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriterThread.h"
#include "core/String.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Types.h"

namespace avitest {

// A media type with a format block of its own.
struct OwnedType {
    AM_MEDIA_TYPE mt{};
    std::shared_ptr<std::vector<BYTE>> format;

    const AM_MEDIA_TYPE& get() const { return mt; }
    // Cut the format block to length bytes, in a buffer of exactly that size.
    OwnedType Truncated(size_t length) const
    {
        OwnedType copy = *this;
        copy.format = std::make_shared<std::vector<BYTE>>(format->begin(), format->begin() + length);
        copy.mt.pbFormat = copy.format->empty() ? nullptr : copy.format->data();
        copy.mt.cbFormat = static_cast<ULONG>(length);
        return copy;
    }
};

inline OwnedType MakeType(const GUID& major, const GUID& subtype, const GUID& formatType, const void* format,
                          size_t size)
{
    OwnedType t;
    t.mt.majortype = major;
    t.mt.subtype = subtype;
    t.mt.formattype = formatType;
    t.format = std::make_shared<std::vector<BYTE>>(size);
    if (size)
        std::memcpy(t.format->data(), format, size);
    t.mt.pbFormat = size ? t.format->data() : nullptr;
    t.mt.cbFormat = static_cast<ULONG>(size);
    return t;
}

inline BITMAPINFOHEADER Bitmap(LONG width, LONG height, WORD bitCount, DWORD compression)
{
    BITMAPINFOHEADER b{};
    b.biSize = sizeof(BITMAPINFOHEADER);
    b.biWidth = width;
    b.biHeight = height;
    b.biPlanes = 1;
    b.biBitCount = bitCount;
    b.biCompression = compression;
    b.biSizeImage = static_cast<DWORD>(width * (height < 0 ? -height : height) * bitCount / 8);
    return b;
}

inline OwnedType VideoInfoType(const GUID& subtype, LONG width, LONG height, WORD bitCount, DWORD compression,
                               REFERENCE_TIME avgTimePerFrame)
{
    VIDEOINFOHEADER info{};
    info.AvgTimePerFrame = avgTimePerFrame;
    info.bmiHeader = Bitmap(width, height, bitCount, compression);
    return MakeType(MEDIATYPE_Video, subtype, FORMAT_VideoInfo, &info, sizeof(info));
}

// 'dvsd' video, 720x576, 25 frames a second.
inline OwnedType DvVideoType()
{
    OwnedType t = VideoInfoType(MEDIASUBTYPE_dvsd, 720, 576, 24, MAKEFOURCC('d', 'v', 's', 'd'), 400000);
    return t;
}

inline OwnedType Yuy2Type(LONG width, LONG height, REFERENCE_TIME avgTimePerFrame = 400000)
{
    return VideoInfoType(MEDIASUBTYPE_YUY2, width, height, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), avgTimePerFrame);
}

inline OwnedType VideoInfo2Type(LONG width, LONG height, REFERENCE_TIME avgTimePerFrame)
{
    VIDEOINFOHEADER2 info{};
    info.AvgTimePerFrame = avgTimePerFrame;
    info.bmiHeader = Bitmap(width, height, 16, MAKEFOURCC('Y', 'U', 'Y', '2'));
    return MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, &info, sizeof(info));
}

inline WAVEFORMATEX Wave(DWORD samplesPerSec, WORD channels, WORD bits)
{
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = samplesPerSec;
    w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.nAvgBytesPerSec = samplesPerSec * w.nBlockAlign;
    w.wBitsPerSample = bits;
    w.cbSize = 0;
    return w;
}

// PCM with an 18-byte format block (48 kHz 16-bit stereo by default).
inline OwnedType PcmType(DWORD samplesPerSec = 48000, WORD channels = 2, WORD bits = 16)
{
    WAVEFORMATEX w = Wave(samplesPerSec, channels, bits);
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, &w, sizeof(w));
}

// An audio type whose format block is extra bytes longer than WAVEFORMATEX.
inline OwnedType PcmTypeWithExtra(size_t extra)
{
    WAVEFORMATEX w = Wave(48000, 2, 16);
    w.cbSize = static_cast<WORD>(extra);
    std::vector<BYTE> block(sizeof(w) + extra, 0x5A);
    std::memcpy(block.data(), &w, sizeof(w));
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, block.data(), block.size());
}

inline OwnedType DvInterleavedType(bool fiftyFields)
{
    DVINFO info{};
    info.dwDVAAuxSrc = 0xD1C030C0;
    info.dwDVVAuxSrc = fiftyFields ? 0xFF20FFFF : 0xFF00FFFF;
    return MakeType(MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, &info, sizeof(info));
}

// The payload byte at position i of a chunk made with seed.
inline BYTE PatternByte(uint32_t seed, size_t i) { return static_cast<BYTE>(seed * 31u + i * 7u + (i >> 8)); }

// A RIFF chunk: id, size field = payload bytes, the payload. Exactly
// 8 + payload bytes long (no pad byte).
inline std::vector<BYTE> MakeChunk(const char* id, size_t payload, uint32_t seed = 0)
{
    std::vector<BYTE> chunk(8 + payload);
    std::memcpy(chunk.data(), id, 4);
    DWORD size = static_cast<DWORD>(payload);
    std::memcpy(chunk.data() + 4, &size, 4);
    for (size_t i = 0; i < payload; ++i)
        chunk[8 + i] = PatternByte(seed, i);
    return chunk;
}

// Counts file errors; the writer thread reports too.
class CountingOwner final : public IAviFileOwner {
public:
    void OnFileError() override { errors.fetch_add(1); }
    std::atomic<int> errors{0};
};

inline String WidePath(const std::filesystem::path& path) { return String(path.u16string()); }

// Opens a file and prepares it with the given streams, the way the writer
// object does for the first file of a recording. false when a type was refused.
inline bool OpenWithStreams(TarnAviWriterThread& file, const std::filesystem::path& path, IAviFileOwner* owner,
                            const std::vector<OwnedType>& types, bool startWriter = true)
{
    if (!file.Open(WidePath(path), owner))
        return false;
    file.ResetMainHeader();
    bool accepted = true;
    for (const OwnedType& t : types)
        accepted = file.AddStream(t.get(), nullptr) && accepted;
    file.PrepareHeaderSpace();
    if (startWriter)
        file.StartWriter();
    return accepted;
}

inline void Write(TarnAviWriterThread& file, DWORD stream, const std::vector<BYTE>& chunk, bool key = false,
                  REFERENCE_TIME time = 0)
{
    file.WriteChunk(stream, chunk.data(), static_cast<DWORD>(chunk.size()), key, time);
}

inline void Queue(TarnAviWriterThread& file, DWORD stream, const std::vector<BYTE>& chunk, LONGLONG position = 0,
                  bool key = false)
{
    file.QueueChunk(stream, chunk.data(), static_cast<DWORD>(chunk.size()), position, key);
}

}  // namespace avitest
