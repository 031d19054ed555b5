// The frame time corrector, driven through the harness: an upstream source
// pushes samples with the times of each trace, the sink records what comes
// out.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TarnCapture/Capture/FrameTimeCorrector.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "tests/support/FilterHarness.h"

using tarntest::FilterHarness;
using tarntest::PushedSample;

namespace {

const CMediaType kVideo = tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3});

// One pushed sample: presentation times (none, a start alone, or both) and
// media times (or none).
struct In {
    enum Times { None, StartOnly, Both } times;
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    bool hasMedia;
    LONGLONG mediaStart;
    LONGLONG mediaStop;
};

In At(REFERENCE_TIME start, REFERENCE_TIME stop, LONGLONG frame)
{
    return In{In::Both, start, stop, true, frame, frame + 1};
}

// What the sink must see for one delivered sample; hasMedia false means the
// sample came without media times.
struct Out {
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    bool hasMedia;
    LONGLONG mediaStart;
    LONGLONG mediaStop;
};

Out Frame(LONGLONG frame, REFERENCE_TIME start, REFERENCE_TIME stop)
{
    return Out{start, stop, true, frame, frame + 1};
}

struct Trace {
    const char* name;
    std::vector<In> in;
    std::vector<Out> out;  // delivered samples, in order
};

PushedSample ToPushed(const In& in)
{
    PushedSample what;
    if (in.times == In::Both)
        what.Times(in.start, in.stop);
    else if (in.times == In::StartOnly)
        what.StartOnly(in.start);
    if (in.hasMedia)
        what.MediaTimes(in.mediaStart, in.mediaStop);
    return what;
}

// The corrector between the harness neighbours, running.
class FrameTimeCorrectorTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        CUnknown* made = FrameTimeCorrector::CreateInstance(nullptr, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(made, nullptr);
        filter = static_cast<FrameTimeCorrector*>(made);
        hold = filter;
        h.emplace();
        h->Join(filter);
        // Read-only buffers of the source's own: the corrector must pass them
        // without a copy.
        h->source->pin.useOwnAllocator = true;
        h->source->pin.readOnly = true;
        ASSERT_EQ(h->ConnectUpstream(filter->GetPin(0), &kVideo), S_OK);
        ASSERT_EQ(h->ConnectDownstream(filter->GetPin(1)), S_OK);
        ASSERT_EQ(h->Run(filter), S_OK);
    }
    void TearDown() override
    {
        if (h) {
            h->Stop(filter);
            FilterHarness::Disconnect(filter->GetPin(0));
            FilterHarness::Disconnect(filter->GetPin(1));
            filter->JoinFilterGraph(nullptr, nullptr);
        }
        hold.Reset();
        h.reset();
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart);
    }

    void ExpectDelivered(size_t index, const Out& want)
    {
        ASSERT_LT(index, h->sink->pin.Count());
        tarntest::ReceivedSample got = h->sink->pin.At(index);
        EXPECT_EQ(got.timeResult, S_OK) << "sample " << index;
        EXPECT_EQ(got.start, want.start) << "sample " << index;
        EXPECT_EQ(got.stop, want.stop) << "sample " << index;
        if (want.hasMedia) {
            EXPECT_EQ(got.mediaTimeResult, S_OK) << "sample " << index;
            EXPECT_EQ(got.mediaStart, want.mediaStart) << "sample " << index;
            EXPECT_EQ(got.mediaStop, want.mediaStop) << "sample " << index;
        } else {
            EXPECT_NE(got.mediaTimeResult, S_OK) << "sample " << index;
        }
    }

    LONG objectsAtStart = 0;
    FrameTimeCorrector* filter = nullptr;
    ComPtr<IBaseFilter> hold;
    std::optional<FilterHarness> h;
};

class FrameTimeCorrectorTraceTest : public FrameTimeCorrectorTest, public testing::WithParamInterface<Trace> {};

