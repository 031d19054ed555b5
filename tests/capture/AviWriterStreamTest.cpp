// The AVI writer's chunk stream parser: the multiplexer's file written through
// the input pin's IStream in full interleaving mode, cut back into chunks
// whatever the boundaries of the writes. Positions are checked through
// "ix00" index chunks, whose entries mark a queued chunk as a key frame only
// when it was queued with the position the entry names.
#include <gtest/gtest.h>

#include <cstring>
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

void Put32(std::vector<BYTE>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<BYTE>(x >> (8 * i)));
}

void Append(std::vector<BYTE>& to, const std::vector<BYTE>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// A chunk as it lies in a file: with its pad byte when the payload is odd.
std::vector<BYTE> Padded(std::vector<BYTE> chunk)
{
    if (chunk.size() & 1)
        chunk.push_back(0xEE);
    return chunk;
}

// A standard index chunk of stream 0 whose entries point at the chunks whose
// headers lie at these positions of the multiplexer's stream.
std::vector<BYTE> Ix00(const std::vector<LONGLONG>& headers, LONGLONG base = 0, bool keyFrames = true)
{
    std::vector<BYTE> v;
    v.insert(v.end(), {'i', 'x', '0', '0'});
    Put32(v, static_cast<uint32_t>(24 + 8 * headers.size()));
    v.insert(v.end(), {2, 0, 0, 1});  // longs per entry, subtype, type
    Put32(v, static_cast<uint32_t>(headers.size()));
    v.insert(v.end(), {'0', '0', 'd', 'c'});
    Put32(v, static_cast<uint32_t>(base));
    Put32(v, static_cast<uint32_t>(static_cast<ULONGLONG>(base) >> 32));
    Put32(v, 0);
    for (LONGLONG h : headers) {
        Put32(v, static_cast<uint32_t>(h + 8 - base));
        Put32(v, keyFrames ? 100u : 0x80000000u | 100u);
    }
    return v;
}

struct Written {
    std::string id;
    std::vector<uint8_t> payload;
    uint32_t flags;
};

// Every chunk of a finished file, in index order.
std::vector<Written> ReadBack(const std::filesystem::path& path)
{
    AviFile avi;
    std::string error;
    EXPECT_TRUE(avi.Load(path, &error)) << error;
    std::vector<Written> out;
    EXPECT_EQ(avi.index.size(), avi.chunks.size());
    for (size_t i = 0; i < avi.chunks.size() && i < avi.index.size(); ++i)
        out.push_back({avi.chunks[i].id, avi.payload(avi.chunks[i]), avi.index[i].flags});
    return out;
}

std::vector<uint8_t> PayloadOf(const std::vector<BYTE>& chunk)
{
    uint32_t size;
    std::memcpy(&size, chunk.data() + 4, 4);
    return std::vector<uint8_t>(chunk.begin() + 8, chunk.begin() + 8 + size);
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig = std::make_unique<AviWriterRig>(dir / "take.avi",
                                             std::vector<avitest::OwnedType>{avitest::Yuy2Type(16, 8), avitest::PcmType()},
                                             INTERLEAVE_FULL);
        ASSERT_EQ(rig->Run(), S_OK);
        stream = rig->mux->output.Stream();
        ASSERT_TRUE(stream);
    }
    // A write without a seek before it.
    void WriteOn(const std::vector<BYTE>& bytes)
    {
        ULONG n = 0;
        ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n), S_OK);
        ASSERT_EQ(n, bytes.size());
    }
    void WriteAt(LONGLONG position, const std::vector<BYTE>& bytes) { ASSERT_EQ(rig->WriteAt(position, bytes), S_OK); }
    std::vector<Written> Finish()
    {
        stream.Reset();
        rig->Close();
        return ReadBack(dir / "take.avi");
    }

    tarntest::TempDir dir;
    std::unique_ptr<AviWriterRig> rig;
    ComPtr<IStream> stream;
};

