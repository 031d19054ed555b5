// The disk buffer filter: through the two-neighbour harness (connection,
// configuration, streaming, stopping, manual start), and in real graphs of
// the platform (test video → disk buffer → slow sink) with megabytes spilled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/DiskBuffer.h"
#include "TarnCapture/Catalogue.h"
#include "TarnCapture/IDiskBufferFilter.h"
#include "platform/com/Com.h"
#include "platform/stock/SlowSink.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Diagnostics.h"
#include "platform/win32/Files.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/PageFiles.h"
#include "tests/support/TestSupport.h"

using tarntest::FilterHarness;
using tarntest::PushedSample;

using tarntest::NoPageFilesIn;
using tarntest::WidePath;

namespace {

// Waits until some thread is in a wait with this description.
void WaitForWait(const char* description)
{
    while (TarnDiagDescribeThreads().find(description) == std::string::npos)
        std::this_thread::yield();
}

const CMediaType kVideoA = tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3});
const CMediaType kVideoB = tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, {4, 5, 6});

PushedSample Frame(int i, size_t length = 1000)
{
    std::vector<BYTE> data(length);
    for (size_t k = 0; k < length; ++k)
        data[k] = static_cast<BYTE>((i * 17 + k * 3) & 0xFF);
    return PushedSample{}.Data(std::move(data)).Times(i * 1000 + 1000, i * 1000 + 2000).MediaTimes(i, i + 1).Sync();
}

// Counts the filter's calls to the host.
class HostCallback : public IDiskBufferFilterCallback {
public:
    virtual ~HostCallback() = default;
    STDMETHODIMP_(void) QueueChanged(IDiskBufferFilter* sender) override
    {
        ++queueChanged;
        lastSender = sender;
    }
    STDMETHODIMP_(void) OutputCanStart(IDiskBufferFilter* sender) override
    {
        ++outputCanStart;
        lastSender = sender;
    }
    std::atomic<int> queueChanged{0};
    std::atomic<int> outputCanStart{0};
    std::atomic<IDiskBufferFilter*> lastSender{nullptr};
};

// A harness source whose filter reports a duration through IMediaSeeking.
class SeekingSource : public tarntest::HarnessSource, public IMediaSeeking {
public:
    explicit SeekingSource(LONGLONG length) : duration(length) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IMediaSeeking)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return HarnessSource::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override
    {
        *pDuration = duration;
        return S_OK;
    }
    STDMETHODIMP GetCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
    STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

    LONGLONG duration;
};

class DiskBufferTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 512);
        harness = std::make_unique<FilterHarness>();
        HRESULT hr = S_OK;
        CUnknown* made = CreateCatalogueObject(CLSID_DiskBuffer, nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(made, nullptr);
        made->NonDelegatingAddRef();
        filter = static_cast<DiskBufferFilter*>(made);
        made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(base.ReleaseAndGetAddressOf()));
        made->NonDelegatingQueryInterface(IID_IDiskBufferFilter, reinterpret_cast<void**>(control.ReleaseAndGetAddressOf()));
        made->NonDelegatingRelease();
        ASSERT_TRUE(base && control);
        harness->Join(base.Get());
        input = static_cast<IPin*>(filter->GetPin(0));
        output = static_cast<IPin*>(filter->GetPin(1));
        harness->source->pin.offered = {kVideoA, kVideoB};
        harness->source->pin.wanted = {2, 4096, 1, 0};
    }

    void TearDown() override
    {
        if (base) {
            harness->Stop(base.Get());
            FilterHarness::Disconnect(input);
            FilterHarness::Disconnect(output);
            base->JoinFilterGraph(nullptr, nullptr);
        }
        control.Reset();
        base.Reset();
        harness.reset();
        TarnSetFileFaultForTesting(nullptr, 0, 0);
        TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 0);
        EXPECT_TRUE(NoPageFilesIn(dir.path()));
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart) << "kit objects leaked";
    }

    HRESULT Configure(LONG maxMemory = 20, ULONG maxReady = 8, LONG spill = -1, LONG hysteresis = 1, bool manual = false)
    {
        return control->Configure(WidePath(dir.path()), maxMemory, maxReady, spill, hysteresis, manual);
    }

    void ConnectBoth()
    {
        ASSERT_EQ(harness->ConnectUpstream(input, &kVideoA), S_OK);
        ASSERT_EQ(harness->ConnectDownstream(output), S_OK);
    }

    void ReplaceSource(tarntest::HarnessSource* replacement)
    {
        replacement->AddRef();
        replacement->JoinFilterGraph(&harness->graph, u"source");
        replacement->pin.offered = harness->source->pin.offered;
        replacement->pin.wanted = harness->source->pin.wanted;
        harness->source->JoinFilterGraph(nullptr, nullptr);
        harness->source->Release();
        harness->source = replacement;
    }

    tarntest::TempDir dir;
    LONG objectsAtStart = 0;
    std::unique_ptr<FilterHarness> harness;
    DiskBufferFilter* filter = nullptr;  // held through base
    ComPtr<IBaseFilter> base;
    ComPtr<IDiskBufferFilter> control;
    IPin* input = nullptr;
    IPin* output = nullptr;
};

