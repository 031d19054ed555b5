// The frame time corrector in a real running graph: the stock test video
// source with capture-driver faults → corrector → test sink, all on the
// platform's graph manager and threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "TarnCapture/Catalogue.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "platform/kit/Object.h"
#include "platform/stock/StockFilters.h"

namespace {

// Reference times count units of 100 ns, so 400000 is 40 ms a frame, or 25 frames a second.
constexpr REFERENCE_TIME kFrameTime = 400000;

// The corrector's rule, kept here as a model to check the graph's output:
// repeated frame numbers bank credit, gaps spend it, stalled times move on.
struct CorrectorModel {
    // Starting at -1 makes a first frame 0 a step of 1, which comes out as frame 0.
    LONGLONG lastInput = -1, lastOutput = -1;
    // A first sample that starts at 0 is not later than this value, so it already moves on by one
    // duration, to 400000. Even spacing then meets the same test each time, so the whole stream
    // comes out one frame late.
    REFERENCE_TIME lastStart = 0;
    // Starting at 1 lets the first gap lose one frame before any repeat has banked credit.
    LONG credit = 1;

    // Rewrites the times in place and returns the new frame number. It must see each sample once
    // and in stream order, since every result builds on the one before.
    void Apply(LONGLONG frameStart, REFERENCE_TIME* start, REFERENCE_TIME* end, LONGLONG* frame)
    {
        LONG step = static_cast<LONG>(frameStart - lastInput);
        if (step <= 0) {
            ++credit;
            *frame = lastOutput + 1;
        } else {
            // Credit shortens a gap but never below a step of 1, and just the part taken off is
            // spent. With credit 2 a step of 4 becomes 2 and leaves 0; with credit 5 it becomes 1
            // and leaves 2.
            if (step > 1 && credit > 0) {
                LONG reduced = std::max<LONG>(1, step - credit);
                credit -= step - reduced;
                step = reduced;
            }
            *frame = lastOutput + step;
        }
        if (*start <= lastStart) {
            // The length is read before the start changes, so a moved sample stays as long as it
            // was.
            REFERENCE_TIME duration = *end - *start;
            *start = lastStart + duration;
            *end = *start + duration;
        }
        // Keeping the highest input matters in the second run: the source counts from 0 again and
        // never passes the first run's highest number, so each sample is treated as a repeat and
        // the output goes up by one.
        lastInput = std::max(lastInput, frameStart);
        lastOutput = *frame;
        lastStart = *start;
    }
};

// What the source writes on sample i of a run, by its documented fault rules.
void SourceStamp(LONGLONG i, const TestVideoFaults& faults, LONGLONG* frame, REFERENCE_TIME* start, REFERENCE_TIME* previousStart)
{
    // Sample 0 is left out because 0 % n is 0, which would make it a repeat and a skip at once.
    if (i > 0) {
        const bool repeat = faults.repeatEvery > 0 && i % faults.repeatEvery == 0;
        const bool skip = faults.skipEvery > 0 && i % faults.skipEvery == 0;
        // A repeat wins over a skip on the same sample: with periods 4 and 6, sample 12 keeps the
        // old number.
        if (!repeat)
            *frame += skip ? 1 + faults.skipCount : 1;
    }
    // A stall does not delay later samples. With a period of 5, samples 4 and 5 both start at
    // 1600000 and sample 6 starts at 2400000.
    const bool stall = i > 0 && faults.stallEvery > 0 && i % faults.stallEvery == 0;
    *start = stall ? *previousStart : i * kFrameTime;
    *previousStart = *start;
}

class CorrectorGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kitObjectsBefore = CBaseObject::ObjectsActive();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TarnTestVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(source.ReleaseAndGetAddressOf())));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TarnTestSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf())));
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_FrameTimeCorrector, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_NE(nullptr, object);
        // A new kit object has a reference count of 0, so this reference keeps it alive during the
        // query; once it is released, the ComPtr's reference remains.
        object->NonDelegatingAddRef();
        ASSERT_EQ(S_OK, object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(corrector.ReleaseAndGetAddressOf())));
        object->NonDelegatingRelease();

        ASSERT_EQ(S_OK, graph->AddFilter(source.Get(), u"source"));
        ASSERT_EQ(S_OK, graph->AddFilter(corrector.Get(), u"corrector"));
        ASSERT_EQ(S_OK, graph->AddFilter(sink.Get(), u"sink"));
        video = source.As<ITestVideoSource>();
        records = sink.As<ITestSink>();
        control = graph.As<IMediaControl>();
        events = graph.As<IMediaEvent>();
        ASSERT_TRUE(video && records && control && events);
    }

    void TearDown() override
    {
        // TearDown runs even when an ASSERT ended SetUp early, so control may still be empty.
        if (control)
            control->Stop();
        control.Reset();
        events.Reset();
        video.Reset();
        records.Reset();
        source.Reset();
        corrector.Reset();
        sink.Reset();
        // The graph holds references to its filters, so the object count below is meaningful only
        // after the graph has gone too.
        graph.Reset();
        EXPECT_EQ(kitObjectsBefore, CBaseObject::ObjectsActive()) << "the corrector leaked kit objects";
    }

    void Connect(IBaseFilter* from, IBaseFilter* to)
    {
        ComPtr<IPin> out, in;
        ASSERT_EQ(S_OK, from->FindPin(u"Output", out.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, to->FindPin(u"Input", in.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, graph->ConnectDirect(out.Get(), in.Get(), nullptr));
    }

    void RunToCompletion()
    {
        ASSERT_EQ(S_OK, control->Run());
        LONG code = 0;
        ASSERT_EQ(S_OK, events->WaitForCompletion(20000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        // A graph stays in the running state after EC_COMPLETE, so it has to be stopped before the
        // next Run can start a new stream.
        ASSERT_EQ(S_OK, control->Stop());
    }

    LONG kitObjectsBefore = 0;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, corrector, sink;
    ComPtr<ITestVideoSource> video;
    ComPtr<ITestSink> records;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
};

// Given a source that repeats, skips and stalls, when the graph runs twice,
// expect every sample's frame number and times as the corrector's rule gives
// them, with the second run continuing the first run's numbering.
TEST_F(CorrectorGraphTest, RewritesFaultyStreamsAndContinuesAcrossRuns)
{
    const TestVideoFaults faults = {4, 6, 3, 5};
    const LONGLONG frames = 60;
    ASSERT_EQ(S_OK, video->SetFormat(&MEDIASUBTYPE_RGB24, 64, 48, kFrameTime));
    ASSERT_EQ(S_OK, video->SetFrameLimit(frames));
    ASSERT_EQ(S_OK, video->SetFaults(&faults));
    Connect(source.Get(), corrector.Get());
    Connect(corrector.Get(), sink.Get());

    // The model lives across both runs, as the corrector's state should, while the source's frame
    // and previousStart restart at 0 inside the loop.
    CorrectorModel model;
    LONG seen = 0;
    for (int run = 0; run < 2; ++run) {
        RunToCompletion();
        LONG count = 0;
        ASSERT_EQ(S_OK, records->GetSampleCount(&count));
        ASSERT_EQ(seen + frames, count);
        LONGLONG frame = 0;
        REFERENCE_TIME previousStart = 0;
        for (LONGLONG i = 0; i < frames; ++i) {
            REFERENCE_TIME start = 0;
            SourceStamp(i, faults, &frame, &start, &previousStart);
            REFERENCE_TIME end = start + kFrameTime;
            LONGLONG expectedFrame = 0;
            model.Apply(frame, &start, &end, &expectedFrame);

            TestSampleRecord record;
            ASSERT_EQ(S_OK, records->GetSample(seen + static_cast<LONG>(i), &record));
            SCOPED_TRACE(testing::Message() << "run " << run << " sample " << i);
            EXPECT_EQ(S_OK, record.mediaTimeResult);
            EXPECT_EQ(expectedFrame, record.mediaStart);
            EXPECT_EQ(expectedFrame + 1, record.mediaStop);
            EXPECT_EQ(start, record.start);
            EXPECT_EQ(end, record.stop);
        }
        seen += static_cast<LONG>(frames);
    }

    // Output frame numbers and start times only ever increase.
    TestSampleRecord previous;
    ASSERT_EQ(S_OK, records->GetSample(0, &previous));
    // The loop crosses the run boundary as well: record 60 is compared with record 59.
    for (LONG i = 1; i < seen; ++i) {
        TestSampleRecord record;
        ASSERT_EQ(S_OK, records->GetSample(i, &record));
        EXPECT_GT(record.mediaStart, previous.mediaStart) << i;
        EXPECT_GT(record.start, previous.start) << i;
        previous = record;
    }
}

}  // namespace