// (Video chunks wait in the queue while the audio stream has delivered
// nothing, so the index chunk finds them there.)
TEST_F(ParserTest, TwoWholeChunksInOneWriteAreQueuedWithTheirPositions)
{
    std::vector<BYTE> a = MakeChunk("00dc", 101, 1), b = MakeChunk("00dc", 51, 2), bytes;
    Append(bytes, Padded(a));
    Append(bytes, Padded(b));
    WriteAt(1000, bytes);
    WriteAt(5000, Ix00({1000, 1110}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
    EXPECT_EQ(got[0].flags, 0x10u);
    EXPECT_EQ(got[1].payload, PayloadOf(b));
    EXPECT_EQ(got[1].flags, 0x10u) << "the second chunk sits at streamPos + the first chunk's even length";
}

TEST_F(ParserTest, AChunkEndingInTheNextWriteKeepsThePositionOfItsHeader)
{
    std::vector<BYTE> a = MakeChunk("00dc", 600, 3);
    WriteAt(200, std::vector<BYTE>(a.begin(), a.begin() + 300));
    WriteAt(500, std::vector<BYTE>(a.begin() + 300, a.end()));
    WriteAt(900, Ix00({200}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
    EXPECT_EQ(got[0].flags, 0x10u);
}

struct SplitCase {
    std::vector<size_t> pieces;  // sizes of the writes the chunk is cut into (the rest in one more)
};

class HeaderSplitTest : public ParserTest, public ::testing::WithParamInterface<SplitCase> {};

// Given one chunk cut into writes anywhere (inside the header too), it is
// reassembled and keeps the position of its first byte.
TEST_P(HeaderSplitTest, AHeaderSplitOverWritesIsReassembled)
{
    std::vector<BYTE> a = MakeChunk("00dc", 40, 4);
    LONGLONG at = 64;
    size_t done = 0;
    for (size_t n : GetParam().pieces) {
        WriteAt(at + static_cast<LONGLONG>(done), std::vector<BYTE>(a.begin() + done, a.begin() + done + n));
        done += n;
    }
    WriteAt(at + static_cast<LONGLONG>(done), std::vector<BYTE>(a.begin() + done, a.end()));
    WriteAt(4096, Ix00({at}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
    EXPECT_EQ(got[0].flags, 0x10u);
}

const SplitCase kSplitCases[] = {
    {{5}}, {{1}}, {{4}}, {{7}}, {{8}}, {{3, 2}}, {{1, 1, 1, 1, 1, 1, 1}}, {{2, 9}},
};
INSTANTIATE_TEST_SUITE_P(Pieces, HeaderSplitTest, ::testing::ValuesIn(kSplitCases));

TEST_F(ParserTest, BytesBeforeTheFirstChunkIdAreSkipped)
{
    std::vector<BYTE> bytes = {'x', 'y', 0, 0, '0', '0', 'd', 'x', 1, 2, 3, 4, 5};
    std::vector<BYTE> a = MakeChunk("00dc", 32, 5);
    Append(bytes, a);
    WriteAt(100, bytes);
    WriteAt(1000, Ix00({113}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "00dc");
    EXPECT_EQ(got[0].payload, PayloadOf(a));
    EXPECT_EQ(got[0].flags, 0x10u);
}

TEST_F(ParserTest, AWriteStartingWithAChunkIdDropsThePendingChunk)
{
    std::vector<BYTE> a = MakeChunk("00dc", 300, 6), b = MakeChunk("01wb", 20, 7);
    WriteAt(0, std::vector<BYTE>(a.begin(), a.begin() + 100));
    WriteOn(b);  // no seek: a new chunk starts here
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "01wb");
    EXPECT_EQ(got[0].payload, PayloadOf(b));
}

TEST_F(ParserTest, AWriteElsewhereDropsThePendingChunkAndIsReadOnItsOwn)
{
    std::vector<BYTE> a = MakeChunk("00dc", 300, 6), b = MakeChunk("00dc", 20, 7);
    WriteAt(0, std::vector<BYTE>(a.begin(), a.begin() + 100));
    WriteAt(7000, b);
    // The rest of a, too late: its bytes do not start a chunk.
    WriteAt(100, std::vector<BYTE>(a.begin() + 100, a.end()));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, PayloadOf(b));
}

// A write that goes on exactly where a chunk stopped is its continuation,
// even when its first bytes look like a chunk id.
TEST_F(ParserTest, AContinuationThatLooksLikeAChunkIdStillContinues)
{
    std::vector<BYTE> a = MakeChunk("00dc", 64, 8);
    std::memcpy(a.data() + 40, "01wb", 4);
    WriteAt(0, std::vector<BYTE>(a.begin(), a.begin() + 40));
    WriteAt(40, std::vector<BYTE>(a.begin() + 40, a.end()));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
}

TEST_F(ParserTest, StreamNumbersBeyondTheStreamsAreNoChunkStarts)
{
    std::vector<BYTE> bytes = MakeChunk("02dc", 4, 9);  // a third stream that does not exist
    std::vector<BYTE> a = MakeChunk("00dc", 16, 10);
    Append(bytes, a);
    WriteAt(0, bytes);
    WriteAt(500, Ix00({12}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "00dc");
    EXPECT_EQ(got[0].flags, 0x10u);
}

TEST_F(ParserTest, ASizeFieldBeyondAnyChunkIsNoChunkStart)
{
    std::vector<BYTE> bytes = {'0', '0', 'd', 'c', 0xFF, 0xFF, 0xFF, 0x7F};
    std::vector<BYTE> a = MakeChunk("01wb", 16, 11);
    Append(bytes, a);
    WriteAt(0, bytes);
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "01wb");
    EXPECT_EQ(got[0].payload, PayloadOf(a));
}

// Index chunks inside a write neither end it nor lose what follows.
TEST_F(ParserTest, ChunksAfterAnIndexChunkInTheSameWriteAreKept)
{
    std::vector<BYTE> a = MakeChunk("00dc", 10, 12), b = MakeChunk("00dc", 10, 13), bytes;
    Append(bytes, a);
    Append(bytes, Ix00({0}));
    const LONGLONG bAt = static_cast<LONGLONG>(bytes.size());
    Append(bytes, b);
    WriteAt(0, bytes);
    WriteAt(10000, Ix00({bAt}));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
    EXPECT_EQ(got[0].flags, 0x10u);
    EXPECT_EQ(got[1].payload, PayloadOf(b));
    EXPECT_EQ(got[1].flags, 0x10u);
}

// Uncompressed video and audio are key frames only, whether or not an index
// chunk comes in time to say so; compressed video waits for one.
TEST_F(ParserTest, ChunksOfKeyFrameOnlyKindsAreMarkedWithoutAnIndex)
{
    std::vector<BYTE> bytes;
    Append(bytes, MakeChunk("00dc", 10, 20));
    Append(bytes, MakeChunk("00db", 10, 21));
    Append(bytes, MakeChunk("01wb", 12, 22));
    WriteAt(0, bytes);
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 3u);
    for (const Written& w : got)
        EXPECT_EQ(w.flags, w.id == "00dc" ? 0u : 0x10u) << w.id;
}

TEST_F(ParserTest, AnIndexEntryWithoutTheKeyBitMarksNothing)
{
    std::vector<BYTE> a = MakeChunk("00dc", 10, 12);
    WriteAt(0, a);
    WriteAt(100, Ix00({0}, 0, false));
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, 0u);
}

// The entries of idx1 hold chunk ids: an idx1 over several writes must not
// come back as chunks.
TEST_F(ParserTest, AnIdx1OverSeveralWritesIsNotReadAsChunks)
{
    std::vector<BYTE> a = MakeChunk("00dc", 10, 15), idx1 = {'i', 'd', 'x', '1'};
    Put32(idx1, 16 * 8);
    for (int i = 0; i < 8; ++i) {
        idx1.insert(idx1.end(), {'0', '0', 'd', 'c'});
        Put32(idx1, 0x10);
        Put32(idx1, 4);
        Put32(idx1, 10);
    }
    WriteAt(0, a);
    LONGLONG at = static_cast<LONGLONG>(a.size());
    for (size_t done = 0; done < idx1.size(); done += 16) {
        WriteAt(at, std::vector<BYTE>(idx1.begin() + done, idx1.begin() + std::min(done + 16, idx1.size())));
        at += 16;
    }
    std::vector<Written> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, PayloadOf(a));
}

class NonFullModeTest : public ::testing::TestWithParam<InterleavingMode> {};

TEST_P(NonFullModeTest, WritesAreIgnored)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(16, 8), avitest::PcmType()}, GetParam());
    ASSERT_EQ(rig.Run(), S_OK);
    std::vector<BYTE> bytes = MakeChunk("00dc", 10);
    Append(bytes, MakeChunk("01wb", 10));
    ULONG n = 0;
    EXPECT_EQ(rig.WriteAt(0, bytes.data(), bytes.size(), &n), S_OK);
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(rig.writer->FileForTesting().queuedBytes(), 0u);
    rig.Close();
    EXPECT_TRUE(ReadBack(dir / "take.avi").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, NonFullModeTest,
                         ::testing::Values(INTERLEAVE_NONE, INTERLEAVE_CAPTURE, INTERLEAVE_NONE_BUFFERED));

