// The stock test audio capture source: PCM buffers of a 440 Hz tone, timed
// from their byte positions, ending after a chosen duration on request.
// StockFilters.h gives the exact payload and times.
//
// Threads: configuration on the host thread while stopped; state changes on
// the graph thread; the streaming thread (TestSourceFilter) describes and
// fills buffers.
//
// Lock order: the filter lock only (taken by the setters).
#include <cmath>

#include "platform/stock/StockFilters.h"
#include "platform/stock/StockObjects.h"
#include "platform/stock/TestSource.h"

namespace {

// Both SetFormat and SetBufferDuration hold a buffer to this size (16777216 bytes), which is what
// lets MaxSampleBytes and DescribeSample narrow byte counts to LONG without loss.
constexpr LONGLONG kMaxBufferBytes = 16LL << 20;
constexpr REFERENCE_TIME kMaxDuration = 10000000000000LL;  // 10^13
constexpr double kToneHz = 440.0;
constexpr double kPi = 3.14159265358979323846;

// a * b / c without overflowing on the way.
LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c)
{
    // Byte positions times UNITS can pass 64 bits: a million seconds at 384000 Hz, 8 channels of
    // 16 bits, is 6144000000000 bytes, and multiplied by 10000000 that is about 6.1e19. The
    // division truncates; c must not be zero.
    return static_cast<LONGLONG>(static_cast<__int128>(a) * b / c);
}

