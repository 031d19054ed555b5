// The replay capture sources through the real graph manager: files made by
// ffmpeg (MJPEG + PCM AVI, PAL and NTSC DV streams) and files built here
// byte by byte (raw video, odd chunks, absolute index offsets, interleaved
// DV, dropped frames...) are played into the stock test sink, which records
// what arrives: counts, times, media times, flags and payload checksums are
// checked against an independent reading of the source. Malformed files
// (every truncation, targeted corruptions, random damage) get a clear error
// and never crash.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/dshow/DShow.h"
#include "platform/graph/GraphObjects.h"
#include "platform/stock/ReplaySource.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/Md5.h"
#include "tests/support/StockGraph.h"
#include "tests/support/TestSupport.h"

using tarntest::Create;
using tarntest::FilterOf;
using tarntest::Fnv1a;
using tarntest::PinsOf;
using tarntest::SinkRecords;

namespace {

using Bytes = std::vector<uint8_t>;

std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::u16string PinName(IPin* pin)
{
    PIN_INFO info{};
    EXPECT_EQ(S_OK, pin->QueryPinInfo(&info));
    if (info.pFilter)
        info.pFilter->Release();
    return std::u16string(info.achName);
}

// A connection type with its format block copied out.
struct TypeSeen {
    GUID majortype{}, subtype{}, formattype{};
    BOOL fixedSize = FALSE, temporalCompression = FALSE;
    ULONG sampleSize = 0;
    Bytes format;
};

TypeSeen ConnectionType(IPin* pin)
{
    AM_MEDIA_TYPE mt{};
    TypeSeen seen;
    EXPECT_EQ(S_OK, pin->ConnectionMediaType(&mt));
    seen.majortype = mt.majortype;
    seen.subtype = mt.subtype;
    seen.formattype = mt.formattype;
    seen.fixedSize = mt.bFixedSizeSamples;
    seen.temporalCompression = mt.bTemporalCompression;
    seen.sampleSize = mt.lSampleSize;
    seen.format.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
    CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk)
        mt.pUnk->Release();
    return seen;
}

// ---- Files built byte by byte ---------------------------------------------------

void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutFourcc(Bytes& b, const char* code)
{
    b.insert(b.end(), code, code + 4);
}
void Set32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct BuildStream {
    std::string type;  // "vids", "auds", "iavs", "txts"
    uint32_t handler = 0;
    uint32_t scale = 1, rate = 25;
    Bytes strf;
    bool hasStrf = true;
};

struct BuildChunk {
    int stream;
    std::string kind;  // "dc", "db", "wb"
    Bytes payload;
    bool key = true;
};

struct BuildOptions {
    bool absoluteIndex = false;  // idx1 offsets from the start of the file
    bool padInIndex = false;     // idx1 lengths count the pad byte of odd chunks
    bool writeIndex = true;
};

// Where the parts of a built file lie, for the corruption table.
struct BuiltAvi {
    Bytes bytes;
    size_t hdrlSize = 0;  // offset of the hdrl LIST size field
    std::vector<size_t> strh, strf;  // offsets of the chunk bodies
    std::vector<size_t> strfSize;    // offsets of their size fields
    size_t moviSize = 0;             // offset of the movi LIST size field
    size_t moviCode = 0;             // offset of the "movi" code
    std::vector<size_t> chunk;       // offsets of the movi chunk headers
    size_t idx1 = 0;                 // offset of the "idx1" header
};

Bytes BitmapInfo(int32_t width, int32_t height, uint16_t bits, uint32_t compression, uint32_t image)
{
    Bytes b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, bits);
    Put32(b, compression);
    Put32(b, image);
    for (int i = 0; i < 4; ++i)
        Put32(b, 0);
    return b;
}

Bytes WaveFormat(uint16_t channels, uint32_t rate, uint16_t bits, bool withCbSize = true)
{
    Bytes b;
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    Put16(b, 1);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * align);
    Put16(b, align);
    Put16(b, bits);
    if (withCbSize)
        Put16(b, 0);
    return b;
}

BuiltAvi BuildAvi(const std::vector<BuildStream>& streams, const std::vector<BuildChunk>& chunks,
                  BuildOptions options = {})
{
    BuiltAvi out;
    Bytes& b = out.bytes;
    PutFourcc(b, "RIFF");
    Put32(b, 0);
    PutFourcc(b, "AVI ");
    PutFourcc(b, "LIST");
    out.hdrlSize = b.size();
    Put32(b, 0);
    const size_t hdrlBody = b.size();
    PutFourcc(b, "hdrl");
    PutFourcc(b, "avih");
    Put32(b, 56);
    for (int i = 0; i < 14; ++i)
        Put32(b, i == 6 ? static_cast<uint32_t>(streams.size()) : 0);
    for (const BuildStream& s : streams) {
        PutFourcc(b, "LIST");
        const size_t listSize = b.size();
        Put32(b, 0);
        PutFourcc(b, "strl");
        PutFourcc(b, "strh");
        Put32(b, 56);
        out.strh.push_back(b.size());
        PutFourcc(b, s.type.c_str());
        Put32(b, s.handler);
        for (int i = 0; i < 3; ++i)
            Put32(b, 0);  // flags, priority and language, initial frames
        Put32(b, s.scale);
        Put32(b, s.rate);
        for (int i = 0; i < 7; ++i)
            Put32(b, 0);  // start ... sample size, frame rectangle (4 x 16 bits)
        if (s.hasStrf) {
            PutFourcc(b, "strf");
            out.strfSize.push_back(b.size());
            Put32(b, static_cast<uint32_t>(s.strf.size()));
            out.strf.push_back(b.size());
            b.insert(b.end(), s.strf.begin(), s.strf.end());
            if (s.strf.size() & 1)
                b.push_back(0);
        } else {
            out.strfSize.push_back(0);
            out.strf.push_back(0);
        }
        Set32(b, listSize, static_cast<uint32_t>(b.size() - listSize - 4));
    }
    Set32(b, out.hdrlSize, static_cast<uint32_t>(b.size() - hdrlBody));

    PutFourcc(b, "LIST");
    out.moviSize = b.size();
    Put32(b, 0);
    out.moviCode = b.size();
    PutFourcc(b, "movi");
    Bytes index;
    for (const BuildChunk& c : chunks) {
        out.chunk.push_back(b.size());
        char id[5];
        std::snprintf(id, sizeof(id), "%02d%s", c.stream, c.kind.c_str());
        PutFourcc(index, id);
        Put32(index, c.key ? 0x10 : 0);
        Put32(index, static_cast<uint32_t>(options.absoluteIndex ? b.size() : b.size() - out.moviCode));
        Put32(index, static_cast<uint32_t>(c.payload.size() + (options.padInIndex ? c.payload.size() & 1 : 0)));
        PutFourcc(b, id);
        Put32(b, static_cast<uint32_t>(c.payload.size()));
        b.insert(b.end(), c.payload.begin(), c.payload.end());
        if (c.payload.size() & 1)
            b.push_back(0xAB);  // a pad byte that must never be delivered
    }
    Set32(b, out.moviSize, static_cast<uint32_t>(b.size() - out.moviCode));
    if (options.writeIndex) {
        out.idx1 = b.size();
        PutFourcc(b, "idx1");
        Put32(b, static_cast<uint32_t>(index.size()));
        b.insert(b.end(), index.begin(), index.end());
    }
    Set32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return out;
}

