// The stock test video capture source: RGB24 or YUY2 frames of a moving bar
// with the frame number drawn into the top row, timed from the frame rate,
// with the faults of real capture drivers on request (repeated and skipped
// frame numbers, stalled time stamps). StockFilters.h describes the picture.
//
// Threads: configuration on the host thread while stopped; state changes on
// the graph thread; the streaming thread (TestSourceFilter) describes and
// fills samples.
//
// Lock order: the filter lock only (taken by the setters); the run state
// below is touched by the streaming thread alone, and reset before it starts.
#include <algorithm>
#include <cstring>

#include "platform/stock/StockFilters.h"
#include "platform/stock/StockObjects.h"
#include "platform/stock/TestSource.h"

namespace {

constexpr LONG kMaxDimension = 16384;
constexpr LONGLONG kMaxFrameBytes = 64LL << 20;
constexpr REFERENCE_TIME kMaxFrameTime = 10000000000LL;
constexpr LONG kMaxSkip = 1000000;

LONGLONG FrameBytes(const GUID& subtype, LONG width, LONG height)
{
    if (subtype == MEDIASUBTYPE_YUY2)
        return LONGLONG(width) * 2 * height;
    return ((LONGLONG(width) * 3 + 3) & ~3LL) * height;
}

class TestVideoSource final : public TestSourceFilter, public ITestVideoSource {
public:
    TestVideoSource(LPUNKNOWN outer, HRESULT* phr)
        : TestSourceFilter(NAME("test video source"), outer, CLSID_TarnTestVideoSource, phr)
    {
    }
    ~TestVideoSource() override { ShutDown(); }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_ITestVideoSource)
            return GetInterface(static_cast<ITestVideoSource*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // ---- ITestVideoSource (host) ------------------------------------------------

    STDMETHODIMP SetFormat(const GUID* subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame) override
    {
        if (!subtype)
            return E_POINTER;
        bool yuy2 = *subtype == MEDIASUBTYPE_YUY2;
        if ((!yuy2 && *subtype != MEDIASUBTYPE_RGB24) || width < 1 || width > kMaxDimension || height < 1 ||
            height > kMaxDimension || (yuy2 && width % 2 != 0) || avgTimePerFrame < 1 ||
            avgTimePerFrame > kMaxFrameTime || FrameBytes(*subtype, width, height) > kMaxFrameBytes)
            return E_INVALIDARG;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CheckConfigurableLocked(true);
        if (FAILED(hr))
            return hr;
        subtype_ = *subtype;
        width_ = width;
        height_ = height;
        frameTime_ = avgTimePerFrame;
        return S_OK;
    }

    STDMETHODIMP SetFrameLimit(LONGLONG frames) override
    {
        if (frames < 0)
            return E_INVALIDARG;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CheckConfigurableLocked(false);
        if (FAILED(hr))
            return hr;
        frameLimit_ = frames;
        return S_OK;
    }

    STDMETHODIMP SetRealTime(BOOL realTime) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CheckConfigurableLocked(false);
        if (FAILED(hr))
            return hr;
        realTime_ = realTime != FALSE;
        return S_OK;
    }

    STDMETHODIMP SetFaults(const TestVideoFaults* faults) override
    {
        TestVideoFaults wanted{};
        if (faults) {
            wanted = *faults;
            if (wanted.repeatEvery < 0 || wanted.skipEvery < 0 || wanted.skipCount < 0 ||
                wanted.skipCount > kMaxSkip || wanted.stallEvery < 0)
                return E_INVALIDARG;
        }
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CheckConfigurableLocked(false);
        if (FAILED(hr))
            return hr;
        faults_ = wanted;
        return S_OK;
    }

    STDMETHODIMP GetDeliveredCount(LONGLONG* count) override
    {
        if (!count)
            return E_POINTER;
        *count = delivered_.load();
        return S_OK;
    }

    // ---- The source's part ---------------------------------------------------------

