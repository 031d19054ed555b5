// The stock AVI multiplexer between harness sources and a recording sink of
// our own: pins as inputs connect, the types it takes, one chunk per sample
// in the sample modes, and in full interleaving the AVI byte stream written
// through the sink's IStream, read back with our AVI reader and, through the
// real graph manager, with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Stream.h"
#include "platform/dshow/DShow.h"
#include "platform/graph/GraphObjects.h"
#include "platform/kit/Kit.h"
#include "platform/stock/AviMux.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/AviReader.h"
#include "tests/support/Ffprobe.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using tarntest::HarnessSource;
using tarntest::PushedSample;

// REFERENCE_TIME counts units of 100 ns, so a frame lasts 40 ms and 10000000 / 400000 gives the
// rate.
constexpr REFERENCE_TIME kFrame = 400000;  // 25 frames a second

// ---- Media types -------------------------------------------------------------

CMediaType VideoType(const GUID& subtype, DWORD compression, LONG width, LONG height, WORD bits,
                     REFERENCE_TIME frameTime = kFrame)
{
    // Starting from zero leaves the source and target rectangles empty and the bit rate at 0; only
    // the fields set below differ between the types the tests build.
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = frameTime;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bits;
    vih.bmiHeader.biCompression = compression;
    // Rows are counted without padding. The default RGB24 type has 16 * 3 = 48 bytes a row,
    // already a multiple of 4, and 16 * 8 * 24 / 8 = 384 bytes a frame, the size the sample mode
    // test pushes.
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * bits / 8);
    std::vector<BYTE> block(sizeof(vih));
    std::memcpy(block.data(), &vih, sizeof(vih));
    return tarntest::MakeMediaType(MEDIATYPE_Video, subtype, FORMAT_VideoInfo, block);
}

CMediaType Rgb24Type(LONG width = 16, LONG height = 8) { return VideoType(MEDIASUBTYPE_RGB24, BI_RGB, width, height, 24); }
CMediaType MjpgType() { return VideoType(MEDIASUBTYPE_MJPG, MAKEFOURCC('M', 'J', 'P', 'G'), 32, 16, 24); }

// biPlanes and biSizeImage stay zero here, and the type table still expects this type to be
// accepted.
CMediaType VideoInfo2Type()
{
    VIDEOINFOHEADER2 vih{};
    vih.AvgTimePerFrame = kFrame;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = 32;
    vih.bmiHeader.biHeight = 16;
    vih.bmiHeader.biBitCount = 16;
    vih.bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
    std::vector<BYTE> block(sizeof(vih));
    std::memcpy(block.data(), &vih, sizeof(vih));
    return tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, block);
}

// The derived fields must agree with each other, as they end up in the stream header. The defaults
// give a block of 1 * 16 / 8 = 2 bytes and 8000 * 2 = 16000 bytes a second. cbSize stays 0: no
// extra bytes follow the structure.
CMediaType PcmType(DWORD rate = 8000, WORD channels = 1, WORD bits = 16)
{
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    std::vector<BYTE> block(sizeof(wfx));
    std::memcpy(block.data(), &wfx, sizeof(wfx));
    return tarntest::MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, block);
}

CMediaType DvType()
{
    DVINFO dv{};
    dv.dwDVVAuxSrc = 0x200000;  // 50 Hz
    std::vector<BYTE> block(sizeof(dv));
    std::memcpy(block.data(), &dv, sizeof(dv));
    return tarntest::MakeMediaType(MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, block);
}

// Edits the format block of a copy of mt.
template <typename T, typename F>
CMediaType WithFormat(CMediaType mt, F edit)
{
    // The structure is copied out, edited and copied back, so the block needs no particular
    // alignment. The block must hold at least sizeof(T) bytes. T has to be named at the call,
    // since no argument reveals it.
    T value;
    std::memcpy(&value, mt.Format(), sizeof(T));
    edit(value);
    std::memcpy(mt.Format(), &value, sizeof(T));
    return mt;
}

// Keeps the first bytes of the format block and drops the rest; bytes must not exceed the present
// length. The copy is made first because SetFormat may replace the very storage that Format()
// points into.
CMediaType Truncated(CMediaType mt, ULONG bytes)
{
    std::vector<BYTE> block(mt.Format(), mt.Format() + bytes);
    mt.SetFormat(block.data(), bytes);
    return mt;
}

// The step of 7 is odd, so the values repeat only after 256 bytes and a shifted payload does not
// compare equal. Seeds differ in the first byte already: seed 0 starts 1, 8, 15 and seed 1 starts
// 32, 39, 46.
std::vector<BYTE> Pattern(size_t size, int seed)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(seed * 31 + i * 7 + 1);
    return bytes;
}

std::string Fourcc(const BYTE* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// Reads little-endian, as RIFF stores its sizes. The top byte is widened to unsigned before the
// shift, because shifting it as an int could reach the sign bit.
uint32_t U32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// ---- The recording sink ---------------------------------------------------------------
//
// A renderer whose input pin records every sample (the chunk the sample
// holds, read as header + actual length + pad from the buffer, never past
// its size) and offers IStream: each write lands at the position of the
// last seek, in an image of the file and, when a path is set, in a real file.

struct ChunkSample {
    std::vector<BYTE> chunk;  // 8 + actual + pad bytes from the buffer start
    // Kept apart from the chunk because the length the multiplexer reports covers the payload
    // alone, without the 8 header bytes and the pad byte.
    LONG actual = 0;
    bool sync = false;
    bool discontinuity = false;
    // Start and stop mean something only when this holds a success code, so the tests check it
    // before the times.
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0, stop = 0;
};

// Notes where a write landed and how large it was; the bytes themselves go to the sink's image.
// The tests use it to check block sizes, the order of writes and that the headers come last.
struct StreamWrite {
    ULONGLONG position;
    ULONG size;
    bool seeked;  // a Seek came since the previous write
};

class RecordingSink;

// One object is both the input pin and the stream that the multiplexer asks it for. It keeps no
// records of its own: samples, writes and the stream position live in the sink under the sink's
// mutex, because calls arrive from several threads.
class RecordingPin final : public CBaseInputPin, public IStream {
public:
    RecordingPin(RecordingSink* sink, CCritSec* lock);

    // Both bases derive from IUnknown. This macro supplies the one implementation that serves
    // them, handing interface queries on to NonDelegatingQueryInterface.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        // S_FALSE is a refusal too: the base classes go on only with S_OK. Nothing but an AVI byte
        // stream is taken.
        return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_Avi ? S_OK : S_FALSE;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP EndOfStream() override;
    // S_FALSE tells the upstream filter that Receive does not block.
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    // IStream
    STDMETHODIMP Read(void*, ULONG, ULONG* read) override
    {
        // Nothing can be read back through this stream: the count is set to zero and S_FALSE
        // reports fewer bytes than were asked for.
        if (read)
            *read = 0;
        return S_FALSE;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    // This and the methods below refuse every call, so a file that parses in the full interleaving
    // tests was made with Write and Seek alone.
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    // Not counted: the pin is a member of the sink, so the sink always outlives it, and a
    // reference back would keep the sink alive for good.
    RecordingSink* sink_;
};

class RecordingSink final : public CBaseFilter {
public:
    // Both the filter and its pin use the same lock. It is declared before pin, so it is already
    // constructed when the pin's constructor receives its address.
    RecordingSink() : CBaseFilter(NAME("recording sink"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    ~RecordingSink() override
    {
        if (file)
            std::fclose(file);
    }
    int GetPinCount() override { return 1; }
    // As the base class expects, the pointer is returned without a reference added, and an index
    // past the last pin gives null.
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    STDMETHODIMP Run(REFERENCE_TIME start) override
    {
        // The base Run can call Pause when the filter is stopped, and the override of Pause below
        // takes the same mutex. Holding it across this call would deadlock. Pause also clears
        // running, so the flag is set only afterwards.
        HRESULT hr = CBaseFilter::Run(start);
        std::lock_guard<std::mutex> hold(mutex);
        running = true;
        // The end of the stream may arrive while the filter is only paused. The completion event
        // was held back then and is sent now, once.
        if (completePending) {
            completePending = false;
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        }
        return hr;
    }
    STDMETHODIMP Pause() override
    {
        HRESULT hr = CBaseFilter::Pause();
        std::lock_guard<std::mutex> hold(mutex);
        running = false;
        return hr;
    }
    STDMETHODIMP Stop() override
    {
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard<std::mutex> hold(mutex);
        running = false;
        // Drops a completion that was never sent, so the next Run does not report the end of an
        // earlier stream. Samples, writes and image are kept on purpose, since tests read them
        // after stopping.
        completePending = false;
        return hr;
    }

    // Creates the file or empties an existing one. Call it before the graph runs, as Write reads
    // the pointer from streaming threads. The sink owns the handle and closes it in its
    // destructor.
    bool OpenFile(const std::string& path)
    {
        file = std::fopen(path.c_str(), "wb");
        return file != nullptr;
    }
    // Returns a copy made under the mutex, so a test can look through it while streaming threads
    // add more. The getters below work the same way.
    std::vector<ChunkSample> Samples()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return samples;
    }
    std::vector<StreamWrite> Writes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return writes;
    }
    std::vector<uint8_t> Image()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return image;
    }
    int EndOfStreams()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return endOfStreams;
    }
    // The number of writes at the moment the stream ended. When it equals the final number,
    // nothing was written after the end of stream went out.
    size_t WritesAtEndOfStream()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return writesAtEndOfStream;
    }

    CCritSec lock;
    RecordingPin pin;
    // Knobs, set before the run.
    bool offerStream = true;
    int failWritesAfter = -1;  // this many writes succeed, then STG_E_WRITEFAULT
    FILE* file = nullptr;  // written at each write's position

    // Guarded by mutex (writes come from streaming threads and from Stop).
    std::mutex mutex;
    std::vector<ChunkSample> samples;
    std::vector<StreamWrite> writes;
    std::vector<uint8_t> image;
    // Where the next write lands. A successful Seek sets it and a successful Write moves it on by
    // the bytes written.
    ULONGLONG position = 0;
    bool seekedSinceWrite = false;
    int endOfStreams = 0;
    size_t writesAtEndOfStream = 0;
    bool running = false;
    bool completePending = false;
};

