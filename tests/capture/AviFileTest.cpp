// The AVI file object driven directly: header layout, write cache, writer
// thread, interleaver. Files are read back with the independent reader in
// tests/support and compared byte for byte where the layout is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriterThread.h"
#include "platform/kit/MediaType.h"
#include "platform/win32/Files.h"
#include "tests/capture/AviTestMedia.h"
#include "tests/support/AviReader.h"
#include "tests/support/TestSupport.h"

using namespace avitest;
using tarntest::AviFile;

namespace {

// Integer division rounds up because unit - 1 is added first, so an exact multiple stays as it is
// and zero stays zero. With 512-byte sectors, 2056 becomes (2056 + 511) / 512 * 512 = 2560. The
// unit must not be zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Little-endian builder for expected header bytes.
struct Bytes {
    // Grows in file order as the builder calls are chained, so data.size() doubles as the file
    // offset of the next field. The worked example relies on this to check where a list ends.
    std::vector<BYTE> data;
    // The shift brings one byte at a time to the bottom and the cast drops the rest, so 0x810 is
    // appended as 10 08 00 00. The result does not depend on the byte order of the machine that
    // runs the test.
    Bytes& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<BYTE>(v >> (8 * i)));
        return *this;
    }
    Bytes& u16(uint16_t v)
    {
        data.push_back(static_cast<BYTE>(v));
        data.push_back(static_cast<BYTE>(v >> 8));
        return *this;
    }
    // Copies four characters and no terminator, so the argument must hold at least four. A RIFF id
    // is plain text on disk and needs no byte swapping.
    Bytes& cc(const char* fourcc)
    {
        data.insert(data.end(), fourcc, fourcc + 4);
        return *this;
    }
    Bytes& raw(const void* p, size_t n)
    {
        data.insert(data.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
        return *this;
    }
    // Builds the 32-byte text field of a "strn" chunk. The array starts zeroed, so a shorter text
    // is zero-filled to the end. The text may be at most 32 characters, because memcpy takes its
    // length from the text and not from the field.
    Bytes& name(const char* text)
    {
        BYTE field[32] = {};
        std::memcpy(field, text, std::strlen(text));
        return raw(field, 32);
    }
    Bytes& zeros(size_t n)
    {
        data.insert(data.end(), n, 0);
        return *this;
    }
};

class AviFileTest : public ::testing::Test {
protected:
    // Pins the sector size for files below the temporary directory, so the expected reserves and
    // file lengths do not depend on the disk the tests run on. A test that needs another size
    // calls SetSectorSize again before it opens a file.
    void SetUp() override { SetSectorSize(512); }
    void TearDown() override
    {
        // Both hooks outlive a test unless they are cleared here. A fault left in place would
        // carry over into whichever test runs next in the same process.
        TarnSetFileFaultForTesting(nullptr, 0, 0);
        TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 0);
    }

    void SetSectorSize(DWORD bytes) { TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), bytes); }
    std::filesystem::path Path(const std::string& name = "take.avi") const { return dir / name; }

    AviFile Read(const std::string& name = "take.avi")
    {
        // A load failure is reported with EXPECT, so the test goes on with whatever was parsed.
        // Callers that index into chunks or streams therefore check the count with ASSERT first.
        // The writer must have finished the file before this is called, since the header is
        // completed at the end.
        AviFile avi;
        std::string error;
        EXPECT_TRUE(avi.Load(Path(name), &error)) << error;
        return avi;
    }

    tarntest::TempDir dir;
    // Counts the errors the file object reports. Tests pass its address to Open, so it has to
    // outlive the file object; a local file in the test body is destroyed before this fixture is.
    CountingOwner owner;
};

// ---- Layout ------------------------------------------------------------------

// Given DV video 720x576 and 48 kHz stereo PCM on 512-byte sectors, when two
// frames and one audio chunk are written, expect every header byte as laid out.
TEST_F(AviFileTest, WorkedExampleDvAndPcmHeaderBytes)
{
    const OwnedType video = DvVideoType();
    const OwnedType audio = PcmType();
    {
        // The inner scope destroys the file object before the bytes are read back, so nothing can
        // still be writing to the file.
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {video, audio}));
        EXPECT_EQ(file.headerReserve(), 2048u);
        EXPECT_TRUE(file.dvFlag() == false);  // the stream added last is audio
        Write(file, 0, MakeChunk("00dc", 144000, 1), true);
        Write(file, 1, MakeChunk("01wb", 7680, 2), true);
        Write(file, 0, MakeChunk("00dc", 144000, 3), true);
        file.Finish();
    }
    EXPECT_EQ(owner.errors.load(), 0);

    // The payload bytes of the movi list: two video chunks of 144000 + 8 and one audio chunk of
    // 7680 + 8, together 295704. No chunk is odd, so no pad bytes enter the sum.
    const uint32_t M = 144008 * 2 + 7688;
    const uint32_t N = 3;
    Bytes h;
    // A RIFF size leaves out its own 8-byte header, hence the - 8. The + 8 is the header of the
    // idx1 chunk and 16 * N its entries. The zero padding up to the sector end is not counted, so
    // the RIFF size can be smaller than the file.
    h.cc("RIFF").u32(2048 + M + 16 * N + 8 - 8).cc("AVI ");
    // 390 is the "hdrl" id (4), the avih chunk (8 + 56), the video list (8 + 164) and the audio
    // list (8 + 142).
    h.cc("LIST").u32(390).cc("hdrl");
    h.cc("avih").u32(56);
    // In avih order: 40000 microseconds per frame, alignment 512, flags, 2 frames, 2 streams, and
    // 144008 as the largest chunk including its header. The audio chunk adds nothing to the frame
    // count.
    h.u32(40000).u32(0).u32(512).u32(0x810).u32(2).u32(0).u32(2).u32(144008).u32(720).u32(576).zeros(16);
    // Video stream list.
    h.cc("LIST").u32(124 + 40).cc("strl");
    h.cc("strh").u32(64);
    h.cc("vids").cc("dvsd").u32(0).u16(0).u16(0).u32(0).u32(400000).u32(10000000).u32(0).u32(2).u32(144008);
    h.u32(0).u32(0).u32(0).u32(0).u32(720).u32(576);
    h.cc("strf").u32(40).raw(video.format->data() + offsetof(VIDEOINFOHEADER, bmiHeader), 40);
    h.cc("strn").u32(32).name("Tarnworks DV video stream");
    // Audio stream list.
    h.cc("LIST").u32(124 + 18).cc("strl");
    h.cc("strh").u32(64);
    // Scale is the block alignment 4 and rate the 192000 bytes per second, so the length counts
    // sample blocks: 7680 / 4 = 1920. For video the length field counts frames instead.
    h.cc("auds").u32(1).u32(0).u16(0).u16(0).u32(0).u32(4).u32(192000).u32(0).u32(7680 / 4).u32(7688);
    h.u32(0).u32(4).u32(0).u32(0).u32(0).u32(0);
    h.cc("strf").u32(18).raw(audio.format->data(), 18);
    h.cc("strn").u32(32).name("Tarnworks audio stream");
    // 12 bytes of RIFF header, 8 of LIST header and the 390 of the list body.
    ASSERT_EQ(h.data.size(), 410u);
    // The filler makes the movi list header end exactly at the reserve: 410 + 8 + 1618 = 2036, and
    // the 12 bytes of "LIST", size and "movi" lead to 2048. Chunk data can then start on a sector
    // boundary.
    h.cc("JUNK").u32(1618).zeros(1618);
    ASSERT_EQ(h.data.size(), 2036u);
    h.cc("LIST").u32(M + 4).cc("movi");
    ASSERT_EQ(h.data.size(), 2048u);

    std::vector<BYTE> bytes = tarntest::ReadFileBytes(Path());
    // 2048 + 295704 + 48 + 8 = 297808, which takes 582 sectors, or 297984 bytes.
    ASSERT_EQ(bytes.size(), RoundUp(2048 + M + 16 * N + 8, 512));
    EXPECT_TRUE(std::equal(h.data.begin(), h.data.end(), bytes.begin())) << "header differs";

    // Chunks from 2048 on, then idx1 with offsets from "movi".
    std::vector<BYTE> first = MakeChunk("00dc", 144000, 1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 2048));
    Bytes index;
    index.cc("idx1").u32(48);
    // Index offsets count from the "movi" id and not from the start of the file, so the first
    // chunk lies at 4. Later offsets add whole chunks with their headers, while the length column
    // leaves the 8 header bytes out.
    index.cc("00dc").u32(0x10).u32(4).u32(144000);
    index.cc("01wb").u32(0x10).u32(4 + 144008).u32(7680);
    index.cc("00dc").u32(0x10).u32(4 + 144008 + 7688).u32(144000);
    EXPECT_TRUE(std::equal(index.data.begin(), index.data.end(), bytes.begin() + 2048 + M));
    // The sector padding is zero.
    EXPECT_TRUE(std::all_of(bytes.begin() + 2048 + M + 56, bytes.end(), [](BYTE b) { return b == 0; }));

    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), 3u);
    const std::vector<BYTE> audioChunk = MakeChunk("01wb", 7680, 2);
    EXPECT_EQ(avi.payload(avi.chunks[1]), std::vector<BYTE>(audioChunk.begin() + 8, audioChunk.end()));
}