struct SlotCase {
    ULONG maxReady;
    LONG slots;
};

const SlotCase kSlotCases[] = {{8, 4}, {40, 16}, {1, 0}, {100, 16}};

// Configure(dir, 20, 8, -1, 1) before connecting: 4 delivery slots, spill
// level 6, and 20 + 8 + 4 + 1 output buffers, of which downstream sees 4.
TEST_F(DiskBufferTest, ConfigureDerivesTheDeliverySlotsAndTheBufferCount)
{
    for (const SlotCase& c : kSlotCases) {
        ASSERT_EQ(Configure(20, c.maxReady, -1, 1), S_OK);
        EXPECT_EQ(filter->Queue().GetDeliverySlots(), c.slots) << c.maxReady;
    }
    ASSERT_EQ(Configure(20, 8, -1, 1), S_OK);
    EXPECT_EQ(filter->Queue().GetSpillLevel(), 6);
    ConnectBoth();
    ALLOCATOR_PROPERTIES wanted{};
    ASSERT_EQ(filter->Queue().GetAllocatorRequirements(&wanted), S_OK);
    EXPECT_EQ(wanted.cBuffers, 33);
    EXPECT_EQ(wanted.cbBuffer, 4096);
    ASSERT_NE(harness->sink->pin.notifiedAllocator, nullptr);
    ALLOCATOR_PROPERTIES seen{};
    ASSERT_EQ(harness->sink->pin.notifiedAllocator->GetProperties(&seen), S_OK);
    EXPECT_EQ(seen.cBuffers, 4);
}

