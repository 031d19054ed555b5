// The stock test filters through the real graph manager: what the sources
// send (frames, pictures, faults, tone buffers, pacing) as the test sink
// records it, and many state cycles of a two-branch graph without a hang or
// a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/dshow/DShow.h"
#include "platform/graph/GraphObjects.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/StockGraph.h"
#include "tests/support/TestSupport.h"

using tarntest::Create;
using tarntest::FilterOf;
using tarntest::Fnv1a;
using tarntest::PinOf;
using tarntest::SinkRecords;

namespace {

// The picture of frame n as the source's documentation draws it.
std::vector<uint8_t> ExpectedPicture(bool yuy2, int w, int h, int64_t n)
{
    // Sorts a pixel into 1 (bright), 2 (dark) or 0 (background), so both formats draw the same
    // scene. The first 32 pixels of row 0 spell the frame number with the lowest bit at x = 0: for
    // n = 5 the pixels 0, 1 and 2 are bright, dark and bright. That test comes first because the
    // numbering hides the moving bar where the two overlap.
    auto kind = [&](int x, int y) {
        if (y == 0 && x < 32)
            return (static_cast<uint64_t>(n) >> x) & 1 ? 1 : 2;
        // The bar moves four pixels a frame and starts over at the width: with w = 37, frame 10
        // gives 40 % 37 = 3.
        int shift = static_cast<int>((4 * n) % w);
        // Adding w before subtracting the shift keeps the left operand of % from going negative,
        // so the bar wraps around the right edge. For w = 37 the bar is 37 / 8 = 4 pixels wide,
        // and with shift 3 it covers x = 3 to 6. The max keeps it visible in pictures narrower
        // than 8 pixels.
        return (x + w - shift) % w < std::max(1, w / 8) ? 1 : 0;
    };
    if (yuy2) {
        // YUY2 takes two bytes a pixel. Rows run from the top down here, with no padding between
        // them.
        std::vector<uint8_t> out(static_cast<size_t>(w) * 2 * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int k = kind(x, y);
                // Even bytes are luma. The background ramp stays within 16 to 143, so it can't be
                // mistaken for the bright level 235.
                out[(y * w + x) * 2] = k == 1 ? 235 : k == 2 ? 16 : static_cast<uint8_t>(16 + (x + y) % 128);
                // Odd bytes alternate between the two chroma channels. Both hold the neutral 128,
                // so the code needn't tell even pixels from odd ones.
                out[(y * w + x) * 2 + 1] = 128;
            }
        return out;
    }
    // RGB24 rows are rounded up to a multiple of four bytes: 37 pixels take 111 bytes and get a
    // stride of 112, while 64 pixels take 192 and need no padding.
    int stride = (w * 3 + 3) / 4 * 4;
    // The zero fill matters for the padding bytes, which the loops below never write. They are
    // part of the hashed buffer, so the source's padding has to be zero too.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * h, 0);
    for (int y = 0; y < h; ++y) {
        // With h = 5 and stride 112, the top row y = 0 starts at byte 448 and y = 4 at byte 0.
        uint8_t* row = &out[static_cast<size_t>(h - 1 - y) * stride];  // bottom-up
        for (int x = 0; x < w; ++x) {
            int k = kind(x, y);
            uint8_t* p = row + x * 3;
            if (k == 1)
                p[0] = p[1] = p[2] = 255;
            else if (k == 2)
                p[0] = p[1] = p[2] = 0;
            else {
                // The bytes are in blue, green, red order: blue follows the column, green the row,
                // and red stays constant. A swapped axis or channel therefore changes the
                // checksum.
                p[0] = static_cast<uint8_t>(x % 256);
                p[1] = static_cast<uint8_t>(y % 256);
                p[2] = 0x80;
            }
        }
    }
    return out;
}

// Adds the two steps that the tests here share. A test sets the source's format before Link,
// because a connected source refuses a new one, and sets limits and faults before RunToCompletion.
class StockTest : public tarntest::StockGraphTest {
protected:
    // Takes the filters' own test interfaces as plain IUnknown and finds the filter and its pin
    // from there. The result is returned rather than asserted, so that a test can also expect a
    // refusal.
    HRESULT Link(IUnknown* source, IUnknown* sink)
    {
        ComPtr<IPin> out = PinOf(FilterOf(source).Get(), PINDIR_OUTPUT);
        ComPtr<IPin> in = PinOf(FilterOf(sink).Get(), PINDIR_INPUT);
        // A null type leaves the choice of media type to the two pins. ConnectDirect puts no other
        // filter between them, so the sink sees exactly what the source sends.
        return graph->ConnectDirect(out.Get(), in.Get(), nullptr);
    }
    // Runs until every sink has completed.
    void RunToCompletion()
    {
        // Only S_OK passes; S_FALSE, which reports a state change still in progress, fails as
        // well. The graph may be stopped or paused on entry, and it is still running when this
        // helper returns, so a caller that needs it stopped must do that itself.
        ASSERT_EQ(S_OK, control->Run());
        LONG code = 0;
        // The ten-second limit turns a stream that never ends into a test failure instead of a
        // hang.
        ASSERT_EQ(S_OK, events->WaitForCompletion(10000, &code));
        // The wait also succeeds when playback was aborted, so the event code has to be checked
        // separately.
        ASSERT_EQ(EC_COMPLETE, code);
    }
};

// ---- Video ---------------------------------------------------------------------

struct VideoCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // characters that GoogleTest allows there.
    const char* name;
    bool yuy2;
    LONG width, height;
    // In units of 100 ns: 333333 is about 30 frames a second.
    REFERENCE_TIME frameTime;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class StockVideoTest : public StockTest, public ::testing::WithParamInterface<VideoCase> {};

// Given a source stopping after 6 frames, the sink sees 6 samples with the
// frame times, frame numbers, sizes and pictures the source promises, then
// one end of stream, and the graph completes.
TEST_P(StockVideoTest, SinkSeesEveryFrameWithItsTimesAndPicture)
{
    const VideoCase c = GetParam();
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    const GUID& subtype = c.yuy2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB24;
    ASSERT_EQ(S_OK, source->SetFormat(&subtype, c.width, c.height, c.frameTime));
    ASSERT_EQ(S_OK, source->SetFrameLimit(6));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));

    AM_MEDIA_TYPE mt{};
    ComPtr<IPin> in = PinOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);
    // The caller receives its own format block and has to free it, which happens once the header
    // checks are done.
    ASSERT_EQ(S_OK, in->ConnectionMediaType(&mt));
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(subtype, mt.subtype);
    ASSERT_EQ(FORMAT_VideoInfo, mt.formattype);
    // The format type and the block's size are both asserted before the cast, so the header fields
    // are read only from a block large enough to hold them.
    ASSERT_GE(mt.cbFormat, sizeof(VIDEOINFOHEADER));
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    EXPECT_EQ(c.frameTime, vih->AvgTimePerFrame);
    EXPECT_EQ(c.width, vih->bmiHeader.biWidth);
    EXPECT_EQ(c.height, vih->bmiHeader.biHeight);
    // The size doesn't depend on the frame number, so frame 0 stands for all six. It includes row
    // padding: 112 * 5 = 560 bytes for the 37 by 5 case.
    const size_t frameBytes = ExpectedPicture(c.yuy2, c.width, c.height, 0).size();
    EXPECT_EQ(frameBytes, vih->bmiHeader.biSizeImage);
    CoTaskMemFree(mt.pbFormat);

    RunToCompletion();
    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    ASSERT_EQ(6u, records.size());
    for (LONG i = 0; i < 6; ++i) {
        const TestSampleRecord& r = records[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(S_OK, r.timeResult);
        // Each frame must stop exactly where the next one starts. With 333333 a frame, frame 5
        // runs from 1666665 to 1999998.
        EXPECT_EQ(i * c.frameTime, r.start);
        EXPECT_EQ((i + 1) * c.frameTime, r.stop);
        EXPECT_EQ(S_OK, r.mediaTimeResult);
        // Media times count frames, not time units, so each sample spans exactly one.
        EXPECT_EQ(i, r.mediaStart);
        EXPECT_EQ(i + 1, r.mediaStop);
        EXPECT_TRUE(r.syncPoint);
        EXPECT_EQ(static_cast<LONG>(frameBytes), r.actualLength);
        // The sink keeps a checksum instead of the bytes. Drawing the expected picture again for
        // each i also proves that the picture moves on with the frame number.
        EXPECT_EQ(Fnv1a(ExpectedPicture(c.yuy2, c.width, c.height, i)), r.checksum);
    }
    LONG eos = 0;
    sink->GetEndOfStreamCount(&eos);
    EXPECT_EQ(1, eos);
    LONGLONG delivered = 0;
    source->GetDeliveredCount(&delivered);
    EXPECT_EQ(6, delivered);
}

