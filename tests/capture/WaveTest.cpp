// The wave multiplexer between the harness source and a downstream pin that
// keeps a file in memory and offers IStream as a file writer's pin does: the
// header layout for each format length, byte positions, the refusals that
// leave dataBytes alone, the header write at stop and its failures; then in
// a real graph, test audio → TarnWave → the stock file writer, alone and
// beside a second branch from a tee.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "TarnCapture/Capture/TarnWave.h"
#include "TarnCapture/Catalogue.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/com/Stream.h"
#include "platform/stock/FileWriter.h"
#include "platform/stock/StockFilters.h"
#include "platform/stock/Tee.h"
#include "platform/win32/Unicode.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/GrantingAllocator.h"
#include "tests/support/TestSupport.h"

namespace {

using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PushedSample;

// ---- Helpers --------------------------------------------------------------------

uint32_t Le32(const std::vector<BYTE>& b, size_t at)
{
    // The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more moved
    // up 24 places would run into the sign bit of int; the other three shifts fit in int. The
    // index is not range-checked, so the vector must hold at least at + 4 bytes.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string FourCC(const std::vector<BYTE>& b, size_t at)
{
    // The length is given explicitly because a chunk tag in the file has no terminating zero.
    return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

// A WAVEFORMATEX of 44.1 kHz stereo 16-bit PCM, cut or padded to length
// bytes (extra bytes count up from 0xA0, and cbSize says how many there are).
std::vector<BYTE> WaveFormat(size_t length)
{
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 44100;
    wfx.nAvgBytesPerSec = 176400;
    wfx.nBlockAlign = 4;
    wfx.wBitsPerSample = 16;
    // cbSize counts the bytes past the 18 of the structure: 0 for a length of 18, 2 for 20, 4 for
    // 22. For 16 it is set to 0 too, but the resize below then cuts the field off.
    wfx.cbSize = static_cast<WORD>(length > sizeof(wfx) ? length - sizeof(wfx) : 0);
    std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(&wfx), reinterpret_cast<const BYTE*>(&wfx) + sizeof(wfx));
    bytes.resize(length);
    // Runs only for lengths above 18. A length of 22 gets A0 A1 A2 A3 at bytes 18 to 21, values
    // that would show up if the header writer dropped or moved the extra bytes.
    for (size_t i = sizeof(wfx); i < length; ++i)
        bytes[i] = static_cast<BYTE>(0xA0 + i - sizeof(wfx));
    return bytes;
}

CMediaType AudioType(size_t formatLength = 18)
{
    return MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveFormat(formatLength));
}

// A repeatable byte pattern. Since 7 is odd, a run of 256 bytes holds no value twice, and the seed
// shifts the start: seed 1 begins 13, 20, 27 and seed 2 begins 26, 33, 40. Seeds 0 to 99 give
// different first bytes, so a payload that is swapped, shifted or missing fails the comparison.
std::vector<BYTE> Payload(size_t n, int seed)
{
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + seed * 13);
    return bytes;
}

// The downstream neighbour: records samples (the harness's input pin), writes
// accepted ones at their byte positions into an in-memory file, and offers
// IStream on the pin while offerStream is set.
class MemoryFilePin : public tarntest::FakeInputPin, public IStream {
public:
    using FakeInputPin::FakeInputPin;

    // Both base classes bring in IUnknown; the macro defines its three methods once for the two of
    // them and forwards them to the owner.
    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // The flag is read at each query, so a test can withdraw IStream and give it back between
        // two stops without reconnecting. While it is off, the query falls through to the base pin
        // and ends in E_NOINTERFACE.
        if (riid == IID_IStream && offerStream)
            return GetInterface(static_cast<IStream*>(this), ppv);
        return FakeInputPin::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Receive(IMediaSample* sample) override
    {
        HRESULT hr = FakeInputPin::Receive(sample);
        REFERENCE_TIME start = 0, stop = 0;
        // The sample's start is a byte position here, not a time. Bytes are stored only for a
        // plain S_OK: S_FALSE is a success code but still a refusal, and a sample without both a
        // start and a stop has no place in the file.
        if (hr == S_OK && sample->GetTime(&start, &stop) == S_OK) {
            BYTE* p = nullptr;
            sample->GetPointer(&p);
            std::lock_guard<std::mutex> lock(mutex);
            Put(static_cast<size_t>(start), p, static_cast<size_t>(sample->GetActualDataLength()));
        }
        return hr;
    }

    // IStream: Seek and Write as a file's; the rest is not needed here.
    STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The preset failure comes before the record, the copy and the move of position, so a
        // failed write leaves no trace and writes counts accepted calls only.
        if (FAILED(writeResult))
            return writeResult;
        writes.push_back({position, cb});
        Put(position, static_cast<const BYTE*>(pv), cb);
        position += cb;
        if (written)
            *written = cb;
        return S_OK;
    }
    // Moves the position that Write uses; samples stored by Receive carry their own offsets and
    // leave it alone. Only absolute seeks work. The position is not reset between recordings:
    // after a 46-byte header it stays at 46, so a second header lands at 0 only if the filter
    // seeks there first.
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (FAILED(seekResult))
            return seekResult;
        if (origin != STREAM_SEEK_SET)
            return E_NOTIMPL;
        position = static_cast<size_t>(move.QuadPart);
        if (newPosition)
            newPosition->QuadPart = position;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

    struct WriteCall {
        size_t offset;
        ULONG size;
    };
    // Tests set these three to choose how the next stop fails: no stream at all, a failing Seek,
    // or a failing Write.
    bool offerStream = true;
    HRESULT seekResult = S_OK;
    HRESULT writeResult = S_OK;
    // Kept from one run to the next unless a test clears it, like the list of writes below.
    std::vector<BYTE> file;
    std::vector<WriteCall> writes;

