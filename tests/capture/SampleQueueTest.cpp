// The sample queue filter between two fake neighbours (an upstream source
// whose allocator the test shapes, a downstream sink that can hold a
// delivery), and in real graphs on the platform's graph manager with the
// stock test source and sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/TarnSampleQueue.h"
#include "TarnCapture/Catalogue.h"
#include "TarnCapture/ITarnSampleQueue.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using tarntest::FakeGraph;
using tarntest::FakeInputPin;
using tarntest::FakeOutputPin;
using tarntest::PushedSample;

constexpr auto kLimit = std::chrono::seconds(10);

// ---- Media types ---------------------------------------------------------------

CMediaType VideoType(const GUID& subtype, LONG width, LONG height, const GUID& formattype = FORMAT_VideoInfo)
{
    std::vector<BYTE> format;
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    if (formattype == FORMAT_VideoInfo2 || formattype == FORMAT_MPEG2Video) {
        VIDEOINFOHEADER2 vih{};
        vih.bmiHeader = header;
        format.resize(sizeof(vih));
        std::memcpy(format.data(), &vih, sizeof(vih));
    } else {
        VIDEOINFOHEADER vih{};
        vih.bmiHeader = header;
        format.resize(sizeof(vih));
        std::memcpy(format.data(), &vih, sizeof(vih));
    }
    return tarntest::MakeMediaType(MEDIATYPE_Video, subtype, formattype, format);
}

CMediaType AudioType()
{
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 192000;
    std::vector<BYTE> format(sizeof(wfx));
    std::memcpy(format.data(), &wfx, sizeof(wfx));
    return tarntest::MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, format);
}

// ---- Neighbours ----------------------------------------------------------------

// An upstream pin that, when told to, sizes its allocator exactly as it
// wants, whatever the downstream pin asks for.
class ShapedOutputPin : public FakeOutputPin {
public:
    using FakeOutputPin::FakeOutputPin;
    bool exact = true;

    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
    {
        if (!exact)
            return FakeOutputPin::DecideBufferSize(alloc, request);
        ++decideBufferSizeCalls;
        lastRequest = *request;
        ALLOCATOR_PROPERTIES want = wanted, actual{};
        return alloc->SetProperties(&want, &actual);
    }
};

class ShapedSource : public CBaseFilter {
public:
    ShapedSource() : CBaseFilter(NAME("shaped source"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock;
    ShapedOutputPin pin;
};

// A downstream pin that can hold a delivery until the test opens it (or a
// flush frees it), fail chosen arrivals, and note how many samples it had
// recorded when an end of stream came.
class GatedInputPin : public FakeInputPin {
public:
    using FakeInputPin::FakeInputPin;

    STDMETHODIMP Receive(IMediaSample* sample) override
    {
        size_t index;
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            index = arrived++;
            gateChanged.notify_all();
            if (static_cast<LONG>(index) == holdAt)
                gateChanged.wait(lock, [&] { return open || flushing || stopped; });
        }
        HRESULT hr = FakeInputPin::Receive(sample);
        if (hr == S_OK && static_cast<LONG>(index) == failAt)
            return E_FAIL;
        return hr;
    }
    STDMETHODIMP EndOfStream() override
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            samplesAtEndOfStream.push_back(Count());
        }
        HRESULT hr = FakeInputPin::EndOfStream();
        gateChanged.notify_all();
        return hr;
    }
    STDMETHODIMP BeginFlush() override
    {
        HRESULT hr = FakeInputPin::BeginFlush();
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            flushing = true;
        }
        gateChanged.notify_all();
        return hr;
    }
    // A stop frees a held delivery, as it does in a real renderer.
    HRESULT Inactive() override
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            stopped = true;
        }
        gateChanged.notify_all();
        return FakeInputPin::Inactive();
    }
    HRESULT Active() override
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            stopped = false;
        }
        return FakeInputPin::Active();
    }
    STDMETHODIMP EndFlush() override
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            flushing = false;
        }
        return FakeInputPin::EndFlush();
    }

    void HoldAt(LONG index)
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        holdAt = index;
        open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateChanged.notify_all();
    }
    size_t Arrived()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        return arrived;
    }
    bool WaitForArrivals(size_t n)
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, kLimit, [&] { return arrived >= n; });
    }
    bool WaitForEndsOfStream(size_t n)
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, kLimit, [&] { return samplesAtEndOfStream.size() >= n; });
    }
    std::vector<size_t> SamplesAtEndOfStream()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        return samplesAtEndOfStream;
    }

    LONG failAt = -1;  // set before streaming

private:
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    size_t arrived = 0;
    LONG holdAt = -1;
    bool open = true;
    bool flushing = false;
    bool stopped = false;
    std::vector<size_t> samplesAtEndOfStream;
};

class GatedSink : public CBaseFilter {
public:
    GatedSink() : CBaseFilter(NAME("gated sink"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock;
    GatedInputPin pin;
};

// A host callback that records every call.
class LevelRecorder final : public ISampleQueueCallback {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        ++queries;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    STDMETHODIMP QueueLevel(LONG bufferCount, LONG queuedCount) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        levels.emplace_back(bufferCount, queuedCount);
        return E_FAIL;  // ignored
    }
    std::vector<std::pair<LONG, LONG>> Levels()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return levels;
    }

    std::atomic<ULONG> refs{1};
    std::atomic<int> queries{0};

private:
    ~LevelRecorder() = default;
    std::mutex mutex;
    std::vector<std::pair<LONG, LONG>> levels;
};

// ---- The filter between the two neighbours -------------------------------------

class SampleQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kitObjectsBefore = CBaseObject::ObjectsActive();
        source = new ShapedSource;
        sink = new GatedSink;
        source->AddRef();
        sink->AddRef();
        source->JoinFilterGraph(&graph, u"source");
        sink->JoinFilterGraph(&graph, u"sink");

        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_TarnSampleQueue, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, object);
        object->NonDelegatingAddRef();
        ASSERT_EQ(S_OK, object->NonDelegatingQueryInterface(IID_IBaseFilter,
                                                            reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())));
        object->NonDelegatingRelease();
        queue = static_cast<TarnSampleQueue*>(object);
        control = filter.As<ITarnSampleQueue>();
        ASSERT_TRUE(control);
        ASSERT_EQ(S_OK, filter->JoinFilterGraph(&graph, u"queue"));
        ASSERT_EQ(S_OK, filter->FindPin(u"input", in.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, filter->FindPin(u"output", out.ReleaseAndGetAddressOf()));
    }

    void TearDown() override
    {
        Stop();
        Disconnect(in.Get());
        Disconnect(out.Get());
        in.Reset();
        out.Reset();
        filter->JoinFilterGraph(nullptr, nullptr);
        control.Reset();
        filter.Reset();
        source->JoinFilterGraph(nullptr, nullptr);
        sink->JoinFilterGraph(nullptr, nullptr);
        source->Release();
        sink->Release();
        EXPECT_EQ(kitObjectsBefore, CBaseObject::ObjectsActive()) << "kit objects leaked";
    }

    static void Disconnect(IPin* pin)
    {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer)
            peer->Disconnect();
        pin->Disconnect();
    }

    // The source's allocator: exactly these properties, told to the queue
    // as the source's own.
    void UpstreamAllocator(LONG buffers, LONG size = 4096, LONG align = 1, LONG prefix = 0)
    {
        source->pin.useOwnAllocator = true;
        source->pin.exact = true;
        source->pin.wanted = {buffers, size, align, prefix};
    }

    void ConnectBoth(const CMediaType& type)
    {
        source->pin.offered = {type};
        ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), &type));
        ASSERT_EQ(S_OK, out->Connect(&sink->pin, nullptr));
    }

    // Downstream first, as a graph changes states.
    HRESULT Run()
    {
        HRESULT hr = sink->Run(0);
        if (SUCCEEDED(hr))
            hr = filter->Run(0);
        if (SUCCEEDED(hr))
            hr = source->Run(0);
        return hr;
    }
    HRESULT Pause()
    {
        HRESULT hr = sink->Pause();
        if (SUCCEEDED(hr))
            hr = filter->Pause();
        if (SUCCEEDED(hr))
            hr = source->Pause();
        return hr;
    }
    void Stop()
    {
        sink->Stop();
        filter->Stop();
        source->Stop();
    }

    ALLOCATOR_PROPERTIES Properties(IMemAllocator* allocator)
    {
        ALLOCATOR_PROPERTIES props{};
        EXPECT_EQ(S_OK, allocator->GetProperties(&props));
        return props;
    }

    static PushedSample Numbered(BYTE n) { return PushedSample{}.Data({n, n, n, n}); }

    LONG kitObjectsBefore = 0;
    FakeGraph graph;
    ShapedSource* source = nullptr;
    GatedSink* sink = nullptr;
    ComPtr<IBaseFilter> filter;
    TarnSampleQueue* queue = nullptr;
    ComPtr<ITarnSampleQueue> control;
    ComPtr<IPin> in, out;
};

struct AllocatorCase {
    const char* name;
    LONG buffers, size, align, prefix;
    bool copied;
};

class SampleQueueAllocatorTest : public SampleQueueTest, public ::testing::WithParamInterface<AllocatorCase> {};

// Given an upstream allocator of 20 buffers, samples pass by reference and
// the buffer count is 20; with 19, every sample is copied into the own
// allocator, which has at least 20 buffers, at least the upstream's buffer
// size, alignment and prefix, and at least what the format needs.
TEST_P(SampleQueueAllocatorTest, PassesByReferenceOnlyWithEnoughUpstreamBuffers)
{
    const AllocatorCase& c = GetParam();
    const CMediaType type = VideoType(MEDIASUBTYPE_RGB24, 64, 48);  // 9216 bytes
    UpstreamAllocator(c.buffers, c.size, c.align, c.prefix);
    ConnectBoth(type);
    ASSERT_EQ(c.copied, queue->InputPin()->CopiesSamples());

    IMemAllocator* upstream = source->pin.PeekAllocator();
    if (c.copied) {
        IMemAllocator* own = queue->InputPin()->OwnAllocator();
        ASSERT_NE(nullptr, own);
        EXPECT_EQ(own, sink->pin.notifiedAllocator);
        EXPECT_FALSE(sink->pin.notifiedReadOnly);
        const ALLOCATOR_PROPERTIES props = Properties(own);
        EXPECT_GE(props.cBuffers, 20);
        EXPECT_GE(props.cbBuffer, std::max<LONG>(c.size, 9216));
        EXPECT_GE(props.cbAlign, std::max<LONG>(c.align, 4));
        EXPECT_GE(props.cbPrefix, c.prefix);
        EXPECT_EQ(props.cBuffers, queue->BufferCount());
    } else {
        EXPECT_EQ(upstream, sink->pin.notifiedAllocator);
        EXPECT_EQ(c.buffers, queue->BufferCount());
    }

    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, source->pin.Push(Numbered(7)));
    sink->pin.WaitForSamples(1);
    const tarntest::ReceivedSample got = sink->pin.At(0);
    EXPECT_EQ((std::vector<BYTE>{7, 7, 7, 7}), got.data);
    if (c.copied) {
        EXPECT_NE(source->pin.lastPushedBuffer, got.buffer);
    } else {
        EXPECT_EQ(source->pin.lastPushedBuffer, got.buffer);
        EXPECT_EQ(source->pin.lastPushed, got.identity);
    }
}

