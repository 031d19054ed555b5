// The dummy source: its one offered type and how SetSize shapes it, the type
// check and the buffer-size rules, the stamps on what it delivers into the
// harness sink, and in a real graph a run into a test sink as fast as the sink
// takes samples, stopping at once.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/DummySource.h"
#include "TarnCapture/Catalogue.h"
#include "TarnCapture/IDummySource.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/GrantingAllocator.h"

namespace {

using tarntest::FilterHarness;
using tarntest::MakeMediaType;

// The 88-byte format block the source should build for a size.
std::vector<BYTE> ExpectedFormat(LONG width, LONG height)
{
    // The source's format block is compared byte for byte with this one, so every byte must be
    // known. Zeroing first covers the fields not set below, such as the bit rate, the frame time
    // and biSizeImage, which are therefore expected to be 0.
    VIDEOINFOHEADER vih;
    std::memset(&vih, 0, sizeof(vih));
    // Both rectangles follow the size as given, with no clamping: for -5 by -7 the right edge is
    // -5 and the bottom -7.
    vih.rcSource = RECT{0, 0, width, height};
    vih.rcTarget = RECT{0, 0, width, height};
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = BI_RGB;
    const BYTE* p = reinterpret_cast<const BYTE*>(&vih);
    return std::vector<BYTE>(p, p + sizeof(vih));
}

// Each test gets a fresh source made through the catalogue and joined to the harness. The fixture
// holds one reference to it, and TearDown proves that this was the last.
class DummySourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before the source exists, so that TearDown can tell whether this test left
        // anything behind.
        objectsBefore = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_DummySource, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, object);
        // The fixture's own reference, taken on the plain object; TearDown gives it back with
        // NonDelegatingRelease and expects the count to reach 0.
        object->NonDelegatingAddRef();
        // An unchecked downcast, valid only because the class id asked for above creates a
        // DummySource.
        source = static_cast<DummySource*>(object);
        ASSERT_EQ(1, source->GetPinCount());
        // The source owns its pin and GetPin adds no reference, so stream is never released and
        // must not be used once the source is gone.
        stream = static_cast<DummySourceStream*>(source->GetPin(0));
        ASSERT_NE(nullptr, stream);
        h.Join(source);
    }
    void TearDown() override
    {
        // The order matters: streaming ends before the pin loses its peer, and both the connection
        // and the graph are gone before the last release. A reference still held elsewhere would
        // make that release return more than 0.
        h.Stop(source);
        FilterHarness::Disconnect(stream);
        source->JoinFilterGraph(nullptr, nullptr);
        EXPECT_EQ(0u, source->NonDelegatingRelease());
        // The harness is a member, built before SetUp counts and destroyed after this check, so
        // whatever its constructor makes is in both counts.
        EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "the dummy source leaked kit objects";
    }

    // Every type the pin lists, through its enumerator.
    std::vector<CMediaType> Listed()
    {
        std::vector<CMediaType> types;
        ComPtr<IEnumMediaTypes> e;
        // EXPECT and not ASSERT, since a fatal assertion cannot return from a function with a
        // result. The loop therefore tests e itself, and a failed call gives an empty list.
        EXPECT_EQ(S_OK, stream->EnumMediaTypes(e.ReleaseAndGetAddressOf()));
        AM_MEDIA_TYPE* pmt = nullptr;
        ULONG fetched = 0;
        while (e && e->Next(1, &pmt, &fetched) == S_OK && fetched == 1) {
            // The vector takes a deep copy, format block included, so the enumerator's allocation
            // can be freed straight away.
            types.emplace_back(*pmt);
            DeleteMediaType(pmt);
        }
        return types;
    }

    FilterHarness h;
    DummySource* source = nullptr;
    DummySourceStream* stream = nullptr;
    LONG objectsBefore = 0;
};

TEST_F(DummySourceTest, ItIsTheCatalogueEntryWithItsInterfaces)
{
    CLSID clsid{};
    EXPECT_EQ(S_OK, source->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_DummySource, clsid));
    EXPECT_EQ(u"Dummy output", stream->Name());
    ComPtr<IDummySource> control;
    EXPECT_EQ(S_OK, source->NonDelegatingQueryInterface(IID_IDummySource, reinterpret_cast<void**>(control.ReleaseAndGetAddressOf())));
    ComPtr<IBaseFilter> filter;
    // Asking back through the control interface must lead to the same filter. The cast on the next
    // line picks the IBaseFilter base, whose address is the one to compare.
    EXPECT_EQ(S_OK, control->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())));
    EXPECT_EQ(static_cast<IBaseFilter*>(source), filter.Get());
    EXPECT_EQ(E_POINTER, source->NonDelegatingQueryInterface(IID_IDummySource, nullptr));
    // A proportion of 500 in 1000 asks for half the rate; the pin still answers S_OK.
    Quality q{Famine, 500, 0, 0};
    EXPECT_EQ(S_OK, stream->Notify(source, q)) << "quality messages are ignored";
}

