// Splitting a recording into numbered files, the bound of the 32-bit fields,
// and the end of a recording keeping every chunk it received. The split size
// is scaled down through the writer's test seam, so a chain of files takes
// kilobytes instead of gigabytes; each piece is read back with our reader and
// with ffprobe, and the pieces together must hold every chunk once, in order.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/capture/AviWriterRig.h"
#include "tests/support/AviReader.h"

using namespace aviwritertest;
using avitest::MakeChunk;
using tarntest::AviFile;

namespace {

constexpr size_t kFrameBytes = 64 * 48 * 2;   // YUY2 64 x 48
constexpr size_t kAudioBytes = 38400;          // 0.2 s of 48 kHz 16-bit stereo

std::vector<BYTE> Frame(uint32_t i) { return MakeChunk("00dc", kFrameBytes, i); }
std::vector<BYTE> Audio(uint32_t i) { return MakeChunk("01wb", kAudioBytes, 1000 + i); }
std::vector<uint8_t> Payload(const std::vector<BYTE>& chunk) { return std::vector<uint8_t>(chunk.begin() + 8, chunk.end()); }

std::filesystem::path Piece(const tarntest::TempDir& dir, int n)
{
    if (n == 0)
        return dir / "take.avi";
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "take-%02d.avi", n);
    return dir / suffix;
}

// Every file of the chain, in order, until one is missing.
std::vector<std::filesystem::path> Pieces(const tarntest::TempDir& dir)
{
    std::vector<std::filesystem::path> out;
    for (int n = 0; std::filesystem::exists(Piece(dir, n)); ++n)
        out.push_back(Piece(dir, n));
    return out;
}

struct Chain {
    std::vector<std::vector<uint8_t>> video;  // every video payload, across the pieces
    std::vector<uint8_t> audio;               // every audio byte, across the pieces
    std::vector<size_t> framesPerPiece;
};

// Reads each piece (ours and ffprobe's reading) and joins their streams.
Chain ReadChain(const std::vector<std::filesystem::path>& pieces, size_t streams)
{
    Chain chain;
    const bool probe = tarntest::HaveProgram("ffprobe");
    for (const auto& path : pieces) {
        SCOPED_TRACE(path.string());
        AviFile avi;
        std::string error;
        EXPECT_TRUE(avi.Load(path, &error)) << error;
        EXPECT_EQ(avi.streams.size(), streams);
        EXPECT_EQ(avi.index.size(), avi.chunks.size());
        std::vector<std::vector<uint8_t>> video = Payloads(avi, 0);
        chain.framesPerPiece.push_back(video.size());
        EXPECT_EQ(avi.main.totalFrames, video.size());
        chain.video.insert(chain.video.end(), video.begin(), video.end());
        if (streams > 1)
            for (const auto& a : Payloads(avi, 1))
                chain.audio.insert(chain.audio.end(), a.begin(), a.end());
        if (probe) {
            Probed p = Probe(path);
            EXPECT_EQ(p.status, 0) << p.output;
            EXPECT_EQ(p.types.size(), streams) << p.output;
            if (!p.frames.empty()) {
                EXPECT_EQ(p.frames[0], static_cast<long>(video.size())) << p.output;
            }
        }
    }
    return chain;
}

std::vector<std::vector<uint8_t>> FramePayloads(uint32_t count)
{
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(Payload(Frame(i)));
    return out;
}

std::vector<std::filesystem::path> Names(AviWriterRig& rig) { return rig.callback.Names(); }

TEST(AviWriterSplit, AOneStreamRecordingBecomesAChainOfCompleteFiles)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    rig.writer->SetSplitSizeForTesting(20000);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_EQ(rig.Push(Frame(i), true), S_OK);
    rig.Close();

    std::vector<std::filesystem::path> pieces = Pieces(dir);
    ASSERT_EQ(pieces.size(), 5u);
    Chain chain = ReadChain(pieces, 1);
    // More than 20,000 chunk bytes after four frames: the fifth opens the
    // next file.
    EXPECT_EQ(chain.framesPerPiece, std::vector<size_t>(5, 4));
    EXPECT_EQ(chain.video, FramePayloads(20));
    EXPECT_EQ(Names(rig), pieces) << "once per file, in order, with the full name";
}