RecordingPin::RecordingPin(RecordingSink* sink, CCritSec* lock)
    : CBaseInputPin(NAME("recording pin"), sink, lock, nullptr, u"In"), sink_(sink)
{
}

STDMETHODIMP RecordingPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // IStream extends ISequentialStream, so one pointer answers both queries. The base class does
    // not know either of them.
    if (riid == IID_IStream || riid == IID_ISequentialStream) {
        if (!sink_->offerStream) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // GetInterface adds the reference that the caller must release. The cast selects the
        // IStream base among the pin's two.
        return GetInterface(static_cast<IStream*>(this), ppv);
    }
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP RecordingPin::Receive(IMediaSample* sample)
{
    // The base class checks the pin's state and the sample's type first. Anything but S_OK, the
    // success code S_FALSE included, goes straight back and leaves no record.
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    ChunkSample s;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    s.actual = sample->GetActualDataLength();
    // An odd payload is followed by one pad byte: 101 bytes make 8 + 101 + 1 = 110, while 384 make
    // 392. The header and the pad lie outside the actual length, which is why the buffer's full
    // size is the limit below.
    LONG want = 8 + s.actual + (s.actual & 1);
    LONG have = std::min(want, sample->GetSize());
    // A buffer too small for the whole chunk leaves a shorter record, which the tests' size check
    // then catches.
    if (p && have > 0)
        s.chunk.assign(p, p + have);
    s.sync = sample->IsSyncPoint() == S_OK;
    s.discontinuity = sample->IsDiscontinuity() == S_OK;
    s.timeResult = sample->GetTime(&s.start, &s.stop);
    // The sample has been copied by now, so the mutex is held only while the record is appended.
    std::lock_guard<std::mutex> hold(sink_->mutex);
    sink_->samples.push_back(std::move(s));
    return S_OK;
}

STDMETHODIMP RecordingPin::EndOfStream()
{
    HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK)
        return hr;
    std::lock_guard<std::mutex> hold(sink_->mutex);
    ++sink_->endOfStreams;
    sink_->writesAtEndOfStream = sink_->writes.size();
    // A renderer reports completion only while running. In the paused state the event is left for
    // Run to send.
    if (sink_->running)
        sink_->NotifyEvent(EC_COMPLETE, S_OK, 0);
    else
        sink_->completePending = true;
    return S_OK;
}

STDMETHODIMP RecordingPin::Write(const void* pv, ULONG cb, ULONG* written)
{
    std::lock_guard<std::mutex> hold(sink_->mutex);
    // Cleared before any check, so every failing path below reports zero bytes written.
    if (written)
        *written = 0;
    if (!pv)
        return E_POINTER;
    // With a limit of 3, the calls that find 0, 1 and 2 writes recorded go through and the next
    // one fails. A refused write is not recorded, so the count stays at 3 and later writes fail as
    // well.
    if (sink_->failWritesAfter >= 0 && sink_->writes.size() >= static_cast<size_t>(sink_->failWritesAfter))
        return STG_E_WRITEFAULT;
    // The flag describes this one write and is cleared right after, so a write that follows
    // without a new Seek is recorded as not seeked.
    sink_->writes.push_back({sink_->position, cb, sink_->seekedSinceWrite});
    sink_->seekedSinceWrite = false;
    // The image grows but never shrinks: writing 2048 bytes at 0 into an image of 5000 leaves
    // 5000. That lets the headers be rewritten in place. A write beyond the end fills the gap with
    // zeros.
    if (sink_->image.size() < sink_->position + cb)
        sink_->image.resize(sink_->position + cb);
    std::memcpy(sink_->image.data() + sink_->position, pv, cb);
    // The file is positioned for each write from the sink's own position, not from where the last
    // fwrite ended. The flush turns a disk error into a failure of this write rather than a later
    // one.
    if (sink_->file && (fseeko(sink_->file, static_cast<off_t>(sink_->position), SEEK_SET) != 0 ||
                        std::fwrite(pv, 1, cb, sink_->file) != cb || std::fflush(sink_->file) != 0))
        return STG_E_WRITEFAULT;
    sink_->position += cb;
    if (written)
        *written = cb;
    return S_OK;
}

STDMETHODIMP RecordingPin::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition)
{
    std::lock_guard<std::mutex> hold(sink_->mutex);
    // An origin that is neither the start nor the current position counts from the end of the
    // image.
    LONGLONG base = origin == STREAM_SEEK_SET ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(sink_->position)
                                                : static_cast<LONGLONG>(sink_->image.size());
    // A move to before the start is refused and changes nothing: from position 100, a relative
    // move of -150 would reach -50.
    if (base + move.QuadPart < 0)
        return STG_E_INVALIDFUNCTION;
    sink_->position = static_cast<ULONGLONG>(base + move.QuadPart);
    // Any successful Seek counts, even one that leaves the position where it was.
    sink_->seekedSinceWrite = true;
    if (newPosition)
        newPosition->QuadPart = sink_->position;
    return S_OK;
}

// ---- Helpers over pins -------------------------------------------------------------

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    EXPECT_EQ(S_OK, filter->EnumPins(e.ReleaseAndGetAddressOf()));
    IPin* pin = nullptr;
    ULONG fetched = 0;
    // Next hands out a pin that already carries a reference. Adopt takes that one over without
    // adding another, which would leak the pin. The loop ends at the first result other than S_OK,
    // so the returned list is a snapshot that later connections do not change.
    while (e->Next(1, &pin, &fetched) == S_OK)
        pins.push_back(ComPtr<IPin>::Adopt(pin));
    return pins;
}

