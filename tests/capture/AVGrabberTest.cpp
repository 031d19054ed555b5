// The AV grabber: single frames and runs let through on request, requests
// made before the graph runs, stops and flushes ending a waiting receive,
// the type checks and offered types, IPinConnection; in a real graph the
// source's frame-size change carried to the null renderer (or refused), a
// stress of state cycles while the host grabs and swaps callbacks; and
// tarncap grab's images read back by Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/AVGrabber.h"
#include "TarnCapture/Capture/DynamicNullRenderer.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/graph/GraphObjects.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Diagnostics.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/StockGraph.h"
#include "tests/support/TestSupport.h"
#include "tools/tarncap/Host.h"

namespace tarncap {
int GrabCommand(const Options& options);
}

using tarntest::CreateKitFilter;
using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PinOf;
using tarntest::PushedSample;

namespace {

const std::vector<BYTE> kBlock{1, 2, 3, 4, 5, 6};
const CMediaType kRgb24 = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, kBlock);
const CMediaType kRgb32 = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, kBlock);
const CMediaType kYuy2 = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, kBlock);
const CMediaType kRgb32OtherBlock = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, {9, 9});
const CMediaType kAudio = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, {1, 2});
const CMediaType kVideoPartial = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24);

// What the host's callback saw, with its reference count.
class RecordingCallback : public IAVGrabberCallback {
public:
    virtual ~RecordingCallback() = default;

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        return E_NOINTERFACE;  // the grabber asks for nothing
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnSample(IMediaSample* sample) override
    {
        REFERENCE_TIME start = 0, stop = 0;
        sample->GetTime(&start, &stop);
        Seen seen{start, sample->GetActualDataLength(), 0, sample};
        if (grabber) {
            AM_MEDIA_TYPE type{};
            if (SUCCEEDED(grabber->GetConnectionType(&type)) && type.cbFormat >= sizeof(VIDEOINFOHEADER))
                seen.width = reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biWidth;
            FreeMediaType(type);
        }
        if (onSample)
            onSample(sample);
        {
            std::lock_guard<std::mutex> lock(mutex);
            samples.push_back(seen);
        }
        if (total) {
            {
                std::lock_guard<std::mutex> lock(total->mutex);
                ++total->count;
            }
            total->changed.notify_all();
        }
        changed.notify_all();
        return S_OK;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    void WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return samples.size() >= n; });
    }

    // Shared by several callbacks: frames seen by any of them.
    struct Total {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    struct Seen {
        REFERENCE_TIME start;
        LONG length;
        LONG width;  // from GetConnectionType inside the call
        IMediaSample* identity;  // for "the same sample" checks only
    };
    std::atomic<ULONG> refs{1};
    IAVGrabber* grabber = nullptr;
    std::function<void(IMediaSample*)> onSample;
    Total* total = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> samples;
};

// Pushes samples one after another on a thread of its own, as an upstream
// streaming thread does, and keeps each call's result.
class Pusher {
public:
    Pusher(FilterHarness& h, std::vector<PushedSample> samples) : thread_([this, &h, samples] {
        for (const PushedSample& s : samples) {
            HRESULT hr = h.source->Push(s);
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(hr);
            changed_.notify_all();
        }
    })
    {
    }
    ~Pusher() { Join(); }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<HRESULT> WaitForResults(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return results_.size() >= n; });
        return results_;
    }
    std::vector<HRESULT> Results()
    {
        Join();
        return results_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HRESULT> results_;
    std::thread thread_;
};

std::vector<PushedSample> Frames(int n)
{
    std::vector<PushedSample> samples;
    for (int i = 0; i < n; ++i)
        samples.push_back(PushedSample{}.Times(i * 10, i * 10 + 10));
    return samples;
}

// Waits until some thread is in the grabber's receive wait: the diagnostics
// list every thread's described waits. Polled: the wait has no other sign.
void WaitUntilAReceiveWaits()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TarnDiagDescribeThreads().find("Receive sample (AV Grabber)") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no receive call came to wait";
        std::this_thread::yield();
    }
}

