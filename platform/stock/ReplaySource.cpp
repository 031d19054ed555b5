// The replay capture sources: a filter with one output pin per stream of a
// loaded file, each pin delivering its stream's chunks on a streaming thread
// of its own, timed from the stream's rate as a capture device would time
// them. The AVI parser lives here; the raw DV parser in DvReplaySource.cpp.
// ReplaySource.h says what each pin offers and what its samples carry.
//
// Threads: Load and the setters on the host thread while stopped; state
// changes on the graph thread; each connected pin's streaming thread
// (worker) reads and delivers its chunks; the accessors on any thread.
//
// Lock order: filterLock_ → controlMutex_ → (nothing); ReplayFile's read
// mutex is a leaf taken by the streaming threads alone. The streaming threads
// take the filter lock only through StreamTime and the pins' delivery calls,
// never while they hold controlMutex_; Stop waits for them with neither held.
#include "platform/stock/ReplaySource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/DvReplaySource.h"
#include "platform/stock/StockObjects.h"
#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"

// ---- The loaded file -----------------------------------------------------------

ReplayFile::~ReplayFile()
{
    CloseHandle(handle_);
}

// Host.
HRESULT ReplayFile::Open(LPCOLESTR fileName, std::shared_ptr<ReplayFile>* file)
{
    // Shared for everything: a replay never stands in the way of whoever else
    // uses the file, and a file cut under it shows up as a short read.
    HANDLE handle = CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    ReplayFile* made = new (std::nothrow) ReplayFile(handle, static_cast<ULONGLONG>(size.QuadPart));
    if (!made) {
        CloseHandle(handle);
        return E_OUTOFMEMORY;
    }
    file->reset(made);
    return S_OK;
}

// Any thread.
HRESULT ReplayFile::ReadAt(ULONGLONG offset, void* buffer, DWORD length)
{
    if (offset > size_ || length > size_ - offset)
        return VFW_E_INVALID_FILE_FORMAT;
    std::lock_guard<std::mutex> lock(mutex_);
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN))
        return HRESULT_FROM_WIN32(GetLastError());
    BYTE* at = static_cast<BYTE*>(buffer);
    while (length > 0) {
        DWORD got = 0;
        if (!ReadFile(handle_, at, length, &got, nullptr))
            return HRESULT_FROM_WIN32(GetLastError());
        if (got == 0)
            return VFW_E_INVALID_FILE_FORMAT;
        at += got;
        length -= got;
    }
    return S_OK;
}

// ---- AVI parsing -----------------------------------------------------------------
//
// Only what is needed to deliver the streams is read: the first "hdrl" list
// (one "strl" list per stream: "strh" and "strf"), the first "movi" list's
// bounds and the "idx1" index. Every size is checked against its enclosing
// list and the file before it is used; chunk headers are checked against the
// index when the chunk is delivered.

namespace {

constexpr DWORD kMaxHeaderListBytes = 16u << 20;
constexpr DWORD kMaxIndexBytes = 256u << 20;  // 16 million entries
constexpr LONG kMaxStreams = 100;             // chunk ids carry two decimal digits
constexpr LONG kMaxDimension = 65536;
constexpr DWORD kIndexKeyFrame = 0x10;
constexpr DWORD kIndexList = 0x01;
constexpr REFERENCE_TIME kMaxFrameTime = 10000000000LL;  // 1000 s a frame

constexpr DWORD Fourcc(const char (&text)[5])
{
    return MAKEFOURCC(text[0], text[1], text[2], text[3]);
}

DWORD Le32(const BYTE* p)
{
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
WORD Le16(const BYTE* p)
{
    return static_cast<WORD>(p[0] | p[1] << 8);
}
void PutLe32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// a * b / c, rounded down, for non-negative values whose result fits.
LONGLONG MulDiv(ULONGLONG a, ULONGLONG b, ULONGLONG c)
{
    return static_cast<LONGLONG>(static_cast<unsigned __int128>(a) * b / c);
}

struct Span {
    const BYTE* data;
    size_t size;
};

// One chunk inside a list body held in memory.
struct SubChunk {
    DWORD id;
    DWORD listType;  // for "LIST": its type; else 0
    Span body;       // for "LIST": after the type
};

// Walks the chunks of a list body. A chunk that runs past the body is a
// malformed header list.
class ChunkWalker {
public:
    explicit ChunkWalker(Span body) : body_(body) {}
    // S_OK with the next chunk, S_FALSE at the end, or an error.
    HRESULT Next(SubChunk* chunk)
    {
        if (pos_ + 8 > body_.size)
            return S_FALSE;  // a few stray bytes at the end hold no chunk
        const BYTE* at = body_.data + pos_;
        const DWORD size = Le32(at + 4);
        if (size > body_.size - pos_ - 8)
            return VFW_E_INVALID_FILE_FORMAT;
        chunk->id = Le32(at);
        chunk->listType = 0;
        chunk->body = Span{at + 8, size};
        if (chunk->id == Fourcc("LIST")) {
            if (size < 4)
                return VFW_E_INVALID_FILE_FORMAT;
            chunk->listType = Le32(at + 8);
            chunk->body = Span{at + 12, size - 4};
        }
        pos_ += 8 + size;
        pos_ += (size & 1) && pos_ < body_.size ? 1 : 0;
        return S_OK;
    }

private:
    Span body_;
    size_t pos_ = 0;
};

struct StreamHeaders {
    bool hasHeader = false;
    Span strh{};
    bool hasFormat = false;
    Span strf{};
};

HRESULT ReadStreamList(Span body, StreamHeaders* headers)
{
    ChunkWalker walker(body);
    SubChunk chunk{};
    HRESULT hr;
    while ((hr = walker.Next(&chunk)) == S_OK) {
        if (chunk.id == Fourcc("strh") && !headers->hasHeader) {
            headers->hasHeader = true;
            headers->strh = chunk.body;
        } else if (chunk.id == Fourcc("strf") && !headers->hasFormat) {
            headers->hasFormat = true;
            headers->strf = chunk.body;
        }
    }
    if (FAILED(hr))
        return hr;
    // Up to the sample size field: every writer's strh has at least that.
    if (!headers->hasHeader || headers->strh.size < 48)
        return VFW_E_INVALID_FILE_FORMAT;
    return S_OK;
}

// The frame time of a stream header's scale and rate, checked.
HRESULT FrameTiming(Span strh, ReplayStreamLayout* stream)
{
    const DWORD scale = Le32(strh.data + 20);
    const DWORD rate = Le32(strh.data + 24);
    if (scale == 0 || rate == 0)
        return VFW_E_INVALID_FILE_FORMAT;
    stream->frameTimeNum = ULONGLONG(UNITS) * scale;
    stream->frameTimeDen = rate;
    const LONGLONG frameTime = MulDiv(1, stream->frameTimeNum, stream->frameTimeDen);
    if (frameTime < 1 || frameTime > kMaxFrameTime)
        return VFW_E_INVALID_FILE_FORMAT;
    return S_OK;
}

REFERENCE_TIME AvgTimePerFrame(const ReplayStreamLayout& stream)
{
    return static_cast<REFERENCE_TIME>((stream.frameTimeNum + stream.frameTimeDen / 2) / stream.frameTimeDen);
}

// S_OK with the stream made, S_FALSE for a stream no pin can deliver, or an
// error for a malformed one.
HRESULT MakeVideoStream(const StreamHeaders& h, ReplayStreamLayout* stream)
{
    HRESULT hr = FrameTiming(h.strh, stream);
    if (FAILED(hr))
        return hr;
    if (!h.hasFormat || h.strf.size < sizeof(BITMAPINFOHEADER))
        return VFW_E_INVALID_FILE_FORMAT;
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, h.strf.data, sizeof(bih));
    if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biSize > h.strf.size || bih.biWidth <= 0 ||
        bih.biWidth > kMaxDimension || bih.biHeight == 0 || bih.biHeight < -kMaxDimension ||
        bih.biHeight > kMaxDimension)
        return VFW_E_INVALID_FILE_FORMAT;
    const LONG height = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;