std::u16string PinName(IPin* pin)
{
    PIN_INFO info{};
    EXPECT_EQ(S_OK, pin->QueryPinInfo(&info));
    // QueryPinInfo returns the owning filter with a reference added. Without this release the
    // filter would outlive the test and the leak check in TearDown would fail.
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

PIN_DIRECTION DirectionOf(IPin* pin)
{
    PIN_DIRECTION dir = PINDIR_INPUT;
    pin->QueryDirection(&dir);
    return dir;
}

bool IsConnected(IPin* pin)
{
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer;
}

// Each end of a connection keeps its own state, so both are told. The peer has to be fetched
// first, because after Disconnect the pin no longer knows it. Pins can only be disconnected while
// their filters are stopped.
void DisconnectBoth(IPin* pin)
{
    ComPtr<IPin> peer;
    if (SUCCEEDED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer)
        peer->Disconnect();
    pin->Disconnect();
}

// ---- The rig: sources → multiplexer → recording sink ---------------------------------

class AviMuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counts are taken before the multiplexer exists, so TearDown compares against
        // whatever was alive already rather than against zero.
        stockBefore_ = TarnStockFiltersActive();
        kitBefore_ = TarnPlatformKitObjectsActive();
        HRESULT hr = CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(mux.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, mux.As(&config));
        ASSERT_EQ(S_OK, mux.As(&settings));
        // Joining the fake graph is what lets the tests count the events the filter raises, such
        // as EC_ERRORABORT.
        mux->JoinFilterGraph(&graph, u"mux");
        sink = new RecordingSink;
        // A new filter starts with a count of zero. This reference is the fixture's own and is
        // dropped in TearDown.
        sink->AddRef();
        sink->JoinFilterGraph(&graph, u"sink");
    }

    void TearDown() override
    {
        if (mux) {
            // Everything is stopped before any pin is disconnected, and every pin is disconnected
            // before the filters leave the graph and are released, because connected pins hold
            // references to each other.
            Stop();
            for (const ComPtr<IPin>& pin : PinsOf(mux.Get()))
                DisconnectBoth(pin.Get());
            mux->JoinFilterGraph(nullptr, nullptr);
        }
        for (HarnessSource* source : sources) {
            source->JoinFilterGraph(nullptr, nullptr);
            source->Release();
        }
        sink->JoinFilterGraph(nullptr, nullptr);
        sink->Release();
        // These two are further interfaces of the multiplexer and keep it alive as mux does. All
        // three must be let go before the counts are compared below.
        config.Reset();
        settings.Reset();
        mux.Reset();
        EXPECT_EQ(stockBefore_, TarnStockFiltersActive()) << "a stock filter leaked";
        EXPECT_EQ(kitBefore_, TarnPlatformKitObjectsActive()) << "a kit object of the platform leaked";
    }

    // Relies on the output pin being the first one enumerated, which the first pin test checks.
    ComPtr<IPin> Output() { return PinsOf(mux.Get()).front(); }

    ComPtr<IPin> FreeInput()
    {
        // The first unconnected input in enumeration order. Null comes back once all inputs are
        // taken, as happens after one hundred connections.
        for (const ComPtr<IPin>& pin : PinsOf(mux.Get()))
            if (DirectionOf(pin.Get()) == PINDIR_INPUT && !IsConnected(pin.Get()))
                return pin;
        return nullptr;
    }

    // A source of that type, offering it to the first free input.
    HarnessSource* NewSource(const CMediaType& mt, LONG bufferBytes, HRESULT* connected)
    {
        // The source goes into the list before the connection is tried, so TearDown releases it
        // even when the type is refused. The result is handed back through connected, since some
        // tests want a refusal.
        auto* source = new HarnessSource;
        source->AddRef();
        source->JoinFilterGraph(&graph, u"source");
        sources.push_back(source);
        source->pin.offered = {mt};
        source->pin.wanted.cbBuffer = bufferBytes;
        ComPtr<IPin> input = FreeInput();
        *connected = input ? source->pin.Connect(input.Get(), &mt) : E_FAIL;
        return source;
    }
    // For tests in which the connection has to succeed. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    HarnessSource* AddSource(const CMediaType& mt, LONG bufferBytes = 4096)
    {
        HRESULT hr = E_FAIL;
        HarnessSource* source = NewSource(mt, bufferBytes, &hr);
        EXPECT_EQ(S_OK, hr);
        return source;
    }

    // The null type leaves it to the two pins to agree on one, and the sink takes only the AVI
    // stream type.
    HRESULT ConnectSink() { return Output()->Connect(&sink->pin, nullptr); }

    // Downstream first, as a graph changes states.
    HRESULT Pause()
    {
        // The first failure is kept and no further filter is started, so a test sees the code of
        // the filter that refused.
        HRESULT hr = sink->Pause();
        if (SUCCEEDED(hr))
            hr = mux->Pause();
        for (HarnessSource* source : sources)
            if (SUCCEEDED(hr))
                hr = source->Pause();
        return hr;
    }
    HRESULT Run()
    {
        HRESULT hr = sink->Run(0);
        if (SUCCEEDED(hr))
            hr = mux->Run(0);
        for (HarnessSource* source : sources)
            if (SUCCEEDED(hr))
                hr = source->Run(0);
        return hr;
    }
    void Stop()
    {
        // The sink stops before the multiplexer, which may still write the end of its file while
        // it stops. RecordingPin::Write does not look at the filter's state, so those writes are
        // recorded as well.
        sink->Stop();
        mux->Stop();
        for (HarnessSource* source : sources)
            source->Stop();
    }

    static PushedSample Sample(std::vector<BYTE> data, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync)
    {
        return PushedSample{}.Data(std::move(data)).Times(start, stop).Sync(sync);
    }

    tarntest::FakeGraph graph;
    ComPtr<IBaseFilter> mux;
    ComPtr<IConfigInterleaving> config;
    ComPtr<IAviMuxConfig> settings;
    // A plain pointer gives the tests the sink's records and knobs. It still stands for one
    // counted reference, taken in SetUp and released in TearDown; the sources below are held in
    // the same way.
    RecordingSink* sink = nullptr;
    std::vector<HarnessSource*> sources;

private:
    LONG stockBefore_ = 0, kitBefore_ = 0;
};

// ---- Pins ------------------------------------------------------------------------------

// Given a new multiplexer, when inputs connect one after another, then
// each connection adds one free input behind it, in enumeration order, and
// each connected input reports its connection type.
TEST_F(AviMuxTest, GrowsOneFreeInputAsEachInputConnects)
{
    auto pins = PinsOf(mux.Get());
    ASSERT_EQ(2u, pins.size());
    EXPECT_EQ(PINDIR_OUTPUT, DirectionOf(pins[0].Get()));
    EXPECT_EQ(u"AVI Out", PinName(pins[0].Get()));
    EXPECT_EQ(PINDIR_INPUT, DirectionOf(pins[1].Get()));
    EXPECT_EQ(u"Input 01", PinName(pins[1].Get()));

    // Made while there are two pins, so it is out of date once the sources have connected.
    ComPtr<IEnumPins> early;
    ASSERT_EQ(S_OK, mux->EnumPins(early.ReleaseAndGetAddressOf()));

    const CMediaType types[] = {Rgb24Type(), PcmType(), DvType()};
    for (const CMediaType& mt : types)
        AddSource(mt);

    // The pin list changed under the enumerator made before.
    IPin* pin = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, early->Next(1, &pin, &fetched));
    ASSERT_EQ(S_OK, early->Reset());
    // After Reset the enumerator sees the new list of five pins, the output and four inputs, so
    // skipping four succeeds.
    EXPECT_EQ(S_OK, early->Skip(4));

    pins = PinsOf(mux.Get());
    ASSERT_EQ(5u, pins.size());
    const std::u16string names[] = {u"Input 01", u"Input 02", u"Input 03", u"Input 04"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(names[i], PinName(pins[i + 1].Get()));
        EXPECT_EQ(PINDIR_INPUT, DirectionOf(pins[i + 1].Get()));
        // Input i is pin i + 1, as pin 0 is the output. The first three are connected and Input 04
        // is the free one behind them.
        EXPECT_EQ(i < 3, IsConnected(pins[i + 1].Get()));
    }
    for (size_t i = 0; i < 3; ++i) {
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(S_OK, pins[i + 1]->ConnectionMediaType(&mt));
        // The comparison works on a copy, so the type returned by the pin still has to be freed
        // below.
        EXPECT_TRUE(CMediaType(mt) == types[i]) << "input " << i + 1;
        FreeMediaType(mt);
    }
    AM_MEDIA_TYPE none{};
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pins[4]->ConnectionMediaType(&none));
}