// All three widths exceed 32, so row 0 also has pixels beyond the frame-number bits. The first
// case needs one padding byte a row and the second needs none.
INSTANTIATE_TEST_SUITE_P(Formats, StockVideoTest,
                         ::testing::Values(VideoCase{"Rgb24Padded", false, 37, 5, 333333},
                                           VideoCase{"Rgb24Wide", false, 64, 3, 400000},
                                           VideoCase{"Yuy2", true, 40, 6, 200000}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FaultCase {
    const char* name;
    // In order: repeat every so many samples, skip every so many, how many frames a skip drops,
    // and stall the start time every so many. Zero turns a fault off.
    TestVideoFaults faults;
    std::vector<LONGLONG> frames;  // media start times of samples 0..7
    std::vector<int> starts;       // start times of samples 0..7, in frame times
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StockFaultTest : public StockTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StockFaultTest, FaultsAppearAsConfigured)
{
    const FaultCase c = GetParam();
    // The cases give their start times in multiples of this frame time.
    constexpr REFERENCE_TIME T = 100000;
    // At 16 pixels wide, the bar is back in the same place every four frames, and the frame number
    // fills all of row 0. Frames 0 and 4 therefore differ only in that row, which is what lets the
    // checksum tell them apart.
    constexpr LONG W = 16, H = 2;
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(&MEDIASUBTYPE_RGB24, W, H, T));
    ASSERT_EQ(S_OK, source->SetFrameLimit(8));
    ASSERT_EQ(S_OK, source->SetFaults(&c.faults));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));
    RunToCompletion();

    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    ASSERT_EQ(8u, records.size());
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(c.frames[i], records[i].mediaStart);
        EXPECT_EQ(c.frames[i] + 1, records[i].mediaStop);
        EXPECT_EQ(c.starts[i] * T, records[i].start);
        // A stalled sample still lasts a full frame time, so it covers the same span as the sample
        // before it.
        EXPECT_EQ(c.starts[i] * T + T, records[i].stop);
        // The picture follows the frame number: a repeated number is a
        // repeated picture.
        EXPECT_EQ(Fnv1a(ExpectedPicture(false, W, H, c.frames[i])), records[i].checksum);
    }
}

