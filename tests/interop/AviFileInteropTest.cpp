// Files written by the AVI file object, read by tools nobody here wrote:
// ffprobe must see the streams, frame counts and durations we wrote, and
// ffmpeg must decode every frame without a complaint.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriterThread.h"
#include "platform/win32/Files.h"
#include "tests/capture/AviTestMedia.h"
#include "tests/support/AviReader.h"
#include "tests/support/Ffprobe.h"
#include "tests/support/TestSupport.h"

using namespace avitest;

namespace {

struct ProbedStream {
    std::string codecType;
    std::string codecName;
    long frames = -1;       // decoded (video) or packets read
    long headerFrames = -1;  // as the stream header counts them (audio: samples)
    double duration = -1;   // unknown for PCM audio in AVI, even in ffmpeg's own files
};

std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::vector<ProbedStream> Probe(const std::filesystem::path& path)
{
    std::vector<ProbedStream> streams;
    for (const tarntest::ProbeFields& fields : tarntest::ProbeStreams(
             path, "-count_frames -show_entries stream=codec_type,codec_name,nb_read_frames,nb_frames,duration")) {
        ProbedStream s;
        s.codecType = tarntest::ProbeText(fields, "codec_type");
        s.codecName = tarntest::ProbeText(fields, "codec_name");
        s.frames = static_cast<long>(tarntest::ProbeNumber(fields, "nb_read_frames"));
        s.headerFrames = static_cast<long>(tarntest::ProbeNumber(fields, "nb_frames"));
        s.duration = tarntest::ProbeNumber(fields, "duration");
        streams.push_back(s);
    }
    return streams;
}

// The container's duration in seconds, -1 when unknown.
double FormatDuration(const std::filesystem::path& path)
{
    std::string out;
    tarntest::RunCommand("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + Quote(path) +
                             " 2>/dev/null",
                         &out);
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

// Whatever ffmpeg reports while decoding the whole file.
std::string DecodeErrors(const std::filesystem::path& path)
{
    std::string out;
    tarntest::RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1", &out);
    return out;
}

class AviInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tarntest::HaveProgram("ffprobe") || !tarntest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffprobe/ffmpeg not installed";
        TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 512);
    }
    void TearDown() override { TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 0); }

    std::filesystem::path Path(const std::string& name = "take.avi") const { return dir / name; }

    tarntest::TempDir dir;
    CountingOwner owner;
};

// A raw frame: a gradient that moves with the frame number.
std::vector<BYTE> VideoChunk(const char* id, int width, int height, int bytesPerPixel, int frame)
{
    const size_t size = static_cast<size_t>(width) * height * bytesPerPixel;
    std::vector<BYTE> chunk = MakeChunk(id, size);
    for (size_t i = 0; i < size; ++i)
        chunk[8 + i] = static_cast<BYTE>(i / bytesPerPixel + frame * 3);
    return chunk;
}

// 16-bit stereo PCM: a quiet square wave.
std::vector<BYTE> AudioChunk(const char* id, size_t bytes, size_t offset)
{
    std::vector<BYTE> chunk = MakeChunk(id, bytes);
    for (size_t i = 0; i < bytes; i += 2) {
        int16_t sample = ((offset + i) / 400) % 2 ? 1000 : -1000;
        std::memcpy(&chunk[8 + i], &sample, 2);
    }
    return chunk;
}

TEST_F(AviInteropTest, OneVideoStream)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(64, 48, 400000)}));
        for (int k = 0; k < 10; ++k)
            Write(file, 0, VideoChunk("00dc", 64, 48, 2, k), true);
        file.Finish();
    }
    ASSERT_EQ(owner.errors.load(), 0);
    auto streams = Probe(Path());
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codecType, "video");
    EXPECT_EQ(streams[0].frames, 10);
    EXPECT_NEAR(streams[0].duration, 0.4, 0.001);
    EXPECT_EQ(DecodeErrors(Path()), "");
}