// A push that follows the grabber's stop is refused at once: by the closed
// gate, or by the allocator the stop decommitted, whichever it meets first.
bool IsRefusedAfterStop(HRESULT hr)
{
    return hr == S_FALSE || hr == VFW_E_NOT_COMMITTED;
}

// The grabber between the harness neighbours.
class AVGrabberTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* made = AVGrabber::CreateInstance(nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(made, nullptr);
        filter = static_cast<AVGrabber*>(made);
        filter->AddRef();
        h.emplace();
        h->Join(filter);
        callback.grabber = filter;
    }
    void TearDown() override
    {
        h->Stop(filter);
        filter->SetCallback(nullptr);
        FilterHarness::Disconnect(In());
        FilterHarness::Disconnect(Out());
        filter->JoinFilterGraph(nullptr, nullptr);
        h.reset();
        filter->Release();
        EXPECT_EQ(callback.refs, 1u);
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart);
    }

    IPin* In() { return filter->GetPin(0); }
    IPin* Out() { return filter->GetPin(1); }
    void ConnectBoth()
    {
        ASSERT_EQ(h->ConnectUpstream(In(), &kRgb24), S_OK);
        ASSERT_EQ(h->ConnectDownstream(Out()), S_OK);
        ASSERT_EQ(filter->SetCallback(&callback), S_OK);
    }
    int RunEvents(LONG_PTR param)
    {
        std::lock_guard<std::mutex> lock(h->graph.mutex);
        int n = 0;
        for (const auto& e : h->graph.events)
            n += e.code == EC_AVGRABBER_RUN_COMPLETE && e.param1 == param && e.param2 == 0;
        return n;
    }

    LONG objectsAtStart = 0;
    AVGrabber* filter = nullptr;
    RecordingCallback callback;
    std::optional<FilterHarness> h;
};

// Streaming with no request: the first sample waits; GrabFrame lets exactly
// that one through to the callback and downstream; the next waits again
// (shown by the stop that frees it: it never went downstream).
TEST_F(AVGrabberTest, GrabFrameLetsExactlyOneWaitingSampleThrough)
{
    ConnectBoth();
    ASSERT_EQ(h->Run(filter), S_OK);
    Pusher pusher(*h, Frames(3));
    WaitUntilAReceiveWaits();
    EXPECT_EQ(h->sink->pin.Count(), 0u);
    EXPECT_EQ(callback.Count(), 0u);

    EXPECT_EQ(filter->GrabFrame(), S_OK);
    EXPECT_EQ(pusher.WaitForResults(1)[0], S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    ASSERT_EQ(callback.Count(), 1u);
    EXPECT_EQ(callback.samples[0].start, 0);
    EXPECT_EQ(h->sink->pin.At(0).start, 0);
    EXPECT_EQ(h->sink->pin.At(0).identity, callback.samples[0].identity);  // in place: the very sample

    WaitUntilAReceiveWaits();
    ASSERT_EQ(filter->Stop(), S_OK);  // the source runs on, as it does in a graph for a moment
    std::vector<HRESULT> results = pusher.Results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_FALSE);
    EXPECT_TRUE(IsRefusedAfterStop(results[2])) << std::hex << results[2];
    EXPECT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(callback.Count(), 1u);
}

// GrabFrames(3, notify) while streaming: three in a row pass, the event
// with 3 comes once, after the third is downstream, and the fourth waits.
TEST_F(AVGrabberTest, GrabFramesPassesARunThenRaisesTheEventOnce)
{
    ConnectBoth();
    std::atomic<size_t> downstreamAtEvent{0};
    h->graph.onNotify = [&](LONG code) {
        if (code == EC_AVGRABBER_RUN_COMPLETE)
            downstreamAtEvent = h->sink->pin.Count();
    };
    ASSERT_EQ(h->Run(filter), S_OK);
    Pusher pusher(*h, Frames(5));
    WaitUntilAReceiveWaits();
    EXPECT_EQ(filter->GrabFrames(3, TRUE), S_OK);
    pusher.WaitForResults(3);
    WaitUntilAReceiveWaits();
    EXPECT_EQ(h->sink->pin.Count(), 3u);
    EXPECT_EQ(RunEvents(3), 1);
    EXPECT_EQ(h->graph.CountEvents(EC_AVGRABBER_RUN_COMPLETE), 1);
    EXPECT_EQ(downstreamAtEvent, 3u);
    ASSERT_EQ(filter->Stop(), S_OK);
    std::vector<HRESULT> results = pusher.Results();
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(std::vector<HRESULT>(results.begin(), results.begin() + 4), (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_FALSE}));
    EXPECT_TRUE(IsRefusedAfterStop(results[4])) << std::hex << results[4];
    EXPECT_EQ(h->graph.CountEvents(EC_AVGRABBER_RUN_COMPLETE), 1);
}