// ---- A whole multiplexer file --------------------------------------------------------

// The byte stream of an AVI file as a multiplexer writes it: RIFF, a header
// list whose fields hold ids and text, movi with chunks of two streams and a
// standard index every few video chunks, idx1 at the end.
struct MuxStream {
    std::vector<BYTE> bytes;
    std::vector<std::vector<BYTE>> video, audio;  // the chunks as made (without pad bytes)
    size_t headerBytes = 0;
};

MuxStream MakeMuxStream(uint32_t seed, int videoChunks)
{
    std::mt19937 random(seed);
    MuxStream s;
    std::vector<BYTE>& b = s.bytes;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    Put32(b, 0);  // patched at the end, as a multiplexer does
    b.insert(b.end(), {'A', 'V', 'I', ' '});
    std::vector<BYTE> hdrl = {'h', 'd', 'r', 'l'};
    // Fields that would read as chunk starts if the header were scanned.
    for (const char* text : {"00dc", "\x10\0\0\0", "01wb", "\x04\0\0\0", "ix00", "\x08\0\0\0", "ideo", " str"})
        hdrl.insert(hdrl.end(), text, text + 4);
    hdrl.resize(200, 0);
    b.insert(b.end(), {'L', 'I', 'S', 'T'});
    Put32(b, static_cast<uint32_t>(hdrl.size()));
    Append(b, hdrl);
    b.insert(b.end(), {'J', 'U', 'N', 'K'});
    Put32(b, 64);
    b.resize(b.size() + 64, 0);
    b.insert(b.end(), {'L', 'I', 'S', 'T'});
    Put32(b, 0);
    b.insert(b.end(), {'m', 'o', 'v', 'i'});
    s.headerBytes = b.size();

    std::vector<LONGLONG> sinceIndex;
    std::vector<std::vector<BYTE>> entries;
    for (int i = 0; i < videoChunks; ++i) {
        std::vector<BYTE> v = MakeChunk("00dc", 100 + random() % 900, seed * 1000 + i);
        sinceIndex.push_back(static_cast<LONGLONG>(b.size()));
        Append(b, Padded(v));
        s.video.push_back(v);
        if (random() % 2) {
            std::vector<BYTE> a = MakeChunk("01wb", 4 * (10 + random() % 200), seed * 1000 + 500 + i);
            Append(b, a);
            s.audio.push_back(a);
        }
        if (sinceIndex.size() == 4 || i + 1 == videoChunks) {
            Append(b, Ix00(sinceIndex));
            sinceIndex.clear();
        }
    }
    b.insert(b.end(), {'i', 'd', 'x', '1'});
    Put32(b, static_cast<uint32_t>(16 * (s.video.size() + s.audio.size())));
    for (size_t i = 0; i < s.video.size() + s.audio.size(); ++i) {
        const char* id = i % 3 ? "01wb" : "00dc";
        b.insert(b.end(), id, id + 4);
        Put32(b, 0x10);
        Put32(b, static_cast<uint32_t>(4 + 16 * i));
        Put32(b, 16);
    }
    return s;
}

