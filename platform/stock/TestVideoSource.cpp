// The stock test video capture source: RGB24 or YUY2 frames of a moving bar
// with the frame number drawn into the top row, timed from the frame rate,
// with the faults of real capture drivers on request (repeated and skipped
// frame numbers, stalled time stamps). StockFilters.h describes the picture.
//
// Threads: configuration on the host thread while stopped; state changes on
// the graph thread; the streaming thread (TestSourceFilter) describes and
// fills samples.
//
// Lock order: the filter lock → changeMutex_ (a leaf), and the filter lock →
// the allocator's own (a resize, as Stop's decommit). The run state below
// is touched by the streaming thread alone, and reset before it starts. The
// frame size changes while running only on the streaming thread, under the
// filter lock, so the graph thread reads it there.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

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

bool SizeIsValid(const GUID& subtype, LONG width, LONG height)
{
    return width >= 1 && width <= kMaxDimension && height >= 1 && height <= kMaxDimension &&
           !(subtype == MEDIASUBTYPE_YUY2 && width % 2 != 0) && FrameBytes(subtype, width, height) <= kMaxFrameBytes;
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
        if ((!yuy2 && *subtype != MEDIASUBTYPE_RGB24) || !SizeIsValid(*subtype, width, height) ||
            avgTimePerFrame < 1 || avgTimePerFrame > kMaxFrameTime)
            return E_INVALIDARG;
        return Configure(true, [&] {
            subtype_ = *subtype;
            width_ = width;
            height_ = height;
            frameTime_ = avgTimePerFrame;
            return S_OK;
        });
    }

    STDMETHODIMP SetFrameLimit(LONGLONG frames) override
    {
        if (frames < 0)
            return E_INVALIDARG;
        return Configure(false, [&] {
            frameLimit_ = frames;
            return S_OK;
        });
    }

    STDMETHODIMP SetRealTime(BOOL realTime) override { return ConfigureRealTime(realTime); }

    STDMETHODIMP SetFaults(const TestVideoFaults* faults) override
    {
        TestVideoFaults wanted{};
        if (faults) {
            wanted = *faults;
            if (wanted.repeatEvery < 0 || wanted.skipEvery < 0 || wanted.skipCount < 0 ||
                wanted.skipCount > kMaxSkip || wanted.stallEvery < 0)
                return E_INVALIDARG;
        }
        return Configure(false, [&] {
            faults_ = wanted;
            return S_OK;
        });
    }

    STDMETHODIMP GetDeliveredCount(LONGLONG* count) override
    {
        if (!count)
            return E_POINTER;
        *count = delivered_.load();
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP ChangeFrameSize(LONG width, LONG height) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (IsStopped())
            return VFW_E_WRONG_STATE;
        if (!OutputPin()->IsConnected())
            return VFW_E_NOT_CONNECTED;
        if (!SizeIsValid(subtype_, width, height))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> change(changeMutex_);
        changeWidth_ = width;
        changeHeight_ = height;
        ++changesAsked_;
        return S_OK;
    }

    // Any thread.
    STDMETHODIMP WaitForFrameSizeChange(DWORD milliseconds, HRESULT* result) override
    {
        if (!result)
            return E_POINTER;
        std::unique_lock<std::mutex> change(changeMutex_);
        if (changesAsked_ == 0)
            return E_UNEXPECTED;
        auto tried = [&] { return changesTried_ == changesAsked_; };
        if (milliseconds == INFINITE)
            changeTried_.wait(change, tried);
        else if (!changeTried_.wait_for(change, std::chrono::milliseconds(milliseconds), tried))
            return S_FALSE;
        *result = changeResult_;
        return S_OK;
    }

    // Graph thread: a size change not yet tried is dropped.
    STDMETHODIMP Stop() override
    {
        HRESULT hr = TestSourceFilter::Stop();
        {
            std::lock_guard<std::mutex> change(changeMutex_);
            if (changesTried_ != changesAsked_) {
                changesTried_ = changesAsked_;
                changeResult_ = VFW_E_WRONG_STATE;
            }
        }
        changeTried_.notify_all();
        return hr;
    }

    // ---- The source's part ---------------------------------------------------------

    HRESULT GetSourceType(CMediaType* pmt) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        return MakeTypeLocked(width_, height_, pmt);
    }

    // The type for a frame size; filter lock held.
    HRESULT MakeTypeLocked(LONG width, LONG height, CMediaType* pmt)
    {
        pmt->InitMediaType();
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetSubtype(&subtype_);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        pmt->SetTemporalCompression(FALSE);
        LONG bytes = static_cast<LONG>(FrameBytes(subtype_, width, height));
        pmt->SetSampleSize(static_cast<ULONG>(bytes));
        VIDEOINFOHEADER vih{};
        vih.rcSource = RECT{0, 0, width, height};
        vih.rcTarget = vih.rcSource;
        vih.AvgTimePerFrame = frameTime_;
        vih.dwBitRate = static_cast<DWORD>(std::min<LONGLONG>(0xFFFFFFFFLL, LONGLONG(bytes) * 8 * UNITS / frameTime_));
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = width;
        vih.bmiHeader.biHeight = height;  // positive: RGB rows bottom-up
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

    // Streaming thread, before a sample: carries out a size change asked for.
    // Buffers grow first (frames of either size fit them), then the connected
    // pin is asked; only once it has taken the type does the size change.
    HRESULT ApplyFrameSize(LONG width, LONG height)
    {
        CBaseOutputPin* pin = OutputPin();
        IPin* peer = pin->GetConnected();
        IMemAllocator* allocator = pin->PeekAllocator();
        if (!peer || !allocator)
            return VFW_E_NOT_CONNECTED;
        CMediaType type;
        HRESULT hr;
        {
            CAutoLock lock(&filterLock_, __FILE__, __LINE__);
            hr = MakeTypeLocked(width, height, &type);
        }
        if (FAILED(hr))
            return hr;
        const LONG bytes = static_cast<LONG>(FrameBytes(subtype_, width, height));
        ALLOCATOR_PROPERTIES props{};
        hr = allocator->GetProperties(&props);
        if (FAILED(hr))
            return hr;
        if (props.cbBuffer < bytes) {
            // Under the filter lock, which Stop takes to decommit: a stop
            // either comes first (and the buffers stay as they are) or finds
            // them committed again and decommits them, never the reverse.
            CAutoLock lock(&filterLock_, __FILE__, __LINE__);
            if (IsStopped())
                return VFW_E_WRONG_STATE;
            hr = allocator->Decommit();
            if (FAILED(hr))
                return hr;
            ALLOCATOR_PROPERTIES wanted = props, actual{};
            wanted.cbBuffer = bytes;
            hr = allocator->SetProperties(&wanted, &actual);
            // Committed again whatever happened: the stream goes on.
            HRESULT hrCommit = allocator->Commit();
            if (FAILED(hr))
                return hr;
            if (FAILED(hrCommit))
                return hrCommit;
            if (actual.cbBuffer < bytes)
                return E_FAIL;
        }
        hr = peer->ReceiveConnection(pin, &type);
        if (FAILED(hr))
            return hr;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        width_ = width;
        height_ = height;
        pin->SetMediaType(&type);
        return S_OK;
    }

    // Streaming thread: a change asked for is tried before the next sample.
    bool TakeFrameSizeChange()
    {
        LONG width, height;
        unsigned long asked;
        {
            std::lock_guard<std::mutex> change(changeMutex_);
            if (changesTried_ == changesAsked_)
                return false;
            width = changeWidth_;
            height = changeHeight_;
            asked = changesAsked_;
        }
        HRESULT hr = ApplyFrameSize(width, height);
        {
            std::lock_guard<std::mutex> change(changeMutex_);
            // A newer request waits for the next sample; a stop may have
            // dropped this one meanwhile.
            if (changesTried_ != changesAsked_ && asked == changesAsked_) {
                changesTried_ = asked;
                changeResult_ = hr;
            }
        }
        changeTried_.notify_all();
        return SUCCEEDED(hr);
    }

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
        info->attachType = TakeFrameSizeChange();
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

    // Size changes asked for while running; guarded by changeMutex_.
    std::mutex changeMutex_;
    std::condition_variable changeTried_;
    LONG changeWidth_ = 0;
    LONG changeHeight_ = 0;
    unsigned long changesAsked_ = 0;
    unsigned long changesTried_ = 0;
    HRESULT changeResult_ = S_OK;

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
