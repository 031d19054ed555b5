// Per-sample cost of each in-place filter of the module: the frame time
// corrector, the AV grabber letting a run through, and the audio buffer
// copying into a host buffer. Each benchmark pushes samples from a minimal
// source through the filter into a minimal sink, then the same number
// straight from source to sink in the same process; overhead_ns is the
// difference per sample. Goal: under 1000 ns.
//
//   build/bin/inplace_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "TarnCapture/Capture/AVGrabber.h"
#include "TarnCapture/Capture/AudioBuffer.h"
#include "TarnCapture/Capture/FrameTimeCorrector.h"
#include "platform/kit/Kit.h"

namespace {

// A source whose pin hands out buffers of its own size and delivers them.
class BenchSource : public CBaseFilter {
public:
    class Pin : public CBaseOutputPin {
    public:
        Pin(CBaseFilter* filter, CCritSec* lock, const CMediaType& type, LONG bytes)
            : CBaseOutputPin(NAME("bench source pin"), filter, lock, nullptr, u"Out"), type_(type), bytes_(bytes)
        {
        }
        HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == type_ ? S_OK : S_FALSE; }
        HRESULT GetMediaType(int i, CMediaType* pmt) override
        {
            if (i != 0)
                return VFW_S_NO_MORE_ITEMS;
            *pmt = type_;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
        {
            ALLOCATOR_PROPERTIES want{std::max<LONG>(request->cBuffers, 4), std::max(request->cbBuffer, bytes_), 1, 0};
            ALLOCATOR_PROPERTIES actual{};
            return alloc->SetProperties(&want, &actual);
        }
        // One sample, timed as the n-th frame.
        HRESULT Push(LONGLONG n)
        {
            IMediaSample* sample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr))
                return hr;
            REFERENCE_TIME start = n * 333333, stop = start + 333333;
            LONGLONG frame = n, next = n + 1;
            sample->SetTime(&start, &stop);
            sample->SetMediaTime(&frame, &next);
            sample->SetActualDataLength(bytes_);
            hr = Deliver(sample);
            sample->Release();
            return hr;
        }

    private:
        CMediaType type_;
        LONG bytes_;
    };

    BenchSource(const CMediaType& type, LONG bytes)
        : CBaseFilter(NAME("bench source"), nullptr, &lock_, GUID_NULL), pin(this, &lock_, type, bytes)
    {
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock_;
    Pin pin;
};

// A sink that takes every sample and does nothing with it.
class BenchSink : public CBaseFilter {
public:
    class Pin : public CBaseInputPin {
    public:
        Pin(CBaseFilter* filter, CCritSec* lock) : CBaseInputPin(NAME("bench sink pin"), filter, lock, nullptr, u"In") {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    };
    BenchSink() : CBaseFilter(NAME("bench sink"), nullptr, &lock_, GUID_NULL), pin(this, &lock_) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock_;
    Pin pin;
};

class NullAudioCallback : public IAudioBufferCallback {
public:
    virtual ~NullAudioCallback() = default;
    STDMETHODIMP OnData(DWORD bytes) override
    {
        benchmark::DoNotOptimize(bytes);
        return S_OK;
    }
};

// A chain source → (filter) → sink, running. The objects are counted by
// hand and released in order at the end.
struct Chain {
    Chain(const CMediaType& type, LONG bytes, CTransInPlaceFilter* inPlace)
        : source(new BenchSource(type, bytes)), sink(new BenchSink), filter(inPlace)
    {
        source->AddRef();
        sink->AddRef();
        if (filter) {
            filter->AddRef();
            ok = SUCCEEDED(source->pin.Connect(filter->GetPin(0), &type)) &&
                 SUCCEEDED(filter->GetPin(1)->Connect(&sink->pin, nullptr));
        } else {
            ok = SUCCEEDED(source->pin.Connect(&sink->pin, &type));
        }
        ok = ok && SUCCEEDED(sink->Run(0)) && (!filter || SUCCEEDED(filter->Run(0))) && SUCCEEDED(source->Run(0));
    }
    ~Chain()
    {
        sink->Stop();
        if (filter)
            filter->Stop();
        source->Stop();
        for (CBasePin* pin : {static_cast<CBasePin*>(&source->pin), static_cast<CBasePin*>(&sink->pin)})
            pin->Disconnect();
        if (filter) {
            filter->GetPin(0)->Disconnect();
            filter->GetPin(1)->Disconnect();
            filter->Release();
        }
        source->Release();
        sink->Release();
    }