    stream->kind = ReplayKind::Video;
    stream->majortype = MEDIATYPE_Video;
    stream->formattype = FORMAT_VideoInfo;
    if (bih.biCompression == BI_RGB) {
        if (bih.biBitCount == 24)
            stream->subtype = MEDIASUBTYPE_RGB24;
        else if (bih.biBitCount == 32)
            stream->subtype = MEDIASUBTYPE_RGB32;
        else
            return S_FALSE;  // palettes and 16-bit RGB: no subtype here to offer them as
        const ULONGLONG stride = (ULONGLONG(bih.biWidth) * bih.biBitCount / 8 + 3) & ~3ULL;
        const ULONGLONG image = stride * height;
        if (image > kReplayMaxChunkBytes)
            return VFW_E_INVALID_FILE_FORMAT;
        bih.biSizeImage = static_cast<DWORD>(image);
        stream->fixedSize = true;
        stream->sampleSize = bih.biSizeImage;
    } else if (bih.biCompression == BI_BITFIELDS || bih.biCompression == BI_RLE8 || bih.biCompression == BI_RLE4) {
        return S_FALSE;
    } else {
        stream->subtype = FOURCCMap(bih.biCompression);
    }

    // The VIDEOINFOHEADER with the file's bitmap header and whatever follows
    // it in strf (palette or codec data).
    stream->format.assign(offsetof(VIDEOINFOHEADER, bmiHeader) + h.strf.size, 0);
    VIDEOINFOHEADER vih{};
    vih.rcSource = RECT{0, 0, bih.biWidth, height};
    vih.rcTarget = vih.rcSource;
    vih.AvgTimePerFrame = AvgTimePerFrame(*stream);
    std::memcpy(stream->format.data(), &vih, offsetof(VIDEOINFOHEADER, bmiHeader));
    std::memcpy(stream->format.data() + offsetof(VIDEOINFOHEADER, bmiHeader), h.strf.data, h.strf.size);
    std::memcpy(stream->format.data() + offsetof(VIDEOINFOHEADER, bmiHeader), &bih, sizeof(bih));
    return S_OK;
}