// Requests made while stopped: a run starts at once when the graph runs; a
// single request is discarded, so the first sample waits.
TEST_F(AVGrabberTest, RequestsMadeWhileStopped)
{
    ConnectBoth();
    EXPECT_EQ(filter->GrabFrames(3, TRUE), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    {
        Pusher pusher(*h, Frames(3));
        EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    }
    EXPECT_EQ(h->sink->pin.Count(), 3u);
    EXPECT_EQ(RunEvents(3), 1);

    ASSERT_EQ(h->Stop(filter), S_OK);
    EXPECT_EQ(filter->StopGrabbing(), S_OK);
    EXPECT_EQ(filter->GrabFrame(), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    Pusher pusher(*h, Frames(1));
    WaitUntilAReceiveWaits();
    ASSERT_EQ(h->Stop(filter), S_OK);
    EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_FALSE}));
    EXPECT_EQ(h->sink->pin.Count(), 3u);
}

// A run of 0 lets exactly one sample through and raises nothing;
// StopGrabbing inside a run ends it after the sample already let through.
TEST_F(AVGrabberTest, RunOfZeroAndStopGrabbing)
{
    ConnectBoth();
    ASSERT_EQ(h->Run(filter), S_OK);
    {
        EXPECT_EQ(filter->GrabFrames(0, TRUE), S_OK);
        Pusher pusher(*h, Frames(2));
        pusher.WaitForResults(1);
        WaitUntilAReceiveWaits();
        EXPECT_EQ(h->sink->pin.Count(), 1u);
        EXPECT_EQ(h->graph.CountEvents(EC_AVGRABBER_RUN_COMPLETE), 0);
        EXPECT_EQ(filter->GrabFrame(), S_OK);
        pusher.Join();
    }
    callback.onSample = [&](IMediaSample*) {
        if (callback.Count() == 3)  // the second sample of this run
            filter->StopGrabbing();
    };
    EXPECT_EQ(filter->GrabFrames(10, TRUE), S_OK);
    Pusher pusher(*h, Frames(3));
    pusher.WaitForResults(2);
    WaitUntilAReceiveWaits();
    EXPECT_EQ(h->sink->pin.Count(), 4u);
    ASSERT_EQ(h->Stop(filter), S_OK);
    EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_OK, S_OK, S_FALSE}));
    EXPECT_EQ(h->graph.CountEvents(EC_AVGRABBER_RUN_COMPLETE), 0);
}

// Samples the grabber does not hold: without times (refused), wholly before
// the stream's start (dropped, success). One at 0 to 0 waits like any other.
TEST_F(AVGrabberTest, TimesDecideWhetherASampleWaits)
{
    ConnectBoth();
    ASSERT_EQ(h->Run(filter), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(-20, -10)), S_OK);
    EXPECT_EQ(h->sink->pin.Count(), 0u);

    Pusher pusher(*h, {PushedSample{}.Times(0, 0)});
    WaitUntilAReceiveWaits();
    EXPECT_EQ(filter->GrabFrame(), S_OK);
    EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(h->sink->pin.Count(), 1u);
}