// Given three inputs of which the first is disconnected again, when the
// graph runs, then the second input is stream 0 and the third stream 1: the
// numbers count connected inputs in enumeration order.
TEST_F(AviMuxTest, NumbersStreamsByConnectedInputsInOrder)
{
    AddSource(Rgb24Type());
    HarnessSource* audio = AddSource(PcmType());
    HarnessSource* dv = AddSource(DvType());
    // Pin 1 is the first input, the RGB24 one. The audio on Input 02 then becomes stream 0 and the
    // DV on Input 03 stream 1, which the chunk ids below show.
    DisconnectBoth(PinsOf(mux.Get())[1].Get());
    EXPECT_EQ(5u, PinsOf(mux.Get()).size()) << "a disconnection removes no pin";
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());

    ASSERT_EQ(S_OK, audio->Push(Sample(Pattern(40, 1), 0, 10, true)));
    ASSERT_EQ(S_OK, dv->Push(Sample(Pattern(40, 2), 0, 10, true)));
    auto samples = sink->Samples();
    ASSERT_EQ(2u, samples.size());
    EXPECT_EQ("00wb", Fourcc(samples[0].chunk.data()));
    EXPECT_EQ("01__", Fourcc(samples[1].chunk.data()));
}

// The multiplexer keeps inputs to at most 100: stream numbers have two digits.
TEST_F(AviMuxTest, StopsGrowingAtOneHundredInputs)
{
    for (int i = 0; i < 100; ++i)
        AddSource(PcmType());
    auto pins = PinsOf(mux.Get());
    // The output and one hundred inputs, all connected. The hundredth connection adds no free
    // input behind it.
    EXPECT_EQ(101u, pins.size());
    EXPECT_EQ(u"Input 100", PinName(pins.back().Get()));
    EXPECT_FALSE(FreeInput());
}

struct TypeCase {
    const char* name;
    // A function rather than a value, so each type is built when its test runs and not during
    // static initialization.
    CMediaType (*make)();
    bool accepted;
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of its
// raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

// The cut rows end before their structure is whole; for audio, 16 bytes stop just short of cbSize.
// AudioExtraPastBlock claims two extra bytes that the block does not have. VideoAsWave and
// DvAsVideoInfo keep a good block and change only the format type that says how to read it.
const TypeCase kTypeCases[] = {
    {"Rgb24VideoInfo", [] { return Rgb24Type(); }, true},
    {"MjpgVideoInfo", [] { return MjpgType(); }, true},
    {"Yuy2VideoInfo2", [] { return VideoInfo2Type(); }, true},
    {"Pcm", [] { return PcmType(44100, 2, 16); }, true},
    {"InterleavedDv", [] { return DvType(); }, true},
    {"StreamType", [] { return tarntest::MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi, FORMAT_None); }, false},
    {"VideoWithoutFormat", [] { return tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo); }, false},
    {"VideoInfoCut", [] { return Truncated(Rgb24Type(), sizeof(VIDEOINFOHEADER) - 1); }, false},
    {"VideoInfo2Cut", [] { return Truncated(VideoInfo2Type(), sizeof(VIDEOINFOHEADER2) - 1); }, false},
    {"ZeroFrameTime", [] { return VideoType(MEDIASUBTYPE_RGB24, BI_RGB, 16, 8, 24, 0); }, false},
    {"ZeroWidth", [] { return VideoType(MEDIASUBTYPE_RGB24, BI_RGB, 0, 8, 24); }, false},
    {"VideoAsWave", [] {
         CMediaType mt = Rgb24Type();
         mt.SetFormatType(&FORMAT_WaveFormatEx);
         return mt;
     }, false},
    {"AudioZeroBlockAlign", [] { return WithFormat<WAVEFORMATEX>(PcmType(), [](WAVEFORMATEX& w) { w.nBlockAlign = 0; }); }, false},
    {"AudioZeroRate", [] { return WithFormat<WAVEFORMATEX>(PcmType(), [](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 0; }); }, false},
    {"AudioExtraPastBlock", [] { return WithFormat<WAVEFORMATEX>(PcmType(), [](WAVEFORMATEX& w) { w.cbSize = 2; }); }, false},
    {"AudioCut", [] { return Truncated(PcmType(), 16); }, false},
    {"DvCut", [] { return Truncated(DvType(), sizeof(DVINFO) - 1); }, false},
    {"DvAsVideoInfo", [] {
         CMediaType mt = DvType();
         mt.SetFormatType(&FORMAT_VideoInfo);
         return mt;
     }, false},
};

class AviMuxTypeTest : public AviMuxTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(AviMuxTypeTest, InputTakesOnlyWholeSoundTypes)
{
    const TypeCase& c = GetParam();
    CMediaType mt = c.make();
    // The pin is held from here on: after a successful connection FreeInput would return the next
    // one, and the last check is about this one.
    ComPtr<IPin> input = FreeInput();
    // The same refusal appears in two forms: QueryAccept answers S_FALSE, which is a success code,
    // while the attempt to connect returns an error.
    EXPECT_EQ(c.accepted ? S_OK : S_FALSE, input->QueryAccept(&mt));
    HRESULT hr = E_FAIL;
    NewSource(mt, 4096, &hr);
    EXPECT_EQ(c.accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED, hr);
    EXPECT_EQ(c.accepted, IsConnected(input.Get()));
}