TEST_F(DummySourceTest, ANewSourceOffersOneRgb24TypeOfThreeHundredTwentyByTwoForty)
{
    std::vector<CMediaType> types = Listed();
    ASSERT_EQ(1u, types.size());
    const CMediaType& t = types[0];
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, t.majortype));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_RGB24, t.subtype));
    EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, t.formattype));
    EXPECT_FALSE(t.bFixedSizeSamples) << "the image size is 0, so sizes vary";
    EXPECT_FALSE(t.bTemporalCompression);
    ASSERT_EQ(88u, t.cbFormat);
    EXPECT_EQ(ExpectedFormat(320, 240), std::vector<BYTE>(t.pbFormat, t.pbFormat + t.cbFormat));

    CMediaType other;
    // Position 0 is the only valid one. Just past it, negative and far beyond all get the same
    // answer, which is a success code, so the exact value is compared and not just success or
    // failure.
    for (int position : {1, -1, 7})
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, stream->GetMediaType(position, &other)) << position;
}

TEST_F(DummySourceTest, SetSizeStoresAnyPairForTheNextTypeBuilt)
{
    // No range is enforced: zero, negative and very lopsided sizes are stored with S_OK and appear
    // unchanged in the next type.
    const struct {
        LONG width, height;
    } sizes[] = {{640, 480}, {0, 0}, {-5, -7}, {1, 100000}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        EXPECT_EQ(S_OK, source->SetSize(s.width, s.height));
        CMediaType t;
        ASSERT_EQ(S_OK, stream->GetMediaType(0, &t));
        EXPECT_EQ(ExpectedFormat(s.width, s.height), std::vector<BYTE>(t.pbFormat, t.pbFormat + t.cbFormat));
    }
}

TEST_F(DummySourceTest, AConnectionKeepsItsTypeAfterSetSize)
{
    // Connected at the default 320 by 240, so the later SetSize has an agreed type that it must
    // leave alone.
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    ASSERT_EQ(S_OK, source->SetSize(640, 480));
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(S_OK, stream->ConnectionMediaType(&connected));
    EXPECT_EQ(ExpectedFormat(320, 240), std::vector<BYTE>(connected.pbFormat, connected.pbFormat + connected.cbFormat));
    // ConnectionMediaType hands out a copy whose format block belongs to the caller.
    FreeMediaType(connected);
    // The pin's offer has moved on to 640 by 480 while its connection has not: the two differ
    // until the pin is connected again.
    const std::vector<CMediaType> now = Listed();
    ASSERT_EQ(1u, now.size());
    EXPECT_EQ(ExpectedFormat(640, 480), std::vector<BYTE>(now[0].pbFormat, now[0].pbFormat + now[0].cbFormat));
}

TEST_F(DummySourceTest, AnyVideoTypeIsAcceptedAndNothingElse)
{
    // Only the major type decides. A foreign subtype, a missing format or a three-byte wave format
    // all pass as long as the major type is video.
    const struct {
        const char* what;
        CMediaType type;
        HRESULT expected;
    } cases[] = {
        {"its own", Listed()[0], S_OK},
        {"another subtype, no format", MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2), S_OK},
        {"a wave format on video", MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_WaveFormatEx, {1, 2, 3}), S_OK},
        {"audio", MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM), E_INVALIDARG},
        {"a byte stream", MakeMediaType(MEDIATYPE_Stream), E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, stream->CheckMediaType(&c.type));
    }
}

