// tarncap correct: test video with capture-driver faults → frame time
// corrector → test sink. Reports how many frames the corrector renumbered and
// how many presentation times it pushed forward.

#include <cstdio>
#include <vector>

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/stock/StockFilters.h"
#include "tools/tarncap/Graph.h"
#include "tools/tarncap/Options.h"

namespace tarncap {
namespace {

// What the test source writes on sample i, by the rules its header gives for
// the faults: the frame number and the start time before any correction.
struct SourceStamp {
    LONGLONG frame;
    REFERENCE_TIME start;
};

// Replays the fault rules so that the host knows each sample's stamp before the corrector touches
// it. With repeatEvery 3, skipEvery 4 and skipCount 2, samples 0 to 5 get the frame numbers 0, 1,
// 2, 2, 5, 6.
std::vector<SourceStamp> SourceStamps(LONGLONG count, REFERENCE_TIME frameTime, const TestVideoFaults& faults)
{
    std::vector<SourceStamp> stamps;
    stamps.reserve(static_cast<size_t>(count));
    LONGLONG frame = 0;
    REFERENCE_TIME previousStart = 0;
    for (LONGLONG i = 0; i < count; ++i) {
        if (i > 0) {
            // A period of 0 turns the fault off and also keeps the modulo from dividing by zero.
            // Sample 0 is left out because 0 is a multiple of every period.
            const bool repeat = faults.repeatEvery > 0 && i % faults.repeatEvery == 0;
            const bool skip = faults.skipEvery > 0 && i % faults.skipEvery == 0;
            // A repeat wins where both periods meet: with 50 and 70, sample 350 repeats and does
            // not skip.
            if (!repeat)
                frame += skip ? 1 + faults.skipCount : 1;
        }
        const bool stall = i > 0 && faults.stallEvery > 0 && i % faults.stallEvery == 0;
        // A stalled sample takes its predecessor's start, but the next one returns to i *
        // frameTime, so stalls do not add up. At 400000 units a frame and stallEvery 30, sample 30
        // starts at 11600000 and sample 31 at 12400000.
        const REFERENCE_TIME start = stall ? previousStart : i * frameTime;
        stamps.push_back({frame, start});
        previousStart = start;
    }
    return stamps;
}

}  // namespace

int CorrectCommand(const Options& options)
{
    ArgumentList args(options.args, {"--frames", "--video", "--repeat-every", "--skip-every", "--stall-every"},
                      {"--json", "--quiet"});
    if (!args.error().empty())
        return UsageError(args.error());
    if (!args.positional().empty())
        return UsageError("correct takes no file name");
    int64_t frames = 300;
    if (args.Has("--frames") && !ArgumentList::ParseInteger(args.Value("--frames"), 1, 10000000, &frames))
        return UsageError("--frames takes a count from 1 to 10000000");
    int width = 320, height = 240;
    double fps = 25;
    if (args.Has("--video") && !ArgumentList::ParseVideoSize(args.Value("--video"), &width, &height, &fps))
        return UsageError("--video takes WIDTHxHEIGHT@FPS, for example 320x240@25");
    TestVideoFaults faults = {50, 70, 2, 30};
    // Ties each option to the field it overrides, so that one loop can parse them all. A field
    // whose option is absent keeps its initial value; skipCount has no option.
    const struct {
        const char* name;
        LONG* field;
    } periods[] = {{"--repeat-every", &faults.repeatEvery}, {"--skip-every", &faults.skipEvery}, {"--stall-every", &faults.stallEvery}};
    for (const auto& period : periods) {
        int64_t value = 0;
        if (args.Has(period.name)) {
            if (!ArgumentList::ParseInteger(args.Value(period.name), 0, 1000000, &value))
                return UsageError(std::string(period.name) + " takes a period from 0 (off) to 1000000");
            *period.field = static_cast<LONG>(value);
        }
    }
    // REFERENCE_TIME counts 100 ns units, and adding 0.5 rounds to the nearest: 25 fps gives
    // 400000, 29.97 fps gives 333667.
    const REFERENCE_TIME frameTime = static_cast<REFERENCE_TIME>(10000000.0 / fps + 0.5);

    Graph graph;
    if (!graph.ok())
        return Fail("cannot create a filter graph: " + DescribeResult(graph.error()));
    ComPtr<IBaseFilter> source, corrector, sink;
    HRESULT hr = graph.AddPlatformFilter(CLSID_TarnTestVideoSource, u"Test video", &source);
    if (FAILED(hr))
        return Fail("cannot create the test video source: " + DescribeResult(hr));
    hr = graph.AddModuleFilter(options, CLSID_FrameTimeCorrector, u"Frame Time Corrector", &corrector);
    if (FAILED(hr))
        return Fail("cannot create the frame time corrector: " + DescribeResult(hr));
    hr = graph.AddPlatformFilter(CLSID_TarnTestSink, u"Sink", &sink);
    if (FAILED(hr))
        return Fail("cannot create the test sink: " + DescribeResult(hr));

    ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
    ComPtr<ITestSink> records = sink.As<ITestSink>();
    if (!video || !records)
        return Fail("the stock filters lack their configuration interfaces");
    // The calls run in order and stop at the first failure, whose code stays in hr for the
    // message. The source is fully configured before its pin is connected.
    if (FAILED(hr = video->SetFormat(&MEDIASUBTYPE_RGB24, width, height, frameTime)) ||
        FAILED(hr = video->SetFrameLimit(frames)) || FAILED(hr = video->SetFaults(&faults)))
        return Fail("cannot configure the test video source: " + DescribeResult(hr));
    if (FAILED(hr = graph.Connect(source.Get(), corrector.Get())) || FAILED(hr = graph.Connect(corrector.Get(), sink.Get())))
        return Fail("cannot connect the graph: " + DescribeResult(hr));
    if (FAILED(hr = graph.Run()))
        return Fail("cannot run the graph: " + DescribeResult(hr));
    LONG code = 0;
    LONG_PTR param = 0;
    hr = graph.WaitForCompletion(INFINITE, &code, &param);
    // Stops the graph whatever the outcome, so that streaming is over before the sink's records
    // are read.
    graph.Stop();
    // On EC_ERRORABORT the event's first parameter carries the failing HRESULT; otherwise the
    // wait's own result is reported.
    if (FAILED(hr) || code != EC_COMPLETE)
        return Fail("the graph did not complete: " + DescribeResult(code == EC_ERRORABORT ? static_cast<HRESULT>(param) : hr));

    LONG received = 0;
    records->GetSampleCount(&received);
    // The sink sees only corrected stamps, so the uncorrected ones are computed again here. The
    // comparison pairs them by index, which holds only while sink sample i is source sample i.
    const std::vector<SourceStamp> stamps = SourceStamps(frames, frameTime, faults);
    LONG renumbered = 0, pushed = 0;
    // Both bounds are needed, since the sink's count comes from the graph and the stamps from the
    // requested count.
    for (LONG i = 0; i < received && i < static_cast<LONG>(stamps.size()); ++i) {
        TestSampleRecord record;
        if (FAILED(records->GetSample(i, &record)))
            continue;
        if (record.mediaStart != stamps[i].frame)
            ++renumbered;
        if (record.start != stamps[i].start)
            ++pushed;
    }
    if (args.Has("--json")) {
        std::printf("{\"frames\": %ld, \"renumbered\": %ld, \"timesPushedForward\": %ld}\n", static_cast<long>(received),
                    static_cast<long>(renumbered), static_cast<long>(pushed));
    } else if (!args.Has("--quiet")) {
        std::printf("%ld frames through the frame time corrector: %ld renumbered, %ld times pushed forward\n",
                    static_cast<long>(received), static_cast<long>(renumbered), static_cast<long>(pushed));
    }
    // The counts are printed before this check, so a short run still shows them but ends in
    // failure, also under --quiet.
    return received == frames ? kSuccess : Fail("the sink received " + std::to_string(received) + " of " + std::to_string(frames) + " frames");
}

}  // namespace tarncap