private:
    // Called with the mutex held, by Receive and Write alike. It grows the file as needed and
    // never shrinks it.
    void Put(size_t at, const BYTE* data, size_t n)
    {
        if (at + n > (64u << 20))
            return;  // a test near the 4 GiB limit keeps only the records
        // Bytes not yet written read as 0xEE. The first payload at 46 leaves bytes 0 to 45 in that
        // state until the stop writes the header, so a field the header misses does not pass for a
        // zero.
        if (file.size() < at + n)
            file.resize(at + n, 0xEE);
        // With nothing to copy, at may equal the file's size, and indexing there would be out of
        // range.
        if (n)
            std::memcpy(&file[at], data, n);
    }
    size_t position = 0;
};

// A filter with one input pin, held as a member, so pin and filter share one lifetime and the last
// Release of the filter ends both. The lock is declared before the pin that is built with it, and
// so also outlives it.
class MemoryFileSink : public CBaseFilter {
public:
    MemoryFileSink() : CBaseFilter(NAME("memory file sink"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock;
    MemoryFilePin pin;
};

// ---- The filter between the harness and the memory file --------------------------

class WaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the two filters are made. The harness is a member and already constructed,
        // so whatever it created counts in the baseline and is still there when TearDown compares.
        objectsBefore = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_TarnWave, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, object);
        wave = static_cast<TarnWaveFilter*>(object);
        // The new object starts with no references; this one belongs to the test and is given back
        // in TearDown, where the count must reach 0.
        wave->NonDelegatingAddRef();
        h.Join(wave);
        sink = new MemoryFileSink;
        sink->AddRef();
        sink->JoinFilterGraph(&h.graph, u"memory file");
        // Two buffers of 4410 bytes, alignment 1, no prefix. That is 25 ms of the test format:
        // 4410 / 176400 bytes per second. It has to be set before the input is connected, because
        // buffers are agreed on then.
        h.source->pin.wanted = {2, 4410, 1, 0};
    }
    // Filters are stopped first, since pins of a running filter refuse to disconnect, and
    // disconnected before the releases, since connected pins hold references to each other and the
    // counts would not reach 0. Stop results are ignored: some tests end while still running, and
    // their header is written here.
    void TearDown() override
    {
        sink->Stop();
        wave->Stop();
        h.source->Stop();
        FilterHarness::Disconnect(wave->InputPin());
        FilterHarness::Disconnect(wave->OutputPin());
        sink->JoinFilterGraph(nullptr, nullptr);
        wave->JoinFilterGraph(nullptr, nullptr);
        EXPECT_EQ(0u, sink->Release());
        EXPECT_EQ(0u, wave->NonDelegatingRelease());
        EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "kit objects leaked";
    }

    // The input goes first because the output offers no type, and refuses to connect, until the
    // input has one. The null type leaves the output to propose its own.
    HRESULT Connect(const CMediaType& type)
    {
        HRESULT hr = h.ConnectUpstream(wave->InputPin(), &type);
        if (FAILED(hr))
            return hr;
        return wave->OutputPin()->Connect(&sink->pin, nullptr);
    }
    // Downstream first, as a graph does.
    HRESULT Run()
    {
        HRESULT hr = sink->Run(0);
        if (SUCCEEDED(hr))
            hr = wave->Run(0);
        if (SUCCEEDED(hr))
            hr = h.source->Run(0);
        return hr;
    }
    // The sink, then the filter under test, whose result is returned.
    HRESULT Stop()
    {
        // The sink is already stopped when the filter writes its header, so that write must work
        // on a stopped downstream filter. The source is stopped whatever the filter answers, and
        // the method can be called again after a failure.
        sink->Stop();
        HRESULT hr = wave->Stop();
        h.source->Stop();
        return hr;
    }
    FILTER_STATE WaveState()
    {
        FILTER_STATE state = State_Stopped;
        wave->GetState(0, &state);
        return state;
    }

    FilterHarness h;
    // Holds the reference taken in SetUp; the same goes for sink.
    TarnWaveFilter* wave = nullptr;
    MemoryFileSink* sink = nullptr;
    LONG objectsBefore = 0;
};