INSTANTIATE_TEST_SUITE_P(
    UpstreamAllocators, SampleQueueAllocatorTest,
    ::testing::Values(AllocatorCase{"TwentyBuffersByReference", 20, 4096, 1, 0, false},
                      AllocatorCase{"ManyBuffersByReference", 64, 100, 1, 0, false},
                      AllocatorCase{"NineteenSmallBuffersCopied", 19, 4096, 16, 8, true},
                      AllocatorCase{"NineteenLargeBuffersCopied", 19, 20000, 8, 32, true},
                      AllocatorCase{"OneBufferCopied", 1, 9216, 1, 0, true}),
    [](const ::testing::TestParamInfo<AllocatorCase>& param) { return param.param.name; });

// Given an upstream pin that takes the filter's own allocator, expect no
// copy whatever its buffer count, and the own allocator offered downstream.
TEST_F(SampleQueueTest, AnUpstreamPinOnTheOwnAllocatorIsNeverCopied)
{
    source->pin.useOwnAllocator = false;  // asks the queue's input for its allocator first
    source->pin.exact = true;
    source->pin.wanted = {5, 1000, 1, 0};  // fewer than the minimum: the own allocator raises it
    ConnectBoth(VideoType(MEDIASUBTYPE_YUY2, 32, 16));
    IMemAllocator* own = queue->InputPin()->OwnAllocator();
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(own, source->pin.PeekAllocator());
    EXPECT_FALSE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(own, sink->pin.notifiedAllocator);
    EXPECT_EQ(20, Properties(own).cBuffers);
    EXPECT_EQ(20, queue->BufferCount());

    // A larger minimum later does not make the own allocator a copy target,
    // and its own minimum stays what it was when it was made.
    EXPECT_EQ(S_OK, control->SetBufferCount(0, 30));
    Disconnect(in.Get());
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), nullptr));
    EXPECT_EQ(own, source->pin.PeekAllocator());
    EXPECT_FALSE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(20, Properties(own).cBuffers);
}

// SetBufferCount changes nothing until the next allocator notification.
TEST_F(SampleQueueTest, ANewMinimumAppliesFromTheNextNotification)
{
    UpstreamAllocator(24);
    ConnectBoth(VideoType(MEDIASUBTYPE_RGB32, 16, 16));
    EXPECT_FALSE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(S_OK, control->SetBufferCount(0, 30));
    EXPECT_EQ(30, queue->MinBufferCount());
    EXPECT_FALSE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(24, queue->BufferCount());

    Disconnect(in.Get());
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), nullptr));
    EXPECT_TRUE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(30, Properties(queue->InputPin()->OwnAllocator()).cBuffers);
    EXPECT_EQ(30, queue->BufferCount());
}

struct RequirementCase {
    const char* name;
    CMediaType type;
    LONG expected;
};

RequirementCase ShortFormatCase()
{
    CMediaType type = VideoType(MEDIASUBTYPE_RGB24, 640, 480);
    const std::vector<BYTE> head(type.Format(), type.Format() + 60);  // ends inside the bitmap header
    type.SetFormat(head.data(), static_cast<ULONG>(head.size()));
    return {"ShortFormatBlockHasNoHeader", type, 4};
}

class SampleQueueRequirementTest : public SampleQueueTest, public ::testing::WithParamInterface<RequirementCase> {};