// Repeats and skips change the frame number while start times keep following the sample index:
// RepeatEvery3 sends frame 2 again as sample 3, and SkipTwoEvery4 jumps from frame 3 to 6 at
// sample 4. A stall does the reverse and reuses the previous start, as samples 2, 4 and 6 do in
// StallEvery2. In the last case repeat and skip fall due on the same samples and only the repeat
// takes effect, while the stall still applies at samples 3 and 6.
INSTANTIATE_TEST_SUITE_P(
    Faults, StockFaultTest,
    ::testing::Values(FaultCase{"None", {0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
                      FaultCase{"RepeatEvery3", {3, 0, 0, 0}, {0, 1, 2, 2, 3, 4, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}},
                      FaultCase{"SkipTwoEvery4", {0, 4, 2, 0}, {0, 1, 2, 3, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
                      FaultCase{"StallEvery2", {0, 0, 0, 2}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 1, 3, 3, 5, 5, 7}},
                      FaultCase{"RepeatWinsOverSkip", {2, 2, 5, 3}, {0, 1, 1, 2, 2, 3, 3, 4}, {0, 1, 2, 2, 4, 5, 5, 7}}),
    [](const auto& p) { return std::string(p.param.name); });

// In real time every frame reaches the sink no earlier than its start time in
// stream time.
TEST_F(StockTest, RealTimeVideoIsPacedToTheGraphClock)
{
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(&MEDIASUBTYPE_RGB24, 8, 2, 15 * MILLISECONDS));
    ASSERT_EQ(S_OK, source->SetFrameLimit(5));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));
    RunToCompletion();
    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    ASSERT_EQ(5u, records.size());
    for (const TestSampleRecord& r : records) {
        // The stream time means something only if the sink could read it, so its result is
        // asserted first.
        ASSERT_EQ(S_OK, r.streamTimeResult);
        // Only the lower bound is checked. A late frame passes, so a busy machine doesn't fail the
        // test.
        EXPECT_GE(r.streamTime, r.start) << "frame " << r.mediaStart << " came early";
    }
}