struct WholeCase {
    uint32_t seed;
    size_t maxPiece;
};

class WholeStreamTest : public ::testing::TestWithParam<WholeCase> {};

// Given a multiplexer file cut into writes of random sizes, each at its own
// seek, and the header rewritten at the end: every chunk of both streams is
// written once, in order, with its payload, and every video chunk carries
// the key mark its index chunk gave it.
TEST_P(WholeStreamTest, EveryChunkComesThroughWhateverTheWrites)
{
    const WholeCase& c = GetParam();
    MuxStream mux = MakeMuxStream(c.seed, 30);
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(16, 8), avitest::PcmType()}, INTERLEAVE_FULL);
    ASSERT_EQ(rig.Run(), S_OK);
    std::mt19937 random(c.seed);
    for (size_t done = 0; done < mux.bytes.size();) {
        size_t n = std::min(mux.bytes.size() - done, 1 + random() % c.maxPiece);
        ASSERT_EQ(rig.WriteAt(static_cast<LONGLONG>(done), mux.bytes.data() + done, n), S_OK);
        done += n;
    }
    ASSERT_EQ(rig.WriteAt(0, mux.bytes.data(), mux.headerBytes), S_OK);
    rig.Close();

    AviFile avi;
    std::string error;
    ASSERT_TRUE(avi.Load(dir / "take.avi", &error)) << error;
    std::vector<std::vector<uint8_t>> video = Payloads(avi, 0), audio = Payloads(avi, 1);
    ASSERT_EQ(video.size(), mux.video.size());
    ASSERT_EQ(audio.size(), mux.audio.size());
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i], PayloadOf(mux.video[i])) << "video " << i;
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(audio[i], PayloadOf(mux.audio[i])) << "audio " << i;
    for (size_t i = 0; i < avi.index.size(); ++i)
        if (avi.index[i].id == "00dc") {
            EXPECT_EQ(avi.index[i].flags, 0x10u) << i;
        }
}

const WholeCase kWholeCases[] = {{1, 3}, {2, 13}, {3, 64}, {4, 700}, {5, 5000}, {6, 100000}};
INSTANTIATE_TEST_SUITE_P(Writes, WholeStreamTest, ::testing::ValuesIn(kWholeCases));

}  // namespace
