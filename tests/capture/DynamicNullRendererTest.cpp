// The dynamic null renderer: which types it takes, its pin and the pin's
// IPinConnection, a change of type while running that keeps the peer,
// ConvertTimeFormat answered here for equal formats, and in a real graph the
// stock video source switching its frame size while running.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "TarnCapture/Capture/DynamicNullRenderer.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/graph/GraphObjects.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/StockGraph.h"

using tarntest::CreateKitFilter;
using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PinOf;
using tarntest::PushedSample;

namespace {

const CMediaType kVideo = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3, 4});
const CMediaType kVideoOther = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, {9, 8, 7, 6, 5});

// The renderer alone, with the harness source upstream.
class DynamicNullRendererTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* made = DynamicNullRenderer::CreateInstance(nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(made, nullptr);
        renderer = static_cast<DynamicNullRenderer*>(made);
        renderer->AddRef();
        h.emplace();
        h->Join(renderer);
        renderer->SetSyncSource(nullptr);  // render at once
    }
    void TearDown() override
    {
        h->Stop(renderer);
        FilterHarness::Disconnect(In());
        renderer->JoinFilterGraph(nullptr, nullptr);
        h.reset();
        renderer->Release();
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart);
    }

    IPin* In() { return renderer->GetPin(0); }
    ComPtr<IPinConnection> Connection()
    {
        ComPtr<IPinConnection> connection;
        EXPECT_EQ(In()->QueryInterface(IID_IPinConnection, reinterpret_cast<void**>(connection.ReleaseAndGetAddressOf())),
                  S_OK);
        return connection;
    }

    LONG objectsAtStart = 0;
    DynamicNullRenderer* renderer = nullptr;
    std::optional<FilterHarness> h;
};