HRESULT MakeAudioStream(const StreamHeaders& h, ReplayStreamLayout* stream)
{
    // A plain WAVEFORMAT (16 bytes) is common in files; it has no cbSize.
    if (!h.hasFormat || h.strf.size < 16)
        return VFW_E_INVALID_FILE_FORMAT;
    const BYTE* f = h.strf.data;
    const WORD tag = Le16(f);
    const WORD channels = Le16(f + 2);
    const DWORD samplesPerSec = Le32(f + 4);
    const DWORD avgBytesPerSec = Le32(f + 8);
    const WORD blockAlign = Le16(f + 12);
    if (channels == 0 || samplesPerSec == 0 || avgBytesPerSec == 0 || blockAlign == 0)
        return VFW_E_INVALID_FILE_FORMAT;
    WORD extra = 0;
    if (h.strf.size >= sizeof(WAVEFORMATEX)) {
        extra = Le16(f + 16);
        if (extra > h.strf.size - sizeof(WAVEFORMATEX))
            return VFW_E_INVALID_FILE_FORMAT;
    }

    GUID subtype;
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) {
        subtype = FOURCCMap(tag);
    } else if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // WAVEFORMATEXTENSIBLE: samples, channel mask, then the subformat.
        if (extra < 22)
            return VFW_E_INVALID_FILE_FORMAT;
        std::memcpy(&subtype, f + sizeof(WAVEFORMATEX) + 6, sizeof(GUID));
        if (subtype != FOURCCMap(WAVE_FORMAT_PCM) && subtype != FOURCCMap(WAVE_FORMAT_IEEE_FLOAT))
            return S_FALSE;
    } else {
        return S_FALSE;  // compressed audio: its bytes do not time themselves
    }

    stream->kind = ReplayKind::Audio;
    stream->majortype = MEDIATYPE_Audio;
    stream->subtype = subtype;
    stream->formattype = FORMAT_WaveFormatEx;
    stream->format.assign(sizeof(WAVEFORMATEX) + extra, 0);
    std::memcpy(stream->format.data(), f, std::min<size_t>(h.strf.size, stream->format.size()));
    stream->format[16] = static_cast<BYTE>(extra);
    stream->format[17] = static_cast<BYTE>(extra >> 8);
    stream->fixedSize = true;
    stream->sampleSize = blockAlign;
    stream->avgBytesPerSec = avgBytesPerSec;
    stream->blockAlign = blockAlign;
    return S_OK;
}

HRESULT MakeInterleavedStream(const StreamHeaders& h, ReplayStreamLayout* stream)
{
    HRESULT hr = FrameTiming(h.strh, stream);
    if (FAILED(hr))
        return hr;
    stream->kind = ReplayKind::Interleaved;
    stream->majortype = MEDIATYPE_Interleaved;
    stream->subtype = MEDIASUBTYPE_dvsd;
    stream->formattype = FORMAT_DvInfo;
    stream->fixedSize = true;
    // A DVINFO shorter than its structure is read from the first frame later.
    if (h.hasFormat && h.strf.size >= sizeof(DVINFO))
        stream->format.assign(h.strf.data, h.strf.data + h.strf.size);
    return S_OK;
}

struct Region {
    bool found = false;
    ULONGLONG offset = 0;  // of the body
    ULONGLONG size = 0;
};

bool TwoDigits(DWORD id, LONG* number)
{
    const int a = static_cast<int>(id & 0xFF) - '0';
    const int b = static_cast<int>((id >> 8) & 0xFF) - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9)
        return false;
    *number = a * 10 + b;
    return true;
}

// Whether a chunk of this type belongs to a stream of that kind. Interleaved
// DV comes as "NN__" from the platform's multiplexer, as "NNdc" from others.
bool ChunkTypeFits(ReplayKind kind, DWORD id)
{
    const DWORD type = id >> 16;
    const DWORD dc = Fourcc("00dc") >> 16, db = Fourcc("00db") >> 16, wb = Fourcc("00wb") >> 16,
                any = Fourcc("00__") >> 16;
    if (kind == ReplayKind::Audio)
        return type == wb;
    if (kind == ReplayKind::Interleaved && type == any)
        return true;
    return type == dc || type == db;
}

// Whether a chunk header with that id starts at pos inside the movi list.
HRESULT HeaderAt(ReplayFile& file, ULONGLONG pos, ULONGLONG moviBegin, ULONGLONG moviEnd, DWORD id, bool* matches)
{
    *matches = false;
    if (pos < moviBegin || pos > moviEnd || moviEnd - pos < 8)
        return S_OK;
    BYTE header[8];
    HRESULT hr = file.ReadAt(pos, header, sizeof(header));
    if (FAILED(hr))
        return hr;
    *matches = Le32(header) == id;
    return S_OK;
}

}  // namespace