TEST_F(AviFileTest, ReserveGrowsWithEveryTwoStreams)
{
    // The usual reserve is 2048 bytes for each started pair of streams, so stream 3 moves it to
    // 4096 and stream 5 to 6144. The small PCM formats used here fit without any extra sectors.
    const DWORD expected[] = {2048, 2048, 4096, 4096, 6144, 6144};
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        std::vector<OwnedType> types(n, PcmType());
        const std::string name = "streams" + std::to_string(n) + ".avi";
        {
            TarnAviWriterThread file;
            ASSERT_TRUE(OpenWithStreams(file, Path(name), &owner, types));
            EXPECT_EQ(file.headerReserve(), expected[n - 1]);
            Write(file, 0, MakeChunk("00wb", 100));
            file.Finish();
        }
        AviFile avi = Read(name);
        EXPECT_EQ(avi.streams.size(), static_cast<size_t>(n));
        EXPECT_EQ(avi.moviListOffset, expected[n - 1] - 12u);
        ASSERT_EQ(avi.chunks.size(), 1u);
        EXPECT_EQ(avi.chunks[0].offset, expected[n - 1]);
        // JUNK has to close the gap completely: its header and body end where the 12-byte movi
        // list header begins. A gap of even one byte would break a reader that walks the chunks.
        EXPECT_EQ(avi.junkOffset + 8 + avi.junkSize, expected[n - 1] - 12u);
    }
}

// When the header cannot fit the usual reserve, the reserve becomes the fewest
// whole sectors that hold it, and chunks still start on a sector boundary.
struct ReserveCase {
    // Serves as the gtest case name as well, so it must be unique within the suite and consist of
    // letters and digits.
    const char* name;
    DWORD sectorSize;
    std::vector<size_t> formatExtras;  // one audio stream per entry, that many bytes past WAVEFORMATEX
    DWORD reserve;
};

// gtest finds this overload through the parameter's namespace and prints the case name in
// messages. Without it a failing case would show the raw bytes of the struct.
void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class AviReserveTest : public AviFileTest, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(AviReserveTest, HeaderStaysInsideTheReserve)
{
    const ReserveCase& c = GetParam();
    // Must come before the file is opened, because the file object reports this sector size right
    // after opening and the reserve depends on it.
    SetSectorSize(c.sectorSize);
    std::vector<OwnedType> types;
    for (size_t extra : c.formatExtras)
        types.push_back(PcmTypeWithExtra(extra));
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, types));
        EXPECT_EQ(file.sectorSize(), c.sectorSize);
        EXPECT_EQ(file.headerReserve(), c.reserve);
        if (!types.empty())
            Write(file, 0, MakeChunk("00wb", 1000, 9));
        file.Finish();
    }
    AviFile avi = Read();
    EXPECT_EQ(avi.streams.size(), types.size());
    EXPECT_EQ(avi.moviListOffset, c.reserve - 12u);
    EXPECT_TRUE(avi.hasJunk);
    // Holds for an oversized header too: however large the reserve becomes, JUNK fills it up to
    // the movi list. With exactly 1676 format bytes for two streams JUNK is still present, but its
    // body is empty.
    EXPECT_EQ(avi.junkOffset + 8 + avi.junkSize, c.reserve - 12u);
    for (size_t i = 0; i < types.size(); ++i)
        EXPECT_EQ(avi.streams[i].format, *types[i].format);
    if (!types.empty()) {
        ASSERT_EQ(avi.chunks.size(), 1u);
        EXPECT_EQ(avi.chunks[0].offset, c.reserve);
        EXPECT_EQ(avi.payload(avi.chunks[0]).size(), 1000u);
    }
    EXPECT_EQ(std::filesystem::file_size(Path()) % c.sectorSize, 0u);
}

// Two streams leave 2048 - 88 - 264 - 20 = 1676 format bytes: 18 + 18 + 1640.
INSTANTIATE_TEST_SUITE_P(
    Cases, AviReserveTest,
    ::testing::Values(ReserveCase{"NoStreams", 512, {}, 512}, ReserveCase{"LargeFormat", 512, {4000}, 4608},
                      ReserveCase{"TwoStreamsFillExactly", 512, {0, 1640}, 2048},
                      ReserveCase{"TwoStreamsOneByteOver", 512, {0, 1641}, 2560},
                      ReserveCase{"SectorLargerThanReserve", 4096, {0}, 4096},
                      ReserveCase{"FourStreamsOn4096", 4096, {0, 0, 0, 0}, 4096},
                      ReserveCase{"OddFormatLength", 512, {1}, 2048}),
    [](const ::testing::TestParamInfo<ReserveCase>& param) { return std::string(param.param.name); });

TEST_F(AviFileTest, OddFormatBlockIsWrittenWithoutPad)
{
    const OwnedType audio = PcmTypeWithExtra(3);  // 21 bytes
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {audio}));
        file.Finish();
    }
    std::vector<BYTE> bytes = tarntest::ReadFileBytes(Path());
    // strf at 88 + 84: size 21, then "strn" right behind the 21 bytes.
    const size_t strf = 88 + 84;
    EXPECT_EQ(std::memcmp(&bytes[strf], "strf", 4), 0);
    // Comparing the low byte is enough, as 21 and 145 both fit in one byte.
    EXPECT_EQ(bytes[strf + 4], 21);
    EXPECT_EQ(std::memcmp(&bytes[strf + 8 + 21], "strn", 4), 0);
    // The stream list counts 124 + 21.
    EXPECT_EQ(bytes[88 + 4], 124 + 21);
}

// One media type and the header fields it must lead to. Both the strh fields of the stream and the
// avih fields derived from it are listed, because they follow different rules: a DV type 1 stream
// sets dv but not the 0x800 flag.
struct StreamKindCase {
    const char* name;
    OwnedType type;
    const char* fcc;
    uint32_t scale;
    uint32_t rate;
    int32_t right, bottom;
    uint32_t microSecPerFrame;
    uint32_t flags;
    const char* streamName;
    bool dv;
};

void PrintTo(const StreamKindCase& c, std::ostream* os) { *os << c.name; }

class AviStreamKindTest : public AviFileTest, public ::testing::WithParamInterface<StreamKindCase> {};

TEST_P(AviStreamKindTest, HeaderFieldsFollowTheMediaType)
{
    const StreamKindCase& c = GetParam();
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {c.type}));
        // The flag is read before Finish, straight after the stream was added. It follows the
        // stream added last, which with a single stream is the one under test.
        EXPECT_EQ(file.dvFlag(), c.dv);
        file.Finish();
    }
    AviFile avi = Read();
    ASSERT_EQ(avi.streams.size(), 1u);
    const auto& s = avi.streams[0];
    EXPECT_EQ(s.type, c.fcc);
    // The handler is the first 32 bits of the subtype GUID. For video subtypes made from a FOURCC
    // these are the four characters, and for PCM the value is 1.
    EXPECT_EQ(s.handler, c.type.mt.subtype.Data1);
    EXPECT_EQ(s.scale, c.scale);
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.frameRight, c.right);
    EXPECT_EQ(s.frameBottom, c.bottom);
    EXPECT_EQ(s.nameText(), c.streamName);
    // The name chunk keeps its 32 bytes even when the text is empty, as for the VideoInfo2 case.
    // The 124 fixed bytes of a stream list depend on that.
    EXPECT_EQ(s.nameSize, 32u);
    EXPECT_EQ(avi.main.microSecPerFrame, c.microSecPerFrame);
    EXPECT_EQ(avi.main.flags, c.flags);
}

// Frame times are in units of 100 ns, so microseconds are a tenth with the fraction dropped:
// 333667 gives 33366. VideoInfo2 instead becomes whole frames per second, 10000000 / 400000 = 25
// over a scale of 1, and leaves microseconds at 0. PCM uses block alignment and byte rate: 44100 *
// 4 = 176400.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AviStreamKindTest,
    ::testing::Values(
        StreamKindCase{"Dvsd", DvVideoType(), "vids", 400000, 10000000, 720, 576, 40000, 0x810,
                       "Tarnworks DV video stream", true},
        StreamKindCase{"Yuy2", Yuy2Type(320, 240, 333667), "vids", 333667, 10000000, 320, 240, 33366, 0x10,
                       "Tarnworks video stream", false},
        StreamKindCase{"VideoInfo2", VideoInfo2Type(640, 480, 400000), "vids", 1, 25, 640, 480, 0, 0x10, "", false},
        StreamKindCase{"Pcm", PcmType(44100, 2, 16), "auds", 4, 176400, 0, 0, 0, 0x10, "Tarnworks audio stream",
                       false},
        StreamKindCase{"InterleavedDv50", DvInterleavedType(true), "iavs", 400000, 10000000, 0, 0, 40000, 0x10,
                       "Tarnworks DV type 1 stream", true},
        StreamKindCase{"InterleavedDv60", DvInterleavedType(false), "iavs", 330000, 10000000, 0, 0, 33000, 0x10,
                       "Tarnworks DV type 1 stream", true}),
    [](const ::testing::TestParamInfo<StreamKindCase>& param) { return std::string(param.param.name); });

