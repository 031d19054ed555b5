// tarncap buffer: a capture source (test video, or a replayed file) → disk
// buffer → a slowed sink. Shows the queued count, the disk use and the
// progress while it runs, and sums up samples in and out, the peak disk use
// and the peak number of samples held in memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "TarnCapture/IDiskBufferFilter.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/stock/ReplaySource.h"
#include "platform/stock/SlowSink.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Files.h"
#include "platform/win32/Shell.h"
#include "platform/win32/Unicode.h"
#include "tools/tarncap/Graph.h"
#include "tools/tarncap/Options.h"

namespace tarncap {
namespace {

// Tells the main loop when manual-start mode may start the output. Called on
// the filter's threads; only sets flags.
class StartWatcher : public IDiskBufferFilterCallback {
public:
    virtual ~StartWatcher() = default;
    STDMETHODIMP_(void) QueueChanged(IDiskBufferFilter*) override {}
    // The flag is atomic because a filter thread sets it while the main loop takes it. StartOutput
    // is called from that loop, not from inside this callback.
    STDMETHODIMP_(void) OutputCanStart(IDiskBufferFilter*) override { canStart = true; }
    std::atomic<bool> canStart{false};
};

// Bytes per sector of the volume that holds directory (512 when unknown).
DWORD SectorSizeOf(const std::string& directory)
{
    std::u16string wide = TarnFromUtf8(directory);
    // A relative directory such as "." is made absolute first, so that PathStripToRootW has a root
    // to cut back to. It shortens full in place, and the disk query then gets that root.
    WCHAR full[4096] = {};
    if (GetFullPathNameW(wide.c_str(), 4096, full, nullptr) == 0 || !PathStripToRootW(full))
        return 512;
    DWORD sector = 0;
    // A reported size of zero also falls back to 512, since the caller divides by the result.
    if (!GetDiskFreeSpaceW(full, nullptr, &sector, nullptr, nullptr) || sector == 0)
        return 512;
    return sector;
}

// One reading of the running graph. The first four figures come straight from the filters, while
// memorySamples is worked out from the queue length and the disk use.
struct Figures {
    LONGLONG in = 0;
    LONGLONG out = 0;
    ULONG queued = 0;
    LONG diskKiB = 0;
    LONG memorySamples = 0;
};

}  // namespace

// Checks the options before creating the graph, then builds and connects the three filters, polls
// them until the graph ends, and turns the end event and the sample counts into the exit status.
// Bad options leave through UsageError, later failures through Fail.
int BufferCommand(const Options& options)
{
    ArgumentList args(options.args,
                      {"--duration", "--dir", "--memory", "--ready", "--spill-level", "--hysteresis", "--consumer-rate",
                       "--consumer-delay", "--video", "--replay"},
                      {"--manual-start", "--fast", "--json", "--quiet"});
    if (!args.error().empty())
        return UsageError(args.error());
    if (!args.positional().empty())
        return UsageError("buffer takes no file name (use --replay FILE for a source file)");

    // The default sets the length of the test video only; a replay is limited only when --duration
    // is given.
    double seconds = 5;
    if (args.Has("--duration") && (!ArgumentList::ParseSeconds(args.Value("--duration"), &seconds) || seconds <= 0))
        return UsageError("--duration takes a number of seconds above 0");
    int64_t memory = 20, ready = 8, spillLevel = 6, hysteresis = 1, consumerRate = 10;
    // Each row ties an option to its variable, its accepted range and its error text. An option
    // that is absent leaves the default in place.
    const struct {
        const char* name;
        int64_t* value;
        int64_t minimum, maximum;
        const char* text;
    } counts[] = {
        {"--memory", &memory, 1, 100000, "--memory takes a sample count from 1 to 100000"},
        {"--ready", &ready, 0, 100000, "--ready takes a sample count from 0 to 100000"},
        {"--spill-level", &spillLevel, -1, 100000, "--spill-level takes a count from 0 to 100000 (-1: a third of --memory)"},
        {"--hysteresis", &hysteresis, 0, 100000, "--hysteresis takes a count from 0 to 100000"},
        {"--consumer-rate", &consumerRate, 0, 100000, "--consumer-rate takes samples per second from 0 (no limit) to 100000"},
    };
    for (const auto& c : counts)
        if (args.Has(c.name) && !ArgumentList::ParseInteger(args.Value(c.name), c.minimum, c.maximum, c.value))
            return UsageError(c.text);
    double consumerDelay = 0;
    if (args.Has("--consumer-delay") && (!ArgumentList::ParseSeconds(args.Value("--consumer-delay"), &consumerDelay) || consumerDelay < 0))
        return UsageError("--consumer-delay takes a number of seconds");
    int width = 640, height = 480;
    double fps = 30;
    if (args.Has("--video") && !ArgumentList::ParseVideoSize(args.Value("--video"), &width, &height, &fps))
        return UsageError("--video takes WIDTHxHEIGHT@FPS, for example 640x480@30");
    const std::string directory = args.Value("--dir", ".");
    const bool manualStart = args.Has("--manual-start");
    const bool json = args.Has("--json");
    // JSON output implies quiet, which turns off the progress line and the plain summary. The JSON
    // itself is still printed because the summary code tests json first.
    const bool quiet = args.Has("--quiet") || json;
    const bool replay = args.Has("--replay");

    Graph graph;
    if (!graph.ok())
        return Fail("cannot create a filter graph: " + DescribeResult(graph.error()));
    ComPtr<IBaseFilter> source, buffer, sink;
    HRESULT hr;
    ComPtr<ITestVideoSource> video;
    ComPtr<IReplaySource> replaySource;
    LONG sampleBytes = 0;
    if (replay) {
        const std::string file = args.Value("--replay");
        // The match is exact and case-sensitive: clip.dv goes to the DV source, while clip.DV and
        // every other name go to the AVI source.
        const bool dv = file.size() >= 3 && file.compare(file.size() - 3, 3, ".dv") == 0;
        hr = graph.AddPlatformFilter(dv ? CLSID_TarnDvReplaySource : CLSID_TarnAviReplaySource, u"Replay", &source);
        if (FAILED(hr))
            return Fail("cannot create the replay source: " + DescribeResult(hr));
        replaySource = source.As<IReplaySource>();
        if (!replaySource)
            return Fail("the replay source lacks its configuration interface");
        if (FAILED(hr = replaySource->Load(TarnFromUtf8(file).c_str())))
            return Fail("cannot replay " + file + ": " + DescribeResult(hr));
        // DirectShow times count units of 100 ns, so 2.5 seconds becomes 25000000.
        if (args.Has("--duration") &&
            FAILED(hr = replaySource->SetDurationLimit(static_cast<REFERENCE_TIME>(std::llround(seconds * 1e7)))))
            return Fail("cannot limit the replay: " + DescribeResult(hr));
        if (!args.Has("--fast"))
            replaySource->SetRealTime(TRUE);
        // If the stream's information cannot be read, sampleBytes stays 0 and the whole queue is
        // later counted as being in memory.
        ReplayStreamInfo info{};
        if (SUCCEEDED(replaySource->GetStreamInfo(0, &info)))
            sampleBytes = info.largestSample;
    } else {
        hr = graph.AddPlatformFilter(CLSID_TarnTestVideoSource, u"Test video", &source);
        if (FAILED(hr))
            return Fail("cannot create the test video source: " + DescribeResult(hr));
        video = source.As<ITestVideoSource>();
        if (!video)
            return Fail("the test video source lacks its configuration interface");
        // Adding 0.5 before the cast rounds to the nearest 100 ns unit: 30 frames a second gives
        // 333333. The default 5 seconds then makes 150 frames, and a very short duration still
        // delivers one.
        const REFERENCE_TIME frameTime = static_cast<REFERENCE_TIME>(10000000.0 / fps + 0.5);
        const LONGLONG frames = std::max<LONGLONG>(1, std::llround(seconds * fps));
        if (FAILED(hr = video->SetFormat(&MEDIASUBTYPE_RGB24, width, height, frameTime)) ||
            FAILED(hr = video->SetFrameLimit(frames)) || FAILED(hr = video->SetRealTime(args.Has("--fast") ? FALSE : TRUE)))
            return Fail("cannot configure the test video source: " + DescribeResult(hr));
        // RGB24 rows are padded to a multiple of 4 bytes. A width of 640 needs no padding, 1920
        // bytes a row and 921600 for 480 rows; a width of 642 goes from 1926 to 1928 bytes a row.
        sampleBytes = ((width * 3 + 3) & ~3) * height;
    }
    hr = graph.AddModuleFilter(options, CLSID_DiskBuffer, u"Disk buffer", &buffer);
    if (FAILED(hr))
        return Fail("cannot create the disk buffer: " + DescribeResult(hr));
    hr = graph.AddPlatformFilter(CLSID_TarnSlowSink, u"Slow sink", &sink);
    if (FAILED(hr))
        return Fail("cannot create the slow sink: " + DescribeResult(hr));
    ComPtr<IDiskBufferFilter> control = buffer.As<IDiskBufferFilter>();
    ComPtr<ISlowSink> slow = sink.As<ISlowSink>();
    if (!control || !slow)
        return Fail("the disk buffer or the slow sink lacks its control interface");

    // The narrowing casts lose nothing, because the option table has already limited these values
    // to at most 100000.
    hr = control->Configure(String(TarnFromUtf8(directory)), static_cast<LONG>(memory), static_cast<ULONG>(ready),
                            static_cast<LONG>(spillLevel), static_cast<LONG>(hysteresis), manualStart);
    if (FAILED(hr))
        return Fail("cannot configure the disk buffer for " + directory + ": " + DescribeResult(hr));
    // The watcher is declared after the graph and the filter pointers, so it is destroyed before
    // them. Every return from here on must therefore be preceded by SetCallback(nullptr), or the
    // filter would be left with a pointer to a dead object.
    StartWatcher watcher;
    control->SetCallback(&watcher);
    slow->SetRate(static_cast<LONG>(consumerRate), 0);
    // The sink is held before the graph runs, so the queue builds up from the first sample. The
    // main loop lets it go once the delay has passed.
    if (consumerDelay > 0)
        slow->SetPaused(TRUE);

    if (FAILED(hr = graph.Connect(source.Get(), buffer.Get())) || FAILED(hr = graph.Connect(buffer.Get(), sink.Get()))) {
        control->SetCallback(nullptr);
        return Fail("cannot connect the graph: " + DescribeResult(hr));
    }

    // Pages are samples rounded up to the sector size: the disk use in KiB
    // tells how many samples are on disk, the rest of the queue is memory.
    const DWORD sector = SectorSizeOf(directory);
    // With 640x480 RGB24 and 512-byte sectors a page is 921600 bytes, or 900 KiB. A disk use of
    // 9000 KiB then means 10 samples on disk, and with 30 queued the other 20 are in memory. An
    // unknown sample size gives 0, which switches the estimate off.
    const double pageBytes = sampleBytes > 0 ? std::ceil(static_cast<double>(sampleBytes) / sector) * sector : 0;
    auto read = [&]() {
        Figures f;
        if (video)
            video->GetDeliveredCount(&f.in);
        else if (replaySource)
            replaySource->GetDeliveredCount(0, &f.in);
        slow->GetReceivedCount(&f.out);
        f.queued = control->GetQueuedCount();
        f.diskKiB = control->GetDiskUsage();
        const LONG onDisk = pageBytes > 0 ? static_cast<LONG>(std::llround(f.diskKiB * 1024.0 / pageBytes)) : 0;
        // The queue length and the disk use are read by separate calls while samples keep moving,
        // so the difference can fall below zero and is clamped.
        f.memorySamples = std::max<LONG>(0, static_cast<LONG>(f.queued) - onDisk);
        return f;
    };

    // The clock starts before Run, so the consumer delay and the reported seconds include the time
    // the graph takes to start.
    const auto started = std::chrono::steady_clock::now();
    if (FAILED(hr = graph.Run())) {
        control->SetCallback(nullptr);
        return Fail("cannot run the graph: " + DescribeResult(hr));
    }
    // The line redraws itself with a carriage return, which only makes sense on a terminal. It
    // goes to standard error, keeping standard output for the summary.
    const bool progressLine = !quiet && isatty(STDERR_FILENO);
    LONG peakDisk = 0, peakMemory = 0;
    bool consumerHeld = consumerDelay > 0;
    LONG code = 0;
    LONG_PTR param = 0;
    for (;;) {
        // The wait doubles as the polling interval: the work below is done once per turn, whether
        // or not the graph has ended. The consumer is therefore released on the first turn after
        // its delay, not at the exact moment.
        hr = graph.WaitForCompletion(200, &code, &param);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (consumerHeld && elapsed >= consumerDelay) {
            slow->SetPaused(FALSE);
            consumerHeld = false;
        }
        // exchange reads and clears the flag in one step, so a signal arriving at the same time is
        // either taken now or kept for the next turn. Without --manual-start the flag is ignored.
        if (manualStart && watcher.canStart.exchange(false))
            control->StartOutput();
        const Figures f = read();
        // The peaks are the highest values seen at these readings, so a shorter spike between two
        // turns does not show.
        peakDisk = std::max(peakDisk, f.diskKiB);
        peakMemory = std::max(peakMemory, f.memorySamples);
        if (progressLine)
            std::fprintf(stderr, "\r%7.1f s  in %lld  out %lld  queued %lu  disk %ld KiB  progress %3.0f%%   ", elapsed,
                         static_cast<long long>(f.in), static_cast<long long>(f.out), static_cast<unsigned long>(f.queued),
                         static_cast<long>(f.diskKiB), control->GetProgress() * 100.0);
        // Tested after the figures are read, so the final turn still counts towards the peaks.
        // S_OK means an end event is in code; any other success value keeps the loop going.
        if (FAILED(hr) || hr == S_OK)
            break;
    }
    if (progressLine)
        std::fputc('\n', stderr);
    // The final counts are taken before Stop, so they describe the run itself and not what
    // stopping does to the filters.
    const Figures last = read();
    graph.Stop();
    control->SetCallback(nullptr);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (FAILED(hr))
        return Fail("waiting for the graph failed: " + DescribeResult(hr));
    // An end event other than completion or an error abort is reported as stopped, and it makes
    // the command fail further down.
    const char* outcome = code == EC_COMPLETE ? "complete" : code == EC_ERRORABORT ? "aborted" : "stopped";
    // The summary comes before the checks on the outcome, so a run that aborts or loses samples
    // still shows its figures.
    if (json) {
        std::printf("{\"result\": \"%s\", \"samplesIn\": %lld, \"samplesOut\": %lld, \"peakDiskKiB\": %ld, "
                    "\"peakMemorySamples\": %ld, \"seconds\": %.3f}\n",
                    outcome, static_cast<long long>(last.in), static_cast<long long>(last.out), static_cast<long>(peakDisk),
                    static_cast<long>(peakMemory), total);
    } else if (!quiet) {
        std::printf("%lld samples in, %lld out; peak disk use %ld KiB, peak %ld samples in memory; %.1f s\n",
                    static_cast<long long>(last.in), static_cast<long long>(last.out), static_cast<long>(peakDisk),
                    static_cast<long>(peakMemory), total);
    }
    // For EC_ERRORABORT the event's first parameter carries the HRESULT of the failure, hence the
    // cast.
    if (code == EC_ERRORABORT)
        return Fail("the graph stopped with an error: " + DescribeResult(static_cast<HRESULT>(param)));
    if (code != EC_COMPLETE)
        return Fail("the graph ended without completing");
    // Completion alone is not success: each sample the source delivered must have reached the
    // sink. With 150 in and 149 out the command fails even though the graph completed.
    if (last.out != last.in)
        return Fail("the sink received " + std::to_string(last.out) + " of " + std::to_string(last.in) + " samples");
    return kSuccess;
}

}  // namespace tarncap