    HRESULT GetSourceType(CMediaType* pmt) override
    {
        pmt->InitMediaType();
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetSubtype(&subtype_);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        pmt->SetTemporalCompression(FALSE);
        LONG bytes = MaxSampleBytes();
        pmt->SetSampleSize(static_cast<ULONG>(bytes));
        VIDEOINFOHEADER vih{};
        vih.rcSource = RECT{0, 0, width_, height_};
        vih.rcTarget = vih.rcSource;
        vih.AvgTimePerFrame = frameTime_;
        vih.dwBitRate = static_cast<DWORD>(std::min<LONGLONG>(0xFFFFFFFFLL, LONGLONG(bytes) * 8 * UNITS / frameTime_));
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = width_;
        vih.bmiHeader.biHeight = height_;  // positive: RGB rows bottom-up
        vih.bmiHeader.biPlanes = 1;
        bool yuy2 = subtype_ == MEDIASUBTYPE_YUY2;
        vih.bmiHeader.biBitCount = yuy2 ? 16 : 24;
        vih.bmiHeader.biCompression = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : BI_RGB;
        vih.bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
        if (!pmt->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih)))
            return E_OUTOFMEMORY;
        return S_OK;
    }

    LONG MaxSampleBytes() override { return static_cast<LONG>(FrameBytes(subtype_, width_, height_)); }

    void ResetRun() override
    {
        lastFrame_ = -1;
        lastStart_ = 0;
        delivered_.store(0);
    }

    // Streaming thread.
    HRESULT DescribeSample(LONGLONG index, SampleInfo* info) override
    {
        if (frameLimit_ > 0 && index >= frameLimit_)
            return S_FALSE;
        auto hits = [&](LONG every) { return every > 0 && index > 0 && index % every == 0; };
        LONGLONG frame;
        if (index == 0)
            frame = 0;
        else if (hits(faults_.repeatEvery))
            frame = lastFrame_;
        else if (hits(faults_.skipEvery))
            frame = lastFrame_ + 1 + faults_.skipCount;
        else
            frame = lastFrame_ + 1;
        REFERENCE_TIME start = index * frameTime_;
        if (hits(faults_.stallEvery))
            start = lastStart_;
        info->start = start;
        info->stop = start + frameTime_;
        info->mediaStart = frame;
        info->mediaStop = frame + 1;
        info->bytes = MaxSampleBytes();
        info->due = index * frameTime_;  // when the frame was captured, stalled or not
        lastFrame_ = frame;
        lastStart_ = start;
        return S_OK;
    }

    // Streaming thread.
    void FillSample(LONGLONG /*index*/, const SampleInfo& info, BYTE* data) override
    {
        const LONGLONG n = info.mediaStart;
        const LONG w = width_, h = height_;
        const LONG bar = std::max<LONG>(1, w / 8);
        const LONG shift = static_cast<LONG>((n % w) * 4 % w);
        auto kind = [&](LONG x, LONG y) {
            if (y == 0 && x < 32)
                return ((static_cast<uint64_t>(n) >> x) & 1) ? 1 : 2;  // white : black
            return (x + w - shift) % w < bar ? 1 : 0;                   // white : background
        };
        if (subtype_ == MEDIASUBTYPE_YUY2) {
            const LONG stride = w * 2;
            for (LONG y = 0; y < h; ++y) {
                BYTE* row = data + LONGLONG(y) * stride;
                for (LONG x = 0; x < w; ++x) {
                    int k = kind(x, y);
                    row[x * 2] = k == 1 ? 235 : k == 2 ? 16 : static_cast<BYTE>(16 + ((x + y) & 0x7F));
                    row[x * 2 + 1] = 128;
                }
            }
            return;
        }
        const LONG stride = static_cast<LONG>((LONGLONG(w) * 3 + 3) & ~3LL);
        for (LONG r = 0; r < h; ++r) {
            const LONG y = h - 1 - r;  // bottom-up: the first row in memory is the bottom one
            BYTE* row = data + LONGLONG(r) * stride;
            for (LONG x = 0; x < w; ++x) {
                int k = kind(x, y);
                BYTE* p = row + x * 3;
                if (k == 1) {
                    p[0] = p[1] = p[2] = 255;
                } else if (k == 2) {
                    p[0] = p[1] = p[2] = 0;
                } else {
                    p[0] = static_cast<BYTE>(x & 0xFF);
                    p[1] = static_cast<BYTE>(y & 0xFF);
                    p[2] = 0x80;
                }
            }
            std::memset(row + w * 3, 0, stride - w * 3);
        }
    }

    void SampleDelivered(const SampleInfo& /*info*/) override { delivered_.fetch_add(1); }

private:
    // Configuration: changed only while stopped, read by the streaming thread.
    GUID subtype_ = MEDIASUBTYPE_RGB24;
    LONG width_ = 320;
    LONG height_ = 240;
    REFERENCE_TIME frameTime_ = 333333;
    LONGLONG frameLimit_ = 0;
    TestVideoFaults faults_{};

    // Run state: the streaming thread's alone.
    LONGLONG lastFrame_ = -1;
    REFERENCE_TIME lastStart_ = 0;
    std::atomic<LONGLONG> delivered_{0};
};

}  // namespace

// Host.
HRESULT CreateTestVideoSource(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<TestVideoSource>(outer, riid, ppv);
}