TEST_F(WaveTest, TheCatalogueEntryMakesTheFilterWithItsPins)
{
    CLSID clsid{};
    EXPECT_EQ(S_OK, wave->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_TarnWave, clsid));
    ASSERT_EQ(2, wave->GetPinCount());
    EXPECT_EQ(u"In", std::u16string(wave->GetPin(0)->Name()));
    EXPECT_EQ(u"Out", wave->OutputPin()->Name());
    ComPtr<IPin> in;
    EXPECT_EQ(S_OK, wave->FindPin(u"In", in.ReleaseAndGetAddressOf()));
    ComPtr<IPin> out;
    EXPECT_EQ(S_OK, wave->FindPin(u"Out", out.ReleaseAndGetAddressOf()));
    EXPECT_EQ(static_cast<IPin*>(wave->OutputPin()), out.Get());
}

TEST_F(WaveTest, InputTypesAreJudgedByTheirFormatTypeAlone)
{
    const struct {
        const char* what;
        CMediaType type;
        HRESULT expected;
    } cases[] = {
        {"audio PCM", AudioType(), S_OK},
        {"any major and subtype", MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_WaveFormatEx, WaveFormat(18)), S_OK},
        {"stream major type", MakeMediaType(MEDIATYPE_Stream, GUID_NULL, FORMAT_WaveFormatEx, WaveFormat(20)), S_OK},
        {"video format", MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_VideoInfo, WaveFormat(18)), S_FALSE},
        {"no format", MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM), S_FALSE},
        {"a block too short for a wave format", MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveFormat(12)), S_FALSE},
    };
    // The filter's two checks and the pin's QueryAccept must agree on each type. CheckTransform
    // gets a null output type, so it has to judge the input alone. The 12-byte block is refused,
    // while the header tests further down connect with 16.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, wave->CheckInputType(&c.type));
        EXPECT_EQ(c.expected, wave->CheckTransform(&c.type, nullptr));
        EXPECT_EQ(c.expected == S_OK ? S_OK : S_FALSE, wave->InputPin()->QueryAccept(&c.type));
    }
}

TEST_F(WaveTest, TheOutputOffersStreamWaveOnlyOnceTheInputIsConnected)
{
    CMediaType type;
    EXPECT_EQ(S_OK, wave->GetMediaType(0, &type));
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Stream, type.majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_WAVE, type.subtype));
    EXPECT_EQ(0u, type.cbFormat);
    // Position 0 is the only one with a type; a negative position ends the list as well instead of
    // being an argument error.
    for (int position : {1, 2, -1})
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, wave->GetMediaType(position, &type)) << position;

    // Unconnected input: no type listed, no connection.
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, wave->OutputPin()->GetMediaType(0, &type));
    CMediaType streamWave = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_WAVE);
    // With a format type set the media type counts as fully specified, so Connect tries exactly
    // this one instead of going through the pins' lists.
    streamWave.SetFormatType(&FORMAT_None);
    EXPECT_EQ(E_UNEXPECTED, wave->OutputPin()->Connect(&sink->pin, &streamWave));

    const CMediaType audio = AudioType();
    ASSERT_EQ(S_OK, h.ConnectUpstream(wave->InputPin(), &audio));
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, wave->OutputPin()->EnumMediaTypes(types.ReleaseAndGetAddressOf()));
    AM_MEDIA_TYPE* listed[2] = {};
    ULONG fetched = 0;
    // Two types are asked for and one exists, hence S_FALSE with a fetched count of 1.
    EXPECT_EQ(S_FALSE, types->Next(2, listed, &fetched));
    ASSERT_EQ(1u, fetched);
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_WAVE, listed[0]->subtype));
    // The caller owns what Next returns, both the structure and its format block.
    DeleteMediaType(listed[0]);

    // The output pin judges the type by itself, whatever the input is.
    EXPECT_EQ(S_OK, wave->OutputPin()->CheckMediaType(&streamWave));
    CMediaType streamAvi = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi);
    EXPECT_EQ(S_FALSE, wave->OutputPin()->CheckMediaType(&streamAvi));
    EXPECT_EQ(S_FALSE, wave->OutputPin()->CheckMediaType(&audio));
    ASSERT_EQ(S_OK, wave->OutputPin()->Connect(&sink->pin, nullptr));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_WAVE, sink->pin.CurrentMediaType().subtype));
}

