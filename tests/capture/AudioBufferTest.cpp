// The audio buffer between the harness neighbours: how much of each sample
// it copies into the host's buffer and reports, that samples go on
// untouched, which types it takes, GetBufferFormat, and a buffer swapped
// while streaming.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "TarnCapture/Capture/AudioBuffer.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "tests/support/FilterHarness.h"

using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PushedSample;

namespace {

std::vector<BYTE> WaveBlock(size_t extra = 0)
{
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 44100;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 44100 * 4;
    std::vector<BYTE> block(sizeof(wfx) + extra, 0);
    std::memcpy(block.data(), &wfx, sizeof(wfx));
    return block;
}

const CMediaType kPcm = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, WaveBlock());

// Records every OnData call.
class CountingCallback : public IAudioBufferCallback {
public:
    virtual ~CountingCallback() = default;
    STDMETHODIMP OnData(DWORD bytes) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(bytes);
        if (onData)
            onData();
        return S_OK;
    }
    std::vector<DWORD> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<DWORD> calls;
    void (*onData)() = nullptr;
};

std::vector<BYTE> Pattern(size_t n, BYTE seed)
{
    std::vector<BYTE> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<BYTE>(seed + i * 7);
    return data;
}

class AudioBufferTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* made = AudioBuffer::CreateInstance(nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(made, nullptr);
        filter = static_cast<AudioBuffer*>(made);
        filter->AddRef();
        h.emplace();
        h->Join(filter);
        h->source->pin.wanted = ALLOCATOR_PROPERTIES{2, 8192, 1, 0};
    }
    void TearDown() override
    {
        h->Stop(filter);
        FilterHarness::Disconnect(filter->GetPin(0));
        FilterHarness::Disconnect(filter->GetPin(1));
        filter->JoinFilterGraph(nullptr, nullptr);
        h.reset();
        filter->Release();  // frees the buffer it holds: ASan sees a mismatch or a leak
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart);
    }
    void ConnectAndRun()
    {
        ASSERT_EQ(h->ConnectUpstream(filter->GetPin(0), &kPcm), S_OK);
        ASSERT_EQ(h->ConnectDownstream(filter->GetPin(1)), S_OK);
        ASSERT_EQ(h->Run(filter), S_OK);
    }
    // A buffer the filter owns from SetBuffer on, filled with a marker so
    // bytes past the copy show untouched.
    BYTE* NewBuffer(size_t size)
    {
        auto* buffer = static_cast<BYTE*>(::operator new(size == 0 ? 1 : size));
        std::memset(buffer, 0xEE, size == 0 ? 1 : size);
        return buffer;
    }

    LONG objectsAtStart = 0;
    AudioBuffer* filter = nullptr;
    CountingCallback callback;
    std::optional<FilterHarness> h;
};

struct CopyCase {
    const char* name;
    size_t sampleBytes;
    DWORD bufferBytes;
    DWORD copied;
};

void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.name;
}

const CopyCase kCopyCases[] = {
    {"LongerThanTheBuffer", 4096, 1024, 1024},
    {"ShorterThanTheBuffer", 512, 1024, 512},
    {"ExactlyTheBuffer", 1024, 1024, 1024},
    {"EmptyBuffer", 1024, 0, 0},
    {"EmptySample", 0, 1024, 0},
};

class AudioBufferCopyTest : public AudioBufferTest, public testing::WithParamInterface<CopyCase> {};

// Each sample: min(length, buffer size) bytes copied to the buffer's start
// and reported; the rest of the buffer untouched; the sample itself goes on
// unchanged.
TEST_P(AudioBufferCopyTest, CopiesAtMostTheBufferAndReportsIt)
{
    const CopyCase& c = GetParam();
    ConnectAndRun();
    BYTE* buffer = NewBuffer(c.bufferBytes);
    ASSERT_EQ(filter->SetBuffer(&callback, buffer, c.bufferBytes), S_OK);
    const std::vector<BYTE> data = Pattern(c.sampleBytes, 3);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data(data).Times(0, 10)), S_OK);

    EXPECT_EQ(callback.Calls(), std::vector<DWORD>{c.copied});
    if (c.copied > 0) {
        EXPECT_EQ(std::memcmp(buffer, data.data(), c.copied), 0);
    }
    for (DWORD i = c.copied; i < c.bufferBytes; ++i)
        ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(h->sink->pin.At(0).data, data);
    EXPECT_EQ(h->sink->pin.At(0).identity, h->source->pin.lastPushed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AudioBufferCopyTest, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& param) { return param.param.name; });