// A live source that waits for a frame far ahead (while running, then while
// paused) ends at once when the graph stops.
TEST_F(StockTest, StopEndsAWaitingLiveSource)
{
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    // Frame 0 starts at zero and frame 1 only 600 seconds later, so after the first sample the
    // source has nothing to do but wait.
    ASSERT_EQ(S_OK, source->SetFormat(&MEDIASUBTYPE_RGB24, 8, 2, 600 * UNITS));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));

    // This succeeds although a real-time source sends nothing while paused, so the sink doesn't
    // make the graph wait for a first sample.
    ASSERT_EQ(S_OK, control->Pause());
    ASSERT_EQ(S_OK, control->Run());
    // Without this wait, the pause below could come before frame 0 went out, and the final count
    // could be 0.
    ASSERT_EQ(S_OK, sink->WaitForSamples(1, 10000)) << "frame 0 is due at once";
    EXPECT_EQ(S_OK, control->Pause());
    EXPECT_EQ(S_OK, control->Stop());
    LONG count = 0;
    sink->GetSampleCount(&count);
    EXPECT_EQ(1, count) << "frame 1 is ten minutes away";
}

TEST_F(StockTest, ConfigurationIsCheckedAndOnlyTakenWhileStopped)
{
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto audio = Add<ITestAudioSource>(CLSID_TarnTestAudioSource, u"Audio");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    // Each row breaks a single rule, in order: unsupported subtype, zero width, negative height,
    // odd YUY2 width, zero frame time, too many bytes in total, and a side that is too long. The
    // last picture needs only about 48 KiB, so it is refused for its width and not for its size.
    const struct {
        const GUID* subtype;
        LONG w, h;
        REFERENCE_TIME t;
    } bad[] = {{&MEDIASUBTYPE_RGB32, 8, 8, 1}, {&MEDIASUBTYPE_RGB24, 0, 8, 1},   {&MEDIASUBTYPE_RGB24, 8, -1, 1},
               {&MEDIASUBTYPE_YUY2, 7, 8, 1},  {&MEDIASUBTYPE_RGB24, 8, 8, 0},   {&MEDIASUBTYPE_RGB24, 16384, 16384, 1},
               {&MEDIASUBTYPE_RGB24, 16385, 1, 1}};
    for (const auto& b : bad)
        EXPECT_EQ(E_INVALIDARG, source->SetFormat(b.subtype, b.w, b.h, b.t)) << b.w << "x" << b.h;
    TestVideoFaults negative{-1, 0, 0, 0};
    EXPECT_EQ(E_INVALIDARG, source->SetFaults(&negative));
    EXPECT_EQ(E_INVALIDARG, source->SetFrameLimit(-1));
    EXPECT_EQ(E_INVALIDARG, audio->SetFormat(44100, 2, 24));
    EXPECT_EQ(E_INVALIDARG, audio->SetFormat(0, 2, 16));
    EXPECT_EQ(E_INVALIDARG, audio->SetBufferDuration(0));
    EXPECT_EQ(E_INVALIDARG, audio->SetBufferDuration(3600 * UNITS)) << "a buffer over 16 MiB";
    EXPECT_EQ(E_INVALIDARG, audio->SetDurationLimit(-1));

    // A sink that takes only audio refuses the video source.
    AM_MEDIA_TYPE audioOnly{};
    // Only the major type is filled in, which is enough to shut out every video type.
    audioOnly.majortype = MEDIATYPE_Audio;
    ASSERT_EQ(S_OK, sink->SetAcceptedType(&audioOnly));
    EXPECT_TRUE(FAILED(Link(source.Get(), sink.Get())));
    // Null lifts the restriction, and the same two filters then connect.
    ASSERT_EQ(S_OK, sink->SetAcceptedType(nullptr));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));

    // A type without a format type is only partly specified: refused.
    AM_MEDIA_TYPE partial{};
    partial.majortype = MEDIATYPE_Video;
    partial.subtype = MEDIASUBTYPE_RGB24;
    ComPtr<IPin> in = PinOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);
    // A refusal is the success code S_FALSE, so a FAILED test would miss it.
    EXPECT_EQ(S_FALSE, in->QueryAccept(&partial));

    // These arguments are valid in themselves, so the refusal can only come from the connection.
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, source->SetFormat(&MEDIASUBTYPE_RGB24, 8, 8, 1));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, sink->SetAcceptedType(nullptr));
    ASSERT_EQ(S_OK, control->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, source->SetFrameLimit(1));
    // The audio source isn't connected, but it belongs to the graph and is paused along with it.
    EXPECT_EQ(VFW_E_NOT_STOPPED, audio->SetDurationLimit(1));
    ASSERT_EQ(S_OK, control->Stop());
    // The frame limit isn't part of the media type, so it can change while the pins stay
    // connected, as long as the graph is stopped.
    EXPECT_EQ(S_OK, source->SetFrameLimit(1));
}

