// A harness that plays both neighbours of a filter under test: an upstream
// source whose output pin pushes samples from its own allocator, a downstream
// sink whose input pin records everything that reaches it, and a graph
// stand-in that records events and reconnection requests.
//
//   tarntest::FilterHarness h;
//   h.ConnectUpstream(filterInputPin, &type);
//   h.ConnectDownstream(filterOutputPin);
//   h.Run(filter);
//   h.source->Push(tarntest::PushedSample{}.Times(0, 10).MediaTimes(0, 1));
//   EXPECT_EQ(h.sink->Count(), 1u);
//
// The neighbours are real kit filters (CBaseFilter with a CBaseOutputPin or a
// CBaseInputPin), so they behave as a neighbour in a graph does; the knobs on
// them let a test shape the negotiation (offered and accepted types,
// allocator requirements, read-only buffers, refusing an allocator).
//
// Threads: a test pushes on its own thread (the streaming thread) or on one it
// starts; state changes and connections come from the test's main thread.
// Lock order: the kit's filter locks, then a fake pin's record mutex, which is
// held only around its own bookkeeping.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/kit/Kit.h"

namespace tarntest {

// The reference count of a COM object, read by adding and dropping one.
inline ULONG RefCount(IUnknown* p)
{
    p->AddRef();
    return p->Release();
}

// A media type with a format block of the given bytes (none when empty).
inline CMediaType MakeMediaType(const GUID& major, const GUID& subtype = GUID_NULL,
                                const GUID& formattype = GUID_NULL, std::vector<BYTE> format = {})
{
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&formattype);
    if (!format.empty())
        mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
    return mt;
}

// What a pushed sample carries.
struct PushedSample {
    std::vector<BYTE> data{1, 2, 3, 4};
    bool hasTime = false;
    bool hasStop = true;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool hasMediaTime = false;
    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    bool syncPoint = false;
    bool discontinuity = false;
    bool preroll = false;
    DWORD streamId = AM_STREAM_MEDIA;
    std::optional<CMediaType> type;

    PushedSample& Data(std::vector<BYTE> bytes)
    {
        data = std::move(bytes);
        return *this;
    }
    PushedSample& Times(REFERENCE_TIME s, REFERENCE_TIME e)
    {
        hasTime = true;
        hasStop = true;
        start = s;
        stop = e;
        return *this;
    }
    PushedSample& StartOnly(REFERENCE_TIME s)
    {
        hasTime = true;
        hasStop = false;
        start = s;
        return *this;
    }
    PushedSample& MediaTimes(LONGLONG s, LONGLONG e)
    {
        hasMediaTime = true;
        mediaStart = s;
        mediaStop = e;
        return *this;
    }
    PushedSample& Sync(bool on = true)
    {
        syncPoint = on;
        return *this;
    }
    PushedSample& Discontinuity(bool on = true)
    {
        discontinuity = on;
        return *this;
    }
    PushedSample& StreamId(DWORD id)
    {
        streamId = id;
        return *this;
    }
    PushedSample& WithType(const CMediaType& mt)
    {
        type = mt;
        return *this;
    }
};

// What the sink saw of one sample, copied at Receive time.
struct ReceivedSample {
    IMediaSample* identity = nullptr;  // for "same sample" checks only
    BYTE* buffer = nullptr;            // for "same buffer" checks only
    std::vector<BYTE> data;
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    HRESULT mediaTimeResult = E_FAIL;
    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    bool syncPoint = false;
    bool discontinuity = false;
    bool preroll = false;
    bool hasType = false;
    ComPtr<IMediaSample> held;  // only when the sink keeps samples
};