TEST_P(SampleQueueRequirementTest, SizesBuffersFromTheConnectionType)
{
    const RequirementCase& c = GetParam();
    source->pin.useOwnAllocator = false;
    source->pin.exact = false;
    source->pin.offered = {c.type};
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), &c.type));
    ComPtr<IMemInputPin> input = in.As<IMemInputPin>();
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(S_OK, input->GetAllocatorRequirements(&props));
    EXPECT_EQ(20, props.cBuffers);
    EXPECT_EQ(c.expected, props.cbBuffer);
    EXPECT_EQ(4, props.cbAlign);
    EXPECT_EQ(0, props.cbPrefix);
    EXPECT_EQ(E_POINTER, input->GetAllocatorRequirements(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Types, SampleQueueRequirementTest,
    ::testing::Values(RequirementCase{"Rgb24RoundsTheWidthUp", VideoType(MEDIASUBTYPE_RGB24, 718, -480), 1036800},
                      RequirementCase{"Yv12", VideoType(MEDIASUBTYPE_YV12, 720, 576), 622080},
                      RequirementCase{"Rgb32", VideoType(MEDIASUBTYPE_RGB32, 320, 240), 307200},
                      RequirementCase{"Yuy2InVideoInfo2", VideoType(MEDIASUBTYPE_YUY2, 320, -240, FORMAT_VideoInfo2),
                                      153600},
                      RequirementCase{"Yv12InMpeg2Video", VideoType(MEDIASUBTYPE_YV12, 7, 5, FORMAT_MPEG2Video), 52},
                      RequirementCase{"Rgb24InMpegVideo", VideoType(MEDIASUBTYPE_RGB24, 2, 2, FORMAT_MPEGVideo), 24},
                      RequirementCase{"OtherVideoSubtype", VideoType(MEDIASUBTYPE_MJPG, 640, 480), 4},
                      RequirementCase{"Audio", AudioType(), 4}, ShortFormatCase()),
    [](const ::testing::TestParamInfo<RequirementCase>& param) { return param.param.name; });

// A format whose picture would not fit a buffer size is refused, and the
// upstream connection fails cleanly instead of sizing a wrapped buffer.
TEST_F(SampleQueueTest, APictureTooLargeForABufferIsRefused)
{
    const CMediaType huge = VideoType(MEDIASUBTYPE_RGB32, 100000, 100000);
    source->pin.useOwnAllocator = false;
    source->pin.offered = {huge};
    EXPECT_EQ(E_OUTOFMEMORY, source->pin.Connect(in.Get(), &huge));
    EXPECT_FALSE(queue->InputPin()->IsConnected());
    EXPECT_EQ(nullptr, queue->InputPin()->OwnAllocator());
}

// A copy keeps data, length, times (a start alone when there is no stop),
// media times, the three flags and an attached type.
TEST_F(SampleQueueTest, ACopyKeepsEveryPropertyOfItsSource)
{
    UpstreamAllocator(4, 64);
    const CMediaType type = VideoType(MEDIASUBTYPE_RGB24, 4, 4);
    ConnectBoth(type);
    ASSERT_TRUE(queue->InputPin()->CopiesSamples());
    ASSERT_EQ(S_OK, Run());

    PushedSample full = PushedSample{}.Data({1, 2, 3, 4, 5, 6}).Times(100, 200).MediaTimes(7, 8).Sync();
    full.preroll = true;
    PushedSample startOnly = PushedSample{}.Data({9}).StartOnly(300).Discontinuity();
    PushedSample bare = PushedSample{}.Data({});
    PushedSample typed = PushedSample{}.WithType(type);
    for (const PushedSample* s : {&full, &startOnly, &bare, &typed})
        ASSERT_EQ(S_OK, source->pin.Push(*s));
    sink->pin.WaitForSamples(4);

    tarntest::ReceivedSample a = sink->pin.At(0);
    EXPECT_EQ(full.data, a.data);
    EXPECT_EQ(S_OK, a.timeResult);
    EXPECT_EQ(100, a.start);
    EXPECT_EQ(200, a.stop);
    EXPECT_EQ(S_OK, a.mediaTimeResult);
    EXPECT_EQ(7, a.mediaStart);
    EXPECT_EQ(8, a.mediaStop);
    EXPECT_TRUE(a.syncPoint);
    EXPECT_FALSE(a.discontinuity);
    EXPECT_TRUE(a.preroll);
    EXPECT_FALSE(a.hasType);

    tarntest::ReceivedSample b = sink->pin.At(1);
    EXPECT_EQ(startOnly.data, b.data);
    EXPECT_EQ(VFW_S_NO_STOP_TIME, b.timeResult);
    EXPECT_EQ(300, b.start);
    EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, b.mediaTimeResult);
    EXPECT_FALSE(b.syncPoint);
    EXPECT_TRUE(b.discontinuity);
    EXPECT_FALSE(b.preroll);

    tarntest::ReceivedSample c = sink->pin.At(2);
    EXPECT_TRUE(c.data.empty());
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, c.timeResult);

    EXPECT_TRUE(sink->pin.At(3).hasType);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(source->pin.lastPushedBuffer, sink->pin.At(i).buffer);
}

// A source sample longer than the copy buffer is refused with
// VFW_E_BUFFER_OVERFLOW: nothing is delivered, nothing is written past the
// buffer, and the copy buffer goes back. One that fits exactly passes.
TEST_F(SampleQueueTest, ASampleLongerThanTheCopyBufferIsRefused)
{
    UpstreamAllocator(2, 64, 1, 0);
    ConnectBoth(tarntest::MakeMediaType(MEDIATYPE_Stream, GUID_NULL, FORMAT_None));
    ASSERT_TRUE(queue->InputPin()->CopiesSamples());
    ASSERT_EQ(S_OK, Run());
    const LONG copySize = Properties(queue->InputPin()->OwnAllocator()).cbBuffer;
    ASSERT_GE(copySize, 64);

    // A foreign sample with more data than any copy buffer holds (no
    // allocator of its own: it deletes itself at its last release).
    std::vector<BYTE> big(static_cast<size_t>(copySize) + 1, 0xAB);
    HRESULT hr = S_OK;
    auto* oversized = new CMediaSample(u"oversized", nullptr, &hr, big.data(), static_cast<LONG>(big.size()));
    ComPtr<IMediaSample> tooLong(oversized);
    ComPtr<IMemInputPin> input = in.As<IMemInputPin>();
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, input->Receive(tooLong.Get()));
    EXPECT_EQ(0u, sink->pin.Count());
    LONG free = 0;
    ComPtr<IMemAllocator> own(queue->InputPin()->OwnAllocator());
    ASSERT_EQ(S_OK, own.As<IMemAllocatorCallbackTemp>()->GetFreeCount(&free));
    EXPECT_EQ(Properties(own.Get()).cBuffers, free);

    ASSERT_EQ(S_OK, oversized->SetActualDataLength(copySize));
    EXPECT_EQ(S_OK, input->Receive(tooLong.Get()));
    sink->pin.WaitForSamples(1);
    EXPECT_EQ(static_cast<size_t>(copySize), sink->pin.At(0).data.size());
}