TEST_F(DiskBufferTest, ConfigureIsRefusedOnceTheInputIsConnectedAndOnBadValues)
{
    ASSERT_EQ(Configure(20, 8, 3, 1), S_OK);
    EXPECT_EQ(Configure(0, 8, 3, 1, true), E_INVALIDARG);
    EXPECT_FALSE(filter->IsManualStart());  // a refused call changes nothing
    ASSERT_EQ(harness->ConnectUpstream(input, &kVideoA), S_OK);
    EXPECT_EQ(Configure(30, 8, 9, 1, true), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(filter->Queue().GetSpillLevel(), 3);
    EXPECT_FALSE(filter->IsManualStart());
}

TEST_F(DiskBufferTest, PinsAndInterfaces)
{
    EXPECT_EQ(filter->GetPinCount(), 2);
    EXPECT_EQ(filter->GetPin(2), nullptr);
    EXPECT_EQ(filter->GetPin(-1), nullptr);
    ComPtr<IPin> found;
    EXPECT_EQ(base->FindPin(u"input", found.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(found.Get(), input);
    EXPECT_EQ(base->FindPin(u"output", found.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(found.Get(), output);
    CLSID clsid{};
    EXPECT_EQ(base->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_DiskBuffer));

    ComPtr<IMemInputPin> memInput;
    ASSERT_EQ(input->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(memInput.ReleaseAndGetAddressOf())), S_OK);
    IMemAllocator* allocator = reinterpret_cast<IMemAllocator*>(1);
    EXPECT_EQ(memInput->GetAllocator(&allocator), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(allocator, nullptr);
    EXPECT_EQ(memInput->NotifyAllocator(nullptr, FALSE), E_FAIL);
    ALLOCATOR_PROPERTIES props{};
    EXPECT_EQ(memInput->GetAllocatorRequirements(&props), E_NOTIMPL);
    EXPECT_EQ(input->BeginFlush(), E_NOTIMPL);
    EXPECT_EQ(input->EndFlush(), E_NOTIMPL);
    ComPtr<IQualityControl> quality;
    ASSERT_EQ(output->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(quality.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(quality->Notify(base.Get(), Quality{}), E_NOTIMPL);
    // The output has nothing to offer or accept before the input connects.
    ComPtr<IEnumMediaTypes> types;
    EXPECT_EQ(output->EnumMediaTypes(types.ReleaseAndGetAddressOf()), VFW_E_NOT_CONNECTED);
    EXPECT_NE(output->QueryAccept(&kVideoA), S_OK);
    EXPECT_TRUE(FAILED(harness->ConnectDownstream(output)));
}

// The output offers the upstream's types; when downstream settles on another
// type than the input's, the upstream pin is reconnected with it.
TEST_F(DiskBufferTest, OutputTypesComeFromUpstreamAndAChangeReconnectsIt)
{
    ASSERT_EQ(Configure(), S_OK);
    ASSERT_EQ(harness->ConnectUpstream(input, &kVideoA), S_OK);
    harness->sink->pin.accepted = {kVideoB};
    ASSERT_EQ(harness->ConnectDownstream(output), S_OK);
    AM_MEDIA_TYPE agreed{};
    ASSERT_EQ(output->ConnectionMediaType(&agreed), S_OK);
    EXPECT_TRUE(IsEqualGUID(agreed.subtype, MEDIASUBTYPE_YUY2));
    FreeMediaType(agreed);
    ASSERT_EQ(harness->graph.reconnected.size(), 1u);
    EXPECT_EQ(harness->graph.reconnected[0], static_cast<IPin*>(&harness->source->pin));
    ASSERT_TRUE(harness->graph.reconnectTypes[0].has_value());
    EXPECT_TRUE(*harness->graph.reconnectTypes[0] == kVideoB);

    // Reconnecting the input makes the filter reconnect the downstream peer.
    FilterHarness::Disconnect(input);
    ASSERT_EQ(harness->ConnectUpstream(input, &kVideoA), S_OK);
    ASSERT_EQ(harness->graph.reconnected.size(), 2u);
    EXPECT_EQ(harness->graph.reconnected[1], static_cast<IPin*>(&harness->sink->pin));
}

// Samples pass unchanged and in order; end of stream follows them while the
// graph runs. The output sample is a buffer of the filter's own.
TEST_F(DiskBufferTest, SamplesPassInOrderAndEndOfStreamFollowsWhileRunning)
{
    ASSERT_EQ(Configure(20, 8, 2, 1), S_OK);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    const int count = 60;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(harness->source->Push(Frame(i)), S_OK) << i;
    ASSERT_EQ(harness->source->pin.DeliverEndOfStream(), S_OK);
    harness->sink->pin.WaitForSamples(count);
    for (int i = 0; i < count; ++i) {
        tarntest::ReceivedSample got = harness->sink->pin.At(static_cast<size_t>(i));
        const PushedSample want = Frame(i);
        EXPECT_EQ(got.data, want.data) << i;
        EXPECT_EQ(got.start, want.start) << i;
        EXPECT_EQ(got.stop, want.stop) << i;
        EXPECT_EQ(got.mediaStart, i) << i;
        EXPECT_TRUE(got.syncPoint) << i;
        EXPECT_NE(got.buffer, harness->source->pin.lastPushedBuffer) << i;
    }
    WaitForWait("Waiting to stop filter (DiskBuffer; informational)");
    std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
    EXPECT_EQ(harness->sink->pin.endOfStreamCount, 1);
}

// Given a stream that ends while the graph is still paused, expect no end of
// stream downstream while paused, and exactly one once the graph runs: a lost
// one would leave the host waiting for completion for ever.
TEST_F(DiskBufferTest, EndOfStreamReachedWhilePausedGoesDownstreamAtTheRun)
{
    ASSERT_EQ(Configure(), S_OK);
    ConnectBoth();
    ASSERT_EQ(harness->Pause(base.Get()), S_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(harness->source->Push(Frame(i)), S_OK);
    ASSERT_EQ(harness->source->pin.DeliverEndOfStream(), S_OK);
    harness->sink->pin.WaitForSamples(3);
    WaitForWait("Waiting to run before end of stream (DiskBuffer)");
    {
        std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
        EXPECT_EQ(harness->sink->pin.endOfStreamCount, 0);
    }
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    WaitForWait("Waiting to stop filter (DiskBuffer; informational)");
    std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
    EXPECT_EQ(harness->sink->pin.endOfStreamCount, 1);
}

TEST_F(DiskBufferTest, StopInputDropsLaterSamplesButNotTheEndOfStream)
{
    ASSERT_EQ(Configure(), S_OK);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(harness->source->Push(Frame(i)), S_OK);
    control->StopInput();
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(harness->source->Push(Frame(i)), S_OK);
    ASSERT_EQ(harness->source->pin.DeliverEndOfStream(), S_OK);
    WaitForWait("Waiting to stop filter (DiskBuffer; informational)");
    EXPECT_EQ(harness->sink->pin.Count(), 3u);
    std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
    EXPECT_EQ(harness->sink->pin.endOfStreamCount, 1);
}

// Stop while the upstream thread waits on a full queue and the output thread
// on an empty one: both return, Stop completes, the next run starts empty.
TEST_F(DiskBufferTest, StopReleasesBothStreamingThreads)
{
    // Nothing moves to the output side and nothing spills.
    ASSERT_EQ(Configure(2, 0, 100, 0), S_OK);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    std::vector<HRESULT> pushed;
    std::thread upstream([&] {
        for (int i = 0; i < 3; ++i)
            pushed.push_back(harness->source->Push(Frame(i)));
    });
    // Two samples fill the input side; the third put then waits for good.
    while (control->GetQueuedCount() < 2)
        std::this_thread::yield();
    WaitForWait("Put sample (Disk Buffer Queue)");
    WaitForWait("Get sample (1; Disk Buffer Queue)");
    ASSERT_EQ(harness->Stop(base.Get()), S_OK);
    upstream.join();
    ASSERT_EQ(pushed.size(), 3u);
    EXPECT_EQ(pushed[0], S_OK);
    EXPECT_EQ(pushed[1], S_OK);
    EXPECT_TRUE(FAILED(pushed[2]));
    EXPECT_EQ(control->GetQueuedCount(), 0u);
    ASSERT_EQ(harness->Pause(base.Get()), S_OK);
    EXPECT_EQ(control->GetQueuedCount(), 0u);
    EXPECT_EQ(control->GetDiskUsage(), 0);
    EXPECT_EQ(filter->Queue().GetLivePageFiles(), 0u);
}

// Upstream buffers that could not fit a page are refused at connection; a
// sample that comes while there is no output allocator to copy into is
// refused with a clear error.
TEST_F(DiskBufferTest, RefusesUpstreamBuffersWithoutAPageAndSamplesWithoutAnAllocator)
{
    ASSERT_EQ(Configure(), S_OK);
    harness->source->pin.wanted = {1, 0x8000000 + 1, 1, 0};
    EXPECT_TRUE(FAILED(harness->ConnectUpstream(input, &kVideoA)));
    EXPECT_FALSE(filter->GetPin(0)->IsConnected());
    harness->source->pin.wanted = {2, 4096, 1, 0};
    ASSERT_EQ(harness->ConnectUpstream(input, &kVideoA), S_OK);
    // The output is not connected: nothing to copy into.
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    EXPECT_EQ(harness->source->Push(Frame(0)), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(control->GetQueuedCount(), 0u);
}

// Many runs with the upstream and output threads busy and the graph stopped
// at random moments: each run delivers a prefix of what was pushed, in
// order, and every stop completes.
TEST_F(DiskBufferTest, StartStopCyclesWithBothStreamingThreadsBusy)
{
    ASSERT_EQ(Configure(4, 4, 1, 1), S_OK);
    ConnectBoth();
    std::mt19937 random(99);
    for (int cycle = 0; cycle < 20; ++cycle) {
        {
            std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
            harness->sink->pin.received.clear();
        }
        ASSERT_EQ(harness->Run(base.Get()), S_OK);
        const int pushes = 5 + static_cast<int>(random() % 60);
        std::thread upstream([&] {
            for (int i = 0; i < pushes; ++i)
                if (harness->source->Push(Frame(i, 512)) != S_OK)
                    return;
        });
        for (unsigned spin = random() % 3000; spin > 0; --spin)
            std::this_thread::yield();
        ASSERT_EQ(harness->Stop(base.Get()), S_OK);
        upstream.join();
        std::lock_guard<std::mutex> lock(harness->sink->pin.mutex);
        for (size_t i = 0; i < harness->sink->pin.received.size(); ++i)
            ASSERT_EQ(harness->sink->pin.received[i].mediaStart, static_cast<LONGLONG>(i)) << "cycle " << cycle;
        ASSERT_EQ(filter->Queue().GetLivePageFiles(), 0u);
    }
}

// Manual start with an upstream that reports no duration: the prediction
// never runs, the host hears of the output only at end of stream, progress
// stays 0, and the output starts only through StartOutput, once.
TEST_F(DiskBufferTest, ManualStartWithoutADurationWaitsForTheEndOfStream)
{
    ASSERT_EQ(Configure(20, 8, -1, 1, true), S_OK);
    HostCallback host;
    control->SetCallback(&host);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    const int count = 300;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(harness->source->Push(Frame(i, 200)), S_OK);
    EXPECT_EQ(host.outputCanStart, 0);
    EXPECT_EQ(harness->sink->pin.Count(), 0u);  // the output has not started
    EXPECT_GT(control->GetDiskUsage(), 0);
    ASSERT_EQ(harness->source->pin.DeliverEndOfStream(), S_OK);
    EXPECT_EQ(host.outputCanStart, 1);
    EXPECT_EQ(host.lastSender.load(), control.Get());
    EXPECT_EQ(control->GetProgress(), 0.0f);

    control->StartOutput();
    control->StartOutput();  // already running: nothing
    harness->sink->pin.WaitForSamples(count);
    WaitForWait("Waiting to stop filter (DiskBuffer; informational)");
    EXPECT_EQ(harness->sink->pin.Count(), static_cast<size_t>(count));
    EXPECT_EQ(host.outputCanStart, 1);
    EXPECT_GT(host.queueChanged, 0);
    control->SetCallback(nullptr);
}

// Input far faster than real time: the first check (sample 128) predicts the
// input will finish in time; the host hears it once per run, not again at
// end of stream. Progress follows both ends against the duration.
TEST_F(DiskBufferTest, ManualStartPredictionFiresOnceAtTheFirstCheck)
{
    auto* seeking = new SeekingSource(3000000000LL);  // 300 s
    ReplaceSource(seeking);
    ASSERT_EQ(Configure(20, 8, -1, 1, true), S_OK);
    HostCallback host;
    control->SetCallback(&host);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    // Sample i covers [i, i + 1) seconds of the stream.
    auto second = [](int i) {
        return PushedSample{}.Data(std::vector<BYTE>(64, static_cast<BYTE>(i))).Times(i * 10000000LL, (i + 1) * 10000000LL);
    };
    for (int i = 0; i < 127; ++i)
        ASSERT_EQ(harness->source->Push(second(i)), S_OK);
    EXPECT_EQ(host.outputCanStart, 0);
    ASSERT_EQ(harness->source->Push(second(127)), S_OK);
    EXPECT_EQ(host.outputCanStart, 1);
    for (int i = 128; i < 300; ++i)
        ASSERT_EQ(harness->source->Push(second(i)), S_OK);
    ASSERT_EQ(harness->source->pin.DeliverEndOfStream(), S_OK);
    EXPECT_EQ(host.outputCanStart, 1);
    // The input is past the duration, the output has not begun: one half.
    EXPECT_FLOAT_EQ(control->GetProgress(), 0.5f);
    control->StartOutput();
    harness->sink->pin.WaitForSamples(300);
    WaitForWait("Waiting to stop filter (DiskBuffer; informational)");
    EXPECT_FLOAT_EQ(control->GetProgress(), 1.0f);

    // A new run may tell the host again.
    ASSERT_EQ(harness->Stop(base.Get()), S_OK);
    harness->sink->pin.ReleaseSamples();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(harness->source->Push(second(i)), S_OK);
    EXPECT_EQ(host.outputCanStart, 2);
    control->SetCallback(nullptr);
}

// Samples that start at 0 say nothing about the rate: the check passes them
// by instead of dividing by zero, and runs again at the next multiple of 128.
TEST_F(DiskBufferTest, ManualStartPredictionSkipsSamplesStartingAtZero)
{
    auto* seeking = new SeekingSource(0x3FFFFFFFFFFFFFFFLL);
    ReplaceSource(seeking);
    ASSERT_EQ(Configure(20, 8, -1, 1, true), S_OK);
    HostCallback host;
    control->SetCallback(&host);
    ConnectBoth();
    ASSERT_EQ(harness->Run(base.Get()), S_OK);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(harness->source->Push(PushedSample{}.Data({1, 2}).Times(0, 1)), S_OK);
    EXPECT_EQ(host.outputCanStart, 0);
    // Near the end of the stream: whatever the elapsed time, the rest is due
    // at once.
    const REFERENCE_TIME late = seeking->duration - 1;
    for (int i = 128; i < 256; ++i)
        ASSERT_EQ(harness->source->Push(PushedSample{}.Data({1, 2}).Times(late, late + 1)), S_OK);
    EXPECT_EQ(host.outputCanStart, 1);
    control->SetCallback(nullptr);
}

// ============================================================================
// In real graphs
// ============================================================================

// What a graph run delivered: frame start times and payload checksums.
struct Delivered {
    std::vector<std::pair<REFERENCE_TIME, ULONGLONG>> frames;
    LONG endCode = 0;
    HRESULT endParam = S_OK;
};

class DiskBufferGraphTest : public testing::Test {
protected:
    static constexpr LONG kWidth = 320;
    static constexpr LONG kHeight = 240;
    static constexpr LONGLONG kFrames = 40;  // 9 MB of RGB24

    void SetUp() override { objectsAtStart = CBaseObject::ObjectsActive(); }
    void TearDown() override
    {
        TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), 0);
        EXPECT_TRUE(NoPageFilesIn(dir.path()));
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart) << "kit objects leaked";
    }

    // Test video → [disk buffer →] slow sink. With the buffer, the sink is
    // paused until the source has delivered everything, then let go.
    Delivered RunGraph(bool withBuffer, ULONGLONG diskLimit = 0, LONG* peakDiskKiB = nullptr)
    {
        Delivered result;
        ComPtr<IGraphBuilder> graph;
        ComPtr<IBaseFilter> source, sink, buffer;
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_TarnTestVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(source.ReleaseAndGetAddressOf())), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_TarnSlowSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())), S_OK);
        if (!graph || !source || !sink)
            return result;
        ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
        ComPtr<ISlowSink> slow = sink.As<ISlowSink>();
        EXPECT_EQ(video->SetFormat(&MEDIASUBTYPE_RGB24, kWidth, kHeight, 333333), S_OK);
        EXPECT_EQ(video->SetFrameLimit(kFrames), S_OK);
        graph->AddFilter(source.Get(), u"source");
        graph->AddFilter(sink.Get(), u"sink");
        ComPtr<IDiskBufferFilter> control;
        if (withBuffer) {
            HRESULT hr = S_OK;
            CUnknown* made = CreateCatalogueObject(CLSID_DiskBuffer, nullptr, &hr);
            made->NonDelegatingAddRef();
            made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(buffer.ReleaseAndGetAddressOf()));
            made->NonDelegatingRelease();
            control = buffer.As<IDiskBufferFilter>();
            EXPECT_EQ(control->Configure(WidePath(dir.path()), 20, 8, -1, 1, false), S_OK);
            graph->AddFilter(buffer.Get(), u"disk buffer");
        }
        auto connect = [&](IBaseFilter* from, IBaseFilter* to, const char16_t* out, const char16_t* in) {
            ComPtr<IPin> o, i;
            EXPECT_EQ(from->FindPin(out, o.ReleaseAndGetAddressOf()), S_OK);
            EXPECT_EQ(to->FindPin(in, i.ReleaseAndGetAddressOf()), S_OK);
            EXPECT_EQ(graph->ConnectDirect(o.Get(), i.Get(), nullptr), S_OK);
        };
        if (withBuffer) {
            connect(source.Get(), buffer.Get(), u"Output", u"input");
            connect(buffer.Get(), sink.Get(), u"output", u"Input");
            slow->SetPaused(TRUE);
        } else {
            connect(source.Get(), sink.Get(), u"Output", u"Input");
        }
        if (diskLimit)
            TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), diskLimit);
        ComPtr<IMediaControl> media = graph.As<IMediaControl>();
        ComPtr<IMediaEvent> events = graph.As<IMediaEvent>();
        EXPECT_EQ(media->Run(), S_OK);
        if (withBuffer) {
            // The consumer takes nothing until the source is done (or the
            // disk gave up): everything past memory is spilled.
            LONGLONG delivered = 0;
            LONG peak = 0;
            while (video->GetDeliveredCount(&delivered) == S_OK && delivered < kFrames && !filter(buffer)->Queue().IsFailed()) {
                peak = std::max(peak, control->GetDiskUsage());
                std::this_thread::yield();
            }
            peak = std::max(peak, control->GetDiskUsage());
            if (peakDiskKiB)
                *peakDiskKiB = peak;
            slow->SetPaused(FALSE);
        }
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events->GetEvent(&code, &p1, &p2, 20000) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE || code == EC_ERRORABORT)
                break;
        }
        result.endCode = code;
        result.endParam = static_cast<HRESULT>(p1);
        if (code == EC_ERRORABORT) {
            // What was on the output side still arrives; then the output
            // waits for more that never comes, until Stop.
            slow->WaitForSamples(8, INFINITE);
            WaitForWait("Get sample (1; Disk Buffer Queue)");
        }
        EXPECT_EQ(media->Stop(), S_OK);
        LONGLONG count = 0;
        slow->GetReceivedCount(&count);
        for (LONGLONG i = 0; i < count; ++i) {
            SlowSinkRecord r{};
            slow->GetRecord(i, &r);
            result.frames.push_back({r.start, r.checksum});
        }
        if (control) {
            EXPECT_EQ(control->GetDiskUsage(), 0);
        }
        return result;
    }

    static DiskBufferFilter* filter(const ComPtr<IBaseFilter>& base) { return static_cast<DiskBufferFilter*>(base.Get()); }

    tarntest::TempDir dir;
    LONG objectsAtStart = 0;
};

