// tarncap record: the main job. Capture source(s) → AVI multiplexer →
// TarnAviWriter, into a chain of AVI files; each finished file is printed as
// the writer reports it, with a progress line on a terminal and a JSON
// summary for scripts.
//
// Threads: the host thread only; the writer's callback merely records names
// (RecordGraph.h), and they are printed from here.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/tarncap/Options.h"
#include "tools/tarncap/RecordGraph.h"

namespace tarncap {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

// Parses the options into settings; an empty result means they are good.
std::string ParseRecordOptions(const ArgumentList& args, RecordSettings* settings)
{
    if (args.positional().size() > 1)
        return "record takes one output file";
    if (!args.positional().empty()) {
        settings->output = args.positional()[0];
        const std::string& out = settings->output;
        if (out.size() < 5 || (out.compare(out.size() - 4, 4, ".avi") != 0 && out.compare(out.size() - 4, 4, ".AVI") != 0))
            return "the output file must end in .avi (split files are named after it: take.avi, take-01.avi...)";
    }

    if (args.Has("--frames") && args.Has("--duration"))
        return "give --frames or --duration, not both";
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

    if (args.Has("--replay")) {
        settings->source = RecordSettings::Source::Replay;
        settings->replayFile = args.Value("--replay");
        if (settings->replayFile.empty())
            return "--replay takes a file name";
        for (const char* option : {"--video", "--format", "--audio", "--no-audio"})
            if (args.Has(option))
                return std::string(option) + " describes the test sources; a replay takes its streams from the file";
    }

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
    if (settings->videoSubtype == MEDIASUBTYPE_YUY2 && settings->width % 2 != 0)
        return "yuy2 needs an even width";
    if (args.Has("--audio") && args.Has("--no-audio"))
        return "give --audio or --no-audio, not both";
    if (args.Has("--no-audio"))
        settings->audio = false;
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
        if (!settings->audio)
            return "--wav writes the audio: it cannot go with --no-audio";
    }
    return std::string();
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The directory the files go into must be there and writable before the
// graph runs: the writer cannot report a file it could not create until
// the recording is over.
std::string CheckOutputDirectory(const std::string& output, bool create)
{
    std::filesystem::path dir = std::filesystem::path(output).parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    if (create)
        std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec))
        return "cannot write into " + dir.string() + ": no such directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write into " + dir.string() + ": " + std::strerror(errno);
    return std::string();
}

}  // namespace

int RecordCommand(const Options& options)
{
    ArgumentList args(options.args,
                      {"--duration", "--frames", "--video", "--format", "--audio", "--replay", "--split-size",
                       "--interleave", "--disk-buffer", "--wav"},
                      {"--no-audio", "--quiet", "--json", "--real-time"});
    if (!args.error().empty())
        return UsageError(args.error());
    RecordSettings settings;
    const std::string problem = ParseRecordOptions(args, &settings);
    if (!problem.empty())
        return UsageError(problem);
    const bool quiet = args.Has("--quiet");
    const bool json = args.Has("--json");
    const bool progressLine = !quiet && isatty(STDERR_FILENO);

    std::string where = CheckOutputDirectory(settings.output, args.positional().empty());
    if (where.empty() && !settings.wavFile.empty())
        where = CheckOutputDirectory(settings.wavFile, false);
    if (where.empty() && !settings.diskBufferDir.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(settings.diskBufferDir, ec))
            where = "cannot buffer in " + settings.diskBufferDir + ": no such directory";
    }
    if (!where.empty())
        return Fail(where);

    RecordGraph graph(options, settings);
    std::string reason;
    if (FAILED(graph.Build(&reason)))
        return Fail(reason);

    auto clearProgress = [&] {
        if (progressLine)
            std::fputs("\r\033[K", stderr);
    };
    auto printFinished = [&] {
        std::vector<std::string> fresh = graph.files().TakeNew();
        if (fresh.empty() || quiet || json)
            return;
        clearProgress();
        for (const std::string& name : fresh) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(name, ec);
            if (ec)
                std::printf("finished %s\n", name.c_str());
            else
                std::printf("finished %s (%llu bytes)\n", name.c_str(), static_cast<unsigned long long>(bytes));
        }
        std::fflush(stdout);
    };
    auto onTick = [&](const RecordProgress& p) {
        printFinished();
        if (!progressLine)
            return;
        const double mb = 1e6;
        std::fprintf(stderr, "\r%6.1f s  received %9.1f MB  written %9.1f MB  %s  %7.1f MB/s\033[K", p.elapsed,
                     p.received / mb, p.written / mb, p.currentFile.c_str(),
                     p.elapsed > 0 ? p.received / mb / p.elapsed : 0.0);
        std::fflush(stderr);
    };

    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    interrupted = 0;
    sigaction(SIGINT, &action, &previous);
    const HRESULT hr = graph.Run(onTick, &interrupted, &reason);
    const LONGLONG received = graph.bytesReceived();
    const double elapsed = graph.elapsed();
    graph.Close();  // the writer finishes and reports its last file here
    sigaction(SIGINT, &previous, nullptr);
    clearProgress();
    printFinished();

    WavFileInfo wav;
    if (!settings.wavFile.empty()) {
        wav = ReadWavFileInfo(settings.wavFile);
        if (wav.readable && !quiet && !json)
            std::printf("finished %s (%llu bytes)\n", wav.name.c_str(), static_cast<unsigned long long>(wav.bytes));
    }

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
        if (!f.readable && unreadable.empty())
            unreadable = f.name + " cannot be read back: " + f.error;
    }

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
        if (!settings.wavFile.empty())
            std::printf("\"wav\": {\"name\": %s, \"bytes\": %llu, \"audioBytes\": %lld}, ", JsonString(wav.name).c_str(),
                        static_cast<unsigned long long>(wav.bytes), static_cast<long long>(wav.audioBytes));
        std::printf("\"videoFrames\": %lld, \"audioBytes\": %lld, \"duration\": %.6f, \"bytesReceived\": %lld, "
                    "\"elapsed\": %.3f, \"interrupted\": %s}\n",
                    static_cast<long long>(videoFrames), static_cast<long long>(audioBytes), duration,
                    static_cast<long long>(received), elapsed, interrupted ? "true" : "false");
    } else if (!quiet && !files.empty()) {
        std::printf("recorded %lld video frames and %lld audio bytes (%.2f s) into %zu file%s in %.2f s\n",
                    static_cast<long long>(videoFrames), static_cast<long long>(audioBytes), duration, files.size(),
                    files.size() == 1 ? "" : "s", elapsed);
    }
    std::fflush(stdout);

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