// StopDelivery ends the stream downstream behind the samples already
// queued; later samples are accepted and dropped; StartDelivery lets the
// next one through.
TEST_F(SampleQueueTest, StopDeliveryEndsTheStreamBehindTheQueuedSamples)
{
    UpstreamAllocator(20);
    ConnectBoth(VideoType(MEDIASUBTYPE_RGB24, 8, 8));
    ASSERT_EQ(S_OK, Run());
    sink->pin.HoldAt(0);
    for (BYTE i = 0; i < 3; ++i)
        ASSERT_EQ(S_OK, source->pin.Push(Numbered(i)));
    ASSERT_TRUE(sink->pin.WaitForArrivals(1));
    control->StopDelivery();
    EXPECT_FALSE(queue->InputPin()->DeliversSamples());
    for (BYTE i = 3; i < 5; ++i)
        EXPECT_EQ(S_OK, source->pin.Push(Numbered(i)));
    sink->pin.Open();
    ASSERT_TRUE(sink->pin.WaitForEndsOfStream(1));
    EXPECT_EQ((std::vector<size_t>{3}), sink->pin.SamplesAtEndOfStream());

    control->StartDelivery();
    ASSERT_EQ(S_OK, source->pin.Push(Numbered(9)));
    sink->pin.WaitForSamples(4);
    EXPECT_EQ(4u, sink->pin.Count());
    for (BYTE i = 0; i < 3; ++i)
        EXPECT_EQ(i, sink->pin.At(i).data[0]);
    EXPECT_EQ(9, sink->pin.At(3).data[0]);
    EXPECT_EQ(0, sink->pin.newSegmentCount);  // nothing restarts the stream in between

    // The switch survives a stop and a new run.
    control->StopDelivery();
    Stop();
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ(S_OK, source->pin.Push(Numbered(10)));
    EXPECT_FALSE(queue->InputPin()->DeliversSamples());
}

// The callback hears (buffer count, waiting entries) once per sample that
// reaches the queue, also for samples the queue discards after a failed
// delivery, and is released when replaced.
TEST_F(SampleQueueTest, TheCallbackHearsEverySampleThatReachesTheQueue)
{
    UpstreamAllocator(20);
    ConnectBoth(VideoType(MEDIASUBTYPE_RGB24, 8, 8));
    auto* recorder = new LevelRecorder;
    control->SetCallback(recorder);
    EXPECT_EQ(2u, recorder->refs.load());
    ASSERT_EQ(S_OK, Run());

    sink->pin.HoldAt(0);
    sink->pin.failAt = 1;
    ASSERT_EQ(S_OK, source->pin.Push(Numbered(0)));
    ASSERT_TRUE(sink->pin.WaitForArrivals(1));
    for (BYTE i = 1; i < 4; ++i)
        ASSERT_EQ(S_OK, source->pin.Push(Numbered(i)));
    std::vector<std::pair<LONG, LONG>> levels = recorder->Levels();
    ASSERT_EQ(4u, levels.size());
    EXPECT_LE(levels[0].second, 1);
    for (LONG i = 1; i < 4; ++i)
        EXPECT_EQ(std::make_pair(20, i), levels[static_cast<size_t>(i)]);

    // Sample 1 fails downstream; 2 and 3 behind it are discarded.
    ComPtr<IPin> input(in);
    input->EndOfStream();
    sink->pin.Open();
    ASSERT_TRUE(sink->pin.WaitForEndsOfStream(1));
    EXPECT_EQ(2u, sink->pin.Count());
    EXPECT_EQ(E_FAIL, source->pin.Push(Numbered(4)));
    EXPECT_EQ(E_FAIL, source->pin.Push(Numbered(5)));
    levels = recorder->Levels();
    ASSERT_EQ(6u, levels.size());
    for (const auto& level : levels)
        EXPECT_EQ(20, level.first);
    EXPECT_EQ(0, recorder->queries.load());

    control->SetCallback(nullptr);
    EXPECT_EQ(1u, recorder->refs.load());
    recorder->Release();
}

// A downstream filter that takes a type other than the input's makes the
// upstream pin reconnect with that type; an input connected anew while the
// output is connected makes the downstream pin reconnect.
TEST_F(SampleQueueTest, ATypeChangeTravelsThroughTheFilter)
{
    const CMediaType a = VideoType(MEDIASUBTYPE_RGB24, 32, 32);
    const CMediaType b = VideoType(MEDIASUBTYPE_YUY2, 32, 32);
    UpstreamAllocator(20);
    source->pin.offered = {a, b};
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), nullptr));
    EXPECT_TRUE(queue->InputPin()->CurrentMediaType() == a);

    sink->pin.offered = {b};
    sink->pin.accepted = {b};
    ASSERT_EQ(S_OK, out->Connect(&sink->pin, nullptr));
    EXPECT_TRUE(queue->OutputPin()->CurrentMediaType() == b);
    ASSERT_EQ(1u, graph.reconnected.size());
    EXPECT_EQ(static_cast<IPin*>(&source->pin), graph.reconnected[0]);
    ASSERT_TRUE(graph.reconnectTypes[0].has_value());
    EXPECT_TRUE(*graph.reconnectTypes[0] == b);

    // The graph's reconnection of the upstream side, by hand.
    Disconnect(in.Get());
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), &b));
    ASSERT_EQ(2u, graph.reconnected.size());
    EXPECT_EQ(static_cast<IPin*>(&sink->pin), graph.reconnected[1]);
    EXPECT_FALSE(graph.reconnectTypes[1].has_value());

    // A refused reconnection fails the downstream connection.
    Disconnect(out.Get());
    Disconnect(in.Get());
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), &a));
    graph.reconnectResult = VFW_E_NOT_STOPPED;
    EXPECT_TRUE(FAILED(out->Connect(&sink->pin, nullptr)));
    EXPECT_FALSE(queue->OutputPin()->IsConnected());
}