INSTANTIATE_TEST_SUITE_P(Types, AviMuxTypeTest, ::testing::ValuesIn(kTypeCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- Configuration ----------------------------------------------------------------------

TEST_F(AviMuxTest, InterleavingSettingsHoldWhileStoppedOnly)
{
    // Starts from a value other than the expected default, so the check shows that get_Mode really
    // wrote it.
    InterleavingMode mode = INTERLEAVE_NONE;
    ASSERT_EQ(S_OK, config->get_Mode(&mode));
    EXPECT_EQ(INTERLEAVE_CAPTURE, mode);
    for (InterleavingMode m : {INTERLEAVE_NONE, INTERLEAVE_CAPTURE, INTERLEAVE_FULL, INTERLEAVE_NONE_BUFFERED}) {
        ASSERT_EQ(S_OK, config->put_Mode(m));
        ASSERT_EQ(S_OK, config->get_Mode(&mode));
        EXPECT_EQ(m, mode);
    }
    // The four modes have the values 0 to 3, so 4 and -1 are the nearest values outside on either
    // side.
    EXPECT_EQ(E_INVALIDARG, config->put_Mode(static_cast<InterleavingMode>(4)));
    EXPECT_EQ(E_INVALIDARG, config->put_Mode(static_cast<InterleavingMode>(-1)));
    EXPECT_EQ(E_POINTER, config->get_Mode(nullptr));

    // Half a second and a fifth of a second in units of 100 ns. They differ, so a mix-up of the
    // two values would show.
    REFERENCE_TIME interleave = 5000000, preroll = 2000000, a = 0, b = 0;
    ASSERT_EQ(S_OK, config->put_Interleaving(&interleave, &preroll));
    ASSERT_EQ(S_OK, config->get_Interleaving(&a, &b));
    EXPECT_EQ(interleave, a);
    EXPECT_EQ(preroll, b);
    REFERENCE_TIME negative = -1;
    EXPECT_EQ(E_INVALIDARG, config->put_Interleaving(&negative, &preroll));
    EXPECT_EQ(E_POINTER, config->put_Interleaving(nullptr, &preroll));
    EXPECT_EQ(E_POINTER, config->get_Interleaving(&a, nullptr));

    // One below the least size and one above the greatest are refused, and the least itself is
    // taken.
    EXPECT_EQ(E_INVALIDARG, settings->SetWriteSize(kAviMuxMinWriteSize - 1));
    EXPECT_EQ(E_INVALIDARG, settings->SetWriteSize(kAviMuxMaxWriteSize + 1));
    EXPECT_EQ(S_OK, settings->SetWriteSize(kAviMuxMinWriteSize));
    EXPECT_EQ(E_INVALIDARG, settings->SetIndexInterval(0));
    EXPECT_EQ(E_INVALIDARG, settings->SetIndexInterval(kAviMuxMaxIndexInterval + 1));
    EXPECT_EQ(S_OK, settings->SetIndexInterval(1));
    EXPECT_EQ(E_INVALIDARG, settings->SetMaxFileSizeForTesting(4095));

    // The loop above left another mode set. With a known one in place, the last check can show
    // that a refused put_Mode changes nothing.
    ASSERT_EQ(S_OK, config->put_Mode(INTERLEAVE_CAPTURE));
    ASSERT_EQ(S_OK, Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, config->put_Mode(INTERLEAVE_FULL));
    EXPECT_EQ(VFW_E_NOT_STOPPED, config->put_Interleaving(&interleave, &preroll));
    EXPECT_EQ(VFW_E_NOT_STOPPED, settings->SetWriteSize(8000));
    ASSERT_EQ(S_OK, config->get_Mode(&mode));
    EXPECT_EQ(INTERLEAVE_CAPTURE, mode);
}

// ---- The sample modes --------------------------------------------------------------------

class AviMuxSampleModeTest : public AviMuxTest, public ::testing::WithParamInterface<InterleavingMode> {};

// Given RGB24 video, MJPG video, PCM audio and interleaved DV inputs, when
// each sends samples, then each sample leaves as one sample holding one
// chunk: the stream's id, the payload size, the payload, a zero pad byte
// after an odd payload (over whatever the buffer held before), actual length
// = payload size, and the input's sync point and times; end of stream goes
// downstream only once every input has ended.
TEST_P(AviMuxSampleModeTest, DeliversOneChunkPerSample)
{
    ASSERT_EQ(S_OK, config->put_Mode(GetParam()));
    // The order of these connections fixes the stream numbers 00 to 03. The ids end in db for
    // uncompressed video, dc for compressed video, wb for audio and two underscores for DV.
    HarnessSource* rgb = AddSource(Rgb24Type(), 1024);
    HarnessSource* mjpg = AddSource(MjpgType(), 1024);
    HarnessSource* pcm = AddSource(PcmType(), 1024);
    HarnessSource* dv = AddSource(DvType(), 1024);
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());

    struct Push {
        HarnessSource* source;
        const char* id;
        size_t size;
        bool sync;
        BYTE fill;  // 0: a pattern
    };
    // Some odd payloads follow a larger filled one on the same input. The pad of the 101-byte
    // payload lies at offset 8 + 101 = 109, where a reused buffer would still hold 0xFF from the
    // 200 bytes before, so a pad byte left unwritten can show. The list also has an empty payload.
    const Push pushes[] = {
        {rgb, "00db", 384, true, 0},  {mjpg, "01dc", 200, true, 0xFF}, {mjpg, "01dc", 101, false, 0},
        {pcm, "02wb", 999, true, 0xEE}, {pcm, "02wb", 33, true, 0},    {dv, "03__", 120, true, 0},
        {mjpg, "01dc", 0, false, 0},    {rgb, "00db", 384, false, 0},
    };
    REFERENCE_TIME t = 0;
    for (size_t i = 0; i < std::size(pushes); ++i) {
        const Push& p = pushes[i];
        std::vector<BYTE> data = p.fill ? std::vector<BYTE>(p.size, p.fill) : Pattern(p.size, static_cast<int>(i));
        // Each sample lasts 7 units and the next starts after 10, so times worked out from
        // neighbouring samples would not match. Only the first is marked as a discontinuity.
        ASSERT_EQ(S_OK, p.source->Push(Sample(data, t, t + 7, p.sync).Discontinuity(i == 0))) << i;
        t += 10;
    }

    auto samples = sink->Samples();
    ASSERT_EQ(std::size(pushes), samples.size());
    t = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const Push& p = pushes[i];
        const ChunkSample& s = samples[i];
        // The payload is built again from the same index and seed instead of being stored at the
        // push.
        std::vector<BYTE> data = p.fill ? std::vector<BYTE>(p.size, p.fill) : Pattern(p.size, static_cast<int>(i));
        ASSERT_EQ(8 + p.size + (p.size & 1), s.chunk.size());
        EXPECT_EQ(p.id, Fourcc(s.chunk.data()));
        EXPECT_EQ(p.size, U32(s.chunk.data() + 4));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), s.chunk.begin() + 8));
        if (p.size & 1) {
            EXPECT_EQ(0, s.chunk.back()) << "pad byte";
        }
        EXPECT_EQ(static_cast<LONG>(p.size), s.actual);
        EXPECT_EQ(p.sync, s.sync);
        EXPECT_EQ(i == 0, s.discontinuity);
        EXPECT_EQ(S_OK, s.timeResult);
        EXPECT_EQ(t, s.start);
        EXPECT_EQ(t + 7, s.stop);
        t += 10;
    }

    HarnessSource* all[] = {rgb, mjpg, pcm, dv};
    for (size_t i = 0; i < 4; ++i) {
        // Checked before each input ends, so the count must still be zero when only the last input
        // is open.
        EXPECT_EQ(0, sink->EndOfStreams()) << "before input " << i << " ended";
        ASSERT_EQ(S_OK, all[i]->pin.DeliverEndOfStream());
    }
    EXPECT_EQ(1, sink->EndOfStreams());
    // An input that has ended takes no more samples; the refusal has its own error code.
    EXPECT_EQ(VFW_E_SAMPLE_REJECTED_EOS, rgb->Push(Sample(Pattern(10, 0), 0, 1, true)));
    EXPECT_TRUE(sink->Writes().empty()) << "the sample modes write nothing through IStream";
}

INSTANTIATE_TEST_SUITE_P(Modes, AviMuxSampleModeTest,
                         ::testing::Values(INTERLEAVE_NONE, INTERLEAVE_CAPTURE, INTERLEAVE_NONE_BUFFERED),
                         [](const auto& tp) { return "Mode" + std::to_string(static_cast<int>(tp.param)); });

// Given a running input, a sample may carry its connection type again but
// not another one: the stream headers describe the connection type.
TEST_F(AviMuxTest, RefusesATypeChangeOnASample)
{
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ(S_OK, audio->Push(Sample(Pattern(16, 0), 0, 1, true).WithType(PcmType())));
    EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, audio->Push(Sample(Pattern(16, 0), 1, 2, true).WithType(PcmType(44100, 2, 16))));
    // Of the two samples only the first reached the sink. The refused one raised a single abort
    // event.
    EXPECT_EQ(1, graph.CountEvents(EC_ERRORABORT));
    EXPECT_EQ(1u, sink->Samples().size());
}

// Given an input that connects after the output, when the graph pauses,
// then the output buffers are sized again to hold its largest chunk.
TEST_F(AviMuxTest, SizesOutputBuffersForInputsConnectedLater)
{
    // The output is connected before any input, so its buffers are first agreed on without knowing
    // of a payload of 320 * 240 * 3 = 230400 bytes. Pausing has to settle them again, or the
    // 230408-byte chunk would not fit.
    ASSERT_EQ(S_OK, ConnectSink());
    HarnessSource* video = AddSource(Rgb24Type(320, 240), 320 * 240 * 3);
    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, video->Push(Sample(Pattern(320 * 240 * 3, 5), 0, kFrame, true)));
    auto samples = sink->Samples();
    ASSERT_EQ(1u, samples.size());
    EXPECT_EQ(8u + 320 * 240 * 3, samples[0].chunk.size());
}

// ---- Full interleaving ----------------------------------------------------------------------

// Reads the standard index chunks of a parsed file.
struct StandardIndex {
    std::string id;
    uint16_t longsPerEntry;
    uint8_t subType, type;
    uint32_t entriesInUse;
    std::string chunkId;
    uint64_t base;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
};

std::vector<StandardIndex> StandardIndexes(const tarntest::AviFile& file)
{
    std::vector<StandardIndex> result;
    for (const tarntest::AviChunkInfo& c : file.chunks) {
        if (c.id.rfind("ix", 0) != 0)
            continue;
        StandardIndex ix;
        // Skips the chunk's own id and size. From here the fields lie at fixed offsets: entry size
        // at 0, subtype at 2, type at 3, entry count at 4, chunk id at 8, 64-bit base at 12 and
        // the entries from 24 on.
        uint64_t b = c.offset + 8;
        ix.id = c.id;
        ix.longsPerEntry = file.u16(b);
        ix.subType = file.bytes()[b + 2];
        ix.type = file.bytes()[b + 3];
        ix.entriesInUse = file.u32(b + 4);
        ix.chunkId = file.fourcc(b + 8);
        ix.base = file.u32(b + 12) | static_cast<uint64_t>(file.u32(b + 16)) << 32;
        // The loop is bounded by the chunk's size as well as by the stated count, so a count that
        // is too large gives fewer entries than entriesInUse and fails the comparison in the test.
        // Four entries need 24 + 8 * 4 = 56 bytes.
        for (uint32_t i = 0; i < ix.entriesInUse && 24 + 8 * (i + 1) <= c.size; ++i)
            ix.entries.push_back({file.u32(b + 24 + 8 * i), file.u32(b + 28 + 8 * i)});
        result.push_back(ix);
    }
    return result;
}

