// tarncap record: the main job. Capture source(s) → AVI multiplexer →
// TarnAviWriter, into a chain of AVI files; each finished file is printed as
// the writer reports it, with a progress line on a terminal and a JSON
// summary for scripts.
//
// Threads: the host thread only; the writer's callback merely records names
// (RecordGraph.h), and they are printed from here.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/tarncap/Options.h"
#include "tools/tarncap/RecordGraph.h"

namespace tarncap {
namespace {

// Set by the signal handler, passed by address to graph.Run, and read again for the JSON summary.
// A handler may portably write this type while other code reads it.
volatile std::sig_atomic_t interrupted = 0;

// Just sets the flag, since printing or allocating is not allowed in a signal handler. Closing the
// files is left to RecordCommand once graph.Run has returned.
void OnInterrupt(int) { interrupted = 1; }

// Threads of this process, as the kernel counts them.
size_t ThreadCount()
{
    std::error_code ec;
    size_t count = 0;
    // The error_code forms end the count instead of throwing when /proc cannot be read. Both
    // counts are then 0 and WaitForThreadsToEnd returns at once.
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// The filters' threads are detached: a wait on one ends when its function
// returns, while the thread itself still winds down. Wait (briefly, with a
// limit) until they are gone, so the process never exits under a thread
// that is still tearing itself down; LeakSanitizer's exit scan, for one,
// reads such a thread's freed thread-local storage.
void WaitForThreadsToEnd(size_t count)
{
    // The steady clock keeps the limit at two seconds even if the system time is changed. When it
    // runs out the function simply returns, and the recording's result is not affected.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ThreadCount() > count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Parses the options into settings; an empty result means they are good.
std::string ParseRecordOptions(const ArgumentList& args, RecordSettings* settings)
{
    // Checks run in order and the first problem is returned. Settings may be partly filled by
    // then, so the caller must not use them after an error.
    if (args.positional().size() > 1)
        return "record takes one output file";
    if (!args.positional().empty()) {
        settings->output = args.positional()[0];
        const std::string& out = settings->output;
        // The length test comes first because size() - 4 would wrap around for shorter names.
        // "a.avi" has five characters and passes, while ".avi" has four and is refused. The ending
        // must be all lower or all upper case, so "take.Avi" is refused too.
        if (out.size() < 5 || (out.compare(out.size() - 4, 4, ".avi") != 0 && out.compare(out.size() - 4, 4, ".AVI") != 0))
            return "the output file must end in .avi (split files are named after it: take.avi, take-01.avi...)";
    }

    if (args.Has("--frames") && args.Has("--duration"))
        return "give --frames or --duration, not both";
    // The Given flags record that the user set a limit, which the numbers alone could not tell
    // apart from the defaults.
    if (args.Has("--frames")) {
        settings->framesGiven = true;
        if (!ArgumentList::ParseInteger(args.Value("--frames"), 1, 100000000, &settings->frames))
            return "--frames takes a count from 1 to 100000000";
    }
    if (args.Has("--duration")) {
        settings->durationGiven = true;
        if (!ArgumentList::ParseSeconds(args.Value("--duration"), &settings->seconds))
            return "--duration takes a positive number of seconds";
    }

    // "test" changes nothing and leaves the source that the settings start with. It still counts
    // as given, so combining it with --replay is refused like "dummy".
    if (args.Has("--source")) {
        const std::string source = args.Value("--source");
        if (source == "dummy")
            settings->source = RecordSettings::Source::Dummy;
        else if (source != "test")
            return "--source takes test or dummy";
        if (args.Has("--replay"))
            return "give --source or --replay, not both";
        if (settings->source == RecordSettings::Source::Dummy) {
            if (args.Has("--format"))
                return "the dummy source delivers RGB24 frames only: --format does not go with it";
            if (args.Has("--real-time"))
                return "the dummy source delivers as fast as it can: --real-time does not go with it";
        }
    }
    // Both sources given together were refused above, so this never overwrites the dummy choice.
    if (args.Has("--replay")) {
        settings->source = RecordSettings::Source::Replay;
        settings->replayFile = args.Value("--replay");
        if (settings->replayFile.empty())
            return "--replay takes a file name";
        for (const char* option : {"--video", "--format", "--audio", "--no-audio"})
            if (args.Has(option))
                return std::string(option) + " describes the test sources; a replay takes its streams from the file";
    }

    // When @FPS is left out, settings->fps keeps its default.
    if (args.Has("--video") &&
        !ArgumentList::ParseVideoSize(args.Value("--video"), &settings->width, &settings->height, &settings->fps))
        return "--video takes WIDTHxHEIGHT@FPS, for example 320x240@25";
    if (args.Has("--format")) {
        const std::string format = args.Value("--format");
        if (format == "rgb24")
            settings->videoSubtype = MEDIASUBTYPE_RGB24;
        else if (format == "yuy2")
            settings->videoSubtype = MEDIASUBTYPE_YUY2;
        else
            return "--format takes rgb24 or yuy2";
    }
    // Has to follow both --video and --format, because it judges the final width and subtype. YUY2
    // stores pixels in pairs that share their colour values, so 320 passes and 321 does not.
    if (settings->videoSubtype == MEDIASUBTYPE_YUY2 && settings->width % 2 != 0)
        return "yuy2 needs an even width";
    if (args.Has("--audio") && args.Has("--no-audio"))
        return "give --audio or --no-audio, not both";
    if (args.Has("--no-audio"))
        settings->audio = false;
    // "48000:2" splits at index 5 into a rate of 48000 and 2 channels. The missing colon is tested
    // first, so the substrings are taken just when there is one.
    if (args.Has("--audio")) {
        const std::string text = args.Value("--audio");
        const size_t colon = text.find(':');
        int64_t rate = 0, channels = 0;
        if (colon == std::string::npos || !ArgumentList::ParseInteger(text.substr(0, colon), 1, 384000, &rate) ||
            !ArgumentList::ParseInteger(text.substr(colon + 1), 1, 8, &channels))
            return "--audio takes RATE:CHANNELS, a rate from 1 to 384000 Hz and 1 to 8 channels, for example 48000:2";
        settings->audioRate = static_cast<DWORD>(rate);
        settings->audioChannels = static_cast<WORD>(channels);
    }

    // The upper bound is the type's own limit, so at that end the parser's overflow test is what
    // refuses a number.
    if (args.Has("--split-size") &&
        !ArgumentList::ParseInteger(args.Value("--split-size"), 1500000000, INT64_MAX, &settings->splitSize))
        return "--split-size takes a byte count of at least 1500000000, the writer's smallest split size";
    if (args.Has("--interleave")) {
        const std::string mode = args.Value("--interleave");
        if (mode == "none")
            settings->interleave = INTERLEAVE_NONE;
        else if (mode == "capture")
            settings->interleave = INTERLEAVE_CAPTURE;
        else if (mode == "full")
            settings->interleave = INTERLEAVE_FULL;
        else if (mode == "buffered")
            settings->interleave = INTERLEAVE_NONE_BUFFERED;
        else
            return "--interleave takes none, capture, full or buffered";
    }
    settings->realTime = args.Has("--real-time");

    if (args.Has("--disk-buffer")) {
        settings->diskBufferDir = args.Value("--disk-buffer");
        if (settings->diskBufferDir.empty())
            return "--disk-buffer takes a directory";
    }
    if (args.Has("--wav")) {
        settings->wavFile = args.Value("--wav");
        const std::string& wav = settings->wavFile;
        if (wav.size() < 5 || (wav.compare(wav.size() - 4, 4, ".wav") != 0 && wav.compare(wav.size() - 4, 4, ".WAV") != 0))
            return "--wav takes a file name ending in .wav";
        // Relies on --no-audio having been applied to settings->audio further up.
        if (!settings->audio)
            return "--wav writes the audio: it cannot go with --no-audio";
    }
    settings->sampleQueue = !args.Has("--no-queue");
    return std::string();
}

// Takes "--snapshot-every SECONDS DIR" out of the arguments (the one option
// with two values); an empty result means it was absent or good.
std::string TakeSnapshotOption(std::vector<std::string>* args, RecordSettings* settings)
{
    // Must run before ArgumentList, which knows options with one value at most and would take DIR
    // for the output file.
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != "--snapshot-every")
            continue;
        // The count is tested first, so both following words exist when they are read. A word with
        // leading dashes there means that a value was forgotten and the next option would be
        // swallowed.
        if (i + 2 >= args->size() || (*args)[i + 1].compare(0, 2, "--") == 0 || (*args)[i + 2].compare(0, 2, "--") == 0)
            return "--snapshot-every takes SECONDS and a directory, for example --snapshot-every 2 shots";
        if (!ArgumentList::ParseSeconds((*args)[i + 1], &settings->snapshotEvery) || settings->snapshotEvery < 0.001)
            return "--snapshot-every takes a number of seconds of at least 0.001";
        settings->snapshotDir = (*args)[i + 2];
        // Removes the option and its two values: "--snapshot-every 2 shots take.avi" leaves
        // "take.avi". The scan after it finds a second use, which would otherwise surface as an
        // unknown option.
        args->erase(args->begin() + static_cast<std::ptrdiff_t>(i), args->begin() + static_cast<std::ptrdiff_t>(i) + 3);
        for (const std::string& rest : *args)
            if (rest == "--snapshot-every")
                return "give --snapshot-every once";
        return std::string();
    }
    return std::string();
}

// The directory the files go into must be there and writable before the
// graph runs: the writer cannot report a file it could not create until
// the recording is over.
std::string CheckOutputDirectory(const std::string& output, bool create)
{
    // "out/take.avi" gives "out". A bare "take.avi" has no parent path, so the current directory
    // is checked.
    std::filesystem::path dir = std::filesystem::path(output).parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    // A failure here is not reported by itself; the directory test that follows catches it. An
    // existing directory is no error.
    if (create)
        std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec))
        return "cannot write into " + dir.string() + ": no such directory";
    // Creating a file needs both write and search permission on its directory.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write into " + dir.string() + ": " + std::strerror(errno);
    return std::string();
}

}  // namespace