TEST_F(AviFileTest, VideoInfo2SetsSizeButNoFormat)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {VideoInfo2Type(640, 480, 400000)}));
        file.Finish();
    }
    AviFile avi = Read();
    EXPECT_EQ(avi.main.width, 640u);
    EXPECT_EQ(avi.main.height, 480u);
    EXPECT_TRUE(avi.streams[0].format.empty());
    // 68 is "hdrl" plus the avih chunk, and 132 is one stream list with its LIST header and zero
    // format bytes. The strf chunk is there, just empty.
    EXPECT_EQ(avi.hdrlSize, 68u + 132u);
}

// Given format blocks shorter than their structure or rates of zero, expect
// the stream refused (and, under AddressSanitizer, nothing read past the block).
struct RefusedCase {
    const char* name;
    OwnedType type;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class AviRefusedStreamTest : public AviFileTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AviRefusedStreamTest, StreamIsRefused)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(file.Open(WidePath(Path()), &owner));
    file.ResetMainHeader();
    // Refusing a stream must leave no trace: the count and the DV flag keep their initial values,
    // and the file can still be prepared and finished with no stream at all.
    EXPECT_FALSE(file.AddStream(GetParam().type.get(), nullptr));
    EXPECT_EQ(file.streamCount(), 0u);
    EXPECT_FALSE(file.dvFlag());
    file.PrepareHeaderSpace();
    file.Finish();
}

OwnedType WithoutFormatPointer(OwnedType t)
{
    // Only the pointer is cleared. The format size still claims a full block, so a check of the
    // size alone would accept this type and then read through null.
    t.mt.pbFormat = nullptr;
    return t;
}

// An otherwise normal 48 kHz stereo type with just the two values that serve as divisors or clock
// rate replaced. Audio time is bytes over bytes per second and audio length is bytes over block
// alignment, so a zero in either would divide by zero.
OwnedType PcmWith(DWORD avgBytesPerSec, WORD blockAlign)
{
    WAVEFORMATEX w = Wave(48000, 2, 16);
    w.nAvgBytesPerSec = avgBytesPerSec;
    w.nBlockAlign = blockAlign;
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, &w, sizeof(w));
}

OwnedType OtherFormatVideo()
{
    OwnedType t = Yuy2Type(320, 240);
    // The format bytes still hold a complete VIDEOINFOHEADER. The refusal must therefore come from
    // the format type and not from the length of the block.
    t.mt.formattype = FORMAT_None;
    return t;
}

// Most short cases end one byte before their structure does; 48 bytes stop a VIDEOINFOHEADER just
// where its bitmap header begins. A frame time of 20000000 would give 10000000 / 20000000 = 0
// frames per second, and 0x100000000 would leave zero in a 32-bit scale field.
INSTANTIATE_TEST_SUITE_P(
    Cases, AviRefusedStreamTest,
    ::testing::Values(RefusedCase{"ShortVideoInfo", Yuy2Type(320, 240).Truncated(sizeof(VIDEOINFOHEADER) - 1)},
                      RefusedCase{"ShortDvVideoInfo", DvVideoType().Truncated(48)},
                      RefusedCase{"ShortVideoInfo2",
                                  VideoInfo2Type(320, 240, 400000).Truncated(sizeof(VIDEOINFOHEADER2) - 1)},
                      RefusedCase{"ShortWaveFormat", PcmType().Truncated(sizeof(WAVEFORMATEX) - 1)},
                      RefusedCase{"EmptyWaveFormat", PcmType().Truncated(0)},
                      RefusedCase{"ShortDvInfo", DvInterleavedType(true).Truncated(sizeof(DVINFO) - 1)},
                      RefusedCase{"VideoInfoWithoutPointer", WithoutFormatPointer(Yuy2Type(320, 240))},
                      RefusedCase{"ZeroBytesPerSecond", PcmWith(0, 4)},
                      RefusedCase{"ZeroBlockAlign", PcmWith(192000, 0)},
                      RefusedCase{"VideoInfo2ZeroFrameTime", VideoInfo2Type(320, 240, 0)},
                      RefusedCase{"VideoInfo2NegativeFrameTime", VideoInfo2Type(320, 240, -400000)},
                      RefusedCase{"VideoInfo2SlowerThanOneFps", VideoInfo2Type(320, 240, 20000000)},
                      RefusedCase{"VideoInfoNegativeFrameTime", Yuy2Type(320, 240, -1)},
                      RefusedCase{"VideoInfoFrameTimePast32Bits", Yuy2Type(320, 240, 0x100000000LL)},
                      RefusedCase{"VideoOfOtherFormat", OtherFormatVideo()},
                      RefusedCase{"StreamMajorType", MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi, GUID_NULL,
                                                              nullptr, 0)}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST_F(AviFileTest, MpegPesIsAcceptedWithoutStream)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(file.Open(WidePath(Path()), &owner));
    file.ResetMainHeader();
    // A true result does not mean that a stream exists. A caller that numbers its streams has to
    // look at streamCount, which stays at zero here.
    EXPECT_TRUE(file.AddStream(MakeType(MEDIATYPE_MPEG2_PES, GUID_NULL, GUID_NULL, nullptr, 0).get(), nullptr));
    EXPECT_EQ(file.streamCount(), 0u);
    file.PrepareHeaderSpace();
    file.Finish();
}

// ---- Chunks and index -------------------------------------------------------

TEST_F(AviFileTest, OddChunkGetsZeroPadByteCountedEverywhere)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
        // The source holds exactly 13 bytes: the pad must not be read from it.
        std::vector<BYTE> odd = MakeChunk("00dc", 5, 4);
        ASSERT_EQ(odd.size(), 13u);
        Write(file, 0, odd, true);
        // 8 header bytes, 5 of payload and the pad make 14. The pad is part of the running total
        // because offsets of later chunks are derived from it.
        EXPECT_EQ(file.moviBytes(), 14u);
        Write(file, 0, MakeChunk("00dc", 8, 5));
        EXPECT_EQ(file.moviBytes(), 14u + 16u);
        file.Finish();
    }
    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), 2u);
    EXPECT_EQ(avi.chunks[0].size, 5u);  // the size field is kept as received
    // Header and payload take 13 bytes, so the pad is the byte at offset 13. The next chunk then
    // starts at an even distance of 14.
    EXPECT_EQ(avi.bytes()[avi.chunks[0].offset + 13], 0);
    EXPECT_EQ(avi.chunks[1].offset, avi.chunks[0].offset + 14);
    ASSERT_EQ(avi.index.size(), 2u);
    EXPECT_EQ(avi.index[0].offset, 4u);
    // The index length includes the pad, 6 instead of 5, while the chunk's own size field stays at
    // 5. The two numbers differ on purpose for odd chunks.
    EXPECT_EQ(avi.index[0].length, 6u);
    EXPECT_EQ(avi.index[0].flags, 0x10u);
    EXPECT_EQ(avi.index[1].offset, 4u + 14u);
    EXPECT_EQ(avi.index[1].length, 8u);
    EXPECT_EQ(avi.index[1].flags, 0u);
    EXPECT_EQ(avi.moviSize, 4u + 30u);
    // The largest chunk seen, header included. The second one, 8 + 8 bytes, is larger than the
    // padded first one of 14.
    EXPECT_EQ(avi.streams[0].suggestedBufferSize, 16u);
    EXPECT_EQ(avi.main.suggestedBufferSize, 16u);
}

TEST_F(AviFileTest, EmptyFileHasMoviIndexAndOneSector)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {DvVideoType(), PcmType()}));
        file.Finish();
        // An idx1 chunk with no entries is still written, as a bare 8-byte header. It sits at the
        // start of the first sector behind the reserve, and the rest of that sector is padding,
        // which gives 2048 + 512 bytes of file.
        EXPECT_EQ(file.indexChunkSize(), 8u);
        // Finish closes the file, so the object counts as not valid until the next successful
        // Open.
        EXPECT_FALSE(file.IsValid());
    }
    AviFile avi = Read();
    EXPECT_EQ(avi.moviSize, 4u);
    EXPECT_TRUE(avi.hasIndex);
    EXPECT_EQ(avi.indexSize, 0u);
    EXPECT_EQ(avi.indexOffset, 2048u);
    EXPECT_EQ(avi.riffSize, 2048u + 8u - 8u);
    EXPECT_EQ(std::filesystem::file_size(Path()), 2048u + 512u);
    EXPECT_EQ(avi.main.totalFrames, 0u);
    EXPECT_EQ(owner.errors.load(), 0);
}