// Host.
HRESULT ParseAviReplayFile(ReplayFile& file, ReplayLayout* layout)
{
    const ULONGLONG fileSize = file.Size();
    BYTE riff[12];
    if (fileSize < sizeof(riff))
        return VFW_E_UNKNOWN_FILE_TYPE;
    HRESULT hr = file.ReadAt(0, riff, sizeof(riff));
    if (FAILED(hr))
        return hr;
    if (Le32(riff) != Fourcc("RIFF") || Le32(riff + 8) != Fourcc("AVI "))
        return VFW_E_UNKNOWN_FILE_TYPE;
    const ULONGLONG riffEnd = std::min<ULONGLONG>(8 + ULONGLONG(Le32(riff + 4)), fileSize);

    // The top level: where hdrl, movi and idx1 are. A chunk that runs past
    // the file ends the walk (a cut file); what was found before it counts.
    Region hdrl, movi, idx1;
    for (ULONGLONG pos = 12; pos + 8 <= riffEnd;) {
        BYTE header[12];
        hr = file.ReadAt(pos, header, riffEnd - pos >= 12 ? 12 : 8);
        if (FAILED(hr))
            return hr;
        const DWORD id = Le32(header);
        const ULONGLONG size = Le32(header + 4);
        const ULONGLONG body = pos + 8;
        if (size > riffEnd - body)
            break;
        if (id == Fourcc("LIST") && size >= 4) {
            const DWORD type = Le32(header + 8);
            if (type == Fourcc("hdrl") && !hdrl.found)
                hdrl = Region{true, body + 4, size - 4};
            else if (type == Fourcc("movi") && !movi.found)
                movi = Region{true, body + 4, size - 4};
        } else if (id == Fourcc("idx1") && !idx1.found) {
            idx1 = Region{true, body, size};
        }
        pos = body + size + (size & 1);
    }
    if (!hdrl.found || !movi.found || !idx1.found)
        return VFW_E_INVALID_FILE_FORMAT;
    if (hdrl.size > kMaxHeaderListBytes || idx1.size > kMaxIndexBytes)
        return VFW_E_INVALID_FILE_FORMAT;

    // The stream lists.
    std::vector<BYTE> headerBytes(static_cast<size_t>(hdrl.size));
    hr = file.ReadAt(hdrl.offset, headerBytes.data(), static_cast<DWORD>(hdrl.size));
    if (FAILED(hr))
        return hr;
    ReplayLayout parsed;
    std::vector<LONG> streamOf;  // file stream number -> index in parsed.streams, or -1
    std::vector<bool> needsDvInfo;
    {
        ChunkWalker walker(Span{headerBytes.data(), headerBytes.size()});
        SubChunk chunk{};
        while ((hr = walker.Next(&chunk)) == S_OK) {
            if (chunk.id != Fourcc("LIST") || chunk.listType != Fourcc("strl"))
                continue;
            if (static_cast<LONG>(streamOf.size()) >= kMaxStreams)
                return VFW_E_INVALID_FILE_FORMAT;
            StreamHeaders headers;
            hr = ReadStreamList(chunk.body, &headers);
            if (FAILED(hr))
                return hr;
            ReplayStreamLayout stream;
            stream.fileStream = static_cast<LONG>(streamOf.size());
            const DWORD type = Le32(headers.strh.data);
            if (type == Fourcc("vids"))
                hr = MakeVideoStream(headers, &stream);
            else if (type == Fourcc("auds"))
                hr = MakeAudioStream(headers, &stream);
            else if (type == Fourcc("iavs"))
                hr = MakeInterleavedStream(headers, &stream);
            else
                hr = S_FALSE;  // MIDI, text...
            if (FAILED(hr))
                return hr;
            if (hr == S_FALSE) {
                streamOf.push_back(-1);
                ++parsed.skipped;
                continue;
            }
            stream.dataEnd = movi.offset + movi.size;
            streamOf.push_back(static_cast<LONG>(parsed.streams.size()));
            needsDvInfo.push_back(stream.kind == ReplayKind::Interleaved && stream.format.empty());
            parsed.streams.push_back(std::move(stream));
        }
        if (FAILED(hr))
            return hr;
    }
    if (parsed.streams.empty())
        return streamOf.empty() ? VFW_E_INVALID_FILE_FORMAT : VFW_E_UNSUPPORTED_STREAM;

    // The index. Its offsets count from the "movi" code (the usual way) or
    // from the start of the file; the first entry of a known stream tells.
    std::vector<BYTE> index(static_cast<size_t>(idx1.size));
    hr = file.ReadAt(idx1.offset, index.data(), static_cast<DWORD>(idx1.size));
    if (FAILED(hr))
        return hr;
    const size_t entries = index.size() / 16;
    const ULONGLONG moviCode = movi.offset - 4;
    const ULONGLONG moviEnd = movi.offset + movi.size;
    ULONGLONG base = moviCode;
    for (size_t i = 0; i < entries; ++i) {
        const BYTE* e = index.data() + i * 16;
        LONG number;
        if (!TwoDigits(Le32(e), &number) || number >= static_cast<LONG>(streamOf.size()) || (Le32(e + 4) & kIndexList))
            continue;
        bool relative = false, absolute = false;
        hr = HeaderAt(file, moviCode + Le32(e + 8), movi.offset, moviEnd, Le32(e), &relative);
        if (SUCCEEDED(hr) && !relative)
            hr = HeaderAt(file, Le32(e + 8), movi.offset, moviEnd, Le32(e), &absolute);
        if (FAILED(hr))
            return hr;
        if (!relative && !absolute)
            return VFW_E_INVALID_FILE_FORMAT;
        base = relative ? moviCode : 0;
        break;
    }
    for (size_t i = 0; i < entries; ++i) {
        const BYTE* e = index.data() + i * 16;
        const DWORD id = Le32(e);
        const DWORD flags = Le32(e + 4);
        LONG number;
        if ((flags & kIndexList) || !TwoDigits(id, &number) || number >= static_cast<LONG>(streamOf.size()) ||
            streamOf[number] < 0)
            continue;
        ReplayStreamLayout& stream = parsed.streams[streamOf[number]];
        if (!ChunkTypeFits(stream.kind, id))
            continue;  // palette changes and the like
        const ULONGLONG pos = base + Le32(e + 8);
        const DWORD length = Le32(e + 12);
        if (pos < movi.offset || pos > moviEnd || moviEnd - pos < 8 || length > moviEnd - pos - 8 ||
            length > kReplayMaxChunkBytes)
            return VFW_E_INVALID_FILE_FORMAT;
        try {
            stream.chunks.push_back(ReplayChunk{pos, length, id, (flags & kIndexKeyFrame) != 0});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        stream.bytes += length;
        stream.largest = std::max(stream.largest, length);
        if (length > 0 && !(flags & kIndexKeyFrame))
            stream.temporalCompression = true;
    }

    // The first chunk of each stream must be where the index says: a clear
    // error now rather than a stream that fails as it starts.
    for (size_t s = 0; s < parsed.streams.size(); ++s) {
        ReplayStreamLayout& stream = parsed.streams[s];
        auto first = std::find_if(stream.chunks.begin(), stream.chunks.end(),
                                  [](const ReplayChunk& c) { return c.length > 0; });
        if (first == stream.chunks.end()) {
            if (needsDvInfo[s])
                return VFW_E_INVALID_FILE_FORMAT;
            continue;
        }
        BYTE header[8];
        hr = file.ReadAt(first->offset, header, sizeof(header));
        if (FAILED(hr))
            return hr;
        const DWORD size = Le32(header + 4);
        if (Le32(header) != first->id || size > first->length)
            return VFW_E_INVALID_FILE_FORMAT;
        if (needsDvInfo[s]) {
            std::vector<BYTE> frame(size);
            DVINFO info{};
            hr = file.ReadAt(first->offset + 8, frame.data(), size);
            if (FAILED(hr))
                return hr;
            if (!ReadDvInfo(frame.data(), frame.size(), &info))
                return VFW_E_INVALID_FILE_FORMAT;
            stream.format.resize(sizeof(DVINFO));
            std::memcpy(stream.format.data(), &info, sizeof(DVINFO));
        }
        if (stream.kind == ReplayKind::Interleaved)
            stream.sampleSize = stream.largest;
        if (stream.kind == ReplayKind::Video && !stream.chunks.empty()) {
            // The bit rate over the whole stream, for those who read it.
            const LONGLONG duration = MulDiv(stream.chunks.size(), stream.frameTimeNum, stream.frameTimeDen);
            const ULONGLONG rate =
                duration > 0 ? static_cast<ULONGLONG>(MulDiv(stream.bytes, 8 * UNITS, duration)) : 0;
            PutLe32(stream.format.data() + offsetof(VIDEOINFOHEADER, dwBitRate),
                    static_cast<DWORD>(std::min<ULONGLONG>(rate, 0xFFFFFFFFu)));
        }
    }
    *layout = std::move(parsed);
    return S_OK;
}

// ---- The filter ------------------------------------------------------------------

namespace {

class ReplaySourceFilter;

// What a run of one pin may deliver, fixed as the run begins.
struct RunLimits {
    ULONGLONG frameSlots = std::numeric_limits<ULONGLONG>::max();  // video and DV
    REFERENCE_TIME endTime = std::numeric_limits<REFERENCE_TIME>::max();
    ULONGLONG audioBytes = std::numeric_limits<ULONGLONG>::max();
};

class ReplayOutputPin final : public CBaseOutputPin {
public:
    ReplayOutputPin(ReplaySourceFilter* filter, CCritSec* lock, HRESULT* phr, const std::u16string& name,
                    std::shared_ptr<const ReplayStreamLayout> stream, std::shared_ptr<ReplayFile> file);
    ~ReplayOutputPin() override;

    // Graph thread.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // A source needs no quality messages.
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

    // Graph thread: starts this pin's streaming thread for one run.
    HRESULT StartStreaming(const RunLimits& limits);
    // Graph thread: waits for the thread; the caller has released it first.
    void JoinStreaming();
    // Host thread, under the filter lock: a pin of an earlier file, kept
    // until the filter goes (a host may still hold it) but offering nothing.
    void RetireLocked() { retired_ = true; }

    const ReplayStreamLayout& Stream() const { return *stream_; }
    LONGLONG Delivered() const { return delivered_.load(); }
    void ResetDelivered() { delivered_.store(0); }
    // The start of frame slot n.
    REFERENCE_TIME FrameStart(ULONGLONG n) const { return MulDiv(n, stream_->frameTimeNum, stream_->frameTimeDen); }

private:
    HRESULT MakeType(CMediaType* pmt) const;
    void StreamingThread(RunLimits limits);
    // Streaming thread: one chunk read, timed and delivered. S_FALSE: the
    // stream ends here (a limit, or downstream wants no more).
    HRESULT DeliverChunk(const ReplayChunk& chunk, ULONGLONG slot, const RunLimits& limits, bool first,
                         ULONGLONG* audioPos);

    ReplaySourceFilter* source_;  // owns this pin
    std::shared_ptr<const ReplayStreamLayout> stream_;
    std::shared_ptr<ReplayFile> file_;
    bool retired_ = false;
    std::atomic<LONGLONG> delivered_{0};
    std::thread thread_;
};

class ReplaySourceFilter : public CBaseFilter, public IReplaySource {
public:
    ~ReplaySourceFilter() override
    {
        if (!IsStopped() || anyThread_)
            ReplaySourceFilter::Stop();
        TarnStockFilterDestroyed();
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IReplaySource)
            return GetInterface(static_cast<IReplaySource*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // Any thread (pin enumeration).
    int GetPinCount() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        return static_cast<int>(pins_.size());
    }
    CBasePin* GetPin(int n) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[n].get() : nullptr;
    }

    // ---- State changes (graph thread) ---------------------------------------------

    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        const bool fromStopped = IsStopped();
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        if (fromStopped) {
            {
                std::lock_guard<std::mutex> control(controlMutex_);
                stopping_ = false;
            }
            for (auto& pin : pins_)
                pin->ResetDelivered();
            for (auto& pin : pins_) {
                if (!pin->IsConnected())
                    continue;
                anyThread_ = true;
                hr = pin->StartStreaming(LimitsForLocked(*pin));
                if (FAILED(hr)) {
                    StopLocked();
                    return hr;
                }
            }
        }
        Wake();
        return S_OK;
    }

    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Run(tStart);  // pauses first (this Pause) when stopped
        Wake();
        return hr;
    }

    // In steps: release what may block the threads (the stop flag for their
    // waits, the allocators' decommit for GetBuffer), then wait for them.
    STDMETHODIMP Stop() override
    {
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            stopping_ = true;
        }
        controlChanged_.notify_all();
        HRESULT hr = CBaseFilter::Stop();
        JoinAll();
        return hr;
    }

    // ---- IReplaySource ------------------------------------------------------------

    // Host.
    STDMETHODIMP Load(LPCOLESTR fileName) override
    {
        if (!fileName)
            return E_POINTER;
        if (!*fileName)
            return E_INVALIDARG;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        for (auto& pin : pins_)
            if (pin->IsConnected())
                return VFW_E_ALREADY_CONNECTED;

        try {
            return LoadLocked(fileName);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;  // the earlier file and pins are untouched until the end
        }
    }

    // Any thread.
    STDMETHODIMP GetStreamCount(LONG* count) override
    {
        if (!count)
            return E_POINTER;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        *count = static_cast<LONG>(pins_.size());
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP GetStreamInfo(LONG index, ReplayStreamInfo* info) override
    {
        if (!info)
            return E_POINTER;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (index < 0 || index >= static_cast<LONG>(pins_.size()))
            return E_INVALIDARG;
        const ReplayOutputPin& pin = *pins_[index];
        const ReplayStreamLayout& s = pin.Stream();
        *info = ReplayStreamInfo{};
        info->majortype = s.majortype;
        info->subtype = s.subtype;
        info->fileStream = s.fileStream;
        info->samples = static_cast<LONGLONG>(s.chunks.size());
        info->bytes = static_cast<LONGLONG>(s.bytes);
        info->duration = s.kind == ReplayKind::Audio ? MulDiv(s.bytes, UNITS, s.avgBytesPerSec)
                                                     : pin.FrameStart(s.chunks.size());
        info->largestSample = static_cast<LONG>(s.largest);
        return S_OK;
    }

    // Host.
    STDMETHODIMP SetFrameLimit(LONGLONG frames) override
    {
        if (frames < 0)
            return E_INVALIDARG;
        return SetWhileStopped(&frameLimit_, frames);
    }

    // Host.
    STDMETHODIMP SetDurationLimit(REFERENCE_TIME duration) override
    {
        if (duration < 0)
            return E_INVALIDARG;
        return SetWhileStopped(&durationLimit_, duration);
    }

    // Host.
    STDMETHODIMP SetRealTime(BOOL realTime) override { return SetWhileStopped(&realTime_, realTime != FALSE); }

    // Any thread.
    STDMETHODIMP GetDeliveredCount(LONG index, LONGLONG* count) override
    {
        if (!count)
            return E_POINTER;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (index < 0 || index >= static_cast<LONG>(pins_.size()))
            return E_INVALIDARG;
        *count = pins_[index]->Delivered();
        return S_OK;
    }

    // ---- For the pins' streaming threads --------------------------------------------

    bool RealTime() const { return realTime_; }

    // Streaming thread: true when the run goes on.
    bool KeepGoing()
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        return !stopping_;
    }

    // Streaming thread: waits until the stream time reaches due while
    // running (held while paused); false when the run is to end.
    bool WaitUntilDue(REFERENCE_TIME due)
    {
        for (;;) {
            unsigned long seen;
            {
                std::lock_guard<std::mutex> control(controlMutex_);
                if (stopping_)
                    return false;
                seen = wakeCount_;
            }
            const bool running = State() == State_Running;
            REFERENCE_TIME now = 0;
            const bool haveTime = running && SUCCEEDED(StreamTime(now));
            // Without a clock there is nothing to pace against.
            if (running && (!haveTime || now >= due))
                return true;
            std::unique_lock<std::mutex> control(controlMutex_);
            auto changed = [&] { return stopping_ || wakeCount_ != seen; };
            if (running)
                controlChanged_.wait_for(control, std::chrono::microseconds((due - now + 9) / 10), changed);
            else
                controlChanged_.wait(control, changed);
        }
    }

    // Streaming thread: a failure while the graph goes on is the graph's to
    // hear; one caused by the graph stopping is not.
    void ReportFailure(HRESULT hr)
    {
        if (hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED || hr == VFW_E_NOT_CONNECTED || !KeepGoing())
            return;
        NotifyEvent(EC_ERRORABORT, hr, 0);
    }

