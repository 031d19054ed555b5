// `tarncap record` end to end: the tool builds the real graph (sources, the
// platform's AVI multiplexer, the module's writer through COM), and what it
// writes is read back by ffprobe and ffmpeg and by our own AVI reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/AviReader.h"
#include "tests/support/Ffprobe.h"
#include "tests/support/TestSupport.h"

using tarntest::ShellQuote;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `tarncap record ARGS` inside dir.
ToolRun Record(const tarntest::TempDir& dir, const std::string& args)
{
    ToolRun run;
    const std::filesystem::path err = dir / "stderr.txt";
    run.status = tarntest::RunCommand("cd " + ShellQuote(dir.path()) + " && " + ShellQuote(tarntest::ToolPath()) + " record " +
                                          args + " 2>" + ShellQuote(err) + " </dev/null",
                                      &run.out);
    run.err = ReadText(err);
    return run;
}

struct ProbedStream {
    std::string codecType;
    long frames = -1;
    double duration = -1;
};

std::vector<ProbedStream> Probe(const std::filesystem::path& path)
{
    std::vector<ProbedStream> streams;
    for (const tarntest::ProbeFields& fields :
         tarntest::ProbeStreams(path, "-count_frames -show_entries stream=codec_type,nb_read_frames,duration")) {
        ProbedStream s;
        s.codecType = tarntest::ProbeText(fields, "codec_type");
        s.frames = static_cast<long>(tarntest::ProbeNumber(fields, "nb_read_frames"));
        s.duration = tarntest::ProbeNumber(fields, "duration");
        streams.push_back(s);
    }
    return streams;
}

std::string DecodeErrors(const std::filesystem::path& path)
{
    std::string out;
    tarntest::RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -f null - 2>&1", &out);
    return out;
}

// ffmpeg's per-frame checksums of one stream ("v" or "a"), without the
// comment lines that name the tool.
std::string FrameMd5(const std::filesystem::path& path, const char* stream)
{
    std::string out;
    int status = tarntest::RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:" + stream +
                                          " -f framemd5 - 2>/dev/null",
                                      &out);
    EXPECT_EQ(status, 0) << path;
    std::string frames;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            frames += line + "\n";
    return frames;
}

// The value behind "key": in a flat stretch of JSON, as text; empty when the
// key is missing.
std::string JsonValue(const std::string& json, const std::string& key, size_t from = 0)
{
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag, from);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + tag.size(), end = begin;
    if (json[begin] == '"') {
        end = json.find('"', begin + 1);
        return end == std::string::npos ? std::string() : json.substr(begin + 1, end - begin - 1);
    }
    while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']')
        ++end;
    return json.substr(begin, end - begin);
}

class RecordInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tarntest::HaveProgram("ffprobe") || !tarntest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    }

    // An ffmpeg-made file in the test directory.
    std::filesystem::path MakeMedia(const std::string& name, const std::string& ffmpegArgs)
    {
        const std::filesystem::path path = dir / name;
        std::string out;
        EXPECT_EQ(tarntest::RunCommand("ffmpeg -nostdin -v error -y " + ffmpegArgs + " " + ShellQuote(path) + " 2>&1", &out),
                  0)
            << out;
        return path;
    }

    tarntest::TempDir dir;
};