// Every buffer is worked out from its index alone: DescribeSample turns the index into a frame
// range and times, FillSample computes the tone from that range, and SampleDelivered adds its
// bytes to the count. No position is carried from one buffer to the next.
class TestAudioSource final : public TestSourceFilter, public ITestAudioSource {
public:
    TestAudioSource(LPUNKNOWN outer, HRESULT* phr)
        : TestSourceFilter(NAME("test audio source"), outer, CLSID_TarnTestAudioSource, phr)
    {
    }
    // Called here and not left to the base destructor, because by then this class's overrides and
    // fields, which the streaming thread uses, are gone.
    ~TestAudioSource() override { ShutDown(); }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_ITestAudioSource)
            return GetInterface(static_cast<ITestAudioSource*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // ---- ITestAudioSource (host) ------------------------------------------------

    STDMETHODIMP SetFormat(DWORD samplesPerSec, WORD channels, WORD bitsPerSample) override
    {
        if (samplesPerSec < 1 || samplesPerSec > 384000 || channels < 1 || channels > 8 ||
            (bitsPerSample != 8 && bitsPerSample != 16))
            return E_INVALIDARG;
        return Configure(true, [&] {
            // Tested with the stored buffer duration before any field changes, so a refused format
            // leaves the old one whole. A long buffer may have to be shortened before a larger
            // format is accepted.
            if (BufferFrames(bufferDuration_, samplesPerSec) * channels * (bitsPerSample / 8) > kMaxBufferBytes)
                return E_INVALIDARG;
            rate_ = samplesPerSec;
            channels_ = channels;
            bits_ = bitsPerSample;
            return S_OK;
        });
    }

    STDMETHODIMP SetBufferDuration(REFERENCE_TIME duration) override
    {
        if (duration <= 0 || duration > kMaxDuration)
            return E_INVALIDARG;
        return Configure(false, [&] {
            if (BufferFrames(duration, rate_) * BlockAlign() > kMaxBufferBytes)
                return E_INVALIDARG;
            bufferDuration_ = duration;
            return S_OK;
        });
    }

    STDMETHODIMP SetDurationLimit(REFERENCE_TIME duration) override
    {
        // Unlike the buffer duration, zero is allowed: it means no limit.
        if (duration < 0 || duration > kMaxDuration)
            return E_INVALIDARG;
        return Configure(false, [&] {
            durationLimit_ = duration;
            return S_OK;
        });
    }

    STDMETHODIMP SetRealTime(BOOL realTime) override { return ConfigureRealTime(realTime); }

    STDMETHODIMP GetDeliveredBytes(LONGLONG* bytes) override
    {
        if (!bytes)
            return E_POINTER;
        *bytes = deliveredBytes_.load();
        return S_OK;
    }

    // ---- The source's part ---------------------------------------------------------

    HRESULT GetSourceType(CMediaType* pmt) override
    {
        pmt->InitMediaType();
        pmt->SetType(&MEDIATYPE_Audio);
        pmt->SetSubtype(&MEDIASUBTYPE_PCM);
        pmt->SetFormatType(&FORMAT_WaveFormatEx);
        pmt->SetTemporalCompression(FALSE);
        pmt->SetSampleSize(BlockAlign());
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = channels_;
        wfx.nSamplesPerSec = rate_;
        wfx.nBlockAlign = static_cast<WORD>(BlockAlign());
        wfx.nAvgBytesPerSec = rate_ * wfx.nBlockAlign;
        wfx.wBitsPerSample = bits_;
        wfx.cbSize = 0;
        if (!pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx)))
            return E_OUTOFMEMORY;
        return S_OK;
    }

    LONG MaxSampleBytes() override { return static_cast<LONG>(BufferFrames(bufferDuration_, rate_) * BlockAlign()); }

    void ResetRun() override { deliveredBytes_.store(0); }

    // Streaming thread.
    HRESULT DescribeSample(LONGLONG index, SampleInfo* info) override
    {
        const LONGLONG perBuffer = BufferFrames(bufferDuration_, rate_);
        // -1 marks an endless stream. It differs from a total of 0, which a limit shorter than one
        // frame gives and which ends the stream at index 0.
        const LONGLONG total = durationLimit_ > 0 ? MulDiv64(durationLimit_, rate_, UNITS) : -1;
        const LONGLONG first = index * perBuffer;
        if (total >= 0 && first >= total)
            return S_FALSE;
        // The last buffer is cut short at the limit. At 44100 Hz with 4410 frames per buffer and a
        // limit of 2500000 units, total is 11025: index 2 starts at frame 8820 and gets 2205
        // frames, and index 3 returns S_FALSE.
        const LONGLONG frames = total >= 0 ? std::min(perBuffer, total - first) : perBuffer;
        const LONGLONG align = BlockAlign();
        const LONGLONG avgBytes = LONGLONG(rate_) * align;
        const LONGLONG byte = first * align, len = frames * align;
        // Times come from absolute byte positions, not from adding up durations, so rounding never
        // accumulates and a full buffer's stop equals the next one's start.
        info->start = MulDiv64(byte, UNITS, avgBytes);
        info->stop = MulDiv64(byte + len, UNITS, avgBytes);
        // Media times count frames, not time units; FillSample takes its frame range from them.
        info->mediaStart = first;
        info->mediaStop = first + frames;
        info->bytes = static_cast<LONG>(len);
        info->due = info->stop;  // a capture buffer is ready once it is full
        return S_OK;
    }

    // Streaming thread.
    void FillSample(LONGLONG /*index*/, const SampleInfo& info, BYTE* data) override
    {
        const LONGLONG frames = info.mediaStop - info.mediaStart;
        for (LONGLONG k = 0; k < frames; ++k) {
            const LONGLONG f = info.mediaStart + k;
            // Reducing modulo the rate keeps the phase in [0, 1) and the sine argument small,
            // however long the stream. At 44100 Hz, frame 101 gives 44440 mod 44100 = 340, a phase
            // of about 0.0077. Using the absolute frame number keeps the tone continuous across
            // buffers.
            double phase = std::fmod(kToneHz * static_cast<double>(f), static_cast<double>(rate_)) / rate_;
            double v = std::sin(2.0 * kPi * phase);
            for (WORD c = 0; c < channels_; ++c) {
                // All channels carry the same value, interleaved. 16-bit samples are signed, low
                // byte first, peaking at 8000; 8-bit samples are unsigned around 128, from 64 to
                // 192.
                if (bits_ == 16) {
                    auto s = static_cast<int16_t>(std::lround(8000.0 * v));
                    *data++ = static_cast<BYTE>(s & 0xFF);
                    *data++ = static_cast<BYTE>((s >> 8) & 0xFF);
                } else {
                    *data++ = static_cast<BYTE>(128 + std::lround(64.0 * v));
                }
            }
        }
    }

    void SampleDelivered(const SampleInfo& info) override { deliveredBytes_.fetch_add(info.bytes); }

private:
    static LONGLONG BufferFrames(REFERENCE_TIME duration, DWORD rate)
    {
        // At least one frame, or DescribeSample would make empty buffers and never advance: 100
        // units at 44100 Hz truncates to 0 and becomes 1.
        return std::max<LONGLONG>(1, MulDiv64(duration, rate, UNITS));
    }
    LONG BlockAlign() const { return LONG(channels_) * (bits_ / 8); }

    // Configuration: changed only while stopped, read by the streaming thread.
    DWORD rate_ = 44100;
    WORD channels_ = 2;
    WORD bits_ = 16;
    REFERENCE_TIME bufferDuration_ = 100 * MILLISECONDS;
    REFERENCE_TIME durationLimit_ = 0;

    // Atomic because the host may read it while the streaming thread adds to it.
    std::atomic<LONGLONG> deliveredBytes_{0};
};

}  // namespace

// Host.
HRESULT CreateTestAudioSource(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<TestAudioSource>(outer, riid, ppv);
}