// Distinct payload bytes for chunk n of a stream.
Bytes Payload(int stream, int n, size_t size)
{
    Bytes p(size);
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(stream * 1000 + n + 1);
    for (auto& byte : p) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return p;
}

// A DV frame laid out as DIF sequences: header, subcode, VAUX, audio and
// video blocks with their ids, the system's DSF bit, a VAUX source and
// control pack, AAUX source packs that differ between the two halves, and
// payload bytes that depend on the frame number.
struct DvPacks {
    uint32_t vauxSource = 0xFFE0FFFF, vauxControl = 0xFFFCC83F;
    uint32_t aauxSource0 = 0x80E000D8, aauxSource1 = 0x80E001D8, aauxControl = 0xFFA0CF1C;
};

Bytes DvFrame(bool pal, int frame, const DvPacks& packs = {})
{
    const int sequences = pal ? 12 : 10;
    Bytes f(static_cast<size_t>(sequences) * 150 * 80);
    Bytes fill = Payload(7, frame, f.size());
    for (int s = 0; s < sequences; ++s)
        for (int blockIndex = 0; blockIndex < 150; ++blockIndex) {
            uint8_t* block = &f[(static_cast<size_t>(s) * 150 + blockIndex) * 80];
            std::memcpy(block, &fill[(static_cast<size_t>(s) * 150 + blockIndex) * 80], 80);
            int type;
            if (blockIndex == 0)
                type = 0;
            else if (blockIndex < 3)
                type = 1;
            else if (blockIndex < 6)
                type = 2;
            else
                type = (blockIndex - 6) % 16 == 0 ? 3 : 4;
            block[0] = static_cast<uint8_t>(type << 5 | 0x1F);
            block[1] = static_cast<uint8_t>(s << 4 | 0x07);
            block[2] = static_cast<uint8_t>(blockIndex);
            auto pack = [&](uint8_t* at, uint8_t id, uint32_t word) {
                at[0] = id;
                for (int i = 0; i < 4; ++i)
                    at[1 + i] = static_cast<uint8_t>(word >> (8 * i));
            };
            if (type == 0) {
                block[3] = pal ? 0xBF : 0x3F;
            } else if (type == 2) {
                for (int p = 0; p < 15; ++p)
                    block[3 + p * 5] = 0xFF;
                if (blockIndex == 3 && s == 0) {
                    pack(block + 3, 0x60, packs.vauxSource);
                    pack(block + 8, 0x61, packs.vauxControl);
                }
            } else if (type == 3) {
                const int audioBlock = (blockIndex - 6) / 16;
                if (audioBlock == 0)
                    pack(block + 3, 0x50, s < sequences / 2 ? packs.aauxSource0 : packs.aauxSource1);
                else if (audioBlock == 1)
                    pack(block + 3, 0x51, packs.aauxControl);
                else
                    block[3] = 0xFF;
            }
        }
    return f;
}

// ---- ffmpeg ---------------------------------------------------------------------------

struct PacketHash {
    size_t size;
    std::string md5;
};

// The packets of one stream as `ffmpeg -c copy -f framemd5` lists them.
std::vector<PacketHash> FrameMd5(const std::string& file, const std::string& map)
{
    std::string out;
    EXPECT_EQ(0, tarntest::RunCommand("ffmpeg -v error -i '" + file + "' -map " + map + " -c copy -f framemd5 -", &out));
    std::vector<PacketHash> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::stringstream columns(line);
        std::string field;
        while (std::getline(columns, field, ','))
            fields.push_back(field);
        if (fields.size() < 6)
            continue;
        packets.push_back(PacketHash{std::stoul(fields[4]), fields[5].substr(fields[5].find_first_not_of(' '))});
    }
    return packets;
}

// The packets of one stream back to back, as ffmpeg reads them.
Bytes PacketData(const tarntest::TempDir& dir, const std::string& file, const std::string& map)
{
    const std::string dump = (dir / "dump.bin").string();
    EXPECT_EQ(0, tarntest::RunCommand("ffmpeg -v error -y -i '" + file + "' -map " + map + " -c copy -f data '" + dump + "'"));
    return tarntest::ReadFileBytes(dump);
}

bool Ffmpeg(const std::string& arguments)
{
    return tarntest::RunCommand("ffmpeg -v error -y -nostdin " + arguments + " </dev/null") == 0;
}

// ---- The fixture ---------------------------------------------------------------------

class ReplayTest : public tarntest::StockGraphTest {
protected:
    std::string WriteFile(const std::string& name, const Bytes& bytes)
    {
        const std::string path = (dir / name).string();
        tarntest::WriteFileBytes(path, bytes);
        return path;
    }

    // A sink on every output pin of the source, in pin order.
    std::vector<ComPtr<ITestSink>> ConnectSinks(IUnknown* source)
    {
        std::vector<ComPtr<ITestSink>> sinks;
        for (const ComPtr<IPin>& out : PinsOf(FilterOf(source).Get(), PINDIR_OUTPUT)) {
            auto sink = Add<ITestSink>(CLSID_TarnTestSink, (u"Sink " + PinName(out.Get())).c_str());
            std::vector<ComPtr<IPin>> in = PinsOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);
            EXPECT_EQ(S_OK, graph->ConnectDirect(out.Get(), in[0].Get(), nullptr));
            sinks.push_back(sink);
        }
        return sinks;
    }
    static ComPtr<IPin> SinkInput(ITestSink* sink) { return PinsOf(FilterOf(sink).Get(), PINDIR_INPUT)[0]; }

    // Runs until the graph completes or aborts; the code and the abort's
    // result.
    LONG RunToEnd(HRESULT* abortResult = nullptr)
    {
        EXPECT_EQ(S_OK, control->Run());
        LONG code = 0;
        EXPECT_EQ(S_OK, events->WaitForCompletion(20000, &code));
        if (abortResult) {
            *abortResult = S_OK;
            LONG ev;
            LONG_PTR p1, p2;
            while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
                if (ev == EC_ERRORABORT)
                    *abortResult = static_cast<HRESULT>(p1);
                events->FreeEventParams(ev, p1, p2);
            }
        }
        EXPECT_EQ(S_OK, control->Stop());
        return code;
    }

    // Video or DV frames 0..n-1 with the frame times num/den and the
    // checksums of the expected payloads.
    static void ExpectFrames(const std::vector<TestSampleRecord>& records, ULONGLONG num, ULONGLONG den,
                             const std::vector<ULONGLONG>& checksums, const std::vector<LONGLONG>& slots = {})
    {
        ASSERT_EQ(checksums.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const LONGLONG n = slots.empty() ? static_cast<LONGLONG>(i) : slots[i];
            const TestSampleRecord& r = records[i];
            EXPECT_EQ(S_OK, r.timeResult);
            EXPECT_EQ(static_cast<REFERENCE_TIME>(n * num / den), r.start);
            EXPECT_EQ(static_cast<REFERENCE_TIME>((n + 1) * num / den), r.stop);
            EXPECT_EQ(S_OK, r.mediaTimeResult);
            EXPECT_EQ(n, r.mediaStart);
            EXPECT_EQ(n + 1, r.mediaStop);
            EXPECT_EQ(i == 0, r.discontinuity != FALSE);
            EXPECT_EQ(checksums[i], r.checksum);
        }
    }

    // Audio chunks: times from their byte positions, payloads checked by
    // cutting the expected stream bytes at the delivered lengths.
    static void ExpectAudio(const std::vector<TestSampleRecord>& records, const Bytes& expected, uint32_t avgBytes,
                            uint32_t blockAlign)
    {
        size_t pos = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE("audio sample " + std::to_string(i));
            const TestSampleRecord& r = records[i];
            ASSERT_LE(pos + r.actualLength, expected.size());
            EXPECT_EQ(static_cast<REFERENCE_TIME>(pos * UNITS / avgBytes), r.start);
            EXPECT_EQ(static_cast<REFERENCE_TIME>((pos + r.actualLength) * UNITS / avgBytes), r.stop);
            EXPECT_EQ(static_cast<LONGLONG>(pos / blockAlign), r.mediaStart);
            EXPECT_EQ(static_cast<LONGLONG>((pos + r.actualLength) / blockAlign), r.mediaStop);
            EXPECT_TRUE(r.syncPoint);
            EXPECT_EQ(Fnv1a(expected.data() + pos, r.actualLength), r.checksum);
            pos += r.actualLength;
        }
        EXPECT_EQ(expected.size(), pos);
    }

    tarntest::TempDir dir;
};