// Reconnecting kit pins through the graph: a refused type leaves the
// connection as it was; a renegotiation connects again with a fresh
// allocator, and the graph still streams.
TEST_F(StockTest, ReconnectKeepsOrRenewsTheConnection)
{
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(&MEDIASUBTYPE_YUY2, 8, 2, 100000));
    ASSERT_EQ(S_OK, source->SetFrameLimit(2));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));
    ComPtr<IPin> out = PinOf(FilterOf(source.Get()).Get(), PINDIR_OUTPUT);
    ComPtr<IPin> in = PinOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);

    AM_MEDIA_TYPE other{};
    other.majortype = MEDIATYPE_Video;
    other.subtype = MEDIASUBTYPE_RGB24;
    other.formattype = FORMAT_VideoInfo;
    // The refusal has to come without breaking the old connection. The next lines check that the
    // sink still has the same peer.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph->ReconnectEx(in.Get(), &other)) << "the source offers YUY2 only";
    ComPtr<IPin> peer;
    ASSERT_EQ(S_OK, in->ConnectedTo(peer.ReleaseAndGetAddressOf()));
    EXPECT_EQ(out.Get(), peer.Get());

    EXPECT_EQ(S_OK, graph->Reconnect(in.Get()));
    // This time the check starts from the source's side, and the negotiated type is read again to
    // show that YUY2 survived.
    ASSERT_EQ(S_OK, out->ConnectedTo(peer.ReleaseAndGetAddressOf()));
    EXPECT_EQ(in.Get(), peer.Get());
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(S_OK, in->ConnectionMediaType(&mt));
    EXPECT_EQ(MEDIASUBTYPE_YUY2, mt.subtype);
    CoTaskMemFree(mt.pbFormat);

    ASSERT_EQ(S_OK, control->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, graph->Reconnect(in.Get())) << "these pins do not reconnect while active";
    ASSERT_EQ(S_OK, in->ConnectedTo(peer.ReleaseAndGetAddressOf()));
    // Starts from the paused state. Both frames must arrive exactly once, whether they were sent
    // before or after Run.
    RunToCompletion();
    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    EXPECT_EQ(2u, records.size());
}