// Given key chunks, the sample path splits only at one.
TEST(AviWriterSplit, TheSamplePathWaitsForAKeyChunk)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    rig.writer->SetSplitSizeForTesting(20000);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 0; i < 12; ++i)
        ASSERT_EQ(rig.Push(Frame(i), i % 6 == 0), S_OK);
    rig.Close();
    Chain chain = ReadChain(Pieces(dir), 1);
    EXPECT_EQ(chain.framesPerPiece, (std::vector<size_t>{6, 6}));
    EXPECT_EQ(chain.video, FramePayloads(12));
    AviFile second;
    std::string error;
    ASSERT_TRUE(second.Load(Piece(dir, 1), &error)) << error;
    EXPECT_EQ(second.index.at(0).flags, 0x10u) << "each piece starts at a key frame";
}

TEST(AviWriterSplit, SetFileNameResetsTheSplitSize)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    rig.writer->SetSplitSizeForTesting(1000);
    ASSERT_EQ(rig.writer->SetFileName((dir / "take.avi").u16string().c_str(), nullptr), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(rig.Push(Frame(i), true), S_OK);
    rig.Close();
    EXPECT_EQ(Pieces(dir).size(), 1u);
}

enum class Path { Samples, ByteStream };

class TwoStreamSplitTest : public ::testing::TestWithParam<Path> {};

// Given video and audio through either path, split into pieces: every video
// frame and every audio byte lands in exactly one piece, in order; audio cut
// at a piece's end goes on in the next.
TEST_P(TwoStreamSplitTest, NoChunkIsLostOrRepeatedAcrossPieces)
{
    tarntest::TempDir dir;
    const bool bytes = GetParam() == Path::ByteStream;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48), avitest::PcmType()},
                     bytes ? INTERLEAVE_FULL : INTERLEAVE_CAPTURE);
    rig.writer->SetSplitSizeForTesting(60000);
    ASSERT_EQ(rig.Run(), S_OK);
    // Five frames (0.2 s) for each audio chunk, audio first: the way a
    // capture interleaves them.
    std::vector<BYTE> stream;
    std::vector<uint8_t> audioSent;
    for (uint32_t k = 0; k < 8; ++k) {
        std::vector<BYTE> a = Audio(k);
        audioSent.insert(audioSent.end(), a.begin() + 8, a.end());
        if (bytes)
            stream.insert(stream.end(), a.begin(), a.end());
        else
            ASSERT_EQ(rig.Push(a, true), S_OK);
        for (uint32_t f = 5 * k; f < 5 * k + 5; ++f) {
            std::vector<BYTE> v = Frame(f);
            if (bytes)
                stream.insert(stream.end(), v.begin(), v.end());
            else
                ASSERT_EQ(rig.Push(v, true), S_OK);
        }
    }
    if (bytes) {
        std::mt19937 random(7);
        for (size_t done = 0; done < stream.size();) {
            size_t n = std::min(stream.size() - done, 1 + random() % 20000);
            ASSERT_EQ(rig.WriteAt(static_cast<LONGLONG>(done), stream.data() + done, n), S_OK);
            done += n;
        }
    }
    rig.Close();

    std::vector<std::filesystem::path> pieces = Pieces(dir);
    ASSERT_GE(pieces.size(), 3u);
    Chain chain = ReadChain(pieces, 2);
    EXPECT_EQ(chain.video, FramePayloads(40));
    EXPECT_EQ(chain.audio == audioSent, true) << "audio bytes " << chain.audio.size() << " of " << audioSent.size();
    EXPECT_EQ(Names(rig), pieces);
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoStreamSplitTest, ::testing::Values(Path::Samples, Path::ByteStream),
                         [](const auto& tested) { return tested.param == Path::Samples ? "Samples" : "ByteStream"; });