TEST_F(AviFileTest, FirstBlockHoldsEightOfTheFirstChunkInWholeSectors)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
    EXPECT_EQ(file.blockSize(), 65536u);
    Write(file, 0, MakeChunk("00dc", 100000));
    // Eight chunks of 100008 bytes are 800064, rounded down to whole sectors: 1562 * 512 = 799744.
    // Before the first chunk the size is 64 KiB, and small chunks leave it there.
    EXPECT_EQ(file.blockSize(), 799744u);
    EXPECT_EQ(file.currentBlockSize(), 799744u);
    file.Finish();
}

// Given 64 KiB blocks written after the block size grew, expect them
// released and one allocated again at the new size, kept for the next file,
// and every byte where it belongs.
TEST_F(AviFileTest, BlockWrittenAfterGrowthIsReleasedAndComesBackLarger)
{
    std::vector<std::vector<BYTE>> chunks;
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
        // 9 chunks of 8,008 fill block 0 (65,536) and start block 1.
        for (int i = 0; i < 9; ++i) {
            chunks.push_back(MakeChunk("00dc", 8000, i));
            Write(file, 0, chunks.back());
        }
        // 9 * 8008 = 72072 bytes: the first 65536 fill block 0 and 6536 go into block 1. Nothing
        // beyond these two blocks has been needed yet.
        EXPECT_EQ(file.cacheCounters().allocations, 2u);
        EXPECT_EQ(file.currentBlockSize(), 65536u);
        // Growth to 1,600,000: block 1 fills and goes. Block 0 is either
        // still there at 64 KiB (written before the growth: too small for the
        // rest, so it goes too and block 1 comes back at the new size) or
        // already released (written after it: it comes back at the new size).
        // Either way one block of the new size is allocated.
        chunks.push_back(MakeChunk("00dc", 200000, 100));
        Write(file, 0, chunks.back());
        EXPECT_EQ(file.blockSize(), 1600000u);
        // 200008 * 8 = 1600064, rounded down to 3125 sectors, is 1600000. Block 1 has room for
        // 59000 more bytes, and the remaining 141008 need the new block. The asserted counts are
        // the same whichever way the writer thread is timed.
        EXPECT_EQ(file.cacheCounters().allocations, 3u);
        EXPECT_EQ(file.currentBlockSize(), 1600000u);
        chunks.push_back(MakeChunk("00dc", 8000, 101));
        Write(file, 0, chunks.back());
        file.Finish();
        // The two small blocks were released on the way (their size was
        // stale); the large one is kept for the next file of the recording.
        EXPECT_EQ(file.cacheCounters().allocations, 3u);
        EXPECT_EQ(file.cacheCounters().releases, 2u);

        // Opening again without AddStream continues the recording with the same streams and the
        // same block size. The unchanged allocation count at the end shows that the large block
        // was used again.
        ASSERT_TRUE(file.Open(WidePath(Path("take-01.avi")), &owner));
        file.ResetMainHeader();
        file.PrepareHeaderSpace();
        file.StartWriter();
        Write(file, 0, MakeChunk("00dc", 1000, 102));
        EXPECT_EQ(file.currentBlockSize(), 1600000u);
        file.Finish();
        EXPECT_EQ(file.cacheCounters().allocations, 3u);
    }
    ASSERT_EQ(Read("take-01.avi").chunks.size(), 1u);
    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_TRUE(std::equal(chunks[i].begin(), chunks[i].end(), avi.bytes().begin() + avi.chunks[i].offset))
            << "chunk " << i;
}

TEST_F(AviFileTest, BlockOfUnchangedSizeIsReused)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
    for (int i = 0; i < 100; ++i)
        Write(file, 0, MakeChunk("00dc", 8000, i));
    file.Finish();
    // The chunks amount to 800800 bytes, more than twelve blocks, yet two allocations serve them
    // by turns. 8 * 8008 = 64064 is below 64 KiB, so the block size does not grow and neither
    // block goes stale.
    EXPECT_EQ(file.cacheCounters().allocations, 2u);
}

// The file length is headerReserve + moviBytes + 16N + 8, rounded up to a
// whole sector, whatever the chunk sizes.
struct LengthCase {
    const char* name;
    DWORD sectorSize;
    std::vector<size_t> payloads;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class AviFileLengthTest : public AviFileTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(AviFileLengthTest, LengthRule)
{
    const LengthCase& c = GetParam();
    SetSectorSize(c.sectorSize);
    uint64_t movi = 0;
    DWORD reserve = 0;
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16), PcmType()}));
        reserve = file.headerReserve();
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            // Even entries go to video and odd ones to audio, so the length rule is also checked
            // for a file with two streams mixed.
            Write(file, static_cast<DWORD>(i % 2), MakeChunk(i % 2 ? "01wb" : "00dc", c.payloads[i], i));
            // Counts the chunk as it lies on disk: header, payload and one pad byte for an odd
            // payload.
            movi += 8 + c.payloads[i] + (c.payloads[i] & 1);
        }
        EXPECT_EQ(file.moviBytes(), movi);
        file.Finish();
    }
    const uint64_t expected = RoundUp(reserve + movi + 16 * c.payloads.size() + 8, c.sectorSize);
    EXPECT_EQ(std::filesystem::file_size(Path()), expected);
    AviFile avi = Read();
    EXPECT_EQ(avi.chunks.size(), c.payloads.size());
    EXPECT_EQ(avi.index.size(), c.payloads.size());
    EXPECT_EQ(avi.riffSize, reserve + movi + 16 * c.payloads.size() + 8 - 8);
}

// Produces a repeatable spread of sizes from first up to first + modulo - 1. Sizes(200, 1, 7919,
// 30000) starts 1, 7920, 15839, 23758 and then wraps to 1677, so odd and even payloads both occur.
std::vector<size_t> Sizes(size_t count, size_t first, size_t step, size_t modulo)
{
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i)
        sizes.push_back(first + (i * step) % modulo);
    return sizes;
}

// EndsOnSector uses a payload of 480: 2048 + 488 + 16 + 8 = 2560 falls exactly on a sector end, so
// no extra sector may be added. OneOdd comes to 2082 bytes and is rounded up to the same 2560.
INSTANTIATE_TEST_SUITE_P(
    Cases, AviFileLengthTest,
    ::testing::Values(LengthCase{"Nothing", 512, {}}, LengthCase{"OneOdd", 512, {1}},
                      LengthCase{"EndsOnSector", 512, {2560 - 2048 - 24 - 8}},
                      LengthCase{"Mixed", 512, Sizes(200, 1, 7919, 30000)},
                      LengthCase{"MixedOn4096", 4096, Sizes(200, 3, 7919, 30000)},
                      LengthCase{"Growing", 512, Sizes(40, 1000, 50021, 400000)}),
    [](const ::testing::TestParamInfo<LengthCase>& param) { return std::string(param.param.name); });

// An index of thousands of entries is larger than a whole 64 KiB block.
TEST_F(AviFileTest, IndexLargerThanABlockIsWrittenWhole)
{
    const int count = 6000;  // 96,008 index bytes
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
        for (int i = 0; i < count; ++i)
            Write(file, 0, MakeChunk("00dc", 8, i), i % 3 == 0);
        // Eight times a 16-byte chunk is far below 64 KiB, so the block size stays at its minimum
        // and the index is certain to span more than one block.
        EXPECT_EQ(file.blockSize(), 65536u);
        file.Finish();
        EXPECT_EQ(file.indexChunkSize(), 16u * count + 8u);
    }
    AviFile avi = Read();
    ASSERT_EQ(avi.index.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each chunk takes 16 bytes on disk, so entry i must point to 4 + 16 * i. Entries that
        // were cut or repeated at a block border would show up here.
        ASSERT_EQ(avi.index[i].offset, 4u + 16u * i) << i;
        ASSERT_EQ(avi.index[i].flags, i % 3 == 0 ? 0x10u : 0u) << i;
        ASSERT_EQ(avi.index[i].length, 8u);
        ASSERT_EQ(avi.index[i].id, "00dc");
    }
    // Chunks and index entries are both 16 bytes each, so the same term appears twice; the final 8
    // is the idx1 header.
    EXPECT_EQ(std::filesystem::file_size(Path()), RoundUp(2048 + 16ull * count + 16ull * count + 8, 512));
}

// ---- Interleaver ---------------------------------------------------------------

std::vector<std::string> IndexIds(const AviFile& avi)
{
    std::vector<std::string> ids;
    for (const auto& e : avi.index)
        ids.push_back(e.id);
    return ids;
}