// Given a connected, paused sink, when a sample arrives with its own times,
// flags and an attached type, then the sink's record says all of it.
TEST_F(StockTest, SinkRecordsWhatEachSampleCarries)
{
    auto source = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(&MEDIASUBTYPE_RGB24, 8, 2, 100000));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));  // paused: it sends nothing
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));
    ASSERT_EQ(S_OK, control->Pause());

    ComPtr<IPin> in = PinOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);
    ComPtr<IMemInputPin> input = in.As<IMemInputPin>();
    ASSERT_TRUE(input);
    ComPtr<IMemAllocator> allocator;
    // This is the allocator the two pins agreed on when they connected. Pausing committed it, and
    // GetBuffer would fail before that.
    ASSERT_EQ(S_OK, input->GetAllocator(allocator.ReleaseAndGetAddressOf()));
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(S_OK, allocator->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0));
    BYTE* data = nullptr;
    ASSERT_EQ(S_OK, sample->GetPointer(&data));
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    std::memcpy(data, payload.data(), payload.size());
    // The buffer holds a whole 48-byte frame, so the length must be set for the sink to hash only
    // the five payload bytes.
    ASSERT_EQ(S_OK, sample->SetActualDataLength(static_cast<LONG>(payload.size())));
    REFERENCE_TIME start = 70, stop = 90;
    LONGLONG mediaStart = 7, mediaStop = 8;
    sample->SetTime(&start, &stop);
    sample->SetMediaTime(&mediaStart, &mediaStop);
    sample->SetSyncPoint(FALSE);
    sample->SetDiscontinuity(TRUE);
    sample->SetPreroll(TRUE);
    AM_MEDIA_TYPE changed{};
    ASSERT_EQ(S_OK, in->ConnectionMediaType(&changed));  // the same type, attached anew
    ASSERT_EQ(S_OK, sample->SetMediaType(&changed));
    // The test frees its own format block before the sample is delivered, so the sample can't
    // depend on that block.
    CoTaskMemFree(changed.pbFormat);
    // The test thread plays the part of the source here. Because the real source is silent while
    // paused, this sample is certain to be record 0.
    ASSERT_EQ(S_OK, input->Receive(sample.Get()));
    // Gives the buffer back to the allocator before the graph stops.
    sample.Reset();

    TestSampleRecord r{};
    ASSERT_EQ(S_OK, sink->GetSample(0, &r));
    // Runs are numbered from 1, and going from stopped to paused is enough to begin one.
    EXPECT_EQ(1, r.runIndex);
    EXPECT_EQ(S_OK, r.timeResult);
    EXPECT_EQ(70, r.start);
    EXPECT_EQ(90, r.stop);
    EXPECT_EQ(7, r.mediaStart);
    EXPECT_EQ(8, r.mediaStop);
    EXPECT_FALSE(r.syncPoint);
    EXPECT_TRUE(r.discontinuity);
    EXPECT_TRUE(r.preroll);
    EXPECT_EQ(5, r.actualLength);
    EXPECT_EQ(Fnv1a(payload), r.checksum);
    EXPECT_TRUE(r.typeChanged);
    AM_MEDIA_TYPE* attached = nullptr;
    ASSERT_EQ(S_OK, sink->GetSampleMediaType(0, &attached));
    ASSERT_TRUE(attached);
    EXPECT_EQ(MEDIASUBTYPE_RGB24, attached->subtype);
    // The caller owns both the structure and its format block. The block goes first, since its
    // pointer is stored in the structure.
    CoTaskMemFree(attached->pbFormat);
    CoTaskMemFree(attached);
    // One sample was received, so index 1 is the first one out of range.
    EXPECT_EQ(E_INVALIDARG, sink->GetSample(1, &r));
    ASSERT_EQ(S_OK, control->Stop());
    EXPECT_EQ(S_OK, sink->Clear());
    // Starts at -1 so that a call which leaves the count unwritten can't pass for an empty sink.
    LONG count = -1;
    sink->GetSampleCount(&count);
    EXPECT_EQ(0, count);
}