TEST_F(WaveTest, TheDownstreamAllocatorGetsOneBufferAsLargeAsTheInputBuffers)
{
    tarntest::GrantingAllocator allocator;
    // In order: buffer count, size, alignment and prefix. The filter is expected to replace the
    // first three with 1, 4410 and 1 and to keep the prefix of 4.
    ALLOCATOR_PROPERTIES props{8, 100, 16, 4};
    EXPECT_EQ(E_UNEXPECTED, wave->DecideBufferSize(&allocator, &props)) << "no input yet";

    ASSERT_EQ(S_OK, Connect(AudioType()));
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(S_OK, sink->pin.PeekAllocator()->GetProperties(&granted));
    EXPECT_EQ(1, granted.cBuffers);
    EXPECT_EQ(4410, granted.cbBuffer);
    EXPECT_EQ(1, granted.cbAlign);

    const struct {
        const char* what;
        // What the allocator reports as actually granted, against setResult, which its
        // SetProperties returns. With no grant given it accepts the request as it stands. The two
        // E_FAIL cases have a setResult of S_OK, so the filter has to compare the granted values
        // itself: 4409 is one byte short of 4410.
        std::optional<ALLOCATOR_PROPERTIES> grant;
        HRESULT setResult;
        HRESULT expected;
    } cases[] = {
        {"as asked", std::nullopt, S_OK, S_OK},
        {"smaller buffers", ALLOCATOR_PROPERTIES{1, 4409, 1, 4}, S_OK, E_FAIL},
        {"no buffers", ALLOCATOR_PROPERTIES{0, 4410, 1, 4}, S_OK, E_FAIL},
        {"more and larger", ALLOCATOR_PROPERTIES{3, 8192, 1, 4}, S_OK, S_OK},
        {"a refusal", std::nullopt, VFW_E_BADALIGN, VFW_E_BADALIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        allocator.grant = c.grant;
        allocator.result = c.setResult;
        // Built anew for each case because DecideBufferSize writes its own wishes into it.
        ALLOCATOR_PROPERTIES request{8, 100, 16, 4};
        EXPECT_EQ(c.expected, wave->DecideBufferSize(&allocator, &request));
        EXPECT_EQ(1, allocator.asked.cBuffers);
        EXPECT_EQ(4410, allocator.asked.cbBuffer);
        EXPECT_EQ(1, allocator.asked.cbAlign);
        EXPECT_EQ(4, allocator.asked.cbPrefix) << "the prefix stays as requested";
    }
}

// Given an 18-byte format, when 100 payloads of 4410 bytes go through and the
// graph stops, then each is stamped at its file position and the header
// carries the final sizes.
TEST_F(WaveTest, HundredPayloadsBehindAnEighteenByteFormat)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    std::vector<BYTE> all;
    for (int i = 0; i < 100; ++i) {
        std::vector<BYTE> payload = Payload(4410, i);
        all.insert(all.end(), payload.begin(), payload.end());
        // The times pushed are real ones, 25 ms a payload in 100 ns units. The filter must replace
        // them with byte positions, while the media times i to i + 1 go through unchanged.
        ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(payload).Times(i * 250000, (i + 1) * 250000).MediaTimes(i, i + 1).Sync()));
    }
    ASSERT_EQ(100u, sink->pin.Count());
    tarntest::ReceivedSample first = sink->pin.At(0);
    EXPECT_EQ(S_OK, first.timeResult);
    // The header takes 18 + 28 = 46 bytes: 12 for RIFF, size and WAVE, 8 for the fmt tag and its
    // length, 18 of format, 8 for the data tag and its length. The first payload thus covers 46 up
    // to 4456.
    EXPECT_EQ(46, first.start);
    EXPECT_EQ(4456, first.stop);
    EXPECT_EQ(S_OK, first.mediaTimeResult) << "media times are copied";
    EXPECT_EQ(0, first.mediaStart);
    EXPECT_TRUE(first.syncPoint);
    tarntest::ReceivedSample last = sink->pin.At(99);
    EXPECT_EQ(46 + 99 * 4410, last.start);
    EXPECT_EQ(46 + 100 * 4410, last.stop);
    EXPECT_EQ(441000u, wave->DataBytesForTesting());

    ASSERT_EQ(S_OK, Stop());
    EXPECT_EQ(State_Stopped, WaveState());
    const std::vector<BYTE>& file = sink->pin.file;
    ASSERT_EQ(46u + 441000u, file.size());
    EXPECT_EQ("RIFF", FourCC(file, 0));
    // The RIFF size leaves out its own tag and size field: 46 + 441000 - 8 = 441038.
    EXPECT_EQ(441038u, Le32(file, 4));
    EXPECT_EQ("WAVE", FourCC(file, 8));
    EXPECT_EQ("fmt ", FourCC(file, 12));
    EXPECT_EQ(18u, Le32(file, 16));
    EXPECT_TRUE(std::equal(file.begin() + 20, file.begin() + 38, WaveFormat(18).begin()));
    EXPECT_EQ("data", FourCC(file, 38));
    EXPECT_EQ(441000u, Le32(file, 42));
    EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin() + 46)) << "payloads in order, without gaps";
    ASSERT_EQ(1u, sink->pin.writes.size()) << "one header write, at offset 0";
    EXPECT_EQ(0u, sink->pin.writes[0].offset);
    EXPECT_EQ(46u, sink->pin.writes[0].size);
}

// The header for each length of format block: the classic 44 bytes for 16,
// and no pad byte after an odd length.
class WaveHeaderTest : public WaveTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WaveHeaderTest, TheFormatBlockSitsByteForByteBetweenFmtAndData)
{
    const size_t f = GetParam();
    ASSERT_EQ(S_OK, Connect(AudioType(f)));
    ASSERT_EQ(S_OK, Run());
    const std::vector<BYTE> payload = Payload(1000, 3);
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(payload)));
    ASSERT_EQ(S_OK, Stop());

    // The fixed parts add up to 28 bytes, so formats of 16, 18, 19 and 22 give headers of 44, 46,
    // 47 and 50. The payload's position already depends on this sum while running, long before the
    // header itself is written.
    const size_t header = f + 28;
    EXPECT_EQ(static_cast<REFERENCE_TIME>(header), sink->pin.At(0).start);
    const std::vector<BYTE>& file = sink->pin.file;
    ASSERT_EQ(header + payload.size(), file.size());
    // For a format of 18 this is 1000 + 46 - 8 = 1038.
    EXPECT_EQ(payload.size() + header - 8, Le32(file, 4));
    EXPECT_EQ(f, Le32(file, 16));
    std::vector<BYTE> format = WaveFormat(f);
    EXPECT_TRUE(std::equal(format.begin(), format.end(), file.begin() + 20));
    EXPECT_EQ("data", FourCC(file, 20 + f));
    EXPECT_EQ(payload.size(), Le32(file, 24 + f));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), file.begin() + header));
}

