// Samples per second through source → sample queue → null renderer in a
// running graph, by reference and in copy mode, with empty and with 1 MB
// samples, against the same graph without the queue (source → renderer) and,
// for copy mode, one memcpy of the payload.
//
// The source pushes on the benchmark's thread: it takes a buffer, sets its
// length and delivers it, touching no payload, so what is measured is the
// path through the filters. By reference it uses the queue's own allocator;
// in copy mode it keeps an allocator of its own with fewer buffers than the
// queue's minimum, so the queue copies every sample. The renderer is the
// module's dynamic null renderer, or the platform's test sink where the
// module has none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "TarnCapture/Catalogue.h"
#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockFilters.h"

namespace {

constexpr LONG kMegabyte = 1 << 20;

class BenchSourcePin final : public CBaseOutputPin {
public:
    BenchSourcePin(CBaseFilter* filter, CCritSec* lock)
        : CBaseOutputPin(NAME("bench source pin"), filter, lock, nullptr, u"Out")
    {
        type.SetType(&MEDIATYPE_Stream);
        type.SetSubtype(&GUID_NULL);
        type.SetFormatType(&FORMAT_None);
    }

    HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == type ? S_OK : S_FALSE; }
    HRESULT GetMediaType(int i, CMediaType* pmt) override
    {
        if (i != 0)
            return VFW_S_NO_MORE_ITEMS;
        *pmt = type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
    {
        ALLOCATOR_PROPERTIES want = *request;
        want.cBuffers = ownBuffers > 0 ? ownBuffers : std::max<LONG>(want.cBuffers, 1);
        want.cbBuffer = std::max<LONG>(want.cbBuffer, bufferSize);
        want.cbAlign = std::max<LONG>(want.cbAlign, 1);
        ALLOCATOR_PROPERTIES actual{};
        return alloc->SetProperties(&want, &actual);
    }
    // With ownBuffers set, an allocator of our own, whatever downstream offers.
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** ppAlloc) override
    {
        if (ownBuffers == 0)
            return CBaseOutputPin::DecideAllocator(pin, ppAlloc);
        ComPtr<IMemAllocator> alloc;
        HRESULT hr = InitAllocator(alloc.ReleaseAndGetAddressOf());
        if (FAILED(hr))
            return hr;
        ALLOCATOR_PROPERTIES request{};
        hr = DecideBufferSize(alloc.Get(), &request);
        if (FAILED(hr))
            return hr;
        hr = pin->NotifyAllocator(alloc.Get(), FALSE);
        if (FAILED(hr))
            return hr;
        *ppAlloc = alloc.Detach();
        return S_OK;
    }

    // Benchmark thread.
    HRESULT PushOne(LONG length)
    {
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        sample->SetActualDataLength(length);
        hr = Deliver(sample);
        sample->Release();
        return hr;
    }

    CMediaType type;
    LONG bufferSize = 64;
    LONG ownBuffers = 0;
};

class BenchSource final : public CBaseFilter {
public:
    BenchSource() : CBaseFilter(NAME("bench source"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock;
    BenchSourcePin pin;
};

ComPtr<IBaseFilter> CatalogueFilter(REFCLSID clsid)
{
    HRESULT hr = S_OK;
    CUnknown* object = CreateCatalogueObject(clsid, nullptr, &hr);
    ComPtr<IBaseFilter> filter;
    if (!object || FAILED(hr))
        return filter;
    object->NonDelegatingAddRef();
    object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    object->NonDelegatingRelease();
    return filter;
}

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.ReleaseAndGetAddressOf());
    ComPtr<IPin> pin;
    while (pins && pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted)
            return pin;
    }
    return nullptr;
}

enum class Path { Direct, ByReference, Copied };

// One running graph for one benchmark run.
class Rig {
public:
    Rig(Path path, LONG payload)
    {
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf()));
        source = new BenchSource;
        ComPtr<IBaseFilter> sourceFilter(source);
        source->pin.bufferSize = std::max<LONG>(payload, 64);
        source->pin.ownBuffers = path == Path::Copied ? 4 : 0;
        renderer = CatalogueFilter(CLSID_DynamicNullRenderer);
        if (!renderer)
            CoCreateInstance(CLSID_TarnTestSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(renderer.ReleaseAndGetAddressOf()));
        graph->AddFilter(sourceFilter.Get(), u"source");
        graph->AddFilter(renderer.Get(), u"renderer");
        IPin* out = &source->pin;
        if (path != Path::Direct) {
            queue = CatalogueFilter(CLSID_TarnSampleQueue);
            graph->AddFilter(queue.Get(), u"queue");
            ok = SUCCEEDED(graph->ConnectDirect(out, FirstPin(queue.Get(), PINDIR_INPUT).Get(), nullptr)) &&
                 SUCCEEDED(graph->ConnectDirect(FirstPin(queue.Get(), PINDIR_OUTPUT).Get(),
                                                FirstPin(renderer.Get(), PINDIR_INPUT).Get(), nullptr));
        } else {
            ok = SUCCEEDED(graph->ConnectDirect(out, FirstPin(renderer.Get(), PINDIR_INPUT).Get(), nullptr));
        }
        control = graph.As<IMediaControl>();
        ok = ok && control && SUCCEEDED(control->Run());
    }
    ~Rig()
    {
        if (control)
            control->Stop();
        control.Reset();
        queue.Reset();
        renderer.Reset();
        graph.Reset();
    }
    // Empties the test sink's records, where it stands in for the renderer.
    void Forget()
    {
        if (ComPtr<ITestSink> sink = renderer.As<ITestSink>())
            sink->Clear();
    }

    bool ok = false;
    ComPtr<IGraphBuilder> graph;
    BenchSource* source = nullptr;  // held by the graph
    ComPtr<IBaseFilter> queue, renderer;
    ComPtr<IMediaControl> control;
};

void Run(benchmark::State& state, Path path)
{
    const LONG payload = static_cast<LONG>(state.range(0));
    Rig rig(path, payload);
    if (!rig.ok) {
        state.SkipWithError("the graph could not be built or run");
        return;
    }
    LONG n = 0;
    for (auto _ : state) {
        if (FAILED(rig.source->pin.PushOne(payload))) {
            state.SkipWithError("a sample was refused");
            break;
        }
        if (++n == 100000) {
            state.PauseTiming();
            rig.Forget();
            n = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * payload);
}

void BM_WithoutQueue(benchmark::State& state) { Run(state, Path::Direct); }
void BM_QueueByReference(benchmark::State& state) { Run(state, Path::ByReference); }
void BM_QueueCopied(benchmark::State& state) { Run(state, Path::Copied); }

// What a copy of the payload alone costs, into buffers already touched.
void BM_MemcpyPayload(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<BYTE> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_WithoutQueue)->Arg(0)->Arg(kMegabyte)->UseRealTime();
BENCHMARK(BM_QueueByReference)->Arg(0)->Arg(kMegabyte)->UseRealTime();
BENCHMARK(BM_QueueCopied)->Arg(0)->Arg(kMegabyte)->UseRealTime();
BENCHMARK(BM_MemcpyPayload)->Arg(kMegabyte);

}  // namespace

BENCHMARK_MAIN();