// One second of RGB24 video and PCM audio through the interleaver, the audio
// in 0.2-s chunks.
TEST_F(AviInteropTest, VideoAndAudioInterleaved)
{
    const OwnedType rgb = VideoInfoType(MEDIASUBTYPE_RGB24, 64, 48, 24, BI_RGB, 400000);
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {rgb, PcmType()}));
        size_t audioOffset = 0;
        for (int k = 0; k < 25; ++k) {
            if (k % 5 == 0) {
                Queue(file, 1, AudioChunk("01wb", 38400, audioOffset), 0, true);
                audioOffset += 38400;
            }
            Queue(file, 0, VideoChunk("00db", 64, 48, 3, k), 0, true);
        }
        file.FlushQueues();
        file.Finish();
    }
    ASSERT_EQ(owner.errors.load(), 0);
    auto streams = Probe(Path());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codecType, "video");
    EXPECT_EQ(streams[0].frames, 25);
    EXPECT_NEAR(streams[0].duration, 1.0, 0.001);
    EXPECT_EQ(streams[1].codecType, "audio");
    EXPECT_EQ(streams[1].codecName, "pcm_s16le");
    EXPECT_EQ(streams[1].headerFrames, 48000);  // one second of samples
    EXPECT_EQ(DecodeErrors(Path()), "");
}

// Real DV frames from ffmpeg's own encoder, split into chunks of 144,000 bytes.
std::vector<std::vector<BYTE>> DvFrames(const std::filesystem::path& dir, bool withAudio, const char* id)
{
    const std::filesystem::path dv = dir / "source.dv";
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 ";
    if (withAudio)
        command += "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -c:a pcm_s16le ";
    command += "-t 0.4 -c:v dvvideo -pix_fmt yuv420p -f dv " + Quote(dv) + " 2>&1";
    std::string out;
    EXPECT_EQ(tarntest::RunCommand(command, &out), 0) << out;
    std::vector<BYTE> bytes = tarntest::ReadFileBytes(dv);
    std::vector<std::vector<BYTE>> frames;
    const size_t frameBytes = 144000;
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        std::vector<BYTE> chunk = MakeChunk(id, frameBytes);
        std::memcpy(chunk.data() + 8, bytes.data() + at, frameBytes);
        frames.push_back(std::move(chunk));
    }
    return frames;
}

TEST_F(AviInteropTest, InterleavedDvStream)
{
    auto frames = DvFrames(dir.path(), true, "00__");
    ASSERT_EQ(frames.size(), 10u);
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {DvInterleavedType(true)}));
        EXPECT_TRUE(file.dvFlag());
        for (const auto& f : frames)
            Write(file, 0, f, true);
        file.Finish();
    }
    ASSERT_EQ(owner.errors.load(), 0);
    // The DV frames carry their own audio, which the reader shows as a
    // stream of its own.
    auto streams = Probe(Path());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codecType, "video");
    EXPECT_EQ(streams[0].codecName, "dvvideo");
    EXPECT_EQ(streams[0].frames, 10);
    EXPECT_EQ(streams[1].codecType, "audio");
    EXPECT_NEAR(FormatDuration(Path()), 0.4, 0.001);
    EXPECT_EQ(DecodeErrors(Path()), "");
}

// The layout of the worked example (DV video plus PCM) with real DV frames.
TEST_F(AviInteropTest, DvVideoWithPcmAudio)
{
    auto frames = DvFrames(dir.path(), false, "00dc");
    ASSERT_EQ(frames.size(), 10u);
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {DvVideoType(), PcmType()}));
        for (size_t k = 0; k < frames.size(); ++k) {
            Queue(file, 0, frames[k], 0, true);
            if (k % 2 == 1)
                Queue(file, 1, AudioChunk("01wb", 15360, k * 7680), 0, true);  // 0.08 s
        }
        file.FlushQueues();
        file.Finish();
    }
    ASSERT_EQ(owner.errors.load(), 0);
    auto streams = Probe(Path());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codecName, "dvvideo");
    EXPECT_EQ(streams[0].frames, 10);
    EXPECT_NEAR(streams[0].duration, 0.4, 0.001);
    EXPECT_EQ(streams[1].codecType, "audio");
    EXPECT_EQ(streams[1].headerFrames, 19200);  // 0.4 s of samples
    EXPECT_EQ(DecodeErrors(Path()), "");
}

// A recording whose audio stopped early keeps every video frame.
TEST_F(AviInteropTest, AudioStoppingEarlyKeepsEveryVideoFrame)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(64, 48, 400000), PcmType()}));
        Queue(file, 1, AudioChunk("01wb", 38400, 0), 0, true);  // 0.2 s, then nothing
        for (int k = 0; k < 25; ++k)
            Queue(file, 0, VideoChunk("00dc", 64, 48, 2, k), 0, true);
        file.FlushQueues();
        file.Finish();
    }
    auto streams = Probe(Path());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].frames, 25);
    EXPECT_NEAR(streams[0].duration, 1.0, 0.001);
    EXPECT_EQ(DecodeErrors(Path()), "");
}

}  // namespace