// ---- Files made by ffmpeg --------------------------------------------------------------

// Given ffmpeg's MJPEG + PCM AVI, the two pins offer the file's types and
// deliver every frame and every audio byte with times from their rates, the
// same packets ffmpeg itself reads.
TEST_F(ReplayTest, FfmpegMjpegPcmAviReplaysEveryPacket)
{
    if (!tarntest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string file = (dir / "in.avi").string();
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 2 -c:v mjpeg -c:a pcm_s16le '" + file + "'"));

    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(file).c_str()));
    LONG streams = 0;
    ASSERT_EQ(S_OK, source->GetStreamCount(&streams));
    ASSERT_EQ(2, streams);
    ReplayStreamInfo video{}, audio{};
    ASSERT_EQ(S_OK, source->GetStreamInfo(0, &video));
    ASSERT_EQ(S_OK, source->GetStreamInfo(1, &audio));
    EXPECT_EQ(MEDIATYPE_Video, video.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MJPG, video.subtype);
    EXPECT_EQ(50, video.samples);
    EXPECT_EQ(2 * UNITS, video.duration);
    EXPECT_EQ(MEDIATYPE_Audio, audio.majortype);
    EXPECT_EQ(1, audio.fileStream);
    EXPECT_EQ(2 * UNITS, audio.duration);

    auto sinks = ConnectSinks(source.Get());
    ASSERT_EQ(2u, sinks.size());
    const TypeSeen vt = ConnectionType(SinkInput(sinks[0].Get()).Get());
    EXPECT_EQ(MEDIATYPE_Video, vt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MJPG, vt.subtype);
    ASSERT_EQ(FORMAT_VideoInfo, vt.formattype);
    ASSERT_GE(vt.format.size(), sizeof(VIDEOINFOHEADER));
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, vt.format.data(), sizeof(vih));
    EXPECT_EQ(400000, vih.AvgTimePerFrame);
    EXPECT_EQ(320, vih.bmiHeader.biWidth);
    EXPECT_EQ(240, vih.bmiHeader.biHeight);
    EXPECT_EQ(MAKEFOURCC('M', 'J', 'P', 'G'), vih.bmiHeader.biCompression);
    EXPECT_FALSE(vt.temporalCompression);

    const TypeSeen at = ConnectionType(SinkInput(sinks[1].Get()).Get());
    EXPECT_EQ(MEDIATYPE_Audio, at.majortype);
    EXPECT_EQ(MEDIASUBTYPE_PCM, at.subtype);
    ASSERT_EQ(FORMAT_WaveFormatEx, at.formattype);
    ASSERT_EQ(sizeof(WAVEFORMATEX), at.format.size());
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, at.format.data(), sizeof(wfx));
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(48000u, wfx.nSamplesPerSec);
    EXPECT_EQ(16, wfx.wBitsPerSample);
    EXPECT_EQ(0, wfx.cbSize);

    ASSERT_EQ(EC_COMPLETE, RunToEnd());

    // Video: ffmpeg's packets, each confirmed by its framemd5 hash.
    const std::vector<PacketHash> hashes = FrameMd5(file, "0:v");
    const Bytes videoData = PacketData(dir, file, "0:v");
    std::vector<ULONGLONG> checksums;
    size_t pos = 0;
    for (const PacketHash& p : hashes) {
        ASSERT_LE(pos + p.size, videoData.size());
        EXPECT_EQ(p.md5, tarntest::Md5Hex(videoData.data() + pos, p.size));
        checksums.push_back(Fnv1a(videoData.data() + pos, p.size));
        pos += p.size;
    }
    ASSERT_EQ(50u, checksums.size());
    std::vector<TestSampleRecord> frames = SinkRecords(sinks[0].Get());
    ExpectFrames(frames, UNITS, 25, checksums);
    for (const TestSampleRecord& r : frames)
        EXPECT_TRUE(r.syncPoint);

    const Bytes audioData = PacketData(dir, file, "0:a");
    EXPECT_EQ(192000u, audioData.size());
    ExpectAudio(SinkRecords(sinks[1].Get()), audioData, wfx.nAvgBytesPerSec, wfx.nBlockAlign);

    for (auto& sink : sinks) {
        LONG eos = 0;
        sink->GetEndOfStreamCount(&eos);
        EXPECT_EQ(1, eos);
    }
    LONGLONG delivered = 0;
    ASSERT_EQ(S_OK, source->GetDeliveredCount(0, &delivered));
    EXPECT_EQ(50, delivered);
}

struct DvCase {
    const char* name;
    bool pal;
    const char* arguments;
    LONG frames;
};

void PrintTo(const DvCase& c, std::ostream* os) { *os << c.name; }

class ReplayDvFileTest : public ReplayTest, public ::testing::WithParamInterface<DvCase> {};