// What a test sent, kept for comparison with the file. Here key is what the index must say about
// the chunk, which for audio is not always the sync flag that was pushed.
struct Pushed {
    int stream;
    std::vector<BYTE> payload;
    REFERENCE_TIME start;
    bool key;
};

class AviMuxFullTest : public AviMuxTest {
protected:
    void SetUp() override
    {
        // The base fixture creates the multiplexer and fetches config, so it has to run first.
        AviMuxTest::SetUp();
        ASSERT_EQ(S_OK, config->put_Mode(INTERLEAVE_FULL));
    }

    // Stream 0: MJPG frames of odd and even sizes, every third a key
    // frame; stream 1: 16-bit mono PCM at 8 kHz in chunks of 0.1 s. All the
    // video comes first, so the multiplexer must hold it back for the audio.
    void PushRecording(HarnessSource* video, HarnessSource* audio, int frames, int audioChunks)
    {
        for (int i = 0; i < frames; ++i) {
            // Sizes run from 17 to 39 bytes: frame 0 has 17, frame 1 has 22 and frame 5 has 17 +
            // 25 % 23 = 19. Odd sizes make the pad bytes matter.
            Pushed p{0, Pattern(17 + (i * 5) % 23, i), i * kFrame, i % 3 == 0};
            ASSERT_EQ(S_OK, video->Push(Sample(p.payload, p.start, p.start + kFrame, p.key)));
            pushed.push_back(std::move(p));
        }
        for (int k = 0; k < audioChunks; ++k) {
            // At 16000 bytes a second, 1600 bytes last 0.1 s, or 1000000 units. Only the first
            // chunk is pushed as a sync point, yet all are expected as key chunks in the index.
            Pushed p{1, Pattern(1600, 100 + k), k * 1000000LL, true};
            ASSERT_EQ(S_OK, audio->Push(Sample(p.payload, p.start, p.start + 1000000, k == 0)));
            pushed.push_back(std::move(p));
        }
    }

    // The pushes in the order the file must hold them: by start time, the
    // lower stream first on a tie, each stream in its own order.
    std::vector<Pushed> InTimeOrder() const
    {
        std::vector<Pushed> order = pushed;
        // Frame 5 and audio chunk 2 both start at 2000000, so the video goes first. The stable
        // sort keeps chunks that compare equal in the order they were pushed.
        std::stable_sort(order.begin(), order.end(), [](const Pushed& a, const Pushed& b) {
            return a.start != b.start ? a.start < b.start : a.stream < b.stream;
        });
        return order;
    }

    static std::vector<tarntest::AviChunkInfo> StreamChunks(const tarntest::AviFile& file)
    {
        std::vector<tarntest::AviChunkInfo> chunks;
        // Leaves out the ixNN chunks, which the multiplexer adds itself and which match no push.
        for (const auto& c : file.chunks)
            if (c.id.rfind("ix", 0) != 0)
                chunks.push_back(c);
        return chunks;
    }

    std::vector<Pushed> pushed;
};

// Given video and audio in full interleaving with writes of 100 bytes and
// an index chunk every 4 chunks, when both streams end, then the sink's
// IStream holds a whole AVI file: chunks in time order with their payloads
// and zero pad bytes, ixNN chunks whose entries point at the chunk data and
// mark non-key frames with bit 31, idx1 at the end, and the headers with the
// final sizes written last at offset 0; writes come after a Seek, and some
// end inside a chunk header and some inside a payload.
TEST_F(AviMuxFullTest, WritesAWholeAviThroughTheDownstreamStream)
{
    ASSERT_EQ(S_OK, settings->SetWriteSize(100));
    ASSERT_EQ(S_OK, settings->SetIndexInterval(4));
    HarnessSource* video = AddSource(MjpgType());
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    PushRecording(video, audio, 40, 16);
    // All data has been pushed by now. The end of the video alone must not end the output, because
    // the audio is still open.
    ASSERT_EQ(S_OK, video->pin.DeliverEndOfStream());
    EXPECT_EQ(0, sink->EndOfStreams());
    ASSERT_EQ(S_OK, audio->pin.DeliverEndOfStream());
    EXPECT_EQ(1, sink->EndOfStreams());
    auto writes = sink->Writes();
    EXPECT_EQ(writes.size(), sink->WritesAtEndOfStream()) << "end of stream after the last write";
    EXPECT_EQ(0, graph.CountEvents(EC_ERRORABORT));

    tarntest::AviFile file;
    std::string error;
    ASSERT_TRUE(file.Parse(sink->Image(), &error)) << error;
    // The movi list's id, size and type take 12 bytes, and the stream data starts right behind
    // them. That start must fall on a multiple of 2048.
    const uint64_t headerSize = file.moviListOffset + 12;
    EXPECT_EQ(0u, headerSize % 2048);
    // A RIFF size leaves out its own 8 header bytes. The same holds for the movi size below, which
    // must reach exactly to idx1 with nothing in between.
    EXPECT_EQ(file.bytes().size() - 8, file.riffSize);
    EXPECT_EQ(file.indexOffset - file.moviListOffset - 8, file.moviSize);

    // Headers with the final counts.
    ASSERT_EQ(2u, file.streams.size());
    EXPECT_EQ(2u, file.main.streams);
    EXPECT_EQ(40u, file.main.totalFrames);
    EXPECT_EQ(kFrame / 10, file.main.microSecPerFrame);
    // Bit 0x10 in the main header says that the file has an index.
    EXPECT_EQ(0x10u, file.main.flags & 0x10);
    EXPECT_EQ(32u, file.main.width);
    EXPECT_EQ(16u, file.main.height);
    EXPECT_EQ("vids", file.streams[0].type);
    EXPECT_EQ(MAKEFOURCC('M', 'J', 'P', 'G'), file.streams[0].handler);
    EXPECT_EQ(40u, file.streams[0].length);
    EXPECT_EQ(1u, file.streams[0].scale);
    EXPECT_EQ(25u, file.streams[0].rate);
    EXPECT_EQ(40u, file.streams[0].format.size()) << "the bitmap header";
    EXPECT_EQ("auds", file.streams[1].type);
    // For PCM the scale is the block size and the rate the bytes a second: 16000 / 2 = 8000
    // samples a second. The length counts blocks, so 16 chunks of 1600 bytes make 12800.
    EXPECT_EQ(2u, file.streams[1].scale);
    EXPECT_EQ(16000u, file.streams[1].rate);
    EXPECT_EQ(2u, file.streams[1].sampleSize);
    EXPECT_EQ(16u * 1600 / 2, file.streams[1].length);
    EXPECT_EQ(1600u, file.streams[1].suggestedBufferSize);

    // The chunks, in time order, with their payloads and zero pad bytes.
    std::vector<Pushed> order = InTimeOrder();
    auto chunks = StreamChunks(file);
    ASSERT_EQ(order.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(order[i].stream == 0 ? "00dc" : "01wb", chunks[i].id);
        EXPECT_EQ(order[i].payload, file.payload(chunks[i]));
        if (chunks[i].size & 1) {
            EXPECT_EQ(0, file.bytes()[chunks[i].offset + 8 + chunks[i].size]) << "pad byte";
        }
    }

    // Standard index chunks: 40 video chunks in 10, 16 audio chunks in 4.
    std::map<uint64_t, const tarntest::AviChunkInfo*> byOffset;
    // The map points into chunks, which must not change from here on. The test later subtracts
    // chunks.data() to get back a chunk's number.
    for (const auto& c : chunks)
        byOffset[c.offset] = &c;
    std::map<uint64_t, int> listed;
    int ix00 = 0, ix01 = 0;
    for (const StandardIndex& ix : StandardIndexes(file)) {
        SCOPED_TRACE(ix.id);
        ix00 += ix.id == "ix00";
        ix01 += ix.id == "ix01";
        EXPECT_EQ(2u, ix.longsPerEntry);
        EXPECT_EQ(0u, ix.subType);
        EXPECT_EQ(1u, ix.type);
        // Both streams divide evenly by the interval, 40 / 4 and 16 / 4, so no index chunk is only
        // partly filled.
        EXPECT_EQ(4u, ix.entriesInUse);
        EXPECT_EQ(ix.id == "ix00" ? "00dc" : "01wb", ix.chunkId);
        ASSERT_EQ(ix.entriesInUse, ix.entries.size());
        for (const auto& [offset, size] : ix.entries) {
            // An entry points at the payload, so stepping back 8 bytes gives the chunk header that
            // byOffset is keyed by.
            uint64_t header = ix.base + offset - 8;
            auto found = byOffset.find(header);
            ASSERT_NE(byOffset.end(), found) << "entry points at no chunk data";
            const tarntest::AviChunkInfo& c = *found->second;
            EXPECT_EQ(ix.chunkId, c.id);
            EXPECT_EQ(c.size, size & 0x7FFFFFFFu);
            // The number of the chunk in the file is also its place in order, as the loop over the
            // payloads has compared them one by one.
            size_t n = static_cast<size_t>(&c - chunks.data());
            EXPECT_EQ(!order[n].key, (size & 0x80000000u) != 0) << "bit 31 marks a non-key chunk";
            ++listed[header];
        }
    }
    EXPECT_EQ(10, ix00);
    EXPECT_EQ(4, ix01);
    // The 14 index chunks hold 56 entries and there are 56 stream chunks. As many distinct headers
    // as chunks means that none is missing and none is listed twice.
    EXPECT_EQ(chunks.size(), listed.size()) << "every chunk in one standard index";

    // idx1 at the end: one entry a stream chunk, in file order.
    ASSERT_TRUE(file.hasIndex);
    EXPECT_EQ("idx1", file.topChunks.back().id);
    ASSERT_EQ(chunks.size(), file.index.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(chunks[i].id, file.index[i].id);
        EXPECT_EQ(chunks[i].moviOffset, file.index[i].offset);
        EXPECT_EQ(chunks[i].size, file.index[i].length);
        // In idx1 a key frame has flag 0x10 set, while the standard index marks the opposite case
        // with bit 31.
        EXPECT_EQ(order[i].key ? 0x10u : 0u, file.index[i].flags);
    }

    // The writes: each after a Seek; the movi bytes in blocks of at most
    // 100; the headers at 0 first and again as the very last write.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(0u, writes.front().position);
    EXPECT_EQ(0u, writes.back().position);
    EXPECT_EQ(headerSize, writes.back().size);
    bool endsInHeader = false, endsInPayload = false;
    for (const StreamWrite& w : writes) {
        EXPECT_TRUE(w.seeked) << "write at " << w.position;
        // The header writes at offset 0 are larger than a block and are left out of the size
        // check.
        if (w.position == 0)
            continue;
        EXPECT_LE(w.size, 100u);
        uint64_t end = w.position + w.size;
        for (const auto& c : file.chunks) {
            // Both comparisons are strict, so a write ending exactly on a chunk's start or on the
            // end of its header counts for neither. One write of each kind shows that blocks are
            // cut by size and not at chunk borders.
            endsInHeader = endsInHeader || (end > c.offset && end < c.offset + 8);
            endsInPayload = endsInPayload || (end > c.offset + 8 && end < c.offset + 8 + c.size);
        }
    }
    EXPECT_TRUE(endsInHeader) << "no write ended inside a chunk header";
    EXPECT_TRUE(endsInPayload) << "no write ended inside a payload";
}