// Video at 25 fps and 0.5-s audio chunks: video waits for audio, chunks go
// out as time allows, and the audio chunk goes when video passes its end.
TEST_F(AviFileTest, InterleavingTrace)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType()}));
        const auto video = MakeChunk("00dc", 512);
        const auto audio = MakeChunk("01wb", 96000);
        Queue(file, 0, video);
        EXPECT_EQ(file.indexEntryCount(), 0u) << "video waits while audio has delivered nothing";
        Queue(file, 1, audio);
        // Audio now holds a chunk ending at 5,000,000, so the video frame ending at 400,000 is the
        // earlier one and goes out. Audio stays queued.
        EXPECT_EQ(file.indexEntryCount(), 1u);
        EXPECT_EQ(file.lastTime(), 400000);
        for (int k = 2; k <= 12; ++k) {
            Queue(file, 0, video);
            EXPECT_EQ(file.indexEntryCount(), static_cast<size_t>(k));
            EXPECT_EQ(file.lastTime(), 400000 * k);
        }
        Queue(file, 0, video);  // ends at 5,200,000
        // Frame 13 ends at 5,200,000, later than the audio chunk at 5,000,000, so audio is the one
        // written. Its queue is now empty, and the frame has to wait again because the next audio
        // chunk could end earlier.
        EXPECT_EQ(file.indexEntryCount(), 13u);
        EXPECT_EQ(file.lastTime(), 5000000);
        EXPECT_EQ(file.stream(0).queue.size(), 1u);
        EXPECT_EQ(file.stream(0).queue.front().start, 4800000);
        EXPECT_EQ(file.stream(0).queue.front().end, 5200000);
        file.Finish();
    }
    // Twelve frames, not thirteen: Finish does not flush the queues, and the waiting frame is left
    // out of this file. FlushQueues is the call that writes such chunks.
    std::vector<std::string> expected(12, "00dc");
    expected.push_back("01wb");
    EXPECT_EQ(IndexIds(Read()), expected);
}

TEST_F(AviFileTest, EqualEndTimesGoStreamZeroFirst)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType()}));
        Queue(file, 1, MakeChunk("01wb", 76800));  // 0.4 s: ends at 4,000,000
        for (int k = 1; k <= 10; ++k)
            Queue(file, 0, MakeChunk("00dc", 64, k));
        // The tenth frame ends at 4,000,000 together with the audio chunk. After the frame has
        // gone, the audio chunk follows at once although the video queue is empty, because a later
        // frame cannot end sooner.
        EXPECT_EQ(file.queuedBytes(), 0u);
        file.Finish();
    }
    std::vector<std::string> expected(10, "00dc");
    expected.push_back("01wb");
    EXPECT_EQ(IndexIds(Read()), expected);
}

TEST_F(AviFileTest, QueuedChunksAreDroppedWhenNoFileIsOpen)
{
    TarnAviWriterThread file;
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    // The streams can still be added after a failed Open, so the caller may run its normal
    // sequence. Chunks are then discarded instead of piling up in memory: bytes, queue and index
    // all stay at zero.
    EXPECT_FALSE(file.Open(WidePath(Path()), &owner));
    file.ResetMainHeader();
    ASSERT_TRUE(file.AddStream(Yuy2Type(16, 16).get(), nullptr));
    ASSERT_TRUE(file.AddStream(PcmType().get(), nullptr));
    file.PrepareHeaderSpace();
    Queue(file, 1, MakeChunk("01wb", 64));
    Queue(file, 0, MakeChunk("00dc", 64));
    Write(file, 0, MakeChunk("00dc", 64));
    EXPECT_EQ(file.queuedBytes(), 0u);
    EXPECT_EQ(file.moviBytes(), 0u);
    EXPECT_EQ(file.indexEntryCount(), 0u);
}

TEST_F(AviFileTest, BadChunksAreDropped)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16), PcmType()}));
    const auto chunk = MakeChunk("00dc", 64);
    file.WriteChunk(2, chunk.data(), 72, true, 0);  // no such stream
    file.WriteChunk(0, chunk.data(), 7, true, 0);   // shorter than a header
    // The pointer is checked as well as the length, since 72 would be a valid size for this chunk.
    // None of these calls may count as a write error, which is why the error count stays at zero.
    file.WriteChunk(0, nullptr, 72, true, 0);
    file.QueueChunk(5, chunk.data(), 72, 0, false);
    file.QueueChunk(0, chunk.data(), 4, 0, false);
    EXPECT_EQ(file.moviBytes(), 0u);
    EXPECT_EQ(file.queuedBytes(), 0u);
    file.Finish();
    EXPECT_EQ(owner.errors.load(), 0);
}

// Builds an "ix00"-style standard index chunk of exactly bufferLength bytes
// (0: as long as the entries need), with its own size field and count.
std::vector<BYTE> StandardIndex(const char* id, uint64_t base, const std::vector<std::pair<DWORD, DWORD>>& entries,
                                LONG inUse, size_t bufferLength = 0, DWORD sizeField = 0)
{
    // 32 header bytes and 8 per entry. The size field leaves out the first 8, so it is 24 + 8 *
    // entries unless the caller passes another value to make it disagree with the buffer.
    size_t natural = 32 + 8 * entries.size();
    std::vector<BYTE> chunk(natural, 0);
    std::memcpy(chunk.data(), id, 4);
    DWORD size = sizeField ? sizeField : static_cast<DWORD>(natural - 8);
    std::memcpy(chunk.data() + 4, &size, 4);
    chunk[8] = 2;  // longs per entry
    std::memcpy(chunk.data() + 12, &inUse, 4);
    std::memcpy(chunk.data() + 16, "00dc", 4);
    // The base offset takes 8 bytes at position 20, and bytes 28 to 31 stay zero as the reserved
    // field. An entry's file position is this base plus its own 32-bit offset.
    std::memcpy(chunk.data() + 20, &base, 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(chunk.data() + 32 + 8 * i, &entries[i].first, 4);
        std::memcpy(chunk.data() + 32 + 8 * i + 4, &entries[i].second, 4);
    }
    if (bufferLength == 0)
        return chunk;
    // A buffer of exactly that many bytes, so that reading past it shows.
    std::vector<BYTE> exact(bufferLength, 0);
    // The smaller of the two lengths is copied, so a short buffer cuts the chunk off and a longer
    // one stays zero behind it.
    std::copy_n(chunk.begin(), std::min(bufferLength, chunk.size()), exact.begin());
    return exact;
}

void Parse(TarnAviWriterThread& file, const std::vector<BYTE>& chunk)
{
    file.ParseIndex(chunk.data(), static_cast<DWORD>(chunk.size()));
}

class AviIndexMarkTest : public AviFileTest {
protected:
    // Three video chunks queued at byte-stream positions 1000, 2000 and 3000
    // while audio is silent, so none is written yet.
    void SetUp() override
    {
        AviFileTest::SetUp();
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16), PcmType()}));
        // Keys are left unmarked, so a key flag that shows up in the finished index must come from
        // ParseIndex. The position argument is that of the chunk header, 8 bytes before the data
        // an index entry points to.
        for (int i = 0; i < 3; ++i)
            Queue(file, 0, MakeChunk("00dc", 100, i), 1000 * (i + 1));
        ASSERT_EQ(file.stream(0).queue.size(), 3u);
    }
    // Finishes the file, then reads the key flags from the index on disk. Finish does not flush,
    // so a chunk that ParseIndex did not release is missing from the list and not merely
    // unflagged.
    std::vector<DWORD> Flags()
    {
        file.Finish();
        std::vector<DWORD> flags;
        for (const auto& e : Read().index)
            flags.push_back(e.flags);
        return flags;
    }

    // Belongs to the fixture and is destroyed after TearDown, but still before the owner and the
    // directory of the base class. A test that does not call Finish leaves the closing of the file
    // to the destructor.
    TarnAviWriterThread file;
};

TEST_F(AviIndexMarkTest, Ix00MarksKeyEntriesAndReleasesEverything)
{
    const uint64_t base = 500;
    // Entries point at the data: header position + 8 - base. Bit 31: not key.
    Parse(file, StandardIndex("ix00", base, {{1000 + 8 - 500, 100}, {2000 + 8 - 500, 0x80000000u | 100},
                                            {3000 + 8 - 500, 100}},
                              3));
    EXPECT_EQ(file.queuedBytes(), 0u);
    EXPECT_EQ(file.indexEntryCount(), 3u);
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0x10, 0, 0x10}));
}

TEST_F(AviIndexMarkTest, OtherIndexChunksAreIgnored)
{
    // The id must match "ix00" completely: another stream number, the old-style index and a
    // non-digit must neither mark keys nor release the queue.
    for (const char* id : {"ix01", "idx1", "ix0a"}) {
        Parse(file, StandardIndex(id, 0, {{1008, 100}, {2008, 100}}, 2));
        EXPECT_EQ(file.indexEntryCount(), 0u) << id;
        EXPECT_EQ(file.stream(0).queue.size(), 3u) << id;
    }
    for (const auto& chunk : file.stream(0).queue)
        EXPECT_FALSE(chunk.key);
}

TEST_F(AviIndexMarkTest, EntriesForWrittenChunksMarkNothingButStillRelease)
{
    // 9008 - 8 = 9000 matches none of the queued positions. The index still says that the group
    // before it is complete, so the three chunks are written, all without the key flag.
    Parse(file, StandardIndex("ix00", 0, {{9008, 100}}, 1));
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0, 0, 0}));
}

