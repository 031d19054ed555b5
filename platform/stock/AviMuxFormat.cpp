// Media types the AVI multiplexer takes, and the stream headers it makes of
// them.
#include "platform/stock/AviMuxFormat.h"

#include <cstring>
#include <limits>
#include <numeric>

namespace {

constexpr REFERENCE_TIME kUnits = 10000000;  // 100-ns units a second
constexpr DWORD kDv5060Bit = 0x200000;       // in dwDVVAuxSrc: set for 50 Hz (625 lines)

// Reads a structure out of a format block that is known to be long enough;
// memcpy since blocks carry no alignment promise.
template <typename T>
T ReadFormat(const AM_MEDIA_TYPE& mt)
{
    T value;
    std::memcpy(&value, mt.pbFormat, sizeof(T));
    return value;
}

// ReadFormat copies without looking at the length, so this check has to pass first. It refuses a
// null block, one shorter than the structure and one above the size limit; both bounds are
// inclusive.
bool HasFormat(const AM_MEDIA_TYPE& mt, ULONG minimum)
{
    return mt.pbFormat && mt.cbFormat >= minimum && mt.cbFormat <= kAviMuxMaxFormatBytes;
}

// scale / rate = atpf / 10^7, both in 32 bits.
void FrameRate(REFERENCE_TIME atpf, DWORD* scale, DWORD* rate)
{
    // Dividing by the common divisor keeps the ratio exact: 400000 gives 1/25, while 333667 shares
    // no factor with 10^7 and gives 333667/10000000. The caller must pass a positive time.
    long long g = std::gcd(static_cast<long long>(atpf), static_cast<long long>(kUnits));
    unsigned long long s = static_cast<unsigned long long>(atpf / g);
    unsigned long long r = static_cast<unsigned long long>(kUnits / g);
    // A frame time of more than 429 s does not reduce into 32 bits: keep
    // the rate in steps of ten until it does.
    while (s > std::numeric_limits<DWORD>::max()) {
        s = (s + 5) / 10;
        r = r > 1 ? r / 10 : 1;
    }
    *scale = static_cast<DWORD>(s);
    *rate = static_cast<DWORD>(r);
}

bool IsUncompressed(const GUID& subtype, DWORD compression)
{
    // BI_RGB is 0, so a header with biCompression left at zero counts as raw whatever its subtype.
    // The answer only picks between "db" and "dc" chunk ids.
    return compression == BI_RGB || compression == BI_BITFIELDS ||
           compression == MAKEFOURCC('Y', 'U', 'Y', '2') || subtype == MEDIASUBTYPE_YUY2;
}

HRESULT DescribeVideo(const AM_MEDIA_TYPE& mt, AviMuxStreamFormat* f)
{
    REFERENCE_TIME atpf;
    BITMAPINFOHEADER bmi;
    ULONG headerBytes;
    // A block too short for its structure matches neither branch and ends up refused, so nothing
    // past its end is read.
    if (mt.formattype == FORMAT_VideoInfo && HasFormat(mt, sizeof(VIDEOINFOHEADER))) {
        auto vih = ReadFormat<VIDEOINFOHEADER>(mt);
        atpf = vih.AvgTimePerFrame;
        bmi = vih.bmiHeader;
        headerBytes = offsetof(VIDEOINFOHEADER, bmiHeader);
    } else if (mt.formattype == FORMAT_VideoInfo2 && HasFormat(mt, sizeof(VIDEOINFOHEADER2))) {
        auto vih = ReadFormat<VIDEOINFOHEADER2>(mt);
        atpf = vih.AvgTimePerFrame;
        bmi = vih.bmiHeader;
        headerBytes = offsetof(VIDEOINFOHEADER2, bmiHeader);
    } else {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The most negative LONG has no positive counterpart, so it is refused before the height is
    // negated below.
    if (atpf <= 0 || bmi.biWidth <= 0 || bmi.biHeight == 0 || bmi.biHeight == std::numeric_limits<LONG>::min())
        return VFW_E_TYPE_NOT_ACCEPTED;

    f->kind = AviMuxStreamKind::Video;
    bool raw = IsUncompressed(mt.subtype, bmi.biCompression);
    f->chunkType[0] = 'd';
    f->chunkType[1] = raw ? 'b' : 'c';
    f->fccType = MAKEFOURCC('v', 'i', 'd', 's');
    f->handler = bmi.biCompression;
    FrameRate(atpf, &f->scale, &f->rate);
    f->width = bmi.biWidth;
    // A negative height marks a top-down picture: -480 becomes 480 here, while the header copied
    // into strf keeps its sign.
    f->height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    f->frameTime = atpf;
    // The bitmap header and whatever follows it (palette, codec data).
    f->strf.assign(mt.pbFormat + headerBytes, mt.pbFormat + mt.cbFormat);
    return S_OK;
}

HRESULT DescribeAudio(const AM_MEDIA_TYPE& mt, AviMuxStreamFormat* f)
{
    if (mt.formattype != FORMAT_WaveFormatEx || !HasFormat(mt, sizeof(WAVEFORMATEX)))
        return VFW_E_TYPE_NOT_ACCEPTED;
    auto wfx = ReadFormat<WAVEFORMATEX>(mt);
    // The extra bytes cbSize announces must be in the block.
    if (sizeof(WAVEFORMATEX) + ULONG{wfx.cbSize} > mt.cbFormat)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // AviMuxChunkDuration divides by the byte rate, and the block size becomes the header's scale,
    // so neither may be zero.
    if (wfx.nChannels == 0 || wfx.nSamplesPerSec == 0 || wfx.nBlockAlign == 0 || wfx.nAvgBytesPerSec == 0)
        return VFW_E_TYPE_NOT_ACCEPTED;

    f->kind = AviMuxStreamKind::Audio;
    f->chunkType[0] = 'w';
    f->chunkType[1] = 'b';
    f->fccType = MAKEFOURCC('a', 'u', 'd', 's');
    f->handler = 0;
    // rate / scale comes out as blocks a second: 176400 / 4 = 44100 for 16-bit stereo at 44.1 kHz.
    f->scale = wfx.nBlockAlign;
    f->rate = wfx.nAvgBytesPerSec;
    f->sampleSize = wfx.nBlockAlign;
    f->blockAlign = wfx.nBlockAlign;
    f->avgBytesPerSec = wfx.nAvgBytesPerSec;
    // Bytes beyond what cbSize announces are left out of the file.
    f->strf.assign(mt.pbFormat, mt.pbFormat + sizeof(WAVEFORMATEX) + wfx.cbSize);
    return S_OK;
}

HRESULT DescribeDv(const AM_MEDIA_TYPE& mt, AviMuxStreamFormat* f)
{
    if (mt.formattype != FORMAT_DvInfo || !HasFormat(mt, sizeof(DVINFO)))
        return VFW_E_TYPE_NOT_ACCEPTED;
    auto dv = ReadFormat<DVINFO>(mt);
    bool fifty = (dv.dwDVVAuxSrc & kDv5060Bit) != 0;

    f->kind = AviMuxStreamKind::InterleavedDv;
    f->chunkType[0] = '_';
    f->chunkType[1] = '_';
    f->fccType = MAKEFOURCC('i', 'a', 'v', 's');
    FOURCCMap map(&mt.subtype);
    // A subtype that is not built on a FOURCC falls back to "dvsd".
    f->handler = map.IsFOURCC() ? map.GetFOURCC() : MAKEFOURCC('d', 'v', 's', 'd');
    // The header keeps the exact 30000/1001 rate; frameTime below is the same period rounded to
    // whole units, 333666.67 to 333667.
    f->scale = fifty ? 1 : 1001;
    f->rate = fifty ? 25 : 30000;
    f->frameTime = fifty ? 400000 : 333667;
    f->width = 720;
    f->height = fifty ? 576 : 480;
    f->strf.assign(mt.pbFormat, mt.pbFormat + sizeof(DVINFO));
    return S_OK;
}

}  // namespace

HRESULT DescribeAviMuxStream(const AM_MEDIA_TYPE& mt, AviMuxStreamFormat* format)
{
    if (!format)
        return E_POINTER;
    // Filled in locally, so a refused type leaves the caller's *format untouched.
    AviMuxStreamFormat f;
    HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
    if (mt.majortype == MEDIATYPE_Video)
        hr = DescribeVideo(mt, &f);
    else if (mt.majortype == MEDIATYPE_Audio)
        hr = DescribeAudio(mt, &f);
    else if (mt.majortype == MEDIATYPE_Interleaved)
        hr = DescribeDv(mt, &f);
    if (FAILED(hr))
        return hr;
    *format = std::move(f);
    return S_OK;
}

FOURCC AviMuxChunkId(int stream, const AviMuxStreamFormat& format)
{
    // Two decimal digits, so stream must be 0 to 99: stream 7 with "wb" gives "07wb".
    return MAKEFOURCC('0' + stream / 10, '0' + stream % 10, format.chunkType[0], format.chunkType[1]);
}

REFERENCE_TIME AviMuxChunkDuration(const AviMuxStreamFormat& format, ULONG bytes)
{
    // Widened before multiplying, since the product soon passes 32 bits; the largest ULONG still
    // fits in 64. At 176400 bytes a second, 4410 bytes last 250000 units (25 ms). Fractions are
    // cut off.
    if (format.kind == AviMuxStreamKind::Audio)
        return static_cast<REFERENCE_TIME>(bytes) * kUnits / format.avgBytesPerSec;
    // A video or DV chunk is one frame, so its size does not matter.
    return format.frameTime;
}