// Gives names such as Format19; GoogleTest accepts only letters, digits and underscores in them.
std::string FormatLengthName(const ::testing::TestParamInfo<size_t>& param)
{
    return "Format" + std::to_string(param.param);
}

// 16 has no cbSize field, 18 is the bare structure, 19 is odd, and 22 carries four extra bytes.
INSTANTIATE_TEST_SUITE_P(FormatLengths, WaveHeaderTest, ::testing::Values(16, 18, 19, 22), FormatLengthName);

TEST_F(WaveTest, AStopWithoutSamplesWritesAnEmptyDataChunk)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, Stop());
    const std::vector<BYTE>& file = sink->pin.file;
    ASSERT_EQ(46u, file.size());
    EXPECT_EQ(38u, Le32(file, 4)) << "headerSize - 8";
    EXPECT_EQ(0u, Le32(file, 42));
}

// Given a downstream pin that refuses one sample, the next one takes the
// byte position the refused one would have had.
TEST_F(WaveTest, ARefusedDeliveryLeavesDataBytesAlone)
{
    // S_FALSE matters as much as E_FAIL: it passes a SUCCEEDED test, so a filter that checks no
    // more than that would count the refused bytes.
    for (HRESULT refusal : {S_FALSE, E_FAIL}) {
        SCOPED_TRACE(testing::Message() << "downstream answers 0x" << std::hex << refusal);
        // The second round reuses the connections of the first, which also shows that a refusal
        // does not outlast its recording.
        if (!wave->OutputPin()->IsConnected()) {
            ASSERT_EQ(S_OK, Connect(AudioType(18)));
        }
        ASSERT_EQ(S_OK, Run());
        {
            // The pin's mutex guards both containers. Clearing them makes the indexes below start
            // at 0 in each round and keeps the first round's bytes out of the second.
            std::lock_guard<std::mutex> lock(sink->pin.mutex);
            sink->pin.received.clear();
            sink->pin.file.clear();
        }
        ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(100, 1))));
        sink->pin.receiveResult = refusal;
        EXPECT_EQ(refusal, h.source->Push(PushedSample{}.Data(Payload(200, 2))));
        EXPECT_EQ(100u, wave->DataBytesForTesting());
        sink->pin.receiveResult = S_OK;
        ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(300, 3))));
        ASSERT_EQ(3u, sink->pin.Count());
        // 46 + 100 = 146. The refused 200 bytes would have ended at 346; the next 300 start at 146
        // again and end at 446, and the header counts 100 + 300 = 400.
        EXPECT_EQ(146, sink->pin.At(1).start);
        EXPECT_EQ(146, sink->pin.At(2).start) << "the refused sample's place";
        EXPECT_EQ(446, sink->pin.At(2).stop);
        ASSERT_EQ(S_OK, Stop());
        EXPECT_EQ(400u, Le32(sink->pin.file, 42));
    }
}

// The input allocator grew after the output was connected: a payload larger
// than the output buffer is refused whole, nothing is copied past the buffer.
TEST_F(WaveTest, APayloadLargerThanTheOutputBufferIsRefusedAndNotCounted)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    // Only the input is reconnected. The output keeps the 4410-byte buffer agreed on earlier,
    // while the input buffers now hold 9000 bytes.
    FilterHarness::Disconnect(wave->InputPin());
    h.source->pin.wanted = {2, 9000, 1, 0};
    const CMediaType audio = AudioType(18);
    ASSERT_EQ(S_OK, h.ConnectUpstream(wave->InputPin(), &audio));
    ASSERT_EQ(S_OK, Run());

    // One byte more than the output buffer holds. The 4410 bytes pushed afterwards just fit and
    // land at 46, so the refused payload took up no room.
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, h.source->Push(PushedSample{}.Data(Payload(4411, 1))));
    EXPECT_EQ(0u, sink->pin.Count());
    EXPECT_EQ(0u, wave->DataBytesForTesting());
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(4410, 2))));
    EXPECT_EQ(46, sink->pin.At(0).start);
}

TEST_F(WaveTest, NoPayloadCarriesTheFilePastFourGigabytes)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    // 46 + dataBytes + length may reach 2^32 - 1 but not pass it.
    const uint32_t room = 0xFFFFFFFFu - 46;
    // Set once the filter runs, because a new recording counts from zero. It stands in for almost
    // 4 GiB of payload that need not be pushed.
    wave->SetDataBytesForTesting(room - 100);
    // With 101 bytes the file would end at 46 + room + 1, which is 2^32 and no longer fits a
    // 32-bit size. With 100 it ends at exactly 0xFFFFFFFF and is accepted.
    EXPECT_EQ(E_FAIL, h.source->Push(PushedSample{}.Data(Payload(101, 1))));
    EXPECT_EQ(0u, sink->pin.Count());
    EXPECT_EQ(room - 100, wave->DataBytesForTesting());
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(100, 2))));
    ASSERT_EQ(1u, sink->pin.Count());
    EXPECT_EQ(0xFFFFFFFFLL, sink->pin.At(0).stop);
    EXPECT_EQ(room, wave->DataBytesForTesting());
}