// Whatever the host does, a stop or a flush ends a waiting receive: here the
// host has asked for nothing. After the flush samples wait again; a flush of
// a stopped grabber does not open the gate (a receive then returns at once).
TEST_F(AVGrabberTest, StopAndFlushEndAWaitingReceive)
{
    ConnectBoth();
    h->sink->pin.keepSamples = true;
    ASSERT_EQ(h->Run(filter), S_OK);
    {
        Pusher pusher(*h, Frames(1));
        WaitUntilAReceiveWaits();
        EXPECT_EQ(In()->BeginFlush(), S_OK);
        EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_FALSE}));
        EXPECT_EQ(h->source->Push(PushedSample{}.Times(0, 1)), S_FALSE);  // refused while flushing
        EXPECT_EQ(In()->EndFlush(), S_OK);
        EXPECT_EQ(h->sink->pin.endFlushCount, 1);
    }
    {
        Pusher pusher(*h, Frames(1));
        WaitUntilAReceiveWaits();
        EXPECT_EQ(filter->GrabFrame(), S_OK);
        EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_OK}));
    }
    {
        Pusher pusher(*h, Frames(1));
        WaitUntilAReceiveWaits();
        ASSERT_EQ(filter->Stop(), S_OK);
        EXPECT_EQ(pusher.Results(), (std::vector<HRESULT>{S_FALSE}));
    }
    // The grabber's stop decommitted the shared allocator, so the sample the
    // sink kept is handed to the input directly, as a late upstream would.
    EXPECT_EQ(In()->BeginFlush(), S_OK);
    EXPECT_EQ(In()->EndFlush(), S_OK);
    EXPECT_EQ(filter->GrabFrame(), S_OK);
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(In()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.ReleaseAndGetAddressOf())), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(input->Receive(h->sink->pin.At(0).held.Get()), S_FALSE);
    EXPECT_EQ(h->sink->pin.Count(), 1u);
}