// ---- Audio -----------------------------------------------------------------------

struct AudioCase {
    const char* name;
    DWORD rate;
    WORD channels, bits;
    REFERENCE_TIME buffer, limit;
    std::vector<LONG> lengths;  // bytes of each buffer
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class StockAudioTest : public StockTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(StockAudioTest, BuffersCarryTimesFromTheirByteCount)
{
    const AudioCase c = GetParam();
    auto source = Add<ITestAudioSource>(CLSID_TarnTestAudioSource, u"Audio");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(c.rate, c.channels, c.bits));
    ASSERT_EQ(S_OK, source->SetBufferDuration(c.buffer));
    ASSERT_EQ(S_OK, source->SetDurationLimit(c.limit));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));

    AM_MEDIA_TYPE mt{};
    ComPtr<IPin> in = PinOf(FilterOf(sink.Get()).Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, in->ConnectionMediaType(&mt));
    ASSERT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    WAVEFORMATEX wfx;
    // Copying the header out avoids reading a WAVEFORMATEX in place through a byte pointer.
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    CoTaskMemFree(mt.pbFormat);
    // Bytes in one audio frame, which is one sample for each channel: 2 * 16 / 8 = 4 for stereo
    // 16-bit.
    const LONGLONG align = c.channels * c.bits / 8;
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(c.rate, wfx.nSamplesPerSec);
    EXPECT_EQ(align, wfx.nBlockAlign);
    EXPECT_EQ(c.rate * align, wfx.nAvgBytesPerSec);

    RunToCompletion();
    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    ASSERT_EQ(c.lengths.size(), records.size());
    LONGLONG byte = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const TestSampleRecord& r = records[i];
        SCOPED_TRACE("buffer " + std::to_string(i));
        EXPECT_EQ(c.lengths[i], r.actualLength);
        // Times come from the total byte offset, so rounding doesn't build up. In the Mono8 case,
        // the last buffer stops at 551 * 10000000 / 11025 = 499773, whereas adding up the three
        // rounded durations would give 499772.
        EXPECT_EQ(byte * UNITS / (c.rate * align), r.start);
        EXPECT_EQ((byte + r.actualLength) * UNITS / (c.rate * align), r.stop);
        // Media times count audio frames: in the Stereo16 case, buffer 1 starts at byte 320 and so
        // runs from frame 80 to 160.
        EXPECT_EQ(byte / align, r.mediaStart);
        EXPECT_EQ((byte + r.actualLength) / align, r.mediaStop);
        EXPECT_TRUE(r.syncPoint);
        byte += r.actualLength;
    }
    LONGLONG delivered = 0;
    source->GetDeliveredBytes(&delivered);
    EXPECT_EQ(byte, delivered);
}