TEST_F(WaveTest, ControlSamplesAndFlushesMoveNothing)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(10, 1))));
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(7, 2)).StreamId(AM_STREAM_CONTROL)));
    // The very same sample object must arrive, not a copy in an output buffer, and its 7 bytes are
    // not counted.
    EXPECT_EQ(h.source->pin.lastPushed, sink->pin.At(1).identity) << "passed on as it came";
    EXPECT_EQ(10u, wave->DataBytesForTesting());

    ASSERT_EQ(S_OK, wave->InputPin()->BeginFlush());
    ASSERT_EQ(S_OK, wave->InputPin()->EndFlush());
    EXPECT_EQ(1, sink->pin.beginFlushCount);
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(10, 3))));
    // 46 + 10 = 56. Counting the control sample would give 63, and a restart by the flush would
    // give 46.
    EXPECT_EQ(56, sink->pin.At(2).start) << "a flush does not start the file again";
}

TEST_F(WaveTest, TypesOnSamplesPassDownstreamWhileTheFormatHolds)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    // Repeating the connected format is allowed, and the type stays attached to the sample that
    // goes downstream.
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(10, 1)).WithType(AudioType(18))));
    EXPECT_TRUE(sink->pin.At(0).hasType);
    // Another format would leave the header describing the wrong payload.
    EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, h.source->Push(PushedSample{}.Data(Payload(10, 2)).WithType(AudioType(20))));
    EXPECT_EQ(1u, sink->pin.Count());
    EXPECT_EQ(10u, wave->DataBytesForTesting());
    // The header still has the 18-byte format, so the refused type has not replaced the one agreed
    // on at connection.
    ASSERT_EQ(S_OK, Stop());
    EXPECT_EQ(18u, Le32(sink->pin.file, 16));
}

TEST_F(WaveTest, AStopThatCannotWriteTheHeaderFailsAndALaterStopWritesIt)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(40, 1))));

    // Each step lets the stop get one stage further: no stream, then a failing seek, then a
    // failing write, then success. The 40 bytes counted before the first attempt must survive the
    // three failures, since the last stop still has to write them.
    sink->pin.offerStream = false;
    EXPECT_EQ(E_NOINTERFACE, Stop());
    EXPECT_TRUE(sink->pin.writes.empty());
    EXPECT_NE(State_Stopped, WaveState()) << "not stopped, so the next stop tries again";

    sink->pin.offerStream = true;
    sink->pin.seekResult = STG_E_SEEKERROR;
    EXPECT_EQ(STG_E_SEEKERROR, Stop());
    EXPECT_TRUE(sink->pin.writes.empty());

    sink->pin.seekResult = S_OK;
    sink->pin.writeResult = STG_E_MEDIUMFULL;
    EXPECT_EQ(STG_E_MEDIUMFULL, Stop());

    sink->pin.writeResult = S_OK;
    EXPECT_EQ(S_OK, Stop());
    EXPECT_EQ(State_Stopped, WaveState());
    // One in total over four stops, as failed writes are not recorded.
    ASSERT_EQ(1u, sink->pin.writes.size());
    EXPECT_EQ(40u, Le32(sink->pin.file, 42));
}

TEST_F(WaveTest, EachRecordingStartsItsPayloadBehindANewHeader)
{
    ASSERT_EQ(S_OK, Connect(AudioType(18)));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(S_OK, Run());
        ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Payload(50 + run, run))));
        // Samples of earlier runs stay recorded, so run n has index n, but its position starts at
        // 46 again.
        EXPECT_EQ(46, sink->pin.At(static_cast<size_t>(run)).start);
        ASSERT_EQ(S_OK, Stop());
        // The file is not cleared in between, so reading 51 after the second run shows that the
        // new header went over the old one at offset 0.
        EXPECT_EQ(static_cast<uint32_t>(50 + run), Le32(sink->pin.file, 42));
    }
}

// ---- Running graphs ---------------------------------------------------------------

template <typename T>
ComPtr<T> CreatePlatform(REFCLSID clsid)
{
    ComPtr<T> object;
    // A failure is recorded but does not end the test; the caller gets a null pointer and has to
    // check it.
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<T>::value(),
                                     reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())));
    return object;
}

ComPtr<IBaseFilter> CreateModule(REFCLSID clsid)
{
    HRESULT hr = S_OK;
    CUnknown* object = CreateCatalogueObject(clsid, nullptr, &hr);
    EXPECT_EQ(S_OK, hr);
    ComPtr<IBaseFilter> filter;
    if (!object)
        return filter;
    // The temporary reference keeps the object alive through the query. If the query succeeds,
    // filter holds its own reference and the release leaves that one; if it fails, the release
    // destroys the object.
    object->NonDelegatingAddRef();
    object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    object->NonDelegatingRelease();
    return filter;
}