// Without a callback or without a buffer nothing is copied or reported;
// a new buffer set while streaming takes effect at the next sample, the old
// one is the host's again.
TEST_F(AudioBufferTest, SetBufferWhileStreaming)
{
    ConnectAndRun();
    EXPECT_EQ(h->source->Push(PushedSample{}.Data(Pattern(100, 1)).Times(0, 1)), S_OK);
    BYTE* first = NewBuffer(64);
    ASSERT_EQ(filter->SetBuffer(nullptr, first, 64), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data(Pattern(100, 2)).Times(1, 2)), S_OK);
    EXPECT_EQ(first[0], 0xEE);
    ASSERT_EQ(filter->SetBuffer(&callback, nullptr, 64), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data(Pattern(100, 3)).Times(2, 3)), S_OK);
    EXPECT_TRUE(callback.Calls().empty());

    ASSERT_EQ(filter->SetBuffer(&callback, first, 64), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data(Pattern(100, 4)).Times(3, 4)), S_OK);
    EXPECT_EQ(first[0], Pattern(1, 4)[0]);
    BYTE* second = NewBuffer(16);
    ASSERT_EQ(filter->SetBuffer(&callback, second, 16), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data(Pattern(100, 5)).Times(4, 5)), S_OK);
    EXPECT_EQ(callback.Calls(), (std::vector<DWORD>{64, 16}));
    EXPECT_EQ(std::memcmp(second, Pattern(16, 5).data(), 16), 0);
    EXPECT_EQ(first[0], Pattern(1, 4)[0]);  // the old buffer is left alone
    ::operator delete(first);               // and is the host's to free
    EXPECT_EQ(h->sink->pin.Count(), 5u);
}

struct TypeCase {
    const char* name;
    GUID major;
    GUID format;
    std::vector<BYTE> block;
    bool accepted;
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

const TypeCase kTypeCases[] = {
    {"AudioWave", MEDIATYPE_Audio, FORMAT_WaveFormatEx, WaveBlock(), true},
    {"AudioWaveWithExtra", MEDIATYPE_Audio, FORMAT_WaveFormatEx, WaveBlock(22), true},
    {"OtherMajorWithWave", MEDIATYPE_Stream, FORMAT_WaveFormatEx, WaveBlock(), true},
    {"AudioOtherFormat", MEDIATYPE_Audio, FORMAT_VideoInfo, WaveBlock(), false},
    {"AudioNoFormat", MEDIATYPE_Audio, GUID_NULL, {}, false},
    {"NoMajorType", GUID_NULL, FORMAT_WaveFormatEx, WaveBlock(), false},
    {"WaveBlockTooShort", MEDIATYPE_Audio, FORMAT_WaveFormatEx, std::vector<BYTE>(16, 0), false},
    {"WaveWithoutBlock", MEDIATYPE_Audio, FORMAT_WaveFormatEx, {}, false},
};

class AudioBufferTypeTest : public AudioBufferTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(AudioBufferTypeTest, WaveFormatTypesOnly)
{
    const TypeCase& c = GetParam();
    const CMediaType type = MakeMediaType(c.major, MEDIASUBTYPE_PCM, c.format, c.block);
    EXPECT_EQ(filter->CheckInputType(&type), c.accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(filter->GetPin(0)->QueryAccept(&type), c.accepted ? S_OK : S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Types, AudioBufferTypeTest, testing::ValuesIn(kTypeCases),
                         [](const testing::TestParamInfo<TypeCase>& param) { return param.param.name; });

// The format is the connection type's own block; the size the largest
// sample the input's allocator gives.
TEST_F(AudioBufferTest, GetBufferFormatAnswersOnceConnected)
{
    const WAVEFORMATEX* format = nullptr;
    DWORD size = 0;
    EXPECT_EQ(filter->GetBufferFormat(&format, &size), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(filter->GetBufferFormat(nullptr, &size), E_POINTER);
    ASSERT_EQ(h->ConnectUpstream(filter->GetPin(0), &kPcm), S_OK);
    ASSERT_EQ(filter->GetBufferFormat(&format, &size), S_OK);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(format), filter->GetPin(0)->CurrentMediaType().Format());
    EXPECT_EQ(format->nSamplesPerSec, 44100u);
    EXPECT_EQ(format->nBlockAlign, 4);
    EXPECT_EQ(size, 8192u);

    ComPtr<IAudioBuffer> control;
    ASSERT_EQ(filter->QueryInterface(IID_IAudioBuffer, reinterpret_cast<void**>(control.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(filter->NonDelegatingQueryInterface(IID_IAudioBuffer, nullptr), E_POINTER);
}

// OnData may ask for the format: the call takes no lock the stream holds.
TEST_F(AudioBufferTest, CallbackMayAskForTheFormat)
{
    ConnectAndRun();
    static AudioBuffer* target;
    static HRESULT asked;
    target = filter;
    asked = E_FAIL;
    callback.onData = [] {
        const WAVEFORMATEX* format = nullptr;
        DWORD size = 0;
        asked = target->GetBufferFormat(&format, &size);
    };
    ASSERT_EQ(filter->SetBuffer(&callback, NewBuffer(32), 32), S_OK);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data(Pattern(40, 0)).Times(0, 1)), S_OK);
    EXPECT_EQ(asked, S_OK);
}

}  // namespace