TEST_F(DummySourceTest, EmptyBufferRequestsBecomeOneBufferOfAKilobyte)
{
    // A zero in either field replaces both: {0, 100} loses its size of 100 and {4, 0} its count of
    // 4, and each becomes 1 buffer of 1024 bytes. Of the grant only the size matters: 2 buffers
    // for 4 will do, but 50000 bytes for 100000 is E_FAIL. An error from the allocator comes back
    // unchanged.
    const struct {
        const char* what;
        ALLOCATOR_PROPERTIES request;
        std::optional<ALLOCATOR_PROPERTIES> grant;
        HRESULT setResult;
        ALLOCATOR_PROPERTIES expectAsked;
        HRESULT expected;
    } cases[] = {
        {"no buffers", {0, 100, 1, 0}, std::nullopt, S_OK, {1, 1024, 1, 0}, S_OK},
        {"empty buffers", {4, 0, 1, 0}, std::nullopt, S_OK, {1, 1024, 1, 0}, S_OK},
        {"a real request", {4, 100000, 1, 0}, std::nullopt, S_OK, {4, 100000, 1, 0}, S_OK},
        {"fewer buffers granted", {4, 100000, 1, 0}, ALLOCATOR_PROPERTIES{2, 100000, 1, 0}, S_OK, {4, 100000, 1, 0}, S_OK},
        {"smaller buffers granted", {4, 100000, 1, 0}, ALLOCATOR_PROPERTIES{4, 50000, 1, 0}, S_OK, {4, 100000, 1, 0}, E_FAIL},
        {"a refusal", {4, 100000, 1, 0}, std::nullopt, VFW_E_BADALIGN, {4, 100000, 1, 0}, VFW_E_BADALIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarntest::GrantingAllocator allocator;
        allocator.grant = c.grant;
        allocator.result = c.setResult;
        // DecideBufferSize takes a pointer it may write through, so it gets a copy and the table
        // stays as it is.
        ALLOCATOR_PROPERTIES request = c.request;
        EXPECT_EQ(c.expected, stream->DecideBufferSize(&allocator, &request));
        // Checked on what reached the allocator, not on the local request.
        EXPECT_EQ(c.expectAsked.cBuffers, allocator.asked.cBuffers);
        EXPECT_EQ(c.expectAsked.cbBuffer, allocator.asked.cbBuffer);
    }
}

TEST_F(DummySourceTest, EverySampleIsStampedZeroToThousandAndASyncPoint)
{
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    ALLOCATOR_PROPERTIES granted{};
    ASSERT_EQ(S_OK, h.sink->pin.PeekAllocator()->GetProperties(&granted));
    EXPECT_EQ(1, granted.cBuffers) << "the harness asks for nothing: 1 buffer of 1024 bytes";
    EXPECT_EQ(1024, granted.cbBuffer);
    ASSERT_EQ(S_OK, h.Run(source));
    h.sink->pin.WaitForSamples(50);
    // Stopped before counting, so the number of samples is settled while the loop reads them. The
    // count may well exceed 50, and each one is checked.
    ASSERT_EQ(S_OK, h.Stop(source));
    const size_t count = h.sink->pin.Count();
    ASSERT_GE(count, 50u);
    for (size_t i = 0; i < count; ++i) {
        tarntest::ReceivedSample r = h.sink->pin.At(i);
        // S_OK means that both a start and a stop time are set; a sample with only a start would
        // give a different success code. Without it the two values below would mean nothing.
        ASSERT_EQ(S_OK, r.timeResult) << i;
        EXPECT_EQ(0, r.start) << i;
        EXPECT_EQ(1000, r.stop) << i;
        EXPECT_TRUE(r.syncPoint) << i;
        EXPECT_EQ(1024u, r.data.size()) << "the length is the allocator's: " << i;
    }
}

// Given a dummy source in a real graph with a test sink, when the graph runs,
// the source delivers as fast as the sink takes samples, and Stop ends it.
TEST(DummySourceGraphTest, RunsIntoASinkWithoutPacingAndStopsAtOnce)
{
    // The inner block releases the graph, both filters and every interface before the count is
    // taken again.
    const LONG objectsBefore = CBaseObject::ObjectsActive();
    {
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())));
        ComPtr<IBaseFilter> sink;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TarnTestSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())));
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_DummySource, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        ComPtr<IBaseFilter> source;
        // A temporary reference keeps the object alive during the query. Afterwards the smart
        // pointer is the sole owner, and had the query failed, the release would have destroyed
        // the object.
        object->NonDelegatingAddRef();
        object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(source.ReleaseAndGetAddressOf()));
        object->NonDelegatingRelease();
        ASSERT_TRUE(source);
        ASSERT_EQ(S_OK, graph->AddFilter(source.Get(), u"dummy"));
        ASSERT_EQ(S_OK, graph->AddFilter(sink.Get(), u"sink"));
        ComPtr<IPin> out, in;
        ASSERT_EQ(S_OK, source->FindPin(u"Dummy output", out.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, sink->FindPin(u"Input", in.ReleaseAndGetAddressOf()));
        // With no type given, the pins settle on one between themselves.
        ASSERT_EQ(S_OK, graph->ConnectDirect(out.Get(), in.Get(), nullptr));

        ComPtr<IMediaControl> control = graph.As<IMediaControl>();
        ComPtr<ITestSink> records = sink.As<ITestSink>();
        ASSERT_TRUE(control && records);
        // Repeated to show that the source starts again after a stop. Clear drops the earlier
        // run's records, so each wait counts new samples only.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            ASSERT_EQ(S_OK, records->Clear());
            ASSERT_EQ(S_OK, control->Run());
            // Every sample is stamped 0 to 1000: were it paced to the clock
            // this many would never come.
            ASSERT_EQ(S_OK, records->WaitForSamples(2000, 60000));
            ASSERT_EQ(S_OK, control->Stop());
            // Two counts with a yield between them give a delivery thread that was still running
            // the chance to add a sample and make them differ.
            LONG after = 0, later = 0;
            records->GetSampleCount(&after);
            std::this_thread::yield();
            records->GetSampleCount(&later);
            EXPECT_EQ(after, later) << "nothing arrives once Stop has returned";
            TestSampleRecord r{};
            // The wait above guarantees at least 2000 records, so after - 1 is a valid index. The
            // last sample has the same stamps as a first one would: time does not advance along
            // the stream.
            ASSERT_EQ(S_OK, records->GetSample(after - 1, &r));
            EXPECT_EQ(0, r.start);
            EXPECT_EQ(1000, r.stop);
            EXPECT_TRUE(r.syncPoint);
        }
    }
    EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "the dummy source leaked kit objects";
}

}  // namespace