// A graph as far as a filter sees one: IFilterGraph2 for membership and
// reconnection (recorded, answered with reconnectResult), IMediaEventSink for
// events. Lives on the test's stack; reference counting is for show.
class FakeGraph : public IFilterGraph2, public IMediaEventSink {
public:
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IFilterGraph)
            *ppv = static_cast<IFilterGraph*>(this);
        else if (offerFilterGraph2 && (riid == IID_IGraphBuilder || riid == IID_IFilterGraph2))
            *ppv = static_cast<IFilterGraph2*>(this);
        else if (riid == IID_IMediaEventSink)
            *ppv = static_cast<IMediaEventSink*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({code, p1, p2});
        }
        if (onNotify)
            onNotify(code);
        return S_OK;
    }
    int CountEvents(LONG code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Event& e : events)
            n += e.code == code;
        return n;
    }

    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin* pin) override
    {
        reconnected.push_back(pin);
        reconnectTypes.push_back(std::nullopt);
        return reconnectResult;
    }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

    STDMETHODIMP Connect(IPin*, IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Render(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP Abort() override { return E_NOTIMPL; }
    STDMETHODIMP ShouldOperationContinue() override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilterForMoniker(IUnknown*, IUnknown*, LPCWSTR, IBaseFilter**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* type) override
    {
        reconnected.push_back(pin);
        reconnectTypes.push_back(type ? std::optional<CMediaType>(CMediaType(*type)) : std::nullopt);
        return reconnectResult;
    }
    STDMETHODIMP RenderEx(IPin*, DWORD, DWORD*) override { return E_NOTIMPL; }

    std::atomic<ULONG> refs{1};
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<IPin*> reconnected;
    std::vector<std::optional<CMediaType>> reconnectTypes;  // none: Reconnect without a type
    HRESULT reconnectResult = S_OK;
    bool offerFilterGraph2 = true;
    // Called on the notifying thread after an event is recorded; set it
    // before the filter streams.
    std::function<void(LONG code)> onNotify;

    virtual ~FakeGraph() = default;
};

class HarnessSource;

// The upstream neighbour's output pin. It always uses an allocator of its
// own when useOwnAllocator is set (and then tells the downstream pin the
// buffers are read-only when readOnly is set); otherwise it negotiates as
// any output pin does.
class FakeOutputPin : public CBaseOutputPin {
public:
    FakeOutputPin(CBaseFilter* filter, CCritSec* lock)
        : CBaseOutputPin(NAME("harness output pin"), filter, lock, nullptr, u"Out")
    {
    }

    // Knobs.
    std::vector<CMediaType> offered;   // GetMediaType list
    std::vector<CMediaType> accepted;  // empty: any type is accepted
    ALLOCATOR_PROPERTIES wanted{2, 4096, 1, 0};
    bool useOwnAllocator = false;
    bool readOnly = false;

    // What happened.
    int qualityNotifications = 0;
    int decideBufferSizeCalls = 0;
    ALLOCATOR_PROPERTIES lastRequest{};
    IMediaSample* lastPushed = nullptr;
    BYTE* lastPushedBuffer = nullptr;

    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        if (accepted.empty())
            return S_OK;
        for (const CMediaType& mt : accepted)
            if (mt == *pmt)
                return S_OK;
        return S_FALSE;
    }
    HRESULT GetMediaType(int i, CMediaType* pmt) override
    {
        if (i < 0 || i >= static_cast<int>(offered.size()))
            return VFW_S_NO_MORE_ITEMS;
        *pmt = offered[static_cast<size_t>(i)];
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
    {
        ++decideBufferSizeCalls;
        lastRequest = *request;
        ALLOCATOR_PROPERTIES want = wanted;
        want.cBuffers = std::max(want.cBuffers, request->cBuffers);
        want.cbBuffer = std::max(want.cbBuffer, request->cbBuffer);
        want.cbAlign = std::max(want.cbAlign, request->cbAlign);
        want.cbPrefix = std::max(want.cbPrefix, request->cbPrefix);
        ALLOCATOR_PROPERTIES actual{};
        return alloc->SetProperties(&want, &actual);
    }
    // Quality messages from downstream end here.
    STDMETHODIMP Notify(IBaseFilter*, Quality) override
    {
        ++qualityNotifications;
        return S_OK;
    }
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** ppAlloc) override
    {
        if (!useOwnAllocator)
            return CBaseOutputPin::DecideAllocator(pin, ppAlloc);
        *ppAlloc = nullptr;
        ComPtr<IMemAllocator> alloc;
        HRESULT hr = InitAllocator(alloc.ReleaseAndGetAddressOf());
        if (FAILED(hr))
            return hr;
        ALLOCATOR_PROPERTIES request{};
        pin->GetAllocatorRequirements(&request);
        hr = DecideBufferSize(alloc.Get(), &request);
        if (FAILED(hr))
            return hr;
        hr = pin->NotifyAllocator(alloc.Get(), readOnly ? TRUE : FALSE);
        if (FAILED(hr))
            return hr;
        *ppAlloc = alloc.Detach();
        return S_OK;
    }

    // Streaming side, on the caller's thread.
    HRESULT Push(const PushedSample& what)
    {
        ComPtr<IMediaSample> sample;
        HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        LONG n = static_cast<LONG>(what.data.size());
        if (n > sample->GetSize())
            return VFW_E_BUFFER_OVERFLOW;
        if (n > 0)
            std::memcpy(p, what.data.data(), what.data.size());
        sample->SetActualDataLength(n);
        REFERENCE_TIME start = what.start, stop = what.stop;
        if (what.hasTime)
            sample->SetTime(&start, what.hasStop ? &stop : nullptr);
        LONGLONG ms = what.mediaStart, me = what.mediaStop;
        if (what.hasMediaTime)
            sample->SetMediaTime(&ms, &me);
        sample->SetSyncPoint(what.syncPoint);
        sample->SetDiscontinuity(what.discontinuity);
        sample->SetPreroll(what.preroll);
        if (what.type) {
            CMediaType type = *what.type;
            sample->SetMediaType(&type);
        }
        if (what.streamId != AM_STREAM_MEDIA) {
            ComPtr<IMediaSample2> sample2 = sample.As<IMediaSample2>();
            if (!sample2)
                return E_NOINTERFACE;
            AM_SAMPLE2_PROPERTIES props{};
            hr = sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
            if (FAILED(hr))
                return hr;
            props.dwStreamId = what.streamId;
            hr = sample2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
            if (FAILED(hr))
                return hr;
        }
        lastPushed = sample.Get();
        lastPushedBuffer = p;
        return Deliver(sample.Get());
    }
};