TEST_P(FrameTimeCorrectorTraceTest, RewritesTimesAsTraced)
{
    const Trace& trace = GetParam();
    for (size_t i = 0; i < trace.in.size(); ++i)
        ASSERT_EQ(h->source->Push(ToPushed(trace.in[i])), S_OK) << "sample " << i;
    ASSERT_EQ(h->sink->pin.Count(), trace.out.size());
    for (size_t i = 0; i < trace.out.size(); ++i)
        ExpectDelivered(i, trace.out[i]);
}

const In kNoTimeStamp{In::None, 0, 0, true, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Traces, FrameTimeCorrectorTraceTest,
    testing::Values(
        // Step 1 from -1: frame 0; the start lies after 0, so the times stay.
        Trace{"FirstSampleKeepsItsTimes", {At(400000, 733333, 0)}, {Frame(0, 400000, 733333)}},
        // Step 11 with credit 1: reduced to 10, output frame 9.
        Trace{"OpeningGapSpendsTheCredit", {At(1000, 2000, 10)}, {Frame(9, 1000, 2000)}},
        // A start of 0 does not pass lastOutputStart 0: shifted by one
        // duration, and a steady stream stays shifted.
        Trace{"StartAtZeroIsShiftedByItsDuration",
              {At(0, 333333, 0), At(333333, 666666, 1), At(666666, 999999, 2)},
              {Frame(0, 333333, 666666), Frame(1, 666666, 999999), Frame(2, 999999, 1333332)}},
        // After frame 4 (credit 1): 5, 5, 7 give three consecutive frames.
        Trace{"RepeatEarnsCreditThatTheNextGapSpends",
              {At(10, 20, 0), At(20, 30, 1), At(30, 40, 2), At(40, 50, 3), At(50, 60, 4), At(60, 70, 5),
               At(70, 80, 5), At(80, 90, 7), At(90, 100, 8)},
              {Frame(0, 10, 20), Frame(1, 20, 30), Frame(2, 30, 40), Frame(3, 40, 50), Frame(4, 50, 60),
               Frame(5, 60, 70), Frame(6, 70, 80), Frame(7, 80, 90), Frame(8, 90, 100)}},
        // Credit 2, then a jump of 5: reduced to 3, credit 0; the next gap
        // is kept whole.
        Trace{"GapLargerThanTheCredit",
              {At(10, 20, 0), At(20, 30, 1), At(30, 40, 1), At(40, 50, 6), At(50, 60, 8)},
              {Frame(0, 10, 20), Frame(1, 20, 30), Frame(2, 30, 40), Frame(5, 40, 50), Frame(7, 50, 60)}},
        // A number below the largest seen gets the next frame and a credit;
        // the largest stays, so 3 is one step and 5 spends the credit.
        Trace{"BackwardsNumberGetsTheNextFrame",
              {At(10, 20, 0), At(20, 30, 1), At(30, 40, 2), At(40, 50, 1), At(50, 60, 3), At(60, 70, 5)},
              {Frame(0, 10, 20), Frame(1, 20, 30), Frame(2, 30, 40), Frame(3, 40, 50), Frame(4, 50, 60),
               Frame(5, 60, 70)}},
        // No stop time (end = start + 1) and no advance: moved to
        // lastOutputStart + 1 .. + 2.
        Trace{"StartOnlySampleThatDoesNotAdvance",
              {At(1000, 2000, 0), In{In::StartOnly, 500, 0, true, 1, 2}},
              {Frame(0, 1000, 2000), Frame(1, 1001, 1002)}},
        // No time stamp: dropped and nothing changes, so the next sample
        // numbers as the first.
        Trace{"SampleWithoutTimeStampIsDropped",
              {kNoTimeStamp, At(100, 200, 5), kNoTimeStamp, At(200, 300, 6)},
              {Frame(4, 100, 200), Frame(5, 200, 300)}},
        // No media times: passed unchanged (even a start of 0) and nothing
        // changes, so the next sample is still shifted off 0.
        Trace{"SampleWithoutMediaTimesPassesUnchanged",
              {In{In::Both, 0, 100, false, 0, 0}, At(0, 100, 0)},
              {Out{0, 100, false, 0, 0}, Frame(0, 100, 200)}},
        // Absurd times from upstream wrap (two's complement) instead of
        // overflowing: the step's low 32 bits read -1 (a repeat), the
        // duration MAX - MIN reads -1. The sample still goes on.
        Trace{"ExtremeTimesWrapWithoutFaulting",
              {At(INT64_MIN, INT64_MAX, INT64_MAX - 1)},
              {Frame(0, -1, -2)}}),
    [](const testing::TestParamInfo<Trace>& p) { return std::string(p.param.name); });