// A consumer slower than the source for the whole capture: every frame
// arrives exactly once, in order, with its payload unchanged, after
// megabytes went through page files; none is left behind.
TEST_F(DiskBufferGraphTest, SlowConsumerGetsEveryFrameOnceInOrderUnchanged)
{
    const Delivered reference = RunGraph(false);
    ASSERT_EQ(reference.frames.size(), static_cast<size_t>(kFrames));
    LONG peak = 0;
    const Delivered buffered = RunGraph(true, 0, &peak);
    EXPECT_EQ(buffered.endCode, EC_COMPLETE);
    EXPECT_EQ(buffered.frames, reference.frames);
    // Everything the queue could not hold went to disk, in pages of 230,400
    // bytes: the source is held back once 20 samples wait in memory beside
    // the 8 ready ones and the 4 the paused sink may hold, so when it is done
    // at least the rest are on disk (the worker may still be spilling some of
    // those 20).
    EXPECT_GE(peak, static_cast<LONG>((kFrames - 8 - 20 - 4) * 230400 / 1024));
}

// The disk fills up while spilling: one EC_ERRORABORT, what is in memory is
// still delivered in order, and Stop completes.
TEST_F(DiskBufferGraphTest, FullDiskAbortsOnceAndDeliversWhatIsInMemory)
{
    const Delivered reference = RunGraph(false);
    ASSERT_EQ(reference.frames.size(), static_cast<size_t>(kFrames));
    const Delivered buffered = RunGraph(true, 3 * 230400);
    EXPECT_EQ(buffered.endCode, EC_ERRORABORT);
    EXPECT_EQ(buffered.endParam, static_cast<HRESULT>(0x80070070));
    ASSERT_GE(buffered.frames.size(), 8u);  // at least the ready ones
    ASSERT_LT(buffered.frames.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < buffered.frames.size(); ++i)
        EXPECT_EQ(buffered.frames[i], reference.frames[i]) << i;
}