// Media types pass straight through: the output offers the upstream pin's
// types and accepts what it accepts; without an input connection it has
// nothing to offer or accept.
TEST_F(SampleQueueTest, TheOutputOffersAndAcceptsWhatTheUpstreamPinDoes)
{
    const CMediaType a = VideoType(MEDIASUBTYPE_RGB24, 8, 8);
    const CMediaType b = AudioType();
    ComPtr<IEnumMediaTypes> types;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->EnumMediaTypes(types.ReleaseAndGetAddressOf()));
    EXPECT_EQ(S_FALSE, out->QueryAccept(&a));

    UpstreamAllocator(20);
    source->pin.offered = {a, b};
    source->pin.accepted = {a};
    ASSERT_EQ(S_OK, source->pin.Connect(in.Get(), &a));
    ASSERT_EQ(S_OK, out->EnumMediaTypes(types.ReleaseAndGetAddressOf()));
    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, types->Next(3, got, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_TRUE(CMediaType(*got[0]) == a);
    EXPECT_TRUE(CMediaType(*got[1]) == b);
    DeleteMediaType(got[0]);
    DeleteMediaType(got[1]);
    EXPECT_EQ(S_OK, out->QueryAccept(&a));
    EXPECT_EQ(S_FALSE, out->QueryAccept(&b));
    EXPECT_EQ(S_OK, in->QueryAccept(&b));  // the input takes anything

    ComPtr<IEnumMediaTypes> inputTypes;
    ASSERT_EQ(S_OK, in->EnumMediaTypes(inputTypes.ReleaseAndGetAddressOf()));
    EXPECT_EQ(S_FALSE, inputTypes->Next(1, got, &fetched));
}

// With the input unconnected and the output connected, pausing ends the
// (empty) stream downstream.
TEST_F(SampleQueueTest, PausingWithoutAnInputEndsTheStreamDownstream)
{
    UpstreamAllocator(20);
    ConnectBoth(VideoType(MEDIASUBTYPE_RGB24, 8, 8));
    Disconnect(in.Get());
    ASSERT_EQ(S_OK, sink->Pause());
    ASSERT_EQ(S_OK, filter->Pause());
    ASSERT_TRUE(sink->pin.WaitForEndsOfStream(1));
    EXPECT_EQ((std::vector<size_t>{0}), sink->pin.SamplesAtEndOfStream());
}

// Flushes and new segments pass downstream in order with the samples.
TEST_F(SampleQueueTest, FlushesAndSegmentsPassDownstream)
{
    UpstreamAllocator(20);
    ConnectBoth(VideoType(MEDIASUBTYPE_RGB24, 8, 8));
    ASSERT_EQ(S_OK, Run());
    ASSERT_EQ(S_OK, in->NewSegment(10, 20, 2.0));
    ASSERT_EQ(S_OK, source->pin.Push(Numbered(1)));
    sink->pin.WaitForSamples(1);
    EXPECT_EQ(1, sink->pin.newSegmentCount);
    EXPECT_EQ(10, sink->pin.CurrentStartTime());
    EXPECT_EQ(2.0, sink->pin.CurrentRate());

    ASSERT_EQ(S_OK, in->BeginFlush());
    EXPECT_EQ(S_FALSE, source->pin.Push(Numbered(2)));  // flushing
    ASSERT_EQ(S_OK, in->EndFlush());
    EXPECT_EQ(1, sink->pin.beginFlushCount);
    EXPECT_EQ(1, sink->pin.endFlushCount);
    ASSERT_EQ(S_OK, source->pin.Push(Numbered(3)));
    sink->pin.WaitForSamples(2);
    EXPECT_EQ(3, sink->pin.At(1).data[0]);
}

// Given every copy buffer held downstream and the upstream thread waiting in
// Receive for one, a flush frees the wait and discards what was queued; a
// stop frees it as well.
TEST_F(SampleQueueTest, AFlushOrAStopEndsAWaitForACopyBuffer)
{
    UpstreamAllocator(2, 64);
    ConnectBoth(tarntest::MakeMediaType(MEDIATYPE_Stream, GUID_NULL, FORMAT_None));
    ASSERT_TRUE(queue->InputPin()->CopiesSamples());
    const LONG copies = queue->BufferCount();
    ASSERT_EQ(20, copies);

    for (int round = 0; round < 2; ++round) {
        const bool flush = round == 0;
        SCOPED_TRACE(flush ? "flush" : "stop");
        ASSERT_EQ(S_OK, Run());
        const size_t arrivedBefore = sink->pin.Arrived();
        sink->pin.HoldAt(static_cast<LONG>(arrivedBefore));
        HRESULT lastResult = S_OK;
        // Pushes until the queue refuses: with every copy buffer out, the
        // thread waits inside Receive until the flush or the stop.
        std::thread streaming([&] {
            for (int i = 0; i < 100000 && lastResult == S_OK; ++i)
                lastResult = source->pin.Push(Numbered(static_cast<BYTE>(i)));
        });
        ASSERT_TRUE(sink->pin.WaitForArrivals(arrivedBefore + 1));
        const size_t before = sink->pin.Count();
        if (flush) {
            ASSERT_EQ(S_OK, in->BeginFlush());
            streaming.join();
            EXPECT_EQ(S_FALSE, lastResult);
            ASSERT_EQ(S_OK, in->EndFlush());
            // Nothing queued before the flush comes out after it.
            EXPECT_EQ(before, sink->pin.Count());
            sink->pin.Open();
            Stop();
        } else {
            Stop();
            streaming.join();
            EXPECT_TRUE(FAILED(lastResult));
        }
    }
}