// Given ffmpeg's raw DV stream, the one pin is interleaved DV with the 50/60
// bit of the system and the packs of the frames, and delivers every DIF frame
// as it lies in the file, the frames ffmpeg reads.
TEST_P(ReplayDvFileTest, EveryFrameWithTheSystemsTimes)
{
    const DvCase c = GetParam();
    if (!tarntest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string file = (dir / "in.dv").string();
    ASSERT_TRUE(Ffmpeg(std::string(c.arguments) + " '" + file + "'"));
    const Bytes bytes = tarntest::ReadFileBytes(file);
    const size_t frameBytes = c.pal ? 144000 : 120000;
    ASSERT_EQ(c.frames * frameBytes, bytes.size());

    auto source = Add<IReplaySource>(CLSID_TarnDvReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(file).c_str()));
    auto sinks = ConnectSinks(source.Get());
    ASSERT_EQ(1u, sinks.size());
    const TypeSeen t = ConnectionType(SinkInput(sinks[0].Get()).Get());
    EXPECT_EQ(MEDIATYPE_Interleaved, t.majortype);
    EXPECT_EQ(MEDIASUBTYPE_dvsd, t.subtype);
    ASSERT_EQ(FORMAT_DvInfo, t.formattype);
    ASSERT_EQ(sizeof(DVINFO), t.format.size());
    DVINFO info;
    std::memcpy(&info, t.format.data(), sizeof(info));
    EXPECT_EQ(c.pal, (info.dwDVVAuxSrc & 0x200000) != 0);
    // ffmpeg writes the AAUX source packs: 48 kHz (SMP 0) and the same
    // 50/60 bit in the audio.
    EXPECT_NE(0xFFFFFFFFu, info.dwDVAAuxSrc);
    EXPECT_EQ(c.pal, (info.dwDVAAuxSrc & 0x200000) != 0);
    EXPECT_EQ(0u, (info.dwDVAAuxSrc >> 27) & 7);
    EXPECT_NE(0xFFFFFFFFu, info.dwDVAAuxSrc1);
    EXPECT_EQ(frameBytes, t.sampleSize);

    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    const std::vector<PacketHash> hashes = FrameMd5(file, "0:v");
    ASSERT_EQ(static_cast<size_t>(c.frames), hashes.size());
    std::vector<ULONGLONG> checksums;
    for (LONG i = 0; i < c.frames; ++i) {
        const uint8_t* frame = bytes.data() + i * frameBytes;
        EXPECT_EQ(hashes[i].md5, tarntest::Md5Hex(frame, frameBytes)) << "frame " << i;
        checksums.push_back(Fnv1a(frame, frameBytes));
    }
    ExpectFrames(SinkRecords(sinks[0].Get()), c.pal ? UNITS : UNITS * 1001, c.pal ? 25 : 30000, checksums);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, ReplayDvFileTest,
    ::testing::Values(
        DvCase{"Pal", true,
               "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 -target pal-dv", 25},
        DvCase{"Ntsc", false,
               "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 1 "
               "-target ntsc-dv",
               29}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Files built here ------------------------------------------------------------------

struct BuiltCase {
    const char* name;
    std::vector<BuildStream> streams;
    std::vector<BuildChunk> chunks;
    BuildOptions options;
    HRESULT loadResult;
    GUID videoSubtype;       // of stream 0
    std::vector<LONGLONG> slots;  // frame slots delivered on stream 0 (empty: one per chunk)
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

std::vector<BuildChunk> VideoAndAudio(int frames, size_t videoBytes, size_t audioBytes)
{
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < frames; ++n) {
        chunks.push_back(BuildChunk{0, "dc", Payload(0, n, videoBytes + (n % 3))});
        chunks.push_back(BuildChunk{1, "wb", Payload(1, n, audioBytes)});
    }
    return chunks;
}

const BuildStream kMjpg{"vids", MAKEFOURCC('M', 'J', 'P', 'G'), 1, 25,
                        BitmapInfo(64, 48, 24, MAKEFOURCC('M', 'J', 'P', 'G'), 64 * 48 * 3)};
const BuildStream kPcm{"auds", 0, 1, 8000, WaveFormat(1, 8000, 16)};

const BuiltCase kBuiltCases[] = {
    {"MjpgAndPcm", {kMjpg, kPcm}, VideoAndAudio(6, 301, 640), {}, S_OK, MEDIASUBTYPE_MJPG, {}},
    {"AbsoluteIndexOffsets", {kMjpg, kPcm}, VideoAndAudio(4, 100, 320), {true, false, true}, S_OK,
     MEDIASUBTYPE_MJPG, {}},
    // Odd chunks whose index length counts the pad byte: the payload is
    // what the chunk header says.
    {"PadByteInIndexLength", {kMjpg, kPcm}, VideoAndAudio(5, 77, 320), {false, true, true}, S_OK,
     MEDIASUBTYPE_MJPG, {}},
    {"Rgb24",
     {BuildStream{"vids", 0, 1001, 30000, BitmapInfo(5, 3, 24, 0, 0)}},
     {{0, "db", Payload(0, 0, 48)}, {0, "db", Payload(0, 1, 48)}, {0, "db", Payload(0, 2, 48)}},
     {}, S_OK, MEDIASUBTYPE_RGB24, {}},
    {"Yuy2TopDown",
     {BuildStream{"vids", 0, 1, 50, BitmapInfo(4, -2, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), 16)}},
     {{0, "dc", Payload(0, 0, 16)}, {0, "dc", Payload(0, 1, 16)}},
     {}, S_OK, MEDIASUBTYPE_YUY2, {}},
    // A text stream has no pin; its chunks are passed over.
    {"TextStreamLeftOut",
     {kMjpg, BuildStream{"txts", 0, 1, 25, Bytes(4, 0)}},
     {{0, "dc", Payload(0, 0, 20)}, {1, "tx", Payload(1, 0, 9)}, {0, "dc", Payload(0, 1, 20)}},
     {}, S_FALSE, MEDIASUBTYPE_MJPG, {}},
    // An empty video chunk is a dropped frame: nothing is delivered, and
    // the frames after it keep their numbers and times.
    {"DroppedFrameKeepsNumbering",
     {kMjpg},
     {{0, "dc", Payload(0, 0, 20)}, {0, "dc", {}}, {0, "dc", Payload(0, 2, 20)}, {0, "dc", Payload(0, 3, 21)}},
     {}, S_OK, MEDIASUBTYPE_MJPG, {0, 2, 3}},
    // A palette change chunk is not a frame.
    {"PaletteChangeIsNoFrame",
     {kMjpg},
     {{0, "dc", Payload(0, 0, 20)}, {0, "pc", Payload(0, 9, 8)}, {0, "dc", Payload(0, 1, 20)}},
     {}, S_OK, MEDIASUBTYPE_MJPG, {}},
};

class ReplayBuiltTest : public ReplayTest, public ::testing::WithParamInterface<BuiltCase> {};

// Given a file built here, each stream's pin delivers exactly the chunks the
// file holds for it, in order, with the times of its rate.
TEST_P(ReplayBuiltTest, DeliversEachStreamsChunks)
{
    const BuiltCase& c = GetParam();
    const BuiltAvi avi = BuildAvi(c.streams, c.chunks, c.options);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(c.loadResult, source->Load(Wide(WriteFile("built.avi", avi.bytes)).c_str()));
    auto sinks = ConnectSinks(source.Get());

    std::vector<int> pinStream;  // file stream of each pin
    for (size_t s = 0; s < c.streams.size(); ++s)
        if (c.streams[s].type != "txts")
            pinStream.push_back(static_cast<int>(s));
    ASSERT_EQ(pinStream.size(), sinks.size());

    const TypeSeen video = ConnectionType(SinkInput(sinks[0].Get()).Get());
    EXPECT_EQ(MEDIATYPE_Video, video.majortype);
    EXPECT_EQ(c.videoSubtype, video.subtype);
    ASSERT_EQ(FORMAT_VideoInfo, video.formattype);
    VIDEOINFOHEADER vih;
    ASSERT_GE(video.format.size(), sizeof(vih));
    std::memcpy(&vih, video.format.data(), sizeof(vih));
    const BuildStream& vs = c.streams[0];
    EXPECT_EQ(static_cast<REFERENCE_TIME>((UNITS * vs.scale + vs.rate / 2) / vs.rate), vih.AvgTimePerFrame);
    // The file's bitmap header, but for an image size worked out when it had none.
    EXPECT_EQ(0, std::memcmp(video.format.data() + 48, vs.strf.data(), 20));
    EXPECT_EQ(0, std::memcmp(video.format.data() + 48 + 24, vs.strf.data() + 24, 16));
    EXPECT_EQ(Get32(vs.strf, 4), static_cast<uint32_t>(vih.bmiHeader.biWidth));
    if (c.videoSubtype == MEDIASUBTYPE_RGB24) {
        EXPECT_TRUE(video.fixedSize);
        EXPECT_EQ(48u, vih.bmiHeader.biSizeImage);  // 5 pixels: 15 bytes, padded to 16, 3 rows
    }

    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    for (size_t p = 0; p < sinks.size(); ++p) {
        SCOPED_TRACE("pin " + std::to_string(p));
        const int stream = pinStream[p];
        std::vector<TestSampleRecord> records = SinkRecords(sinks[p].Get());
        if (c.streams[stream].type == "auds") {
            Bytes all;
            for (const BuildChunk& chunk : c.chunks)
                if (chunk.stream == stream)
                    all.insert(all.end(), chunk.payload.begin(), chunk.payload.end());
            ExpectAudio(records, all, 16000, 2);
            continue;
        }
        std::vector<ULONGLONG> checksums;
        for (const BuildChunk& chunk : c.chunks)
            if (chunk.stream == stream && chunk.kind != "pc" && !chunk.payload.empty())
                checksums.push_back(Fnv1a(chunk.payload));
        ExpectFrames(records, UNITS * vs.scale, vs.rate, checksums, c.slots);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReplayBuiltTest, ::testing::ValuesIn(kBuiltCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Given frames the index does not mark as key frames, only the marked ones
// are sync points and the type says the stream is temporally compressed.
TEST_F(ReplayTest, SyncPointsFollowTheIndexKeyFlag)
{
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < 6; ++n)
        chunks.push_back(BuildChunk{0, "dc", Payload(0, n, 30), n % 3 == 0});
    const BuiltAvi avi = BuildAvi({kMjpg}, chunks);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("gop.avi", avi.bytes)).c_str()));
    auto sinks = ConnectSinks(source.Get());
    EXPECT_TRUE(ConnectionType(SinkInput(sinks[0].Get()).Get()).temporalCompression);
    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    std::vector<TestSampleRecord> records = SinkRecords(sinks[0].Get());
    ASSERT_EQ(6u, records.size());
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(n % 3 == 0, records[n].syncPoint != FALSE) << "frame " << n;
}