// Parses and checks everything first, then builds and runs the graph, closes it, reads the
// finished files back from disk and reports. Bad options end in UsageError; trouble with
// directories, the graph or the files ends in Fail. A failed run does not return straight away:
// the files written so far are still closed and summarised, and the failure is reported last.
int RecordCommand(const Options& options)
{
    // Counted before the graph exists, as the level to wait for after Close.
    const size_t threadsBefore = ThreadCount();
    RecordSettings settings;
    // A copy, because TakeSnapshotOption removes words and the options are const.
    std::vector<std::string> rest = options.args;
    std::string problem = TakeSnapshotOption(&rest, &settings);
    if (!problem.empty())
        return UsageError(problem);
    // An option missing from both sets is rejected as unknown, so a new one must be added here as
    // well as in ParseRecordOptions.
    ArgumentList args(rest,
                      {"--duration", "--frames", "--video", "--format", "--audio", "--replay", "--split-size",
                       "--interleave", "--disk-buffer", "--wav", "--source"},
                      {"--no-audio", "--quiet", "--json", "--real-time", "--no-queue", "--verbose"});
    if (!args.error().empty())
        return UsageError(args.error());
    problem = ParseRecordOptions(args, &settings);
    if (!problem.empty())
        return UsageError(problem);
    const bool quiet = args.Has("--quiet");
    const bool json = args.Has("--json");
    // --quiet wins over --verbose. The progress line also needs stderr to be a terminal, since its
    // control codes would clutter a log file, and the level meter is requested just when that line
    // will show it.
    const bool verbose = args.Has("--verbose") && !quiet;
    const bool progressLine = !quiet && isatty(STDERR_FILENO);
    settings.levelMeter = progressLine;

    // The directory is created just for the default output; a path the user typed must already
    // exist, so a typo does not make a new directory. Each later check runs while where is still
    // empty, which keeps the first problem as the one reported.
    std::string where = CheckOutputDirectory(settings.output, args.positional().empty());
    if (where.empty() && !settings.wavFile.empty())
        where = CheckOutputDirectory(settings.wavFile, false);
    if (where.empty() && !settings.diskBufferDir.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(settings.diskBufferDir, ec))
            where = "cannot buffer in " + settings.diskBufferDir + ": no such directory";
    }
    // Unlike the disk buffer's directory, this one is created when it is absent.
    if (where.empty() && !settings.snapshotDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings.snapshotDir, ec);
        if (!std::filesystem::is_directory(settings.snapshotDir, ec))
            where = "cannot make the snapshot directory " + settings.snapshotDir;
        else if (access(settings.snapshotDir.c_str(), W_OK | X_OK) != 0)
            where = "cannot write into " + settings.snapshotDir + ": " + std::strerror(errno);
    }
    if (!where.empty())
        return Fail(where);

    RecordGraph graph(options, settings);
    std::string reason;
    if (FAILED(graph.Build(&reason)))
        return Fail(reason);
    if (verbose) {
        for (const std::string& chain : graph.Chains())
            std::fprintf(stderr, "tarncap: %s\n", chain.c_str());
        if (!graph.WavChain().empty())
            std::fprintf(stderr, "tarncap: %s\n", graph.WavChain().c_str());
    }

    // Returns to the first column and erases to the end of the line, so that a full line printed
    // next does not mix with leftovers of the progress line.
    auto clearProgress = [&] {
        if (progressLine)
            std::fputs("\r\033[K", stderr);
    };
    auto printFinished = [&] {
        // Names are taken from the list even when nothing will be printed. With --json, stdout has
        // to carry the JSON object alone.
        std::vector<std::string> fresh = graph.files().TakeNew();
        if (fresh.empty() || quiet || json)
            return;
        clearProgress();
        for (const std::string& name : fresh) {
            // If the size cannot be read, the name is printed without it instead of an exception
            // ending the recording.
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(name, ec);
            if (ec)
                std::printf("finished %s\n", name.c_str());
            else
                std::printf("finished %s (%llu bytes)\n", name.c_str(), static_cast<unsigned long long>(bytes));
        }
        // Output to a pipe is buffered in blocks; flushing lets a reader see each file as it is
        // finished.
        std::fflush(stdout);
    };
    double nextVerbose = 1.0;
    auto onTick = [&](const RecordProgress& p) {
        printFinished();
        if (verbose && p.elapsed >= nextVerbose) {
            // The queues' levels once a second, each on a line of its own.
            nextVerbose += 1.0;
            clearProgress();
            for (const QueueLevelInfo& q : graph.QueueLevels())
                std::fprintf(stderr, "tarncap: %6.1f s  %s queue: %ld waiting of %ld buffers (peak %ld)\n", p.elapsed,
                             q.stream.c_str(), static_cast<long>(q.queued), static_cast<long>(q.buffers),
                             static_cast<long>(q.peakQueued));
        }
        if (!progressLine)
            return;
        const double mb = 1e6;
        // Stays empty when there is no level, and the progress line then ends after the rate.
        // Peaks of -99 dB or less are shown as silence.
        char level[32] = "";
        if (p.haveLevel) {
            if (p.peakDb <= -99)
                std::snprintf(level, sizeof(level), "  audio  silent");
            else
                std::snprintf(level, sizeof(level), "  audio %5.1f dB", p.peakDb);
        }
        // Rewrites itself: \r goes back to the start, there is no newline, and the closing erase
        // code removes the tail of a longer previous line. The rate is the average since the
        // start, so 12.5 MB after 2.5 s shows 5.0 MB/s; the test on elapsed avoids dividing by
        // zero on the first tick.
        std::fprintf(stderr, "\r%6.1f s  received %9.1f MB  written %9.1f MB  %s  %7.1f MB/s%s\033[K", p.elapsed,
                     p.received / mb, p.written / mb, p.currentFile.c_str(),
                     p.elapsed > 0 ? p.received / mb / p.elapsed : 0.0, level);
        std::fflush(stderr);
    };

    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Cleared before the handler is installed. The other way round, a Ctrl-C between the two steps
    // would be lost.
    interrupted = 0;
    sigaction(SIGINT, &action, &previous);
    // The result is kept and judged at the very end, after the files have been closed and
    // summarised.
    const HRESULT hr = graph.Run(onTick, &interrupted, &reason);
    // These two figures are read before Close; the queue levels and snapshots further down are
    // read after it.
    const LONGLONG received = graph.bytesReceived();
    const double elapsed = graph.elapsed();
    graph.Close();  // the writer finishes and reports its last file here
    // Useful just after Close, since the filters' threads have no reason to end while the graph is
    // open.
    WaitForThreadsToEnd(threadsBefore);
    // Restored after Close, so a second Ctrl-C while the last file is being finished sets the flag
    // again instead of killing the process.
    sigaction(SIGINT, &previous, nullptr);
    clearProgress();
    // The last file is reported during Close, after the final tick, so the list has to be emptied
    // once more.
    printFinished();

    WavFileInfo wav;
    if (!settings.wavFile.empty()) {
        // Read back from disk, which needs the graph closed so that the file is complete. Without
        // --wav the structure keeps its initial values and the later code does not look at it.
        wav = ReadWavFileInfo(settings.wavFile);
        if (wav.readable && !quiet && !json)
            std::printf("finished %s (%llu bytes)\n", wav.name.c_str(), static_cast<unsigned long long>(wav.bytes));
    }

    const std::vector<QueueLevelInfo> queues = graph.QueueLevels();
    const std::vector<std::string> snapshots = graph.Snapshots();
    if (verbose) {
        for (const QueueLevelInfo& q : queues)
            std::fprintf(stderr, "tarncap: %s queue: %lld samples, %ld buffers, at most %ld waiting\n", q.stream.c_str(),
                         static_cast<long long>(q.samples), static_cast<long>(q.buffers), static_cast<long>(q.peakQueued));
        if (!settings.snapshotDir.empty())
            std::fprintf(stderr, "tarncap: %zu snapshots in %s, %ld dropped\n", snapshots.size(),
                         settings.snapshotDir.c_str(), static_cast<long>(graph.SnapshotsDropped()));
    }

    // The totals come from the files themselves, not from the graph's counters, so they show what
    // was really stored. Two files with 100 and 50 frames give 150.
    std::vector<AviFileSummary> files;
    for (const std::string& name : graph.files().All())
        files.push_back(ReadAviSummary(name));
    int64_t videoFrames = 0, audioBytes = 0;
    double duration = 0;
    std::string unreadable;
    for (const AviFileSummary& f : files) {
        videoFrames += f.videoFrames;
        audioBytes += f.audioBytes;
        duration += f.duration;
        // Just the first unreadable file is remembered, and the loop goes on so that the summary
        // still lists the others.
        if (!f.readable && unreadable.empty())
            unreadable = f.name + " cannot be read back: " + f.error;
    }

    // One object on one line. The optional parts for queues, snapshots and the WAV file each end
    // with a comma, and the fixed fields come last, so the result is valid whichever parts are
    // present.
    if (json) {
        std::printf("{\"files\": [");
        for (size_t i = 0; i < files.size(); ++i) {
            const AviFileSummary& f = files[i];
            std::printf("%s{\"name\": %s, \"bytes\": %llu, \"streams\": %d, \"videoFrames\": %lld, \"audioBytes\": %lld, "
                        "\"duration\": %.6f}",
                        i ? ", " : "", JsonString(f.name).c_str(), static_cast<unsigned long long>(f.bytes), f.streams,
                        static_cast<long long>(f.videoFrames), static_cast<long long>(f.audioBytes), f.duration);
        }
        std::printf("], ");
        // Left out completely when there are no queues, so a script must treat the key as
        // optional.
        if (!queues.empty()) {
            std::printf("\"queues\": [");
            for (size_t i = 0; i < queues.size(); ++i)
                std::printf("%s{\"stream\": %s, \"samples\": %lld, \"buffers\": %ld, \"peakQueued\": %ld}", i ? ", " : "",
                            JsonString(queues[i].stream).c_str(), static_cast<long long>(queues[i].samples),
                            static_cast<long>(queues[i].buffers), static_cast<long>(queues[i].peakQueued));
            std::printf("], ");
        }
        if (!settings.snapshotDir.empty()) {
            std::printf("\"snapshots\": [");
            for (size_t i = 0; i < snapshots.size(); ++i)
                std::printf("%s%s", i ? ", " : "", JsonString(snapshots[i]).c_str());
            std::printf("], \"snapshotsDropped\": %ld, ", static_cast<long>(graph.SnapshotsDropped()));
        }
        if (!settings.wavFile.empty())
            std::printf("\"wav\": {\"name\": %s, \"bytes\": %llu, \"audioBytes\": %lld}, ", JsonString(wav.name).c_str(),
                        static_cast<unsigned long long>(wav.bytes), static_cast<long long>(wav.audioBytes));
        // "interrupted" tells a script that the recording was cut short by Ctrl-C, which the exit
        // status does not show by itself.
        std::printf("\"videoFrames\": %lld, \"audioBytes\": %lld, \"duration\": %.6f, \"bytesReceived\": %lld, "
                    "\"elapsed\": %.3f, \"interrupted\": %s}\n",
                    static_cast<long long>(videoFrames), static_cast<long long>(audioBytes), duration,
                    static_cast<long long>(received), elapsed, interrupted ? "true" : "false");
    } else if (!quiet && !files.empty()) {
        std::printf("recorded %lld video frames and %lld audio bytes (%.2f s) into %zu file%s in %.2f s\n",
                    static_cast<long long>(videoFrames), static_cast<long long>(audioBytes), duration, files.size(),
                    files.size() == 1 ? "" : "s", elapsed);
    }
    // Flushed before the failure messages go to stderr, so the summary comes first when both
    // streams share one terminal or log.
    std::fflush(stdout);

    // The most basic failure is reported first: the run, then no files at all, then an unreadable
    // AVI file, then the WAV file. The summary is already out by now, so a script may receive
    // complete JSON together with exit status 1.
    if (FAILED(hr))
        return Fail(reason);
    if (files.empty())
        return Fail("no file was written (" + settings.output + " could not be created, or no chunk arrived)");
    if (!unreadable.empty())
        return Fail(unreadable);
    if (!settings.wavFile.empty() && !wav.readable)
        return Fail(wav.name + " cannot be read back: " + wav.error);
    return kSuccess;
}

}  // namespace tarncap