// Returns the first pin of the wanted direction that has no peer, or null. Connecting the tee
// twice relies on this: its output that already leads to the wave filter is skipped and the next
// free one is taken.
ComPtr<IPin> FreePin(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.ReleaseAndGetAddressOf());
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (pins && pins->Next(1, &pin, &fetched) == S_OK) {
        // Next hands over a reference; adopting it releases the pins that are passed by.
        ComPtr<IPin> held = ComPtr<IPin>::Adopt(pin);
        PIN_DIRECTION dir;
        ComPtr<IPin> peer;
        if (SUCCEEDED(held->QueryDirection(&dir)) && dir == wanted &&
            held->ConnectedTo(peer.ReleaseAndGetAddressOf()) == VFW_E_NOT_CONNECTED)
            return held;
    }
    return nullptr;
}

// The test audio source's 16-bit tone, frame f of a run, every channel alike.
std::vector<BYTE> ExpectedTone(LONGLONG frames, DWORD rate, WORD channels)
{
    std::vector<BYTE> bytes;
    bytes.reserve(static_cast<size_t>(frames) * channels * 2);
    for (LONGLONG f = 0; f < frames; ++f) {
        // The remainder keeps the phase in 0 up to 1 without letting the sine's argument grow. At
        // 22050 Hz frame 2205 gives 970200 / 22050 = 44 whole cycles, so the phase is back at 0.
        // The comparison is byte for byte, so the rounding has to match the source's too.
        double phase = std::fmod(440.0 * static_cast<double>(f), static_cast<double>(rate)) / rate;
        auto s = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * 3.14159265358979323846 * phase)));
        for (WORD c = 0; c < channels; ++c) {
            // Low byte first, as WAV stores samples. Frame 1 at 22050 Hz rounds to 1000, which is
            // 0x03E8 and becomes E8 03.
            bytes.push_back(static_cast<BYTE>(s & 0xFF));
            bytes.push_back(static_cast<BYTE>((s >> 8) & 0xFF));
        }
    }
    return bytes;
}

class WaveGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two counters are needed because the wave filter and the stock filters are counted
        // separately. Both are read before the graph exists.
        objectsBefore = CBaseObject::ObjectsActive();
        stockBefore = TarnStockFiltersActive();
        graph = CreatePlatform<IGraphBuilder>(CLSID_FilterGraph);
        ASSERT_TRUE(graph);
        control = graph.As<IMediaControl>();
        events = graph.As<IMediaEvent>();
        ASSERT_TRUE(control && events);
    }
    void TearDown() override
    {
        if (control)
            control->Stop();
        // The three pointers refer to the same graph, so it goes away only with the last of them,
        // and lets go of its filters then. The test body's own pointers are already gone, so the
        // counts must be back at the baseline.
        control.Reset();
        events.Reset();
        graph.Reset();
        EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "the module's filters leaked";
        EXPECT_EQ(stockBefore, TarnStockFiltersActive()) << "a stock filter leaked";
    }

    ComPtr<IBaseFilter> Add(ComPtr<IBaseFilter> filter, const char16_t* name)
    {
        EXPECT_TRUE(filter);
        // A filter that could not be created is reported above and handed back as null, without
        // passing null to the graph.
        if (filter) {
            EXPECT_EQ(S_OK, graph->AddFilter(filter.Get(), name));
        }
        return filter;
    }
    HRESULT Connect(IBaseFilter* from, IBaseFilter* to)
    {
        ComPtr<IPin> out = FreePin(from, PINDIR_OUTPUT), in = FreePin(to, PINDIR_INPUT);
        if (!out || !in)
            return VFW_E_NOT_FOUND;
        // Connects these two pins directly, with no filter inserted between them; the null type
        // lets the pins agree on one.
        return graph->ConnectDirect(out.Get(), in.Get(), nullptr);
    }
    // Runs to completion; the code of the event that ended it.
    LONG RunToCompletion()
    {
        EXPECT_EQ(S_OK, control->Run());
        LONG code = 0;
        // Waits without limit, so the source needs a duration limit before this is called. The
        // stop afterwards is part of the result: the header is written there, and the file must
        // not be read earlier.
        EXPECT_EQ(S_OK, events->WaitForCompletion(INFINITE, &code));
        EXPECT_EQ(S_OK, control->Stop());
        return code;
    }

    // Declared first and so destroyed last, after TearDown has released the graph and the file
    // writer in it.
    tarntest::TempDir dir;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    LONG objectsBefore = 0, stockBefore = 0;
};