struct DvAviCase {
    const char* name;
    bool pal;
    bool withDvInfo;        // strf holds a DVINFO; else it is read from the first frame
    const char* chunkType;  // "__" as the platform's multiplexer writes it, or "dc"
};

void PrintTo(const DvAviCase& c, std::ostream* os) { *os << c.name; }

class ReplayDvAviTest : public ReplayTest, public ::testing::WithParamInterface<DvAviCase> {};

// Given an AVI with one interleaved DV stream ('iavs'), the pin offers
// interleaved DV with the file's DVINFO (or one read from the first frame's
// packs) and delivers the frames timed from the stream's rate.
TEST_P(ReplayDvAviTest, InterleavedStream)
{
    const DvAviCase c = GetParam();
    DvPacks packs;
    // A pack that claims the other system: the 50/60 bit follows the frame.
    packs.vauxSource = c.pal ? 0xFFC0FFFF : 0xFFE0FFFF;
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < 3; ++n)
        chunks.push_back(BuildChunk{0, c.chunkType, DvFrame(c.pal, n, packs)});
    DVINFO fileInfo{0x11, 0x22, 0x33, 0x44, c.pal ? 0x200000u : 0u, 0x66, {0, 0}};
    BuildStream stream{"iavs", MAKEFOURCC('d', 'v', 's', 'd'), c.pal ? 1u : 1001u, c.pal ? 25u : 30000u, {}, true};
    if (c.withDvInfo)
        stream.strf.assign(reinterpret_cast<const uint8_t*>(&fileInfo),
                           reinterpret_cast<const uint8_t*>(&fileInfo) + sizeof(fileInfo));
    else
        stream.hasStrf = false;
    const BuiltAvi avi = BuildAvi({stream}, chunks);

    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("iavs.avi", avi.bytes)).c_str()));
    auto sinks = ConnectSinks(source.Get());
    ASSERT_EQ(1u, sinks.size());
    EXPECT_EQ(u"DV", PinName(PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT)[0].Get()));
    const TypeSeen t = ConnectionType(SinkInput(sinks[0].Get()).Get());
    EXPECT_EQ(MEDIATYPE_Interleaved, t.majortype);
    EXPECT_EQ(MEDIASUBTYPE_dvsd, t.subtype);
    ASSERT_EQ(FORMAT_DvInfo, t.formattype);
    ASSERT_EQ(sizeof(DVINFO), t.format.size());
    DVINFO info;
    std::memcpy(&info, t.format.data(), sizeof(info));
    if (c.withDvInfo) {
        EXPECT_EQ(0, std::memcmp(&fileInfo, &info, sizeof(info)));
    } else {
        EXPECT_EQ(packs.aauxSource0, info.dwDVAAuxSrc);
        EXPECT_EQ(packs.aauxControl, info.dwDVAAuxCtl);
        EXPECT_EQ(packs.aauxSource1, info.dwDVAAuxSrc1);
        EXPECT_EQ(packs.aauxControl, info.dwDVAAuxCtl1);
        EXPECT_EQ(c.pal ? packs.vauxSource | 0x200000 : packs.vauxSource & ~0x200000u, info.dwDVVAuxSrc);
        EXPECT_EQ(packs.vauxControl, info.dwDVVAuxCtl);
    }

    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    std::vector<ULONGLONG> checksums;
    for (const BuildChunk& chunk : chunks)
        checksums.push_back(Fnv1a(chunk.payload));
    std::vector<TestSampleRecord> records = SinkRecords(sinks[0].Get());
    ExpectFrames(records, UNITS * stream.scale, stream.rate, checksums);
    for (const TestSampleRecord& r : records)
        EXPECT_TRUE(r.syncPoint);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReplayDvAviTest,
                         ::testing::Values(DvAviCase{"PalWithDvInfo", true, true, "__"},
                                           DvAviCase{"PalInfoFromFrame", true, false, "dc"},
                                           DvAviCase{"NtscInfoFromFrame", false, false, "__"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Given a raw DV file built here with a cut last frame, the whole frames are
// delivered and the DVINFO holds the frame's packs.
TEST_F(ReplayTest, RawDvFileWithCutLastFrame)
{
    Bytes file;
    std::vector<ULONGLONG> checksums;
    for (int n = 0; n < 4; ++n) {
        Bytes frame = DvFrame(false, n);
        checksums.push_back(Fnv1a(frame));
        file.insert(file.end(), frame.begin(), frame.end());
    }
    file.resize(file.size() - 1000);
    checksums.pop_back();
    auto source = Add<IReplaySource>(CLSID_TarnDvReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("cut.dv", file)).c_str()));
    ReplayStreamInfo info{};
    ASSERT_EQ(S_OK, source->GetStreamInfo(0, &info));
    EXPECT_EQ(3, info.samples);
    EXPECT_EQ(120000, info.largestSample);
    auto sinks = ConnectSinks(source.Get());
    DVINFO dv;
    const TypeSeen t = ConnectionType(SinkInput(sinks[0].Get()).Get());
    ASSERT_EQ(sizeof(dv), t.format.size());
    std::memcpy(&dv, t.format.data(), sizeof(dv));
    const DvPacks packs;
    EXPECT_EQ(packs.vauxSource & ~0x200000u, dv.dwDVVAuxSrc);
    EXPECT_EQ(packs.aauxSource0, dv.dwDVAAuxSrc);
    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    ExpectFrames(SinkRecords(sinks[0].Get()), UNITS * 1001, 30000, checksums);
}

// ---- Limits and pacing -----------------------------------------------------------------

