// Fuzz target for the AVI writer's chunk stream parser: arbitrary seeks and
// writes through the byte-stream path of a writer recording two streams in
// full interleaving mode, with a small split size so splitting runs too.
//
// Input: a sequence of operations. Each starts with one byte:
//   0..63    write the next (byte + 1) bytes (fewer if the input ends)
//   64..127  write the next (16-bit little-endian length) bytes
//   128..191 seek to the next 32-bit little-endian position (STREAM_SEEK_SET)
//   192..255 seek with another origin (must leave the position alone)
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TarnCapture/Capture/TarnAviWriter.h"
#include "TarnCapture/Capture/TarnAviWriterFilter.h"
#include "platform/dshow/DShow.h"

namespace {

std::u16string Directory()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/tarn-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return std::u16string(dir.begin(), dir.end());
}

AM_MEDIA_TYPE VideoType(VIDEOINFOHEADER* info)
{
    *info = VIDEOINFOHEADER{};
    info->AvgTimePerFrame = 400000;
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = 16;
    info->bmiHeader.biHeight = 8;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = 16;
    info->bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_YUY2;
    mt.formattype = FORMAT_VideoInfo;
    mt.cbFormat = sizeof(*info);
    mt.pbFormat = reinterpret_cast<BYTE*>(info);
    return mt;
}

AM_MEDIA_TYPE AudioType(WAVEFORMATEX* wave)
{
    *wave = WAVEFORMATEX{};
    wave->wFormatTag = WAVE_FORMAT_PCM;
    wave->nChannels = 2;
    wave->nSamplesPerSec = 48000;
    wave->wBitsPerSample = 16;
    wave->nBlockAlign = 4;
    wave->nAvgBytesPerSec = 192000;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.cbFormat = sizeof(*wave);
    mt.pbFormat = reinterpret_cast<BYTE*>(wave);
    return mt;
}

uint32_t Read32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HRESULT hr = S_OK;
    auto* writer = static_cast<TarnAviWriter*>(TarnAviWriter::CreateInstance(nullptr, &hr));
    if (!writer)
        return 0;
    IUnknown* identity = nullptr;
    writer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    std::u16string name = Directory() + u"/take.avi";
    writer->SetFileName(name.c_str(), nullptr);
    writer->SetSplitSizeForTesting(64 * 1024);
    VIDEOINFOHEADER info;
    WAVEFORMATEX wave;
    AM_MEDIA_TYPE video = VideoType(&info), audio = AudioType(&wave);
    const AM_MEDIA_TYPE* types[] = {&video, &audio};
    writer->OpenFileWithStreamsForTesting(types, 2, INTERLEAVE_FULL);

    IStream* stream = nullptr;
    writer->Pin()->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
    size_t at = 0;
    while (at < size && stream) {
        const uint8_t op = data[at++];
        if (op < 128) {
            size_t n = op + 1u;
            if (op >= 64) {
                if (size - at < 2)
                    break;
                n = data[at] | (data[at + 1] << 8);
                at += 2;
            }
            n = std::min(n, size - at);
            // A copy of exactly the write's size, so a read past it is caught.
            uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
            if (n)
                std::memcpy(copy, data + at, n);
            ULONG written = 0;
            stream->Write(copy, static_cast<ULONG>(n), &written);
            std::free(copy);
            at += n;
        } else {
            if (size - at < 4)
                break;
            LARGE_INTEGER move;
            move.QuadPart = static_cast<LONGLONG>(Read32(data + at));
            at += 4;
            stream->Seek(move, op < 192 ? STREAM_SEEK_SET : STREAM_SEEK_CUR, nullptr);
        }
    }
    if (stream)
        stream->Release();
    identity->Release();  // finishes the recording
    return 0;
}