TEST_F(WaveGraphTest, TestAudioBecomesAWaveFileOnDisk)
{
    const std::filesystem::path path = dir / "tone.wav";
    ComPtr<IBaseFilter> source = Add(CreatePlatform<IBaseFilter>(CLSID_TarnTestAudioSource), u"audio");
    ComPtr<IBaseFilter> wave = Add(CreateModule(CLSID_TarnWave), u"wave");
    ComPtr<IBaseFilter> writer = Add(CreatePlatform<IBaseFilter>(CLSID_FileWriter), u"writer");
    ComPtr<ITestAudioSource> audio = source.As<ITestAudioSource>();
    ComPtr<IFileSinkFilter> sinkFile = writer.As<IFileSinkFilter>();
    ASSERT_TRUE(audio && sinkFile);
    // Format and duration are set before the pins connect, as the connection fixes the type that
    // ends up in the header.
    ASSERT_EQ(S_OK, audio->SetFormat(22050, 1, 16));
    // Buffers of 100 ms (2205 frames), the last one short.
    const REFERENCE_TIME duration = 5040000;
    // 5040000 * 22050 / 10000000 is 11113.2, cut to 11113 frames: five full buffers of 2205 and a
    // last one of 88.
    const LONGLONG frames = duration * 22050 / UNITS;
    ASSERT_EQ(11113, frames);
    ASSERT_EQ(S_OK, audio->SetDurationLimit(duration));
    ASSERT_EQ(S_OK, sinkFile->SetFileName(TarnFromUtf8(path.string()).c_str(), nullptr));
    ASSERT_EQ(S_OK, Connect(source.Get(), wave.Get()));
    ASSERT_EQ(S_OK, Connect(wave.Get(), writer.Get()));

    // Two recordings into the same name: the second replaces the first.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(EC_COMPLETE, RunToCompletion());
        std::vector<BYTE> file = tarntest::ReadFileBytes(path);
        const std::vector<BYTE> tone = ExpectedTone(frames, 22050, 1);
        // 46 + 11113 * 2 = 22272 bytes. The same size after the second run shows that it did not
        // append to the first.
        ASSERT_EQ(46 + tone.size(), file.size());
        EXPECT_EQ("RIFF", FourCC(file, 0));
        EXPECT_EQ(file.size() - 8, Le32(file, 4));
        EXPECT_EQ(18u, Le32(file, 16));
        // The sample rate sits 4 bytes into the format block, behind the format tag and the
        // channel count, hence 20 + 4.
        EXPECT_EQ(22050u, Le32(file, 24));
        EXPECT_EQ(tone.size(), Le32(file, 42));
        EXPECT_TRUE(std::equal(tone.begin(), tone.end(), file.begin() + 46));
    }
}

// The recording graph's second branch: one source through a tee into a WAV
// file and into a test sink, which see the same payloads.
TEST_F(WaveGraphTest, ATeeFeedsTheWaveFileAndASecondBranchAlike)
{
    const std::filesystem::path path = dir / "branch.wav";
    ComPtr<IBaseFilter> source = Add(CreatePlatform<IBaseFilter>(CLSID_TarnTestAudioSource), u"audio");
    ComPtr<IBaseFilter> tee = Add(CreatePlatform<IBaseFilter>(CLSID_InfTee), u"tee");
    ComPtr<IBaseFilter> wave = Add(CreateModule(CLSID_TarnWave), u"wave");
    ComPtr<IBaseFilter> writer = Add(CreatePlatform<IBaseFilter>(CLSID_FileWriter), u"writer");
    ComPtr<IBaseFilter> sink = Add(CreatePlatform<IBaseFilter>(CLSID_TarnTestSink), u"sink");
    ComPtr<ITestAudioSource> audio = source.As<ITestAudioSource>();
    ComPtr<ITestSink> records = sink.As<ITestSink>();
    ASSERT_TRUE(audio && records);
    // One second. The format is left at the source's default, which the comparison below expects
    // to be 44.1 kHz stereo 16-bit.
    ASSERT_EQ(S_OK, audio->SetDurationLimit(UNITS));
    ASSERT_EQ(S_OK, writer.As<IFileSinkFilter>()->SetFileName(TarnFromUtf8(path.string()).c_str(), nullptr));
    ASSERT_EQ(S_OK, Connect(source.Get(), tee.Get()));
    ASSERT_EQ(S_OK, Connect(tee.Get(), wave.Get()));
    ASSERT_EQ(S_OK, Connect(wave.Get(), writer.Get()));
    // The second connection from the tee; FreePin passes over the output that is already in use.
    ASSERT_EQ(S_OK, Connect(tee.Get(), sink.Get()));

    ASSERT_EQ(EC_COMPLETE, RunToCompletion());
    std::vector<BYTE> file = tarntest::ReadFileBytes(path);
    const std::vector<BYTE> tone = ExpectedTone(44100, 44100, 2);
    // 44100 frames of 4 bytes make 176400 bytes of data behind the 46-byte header.
    ASSERT_EQ(46 + tone.size(), file.size());
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), file.begin() + 46));
    // The other branch got every buffer: their lengths add up to the data.
    LONG count = 0;
    ASSERT_EQ(S_OK, records->GetSampleCount(&count));
    LONGLONG bytes = 0;
    for (LONG i = 0; i < count; ++i) {
        TestSampleRecord r{};
        ASSERT_EQ(S_OK, records->GetSample(i, &r));
        // Only the lengths of this branch are compared, so a lost or repeated buffer shows as a
        // wrong sum, 176400 being the right one.
        bytes += r.actualLength;
    }
    EXPECT_EQ(static_cast<LONGLONG>(tone.size()), bytes);
}

}  // namespace