// Given a stream that never delivers, when the other one has sent more
// than the multiplexer holds back, then its chunks go out anyway instead of
// piling up in memory.
TEST_F(AviMuxFullTest, BoundsWhatASilentStreamHoldsBack)
{
    constexpr LONG kChunk = 1 << 20;
    HarnessSource* video = AddSource(MjpgType(), kChunk);
    // Connected but never pushed to, so the multiplexer cannot know whether earlier audio is still
    // to come.
    AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    std::vector<BYTE> frame = Pattern(kChunk, 3);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(S_OK, video->Push(Sample(frame, i * kFrame, (i + 1) * kFrame, true)));
    size_t written = 0;
    for (const StreamWrite& w : sink->Writes())
        written += w.size;
    // 40 MiB have been pushed. At least 7 of them must be out while the audio is still silent and
    // open, so the queue may not keep more than about 33.
    EXPECT_GE(written, 7u * kChunk) << "the video stayed queued behind the silent audio";
    Stop();
    tarntest::AviFile file;
    std::string error;
    ASSERT_TRUE(file.Parse(sink->Image(), &error)) << error;
    // Without the index chunks exactly the 40 frames remain: stopping wrote out whatever was still
    // queued.
    EXPECT_EQ(40u, file.chunks.size() - StandardIndexes(file).size());
}

// Given a run stopped before its streams end, the file is finished anyway:
// every chunk received is in it, with idx1 and the final headers, and no
// end of stream goes downstream.
TEST_F(AviMuxFullTest, StopFinishesTheFile)
{
    HarnessSource* video = AddSource(MjpgType());
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    PushRecording(video, audio, 12, 2);  // the last video waits for audio that never comes
    // Taken before stopping, so the next check shows that Stop itself wrote the queued chunks and
    // the end of the file.
    size_t before = sink->Writes().size();
    Stop();
    EXPECT_GT(sink->Writes().size(), before);
    EXPECT_EQ(0, sink->EndOfStreams());

    tarntest::AviFile file;
    std::string error;
    ASSERT_TRUE(file.Parse(sink->Image(), &error)) << error;
    auto chunks = StreamChunks(file);
    ASSERT_EQ(pushed.size(), chunks.size());
    EXPECT_EQ(chunks.size(), file.index.size());
    EXPECT_EQ(12u, file.streams[0].length);
    // Two chunks of 1600 bytes at 2 bytes a block make 1600 blocks.
    EXPECT_EQ(1600u, file.streams[1].length);

    // A second run writes a new file from the start.
    ASSERT_EQ(S_OK, Run());
    // The sink's image still holds the first file and is not cleared between runs, so only the
    // last write's position is checked here and the image is not parsed again.
    ASSERT_EQ(S_OK, video->Push(Sample(Pattern(30, 1), 0, kFrame, true)));
    ASSERT_EQ(S_OK, video->pin.DeliverEndOfStream());
    ASSERT_EQ(S_OK, audio->pin.DeliverEndOfStream());
    EXPECT_EQ(1, sink->EndOfStreams());
    EXPECT_EQ(0u, sink->Writes().back().position);
}

// Given a size limit, when the chunks outgrow it, then the filter reports
// STG_E_MEDIUMFULL once, refuses further samples with S_FALSE, and the file
// is still whole and within the limit.
TEST_F(AviMuxFullTest, StopsAtTheSizeLimitWithAWholeFile)
{
    constexpr ULONGLONG kLimit = 12000;
    ASSERT_EQ(S_OK, settings->SetMaxFileSizeForTesting(kLimit));
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    HRESULT hr = S_OK;
    int accepted = 0;
    // Twenty chunks of 1608 bytes with their headers come to 32160, far beyond the limit, so the
    // loop ends on the refusal and not on its count.
    for (int k = 0; k < 20 && hr == S_OK; ++k) {
        hr = audio->Push(Sample(Pattern(1600, k), k * 1000000LL, (k + 1) * 1000000LL, true));
        accepted += hr == S_OK;
    }
    EXPECT_EQ(S_FALSE, hr);
    EXPECT_EQ(S_FALSE, audio->Push(Sample(Pattern(1600, 0), 0, 1, true)));
    ASSERT_EQ(1, graph.CountEvents(EC_ERRORABORT));
    // The event's first parameter carries the error code. To the source the refusal is only
    // S_FALSE, which is not an error.
    EXPECT_EQ(STG_E_MEDIUMFULL, graph.events.back().param1);
    // The end of the stream still passes through after the limit was hit, so the sink can
    // complete.
    ASSERT_EQ(S_OK, audio->pin.DeliverEndOfStream());
    EXPECT_EQ(1, sink->EndOfStreams());

    auto image = sink->Image();
    EXPECT_LE(image.size(), kLimit);
    tarntest::AviFile file;
    std::string error;
    ASSERT_TRUE(file.Parse(image, &error)) << error;
    // Every sample answered with S_OK is in the file and the refused ones are not. Each holds 1600
    // / 2 = 800 blocks, which gives the length below.
    EXPECT_EQ(static_cast<size_t>(accepted), file.index.size());
    EXPECT_EQ(accepted * 800u, file.streams[0].length);
}