// With no options the tool records its built-in test capture into
// out/take.avi: 4 s of 25 fps video and 48 kHz stereo audio.
TEST_F(RecordInteropTest, DefaultRecordingPlays)
{
    const ToolRun run = Record(dir, "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::filesystem::path take = dir / "out" / "take.avi";
    ASSERT_TRUE(std::filesystem::exists(take));
    // The last file is reported when the writer is released.
    EXPECT_NE(run.out.find("finished out/take.avi"), std::string::npos) << run.out;

    const std::vector<ProbedStream> streams = Probe(take);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codecType, "video");
    EXPECT_EQ(streams[0].frames, 100);
    EXPECT_NEAR(streams[0].duration, 4.0, 0.001);
    EXPECT_EQ(streams[1].codecType, "audio");
    EXPECT_EQ(DecodeErrors(take), "");

    tarntest::AviFile avi;
    std::string error;
    ASSERT_TRUE(avi.Load(take, &error)) << error;
    size_t audioBytes = 0;
    for (const tarntest::AviChunkInfo& chunk : avi.chunksOfStream(avi.streamOfType("auds")))
        audioBytes += chunk.size;
    EXPECT_EQ(audioBytes, 4u * 48000 * 4);
    // Without a terminal there is no progress line.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

// The same material through the sample path (mode capture) and through the
// byte-stream path (mode full) gives the same chunks per stream, in the same
// order, with the same payloads and index entries.
TEST_F(RecordInteropTest, CaptureAndFullInterleavingAgree)
{
    const std::string material = "--frames 40 --video 96x64@25 --format yuy2 --audio 44100:1 ";
    const ToolRun capture = Record(dir, material + "--interleave capture capture.avi");
    ASSERT_EQ(capture.status, 0) << capture.err;
    const ToolRun full = Record(dir, material + "--interleave full full.avi");
    ASSERT_EQ(full.status, 0) << full.err;

    tarntest::AviFile a, b;
    std::string error;
    ASSERT_TRUE(a.Load(dir / "capture.avi", &error)) << error;
    ASSERT_TRUE(b.Load(dir / "full.avi", &error)) << error;
    ASSERT_EQ(a.streams.size(), 2u);
    ASSERT_EQ(b.streams.size(), a.streams.size());
    for (int n = 0; n < static_cast<int>(a.streams.size()); ++n) {
        SCOPED_TRACE("stream " + std::to_string(n));
        EXPECT_EQ(a.streams[n].type, b.streams[n].type);
        EXPECT_EQ(a.streams[n].format, b.streams[n].format);
        const auto chunksA = a.chunksOfStream(n), chunksB = b.chunksOfStream(n);
        ASSERT_EQ(chunksA.size(), chunksB.size());
        ASSERT_FALSE(chunksA.empty());
        for (size_t i = 0; i < chunksA.size(); ++i) {
            ASSERT_EQ(chunksA[i].id, chunksB[i].id) << "chunk " << i;
            ASSERT_EQ(a.payload(chunksA[i]), b.payload(chunksB[i])) << "chunk " << i;
        }
        std::vector<tarntest::AviIndexEntryInfo> indexA, indexB;
        for (const auto& e : a.index)
            if (e.id.size() == 4 && e.id[0] - '0' == n / 10 && e.id[1] - '0' == n % 10)
                indexA.push_back(e);
        for (const auto& e : b.index)
            if (e.id.size() == 4 && e.id[0] - '0' == n / 10 && e.id[1] - '0' == n % 10)
                indexB.push_back(e);
        ASSERT_EQ(indexA.size(), chunksA.size());
        ASSERT_EQ(indexB.size(), indexA.size());
        for (size_t i = 0; i < indexA.size(); ++i) {
            EXPECT_EQ(indexA[i].id, indexB[i].id) << "entry " << i;
            EXPECT_EQ(indexA[i].flags, indexB[i].flags) << "entry " << i;
            EXPECT_EQ(indexA[i].length, indexB[i].length) << "entry " << i;
            EXPECT_EQ(indexA[i].length, chunksA[i].size) << "entry " << i;
        }
    }
    const auto probedA = Probe(dir / "capture.avi"), probedB = Probe(dir / "full.avi");
    ASSERT_EQ(probedA.size(), 2u);
    ASSERT_EQ(probedB.size(), 2u);
    EXPECT_EQ(probedA[0].frames, 40);
    for (size_t i = 0; i < probedA.size(); ++i)
        EXPECT_EQ(probedA[i].frames, probedB[i].frames) << "stream " << i;
    EXPECT_EQ(DecodeErrors(dir / "full.avi"), "");
}

// Material made by another tool comes out of the recording frame for frame:
// an MJPEG + PCM AVI and a raw DV file, replayed and recorded.
TEST_F(RecordInteropTest, ReplayedMediaKeepsEveryFrame)
{
    const struct {
        const char* name;
        const char* make;
    } sources[] = {
        {"mjpeg.avi",
         "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.2 "
         "-c:v mjpeg -c:a pcm_s16le -ac 2"},
        {"source.dv",
         "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.8 "
         "-target pal-dv -ac 2"},
        // The audio stops long before the video: the frames after its end
        // still reach the file.
        {"short-audio.avi",
         "-t 2 -f lavfi -i testsrc=size=96x64:rate=25 -t 0.5 -f lavfi -i sine=frequency=440:sample_rate=22050 "
         "-c:v mjpeg -c:a pcm_s16le"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        const std::filesystem::path input = MakeMedia(source.name, source.make);
        const std::string output = std::string(source.name) + ".rec.avi";
        const ToolRun run = Record(dir, "--replay " + ShellQuote(input) + " " + output);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::filesystem::path recorded = dir / output;
        const std::string videoIn = FrameMd5(input, "v"), audioIn = FrameMd5(input, "a");
        ASSERT_FALSE(videoIn.empty());
        ASSERT_FALSE(audioIn.empty());
        EXPECT_EQ(FrameMd5(recorded, "v"), videoIn);
        EXPECT_EQ(FrameMd5(recorded, "a"), audioIn);
        EXPECT_EQ(DecodeErrors(recorded), "");
    }
}

// The summary names each file with its size and counts what it holds.
TEST_F(RecordInteropTest, JsonSummaryCountsTheFile)
{
    const ToolRun run = Record(dir, "--json --frames 30 --video 160x120@30 --audio 44100:1 clip.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& json = run.out;
    ASSERT_EQ(json.find("finished"), std::string::npos) << "stdout holds only the summary: " << json;
    const size_t files = json.find("\"files\": [");
    ASSERT_NE(files, std::string::npos) << json;
    EXPECT_EQ(JsonValue(json, "name", files), "clip.avi");
    EXPECT_EQ(JsonValue(json, "bytes", files), std::to_string(std::filesystem::file_size(dir / "clip.avi")));
    EXPECT_EQ(JsonValue(json, "streams", files), "2");
    EXPECT_EQ(JsonValue(json, "videoFrames", files), "30");
    EXPECT_EQ(JsonValue(json, "audioBytes", files), "88200");  // 1 s of 16-bit mono
    EXPECT_NEAR(std::stod(JsonValue(json, "duration", files)), 1.0, 1e-6);
    const size_t totals = json.find("]");
    ASSERT_NE(totals, std::string::npos);
    EXPECT_EQ(JsonValue(json, "videoFrames", totals), "30");
    EXPECT_EQ(JsonValue(json, "audioBytes", totals), "88200");
    EXPECT_EQ(JsonValue(json, "interrupted", totals), "false");
    // Every chunk reached the writer with its 8-byte header: 30 frames and
    // ten 100-ms audio buffers.
    EXPECT_EQ(JsonValue(json, "bytesReceived", totals), std::to_string(30 * (160 * 120 * 3 + 8) + 88200 + 10 * 8));
}

// --wav writes the audio a second time, through the tee and the wave
// multiplexer: the WAV file's samples are the AVI's.
TEST_F(RecordInteropTest, WavBesideTheAviHoldsTheSameAudio)
{
    const ToolRun run = Record(dir, "--json --frames 50 --video 64x48@25 --audio 44100:2 --wav take.wav take.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string avi = (dir / "take.avi").string(), wav = (dir / "take.wav").string();
    std::string fromAvi, fromWav;
    ASSERT_EQ(tarntest::RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(avi) + " -map 0:a -f md5 - 2>&1", &fromAvi), 0);
    ASSERT_EQ(tarntest::RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(wav) + " -map 0:a -f md5 - 2>&1", &fromWav), 0);
    EXPECT_NE(fromAvi.find("MD5="), std::string::npos) << fromAvi;
    EXPECT_EQ(fromAvi, fromWav);

    std::string probed;
    ASSERT_EQ(tarntest::RunCommand("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts -of csv=p=0 " +
                                       ShellQuote(wav) + " 2>&1",
                                   &probed),
              0);
    EXPECT_EQ(probed, "44100,2,88200\n");  // two seconds of sample frames
    const size_t wavInfo = run.out.find("\"wav\": {");
    ASSERT_NE(wavInfo, std::string::npos) << run.out;
    EXPECT_EQ(JsonValue(run.out, "name", wavInfo), "take.wav");
    EXPECT_EQ(JsonValue(run.out, "audioBytes", wavInfo), "352800");
    EXPECT_EQ(JsonValue(run.out, "bytes", wavInfo), std::to_string(std::filesystem::file_size(dir / "take.wav")));
}

// A disk buffer in front of the multiplexer on each stream passes every
// chunk on and leaves no page file behind.
TEST_F(RecordInteropTest, DiskBufferPassesEveryChunk)
{
    std::filesystem::create_directory(dir / "spill");
    const ToolRun run = Record(dir, "--disk-buffer spill --frames 60 --video 96x64@30 buffered.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<ProbedStream> streams = Probe(dir / "buffered.avi");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].frames, 60);
    EXPECT_NEAR(streams[0].duration, 2.0, 0.001);
    EXPECT_EQ(DecodeErrors(dir / "buffered.avi"), "");
    tarntest::AviFile avi;
    std::string error;
    ASSERT_TRUE(avi.Load(dir / "buffered.avi", &error)) << error;
    size_t audioBytes = 0;
    for (const tarntest::AviChunkInfo& chunk : avi.chunksOfStream(1))
        audioBytes += chunk.size;
    EXPECT_EQ(audioBytes, 2u * 48000 * 4);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "spill"));
}

// --snapshot-every takes, through the AV grabber, the first frame at or
// after every so many seconds of stream time, as a picture file.
TEST_F(RecordInteropTest, SnapshotsAreTheFramesAtTheirTimes)
{
    const ToolRun run = Record(dir, "--json --snapshot-every 1 shots --frames 100 --video 64x48@25 take.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    for (size_t at = run.out.find("shots/snapshot-"); at != std::string::npos;
         at = run.out.find("shots/snapshot-", at + 1))
        names.push_back(run.out.substr(at, run.out.find('"', at) - at));
    ASSERT_EQ(names.size(), 4u) << run.out;  // at 0, 1, 2 and 3 s
    EXPECT_EQ(JsonValue(run.out, "snapshotsDropped"), "0");
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        std::string probed;
        ASSERT_EQ(tarntest::RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                           ShellQuote(dir / names[k]) + " 2>&1",
                                       &probed),
                  0);
        EXPECT_EQ(probed, "bmp,64,48\n");
        // The test source writes the frame number's bits into the first 32
        // pixels of its top row, which a bottom-up picture stores last.
        const std::vector<unsigned char> bmp = tarntest::ReadFileBytes(dir / names[k]);
        const size_t row = 64 * 3, top = 54 + 47 * row;
        ASSERT_EQ(bmp.size(), 54 + 48 * row);
        uint32_t frame = 0;
        for (int x = 0; x < 32; ++x)
            if (bmp[top + 3 * x] == 255)
                frame |= 1u << x;
        EXPECT_EQ(frame, 25 * k);
    }
}