// Whatever SetMaxFileSize allows, a file never grows past what its 32-bit
// sizes and offsets can describe (scaled down here through the seam).
TEST(AviWriterSplit, TheFileLimitSplitsWhateverTheMaximumSize)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48), avitest::PcmType()});
    ASSERT_EQ(rig.writer->SetMaxFileSize(LLONG_MAX), S_OK);
    constexpr ULONGLONG kLimit = 150000;
    rig.writer->SetFileLimitForTesting(kLimit);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t k = 0; k < 10; ++k) {
        ASSERT_EQ(rig.Push(Audio(k), true), S_OK);
        for (uint32_t f = 5 * k; f < 5 * k + 5; ++f)
            ASSERT_EQ(rig.Push(Frame(f), f % 10 == 0), S_OK);
    }
    rig.Close();
    std::vector<std::filesystem::path> pieces = Pieces(dir);
    ASSERT_GE(pieces.size(), 3u);
    for (const auto& path : pieces)
        EXPECT_LE(std::filesystem::file_size(path), kLimit) << path;
    Chain chain = ReadChain(pieces, 2);
    EXPECT_EQ(chain.video, FramePayloads(50));
    EXPECT_EQ(chain.audio.size(), 10 * kAudioBytes);
}

// A split file that cannot be created: the recording goes on without a
// file, and a later pause does not open (and so delete) the first file again.
TEST(AviWriterSplit, ASplitFileThatCannotBeCreatedKeepsTheFinishedOnes)
{
    tarntest::TempDir dir;
    std::filesystem::create_directory(dir / "take-01.avi");
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    rig.writer->SetSplitSizeForTesting(20000);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(rig.Push(Frame(i), true), S_OK);
    EXPECT_GE(rig.graph.CountEvents(EC_ERRORABORT), 1);
    LONGLONG written = -1;
    rig.writer->GetStatus(nullptr, &written);
    EXPECT_EQ(written, 0);
    ASSERT_EQ(rig.Stop(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_EQ(rig.Push(Frame(8), true), S_OK);
    rig.Close();
    Chain chain = ReadChain({dir / "take.avi"}, 1);
    EXPECT_EQ(chain.video, FramePayloads(4));
    EXPECT_EQ(Names(rig), std::vector<std::filesystem::path>{dir / "take.avi"});
}

struct TailCase {
    const char* name;
    uint32_t audioChunks;  // audio delivered before the video stops; then none
    uint32_t frames;
};

class RecordingEndTest : public ::testing::TestWithParam<TailCase> {};

// Given audio that stops early or never comes, the recording still holds
// every video frame it received, in order, and plays.
TEST_P(RecordingEndTest, EveryVideoChunkReceivedIsKept)
{
    const TailCase& c = GetParam();
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48), avitest::PcmType()});
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t k = 0; k < c.audioChunks; ++k)
        ASSERT_EQ(rig.Push(Audio(k), true), S_OK);
    for (uint32_t f = 0; f < c.frames; ++f)
        ASSERT_EQ(rig.Push(Frame(f), true), S_OK);
    rig.Close();
    Chain chain = ReadChain({dir / "take.avi"}, 2);
    EXPECT_EQ(chain.video, FramePayloads(c.frames));
    EXPECT_EQ(chain.audio.size(), c.audioChunks * kAudioBytes);
}

const TailCase kTailCases[] = {
    {"AudioStopsEarly", 1, 30},
    {"AudioNeverComes", 0, 30},
    {"AudioCoversTheVideo", 6, 30},  // 1.2 s of each: N frames in, N frames out
};
INSTANTIATE_TEST_SUITE_P(Ends, RecordingEndTest, ::testing::ValuesIn(kTailCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