// Which types the input takes, with the accepted type and its alternate.
struct TypeCase {
    const char* name;
    const CMediaType* offered;
    bool byDefault;      // accepted type: video, nothing else set
    bool withAlternate;  // accepted type RGB24 with kBlock, alternate RGB32
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

const TypeCase kTypeCases[] = {
    {"Rgb24", &kRgb24, true, true},
    {"Rgb32SameBlock", &kRgb32, true, true},
    {"Rgb32OtherBlock", &kRgb32OtherBlock, true, false},
    {"Yuy2", &kYuy2, true, false},
    {"Audio", &kAudio, false, false},
    {"PartialVideo", &kVideoPartial, false, false},
};

class AVGrabberTypeTest : public AVGrabberTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(AVGrabberTypeTest, InputTakesTheAcceptedTypeOrItsAlternate)
{
    const TypeCase& c = GetParam();
    EXPECT_EQ(In()->QueryAccept(c.offered), c.byDefault ? S_OK : S_FALSE);
    ASSERT_EQ(filter->SetAcceptedType(&kRgb24, &MEDIASUBTYPE_RGB32), S_OK);
    EXPECT_EQ(In()->QueryAccept(c.offered), c.withAlternate ? S_OK : S_FALSE);
    // The upstream pin's connection goes by the same rule.
    EXPECT_EQ(In()->ReceiveConnection(&h->source->pin, c.offered), c.withAlternate ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
}

INSTANTIATE_TEST_SUITE_P(Types, AVGrabberTypeTest, testing::ValuesIn(kTypeCases),
                         [](const testing::TestParamInfo<TypeCase>& param) { return param.param.name; });

std::vector<CMediaType> Offered(IPin* pin)
{
    std::vector<CMediaType> types;
    ComPtr<IEnumMediaTypes> e;
    EXPECT_EQ(pin->EnumMediaTypes(e.ReleaseAndGetAddressOf()), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &type, &fetched) == S_OK) {
        types.emplace_back(*type);
        DeleteMediaType(type);
    }
    return types;
}

// While the output is unconnected the input offers the accepted type, then
// the alternate; an open enumerator goes out of step when the host changes
// them; a type set without an alternate clears the old alternate.
TEST_F(AVGrabberTest, OffersTheAcceptedTypesInOrder)
{
    ASSERT_EQ(filter->SetAcceptedType(&kRgb24, &MEDIASUBTYPE_RGB32), S_OK);
    std::vector<CMediaType> offered = Offered(In());
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_TRUE(offered[0] == kRgb24);
    EXPECT_TRUE(offered[1] == kRgb32);

    ComPtr<IEnumMediaTypes> open;
    ASSERT_EQ(In()->EnumMediaTypes(open.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(filter->SetAcceptedType(&kRgb24, nullptr), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(open->Next(1, &type, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    offered = Offered(In());
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_TRUE(offered[0] == kRgb24);
    EXPECT_EQ(In()->QueryAccept(&kRgb32), S_FALSE);

    EXPECT_EQ(filter->SetAcceptedType(nullptr, nullptr), E_POINTER);
    // An upstream pin that offers nothing connects on what the grabber offers.
    ASSERT_EQ(h->ConnectUpstream(In()), S_OK);
    AM_MEDIA_TYPE now{};
    ASSERT_EQ(filter->GetConnectionType(&now), S_OK);
    EXPECT_TRUE(CMediaType(now) == kRgb24);
    FreeMediaType(now);
}

TEST_F(AVGrabberTest, PinsAndTheirConnectionInterface)
{
    AM_MEDIA_TYPE type{};
    EXPECT_EQ(filter->GetConnectionType(&type), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(filter->GetConnectionType(nullptr), E_POINTER);
    EXPECT_EQ(filter->GetPin(2), nullptr);
    for (auto [pin, name, id] : {std::tuple{In(), u"Input", u"In"}, std::tuple{Out(), u"Output", u"Out"}}) {
        PIN_INFO info{};
        ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(std::u16string(info.achName), name);
        info.pFilter->Release();
        LPWSTR text = nullptr;
        ASSERT_EQ(pin->QueryId(&text), S_OK);
        EXPECT_EQ(std::u16string(text), id);
        CoTaskMemFree(text);
        ComPtr<IPin> found;
        EXPECT_EQ(filter->FindPin(id, found.ReleaseAndGetAddressOf()), S_OK);
        EXPECT_EQ(found.Get(), pin);
    }

    ComPtr<IPinConnection> connection;
    ASSERT_EQ(In()->QueryInterface(IID_IPinConnection, reinterpret_cast<void**>(connection.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(connection->IsEndPin(), S_FALSE);
    EXPECT_EQ(connection->NotifyEndOfStream(nullptr), E_NOTIMPL);
    EXPECT_EQ(connection->DynamicDisconnect(), E_NOTIMPL);
    EXPECT_EQ(connection->DynamicQueryAccept(&kRgb24), VFW_E_NOT_CONNECTED);
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(In()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(input->ReceiveCanBlock(), S_OK);

    ConnectBoth();
    // The harness sink has no IPinConnection to ask.
    EXPECT_EQ(connection->DynamicQueryAccept(&kRgb24), E_NOINTERFACE);
    ASSERT_EQ(filter->GetConnectionType(&type), S_OK);
    EXPECT_TRUE(CMediaType(type) == kRgb24);
    FreeMediaType(type);

    // The callback is held while set, with a reference of its own.
    EXPECT_EQ(callback.refs, 2u);
    RecordingCallback other;
    EXPECT_EQ(filter->SetCallback(&other), S_OK);
    EXPECT_EQ(callback.refs, 1u);
    EXPECT_EQ(other.refs, 2u);
    EXPECT_EQ(filter->SetCallback(nullptr), S_OK);
    EXPECT_EQ(other.refs, 1u);
}

// ---- In a real graph: test video → AV grabber → dynamic null renderer -------------

LONG ConnectionWidth(IPin* pin)
{
    AM_MEDIA_TYPE type{};
    LONG width = 0;
    if (SUCCEEDED(pin->ConnectionMediaType(&type)) && type.cbFormat >= sizeof(VIDEOINFOHEADER))
        width = reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biWidth;
    FreeMediaType(type);
    return width;
}

class AVGrabberGraphTest : public testing::Test {
protected:
    void SetUp() override
    {
        stockBefore = TarnStockFiltersActive();
        kitBefore = CBaseObject::ObjectsActive();
        graphBefore = TarnGraphObjectsActive();
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2,
                                   reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())),
                  S_OK);
        ASSERT_EQ(graph.As(&control), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_TarnTestVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(source.ReleaseAndGetAddressOf())),
                  S_OK);
        ASSERT_EQ(source.As(&video), S_OK);
        ASSERT_EQ(video->SetFormat(&MEDIASUBTYPE_RGB24, 64, 48, 10000), S_OK);
        grabberFilter = CreateKitFilter(AVGrabber::CreateInstance);
        renderer = CreateKitFilter(DynamicNullRenderer::CreateInstance);
        ASSERT_EQ(grabberFilter.As(&grabber), S_OK);
        ASSERT_EQ(graph->AddFilter(source.Get(), u"Video"), S_OK);
        ASSERT_EQ(graph->AddFilter(grabberFilter.Get(), u"Grabber"), S_OK);
        ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Renderer"), S_OK);
        ASSERT_EQ(graph->ConnectDirect(PinOf(source.Get(), PINDIR_OUTPUT).Get(),
                                       PinOf(grabberFilter.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        ASSERT_EQ(graph->ConnectDirect(PinOf(grabberFilter.Get(), PINDIR_OUTPUT).Get(),
                                       PinOf(renderer.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        callback.grabber = grabber.Get();
        ASSERT_EQ(grabber->SetCallback(&callback), S_OK);
    }
    void TearDown() override
    {
        if (control)
            control->Stop();
        if (grabber)
            grabber->SetCallback(nullptr);
        grabber.Reset();
        video.Reset();
        source.Reset();
        grabberFilter.Reset();
        renderer.Reset();
        control.Reset();
        graph.Reset();
        EXPECT_EQ(TarnStockFiltersActive(), stockBefore);
        EXPECT_EQ(CBaseObject::ObjectsActive(), kitBefore);
        EXPECT_EQ(TarnGraphObjectsActive(), graphBefore);
    }

    // Lets one more frame through and waits for the callback to see it.
    RecordingCallback::Seen Grab()
    {
        size_t before = callback.Count();
        EXPECT_EQ(grabber->GrabFrame(), S_OK);
        callback.WaitFor(before + 1);
        std::lock_guard<std::mutex> lock(callback.mutex);
        return callback.samples[before];
    }

    ComPtr<IFilterGraph2> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IBaseFilter> source, grabberFilter, renderer;
    ComPtr<ITestVideoSource> video;
    ComPtr<IAVGrabber> grabber;
    RecordingCallback callback;
    LONG stockBefore = 0, kitBefore = 0, graphBefore = 0;
};

// The source switches to 128x96 while running: the grabber's input takes
// the change and carries it to the renderer, whose connection has the new
// type, and frames grabbed after it have the new size. Once the change has
// been tried, every frame of the old size has gone by.
TEST_F(AVGrabberGraphTest, FollowsAFrameSizeChangeOfTheSource)
{
    ASSERT_EQ(control->Run(), S_OK);
    RecordingCallback::Seen first = Grab();
    EXPECT_EQ(first.length, 64 * 3 * 48);
    EXPECT_EQ(first.width, 64);

    ASSERT_EQ(video->ChangeFrameSize(128, 96), S_OK);
    Grab();  // the frame that waited meanwhile, of either size
    HRESULT result = E_FAIL;
    ASSERT_EQ(video->WaitForFrameSizeChange(10000, &result), S_OK);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(ConnectionWidth(PinOf(renderer.Get(), PINDIR_INPUT).Get()), 128);
    EXPECT_EQ(ConnectionWidth(PinOf(grabberFilter.Get(), PINDIR_OUTPUT).Get()), 128);

    for (int i = 0; i < 3; ++i) {
        RecordingCallback::Seen later = Grab();
        EXPECT_EQ(later.length, 128 * 3 * 96);
        EXPECT_EQ(later.width, 128);
    }
    EXPECT_EQ(ConnectionWidth(PinOf(grabberFilter.Get(), PINDIR_INPUT).Get()), 128);
}

// With an accepted type that carries a format block (the 64x48 one), the
// same change is refused and the stream goes on at its old size.
TEST_F(AVGrabberGraphTest, AnAcceptedTypeWithAFormatBlockRefusesTheChange)
{
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(grabber->GetConnectionType(&type), S_OK);
    ASSERT_EQ(grabber->SetAcceptedType(&type, nullptr), S_OK);
    FreeMediaType(type);
    ASSERT_EQ(control->Run(), S_OK);
    Grab();
    ASSERT_EQ(video->ChangeFrameSize(128, 96), S_OK);
    Grab();
    HRESULT result = S_OK;
    ASSERT_EQ(video->WaitForFrameSizeChange(10000, &result), S_OK);
    EXPECT_EQ(result, VFW_E_TYPE_NOT_ACCEPTED);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Grab().length, 64 * 3 * 48);
    EXPECT_EQ(ConnectionWidth(PinOf(renderer.Get(), PINDIR_INPUT).Get()), 64);
}

// Given a running graph, the host grabs, runs, stops its runs and swaps
// callbacks from a thread of its own while the graph thread flushes and
// stops: many cycles end with no hang, no leak, and no call left waiting.
TEST_F(AVGrabberGraphTest, StressRunStopWithGrabsFlushesAndCallbacks)
{
    ComPtr<IMediaFilter> clockless;
    ASSERT_EQ(graph.As(&clockless), S_OK);
    ASSERT_EQ(clockless->SetSyncSource(nullptr), S_OK);  // render at once: many frames per cycle

    RecordingCallback::Total seen;
    RecordingCallback a, b;
    for (RecordingCallback* c : {&a, &b, &callback}) {
        c->grabber = grabber.Get();
        c->total = &seen;
    }
    std::atomic<bool> done{false};
    std::thread host([&] {
        RecordingCallback* callbacks[] = {&a, &b, nullptr, &callback};
        for (unsigned i = 0; !done; ++i) {
            switch (i % 5) {
            case 0: grabber->GrabFrames(3, TRUE); break;
            case 1: grabber->GrabFrame(); break;
            case 2: grabber->StopGrabbing(); break;
            case 3: grabber->SetCallback(callbacks[(i / 5) % 4]); break;
            default: grabber->GrabFrames(2, FALSE); break;
            }
            std::this_thread::yield();  // a chance for the stream, not a synchronisation
        }
    });

    ComPtr<IPin> grabberIn = PinOf(grabberFilter.Get(), PINDIR_INPUT);
    // Failures end the loop rather than the test, so the host thread is
    // always joined.
    for (int cycle = 0; cycle < 100; ++cycle) {
        HRESULT hr = control->Run();
        EXPECT_EQ(hr, S_OK) << "cycle " << cycle;
        // A few frames per cycle: the host grabs all the time (with no
        // callback set for a while, the count waits for the next one).
        bool fed;
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            const int target = seen.count + 3;
            fed = seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.count >= target; });
        }
        EXPECT_TRUE(fed) << "cycle " << cycle;
        if (cycle % 3 == 0) {
            EXPECT_EQ(grabberIn->BeginFlush(), S_OK);
            EXPECT_EQ(grabberIn->EndFlush(), S_OK);
        }
        EXPECT_EQ(control->Stop(), S_OK) << "cycle " << cycle;
        EXPECT_EQ(TarnDiagDescribeThreads().find("Receive sample (AV Grabber)"), std::string::npos);
        if (FAILED(hr) || !fed)
            break;
    }
    done = true;
    host.join();
    grabber->SetCallback(nullptr);
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 1u);
}

// ---- tarncap grab -------------------------------------------------------------------

// Reads each image's header (and a few pixels) with Python's standard
// library: size, and the frame number the test picture writes into its top
// row (bit x of n white at x < 32).
const char kReadImages[] = R"PY(
import struct, sys, os
def read(path):
    data = open(path, 'rb').read()
    if data[:2] == b'BM':
        off, = struct.unpack_from('<I', data, 10)
        w, h, planes, bpp = struct.unpack_from('<iiHH', data, 18)
        assert planes == 1 and bpp == 24, (planes, bpp)
        stride = (w * 3 + 3) & ~3
        assert len(data) >= off + stride * abs(h), 'short BMP'
        def px(x, y):
            row = (abs(h) - 1 - y) if h > 0 else y
            b, g, r = data[off + row * stride + x * 3: off + row * stride + x * 3 + 3]
            return r, g, b
        return w, abs(h), px
    assert data[:2] == b'P6', 'neither BMP nor PPM'
    parts = data.split(b'\n', 3)
    w, h = map(int, parts[1].split())
    assert parts[2] == b'255'
    pixels = parts[3]
    assert len(pixels) == w * h * 3, 'short PPM'
    return w, h, lambda x, y: tuple(pixels[(y * w + x) * 3:(y * w + x) * 3 + 3])
for name in sorted(os.listdir(sys.argv[1])):
    w, h, px = read(os.path.join(sys.argv[1], name))
    n = sum(1 << x for x in range(min(32, w)) if sum(px(x, 0)) > 3 * 128)
    print(name, w, h, n)
)PY";

struct GrabCase {
    const char* name;
    const char* subtype;
    const char* format;
};

void PrintTo(const GrabCase& c, std::ostream* os)
{
    *os << c.name;
}

const GrabCase kGrabCases[] = {
    {"Rgb24Bmp", "rgb24", "bmp"},
    {"Rgb24Ppm", "rgb24", "ppm"},
    {"Yuy2Bmp", "yuy2", "bmp"},
    {"Yuy2Ppm", "yuy2", "ppm"},
};

class GrabCommandTest : public testing::TestWithParam<GrabCase> {};

// Three images, one each 20 ms of a 100 frames-a-second stream: frames 0, 2
// and 4, at 64x48, as a real image reader sees them.
TEST_P(GrabCommandTest, WritesImagesAnImageReaderReads)
{
    if (!tarntest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    tarntest::TempDir dir;
    const std::string out = (dir / "frames").string();
    tarncap::Options options;
    options.modulePath = tarntest::ModulePath();
    options.args = {out, "--count", "3", "--every", "0.02", "--video", "64x48@100", "--subtype", GetParam().subtype,
                    "--format", GetParam().format, "--quiet"};
    ASSERT_EQ(tarncap::GrabCommand(options), tarncap::kSuccess);

    const std::filesystem::path script = dir / "read.py";
    tarntest::WriteFileBytes(script, std::vector<unsigned char>(kReadImages, kReadImages + sizeof(kReadImages) - 1));
    std::string seen;
    ASSERT_EQ(tarntest::RunCommand("python3 " + script.string() + " " + out, &seen), 0) << seen;
    const std::string ext = GetParam().format;
    EXPECT_EQ(seen, "frame-0000." + ext + " 64 48 0\nframe-0001." + ext + " 64 48 2\nframe-0002." + ext + " 64 48 4\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, GrabCommandTest, testing::ValuesIn(kGrabCases),
                         [](const testing::TestParamInfo<GrabCase>& param) { return param.param.name; });

TEST(GrabCommandErrorsTest, BadArgumentsAndDirectoriesAreRefused)
{
    tarntest::TempDir dir;
    const std::string file = (dir / "a-file").string();
    tarntest::WriteFileBytes(file, {'x'});
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, tarncap::kUsage},
        {{file, "--count", "0"}, tarncap::kUsage},
        {{file, "--every", "-1"}, tarncap::kUsage},
        {{file, "--format", "gif"}, tarncap::kUsage},
        {{file, "--subtype", "rgb8"}, tarncap::kUsage},
        {{file, "--quiet"}, tarncap::kFailure},  // not a directory
        {{(dir / "x").string(), "--replay", (dir / "missing.avi").string(), "--quiet"}, tarncap::kFailure},
    };
    for (const auto& c : cases) {
        tarncap::Options options;
        options.modulePath = tarntest::ModulePath();
        options.args = c.args;
        EXPECT_EQ(tarncap::GrabCommand(options), c.status) << (c.args.empty() ? "" : c.args.back());
    }
}

}  // namespace