TEST_F(AviIndexMarkTest, EntriesAreReadOnlyInsideTheChunk)
{
    // The count claims 1000 entries; the buffer holds exactly two (an
    // over-read would show under AddressSanitizer).
    Parse(file, StandardIndex("ix00", 0, {{1008, 100}, {2008, 100}}, 1000));
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0x10, 0x10, 0}));
}

TEST_F(AviIndexMarkTest, SizeFieldBoundsTheEntries)
{
    // Three entries in the buffer, but the chunk's size covers only the first.
    Parse(file, StandardIndex("ix00", 0, {{1008, 100}, {2008, 100}, {3008, 100}}, 3, 32 + 24, 24 + 8));
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0x10, 0, 0}));
}

TEST_F(AviIndexMarkTest, NonPositiveCountMarksNothing)
{
    Parse(file, StandardIndex("ix00", 0, {{1008, 100}}, -5));
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0, 0, 0}));
}

TEST_F(AviIndexMarkTest, TruncatedIndexHeaderReadsNothingOutside)
{
    // 20 bytes end right before the base offset, while the entry count of 1 still lies inside.
    // Four bytes hold the id alone, and the last call has a length but no data. The three flags at
    // the end show that the queue was released all the same.
    std::vector<BYTE> shortChunk = StandardIndex("ix00", 0, {}, 1, 20);
    Parse(file, shortChunk);
    std::vector<BYTE> idOnly(shortChunk.begin(), shortChunk.begin() + 4);
    Parse(file, idOnly);
    file.ParseIndex(nullptr, 100);
    EXPECT_EQ(Flags(), (std::vector<DWORD>{0, 0, 0}));
}

// The sample path's key marks stay with queued chunks; "ix00" adds its own.
TEST_F(AviFileTest, SamplePathKeyMarksSurviveTheQueue)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16), PcmType()}));
        Queue(file, 0, MakeChunk("00dc", 100, 1), 0, true);
        Queue(file, 0, MakeChunk("00dc", 100, 2), 0, false);
        Queue(file, 0, MakeChunk("00dc", 100, 3), 4000, false);
        Parse(file, StandardIndex("ix00", 0, {{4008, 100}}, 1));  // marks the third, writes all
        // 192000 bytes last a full second, so this chunk ends well after the next frame and is
        // written behind it. That gives the last two flags their order: the plain frame, then the
        // audio key.
        Queue(file, 1, MakeChunk("01wb", 192000), 0, true);       // waits for video
        Queue(file, 0, MakeChunk("00dc", 100, 4), 0, false);
        file.FlushQueues();
        file.Finish();
    }
    std::vector<DWORD> flags;
    for (const auto& e : Read().index)
        flags.push_back(e.flags);
    EXPECT_EQ(flags, (std::vector<DWORD>{0x10, 0, 0x10, 0, 0x10}));
}

// Given the last written chunk ending at 1,000,000 and the front audio chunk
// starting at 500,000 (192,000 bytes/s), expect a 9,600-byte key piece and the
// rest left queued from 1,000,000.
TEST_F(AviFileTest, AudioTailIsCutAtTheLastWrittenTime)
{
    const auto a0 = MakeChunk("01wb", 9600, 1);   // 0 .. 500,000
    const auto a1 = MakeChunk("01wb", 96000, 2);  // 500,000 .. 5,500,000
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 500000), PcmType()}));
    Queue(file, 1, a0);
    Queue(file, 1, a1);
    Queue(file, 0, MakeChunk("00dc", 64, 3));
    Queue(file, 0, MakeChunk("00dc", 64, 4));
    // Frame 1 and the first audio chunk end at 500,000 and go out in that order. Frame 2 ends at
    // 1,000,000, before the second audio chunk, so three entries are written and the last time is
    // that of frame 2.
    EXPECT_EQ(file.lastTime(), 1000000);
    EXPECT_EQ(file.indexEntryCount(), 3u);
    file.Finish();

    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), 4u);
    const auto& tail = avi.chunks.back();
    EXPECT_EQ(tail.id, "01wb");
    // The cut is (1,000,000 - 500,000) * 192000 / 10,000,000 = 9600 bytes, a multiple of the
    // 4-byte block, so no sample is split.
    EXPECT_EQ(tail.size, 9600u);
    EXPECT_EQ(avi.index.back().flags, 0x10u);
    EXPECT_EQ(avi.index.back().length, 9600u);
    EXPECT_TRUE(std::equal(a1.begin() + 8, a1.begin() + 8 + 9600, avi.payload(tail).begin()));
    EXPECT_EQ(avi.streams[1].length, (9600u + 9600u) / 4u);

    // The rest waits for the next file of the recording.
    ASSERT_EQ(file.stream(1).queue.size(), 1u);
    const QueuedChunk& rest = file.stream(1).queue.front();
    EXPECT_EQ(rest.start, 1000000);
    EXPECT_EQ(rest.end, 5500000);
    // The queue length includes the 8-byte chunk header. The rest gets a header of its own: 86400
    // bytes of payload plus 8, which is why only 9600 is taken off the original 96008.
    EXPECT_EQ(rest.length, 96008u - 9600u);
    ASSERT_TRUE(file.Open(WidePath(Path("take-01.avi")), &owner));
    file.ResetMainHeader();
    file.PrepareHeaderSpace();
    file.StartWriter();
    file.FlushQueues();
    file.Finish();
    AviFile next = Read("take-01.avi");
    ASSERT_EQ(next.chunks.size(), 1u);
    EXPECT_EQ(next.chunks[0].size, 86400u);
    EXPECT_TRUE(std::equal(a1.begin() + 8 + 9600, a1.end(), next.payload(next.chunks[0]).begin()));
}

TEST_F(AviFileTest, NoAudioTailWhenTheLastChunkEndsBeforeTheAudio)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 500000), PcmType()}));
    Queue(file, 1, MakeChunk("01wb", 9600));   // 0 .. 500,000
    Queue(file, 1, MakeChunk("01wb", 96000));  // 500,000 ..
    Queue(file, 0, MakeChunk("00dc", 64));     // ends at 500,000
    EXPECT_EQ(file.lastTime(), 500000);
    file.Finish();
    // The last time equals the start of the waiting chunk, so the piece to cut would be zero bytes
    // long. No empty chunk is written and the waiting one keeps its full length.
    EXPECT_EQ(Read().chunks.size(), 2u);
    EXPECT_EQ(file.stream(1).queue.front().length, 96008u);
}

// Given a last write so far past the front audio chunk that its byte count
// passes 2^32 (by 4), expect the whole chunk written, not a 4-byte piece.
TEST_F(AviFileTest, AudioTailOfAVeryLongGapIsTheWholeChunk)
{
    const auto a0 = MakeChunk("01wb", 9600, 1);  // 0 .. 500,000 at 192,000 bytes/s
    // Turns 2^32 + 4 bytes into 100 ns units. Integer division drops the fraction, and the + 1
    // makes up for it; otherwise the byte count would fall just short of 2^32 + 4. Kept in 32
    // bits, that count would be 4.
    const REFERENCE_TIME last = ((1LL << 32) + 4) * 10000000LL / 192000 + 1;
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 500000), PcmType()}));
    Queue(file, 1, a0);
    // Written directly with an explicit end time. This moves the last written time far ahead
    // without going through the queues, so the audio chunk is still waiting when Finish looks at
    // it.
    Write(file, 0, MakeChunk("00dc", 64, 2), true, last);
    file.Finish();

    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), 2u);
    EXPECT_EQ(avi.chunks[1].id, "01wb");
    EXPECT_EQ(avi.chunks[1].size, 9600u);
    EXPECT_TRUE(file.stream(1).queue.empty());
}

// Given a stream that never delivers and a 1 MiB bound, expect the queues
// capped, every chunk written in order, and the normal rule back once the
// silent stream delivers.
TEST_F(AviFileTest, SilentStreamCannotGrowTheQueuesWithoutBound)
{
    const int frames = 30;
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType()}));
        // 1,048,576 bytes hold ten chunks of 100008 bytes but not eleven. From the eleventh frame
        // on, each new one pushes the oldest out, hence max(0, k - 10) written entries.
        file.SetQueueLimit(1 << 20);
        for (int k = 1; k <= frames; ++k) {
            Queue(file, 0, MakeChunk("00dc", 100000, k));
            EXPECT_LE(file.queuedBytes(), 1u << 20);
            EXPECT_EQ(file.indexEntryCount(), static_cast<size_t>(std::max(0, k - 10)));
        }
        // Audio comes back: its first chunk (ends 5,000,000) is due at once,
        // video (queued from 8,000,000 on) waits for audio again.
        Queue(file, 1, MakeChunk("01wb", 96000, 1));
        EXPECT_EQ(file.indexEntryCount(), 21u);
        EXPECT_EQ(file.stream(0).queue.size(), 10u);
        Queue(file, 1, MakeChunk("01wb", 96000, 2));  // ends 10,000,000
        // The queued frames end at 8,400,000, 8,800,000 and so on. Five of them end by 10,000,000
        // and go before the audio chunk ending there, so the entry count rises by six, from 21 to
        // 27.
        EXPECT_EQ(file.stream(0).queue.size(), 5u);
        EXPECT_EQ(file.indexEntryCount(), 27u);
        file.FlushQueues();
        file.Finish();
    }
    AviFile avi = Read();
    auto video = avi.chunksOfStream(0);
    ASSERT_EQ(video.size(), static_cast<size_t>(frames));
    // Each frame was filled from its own seed, so the first payload byte tells the frames apart
    // and shows that none was lost or swapped.
    for (int k = 0; k < frames; ++k)
        EXPECT_EQ(avi.bytes()[video[k].offset + 8], PatternByte(k + 1, 0)) << k;
    EXPECT_EQ(avi.chunksOfStream(1).size(), 2u);
}

