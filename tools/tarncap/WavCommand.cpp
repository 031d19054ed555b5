// tarncap wav OUTPUT.wav: records audio into a WAV file. The test audio
// source (or, with --replay, the PCM audio of an AVI file) → wave multiplexer
// → the platform's file writer; the multiplexer writes the header through the
// writer's pin when the graph stops. A progress line on a terminal, a summary
// read back from the finished file, and a JSON summary on request.
//
// Also here for `tarncap record --wav`: AddWavWriter hangs the same
// multiplexer and writer behind any audio output pin, and ReadWavSummary
// reads a finished file back.
//
// Threads: the host thread only; SIGINT sets a flag the wait loop reads.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/stock/FileWriter.h"
#include "platform/stock/ReplaySource.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Unicode.h"
#include "tools/tarncap/Graph.h"
#include "tools/tarncap/Options.h"

namespace tarncap {

// What a finished WAV file says of itself.
struct WavFileSummary {
    // Set only as the last step of ReadWavSummary. While it is false the other fields may be
    // partly filled, so callers test it before they use any of them.
    bool readable = false;
    std::string error;  // why not, when not
    WORD formatTag = 0;
    DWORD sampleRate = 0;
    WORD channels = 0;
    WORD bitsPerSample = 0;
    WORD blockAlign = 0;
    // Size of the format block alone, without the eight bytes of chunk name and size in front of
    // it.
    uint32_t formatBytes = 0;
    uint64_t dataBytes = 0;
    // One frame is one sample for each channel, so this is dataBytes divided by blockAlign and not
    // by the sample size.
    uint64_t frames = 0;
    uint64_t fileBytes = 0;
    double seconds = 0;
};

// Host thread. Reads the header the wave multiplexer writes ("RIFF", "WAVE",
// "fmt " with the format block, "data" right behind it) and checks its sizes
// against the file; never reads outside what the file holds.
WavFileSummary ReadWavSummary(const std::string& path);

// Host thread. Adds the wave multiplexer and a file writer for path to the
// graph and connects audioOut → multiplexer → writer. On failure a one-line
// reason in *reason.
HRESULT AddWavWriter(Graph& graph, const Options& options, IPin* audioOut, const std::string& path,
                     ComPtr<IBaseFilter>* wave, ComPtr<IBaseFilter>* writer, std::string* reason);

int WavCommand(const Options& options);

namespace {

constexpr double kDefaultSeconds = 5.0;

// A volatile sig_atomic_t is what a signal handler may portably write while ordinary code reads
// it. The volatile also keeps the wait loop reading it afresh on each turn.
volatile std::sig_atomic_t interrupted = 0;

// Does no more than store the flag, since the signal can arrive in the middle of a library call
// and stdio or graph calls are not allowed from there. WavCommand does the actual stopping.
void OnInterrupt(int)
{
    interrupted = 1;
}

uint32_t Le32(const unsigned char* p)
{
    // The top byte is widened before the shift because a plain byte promotes to signed int, where
    // 128 or more shifted by 24 would not fit. The bytes 44 AC 00 00 (hex) give 0xAC44, which is
    // 44100.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The output must go into a directory that is there: the file writer could
// only say so when the graph pauses, in fewer words.
std::string CheckOutputDirectory(const std::string& output)
{
    std::filesystem::path dir = std::filesystem::path(output).parent_path();
    // A bare name such as out.wav has an empty parent path, which stands for the current
    // directory.
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    // The error_code overload does not throw. A missing directory or a failed lookup gives false
    // and lands in the same message.
    if (!std::filesystem::is_directory(dir, ec))
        return "cannot write " + output + ": " + dir.string() + " is no directory";
    // Creating a file in a directory needs both write and search permission on it, hence the two
    // bits.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write into " + dir.string() + ": " + std::strerror(errno);
    return std::string();
}

}  // namespace

WavFileSummary ReadWavSummary(const std::string& path)
{
    WavFileSummary s;
    std::error_code ec;
    // On failure this returns the largest possible value, so fileBytes means nothing until ec has
    // been checked.
    s.fileBytes = std::filesystem::file_size(path, ec);
    if (ec) {
        s.error = ec.message();
        return s;
    }
    std::ifstream in(path, std::ios::binary);
    // The largest header: a WAVEFORMATEX with 65535 extra bytes.
    std::vector<unsigned char> head(static_cast<size_t>(std::min<uint64_t>(s.fileBytes, 28 + 18 + 65535)));
    // Asks for exactly head.size() bytes, so a file that shrank since its size was taken fails
    // here. An empty file asks for zero bytes and is turned away by the length test below.
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
        s.error = "cannot read the header";
        return s;
    }
    // 44 is the smallest complete header: 12 bytes of RIFF and WAVE, 8 of chunk head, 16 of format
    // and 8 of data chunk head. The length test must come first, because the comparisons index
    // into the vector.
    if (head.size() < 44 || std::memcmp(&head[0], "RIFF", 4) != 0 || std::memcmp(&head[8], "WAVE", 4) != 0 ||
        std::memcmp(&head[12], "fmt ", 4) != 0) {
        s.error = "no RIFF WAVE header";
        return s;
    }
    s.formatBytes = Le32(&head[16]);
    // 28 is the 20 bytes before the format block plus the 8 of the data chunk head behind it, so
    // passing this also keeps the data name and size inside head. The sum is taken in 64 bits
    // because a size like 0xFFFFFFF0 plus 28 would wrap to 12 and pass.
    if (s.formatBytes < 16 || 28 + static_cast<uint64_t>(s.formatBytes) > head.size()) {
        s.error = "a format chunk of " + std::to_string(s.formatBytes) + " bytes";
        return s;
    }
    // A 16-byte format block puts the data chunk at 36 and the samples at 44; an 18-byte one puts
    // them at 38 and 46.
    const size_t data = 20 + s.formatBytes;
    if (std::memcmp(&head[data], "data", 4) != 0) {
        s.error = "no data chunk behind the format";
        return s;
    }
    // These fields all lie in the first 16 bytes of the format block, which the minimum size above
    // guarantees. The four bytes at 28, the average byte rate, are skipped.
    s.formatTag = Le16(&head[20]);
    s.channels = Le16(&head[22]);
    s.sampleRate = Le32(&head[24]);
    s.blockAlign = Le16(&head[32]);
    s.bitsPerSample = Le16(&head[34]);
    s.dataBytes = Le32(&head[data + 4]);
    const uint64_t headerBytes = data + 8;
    // The RIFF size counts everything after its own first 8 bytes: a 176446-byte file must say
    // 176438. The subtraction cannot wrap, as at least 44 bytes were read. The field has 32 bits,
    // so a file too long for it is refused here.
    if (Le32(&head[4]) != s.fileBytes - 8) {
        s.error = "the RIFF size does not match the file";
        return s;
    }
    // The samples must run exactly to the end of the file, so a further chunk behind them is
    // refused too. With an 18-byte format block, 46 + 176400 = 176446.
    if (headerBytes + s.dataBytes != s.fileBytes) {
        s.error = "the data size does not match the file";
        return s;
    }
    // The zero tests stand before the remainder so that it never divides by zero, and they cover
    // the two divisions below as well.
    if (s.blockAlign == 0 || s.sampleRate == 0 || s.dataBytes % s.blockAlign != 0) {
        s.error = "the data is no whole number of sample frames";
        return s;
    }
    // For 16-bit stereo at 44100 Hz, 176400 bytes at 4 per frame are 44100 frames, or 1.0 second.
    // An empty data chunk passes as 0 frames and 0 seconds.
    s.frames = s.dataBytes / s.blockAlign;
    s.seconds = static_cast<double>(s.frames) / s.sampleRate;
    s.readable = true;
    return s;
}

HRESULT AddWavWriter(Graph& graph, const Options& options, IPin* audioOut, const std::string& path,
                     ComPtr<IBaseFilter>* wave, ComPtr<IBaseFilter>* writer, std::string* reason)
{
    // Both filters join the graph before any pin is connected. An error return takes nothing out
    // again, so after a failure the caller should give up the whole graph, as WavCommand does.
    HRESULT hr = graph.AddModuleFilter(options, CLSID_TarnWave, u"Wave multiplexer", wave);
    if (FAILED(hr)) {
        *reason = "cannot create the wave multiplexer: " + DescribeResult(hr);
        return hr;
    }
    hr = graph.AddPlatformFilter(CLSID_FileWriter, u"WAV file writer", writer);
    if (FAILED(hr)) {
        *reason = "cannot create the file writer: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink = writer->As<IFileSinkFilter>();
    // hr is assigned only when the interface exists; without it hr still holds the success of the
    // step before, so E_NOINTERFACE is reported in its place.
    if (!sink || FAILED(hr = sink->SetFileName(TarnFromUtf8(path).c_str(), nullptr))) {
        *reason = "cannot name the WAV file " + path + ": " + DescribeResult(sink ? hr : E_NOINTERFACE);
        return sink ? hr : E_NOINTERFACE;
    }
    ComPtr<IPin> waveIn = FindFreePin(wave->Get(), PINDIR_INPUT);
    if (!waveIn) {
        *reason = "the wave multiplexer has no free input";
        return VFW_E_NOT_FOUND;
    }
    // ConnectDirect puts no converter in between, so an unsuitable format fails here instead of
    // being quietly changed on the way to the file. The null media type leaves the choice of
    // format to the two pins.
    hr = graph.builder()->ConnectDirect(audioOut, waveIn.Get(), nullptr);
    if (FAILED(hr)) {
        *reason = "the audio does not connect to the wave multiplexer (it takes WAVEFORMATEX audio): " +
                  DescribeResult(hr);
        return hr;
    }
    hr = graph.Connect(wave->Get(), writer->Get());
    if (FAILED(hr)) {
        *reason = "cannot connect the wave multiplexer to the file writer: " + DescribeResult(hr);
        return hr;
    }
    return S_OK;
}

// Settles all argument and directory errors before a graph exists, then builds, runs and stops it,
// and reports success only after the finished file has been read back.
int WavCommand(const Options& options)
{
    ArgumentList args(options.args, {"--duration", "--rate", "--channels", "--bits", "--replay"}, {"--json", "--quiet"});
    if (!args.error().empty())
        return UsageError(args.error());
    if (args.positional().size() != 1)
        return UsageError("wav takes one output file name, for example tarncap wav out.wav");
    const std::string output = args.positional()[0];
    const bool replay = args.Has("--replay");
    const bool json = args.Has("--json");
    const bool quiet = args.Has("--quiet");
    // The line redraws itself with carriage returns and escape codes, which would litter a
    // redirected log, so stderr has to be a terminal.
    const bool progressLine = !quiet && !json && isatty(STDERR_FILENO);

    // The default reaches only the test source. A replay without --duration gets no limit.
    double seconds = kDefaultSeconds;
    if (args.Has("--duration") && !ArgumentList::ParseSeconds(args.Value("--duration"), &seconds))
        return UsageError("--duration takes a number of seconds above 0");
    int64_t rate = 44100, channels = 2, bits = 16;
    if (replay && (args.Has("--rate") || args.Has("--channels") || args.Has("--bits")))
        return UsageError("--rate, --channels and --bits shape the test audio; a replayed file keeps its own format");
    if (args.Has("--rate") && !ArgumentList::ParseInteger(args.Value("--rate"), 1, 384000, &rate))
        return UsageError("--rate takes samples per second from 1 to 384000");
    if (args.Has("--channels") && !ArgumentList::ParseInteger(args.Value("--channels"), 1, 8, &channels))
        return UsageError("--channels takes a count from 1 to 8");
    // The range alone would let 12 through, so the two permitted values are tested as well.
    if (args.Has("--bits") && (!ArgumentList::ParseInteger(args.Value("--bits"), 8, 16, &bits) || (bits != 8 && bits != 16)))
        return UsageError("--bits takes 8 or 16");
    // Converts to 100-nanosecond units, so 2.5 seconds become 25,000,000. The added half rounds to
    // the nearest unit instead of cutting off.
    const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(seconds * UNITS + 0.5);

    const std::string where = CheckOutputDirectory(output);
    if (!where.empty())
        return Fail(where);

    // Declared ahead of the filter and pin pointers, so on return those are destroyed before the
    // graph is.
    Graph graph;
    if (!graph.ok())
        return Fail("cannot create a filter graph: " + DescribeResult(graph.error()));
    ComPtr<IBaseFilter> source;
    ComPtr<ITestAudioSource> tone;
    HRESULT hr;
    if (replay) {
        const std::string file = args.Value("--replay");
        hr = graph.AddPlatformFilter(CLSID_TarnAviReplaySource, u"Replay", &source);
        if (FAILED(hr))
            return Fail("cannot create the replay source: " + DescribeResult(hr));
        ComPtr<IReplaySource> player = source.As<IReplaySource>();
        if (!player)
            return Fail("the replay source lacks its configuration interface");
        // Loading comes before the search for an audio pin, whose failure is reported as the file
        // holding no audio.
        hr = player->Load(TarnFromUtf8(file).c_str());
        if (FAILED(hr))
            return Fail("cannot replay " + file + ": " + DescribeResult(hr));
        if (args.Has("--duration") && FAILED(hr = player->SetDurationLimit(duration)))
            return Fail("cannot limit the replay: " + DescribeResult(hr));
    } else {
        hr = graph.AddPlatformFilter(CLSID_TarnTestAudioSource, u"Test audio", &source);
        if (FAILED(hr))
            return Fail("cannot create the test audio source: " + DescribeResult(hr));
        tone = source.As<ITestAudioSource>();
        if (!tone)
            return Fail("the test audio source lacks its configuration interface");
        // The format is set before the source is connected, since connecting settles the media
        // type. The checked ranges fit the narrowing casts, and hr keeps the result of whichever
        // call failed.
        if (FAILED(hr = tone->SetFormat(static_cast<DWORD>(rate), static_cast<WORD>(channels), static_cast<WORD>(bits))) ||
            FAILED(hr = tone->SetDurationLimit(duration)))
            return Fail("cannot configure the test audio source: " + DescribeResult(hr));
    }
    ComPtr<IPin> audioOut = FindOutputOfMajorType(source.Get(), MEDIATYPE_Audio);
    if (!audioOut)
        return Fail(replay ? args.Value("--replay") + " holds no audio stream" : "the test audio source has no audio pin");

    ComPtr<IBaseFilter> wave, writer;
    std::string reason;
    if (FAILED(hr = AddWavWriter(graph, options, audioOut.Get(), output, &wave, &writer, &reason)))
        return Fail(reason);

    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Cleared before the handler goes in, because a flag left from an earlier run would end the
    // wait loop before its first turn.
    interrupted = 0;
    sigaction(SIGINT, &action, &previous);

    hr = graph.Run();
    if (FAILED(hr)) {
        // The caller's SIGINT handling must come back on both ways out from here: this one and the
        // one after Stop.
        sigaction(SIGINT, &previous, nullptr);
        return Fail("cannot start the recording into " + output + ": " + DescribeResult(hr));
    }
    LONG code = 0;
    LONG_PTR param = 0;
    while (code == 0 && !interrupted) {
        // The bounded wait lets the loop look at the interrupt flag and redraw the progress line.
        // It relies on a timeout coming back as a success with code still 0; a failed result ends
        // the loop.
        hr = graph.WaitForCompletion(250, &code, &param);
        if (FAILED(hr))
            break;
        if (progressLine) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(output, ec);
            // A size that cannot be read is shown as 0 and does not disturb the recording. The
            // closing escape clears what a longer previous line left behind.
            std::fprintf(stderr, "\rwav: %s  %12llu bytes\033[K", output.c_str(),
                         static_cast<unsigned long long>(ec ? 0 : bytes));
            std::fflush(stderr);
        }
    }
    // Stopping writes the header: the recording is only whole after it.
    const HRESULT stopped = graph.Stop();
    // Restored only after Stop, so a second Ctrl-C while the header is being written just sets the
    // flag again and does not kill the process.
    sigaction(SIGINT, &previous, nullptr);
    if (progressLine)
        std::fputs("\r\033[K", stderr);
    // The checks run from the earliest cause to the latest, so a failed wait or an aborted stream
    // is named before any trouble in stopping that may have followed from it.
    if (FAILED(hr))
        return Fail("waiting for the recording failed: " + DescribeResult(hr));
    // With this event the first parameter carries the HRESULT of the failure.
    if (code == EC_ERRORABORT)
        return Fail("the recording failed: " + DescribeResult(static_cast<HRESULT>(param)));
    // Ctrl-C normally leaves code at 0, which is not EC_COMPLETE, so the flag has to excuse it.
    // Any other ending event counts as a failure.
    if (code != EC_COMPLETE && !interrupted)
        return Fail("the recording ended without completing: event " + std::to_string(code));
    if (FAILED(stopped))
        return Fail("cannot finish the WAV header of " + output + ": " + DescribeResult(stopped));

    const WavFileSummary s = ReadWavSummary(output);
    if (!s.readable)
        return Fail(output + " cannot be read back: " + s.error);
    // --json wins over --quiet: with both given the JSON is still printed, and --quiet silences
    // only the text summary.
    if (json) {
        std::printf("{\"file\": %s, \"source\": \"%s\", \"sampleRate\": %lu, \"channels\": %u, \"bitsPerSample\": %u, "
                    "\"frames\": %llu, \"dataBytes\": %llu, \"fileBytes\": %llu, \"seconds\": %.6f, "
                    "\"interrupted\": %s}\n",
                    JsonString(output).c_str(), replay ? "replay" : "test", static_cast<unsigned long>(s.sampleRate),
                    s.channels, s.bitsPerSample, static_cast<unsigned long long>(s.frames),
                    static_cast<unsigned long long>(s.dataBytes), static_cast<unsigned long long>(s.fileBytes), s.seconds,
                    interrupted ? "true" : "false");
    } else if (!quiet) {
        std::printf("wrote %s: %.2f s of %lu Hz, %u channel%s, %u bits (%llu frames, %llu bytes)%s\n", output.c_str(),
                    s.seconds, static_cast<unsigned long>(s.sampleRate), s.channels, s.channels == 1 ? "" : "s",
                    s.bitsPerSample, static_cast<unsigned long long>(s.frames),
                    static_cast<unsigned long long>(s.fileBytes), interrupted ? ", stopped early" : "");
    }
    std::fflush(stdout);
    // A recording stopped by Ctrl-C also ends in success once its file reads back; only the
    // summary tells the difference.
    return kSuccess;
}

}  // namespace tarncap