struct LimitCase {
    const char* name;
    LONGLONG frameLimit;
    REFERENCE_TIME durationLimit;
    size_t frames;      // video frames delivered
    size_t audioBytes;  // audio bytes delivered
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReplayLimitTest : public ReplayTest, public ::testing::WithParamInterface<LimitCase> {};

// Given 10 frames of 40 ms and 16,000 bytes a second of audio in chunks of
// 1,000 bytes, a limit ends the video at the right frame and cuts the audio
// at the same time, to whole blocks.
TEST_P(ReplayLimitTest, EndsEveryStreamAtTheLimit)
{
    const LimitCase& c = GetParam();
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < 10; ++n) {
        chunks.push_back(BuildChunk{0, "dc", Payload(0, n, 40)});
        if (n < 7)
            chunks.push_back(BuildChunk{1, "wb", Payload(1, n, 1000)});
    }
    const BuiltAvi avi = BuildAvi({kMjpg, kPcm}, chunks);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("limits.avi", avi.bytes)).c_str()));
    ASSERT_EQ(S_OK, source->SetFrameLimit(c.frameLimit));
    ASSERT_EQ(S_OK, source->SetDurationLimit(c.durationLimit));
    auto sinks = ConnectSinks(source.Get());
    ASSERT_EQ(EC_COMPLETE, RunToEnd());

    std::vector<TestSampleRecord> video = SinkRecords(sinks[0].Get());
    EXPECT_EQ(c.frames, video.size());
    Bytes audio;
    for (const BuildChunk& chunk : chunks)
        if (chunk.stream == 1)
            audio.insert(audio.end(), chunk.payload.begin(), chunk.payload.end());
    audio.resize(c.audioBytes);
    ExpectAudio(SinkRecords(sinks[1].Get()), audio, 16000, 2);
    for (auto& sink : sinks) {
        LONG eos = 0;
        sink->GetEndOfStreamCount(&eos);
        EXPECT_EQ(1, eos);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ReplayLimitTest,
                         ::testing::Values(LimitCase{"None", 0, 0, 10, 7000},
                                           // 4 frames end at 160 ms: 2,560 bytes
                                           LimitCase{"Frames", 4, 0, 4, 2560},
                                           // frames starting before 150 ms: 0, 40, 80, 120
                                           LimitCase{"Duration", 0, 1500000, 4, 2400},
                                           LimitCase{"DurationOddBytes", 0, 1500625, 4, 2400},
                                           LimitCase{"TheSmallerWins", 8, 1000000, 3, 1600},
                                           LimitCase{"BeyondTheFile", 50, 0, 10, 7000}),
                         [](const auto& p) { return std::string(p.param.name); });

// Given real-time mode, no sample reaches the sink before the stream time of
// its due time (a frame's start, an audio chunk's end).
TEST_F(ReplayTest, RealTimePacesToTheGraphClock)
{
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < 4; ++n) {
        chunks.push_back(BuildChunk{0, "dc", Payload(0, n, 40)});
        chunks.push_back(BuildChunk{1, "wb", Payload(1, n, 160)});  // 10 ms each
    }
    BuildStream fast = kMjpg;
    fast.rate = 100;  // 10 ms frames
    const BuiltAvi avi = BuildAvi({fast, kPcm}, chunks);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("paced.avi", avi.bytes)).c_str()));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));
    auto sinks = ConnectSinks(source.Get());
    ASSERT_EQ(EC_COMPLETE, RunToEnd());
    for (size_t p = 0; p < sinks.size(); ++p) {
        std::vector<TestSampleRecord> records = SinkRecords(sinks[p].Get());
        ASSERT_EQ(4u, records.size());
        for (const TestSampleRecord& r : records) {
            ASSERT_EQ(S_OK, r.streamTimeResult);
            EXPECT_GE(r.streamTime, p == 0 ? r.start : r.stop);
        }
    }
}

// Given a paced replay of frames a second apart, Stop ends the streaming
// threads while they wait, and a new run starts again from frame 0.
TEST_F(ReplayTest, StopEndsWaitingThreadsAndRunStartsOver)
{
    std::vector<BuildChunk> chunks;
    for (int n = 0; n < 100; ++n)
        chunks.push_back(BuildChunk{0, "dc", Payload(0, n, 10)});
    BuildStream slow = kMjpg;
    slow.rate = 1;  // a frame a second
    const BuiltAvi avi = BuildAvi({slow}, chunks);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("slow.avi", avi.bytes)).c_str()));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));
    auto sinks = ConnectSinks(source.Get());
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(S_OK, sinks[0]->Clear());
        ASSERT_EQ(S_OK, control->Run());
        ASSERT_EQ(S_OK, sinks[0]->WaitForSamples(1, 10000));
        ASSERT_EQ(S_OK, control->Stop());
        std::vector<TestSampleRecord> records = SinkRecords(sinks[0].Get());
        ASSERT_GE(records.size(), 1u);
        EXPECT_LT(records.size(), 100u);
        EXPECT_EQ(0, records[0].mediaStart);
        EXPECT_TRUE(records[0].discontinuity);
    }
    // Setters work again once stopped, and refuse while running.
    EXPECT_EQ(S_OK, source->SetRealTime(FALSE));
    ASSERT_EQ(S_OK, control->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, source->SetFrameLimit(1));
    EXPECT_EQ(VFW_E_NOT_STOPPED, source->SetDurationLimit(1));
    EXPECT_EQ(VFW_E_NOT_STOPPED, source->SetRealTime(TRUE));
    EXPECT_EQ(VFW_E_NOT_STOPPED, source->Load(u"/nonexistent.avi"));
    ASSERT_EQ(S_OK, control->Stop());
}

// ---- Configuration ------------------------------------------------------------------------

TEST_F(ReplayTest, LoadAndSetterErrors)
{
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    EXPECT_EQ(E_POINTER, source->Load(nullptr));
    EXPECT_EQ(E_INVALIDARG, source->Load(u""));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), source->Load(Wide((dir / "missing.avi").string()).c_str()));
    EXPECT_EQ(E_INVALIDARG, source->SetFrameLimit(-1));
    EXPECT_EQ(E_INVALIDARG, source->SetDurationLimit(-1));
    LONG count = -1;
    EXPECT_EQ(S_OK, source->GetStreamCount(&count));
    EXPECT_EQ(0, count);
    ReplayStreamInfo info{};
    EXPECT_EQ(E_INVALIDARG, source->GetStreamInfo(0, &info));
    LONGLONG delivered = 0;
    EXPECT_EQ(E_INVALIDARG, source->GetDeliveredCount(0, &delivered));
    EXPECT_EQ(E_POINTER, source->GetStreamCount(nullptr));

    // Each source knows its own kind of file only.
    const std::string avi = WriteFile("a.avi", BuildAvi({kMjpg}, {{0, "dc", Payload(0, 0, 8)}}).bytes);
    const std::string dv = WriteFile("a.dv", DvFrame(true, 0));
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, source->Load(Wide(dv).c_str()));
    auto dvSource = Add<IReplaySource>(CLSID_TarnDvReplaySource, u"DV");
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, dvSource->Load(Wide(avi).c_str()));
    EXPECT_EQ(S_OK, dvSource->Load(Wide(dv).c_str()));
}