struct TypeCase {
    const char* name;
    GUID major;
    GUID format;
    bool accepted;
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

const TypeCase kTypeCases[] = {
    {"VideoInfo", MEDIATYPE_Video, FORMAT_VideoInfo, true},
    {"AudioWave", MEDIATYPE_Audio, FORMAT_WaveFormatEx, true},
    {"StreamNone", MEDIATYPE_Stream, FORMAT_None, true},
    {"VideoWithoutFormat", MEDIATYPE_Video, GUID_NULL, false},
    {"NoMajorType", GUID_NULL, FORMAT_VideoInfo, false},
};

class DynamicNullRendererTypeTest : public DynamicNullRendererTest, public testing::WithParamInterface<TypeCase> {};

// Every check of a type (QueryAccept, DynamicQueryAccept, the connection an
// upstream pin asks for) gives the same answer: fully specified types in,
// partial ones out.
TEST_P(DynamicNullRendererTypeTest, FullySpecifiedTypesOnly)
{
    const TypeCase& c = GetParam();
    const CMediaType type = MakeMediaType(c.major, GUID_NULL, c.format);
    EXPECT_EQ(In()->QueryAccept(&type), c.accepted ? S_OK : S_FALSE);
    EXPECT_EQ(Connection()->DynamicQueryAccept(&type), c.accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(In()->ReceiveConnection(&h->source->pin, &type), c.accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
    ComPtr<IPin> peer;
    EXPECT_EQ(In()->ConnectedTo(peer.ReleaseAndGetAddressOf()), c.accepted ? S_OK : VFW_E_NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Types, DynamicNullRendererTypeTest, testing::ValuesIn(kTypeCases),
                         [](const testing::TestParamInfo<TypeCase>& param) { return param.param.name; });

TEST_F(DynamicNullRendererTest, OnePinThatEndsTheStream)
{
    EXPECT_EQ(renderer->GetPinCount(), 1);
    EXPECT_EQ(renderer->GetPin(1), nullptr);
    EXPECT_EQ(renderer->GetPin(-1), nullptr);
    EXPECT_EQ(renderer->GetPin(0), In());
    PIN_INFO info{};
    ASSERT_EQ(In()->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"In");
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    info.pFilter->Release();
    ComPtr<IPin> found;
    EXPECT_EQ(renderer->FindPin(u"In", found.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(found.Get(), In());

    ComPtr<IPinConnection> connection = Connection();
    EXPECT_EQ(connection->IsEndPin(), S_OK);
    EXPECT_EQ(connection->NotifyEndOfStream(nullptr), E_NOTIMPL);
    EXPECT_EQ(connection->DynamicDisconnect(), E_NOTIMPL);
    // Its references are the renderer's.
    ULONG before = tarntest::RefCount(static_cast<IBaseFilter*>(renderer));
    connection->AddRef();
    EXPECT_EQ(tarntest::RefCount(static_cast<IBaseFilter*>(renderer)), before + 1);
    connection->Release();
}

// Given a running renderer connected to the harness source, the source may
// switch it to another type: the same peer stays, with the new type, and
// samples keep coming. Stopped, the same call is an ordinary (refused)
// connection; another pin, or a type the renderer refuses, is refused.
TEST_F(DynamicNullRendererTest, ReceiveConnectionWhileRunningKeepsThePeerWithTheNewType)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(h->Run(renderer), S_OK);
    IPin* source = &h->source->pin;

    EXPECT_EQ(In()->ReceiveConnection(source, &kVideoOther), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(In()->ConnectedTo(peer.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(peer.Get(), source);
    AM_MEDIA_TYPE now{};
    ASSERT_EQ(In()->ConnectionMediaType(&now), S_OK);
    EXPECT_TRUE(CMediaType(now) == kVideoOther);
    FreeMediaType(now);
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(0, 1)), S_OK);

    const CMediaType partial = MakeMediaType(MEDIATYPE_Video);
    EXPECT_EQ(In()->ReceiveConnection(source, &partial), VFW_E_TYPE_NOT_ACCEPTED);
    tarntest::HarnessSource other;
    other.AddRef();
    EXPECT_EQ(In()->ReceiveConnection(&other.pin, &kVideo), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(In()->ConnectionMediaType(&now), S_OK);
    EXPECT_TRUE(CMediaType(now) == kVideoOther);
    FreeMediaType(now);

    ASSERT_EQ(h->Stop(renderer), S_OK);
    EXPECT_EQ(In()->ReceiveConnection(source, &kVideo), VFW_E_ALREADY_CONNECTED);
}

// Equal formats, given or both left to the current one, are copied here;
// the upstream pin has no seeking at all, so nothing could have asked it.
// Different formats go upstream, which says it cannot.
TEST_F(DynamicNullRendererTest, ConvertTimeFormatWithEqualFormatsAnswersHere)
{
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(renderer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf())),
              S_OK);
    LONGLONG target = 0;
    EXPECT_EQ(seeking->ConvertTimeFormat(&target, nullptr, 42, nullptr), S_OK);  // not even connected
    EXPECT_EQ(target, 42);

    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    struct {
        const GUID* target;
        const GUID* source;
        HRESULT expected;
    } cases[] = {
        {&TIME_FORMAT_FRAME, &TIME_FORMAT_FRAME, S_OK},
        {&TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_MEDIA_TIME, S_OK},
        {nullptr, nullptr, S_OK},
        {&TIME_FORMAT_MEDIA_TIME, nullptr, S_OK},  // the current format stands for a missing one
        {&TIME_FORMAT_FRAME, &TIME_FORMAT_MEDIA_TIME, E_NOTIMPL},
        {&TIME_FORMAT_FRAME, nullptr, E_NOTIMPL},
    };
    LONGLONG value = 1000;
    for (const auto& c : cases) {
        target = -1;
        EXPECT_EQ(seeking->ConvertTimeFormat(&target, c.target, value, c.source), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(target, value);
        }
        ++value;
    }
    EXPECT_EQ(seeking->ConvertTimeFormat(nullptr, nullptr, 1, nullptr), E_POINTER);

    ComPtr<IMediaPosition> position;
    EXPECT_EQ(renderer->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(position.ReleaseAndGetAddressOf())),
              S_OK);
}

// ---- In a real graph ---------------------------------------------------------------

using Size = std::pair<LONG, LONG>;

// The width and height a pin's connection type says.
Size ConnectionSize(IPin* pin)
{
    AM_MEDIA_TYPE type{};
    if (FAILED(pin->ConnectionMediaType(&type)) || type.cbFormat < sizeof(VIDEOINFOHEADER)) {
        FreeMediaType(type);
        return {0, 0};
    }
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    Size size{vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
    FreeMediaType(type);
    return size;
}

class DynamicNullRendererGraphTest : public testing::Test {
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
        ASSERT_EQ(graph.As(&events), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_TarnTestVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(source.ReleaseAndGetAddressOf())),
                  S_OK);
        ASSERT_EQ(source.As(&video), S_OK);
        ASSERT_EQ(video->SetFormat(&MEDIASUBTYPE_RGB24, 64, 48, 10000), S_OK);  // 1 ms frames
        ASSERT_EQ(graph->AddFilter(source.Get(), u"Video"), S_OK);
    }
    void TearDown() override
    {
        if (control)
            control->Stop();
        video.Reset();
        source.Reset();
        renderer.Reset();
        control.Reset();
        events.Reset();
        graph.Reset();
        EXPECT_EQ(TarnStockFiltersActive(), stockBefore);
        EXPECT_EQ(CBaseObject::ObjectsActive(), kitBefore);
        EXPECT_EQ(TarnGraphObjectsActive(), graphBefore);
    }
    void AddRenderer()
    {
        renderer = CreateKitFilter(DynamicNullRenderer::CreateInstance);
        ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Null renderer"), S_OK);
        ASSERT_EQ(graph->ConnectDirect(PinOf(source.Get(), PINDIR_OUTPUT).Get(),
                                       PinOf(renderer.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
    }

    ComPtr<IFilterGraph2> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<IBaseFilter> source, renderer;
    ComPtr<ITestVideoSource> video;
    LONG stockBefore = 0, kitBefore = 0, graphBefore = 0;
};

// The renderer ends a graph: the stream's end completes the graph.
TEST_F(DynamicNullRendererGraphTest, CompletesTheGraphAtTheEndOfTheStream)
{
    ASSERT_EQ(video->SetFrameLimit(20), S_OK);
    AddRenderer();
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    LONGLONG delivered = 0;
    EXPECT_EQ(video->GetDeliveredCount(&delivered), S_OK);
    EXPECT_EQ(delivered, 20);
}

// Given a graph test video → null renderer on its way to running, the
// source's frame size change is taken while active: both ends of the
// connection have the new type, and the stream goes on to its end. (Paused
// first, the renderer holds the source's first sample, so the change is
// tried before the stream could end.)
TEST_F(DynamicNullRendererGraphTest, FollowsTheSourceFrameSizeChange)
{
    ASSERT_EQ(video->SetFrameLimit(100), S_OK);
    AddRenderer();
    HRESULT result = E_FAIL;
    EXPECT_EQ(video->WaitForFrameSizeChange(0, &result), E_UNEXPECTED);
    EXPECT_EQ(video->ChangeFrameSize(32, 24), VFW_E_WRONG_STATE);
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    EXPECT_EQ(video->ChangeFrameSize(0, 24), E_INVALIDARG);
    EXPECT_EQ(video->ChangeFrameSize(128, 96), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_EQ(video->WaitForFrameSizeChange(10000, &result), S_OK);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(ConnectionSize(PinOf(renderer.Get(), PINDIR_INPUT).Get()), Size(128, 96));
    EXPECT_EQ(ConnectionSize(PinOf(source.Get(), PINDIR_OUTPUT).Get()), Size(128, 96));

    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    LONGLONG delivered = 0;
    video->GetDeliveredCount(&delivered);
    EXPECT_EQ(delivered, 100);
}

// A sink that cannot reconnect while running refuses the change; the source
// goes on at its old size. (A live source holds its samples while paused, so
// the change is tried during the run.)
TEST_F(DynamicNullRendererGraphTest, ASinkThatCannotReconnectRefusesTheChange)
{
    ASSERT_EQ(video->SetFrameLimit(30), S_OK);
    ASSERT_EQ(video->SetRealTime(TRUE), S_OK);
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(CoCreateInstance(CLSID_TarnTestSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), u"Sink"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(source.Get(), PINDIR_OUTPUT).Get(), PinOf(sink.Get(), PINDIR_INPUT).Get(),
                                   nullptr),
              S_OK);
    ComPtr<ITestSink> records = sink.As<ITestSink>();
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    ASSERT_EQ(video->ChangeFrameSize(128, 96), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    HRESULT result = S_OK;
    ASSERT_EQ(video->WaitForFrameSizeChange(10000, &result), S_OK);
    EXPECT_EQ(result, VFW_E_ALREADY_CONNECTED);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);

    LONG count = 0;
    records->GetSampleCount(&count);
    EXPECT_EQ(count, 30);
    for (LONG i = 0; i < count; ++i) {
        TestSampleRecord record{};
        ASSERT_EQ(records->GetSample(i, &record), S_OK);
        EXPECT_EQ(record.actualLength, 64 * 3 * 48) << "sample " << i;
        EXPECT_FALSE(record.typeChanged) << "sample " << i;
    }
    EXPECT_EQ(ConnectionSize(PinOf(sink.Get(), PINDIR_INPUT).Get()), Size(64, 48));
}

}  // namespace