    BenchSource* source;
    BenchSink* sink;
    CTransInPlaceFilter* filter;
    bool ok = false;
};

CMediaType VideoType()
{
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biBitCount = 24;
    vih.AvgTimePerFrame = 333333;
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_RGB24);
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
    return mt;
}

CMediaType AudioType()
{
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 44100;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 44100 * 4;
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
    return mt;
}

// Times the filter's chain under the benchmark's loop, then the same number
// of samples straight through, and reports both per sample.
void MeasureAgainstDirect(benchmark::State& state, const CMediaType& type, LONG bytes, CTransInPlaceFilter* filter,
                          const std::function<void(CTransInPlaceFilter*)>& configure)
{
    Chain through(type, bytes, filter);
    Chain direct(type, bytes, nullptr);
    if (!through.ok || !direct.ok) {
        state.SkipWithError("the chain does not connect or run");
        return;
    }
    if (configure)
        configure(filter);
    LONGLONG n = 0;
    for (int i = 0; i < 1000; ++i) {  // warm both: buffers touched, caches filled
        through.source->pin.Push(n);
        direct.source->pin.Push(n++);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (through.source->pin.Push(n++) != S_OK) {
            state.SkipWithError("a push failed");
            break;
        }
    }
    const auto middle = std::chrono::steady_clock::now();
    const auto iterations = state.iterations();
    for (benchmark::IterationCount i = 0; i < iterations; ++i)
        direct.source->pin.Push(n++);
    const auto end = std::chrono::steady_clock::now();
    const double perSample = std::chrono::duration<double, std::nano>(middle - start).count() / double(iterations);
    const double baseline = std::chrono::duration<double, std::nano>(end - middle).count() / double(iterations);
    state.counters["ns_per_sample"] = perSample;
    state.counters["baseline_ns"] = baseline;
    state.counters["overhead_ns"] = perSample - baseline;
    state.SetItemsProcessed(iterations);
    if (configure)
        configure(nullptr);
}

void BM_FrameTimeCorrector(benchmark::State& state)
{
    HRESULT hr = S_OK;
    auto* filter = static_cast<CTransInPlaceFilter*>(FrameTimeCorrector::CreateInstance(nullptr, &hr));
    MeasureAgainstDirect(state, VideoType(), 320 * 240 * 3, filter, nullptr);
}
BENCHMARK(BM_FrameTimeCorrector);

// A run long enough for the whole benchmark: every sample passes the gate
// with the counting and one event signal.
void BM_AVGrabberInARun(benchmark::State& state)
{
    HRESULT hr = S_OK;
    auto* grabber = static_cast<AVGrabber*>(AVGrabber::CreateInstance(nullptr, &hr));
    MeasureAgainstDirect(state, VideoType(), 320 * 240 * 3, grabber, [grabber](CTransInPlaceFilter* on) {
        if (on)
            grabber->GrabFrames(0xFFFFFFFFu, FALSE);
        else
            grabber->StopGrabbing();
    });
}
BENCHMARK(BM_AVGrabberInARun);

// Samples of 10 ms and 100 ms of 44.1 kHz stereo 16-bit, each copied whole
// into the host's buffer: the copy is the filter's work, so it grows with
// the sample.
void BM_AudioBuffer(benchmark::State& state)
{
    const LONG bytes = static_cast<LONG>(state.range(0));
    HRESULT hr = S_OK;
    auto* audio = static_cast<AudioBuffer*>(AudioBuffer::CreateInstance(nullptr, &hr));
    static NullAudioCallback callback;
    MeasureAgainstDirect(state, AudioType(), bytes, audio, [audio, bytes](CTransInPlaceFilter* on) {
        if (on)
            audio->SetBuffer(&callback, static_cast<BYTE*>(::operator new(static_cast<size_t>(bytes))),
                             static_cast<DWORD>(bytes));
    });
}
BENCHMARK(BM_AudioBuffer)->Arg(1764)->Arg(17640);

}  // namespace

BENCHMARK_MAIN();