// Given a loaded file, a failed Load keeps it; a connected pin refuses a new
// file; a new file replaces the pins, and a pin of the old one that a host
// still holds stays valid but offers nothing.
TEST_F(ReplayTest, ReloadKeepsOrReplacesThePins)
{
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    const std::string two = WriteFile("two.avi", BuildAvi({kMjpg, kPcm}, VideoAndAudio(2, 10, 20)).bytes);
    const std::string one = WriteFile("one.avi", BuildAvi({kMjpg}, {{0, "dc", Payload(0, 0, 8)}}).bytes);
    const std::string bad = WriteFile("bad.avi", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '});
    ASSERT_EQ(S_OK, source->Load(Wide(two).c_str()));
    std::vector<ComPtr<IPin>> pins = PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT);
    ASSERT_EQ(2u, pins.size());
    EXPECT_EQ(u"Video", PinName(pins[0].Get()));
    EXPECT_EQ(u"Audio", PinName(pins[1].Get()));

    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, source->Load(Wide(bad).c_str()));
    EXPECT_EQ(2u, PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT).size());

    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, graph->ConnectDirect(pins[0].Get(), SinkInput(sink.Get()).Get(), nullptr));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, source->Load(Wide(one).c_str()));
    ASSERT_EQ(S_OK, graph->Disconnect(pins[0].Get()));
    ASSERT_EQ(S_OK, graph->Disconnect(SinkInput(sink.Get()).Get()));

    ASSERT_EQ(S_OK, source->Load(Wide(one).c_str()));
    std::vector<ComPtr<IPin>> now = PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT);
    ASSERT_EQ(1u, now.size());
    EXPECT_NE(pins[0].Get(), now[0].Get());
    EXPECT_EQ(u"Audio", PinName(pins[1].Get()));
    EXPECT_NE(S_OK, graph->ConnectDirect(pins[1].Get(), SinkInput(sink.Get()).Get(), nullptr));
    EXPECT_EQ(S_OK, graph->ConnectDirect(now[0].Get(), SinkInput(sink.Get()).Get(), nullptr));
}

// ---- Malformed files -----------------------------------------------------------------

// Given every prefix of a valid file, Load refuses it with a clear error (or,
// past the index, takes it whole), and never reads outside the file.
TEST_F(ReplayTest, EveryTruncationIsRefused)
{
    const BuiltAvi avi = BuildAvi({kMjpg, kPcm}, VideoAndAudio(3, 33, 64));
    const Bytes& full = avi.bytes;
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    const std::string path = (dir / "cut.avi").string();
    for (size_t length = 0; length < full.size(); ++length) {
        tarntest::WriteFileBytes(path, Bytes(full.begin(), full.begin() + length));
        const HRESULT hr = source->Load(Wide(path).c_str());
        const HRESULT expected = length < 12 ? VFW_E_UNKNOWN_FILE_TYPE : VFW_E_INVALID_FILE_FORMAT;
        ASSERT_EQ(expected, hr) << "cut at " << length << " of " << full.size();
    }
    tarntest::WriteFileBytes(path, full);
    EXPECT_EQ(S_OK, source->Load(Wide(path).c_str()));

    auto dvSource = Add<IReplaySource>(CLSID_TarnDvReplaySource, u"DV");
    const Bytes frame = DvFrame(true, 0);
    for (size_t length : {size_t(0), size_t(79), size_t(80), size_t(12000), frame.size() - 1}) {
        tarntest::WriteFileBytes(path, Bytes(frame.begin(), frame.begin() + length));
        EXPECT_EQ(length < 80 ? VFW_E_UNKNOWN_FILE_TYPE : VFW_E_INVALID_FILE_FORMAT, dvSource->Load(Wide(path).c_str()))
            << "cut at " << length;
    }
}