// YUY2 frames become pictures too, of the frame's size.
TEST_F(RecordInteropTest, SnapshotsOfYuy2Video)
{
    const ToolRun run = Record(dir, "--snapshot-every 0.5 shots --format yuy2 --frames 20 --video 96x64@20 --no-audio t.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"shots/snapshot-0001.bmp", "shots/snapshot-0002.bmp"}) {
        std::string probed;
        ASSERT_EQ(tarntest::RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                           ShellQuote(dir / name) + " 2>&1",
                                       &probed),
                  0)
            << name;
        EXPECT_EQ(probed, "96,64\n") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "shots" / "snapshot-0003.bmp"));
}

// The dummy source never ends by itself: the tool lets exactly the frames
// asked for through and ends the stream behind them.
TEST_F(RecordInteropTest, DummySourceRecordsTheFramesAskedFor)
{
    const ToolRun run = Record(dir, "--json --source dummy --frames 30 --video 160x120@25 dummy.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<ProbedStream> streams = Probe(dir / "dummy.avi");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codecType, "video");
    EXPECT_EQ(streams[0].frames, 30);
    EXPECT_NEAR(streams[0].duration, 1.2, 0.001);
    EXPECT_EQ(DecodeErrors(dir / "dummy.avi"), "");
    EXPECT_EQ(JsonValue(run.out, "audioBytes", run.out.find("]")), "230400");  // 1.2 s of 48 kHz stereo
}

// --verbose names each stream's filters and reports the sample queues'
// levels; --no-queue leaves the queues out.
TEST_F(RecordInteropTest, VerboseReportsTheQueues)
{
    const ToolRun run = Record(dir, "--verbose --json --frames 25 --video 64x48@25 q.avi");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("video: test video source -> sample queue -> AVI multiplexer"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("video queue: 25 samples, 20 buffers"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("audio queue: 10 samples, 20 buffers"), std::string::npos) << run.err;
    const size_t queues = run.out.find("\"queues\": [");
    ASSERT_NE(queues, std::string::npos) << run.out;
    EXPECT_EQ(JsonValue(run.out, "stream", queues), "video");
    EXPECT_EQ(JsonValue(run.out, "samples", queues), "25");

    const ToolRun plain = Record(dir, "--verbose --json --no-queue --frames 25 --video 64x48@25 p.avi");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("\"queues\""), std::string::npos) << plain.out;
    EXPECT_NE(plain.err.find("video: test video source -> AVI multiplexer"), std::string::npos) << plain.err;
    EXPECT_EQ(Probe(dir / "p.avi").at(0).frames, 25);
}

// Options the tool cannot honour are usage errors: exit 2, one line naming
// the problem, and no file.
TEST_F(RecordInteropTest, UsageErrorsExitTwo)
{
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--split-size 1499999999", "1500000000"},
        {"--split-size lots", "--split-size"},
        {"--interleave sometimes", "--interleave"},
        {"--format rgb32", "--format"},
        {"--frames 0", "--frames"},
        {"--frames 10 --duration 1", "not both"},
        {"--duration -1", "--duration"},
        {"--video 320", "--video"},
        {"--video 321x240 --format yuy2", "even"},
        {"--audio 48000", "--audio"},
        {"--audio 0:2", "--audio"},
        {"--audio 48000:2 --no-audio", "not both"},
        {"--replay clip.avi --video 320x240", "replay"},
        {"--replay", "needs a value"},
        {"--loud", "unknown option"},
        {"take.mp4", ".avi"},
        {"one.avi two.avi", "one output"},
        {"--wav take.mp3", ".wav"},
        {"--wav take.wav --no-audio", "--no-audio"},
        {"--disk-buffer", "needs a value"},
        {"--snapshot-every 1", "SECONDS and a directory"},
        {"--snapshot-every soon shots", "--snapshot-every"},
        {"--snapshot-every 1 a --snapshot-every 2 b", "once"},
        {"--source camera", "--source"},
        {"--source dummy --format yuy2", "RGB24"},
        {"--source dummy --replay clip.avi", "not both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = Record(dir, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out")) << "nothing is written on a usage error";
    }
}