protected:
    ReplaySourceFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr, bool isDv)
        : CBaseFilter(name, outer, &filterLock_, clsid, phr), isDv_(isDv)
    {
        TarnStockFilterCreated();
    }

private:
    // Host: a setting a run reads as it begins, taken only while stopped.
    template <typename T>
    HRESULT SetWhileStopped(T* field, T value)
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        *field = value;
        return S_OK;
    }

    // Under the filter lock, as a run begins.
    RunLimits LimitsForLocked(const ReplayOutputPin& pin) const
    {
        RunLimits limits;
        REFERENCE_TIME end = durationLimit_ > 0 ? durationLimit_ : std::numeric_limits<REFERENCE_TIME>::max();
        if (frameLimit_ > 0) {
            limits.frameSlots = static_cast<ULONGLONG>(frameLimit_);
            // The audio ends with the first frame stream's last frame.
            for (const auto& other : pins_)
                if (other->Stream().kind != ReplayKind::Audio) {
                    end = std::min(end, other->FrameStart(static_cast<ULONGLONG>(frameLimit_)));
                    break;
                }
        }
        if (pin.Stream().kind == ReplayKind::Audio) {
            if (end != std::numeric_limits<REFERENCE_TIME>::max()) {
                const ULONGLONG bytes = static_cast<ULONGLONG>(MulDiv(end, pin.Stream().avgBytesPerSec, UNITS));
                limits.audioBytes = bytes - bytes % pin.Stream().blockAlign;
            }
        } else if (durationLimit_ > 0) {
            limits.endTime = durationLimit_;
        }
        return limits;
    }

    // Host, under the filter lock, stopped and unconnected.
    HRESULT LoadLocked(LPCOLESTR fileName)
    {
        std::shared_ptr<ReplayFile> file;
        HRESULT hr = ReplayFile::Open(fileName, &file);
        if (FAILED(hr))
            return hr;
        ReplayLayout layout;
        hr = isDv_ ? ParseDvReplayFile(*file, &layout) : ParseAviReplayFile(*file, &layout);
        if (FAILED(hr))
            return hr;

        std::vector<std::unique_ptr<ReplayOutputPin>> made;
        int videos = 0, audios = 0, dvs = 0;
        for (ReplayStreamLayout& stream : layout.streams) {
            int* count = stream.kind == ReplayKind::Video ? &videos : stream.kind == ReplayKind::Audio ? &audios : &dvs;
            std::u16string name = stream.kind == ReplayKind::Video   ? u"Video"
                                  : stream.kind == ReplayKind::Audio ? u"Audio"
                                                                     : u"DV";
            if (++*count > 1) {
                std::string number = std::to_string(*count);
                name += u' ';
                name.append(number.begin(), number.end());
            }
            HRESULT pinResult = S_OK;
            auto shared = std::make_shared<const ReplayStreamLayout>(std::move(stream));
            auto pin = std::make_unique<ReplayOutputPin>(this, &filterLock_, &pinResult, name, shared, file);
            if (FAILED(pinResult))
                return pinResult;
            made.push_back(std::move(pin));
        }
        // Pins of the earlier file stay alive (not listed) while the filter
        // lives: a host may still hold one, and its references are ours.
        retired_.reserve(retired_.size() + pins_.size());  // nothing below throws
        for (auto& pin : pins_) {
            pin->RetireLocked();
            retired_.push_back(std::move(pin));
        }
        pins_ = std::move(made);
        IncrementPinVersion();
        return layout.skipped > 0 ? S_FALSE : S_OK;
    }

    void StopLocked()
    {
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            stopping_ = true;
        }
        controlChanged_.notify_all();
        CBaseFilter::Stop();
    }

    void JoinAll()
    {
        std::vector<ReplayOutputPin*> pins;
        {
            CAutoLock lock(&filterLock_, __FILE__, __LINE__);
            for (auto& pin : pins_)
                pins.push_back(pin.get());
        }
        // Without the filter lock: a thread may need it to finish a delivery.
        for (ReplayOutputPin* pin : pins)
            pin->JoinStreaming();
        anyThread_ = false;
    }

    void Wake()
    {
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            ++wakeCount_;
        }
        controlChanged_.notify_all();
    }

    CCritSec filterLock_;
    const bool isDv_;
    std::vector<std::unique_ptr<ReplayOutputPin>> pins_;
    std::vector<std::unique_ptr<ReplayOutputPin>> retired_;
    // Configuration: changed only while stopped, read as a run begins.
    LONGLONG frameLimit_ = 0;
    REFERENCE_TIME durationLimit_ = 0;
    bool realTime_ = false;
    std::atomic<bool> anyThread_{false};

    std::mutex controlMutex_;
    std::condition_variable controlChanged_;
    bool stopping_ = false;
    unsigned long wakeCount_ = 0;  // bumped by every state change, so no wake is lost
};