struct CorruptCase {
    const char* name;
    void (*damage)(BuiltAvi& avi);
    HRESULT loadResult;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

const CorruptCase kCorruptCases[] = {
    {"NotRiff", [](BuiltAvi& a) { a.bytes[0] = 'X'; }, VFW_E_UNKNOWN_FILE_TYPE},
    {"NotAvi", [](BuiltAvi& a) { a.bytes[8] = 'W'; }, VFW_E_UNKNOWN_FILE_TYPE},
    // A RIFF size past the file is what a cut file has: the parts that are
    // there still count.
    {"RiffSizePastTheFile", [](BuiltAvi& a) { Set32(a.bytes, 4, 0xFFFFFFF0u); }, S_OK},
    {"RiffSizeTooSmall", [](BuiltAvi& a) { Set32(a.bytes, 4, 100); }, VFW_E_INVALID_FILE_FORMAT},
    {"HeaderListPastTheFile", [](BuiltAvi& a) { Set32(a.bytes, a.hdrlSize, 0x7FFFFFF0u); }, VFW_E_INVALID_FILE_FORMAT},
    {"StreamListPastItsList", [](BuiltAvi& a) { Set32(a.bytes, a.strh[0] - 16, 0x10000); }, VFW_E_INVALID_FILE_FORMAT},
    {"StrhTooShort", [](BuiltAvi& a) { Set32(a.bytes, a.strh[0] - 4, 20); }, VFW_E_INVALID_FILE_FORMAT},
    {"NoStrh", [](BuiltAvi& a) { std::memcpy(&a.bytes[a.strh[0] - 8], "xxxx", 4); }, VFW_E_INVALID_FILE_FORMAT},
    {"ZeroScale", [](BuiltAvi& a) { Set32(a.bytes, a.strh[0] + 20, 0); }, VFW_E_INVALID_FILE_FORMAT},
    {"ZeroRate", [](BuiltAvi& a) { Set32(a.bytes, a.strh[0] + 24, 0); }, VFW_E_INVALID_FILE_FORMAT},
    {"FrameTimeAbsurd", [](BuiltAvi& a) { Set32(a.bytes, a.strh[0] + 20, 0xFFFFFFFFu); Set32(a.bytes, a.strh[0] + 24, 1); },
     VFW_E_INVALID_FILE_FORMAT},
    {"BitmapHeaderCut", [](BuiltAvi& a) { Set32(a.bytes, a.strfSize[0], 30); }, VFW_E_INVALID_FILE_FORMAT},
    {"BitmapSizePastStrf", [](BuiltAvi& a) { Set32(a.bytes, a.strf[0], 4000); }, VFW_E_INVALID_FILE_FORMAT},
    {"ZeroWidth", [](BuiltAvi& a) { Set32(a.bytes, a.strf[0] + 4, 0); }, VFW_E_INVALID_FILE_FORMAT},
    {"ZeroHeight", [](BuiltAvi& a) { Set32(a.bytes, a.strf[0] + 8, 0); }, VFW_E_INVALID_FILE_FORMAT},
    {"MostNegativeHeight", [](BuiltAvi& a) { Set32(a.bytes, a.strf[0] + 8, 0x80000000u); }, VFW_E_INVALID_FILE_FORMAT},
    {"ZeroBlockAlign", [](BuiltAvi& a) { a.bytes[a.strf[1] + 12] = 0; a.bytes[a.strf[1] + 13] = 0; },
     VFW_E_INVALID_FILE_FORMAT},
    {"ZeroAvgBytes", [](BuiltAvi& a) { Set32(a.bytes, a.strf[1] + 8, 0); }, VFW_E_INVALID_FILE_FORMAT},
    {"CbSizePastStrf", [](BuiltAvi& a) { a.bytes[a.strf[1] + 16] = 40; }, VFW_E_INVALID_FILE_FORMAT},
    {"WaveFormatCut", [](BuiltAvi& a) { Set32(a.bytes, a.strfSize[1], 10); }, VFW_E_INVALID_FILE_FORMAT},
    // Compressed audio has no pin: the file still plays its video.
    {"CompressedAudioLeftOut", [](BuiltAvi& a) { a.bytes[a.strf[1]] = 0x55; }, S_FALSE},
    {"NoStreamToDeliver", [](BuiltAvi& a) { std::memcpy(&a.bytes[a.strh[0]], "mids", 4); std::memcpy(&a.bytes[a.strh[1]], "txts", 4); },
     VFW_E_UNSUPPORTED_STREAM},
    {"NoMovi", [](BuiltAvi& a) { std::memcpy(&a.bytes[a.moviCode], "junk", 4); }, VFW_E_INVALID_FILE_FORMAT},
    {"MoviPastTheFile", [](BuiltAvi& a) { Set32(a.bytes, a.moviSize, 0x7FFFFFF0u); }, VFW_E_INVALID_FILE_FORMAT},
    {"NoIndex", [](BuiltAvi& a) { std::memcpy(&a.bytes[a.idx1], "junk", 4); }, VFW_E_INVALID_FILE_FORMAT},
    {"IndexPastTheFile", [](BuiltAvi& a) { Set32(a.bytes, a.idx1 + 4, 0x10000); }, VFW_E_INVALID_FILE_FORMAT},
    {"IndexOffsetNowhere", [](BuiltAvi& a) { Set32(a.bytes, a.idx1 + 8 + 8, 0x12345); }, VFW_E_INVALID_FILE_FORMAT},
    {"IndexOffsetPastMovi", [](BuiltAvi& a) { Set32(a.bytes, a.idx1 + 8 + 16 + 8, 0x7FFFFFF0u); }, VFW_E_INVALID_FILE_FORMAT},
    {"IndexLengthPastMovi", [](BuiltAvi& a) { Set32(a.bytes, a.idx1 + 8 + 16 * 2 + 12, 0x7FFFFFF0u); },
     VFW_E_INVALID_FILE_FORMAT},
    {"IndexLengthHuge", [](BuiltAvi& a) { Set32(a.bytes, a.idx1 + 8 + 12, 0xFFFFFFFFu); }, VFW_E_INVALID_FILE_FORMAT},
    // The first chunk of a stream is checked against its header at once.
    {"FirstChunkSizeAboveIndex", [](BuiltAvi& a) { Set32(a.bytes, a.chunk[0] + 4, 34); }, VFW_E_INVALID_FILE_FORMAT},
    {"FirstChunkIdWrong", [](BuiltAvi& a) { std::memcpy(&a.bytes[a.chunk[1]], "01dc", 4); }, VFW_E_INVALID_FILE_FORMAT},
};

class ReplayCorruptTest : public ReplayTest, public ::testing::WithParamInterface<CorruptCase> {};

// Given one damaged field, Load gives the expected result; a file it takes
// still plays to the end.
TEST_P(ReplayCorruptTest, DamagedFieldGetsAClearResult)
{
    const CorruptCase& c = GetParam();
    BuiltAvi avi = BuildAvi({kMjpg, kPcm}, VideoAndAudio(3, 33, 64));
    c.damage(avi);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    ASSERT_EQ(c.loadResult, source->Load(Wide(WriteFile("damaged.avi", avi.bytes)).c_str()));
    LONG streams = 0;
    source->GetStreamCount(&streams);
    if (FAILED(c.loadResult)) {
        EXPECT_EQ(0, streams);
        return;
    }
    ConnectSinks(source.Get());
    EXPECT_EQ(EC_COMPLETE, RunToEnd());
}

INSTANTIATE_TEST_SUITE_P(Fields, ReplayCorruptTest, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Given a chunk in the middle whose header no longer matches the index, its
// pin ends with EC_ERRORABORT(VFW_E_INVALID_FILE_FORMAT) after the good
// chunks before it; nothing past the chunk is read.
TEST_F(ReplayTest, DamagedChunkWhileStreamingAbortsItsStream)
{
    for (int damage = 0; damage < 2; ++damage) {
        SCOPED_TRACE(damage == 0 ? "id" : "size");
        BuiltAvi avi = BuildAvi({kMjpg}, {{0, "dc", Payload(0, 0, 20)}, {0, "dc", Payload(0, 1, 20)},
                                          {0, "dc", Payload(0, 2, 20)}});
        if (damage == 0)
            std::memcpy(&avi.bytes[avi.chunk[2]], "00wb", 4);
        else
            Set32(avi.bytes, avi.chunk[2] + 4, 21);
        auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
        ASSERT_EQ(S_OK, source->Load(Wide(WriteFile("mid.avi", avi.bytes)).c_str()));
        auto sinks = ConnectSinks(source.Get());
        HRESULT abort = S_OK;
        EXPECT_EQ(EC_ERRORABORT, RunToEnd(&abort));
        EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, abort);
        EXPECT_EQ(2u, SinkRecords(sinks[0].Get()).size());
        for (const ComPtr<IPin>& pin : PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT)) {
            ComPtr<IPin> peer;
            ASSERT_EQ(S_OK, pin->ConnectedTo(peer.ReleaseAndGetAddressOf()));
            ASSERT_EQ(S_OK, graph->Disconnect(peer.Get()));
            ASSERT_EQ(S_OK, graph->Disconnect(pin.Get()));
        }
        graph->RemoveFilter(FilterOf(sinks[0].Get()).Get());
        graph->RemoveFilter(FilterOf(source.Get()).Get());
    }
}

// Given random damage to a valid file (bytes overwritten anywhere), Load
// either refuses it with a file-format result or takes it, and a file it
// takes plays to completion or to an abort: never a crash or a hang.
TEST_F(ReplayTest, RandomDamageNeverCrashes)
{
    const BuiltAvi avi = BuildAvi({kMjpg, kPcm}, VideoAndAudio(4, 31, 48));
    std::mt19937 random(20240611);
    auto source = Add<IReplaySource>(CLSID_TarnAviReplaySource, u"Replay");
    const std::string path = (dir / "random.avi").string();
    int loaded = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = avi.bytes;
        const int hits = 1 + static_cast<int>(random() % 4);
        for (int h = 0; h < hits; ++h) {
            const size_t at = random() % bytes.size();
            bytes[at] = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
        }
        tarntest::WriteFileBytes(path, bytes);
        const HRESULT hr = source->Load(Wide(path).c_str());
        if (FAILED(hr)) {
            EXPECT_TRUE(hr == VFW_E_INVALID_FILE_FORMAT || hr == VFW_E_UNKNOWN_FILE_TYPE ||
                        hr == VFW_E_UNSUPPORTED_STREAM)
                << std::hex << hr << " in round " << std::dec << round;
            continue;
        }
        ++loaded;
        std::vector<ComPtr<ITestSink>> sinks = ConnectSinks(source.Get());
        const LONG code = RunToEnd();
        EXPECT_TRUE(code == EC_COMPLETE || code == EC_ERRORABORT) << "round " << round;
        for (const ComPtr<IPin>& pin : PinsOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT)) {
            ComPtr<IPin> peer;
            if (pin->ConnectedTo(peer.ReleaseAndGetAddressOf()) == S_OK) {
                graph->Disconnect(peer.Get());
                graph->Disconnect(pin.Get());
            }
        }
        for (auto& sink : sinks)
            graph->RemoveFilter(FilterOf(sink.Get()).Get());
    }
    EXPECT_GT(loaded, 0) << "no damaged file was taken: the rounds tested Load alone";
}

TEST(Md5Test, KnownDigests)
{
    const std::string abc = "abc";
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", tarntest::Md5Hex(nullptr, 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
              tarntest::Md5Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
    const std::string longer(1000, 'a');  // more than one block, length not on a block boundary
    EXPECT_EQ("cabe45dcc9ae5b66ba86600cca6b8ba8",
              tarntest::Md5Hex(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
}

}  // namespace