// Given queued chunks in three streams (one silent), expect FlushQueues to
// write them by end time, the lower stream first on equal times, keys kept.
TEST_F(AviFileTest, FlushQueuesWritesEverythingInTimeOrder)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType(), PcmType()}));
        Queue(file, 0, MakeChunk("00dc", 64, 1), 0, true);  // 400,000
        Queue(file, 0, MakeChunk("00dc", 64, 2));           // 800,000
        Queue(file, 1, MakeChunk("01wb", 3840, 3));         // 200,000
        Queue(file, 1, MakeChunk("01wb", 11520, 4), 0, true);  // 800,000
        // The third stream has delivered nothing, so the waiting rule holds back everything
        // although two streams have data.
        EXPECT_EQ(file.indexEntryCount(), 0u);
        file.FlushQueues();
        EXPECT_EQ(file.queuedBytes(), 0u);
        file.Finish();
    }
    AviFile avi = Read();
    // End times are 200,000 for audio, 400,000 and 800,000 for video, then 800,000 for audio: 3840
    // + 11520 = 15360 bytes at 192000 per second. On the tie at 800,000 the lower stream number
    // wins.
    EXPECT_EQ(IndexIds(avi), (std::vector<std::string>{"01wb", "00dc", "00dc", "01wb"}));
    std::vector<DWORD> flags;
    for (const auto& e : avi.index)
        flags.push_back(e.flags);
    EXPECT_EQ(flags, (std::vector<DWORD>{0, 0x10, 0, 0x10}));
}

// Audio that stops after half a second must not cost the video that follows.
TEST_F(AviFileTest, FlushQueuesKeepsVideoAfterAudioStopped)
{
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType()}));
        Queue(file, 1, MakeChunk("01wb", 96000));
        for (int k = 1; k <= 25; ++k)
            Queue(file, 0, MakeChunk("00dc", 64, k));
        // Twelve frames end by 4,800,000 and are written, followed by the audio chunk at
        // 5,000,000. The other 13 of the 25 wait for audio that does not come, so without
        // FlushQueues they would be missing from the file.
        EXPECT_EQ(file.stream(0).queue.size(), 13u);
        file.FlushQueues();
        file.Finish();
    }
    AviFile avi = Read();
    auto video = avi.chunksOfStream(0);
    ASSERT_EQ(video.size(), 25u);
    for (int k = 0; k < 25; ++k)
        EXPECT_EQ(avi.bytes()[video[k].offset + 8], PatternByte(k + 1, 0));
    EXPECT_EQ(avi.streams[0].length, 25u);
    EXPECT_EQ(avi.main.totalFrames, 25u);
}

// ---- Files of a recording --------------------------------------------------------

TEST_F(AviFileTest, SplitFileStartsItsCountersAfresh)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {DvVideoType(), PcmType()}));
    Write(file, 0, MakeChunk("00dc", 144000), true);
    Write(file, 0, MakeChunk("00dc", 144000), true);
    Write(file, 1, MakeChunk("01wb", 7680), true);
    file.Finish();

    // The order for a further file is Open, ResetMainHeader, PrepareHeaderSpace, StartWriter. The
    // streams are not added again; they stay with the object from the first file.
    ASSERT_TRUE(file.Open(WidePath(Path("take-01.avi")), &owner));
    file.ResetMainHeader();
    file.PrepareHeaderSpace();
    file.StartWriter();
    Write(file, 1, MakeChunk("01wb", 3840), true);
    file.Finish();

    AviFile first = Read();
    AviFile next = Read("take-01.avi");
    EXPECT_EQ(next.main.microSecPerFrame, 40000u);
    EXPECT_EQ(next.main.flags, 0x810u);
    EXPECT_EQ(next.main.width, 720u);
    EXPECT_EQ(next.main.height, 576u);
    EXPECT_EQ(next.main.streams, 2u);
    EXPECT_EQ(next.main.totalFrames, 0u);
    // Three values behave differently across a split. The main buffer size starts over and is 3840
    // + 8 here, frame counts and lengths restart at zero, and the buffer size of each stream keeps
    // its maximum.
    EXPECT_EQ(next.main.suggestedBufferSize, 3848u);
    EXPECT_EQ(first.streams[0].length, 2u);
    EXPECT_EQ(next.streams[0].length, 0u);
    EXPECT_EQ(next.streams[1].length, 3840u / 4u);
    EXPECT_EQ(next.streams[0].suggestedBufferSize, 144008u) << "kept from the start of the recording";
    EXPECT_EQ(next.index.size(), 1u);
    // Offsets restart with the new movi list, so the first chunk is at 4 again even though the
    // earlier file held three chunks.
    EXPECT_EQ(next.index[0].offset, 4u);
}

// Given a fault on every write (and on seeks), expect one error per failed
// operation and Finish to return.
struct FaultCase {
    const char* name;
    DWORD operations;
    // 20 * 8008 = 160160 bytes fill two blocks of 65536 and leave 29088 for the last one, which
    // also takes the 328 bytes of index.
    int chunks;  // of 8,008 bytes: 20 fill three blocks including the last
    int errors;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class AviFaultTest : public AviFileTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AviFaultTest, OneErrorPerFailedOperation)
{
    const FaultCase& c = GetParam();
    TarnAviWriterThread file;
    ASSERT_TRUE(file.Open(WidePath(Path()), &owner));
    // Set after Open so that creating the file still succeeds and the later operations are the
    // ones that fail.
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), c.operations, ERROR_DISK_FULL);
    file.ResetMainHeader();
    ASSERT_TRUE(file.AddStream(Yuy2Type(16, 16).get(), nullptr));
    file.PrepareHeaderSpace();
    file.StartWriter();
    for (int i = 0; i < c.chunks; ++i)
        Write(file, 0, MakeChunk("00dc", 8000, i));
    // Must return although the writes fail. If a failed block were not handed back to the cache,
    // this call or an earlier Write would wait for it without end.
    file.Finish();
    EXPECT_FALSE(file.IsValid());
    EXPECT_FALSE(file.isRunning());
    EXPECT_EQ(owner.errors.load(), c.errors);
}

// With no chunks the last block still carries the empty index, so two writes fail. In the Seek
// case the header seek fails and the header write is skipped, which keeps it at one error. For
// Everything the sum is 1 + 3 + 1 + 1 = 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, AviFaultTest,
    ::testing::Values(FaultCase{"WriteEmptyFile", TARN_FAULT_WRITE, 0, 2},  // last block, header
                      FaultCase{"WriteEveryBlock", TARN_FAULT_WRITE, 20, 4},  // three blocks, header
                      FaultCase{"Seek", TARN_FAULT_SEEK, 20, 2},              // reserve, header
                      FaultCase{"Close", TARN_FAULT_CLOSE, 20, 1},
                      // reserve seek, three blocks, header seek (its write skipped), close
                      FaultCase{"Everything", TARN_FAULT_WRITE | TARN_FAULT_SEEK | TARN_FAULT_CLOSE, 20, 6}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST_F(AviFileTest, FailedCreateReportsOnceAndPreparingOnceMore)
{
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    TarnAviWriterThread file;
    EXPECT_FALSE(file.Open(WidePath(Path()), &owner));
    EXPECT_EQ(owner.errors.load(), 1);
    file.ResetMainHeader();
    file.PrepareHeaderSpace();
    // Open reports the failed create, and preparing the header space reports once more because
    // there is no valid file to reserve space in.
    EXPECT_EQ(owner.errors.load(), 2);
}

TEST_F(AviFileTest, UnknownSectorSizeIs512)
{
    // An empty name has no root to ask about (and cannot be created).
    TarnAviWriterThread file;
    // The sector size override belongs to the temporary directory and does not apply to an empty
    // name, so the value comes from the fallback. It is set even though Open itself fails.
    EXPECT_FALSE(file.Open(String(), &owner));
    EXPECT_EQ(file.sectorSize(), 512u);
    EXPECT_EQ(owner.errors.load(), 1);
}

// A thread started for a file that could not be made must not keep the
// object's destruction waiting.
TEST_F(AviFileTest, WriterStartedWithoutFileEndsWithTheObject)
{
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    TarnAviWriterThread file;
    EXPECT_FALSE(file.Open(WidePath(Path()), &owner));
    ASSERT_TRUE(file.StartWriter());
    // The check is made while the thread is idle with no file. The real test is the destructor at
    // the end of the body: if it waited for work that cannot come, the test would hang.
    EXPECT_TRUE(file.isRunning());
}

TEST_F(AviFileTest, OpeningAnotherFileFinishesTheOpenOne)
{
    TarnAviWriterThread file;
    ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
    Write(file, 0, MakeChunk("00dc", 3000), true);
    ASSERT_TRUE(file.Open(WidePath(Path("take-01.avi")), &owner));
    // Read before the second file is finished, which shows that Open itself completed the first
    // one, including its header and index.
    AviFile avi = Read();
    EXPECT_EQ(avi.chunks.size(), 1u);
    EXPECT_EQ(avi.index.size(), 1u);
    file.ResetMainHeader();
    file.PrepareHeaderSpace();
    file.Finish();
    EXPECT_EQ(Read("take-01.avi").chunks.size(), 0u);
}

// Without StartWriter, the first hand-over starts the thread itself.
TEST_F(AviFileTest, WriterStartsOnFirstHandOverWhenNotStarted)
{
    std::vector<std::vector<BYTE>> chunks;
    {
        TarnAviWriterThread file;
        // The last argument leaves out StartWriter. The chunks add up to more than three 64 KiB
        // blocks, so several hand-overs take place before Finish and not just the final one.
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}, false));
        for (int i = 0; i < 30; ++i) {
            // Sizes grow by one, so every second chunk is odd and needs a pad byte. This shifts
            // the following chunks against the block borders.
            chunks.push_back(MakeChunk("00dc", 7000 + i, i));
            Write(file, 0, chunks.back());
        }
        file.Finish();
    }
    AviFile avi = Read();
    ASSERT_EQ(avi.chunks.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_TRUE(std::equal(chunks[i].begin(), chunks[i].end(), avi.bytes().begin() + avi.chunks[i].offset));
}