class AviReplaySource final : public ReplaySourceFilter {
public:
    AviReplaySource(LPUNKNOWN outer, HRESULT* phr)
        : ReplaySourceFilter(NAME("AVI replay source"), outer, CLSID_TarnAviReplaySource, phr, false)
    {
    }
};

class DvReplaySource final : public ReplaySourceFilter {
public:
    DvReplaySource(LPUNKNOWN outer, HRESULT* phr)
        : ReplaySourceFilter(NAME("DV replay source"), outer, CLSID_TarnDvReplaySource, phr, true)
    {
    }
};

// ---- The pin ---------------------------------------------------------------------

ReplayOutputPin::ReplayOutputPin(ReplaySourceFilter* filter, CCritSec* lock, HRESULT* phr,
                                 const std::u16string& name, std::shared_ptr<const ReplayStreamLayout> stream,
                                 std::shared_ptr<ReplayFile> file)
    : CBaseOutputPin(NAME("replay output"), filter, lock, phr, name.c_str()),
      source_(filter),
      stream_(std::move(stream)),
      file_(std::move(file))
{
}

ReplayOutputPin::~ReplayOutputPin()
{
    JoinStreaming();
}

HRESULT ReplayOutputPin::MakeType(CMediaType* pmt) const
{
    pmt->InitMediaType();
    pmt->SetType(&stream_->majortype);
    pmt->SetSubtype(&stream_->subtype);
    pmt->SetFormatType(&stream_->formattype);
    pmt->SetTemporalCompression(stream_->temporalCompression ? TRUE : FALSE);
    if (stream_->fixedSize)
        pmt->SetSampleSize(stream_->sampleSize);
    else
        pmt->SetVariableSize();
    if (!pmt->SetFormat(stream_->format.data(), static_cast<ULONG>(stream_->format.size())))
        return E_OUTOFMEMORY;
    return S_OK;
}