// Given a downstream stream that fails, the first failure reaches the graph
// once as EC_ERRORABORT and the inputs get it back; nothing more is written.
TEST_F(AviMuxFullTest, ReportsAWriteFailureOnce)
{
    // A block is smaller than one 1600-byte chunk, so data reaches the sink while the loop is
    // still pushing. The three writes that succeed include any header write at the start.
    ASSERT_EQ(S_OK, settings->SetWriteSize(1000));
    sink->failWritesAfter = 3;
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    ASSERT_EQ(S_OK, Run());
    HRESULT hr = S_OK;
    for (int k = 0; k < 10 && hr == S_OK; ++k)
        hr = audio->Push(Sample(Pattern(1600, k), k * 1000000LL, (k + 1) * 1000000LL, true));
    EXPECT_EQ(STG_E_WRITEFAULT, hr);
    // The first error stays in force: a further sample gets the same code back and raises no
    // second event.
    EXPECT_EQ(STG_E_WRITEFAULT, audio->Push(Sample(Pattern(1600, 0), 0, 1, true)));
    Stop();
    ASSERT_EQ(1, graph.CountEvents(EC_ERRORABORT));
    EXPECT_EQ(STG_E_WRITEFAULT, graph.events.back().param1);
    EXPECT_EQ(3u, sink->Writes().size());
}

// Full interleaving needs the downstream pin's IStream: without one the
// graph does not pause, and the sample modes still work with that pin.
TEST_F(AviMuxFullTest, RefusesToPauseWithoutADownstreamStream)
{
    sink->offerStream = false;
    HarnessSource* audio = AddSource(PcmType());
    ASSERT_EQ(S_OK, ConnectSink());
    // The filters are paused by hand here so that the multiplexer's own code can be compared.
    ASSERT_EQ(S_OK, sink->Pause());
    EXPECT_EQ(E_NOINTERFACE, mux->Pause());
    // Starts as running, so the stopped state seen below must have come from GetState.
    FILTER_STATE state = State_Running;
    ASSERT_EQ(S_OK, mux->GetState(0, &state));
    EXPECT_EQ(State_Stopped, state);

    // Brings the sink back from its pause, so that the sample mode starts with all filters
    // stopped.
    Stop();
    ASSERT_EQ(S_OK, config->put_Mode(INTERLEAVE_CAPTURE));
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ(S_OK, audio->Push(Sample(Pattern(16, 0), 0, 1, true)));
    EXPECT_EQ(1u, sink->Samples().size());
}

// ---- Through the graph manager, read by ffprobe --------------------------------------------

struct ProbedStream {
    std::string codecType;
    long frames = -1;
    long packets = -1;
};

std::vector<ProbedStream> Probe(const std::string& path)
{
    // Counting frames makes ffprobe decode the whole file, while packets are only read. The values
    // are therefore taken from the data and not from the counts in the headers.
    std::vector<ProbedStream> streams;
    for (const tarntest::ProbeFields& fields : tarntest::ProbeStreams(
             path, "-count_frames -count_packets -show_entries stream=codec_type,nb_read_frames,nb_read_packets")) {
        ProbedStream s;
        s.codecType = tarntest::ProbeText(fields, "codec_type");
        s.frames = static_cast<long>(tarntest::ProbeNumber(fields, "nb_read_frames"));
        s.packets = static_cast<long>(tarntest::ProbeNumber(fields, "nb_read_packets"));
        streams.push_back(s);
    }
    return streams;
}

// Given the stock test sources (50 RGB24 frames, 2 s of PCM in 100 ms
// buffers) recorded in full interleaving through the graph manager into a
// file, ffprobe reads one video stream of 50 frames and one audio stream of
// 20 packets, and ffmpeg decodes it without a complaint.
TEST(AviMuxGraphTest, FullInterleavingFileReadsInFfprobe)
{
    if (!tarntest::HaveProgram("ffprobe") || !tarntest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffprobe or ffmpeg is not installed";
    tarntest::TempDir dir;
    const std::string path = (dir / "full.avi").string();
    LONG stockBefore = TarnStockFiltersActive();
    {
        ComPtr<IFilterGraph2> graph;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2,
                                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())));
        // Creates a filter and adds it to the graph. EXPECT is used because ASSERT cannot stand in
        // a lambda that returns a value.
        auto make = [&](REFCLSID clsid, const char16_t* name) {
            ComPtr<IBaseFilter> filter;
            EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())));
            EXPECT_EQ(S_OK, graph->AddFilter(filter.Get(), name));
            return filter;
        };
        ComPtr<IBaseFilter> video = make(CLSID_TarnTestVideoSource, u"Video");
        ComPtr<IBaseFilter> audio = make(CLSID_TarnTestAudioSource, u"Audio");
        ComPtr<IBaseFilter> mux = make(CLSID_AviDest, u"Mux");
        auto* sink = new RecordingSink;
        // Takes the sink's first reference. The plain pointer beside it gives access to the
        // records and is valid only inside this block.
        ComPtr<IBaseFilter> sinkFilter(sink);
        ASSERT_TRUE(sink->OpenFile(path));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), u"File"));

        ComPtr<ITestVideoSource> videoConfig = video.As<ITestVideoSource>();
        ComPtr<ITestAudioSource> audioConfig = audio.As<ITestAudioSource>();
        ASSERT_EQ(S_OK, videoConfig->SetFormat(&MEDIASUBTYPE_RGB24, 64, 48, kFrame));
        // 50 frames of 40 ms last 2 s, the same as the audio's 20000000 units, so both streams end
        // together.
        ASSERT_EQ(S_OK, videoConfig->SetFrameLimit(50));
        ASSERT_EQ(S_OK, audioConfig->SetFormat(8000, 1, 16));
        ASSERT_EQ(S_OK, audioConfig->SetDurationLimit(20000000));
        ComPtr<IConfigInterleaving> interleaving = mux.As<IConfigInterleaving>();
        ASSERT_EQ(S_OK, interleaving->put_Mode(INTERLEAVE_FULL));

        auto pins = [](IBaseFilter* f) { return PinsOf(f); };
        // The order matters: the multiplexer's pin 2 appears only when the video has connected to
        // pin 1. That is why the pins are listed afresh for each connection.
        ASSERT_EQ(S_OK, graph->ConnectDirect(pins(video.Get())[0].Get(), pins(mux.Get())[1].Get(), nullptr));
        ASSERT_EQ(S_OK, graph->ConnectDirect(pins(audio.Get())[0].Get(), pins(mux.Get())[2].Get(), nullptr));
        ASSERT_EQ(S_OK, graph->ConnectDirect(pins(mux.Get())[0].Get(), &sink->pin, nullptr));

        ComPtr<IMediaControl> control = graph.As<IMediaControl>();
        ComPtr<IMediaEvent> events = graph.As<IMediaEvent>();
        ASSERT_EQ(S_OK, control->Run());
        LONG code = 0;
        // Waits at most 20 seconds. The completion comes from RecordingPin::EndOfStream, once the
        // multiplexer has ended its output.
        ASSERT_EQ(S_OK, events->WaitForCompletion(20000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        ASSERT_EQ(S_OK, control->Stop());
        EXPECT_EQ(0u, sink->Writes().back().position) << "the headers are written last";
    }
    // Checked after the block has closed, when all the smart pointers to the graph and its filters
    // have been released.
    EXPECT_EQ(stockBefore, TarnStockFiltersActive());

    tarntest::AviFile file;
    std::string error;
    ASSERT_TRUE(file.Load(path, &error)) << error;
    // One idx1 entry for each chunk: 50 video frames and 20 audio buffers.
    EXPECT_EQ(70u, file.index.size());

    auto streams = Probe(path);
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("video", streams[0].codecType);
    EXPECT_EQ(50, streams[0].frames);
    EXPECT_EQ("audio", streams[1].codecType);
    // Packets are compared for audio, not frames: 2 s in buffers of 100 ms make 20 chunks.
    EXPECT_EQ(20, streams[1].packets);

    std::string complaints;
    // The null output decodes everything and writes no file. At this log level only errors are
    // printed, so an empty text means that ffmpeg reported none.
    tarntest::RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &complaints);
    EXPECT_EQ("", complaints);
}

}  // namespace