TEST_F(FrameTimeCorrectorTest, IsAnInPlaceFilterThatPassesReadOnlyBuffersWithoutACopy)
{
    CLSID clsid{};
    ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_FrameTimeCorrector);
    EXPECT_EQ(filter->GetPin(0)->Name(), u"Input");
    EXPECT_EQ(filter->GetPin(1)->Name(), u"Output");
    EXPECT_EQ(filter->GetPin(2), nullptr);
    // Any type is taken.
    EXPECT_EQ(filter->GetPin(0)->QueryAccept(&kVideo), S_OK);

    ASSERT_EQ(h->source->Push(ToPushed(At(10, 20, 0)).Data({9, 8, 7})), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    tarntest::ReceivedSample got = h->sink->pin.At(0);
    EXPECT_EQ(got.identity, h->source->pin.lastPushed);
    EXPECT_EQ(got.buffer, h->source->pin.lastPushedBuffer);
    EXPECT_EQ(got.data, (std::vector<BYTE>{9, 8, 7}));
    EXPECT_TRUE(h->sink->pin.notifiedReadOnly);
}

TEST_F(FrameTimeCorrectorTest, DroppedSampleRaisesQualityChangeOnce)
{
    ASSERT_EQ(h->source->Push(ToPushed(kNoTimeStamp)), S_OK);
    ASSERT_EQ(h->source->Push(ToPushed(kNoTimeStamp)), S_OK);
    EXPECT_EQ(h->sink->pin.Count(), 0u);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 1);
}

// Given frames 0..2 delivered, when the graph stops and runs again, expect the
// numbering (and the time correction) to carry on from the last output.
TEST_F(FrameTimeCorrectorTest, StopAndRunContinueTheNumbering)
{
    for (LONGLONG f = 0; f < 3; ++f)
        ASSERT_EQ(h->source->Push(ToPushed(At(100 * (f + 1), 100 * (f + 2), f))), S_OK);
    ASSERT_EQ(h->Stop(filter), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);

    // The upstream starts again from frame 0 and time 0.
    ASSERT_EQ(h->source->Push(ToPushed(At(0, 100, 0))), S_OK);
    ASSERT_EQ(h->source->Push(ToPushed(At(100, 200, 1))), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 5u);
    ExpectDelivered(2, Frame(2, 300, 400));
    ExpectDelivered(3, Frame(3, 400, 500));
    ExpectDelivered(4, Frame(4, 500, 600));
}

TEST(FrameTimeCorrectorCreate, AggregatesUnderAnOuterObject)
{
    // The outer object here is only a marker: the filter must hand IUnknown
    // calls on its interfaces to it, and answer its own identity itself.
    struct Outer : IUnknown {
        STDMETHODIMP QueryInterface(REFIID, void** ppv) override
        {
            *ppv = nullptr;
            ++queries;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        int queries = 0;
        ULONG refs = 1;
        virtual ~Outer() = default;
    } outer;

    LONG objects = CBaseObject::ObjectsActive();
    HRESULT hr = S_OK;
    CUnknown* made = FrameTimeCorrector::CreateInstance(&outer, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetOwner(), &outer);
    made->NonDelegatingAddRef();
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the interface's reference went to the outer object
    void* none = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IPin, &none), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1);
    filter->Release();
    EXPECT_EQ(outer.refs, 1u);
    made->NonDelegatingRelease();
    EXPECT_EQ(CBaseObject::ObjectsActive(), objects);
}

}  // namespace