class HarnessSource : public CBaseFilter {
public:
    HarnessSource() : CBaseFilter(NAME("harness source"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    HRESULT Push(const PushedSample& what) { return pin.Push(what); }

    CCritSec lock;
    FakeOutputPin pin;
};

// The downstream neighbour's input pin: accepts what it is told to, records
// every call, answers Receive with receiveResult.
class FakeInputPin : public CBaseInputPin {
public:
    FakeInputPin(CBaseFilter* filter, CCritSec* lock)
        : CBaseInputPin(NAME("harness input pin"), filter, lock, nullptr, u"In")
    {
    }

    // Knobs.
    std::vector<CMediaType> offered;   // GetMediaType list
    std::vector<CMediaType> accepted;  // empty: any type is accepted
    std::optional<ALLOCATOR_PROPERTIES> requirements;
    bool refuseToProvideAllocator = false;  // GetAllocator: VFW_E_NO_ALLOCATOR
    bool keepSamples = false;
    HRESULT receiveResult = S_OK;
    HRESULT receiveCanBlock = S_OK;

    // What happened (guarded by mutex where streaming threads write).
    int notifyAllocatorCalls = 0;
    IMemAllocator* notifiedAllocator = nullptr;
    bool notifiedReadOnly = false;

    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        if (accepted.empty())
            return S_OK;
        for (const CMediaType& mt : accepted)
            if (mt == *pmt)
                return S_OK;
        return S_FALSE;
    }
    HRESULT GetMediaType(int i, CMediaType* pmt) override
    {
        if (i < 0 || i >= static_cast<int>(offered.size()))
            return VFW_S_NO_MORE_ITEMS;
        *pmt = offered[static_cast<size_t>(i)];
        return S_OK;
    }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override
    {
        if (!requirements)
            return E_NOTIMPL;
        *props = *requirements;
        return S_OK;
    }
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override
    {
        if (refuseToProvideAllocator) {
            *ppAllocator = nullptr;
            return VFW_E_NO_ALLOCATOR;
        }
        return CBaseInputPin::GetAllocator(ppAllocator);
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override
    {
        ++notifyAllocatorCalls;
        notifiedAllocator = allocator;
        notifiedReadOnly = readOnly != FALSE;
        return CBaseInputPin::NotifyAllocator(allocator, readOnly);
    }

    STDMETHODIMP ReceiveCanBlock() override { return receiveCanBlock; }
    STDMETHODIMP Receive(IMediaSample* sample) override
    {
        HRESULT hr = CBaseInputPin::Receive(sample);
        if (hr != S_OK)
            return hr;
        ReceivedSample r;
        r.identity = sample;
        sample->GetPointer(&r.buffer);
        LONG n = sample->GetActualDataLength();
        if (r.buffer && n > 0)
            r.data.assign(r.buffer, r.buffer + n);
        r.timeResult = sample->GetTime(&r.start, &r.stop);
        r.mediaTimeResult = sample->GetMediaTime(&r.mediaStart, &r.mediaStop);
        r.syncPoint = sample->IsSyncPoint() == S_OK;
        r.discontinuity = sample->IsDiscontinuity() == S_OK;
        r.preroll = sample->IsPreroll() == S_OK;
        AM_MEDIA_TYPE* type = nullptr;
        if (sample->GetMediaType(&type) == S_OK) {
            r.hasType = true;
            DeleteMediaType(type);
        }
        if (keepSamples)
            r.held = sample;
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(r));
        }
        changed.notify_all();
        return receiveResult;
    }
    STDMETHODIMP EndOfStream() override
    {
        HRESULT hr = CBaseInputPin::EndOfStream();
        if (hr != S_OK)
            return hr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++endOfStreamCount;
        }
        changed.notify_all();
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++beginFlushCount;
        }
        return CBaseInputPin::BeginFlush();
    }
    STDMETHODIMP EndFlush() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++endFlushCount;
        }
        return CBaseInputPin::EndFlush();
    }
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++newSegmentCount;
        return CBaseInputPin::NewSegment(start, stop, rate);
    }

    // Waits (without a time limit: a CTest timeout ends a hang) until n
    // samples have arrived.
    void WaitForSamples(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return received.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    ReceivedSample At(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.at(i);
    }
    // Drops the samples the sink kept, so their buffers go back.
    void ReleaseSamples()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (ReceivedSample& r : received)
            r.held.Reset();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ReceivedSample> received;
    int endOfStreamCount = 0;
    int beginFlushCount = 0;
    int endFlushCount = 0;
    int newSegmentCount = 0;
};