// Destroying the object with a file still open finishes that file.
TEST_F(AviFileTest, DestructionFinishesAnOpenFile)
{
    {
        // No call to Finish here. The scope makes the destructor run before the file is read back.
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16)}));
        Write(file, 0, MakeChunk("00dc", 5000), true);
    }
    AviFile avi = Read();
    EXPECT_EQ(avi.chunks.size(), 1u);
    EXPECT_EQ(avi.index.size(), 1u);
}

// An upstream input pin that only answers ConnectionMediaType.
class FakePin final : public IPin {
public:
    // Takes the media type by value and keeps it, so the pin can answer for as long as it lives.
    // The tests declare their pins before the file object so that the pins outlive it.
    explicit FakePin(OwnedType connection) : type(std::move(connection)) {}

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Only counts and does not delete, because the pins are local variables of the tests. The
    // count starts at 1 for the test itself, so a return to 1 means the file object has dropped
    // its reference.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override
    {
        ++queries;
        // Hands out a copy that the caller has to free, as the interface demands. The type held
        // here stays unchanged across queries.
        return CopyMediaType(pmt, &type.get());
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    OwnedType type;
    ULONG refs = 1;
    int queries = 0;
};

// Given the audio pin's type changed to 44.1 kHz before the first sample,
// expect the rate taken once, and every pin reference dropped after it.
TEST_F(AviFileTest, AudioRatesAreRefreshedOnceFromTheUpstreamPins)
{
    FakePin videoPin(Yuy2Type(16, 16));
    FakePin audioPin(PcmType(44100, 2, 16));
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(file.Open(WidePath(Path()), &owner));
        file.ResetMainHeader();
        ASSERT_TRUE(file.AddStream(Yuy2Type(16, 16).get(), &videoPin));
        ASSERT_TRUE(file.AddStream(PcmType().get(), &audioPin));
        EXPECT_EQ(videoPin.refs, 2u);
        EXPECT_EQ(audioPin.refs, 2u);
        file.PrepareHeaderSpace();
        file.StartWriter();
        // Called after the streams were added but before the first chunk, because the audio clock
        // is computed from the rate. 44100 * 4 = 176400 replaces the 192000 given to AddStream.
        file.RefreshAudioRates();
        EXPECT_EQ(file.stream(1).header.rate, 176400u);
        EXPECT_EQ(videoPin.queries, 0);
        EXPECT_EQ(audioPin.queries, 1);
        // The video pin's reference is dropped as well, though the pin was not asked. With no pin
        // left, the second call below has nobody to query.
        EXPECT_EQ(videoPin.refs, 1u);
        EXPECT_EQ(audioPin.refs, 1u);
        // The audio clock now runs at the new rate: 176,400 bytes are 1 s.
        Queue(file, 1, MakeChunk("01wb", 176400));
        EXPECT_EQ(file.stream(1).clock, 10000000);
        file.RefreshAudioRates();
        EXPECT_EQ(audioPin.queries, 1);
        file.Finish();
    }
    EXPECT_EQ(Read().streams[1].rate, 176400u);
}

TEST_F(AviFileTest, AudioRateRefreshNeedsTwoStreamsAndIgnoresZeroRates)
{
    FakePin alone(PcmType(44100, 2, 16));
    FakePin silent(PcmWith(0, 4));
    TarnAviWriterThread file;
    ASSERT_TRUE(file.Open(WidePath(Path()), &owner));
    file.ResetMainHeader();
    ASSERT_TRUE(file.AddStream(PcmType().get(), &alone));
    file.PrepareHeaderSpace();
    file.RefreshAudioRates();
    // A single stream has no other to be interleaved with, and the pin is not asked. Its reference
    // therefore stays until FreeStreams, which is checked a few lines further down.
    EXPECT_EQ(alone.queries, 0);
    EXPECT_EQ(file.stream(0).header.rate, 192000u);
    file.Finish();
    file.FreeStreams();
    EXPECT_EQ(alone.refs, 1u);

    // After FreeStreams the same object takes a new set of streams, numbered from zero again.
    ASSERT_TRUE(file.Open(WidePath(Path("two.avi")), &owner));
    file.ResetMainHeader();
    ASSERT_TRUE(file.AddStream(Yuy2Type(16, 16).get(), nullptr));
    ASSERT_TRUE(file.AddStream(PcmType().get(), &silent));
    file.PrepareHeaderSpace();
    file.RefreshAudioRates();
    EXPECT_EQ(silent.queries, 1);
    // A rate of zero would stop the audio clock, so the answer is ignored and the 192000 from
    // AddStream stays. The pin reference is released all the same.
    EXPECT_EQ(file.stream(1).header.rate, 192000u);
    EXPECT_EQ(silent.refs, 1u);
    file.Finish();
}

// ---- Writer thread under load ---------------------------------------------------

// Many thousands of chunks of varied sizes through both paths: every byte
// lands where the layout says (and ThreadSanitizer sees the hand-overs).
TEST_F(AviFileTest, StressManyChunksThroughTheCache)
{
    // A fixed seed repeats the same sizes on each run with the same library. The sizes are also
    // recorded in payloads, so the checks do not rely on the sequence.
    std::mt19937 random(12345);
    std::uniform_int_distribution<size_t> videoSize(1, 8000);
    const int count = 6000;
    std::vector<size_t> payloads;
    {
        TarnAviWriterThread file;
        ASSERT_TRUE(OpenWithStreams(file, Path(), &owner, {Yuy2Type(16, 16, 400000), PcmType()}));
        // Eight times this chunk of 38408 bytes exceeds 64 KiB, so the block size grows to 307200
        // during the run and the change of block size is exercised as well.
        std::vector<BYTE> audio = MakeChunk("01wb", 38400);
        for (int i = 0; i < count; ++i) {
            payloads.push_back(videoSize(random));
            Queue(file, 0, MakeChunk("00dc", payloads.back(), i));
            if (i % 5 == 0)
                Queue(file, 1, audio);  // 0.04 s per video chunk, 0.2 s per five
        }
        file.FlushQueues();
        file.Finish();
    }
    EXPECT_EQ(owner.errors.load(), 0);
    AviFile avi = Read();
    auto video = avi.chunksOfStream(0);
    ASSERT_EQ(video.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(video[i].size, payloads[i]);
        const BYTE* p = avi.bytes().data() + video[i].offset + 8;
        // Samples one byte in 997 to keep thousands of chunks quick to check. The last byte is
        // compared separately, because the stride seldom lands on it and a cut chunk would show
        // there.
        for (size_t j = 0; j < payloads[i]; j += 997)
            ASSERT_EQ(p[j], PatternByte(i, j)) << "chunk " << i << " byte " << j;
        ASSERT_EQ(p[payloads[i] - 1], PatternByte(i, payloads[i] - 1));
    }
    // Audio was queued for i = 0, 5, 10 and so on, which is count / 5 rounded up: 1200 chunks for
    // 6000 frames.
    EXPECT_EQ(avi.chunksOfStream(1).size(), static_cast<size_t>((count + 4) / 5));
    EXPECT_EQ(avi.index.size(), avi.chunks.size());
}

}  // namespace