// tarncap buffer killed while its disk buffer holds page files leaves no
// "cpf" file behind.
TEST(DiskBufferToolTest, KilledWhileSpillingLeavesNoPageFile)
{
    tarntest::TempDir dir;
    const std::string tool = tarntest::ToolPath();
    const std::string module = tarntest::ModulePath();
    const std::string where = dir.str();
    std::string help;
    tarntest::RunCommand(tool + " --help", &help);
    if (help.find("  buffer ") == std::string::npos)
        GTEST_SKIP() << "this build's tarncap has no buffer command";
    std::vector<std::string> words = {tool,           "--module",        module, "buffer", "--duration", "20",
                                      "--video",      "320x240@30",      "--dir", where,   "--consumer-rate", "1",
                                      "--quiet"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    // The child holds a page file once one of its descriptors names one whose
    // name is already gone: a page file is opened before its name is removed,
    // so a descriptor seen in between still has its name in the directory.
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    const std::string prefix = (dir.path() / "cpf").string();
    bool holding = false;
    int status = 0;
    bool ended = false;
    while (!holding && !ended) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
            const std::string gone = " (deleted)";
            if (target.rfind(prefix, 0) == 0 && target.size() > gone.size() &&
                target.compare(target.size() - gone.size(), gone.size(), gone) == 0)
                holding = true;
        }
        ended = waitpid(child, &status, WNOHANG) == child;
        std::this_thread::yield();
    }
    ASSERT_FALSE(ended) << "tarncap buffer ended by itself with status " << status;
    EXPECT_TRUE(holding);
    EXPECT_TRUE(NoPageFilesIn(dir.path()));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(NoPageFilesIn(dir.path()));
}

}  // namespace