TEST_F(SampleQueueTest, AnswersItsInterfacesAndPins)
{
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, filter->QueryInterface(IID_ITarnSampleQueue, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())));
    EXPECT_EQ(2, queue->GetPinCount());
    EXPECT_EQ(nullptr, queue->GetPin(2));
    EXPECT_EQ(nullptr, queue->GetPin(-1));
    CLSID clsid{};
    EXPECT_EQ(S_OK, filter->GetClassID(&clsid));
    EXPECT_TRUE(clsid == CLSID_TarnSampleQueue);

    // Seeking goes upstream; with no input connection there is no one to ask.
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(S_OK, out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf())));
    ComPtr<IMediaPosition> position;
    ASSERT_EQ(S_OK, out->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(position.ReleaseAndGetAddressOf())));
    DWORD caps = 0;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, seeking->GetCapabilities(&caps));
    ComPtr<IQualityControl> quality = out.As<IQualityControl>();
    ASSERT_TRUE(quality);
    EXPECT_EQ(E_NOTIMPL, quality->Notify(nullptr, Quality{}));

    ComPtr<IMemInputPin> input = in.As<IMemInputPin>();
    EXPECT_EQ(E_POINTER, input->GetAllocator(nullptr));
    EXPECT_EQ(E_POINTER, input->NotifyAllocator(nullptr, FALSE));
    // Not streaming: nothing is delivered.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, queue->OutputPin()->Deliver(nullptr));
    EXPECT_EQ(VFW_E_NOT_CONNECTED, queue->OutputPin()->DeliverEndOfStream());
    EXPECT_EQ(VFW_E_NOT_CONNECTED, queue->OutputPin()->DeliverBeginFlush());
    EXPECT_EQ(VFW_E_NOT_CONNECTED, queue->OutputPin()->DeliverEndFlush());
    EXPECT_EQ(VFW_E_NOT_CONNECTED, queue->OutputPin()->DeliverNewSegment(0, 1, 1.0));
}

// Many run and stop cycles with samples flowing from a streaming thread, the
// host switching delivery off and on and replacing the callback meanwhile,
// in copy mode and by reference. Nothing hangs, races or leaks.
TEST_F(SampleQueueTest, SurvivesRunStopCyclesWithTheHostBusyMeanwhile)
{
    for (LONG buffers : {20, 6}) {
        SCOPED_TRACE(buffers);
        Stop();
        Disconnect(in.Get());
        Disconnect(out.Get());
        UpstreamAllocator(buffers, 256);
        ConnectBoth(tarntest::MakeMediaType(MEDIATYPE_Stream, GUID_NULL, FORMAT_None));
        for (int cycle = 0; cycle < 15; ++cycle) {
            ASSERT_EQ(S_OK, Run());
            std::atomic<bool> stop{false};
            std::thread streaming([&] {
                for (int i = 0; !stop && i < 2000; ++i) {
                    HRESULT hr = source->pin.Push(Numbered(static_cast<BYTE>(i)));
                    if (FAILED(hr))
                        break;
                }
            });
            std::thread host([&] {
                for (int i = 0; i < 20; ++i) {
                    auto* recorder = new LevelRecorder;
                    control->SetCallback(recorder);
                    recorder->Release();
                    control->StopDelivery();
                    control->StartDelivery();
                    std::this_thread::yield();
                }
            });
            host.join();
            // The graph's stop: releases the streaming thread wherever it waits.
            stop = true;
            Stop();
            streaming.join();
        }
        control->SetCallback(nullptr);
        EXPECT_GT(sink->pin.Count(), 0u);
    }
}

// ---- Real graphs -----------------------------------------------------------------

class SampleQueueGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kitObjectsBefore = CBaseObject::ObjectsActive();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())));
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_TarnSampleQueue, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        object->NonDelegatingAddRef();
        ASSERT_EQ(S_OK, object->NonDelegatingQueryInterface(IID_IBaseFilter,
                                                            reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())));
        object->NonDelegatingRelease();
        queue = static_cast<TarnSampleQueue*>(object);
        control = filter.As<ITarnSampleQueue>();
        ASSERT_EQ(S_OK, graph->AddFilter(filter.Get(), u"queue"));
        media = graph.As<IMediaControl>();
        events = graph.As<IMediaEvent>();
        ASSERT_TRUE(control && media && events);
    }
    void TearDown() override
    {
        if (media)
            media->Stop();
        media.Reset();
        events.Reset();
        control.Reset();
        filter.Reset();
        graph.Reset();
        EXPECT_EQ(kitObjectsBefore, CBaseObject::ObjectsActive()) << "kit objects leaked";
    }

    ComPtr<IBaseFilter> Stock(REFCLSID clsid, LPCWSTR name)
    {
        ComPtr<IBaseFilter> made;
        EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(made.ReleaseAndGetAddressOf())));
        if (made) {
            EXPECT_EQ(S_OK, graph->AddFilter(made.Get(), name));
        }
        return made;
    }
    void Connect(IBaseFilter* from, LPCWSTR outName, IBaseFilter* to, LPCWSTR inName)
    {
        ComPtr<IPin> pinOut, pinIn;
        ASSERT_EQ(S_OK, from->FindPin(outName, pinOut.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, to->FindPin(inName, pinIn.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, graph->ConnectDirect(pinOut.Get(), pinIn.Get(), nullptr));
    }

    tarntest::TempDir dir;
    LONG kitObjectsBefore = 0;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> filter;
    TarnSampleQueue* queue = nullptr;
    ComPtr<ITarnSampleQueue> control;
    ComPtr<IMediaControl> media;
    ComPtr<IMediaEvent> events;
};

// Test video source → sample queue → test sink: every frame arrives, in
// order, on the queue's thread, and the end of the stream completes the
// graph; a second run does the same.
TEST_F(SampleQueueGraphTest, CarriesAWholeStreamThroughARunningGraph)
{
    ComPtr<IBaseFilter> source = Stock(CLSID_TarnTestVideoSource, u"source");
    ComPtr<IBaseFilter> sink = Stock(CLSID_TarnTestSink, u"sink");
    ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
    ComPtr<ITestSink> records = sink.As<ITestSink>();
    ASSERT_TRUE(video && records);
    const LONGLONG frames = 90;
    ASSERT_EQ(S_OK, video->SetFormat(&MEDIASUBTYPE_RGB24, 32, 24, 400000));
    ASSERT_EQ(S_OK, video->SetFrameLimit(frames));
    Connect(source.Get(), u"Output", filter.Get(), u"input");
    Connect(filter.Get(), u"output", sink.Get(), u"Input");
    // The stock source takes the queue's own allocator: no copy.
    EXPECT_FALSE(queue->InputPin()->CopiesSamples());
    EXPECT_EQ(20, queue->BufferCount());

    auto* recorder = new LevelRecorder;
    control->SetCallback(recorder);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(S_OK, media->Run());
        LONG code = 0;
        ASSERT_EQ(S_OK, events->WaitForCompletion(20000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        ASSERT_EQ(S_OK, media->Stop());
        LONG count = 0;
        ASSERT_EQ(S_OK, records->GetSampleCount(&count));
        ASSERT_EQ((run + 1) * frames, count);
        for (LONG i = 0; i < frames; ++i) {
            TestSampleRecord record;
            ASSERT_EQ(S_OK, records->GetSample(run * static_cast<LONG>(frames) + i, &record));
            EXPECT_EQ(i, record.mediaStart);
        }
    }
    const auto levels = recorder->Levels();
    EXPECT_EQ(static_cast<size_t>(2 * frames), levels.size());
    for (const auto& level : levels) {
        EXPECT_EQ(20, level.first);
        EXPECT_GE(level.second, 0);
        EXPECT_LE(level.second, 21);  // the buffers bound the queue (and one end of stream)
    }
    control->SetCallback(nullptr);
    recorder->Release();
}

// In a real graph, where reconnection happens at once: a downstream filter
// that takes another type makes the upstream pin reconnect, both sides end
// up connected with that type, and samples flow; by reference and copied.
TEST_F(SampleQueueGraphTest, ReconnectsUpstreamWithTheTypeDownstreamTook)
{
    for (LONG buffers : {8, 20}) {
        SCOPED_TRACE(buffers);
        const CMediaType a = VideoType(MEDIASUBTYPE_RGB24, 16, 16);
        const CMediaType b = VideoType(MEDIASUBTYPE_YUY2, 16, 16);
        auto* source = new ShapedSource;
        auto* sink = new GatedSink;
        ComPtr<IBaseFilter> sourceFilter(source), sinkFilter(sink);
        source->pin.offered = {a, b};
        source->pin.useOwnAllocator = true;
        source->pin.wanted = {buffers, 2048, 1, 0};
        sink->pin.offered = {b};
        sink->pin.accepted = {b};
        ASSERT_EQ(S_OK, graph->AddFilter(sourceFilter.Get(), u"source"));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), u"sink"));
        Connect(sourceFilter.Get(), u"Out", filter.Get(), u"input");
        EXPECT_TRUE(queue->InputPin()->CurrentMediaType() == a);
        Connect(filter.Get(), u"output", sinkFilter.Get(), u"In");

        EXPECT_TRUE(queue->InputPin()->IsConnected());
        EXPECT_TRUE(queue->OutputPin()->IsConnected());
        EXPECT_EQ(buffers < 20, queue->InputPin()->CopiesSamples());
        EXPECT_TRUE(source->pin.CurrentMediaType() == b);
        EXPECT_TRUE(queue->InputPin()->CurrentMediaType() == b);
        EXPECT_TRUE(queue->OutputPin()->CurrentMediaType() == b);
        EXPECT_TRUE(sink->pin.CurrentMediaType() == b);

        ASSERT_EQ(S_OK, media->Run());
        ASSERT_EQ(S_OK, source->pin.Push(PushedSample{}.Data({5, 6})));
        sink->pin.WaitForSamples(1);
        EXPECT_EQ((std::vector<BYTE>{5, 6}), sink->pin.At(0).data);
        ASSERT_EQ(S_OK, media->Stop());
        ASSERT_EQ(S_OK, graph->RemoveFilter(sourceFilter.Get()));
        ASSERT_EQ(S_OK, graph->RemoveFilter(sinkFilter.Get()));
    }
}

// Many run and stop cycles of a real graph whose source never ends, with
// delivery switched off and on and callbacks replaced while samples flow.
TEST_F(SampleQueueGraphTest, SurvivesRunStopCyclesOfAGraph)
{
    ComPtr<IBaseFilter> source = Stock(CLSID_TarnTestVideoSource, u"source");
    ComPtr<IBaseFilter> sink = Stock(CLSID_TarnTestSink, u"sink");
    ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
    ComPtr<ITestSink> records = sink.As<ITestSink>();
    ASSERT_EQ(S_OK, video->SetFormat(&MEDIASUBTYPE_RGB24, 16, 8, 400000));
    Connect(source.Get(), u"Output", filter.Get(), u"input");
    Connect(filter.Get(), u"output", sink.Get(), u"Input");

    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(S_OK, media->Run());
        std::thread host([&] {
            for (int i = 0; i < 10; ++i) {
                auto* recorder = new LevelRecorder;
                control->SetCallback(recorder);
                recorder->Release();
                control->StopDelivery();
                control->StartDelivery();
            }
        });
        host.join();
        ASSERT_EQ(S_OK, records->Clear());
        // Delivery is on again: samples reach the sink.
        EXPECT_EQ(S_OK, records->WaitForSamples(3, 10000));
        ASSERT_EQ(S_OK, media->Stop());
    }
    control->SetCallback(nullptr);
}

}  // namespace
