// tarncap grab OUTDIR: test (or replayed) video → AV grabber → dynamic null
// renderer, writing frames the grabber hands over as image files.
//
//   --count N          images to write (default 1)
//   --every SECONDS    one image each SECONDS of stream time (default: N
//                      frames in a row)
//   --format bmp|ppm   file format (default bmp): 24-bit BMP or binary PPM
//   --video WxH@FPS    test video size and rate (default 320x240@30)
//   --subtype rgb24|yuy2   the test video's type (default rgb24)
//   --replay FILE      a replayed AVI file's first video stream instead
//   --quiet            no output but errors
//
// The host asks the grabber for one run of frames (GrabFrames) long enough to
// reach the last image, and writes an image from the callback for each frame
// whose start time reaches the next due time. RGB24, RGB32 and YUY2 frames
// can be written; YUY2 is converted to RGB (BT.601, video range).
//
// Threads: the host thread builds and runs the graph and waits; the grabber's
// callback runs on the source's streaming thread and writes the files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TarnCapture/IAVGrabber.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/stock/ReplaySource.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Unicode.h"
#include "tools/tarncap/Graph.h"
#include "tools/tarncap/Options.h"

namespace tarncap {

int GrabCommand(const Options& options);

namespace {

// Keeps the size arithmetic in range: the largest 32-bit frame, 16384 x 16384 x 4, is 1 GiB, and
// the largest BMP image still fits the format's 32-bit size fields.
constexpr LONG kMaxDimension = 16384;

enum class ImageFormat { Bmp, Ppm };

// A frame as RGB bytes, rows from the top.
struct Picture {
    LONG width = 0;
    LONG height = 0;
    // Holds width * height * 3 bytes without row padding, so pixel (x, y) starts at (y * width +
    // x) * 3.
    std::vector<uint8_t> rgb;
};

// The YUV conversion can leave the byte range: a luma of 255 with neutral chroma comes to 278 and
// must become 255 instead of wrapping round.
uint8_t Clamp(int value)
{
    return static_cast<uint8_t>(std::min(255, std::max(0, value)));
}

// The frame's picture from its type and bytes, or a reason it has none.
std::string ToPicture(const AM_MEDIA_TYPE& type, const BYTE* data, LONG length, Picture* picture)
{
    // The block's size is checked as well as its type, because the cast below reads a whole
    // VIDEOINFOHEADER.
    if (type.formattype != FORMAT_VideoInfo || !type.pbFormat || type.cbFormat < sizeof(VIDEOINFOHEADER))
        return "the frames have no video info header";
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    const LONG width = vih->bmiHeader.biWidth;
    const LONG rawHeight = vih->bmiHeader.biHeight;
    // The height is range-checked while still signed, so negating it below cannot overflow. Zero
    // is refused because it would give an empty picture.
    if (width < 1 || width > kMaxDimension || rawHeight == 0 || rawHeight < -kMaxDimension || rawHeight > kMaxDimension)
        return "the frame size " + std::to_string(width) + "x" + std::to_string(rawHeight) + " is out of range";
    const LONG height = rawHeight < 0 ? -rawHeight : rawHeight;
    const bool yuy2 = type.subtype == MEDIASUBTYPE_YUY2;
    const bool rgb24 = type.subtype == MEDIASUBTYPE_RGB24;
    const bool rgb32 = type.subtype == MEDIASUBTYPE_RGB32;
    if (!yuy2 && !rgb24 && !rgb32)
        return "frames of subtype " + GuidText(type.subtype) + " cannot be written as images";
    // YUY2 stores pixels in pairs that share chroma, and the loop below writes two pixels a step,
    // so an odd width would run past the row.
    if (yuy2 && width % 2 != 0)
        return "a YUY2 frame with an odd width";
    // RGB24 rows are padded to a multiple of 4 bytes: a width of 322 takes 966 bytes of pixels and
    // a stride of 968. The other two types need no rounding, as their rows come out as multiples
    // of 4 already.
    const size_t stride = yuy2 ? size_t(width) * 2 : rgb32 ? size_t(width) * 4 : (size_t(width) * 3 + 3) & ~size_t(3);
    // This one test covers every read below, since no row or pixel offset goes beyond stride *
    // height. A longer buffer is accepted and its tail ignored.
    if (!data || length < 0 || size_t(length) < stride * size_t(height))
        return "a frame shorter than its format says";

    picture->width = width;
    picture->height = height;
    picture->rgb.assign(size_t(width) * height * 3, 0);
    for (LONG y = 0; y < height; ++y) {
        // RGB with a positive height is stored bottom-up; YUY2 is top-down.
        const LONG row = (!yuy2 && rawHeight > 0) ? height - 1 - y : y;
        const BYTE* in = data + stride * size_t(row);
        uint8_t* out = &picture->rgb[size_t(y) * width * 3];
        if (yuy2) {
            for (LONG x = 0; x < width; x += 2) {
                // Each group of four bytes is Y0 U Y1 V. As x moves by two, x * 2 is the start of
                // a group, and both of its pixels use the same u and v.
                const int u = in[x * 2 + 1] - 128, v = in[x * 2 + 3] - 128;
                for (int k = 0; k < 2; ++k) {
                    // The factors are scaled by 256; adding 128 before the shift by 8 rounds the
                    // result. With neutral chroma, luma 16 gives 0 and luma 235 gives (298 * 219 +
                    // 128) >> 8 = 255, the ends of the video range.
                    const int c = 298 * (in[(x + k) * 2] - 16);
                    uint8_t* p = out + (x + k) * 3;
                    p[0] = Clamp((c + 409 * v + 128) >> 8);
                    p[1] = Clamp((c - 100 * u - 208 * v + 128) >> 8);
                    p[2] = Clamp((c + 516 * u + 128) >> 8);
                }
            }
        } else {
            // Both RGB types store blue first, so bytes 2, 1, 0 become R, G, B; the fourth byte of
            // RGB32 is passed over.
            const int step = rgb32 ? 4 : 3;
            for (LONG x = 0; x < width; ++x) {
                out[x * 3] = in[x * step + 2];
                out[x * 3 + 1] = in[x * step + 1];
                out[x * 3 + 2] = in[x * step];
            }
        }
    }
    // An empty string means success here and in Write, so the caller can test one reason for both.
    return std::string();
}

// Appends the low byte first, whatever the host's byte order: 54 in 4 bytes becomes 36 00 00 00 in
// hex. bytes must not exceed 4, or the shift would reach the width of value.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Encode(const Picture& picture, ImageFormat format)
{
    std::vector<uint8_t> out;
    const size_t w = size_t(picture.width), h = size_t(picture.height);
    if (format == ImageFormat::Ppm) {
        // PPM wants RGB rows from the top without padding, which is exactly Picture's layout, so
        // the pixels are copied as they are after the text header.
        const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        out.assign(header.begin(), header.end());
        out.insert(out.end(), picture.rgb.begin(), picture.rgb.end());
        return out;
    }
    // 24-bit BMP: file header, info header, bottom-up BGR rows padded to 4.
    const size_t stride = (w * 3 + 3) & ~size_t(3);
    // For 320x240 the stride is 960 and the image 230400 bytes, which makes a file of 230454 with
    // the 54 header bytes.
    const uint32_t image = static_cast<uint32_t>(stride * h);
    out.reserve(54 + image);
    out.push_back('B');
    out.push_back('M');
    PutLe(out, 54 + image, 4);
    PutLe(out, 0, 4);
    PutLe(out, 54, 4);
    PutLe(out, 40, 4);
    PutLe(out, static_cast<uint32_t>(w), 4);
    // A positive height declares bottom-up rows and must agree with the row order of the loop
    // below.
    PutLe(out, static_cast<uint32_t>(h), 4);
    PutLe(out, 1, 2);
    PutLe(out, 24, 2);
    PutLe(out, 0, 4);  // BI_RGB
    PutLe(out, image, 4);
    PutLe(out, 2835, 4);  // 72 dpi
    PutLe(out, 2835, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    // y is unsigned, so it is tested before the decrement: the body sees h - 1 down to 0 and the
    // loop ends without relying on a negative value.
    for (size_t y = h; y-- > 0;) {
        const uint8_t* row = &picture.rgb[y * w * 3];
        for (size_t x = 0; x < w; ++x) {
            out.push_back(row[x * 3 + 2]);
            out.push_back(row[x * 3 + 1]);
            out.push_back(row[x * 3]);
        }
        // Adds 0 to 3 zero bytes; a width of 322 needs 968 - 966 = 2.
        out.insert(out.end(), stride - w * 3, 0);
    }
    return out;
}

// The grabber's callback: picks the frames that are due and writes them.
class FrameWriter final : public IAVGrabberCallback {
public:
    FrameWriter(IAVGrabber* grabber, std::filesystem::path directory, ImageFormat format, LONGLONG count,
                REFERENCE_TIME every, bool quiet)
        : grabber_(grabber), directory_(std::move(directory)), format_(format), count_(count), every_(every),
          quiet_(quiet)
    {
    }

    // The host keeps this object on its stack for the graph's lifetime.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Only counts. Reaching zero must not delete the object, because it lives on the host's stack.
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }

    // Streaming thread.
    STDMETHODIMP OnSample(IMediaSample* sample) override
    {
        // Once the quota is met or an error is kept, further frames pass untouched until the host
        // stops the graph. error_ is read without the lock because only this thread writes it.
        if (written_ >= count_ || !error_.empty())
            return S_OK;
        REFERENCE_TIME start = 0, stop = 0;
        // A frame without a start time cannot be placed on the schedule and is skipped. With
        // every_ at 0 there is no schedule and each timed frame is taken.
        if (FAILED(sample->GetTime(&start, &stop)) || (every_ > 0 && start < nextDue_))
            return S_OK;
        // Zeroed so that FreeTypeParts below has nothing to free if the call fails. The type is
        // asked for again for each frame to be written, so the conversion uses what the grabber
        // reports at that moment.
        AM_MEDIA_TYPE type{};
        HRESULT hr = grabber_->GetConnectionType(&type);
        BYTE* data = nullptr;
        std::string reason;
        Picture picture;
        if (FAILED(hr))
            reason = "the grabber has no connection type: " + DescribeResult(hr);
        else if (FAILED(hr = sample->GetPointer(&data)))
            reason = "a frame without data: " + DescribeResult(hr);
        else
            reason = ToPicture(type, data, sample->GetActualDataLength(), &picture);
        // ToPicture reads the format block through type, so the parts are freed only after it
        // returns, on the success and failure paths alike.
        FreeTypeParts(type);
        if (reason.empty())
            reason = Write(picture, start);
        if (!reason.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The error is left for the host, which polls error() and stops the graph; the
            // callback still returns S_OK and does not fail the stream itself.
            error_ = reason;
            return S_OK;
        }
        // Steps over all due times the frame has reached, so a gap yields one image rather than a
        // burst. With every_ 5000000 and a due time of 5000000, a frame at 12000000 moves it to
        // 15000000; due times stay on multiples of every_.
        while (every_ > 0 && nextDue_ <= start)
            nextDue_ += every_;
        // Raised last, after the file is closed, because finished() lets the host stop as soon as
        // it sees the final count.
        ++written_;
        return S_OK;
    }

    LONGLONG written() const { return written_; }
    bool finished() const { return written_ >= count_; }
    // Called from the host thread while OnSample may be storing a reason, so it returns a copy
    // made under the lock.
    std::string error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    std::string Write(const Picture& picture, REFERENCE_TIME start)
    {
        char name[32];
        // The count of images written so far serves as a zero-based index, so the first file is
        // frame-0000. Four digits are a minimum: index 10000 simply takes five.
        std::snprintf(name, sizeof(name), "frame-%04lld.%s", static_cast<long long>(written_.load()),
                      format_ == ImageFormat::Bmp ? "bmp" : "ppm");
        const std::filesystem::path path = directory_ / name;
        const std::vector<uint8_t> bytes = Encode(picture, format_);
        // An image of the same name from an earlier run is replaced.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the test after it also catches a failure in the last
        // write. A file that never opened fails the same test.
        file.close();
        if (!file)
            return "cannot write " + path.string();
        if (!quiet_)
            std::printf("%s  %ldx%ld  at %.3f s\n", path.string().c_str(), static_cast<long>(picture.width),
                        static_cast<long>(picture.height), static_cast<double>(start) / 1e7);
        return std::string();
    }

    IAVGrabber* grabber_;  // the host holds the grabber for longer than this
    const std::filesystem::path directory_;
    const ImageFormat format_;
    const LONGLONG count_;
    const REFERENCE_TIME every_;
    const bool quiet_;
    std::atomic<ULONG> refs_{1};
    // Atomic because the host polls it while the streaming thread raises it.
    std::atomic<LONGLONG> written_{0};
    // Used by the streaming thread alone. Starting at 0 makes the first frame that starts at or
    // after zero due at once.
    REFERENCE_TIME nextDue_ = 0;
    std::mutex mutex_;
    std::string error_;
};

}  // namespace

// Host thread.
int GrabCommand(const Options& options)
{
    ArgumentList args(options.args, {"--count", "--every", "--format", "--video", "--subtype", "--replay"}, {"--quiet"});
    if (!args.error().empty())
        return UsageError(args.error());
    if (args.positional().size() != 1)
        return UsageError("grab takes one output directory");
    int64_t count = 1;
    if (args.Has("--count") && !ArgumentList::ParseInteger(args.Value("--count"), 1, 100000, &count))
        return UsageError("--count takes a number of images from 1 to 100000");
    double everySeconds = 0;
    if (args.Has("--every") && !ArgumentList::ParseSeconds(args.Value("--every"), &everySeconds))
        return UsageError("--every takes a number of seconds above 0");
    const REFERENCE_TIME every = static_cast<REFERENCE_TIME>(std::llround(everySeconds * 1e7));
    // A tiny positive value such as 0.00000001 s rounds to 0 units, which would silently select
    // the frames-in-a-row mode, so it is refused after rounding too.
    if (args.Has("--every") && every < 1)
        return UsageError("--every takes a number of seconds above 0");
    const std::string formatName = args.Value("--format", "bmp");
    if (formatName != "bmp" && formatName != "ppm")
        return UsageError("--format takes bmp or ppm");
    const ImageFormat format = formatName == "bmp" ? ImageFormat::Bmp : ImageFormat::Ppm;
    int width = 320, height = 240;
    double fps = 30;
    if (args.Has("--video") && !ArgumentList::ParseVideoSize(args.Value("--video"), &width, &height, &fps))
        return UsageError("--video takes WIDTHxHEIGHT@FPS, for example 320x240@30");
    const std::string subtypeName = args.Value("--subtype", "rgb24");
    if (subtypeName != "rgb24" && subtypeName != "yuy2")
        return UsageError("--subtype takes rgb24 or yuy2");
    const bool quiet = args.Has("--quiet");
    const bool replay = args.Has("--replay");

    const std::filesystem::path directory = args.positional()[0];
    std::error_code error;
    // Creates missing parents as well; a directory that already exists is not an error.
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory))
        return Fail("cannot use " + directory.string() + " as the output directory" +
                    (error ? ": " + error.message() : std::string()));

    Graph graph;
    if (!graph.ok())
        return Fail("cannot create a filter graph: " + DescribeResult(graph.error()));
    ComPtr<IBaseFilter> source, grabberFilter, renderer;
    ComPtr<IPin> sourcePin;
    HRESULT hr;
    // Frames to let through: enough for the last image's due time.
    REFERENCE_TIME frameTime = static_cast<REFERENCE_TIME>(std::llround(1e7 / fps));
    if (replay) {
        const std::string file = args.Value("--replay");
        hr = graph.AddPlatformFilter(CLSID_TarnAviReplaySource, u"Replay", &source);
        if (FAILED(hr))
            return Fail("cannot create the replay source: " + DescribeResult(hr));
        ComPtr<IReplaySource> player = source.As<IReplaySource>();
        if (!player)
            return Fail("the replay source lacks its configuration interface");
        if (FAILED(hr = player->Load(TarnFromUtf8(file).c_str())))
            return Fail("cannot replay " + file + ": " + DescribeResult(hr));
        LONG streams = 0;
        player->GetStreamCount(&streams);
        for (LONG i = 0; i < streams; ++i) {
            ReplayStreamInfo info{};
            if (SUCCEEDED(player->GetStreamInfo(i, &info)) && info.majortype == MEDIATYPE_Video && info.samples > 0) {
                // Uses the average frame length of the first video stream that has samples. The
                // samples test prevents a division by zero here, and the minimum of 1 prevents one
                // in the lastFrame formula.
                frameTime = std::max<REFERENCE_TIME>(1, info.duration / info.samples);
                break;
            }
        }
        // The pin is chosen by media type because a replayed file may offer other streams before
        // its video.
        sourcePin = FindOutputOfMajorType(source.Get(), MEDIATYPE_Video);
        if (!sourcePin)
            return Fail(file + " has no video stream to grab from");
    } else {
        hr = graph.AddPlatformFilter(CLSID_TarnTestVideoSource, u"Test video", &source);
        if (FAILED(hr))
            return Fail("cannot create the test video source: " + DescribeResult(hr));
        ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
        if (!video)
            return Fail("the test video source lacks its configuration interface");
        const GUID& subtype = subtypeName == "yuy2" ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB24;
        if (FAILED(hr = video->SetFormat(&subtype, width, height, frameTime)))
            return Fail("cannot configure the test video source: " + DescribeResult(hr));
        sourcePin = FindOutputOfMajorType(source.Get(), MEDIATYPE_Video);
    }
    // Divides rounding up, to find the first frame that starts at or after the last due time. For
    // 4 images every 0.5 s at 333333 units a frame, the last is due at 15000000: frame 45 starts
    // at 14999985, just too early, so the result is 46 and 47 frames are needed.
    const LONGLONG lastFrame = every > 0 ? ((count - 1) * every + frameTime - 1) / frameTime : count - 1;
    const LONGLONG frames = lastFrame + 1;
    if (!replay) {
        ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
        if (FAILED(hr = video->SetFrameLimit(frames)))
            return Fail("cannot configure the test video source: " + DescribeResult(hr));
    }

    hr = graph.AddModuleFilter(options, CLSID_AVGrabber, u"AV grabber", &grabberFilter);
    if (FAILED(hr))
        return Fail("cannot create the AV grabber: " + DescribeResult(hr));
    hr = graph.AddModuleFilter(options, CLSID_DynamicNullRenderer, u"Null renderer", &renderer);
    if (FAILED(hr))
        return Fail("cannot create the dynamic null renderer: " + DescribeResult(hr));
    ComPtr<IAVGrabber> grabber = grabberFilter.As<IAVGrabber>();
    if (!grabber)
        return Fail("the AV grabber lacks its control interface");
    ComPtr<IPin> grabberIn = FindFreePin(grabberFilter.Get(), PINDIR_INPUT);
    if (!sourcePin || !grabberIn)
        return Fail("cannot find the pins to connect");
    // Connects the pin found above rather than calling Graph::Connect, which would take the
    // source's first free output whatever its type.
    if (FAILED(hr = graph.builder()->ConnectDirect(sourcePin.Get(), grabberIn.Get(), nullptr)))
        return Fail("the AV grabber does not take the video: " + DescribeResult(hr));
    if (FAILED(hr = graph.Connect(grabberFilter.Get(), renderer.Get())))
        return Fail("cannot connect the null renderer: " + DescribeResult(hr));

    FrameWriter writer(grabber.Get(), directory, format, count, every, quiet);
    // Set before Run so that the first frame already reaches the writer. The writer is a local
    // variable, so each return from here on must clear the callback first.
    grabber->SetCallback(&writer);
    // The test video ends with its last frame the run needs; a replay runs
    // on until enough images are written (its frame times are the file's).
    if (replay || frames >= 0xFFFFFFFFLL)
        grabber->GrabFrames(0xFFFFFFFFu, FALSE);
    else
        grabber->GrabFrames(static_cast<DWORD>(frames), TRUE);
    if (FAILED(hr = graph.Run())) {
        grabber->SetCallback(nullptr);
        return Fail("cannot run the graph: " + DescribeResult(hr));
    }

    // Until the images are written, the stream ends, or a filter fails; the
    // renderer plays the frames in real time, so a stream that takes far
    // longer than that has stalled.
    const double expectedSeconds = static_cast<double>(frames) * static_cast<double>(frameTime) / 1e7;
    // Allows twice the playing time plus 30 s: 47 frames at 333333 units last about 1.567 s and
    // get 33133 ms. The cap of 1e6 s keeps the conversion to milliseconds in range.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(std::min(expectedSeconds, 1e6) * 2000) + 30000);
    std::string failure;
    for (;;) {
        // The writer does not signal the host, so its state is polled before each wait.
        if (writer.finished() || !writer.error().empty())
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "the stream stalled after " + std::to_string(writer.written()) + " images";
            break;
        }
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // The 100 ms limit bounds how late a finished writer is noticed; running out of time gives
        // E_ABORT and simply starts another round.
        hr = graph.events()->GetEvent(&code, &p1, &p2, 100);
        if (hr == E_ABORT)
            continue;
        if (FAILED(hr)) {
            failure = "cannot read the graph's events: " + DescribeResult(hr);
            break;
        }
        graph.events()->FreeEventParams(code, p1, p2);
        if (code == EC_ERRORABORT) {
            failure = "the graph stopped on an error: " + DescribeResult(static_cast<HRESULT>(p1));
            break;
        }
        // The end of the stream is not yet success: the check after the loop decides whether
        // enough images were written.
        if (code == EC_COMPLETE || code == EC_USERABORT)
            break;
    }
    // The graph is stopped before the callback is detached and the writer's error read, so that
    // streaming has ended by then.
    graph.Stop();
    grabber->SetCallback(nullptr);
    // A failure found by the loop takes precedence; otherwise an error the writer kept is
    // reported, even one stored after the loop's last poll.
    if (failure.empty())
        failure = writer.error();
    if (!failure.empty())
        return Fail(failure);
    if (!writer.finished())
        return Fail("the stream ended after " + std::to_string(writer.written()) + " of " + std::to_string(count) +
                    " images");
    if (!quiet)
        std::printf("wrote %lld %s images to %s\n", static_cast<long long>(writer.written()), formatName.c_str(),
                    directory.string().c_str());
    return kSuccess;
}

}  // namespace tarncap