// Failures exit 1 with one line saying why, and leave no file behind.
TEST_F(RecordInteropTest, FailuresExitOne)
{
    tarntest::WriteFileBytes(dir / "noise.avi", std::vector<unsigned char>(5000, 0x5A));
    MakeMedia("voice.wav.avi", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.2 -c:a pcm_s16le");
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--replay missing.avi rec.avi", "no such file"},
        {"--replay noise.avi rec.avi", "noise.avi"},
        {"nowhere/rec.avi", "nowhere"},
        {"--wav nowhere/rec.wav rec.avi", "nowhere"},
        {"--disk-buffer nowhere rec.avi", "nowhere"},
        {"--snapshot-every 1 shots --replay voice.wav.avi rec.avi", "video stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = Record(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "rec.avi"));
    }
}

// On a terminal the tool shows a progress line with the writer's counts, the
// current file and the rate.
TEST_F(RecordInteropTest, ProgressLineOnATerminal)
{
    if (!tarntest::HaveProgram("script"))
        GTEST_SKIP() << "script (util-linux) not installed";
    std::string out;
    const std::string command = "cd " + ShellQuote(dir.path()) + " && script -qfec " +
                                ShellQuote(ShellQuote(tarntest::ToolPath()) + " record --real-time --duration 0.8 live.avi") +
                                " /dev/null </dev/null";
    ASSERT_EQ(tarntest::RunCommand(command, &out), 0) << out;
    EXPECT_NE(out.find('\r'), std::string::npos) << out;
    EXPECT_NE(out.find("received"), std::string::npos) << out;
    EXPECT_NE(out.find("written"), std::string::npos) << out;
    EXPECT_NE(out.find("live.avi  "), std::string::npos) << out;
    EXPECT_NE(out.find("MB/s"), std::string::npos) << out;
    // The level meter: the test tone's peak of 8000 is 12.2 dB below full scale.
    EXPECT_NE(out.find("audio -12.2 dB"), std::string::npos) << out;
    EXPECT_NE(out.find("finished live.avi"), std::string::npos) << out;

    // --quiet silences it, terminal or not.
    out.clear();
    const std::string quiet = "cd " + ShellQuote(dir.path()) + " && script -qfec " +
                              ShellQuote(ShellQuote(tarntest::ToolPath()) + " record --quiet --real-time --duration 0.6 q.avi") +
                              " /dev/null </dev/null";
    ASSERT_EQ(tarntest::RunCommand(quiet, &out), 0) << out;
    EXPECT_EQ(out.find("received"), std::string::npos) << out;
    EXPECT_EQ(out.find("finished"), std::string::npos) << out;
}

// An interrupt (Ctrl-C) ends a live recording with a complete file.
TEST_F(RecordInteropTest, InterruptFinishesTheFile)
{
    const std::string tool = tarntest::ToolPath();
    const std::filesystem::path take = dir / "live.avi";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.str().c_str()) != 0)
            _exit(100);
        execl(tool.c_str(), tool.c_str(), "record", "--quiet", "--real-time", "--duration", "60", "live.avi",
              static_cast<char*>(nullptr));
        _exit(101);
    }
    // Wait until chunks have reached the disk (the writer's first cache
    // block), so the interrupt comes in the middle of the recording.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline &&
           !(std::filesystem::exists(take, ec) && std::filesystem::file_size(take, ec) >= (1u << 20)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(std::filesystem::file_size(take, ec), 1u << 20);
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the interrupt must not kill the recording";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<ProbedStream> streams = Probe(take);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_GT(streams[0].frames, 0);
    EXPECT_LT(streams[0].frames, 25 * 60);
    EXPECT_EQ(DecodeErrors(take), "");
}

}  // namespace