// Graph thread: exactly the stream's type.
HRESULT ReplayOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (retired_)
        return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType mine;
    HRESULT hr = MakeType(&mine);
    if (FAILED(hr))
        return hr;
    return *pmt == mine ? S_OK : S_FALSE;
}

// Graph thread.
HRESULT ReplayOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0 || retired_)
        return VFW_S_NO_MORE_ITEMS;
    return MakeType(pMediaType);
}

// Graph thread: a few buffers of the largest chunk, or what downstream asks
// for when that is more; fewer for very large frames.
HRESULT ReplayOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp)
        return E_POINTER;
    const LONG needed = static_cast<LONG>(std::max<DWORD>(stream_->largest, 1));
    ALLOCATOR_PROPERTIES request = *pProp;
    request.cBuffers = std::max<LONG>(request.cBuffers, needed > (16 << 20) ? 2 : 4);
    request.cbBuffer = std::max<LONG>(request.cbBuffer, needed);
    if (request.cbAlign <= 0)
        request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cbBuffer < needed || actual.cBuffers < 1)
        return E_FAIL;
    return S_OK;
}

// Graph thread, under the filter lock.
HRESULT ReplayOutputPin::StartStreaming(const RunLimits& limits)
{
    JoinStreaming();  // a thread of an earlier run has ended by now
    try {
        thread_ = std::thread(&ReplayOutputPin::StreamingThread, this, limits);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Graph thread.
void ReplayOutputPin::JoinStreaming()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// Streaming thread (worker): one run, from the first chunk to the end of the
// stream, a limit, a failed delivery or Stop.
void ReplayOutputPin::StreamingThread(RunLimits limits)
{
    ULONGLONG audioPos = 0;
    bool first = true;
    HRESULT hr = S_OK;
    const std::vector<ReplayChunk>& chunks = stream_->chunks;
    for (size_t slot = 0; slot < chunks.size(); ++slot) {
        if (!source_->KeepGoing())
            return;
        hr = DeliverChunk(chunks[slot], slot, limits, first, &audioPos);
        if (hr == S_FALSE)
            break;
        if (FAILED(hr)) {
            source_->ReportFailure(hr);
            return;
        }
        if (hr == S_OK)
            first = false;
    }
    if (hr == S_FALSE && !source_->KeepGoing())
        return;
    DeliverEndOfStream();
}

// Streaming thread. S_OK when delivered, S_FALSE when the stream ends here,
// 2 (a success) when the chunk holds nothing to deliver.
HRESULT ReplayOutputPin::DeliverChunk(const ReplayChunk& chunk, ULONGLONG slot, const RunLimits& limits, bool first,
                                      ULONGLONG* audioPos)
{
    constexpr HRESULT kNothing = 2;
    const bool audio = stream_->kind == ReplayKind::Audio;
    REFERENCE_TIME start = 0;
    if (!audio) {
        start = FrameStart(slot);
        if (slot >= limits.frameSlots || start >= limits.endTime)
            return S_FALSE;
    } else if (*audioPos >= limits.audioBytes) {
        return S_FALSE;
    }
    if (chunk.length == 0)
        return kNothing;  // an empty video chunk is a dropped frame: its slot passes

    // The chunk's own header gives its payload size; the index may count a
    // pad byte, never less than the payload.
    DWORD payload = chunk.length;
    ULONGLONG payloadOffset = chunk.offset;
    if (chunk.id != 0) {
        BYTE header[8];
        HRESULT hr = file_->ReadAt(chunk.offset, header, sizeof(header));
        if (FAILED(hr))
            return hr;
        payload = Le32(header + 4);
        if (Le32(header) != chunk.id || payload > chunk.length)
            return VFW_E_INVALID_FILE_FORMAT;
        payloadOffset = chunk.offset + 8;
    }
    if (payload == 0)
        return kNothing;

    REFERENCE_TIME stop = 0, due = 0;
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (audio) {
        payload = static_cast<DWORD>(std::min<ULONGLONG>(payload, limits.audioBytes - *audioPos));
        start = MulDiv(*audioPos, UNITS, stream_->avgBytesPerSec);
        stop = MulDiv(*audioPos + payload, UNITS, stream_->avgBytesPerSec);
        mediaStart = static_cast<LONGLONG>(*audioPos / stream_->blockAlign);
        mediaStop = static_cast<LONGLONG>((*audioPos + payload) / stream_->blockAlign);
        due = stop;  // a device hands audio over once it has filled the buffer
    } else {
        stop = FrameStart(slot + 1);
        mediaStart = static_cast<LONGLONG>(slot);
        mediaStop = mediaStart + 1;
        due = start;
    }

    if (source_->RealTime()) {
        if (!source_->WaitUntilDue(due))
            return S_FALSE;
    } else if (!source_->KeepGoing()) {
        return S_FALSE;
    }

    IMediaSample* sample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr) || !sample)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    ComPtr<IMediaSample> held = ComPtr<IMediaSample>::Adopt(sample);
    BYTE* data = nullptr;
    if (FAILED(held->GetPointer(&data)) || !data || held->GetSize() < static_cast<LONG>(payload))
        return E_UNEXPECTED;
    hr = file_->ReadAt(payloadOffset, data, payload);
    if (FAILED(hr))
        return hr;
    held->SetActualDataLength(static_cast<LONG>(payload));
    held->SetTime(&start, &stop);
    held->SetMediaTime(&mediaStart, &mediaStop);
    const bool sync = stream_->kind != ReplayKind::Video || chunk.key;  // audio and DV frames stand alone
    held->SetSyncPoint(sync ? TRUE : FALSE);
    held->SetDiscontinuity(first ? TRUE : FALSE);
    hr = Deliver(held.Get());
    held.Reset();
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_FALSE;  // S_FALSE: downstream wants no more
    if (audio)
        *audioPos += payload;
    delivered_.fetch_add(1);
    return S_OK;
}

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_replayRegistered = [] {
    TarnRegisterBuiltinClass(CLSID_TarnAviReplaySource, &CreateStockObject<AviReplaySource>);
    TarnRegisterBuiltinClass(CLSID_TarnDvReplaySource, &CreateStockObject<DvReplaySource>);
    return true;
}();

}  // namespace