class HarnessSink : public CBaseFilter {
public:
    HarnessSink() : CBaseFilter(NAME("harness sink"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    CCritSec lock;
    FakeInputPin pin;
};

// Both neighbours and the graph stand-in. The harness holds one reference
// on each neighbour; they die with it (after their pins are disconnected).
class FilterHarness {
public:
    FilterHarness() : source(new HarnessSource), sink(new HarnessSink)
    {
        source->AddRef();
        sink->AddRef();
        source->JoinFilterGraph(&graph, u"source");
        sink->JoinFilterGraph(&graph, u"sink");
    }
    ~FilterHarness()
    {
        source->Stop();
        sink->Stop();
        Disconnect(&source->pin);
        Disconnect(&sink->pin);
        source->JoinFilterGraph(nullptr, nullptr);
        sink->JoinFilterGraph(nullptr, nullptr);
        source->Release();
        sink->Release();
    }
    FilterHarness(const FilterHarness&) = delete;
    FilterHarness& operator=(const FilterHarness&) = delete;

    // Joins the filter under test to the graph stand-in (events, reconnects).
    void Join(IBaseFilter* filter, LPCWSTR name = u"filter under test") { filter->JoinFilterGraph(&graph, name); }

    // The source's output to the filter's input pin.
    HRESULT ConnectUpstream(IPin* filterInput, const AM_MEDIA_TYPE* type = nullptr)
    {
        return source->pin.Connect(filterInput, type);
    }
    // The filter's output pin to the sink's input.
    HRESULT ConnectDownstream(IPin* filterOutput, const AM_MEDIA_TYPE* type = nullptr)
    {
        return filterOutput->Connect(&sink->pin, type);
    }

    // Both ends of a connection, as the graph disconnects.
    static void Disconnect(IPin* pin)
    {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer)
            peer->Disconnect();
        pin->Disconnect();
    }

    // State changes, downstream first as a graph makes them.
    HRESULT Pause(IBaseFilter* filter)
    {
        HRESULT hr = sink->Pause();
        if (SUCCEEDED(hr))
            hr = filter->Pause();
        if (SUCCEEDED(hr))
            hr = source->Pause();
        return hr;
    }
    HRESULT Run(IBaseFilter* filter, REFERENCE_TIME start = 0)
    {
        HRESULT hr = sink->Run(start);
        if (SUCCEEDED(hr))
            hr = filter->Run(start);
        if (SUCCEEDED(hr))
            hr = source->Run(start);
        return hr;
    }
    HRESULT Stop(IBaseFilter* filter)
    {
        HRESULT hr = sink->Stop();
        HRESULT hr2 = filter->Stop();
        HRESULT hr3 = source->Stop();
        return FAILED(hr) ? hr : FAILED(hr2) ? hr2 : hr3;
    }

    FakeGraph graph;
    HarnessSource* source;
    HarnessSink* sink;
};

}  // namespace tarntest