// Both limits end in the middle of a buffer, so the last one is short: 440 frames leave 40 after
// five full buffers, or 160 bytes, and 551 frames leave 111 after two.
INSTANTIATE_TEST_SUITE_P(
    Formats, StockAudioTest,
    ::testing::Values(
        // 8000 Hz stereo 16-bit, 10 ms buffers (80 frames), 55 ms: 440 frames.
        AudioCase{"Stereo16", 8000, 2, 16, 10 * MILLISECONDS, 55 * MILLISECONDS, {320, 320, 320, 320, 320, 160}},
        // 11025 Hz mono 8-bit, 20 ms buffers (220 frames), 50 ms: 551 frames.
        AudioCase{"Mono8", 11025, 1, 8, 20 * MILLISECONDS, 50 * MILLISECONDS, {220, 220, 111}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(StockTest, RealTimeAudioGoesOutWhenEachBufferIsFull)
{
    auto source = Add<ITestAudioSource>(CLSID_TarnTestAudioSource, u"Audio");
    auto sink = Add<ITestSink>(CLSID_TarnTestSink, u"Sink");
    ASSERT_EQ(S_OK, source->SetFormat(8000, 1, 16));
    ASSERT_EQ(S_OK, source->SetBufferDuration(10 * MILLISECONDS));
    ASSERT_EQ(S_OK, source->SetDurationLimit(40 * MILLISECONDS));
    ASSERT_EQ(S_OK, source->SetRealTime(TRUE));
    ASSERT_EQ(S_OK, Link(source.Get(), sink.Get()));
    RunToCompletion();
    std::vector<TestSampleRecord> records = SinkRecords(sink.Get());
    ASSERT_EQ(4u, records.size());
    for (const TestSampleRecord& r : records) {
        ASSERT_EQ(S_OK, r.streamTimeResult);
        // Compared with the stop time, not the start as for video, because a live audio buffer is
        // complete only once its last sample's time has come.
        EXPECT_GE(r.streamTime, r.stop);
    }
}

// ---- Many cycles -----------------------------------------------------------------

// Given a video branch and an audio branch, each cycle runs to completion,
// pauses, runs again and stops; every sink sees each run's samples in order,
// nothing hangs and nothing leaks (checked when the fixture ends).
TEST_F(StockTest, TwoBranchesRunPauseRunStopManyTimes)
{
    constexpr int kCycles = 100;
    auto video = Add<ITestVideoSource>(CLSID_TarnTestVideoSource, u"Video");
    auto audio = Add<ITestAudioSource>(CLSID_TarnTestAudioSource, u"Audio");
    auto videoSink = Add<ITestSink>(CLSID_TarnTestSink, u"Video sink");
    auto audioSink = Add<ITestSink>(CLSID_TarnTestSink, u"Audio sink");
    ASSERT_EQ(S_OK, video->SetFormat(&MEDIASUBTYPE_RGB24, 16, 4, 400000));
    ASSERT_EQ(S_OK, video->SetFrameLimit(3));
    ASSERT_EQ(S_OK, audio->SetFormat(8000, 1, 8));
    ASSERT_EQ(S_OK, audio->SetBufferDuration(10 * MILLISECONDS));
    // Three buffers of 80 one-byte frames, so the audio branch yields as many samples a run as the
    // video branch and one loop can check both.
    ASSERT_EQ(S_OK, audio->SetDurationLimit(30 * MILLISECONDS));
    ASSERT_EQ(S_OK, Link(video.Get(), videoSink.Get()));
    ASSERT_EQ(S_OK, Link(audio.Get(), audioSink.Get()));

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Leaves the graph running at the end of the stream. Pausing and running from there must
        // not send anything again; only the stop makes the next cycle begin at frame 0.
        RunToCompletion();
        ASSERT_EQ(S_OK, control->Pause());
        ASSERT_EQ(S_OK, control->Run());
        ASSERT_EQ(S_OK, control->Stop());
    }

    for (ITestSink* sink : {videoSink.Get(), audioSink.Get()}) {
        std::vector<TestSampleRecord> records = SinkRecords(sink);
        // The sinks are never cleared, so the records of all cycles add up to 300. A replay after
        // the second Run would show here as extra samples.
        ASSERT_EQ(3u * kCycles, records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // Samples 0 to 2 belong to run 1, 3 to 5 to run 2, and so on. Asserting inside the
            // loop ends the test at the first bad sample instead of reporting hundreds.
            ASSERT_EQ(static_cast<LONG>(i / 3 + 1), records[i].runIndex) << "sample " << i;
            // Within each run, video media times go 0, 1, 2 and audio ones 0, 80, 160.
            ASSERT_EQ(static_cast<LONGLONG>(i % 3) * (sink == videoSink.Get() ? 1 : 80), records[i].mediaStart)
                << "sample " << i << " out of order";
        }
        LONG eos = 0;
        sink->GetEndOfStreamCount(&eos);
        EXPECT_EQ(kCycles, eos);
    }
}

}  // namespace
