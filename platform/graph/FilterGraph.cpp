// The filter-graph manager.
//
// Lock order: graphLock_ (re-entrant) → the filters' own locks (through the
// calls made to them) → listLock_ or eventLock_. listLock_ and eventLock_ are
// leaves: nothing is called out while either is held, except SetEvent and
// ResetEvent on the graph's own event handle under eventLock_. They are plain
// mutexes because they pair with condition variables and never wait on
// anything else.
//
// Reconnect and ReconnectEx take no graphLock_: a filter may ask for them
// from a streaming thread while the host's thread holds graphLock_ in Stop
// and waits for that streaming thread to end. Notify takes eventLock_ only,
// for the same reason.
#include "platform/graph/FilterGraph.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>

#include "platform/com/Com.h"
#include "platform/graph/GraphObjects.h"
#include "platform/graph/SystemClock.h"
#include "platform/win32/Kernel.h"

#ifndef VFW_E_NOT_IN_GRAPH
#define VFW_E_NOT_IN_GRAPH ((HRESULT)0x8004025FL)
#endif
#ifndef VFW_S_DUPLICATE_NAME
#define VFW_S_DUPLICATE_NAME ((HRESULT)0x0004022DL)
#endif

namespace {

// Run starts the filters a little after now, so that every filter has been
// told before the first sample is due.
constexpr REFERENCE_TIME kStartDelay = 10 * MILLISECONDS;

// Names leave room for the terminating zero in FILTER_INFO.
constexpr size_t kMaxName = MAX_FILTER_NAME - 1;

ComPtr<IUnknown> IdentityOf(IUnknown* object)
{
    ComPtr<IUnknown> identity;
    if (object)
        object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.ReleaseAndGetAddressOf()));
    return identity;
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> pinEnum;
    if (FAILED(filter->EnumPins(pinEnum.ReleaseAndGetAddressOf())) || !pinEnum)
        return pins;
    for (;;) {
        IPin* pin = nullptr;
        ULONG fetched = 0;
        if (pinEnum->Next(1, &pin, &fetched) != S_OK || fetched != 1 || !pin)
            break;
        pins.push_back(ComPtr<IPin>::Adopt(pin));
    }
    return pins;
}

bool DirectionIs(IPin* pin, PIN_DIRECTION wanted)
{
    PIN_DIRECTION dir;
    return SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted;
}

ComPtr<IPin> PeerOf(IPin* pin)
{
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())))
        peer.Reset();
    return peer;
}

// The IUnknown of the filter that owns a pin, or null.
ComPtr<IUnknown> FilterIdentityOfPin(IPin* pin)
{
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info)) || !info.pFilter)
        return nullptr;
    ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Adopt(info.pFilter);
    return IdentityOf(filter.Get());
}

void FreeTypeBlock(AM_MEDIA_TYPE& mt)
{
    if (mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk)
        mt.pUnk->Release();
    mt.pUnk = nullptr;
}

size_t NameLength(LPCWSTR name)
{
    return name ? std::char_traits<char16_t>::length(name) : 0;
}

// A snapshot enumerator: it lists the filters as they were when it was made,
// which is all a host walking the graph needs (and never goes out of sync).
class FilterEnum final : public TarnRefCounted<IEnumFilters> {
public:
    FilterEnum(std::vector<ComPtr<IBaseFilter>> filters, size_t position)
        : filters_(std::move(filters)), position_(position)
    {
        TarnGraphObjectCreated();
    }
    FilterEnum(const FilterEnum&) = delete;
    FilterEnum& operator=(const FilterEnum&) = delete;

    // Any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
            *ppv = static_cast<IEnumFilters*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Host. One enumerator is used by one thread at a time.
    STDMETHODIMP Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override
    {
        if (!ppFilter || (!pcFetched && cFilters != 1))
            return E_POINTER;
        ULONG fetched = 0;
        while (fetched < cFilters && position_ < filters_.size()) {
            ppFilter[fetched] = filters_[position_++].Get();
            ppFilter[fetched]->AddRef();
            ++fetched;
        }
        if (pcFetched)
            *pcFetched = fetched;
        return fetched == cFilters ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cFilters) override
    {
        size_t left = filters_.size() - position_;
        if (cFilters > left) {
            position_ = filters_.size();
            return S_FALSE;
        }
        position_ += cFilters;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumFilters** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = new (std::nothrow) FilterEnum(filters_, position_);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~FilterEnum() override { TarnGraphObjectDestroyed(); }

    std::vector<ComPtr<IBaseFilter>> filters_;
    size_t position_;
};

}  // namespace

// ---- Construction --------------------------------------------------------

FilterGraph::FilterGraph()
{
    TarnGraphObjectCreated();
    eventHandle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IReferenceClock* clock = nullptr;
    if (SUCCEEDED(SystemClock::Create(nullptr, IID_IReferenceClock, reinterpret_cast<void**>(&clock))))
        clock_ = ComPtr<IReferenceClock>::Adopt(clock);
}

// The last Release, on any thread: stops the graph and lets its filters go.
FilterGraph::~FilterGraph()
{
    {
        CAutoLock lock(&graphLock_, __FILE__, __LINE__);
        StopLocked();
        RemoveAllFiltersLocked();
    }
    if (eventHandle_)
        CloseHandle(eventHandle_);
    TarnGraphObjectDestroyed();
}

// Host.
HRESULT FilterGraph::Create(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    FilterGraph* graph = new (std::nothrow) FilterGraph;
    if (!graph)
        return E_OUTOFMEMORY;
    if (!graph->eventHandle_) {
        graph->Release();
        return E_OUTOFMEMORY;
    }
    HRESULT hr = graph->QueryInterface(riid, ppv);
    graph->Release();
    return hr;
}

// Host, with graphLock_ held (destruction): the pins' connections are
// references between filters, so they are broken before the filters go.
void FilterGraph::RemoveAllFiltersLocked()
{
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        entries.swap(filters_);
    }
    for (Entry& entry : entries) {
        for (ComPtr<IPin>& pin : PinsOf(entry.filter.Get())) {
            if (ComPtr<IPin> peer = PeerOf(pin.Get())) {
                peer->Disconnect();
                pin->Disconnect();
            }
        }
    }
    for (Entry& entry : entries) {
        entry.filter->SetSyncSource(nullptr);
        entry.filter->JoinFilterGraph(nullptr, nullptr);
    }
}

// ---- IUnknown ------------------------------------------------------------

// Any thread.
STDMETHODIMP FilterGraph::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
        *ppv = static_cast<IFilterGraph2*>(this);
    else if (riid == IID_IMediaControl)
        *ppv = static_cast<IMediaControl*>(this);
    else if (riid == IID_IMediaEvent)
        *ppv = static_cast<IMediaEvent*>(this);
    else if (riid == IID_IMediaEventSink)
        *ppv = static_cast<IMediaEventSink*>(this);
    else if (riid == IID_IMediaFilter || riid == IID_IPersist)
        *ppv = static_cast<IMediaFilter*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// ---- Filters -------------------------------------------------------------

std::vector<FilterGraph::Entry> FilterGraph::SnapshotFilters()
{
    std::lock_guard<std::mutex> lock(listLock_);
    return filters_;
}

ComPtr<IReferenceClock> FilterGraph::CurrentClock()
{
    std::lock_guard<std::mutex> lock(listLock_);
    return clock_;
}

bool FilterGraph::InGraph(IPin* pin)
{
    ComPtr<IUnknown> owner = FilterIdentityOfPin(pin);
    if (!owner)
        return false;
    std::lock_guard<std::mutex> lock(listLock_);
    return std::any_of(filters_.begin(), filters_.end(),
                       [&](const Entry& entry) { return entry.identity.Get() == owner.Get(); });
}

// Host. A name already in use gets " 0001", " 0002"... appended, and the
// call answers VFW_S_DUPLICATE_NAME.
STDMETHODIMP FilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName)
{
    if (!pFilter)
        return E_POINTER;
    ComPtr<IUnknown> identity = IdentityOf(pFilter);
    if (!identity)
        return E_NOINTERFACE;
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);

    std::u16string base = NameLength(pName) ? std::u16string(pName) : std::u16string(u"Filter");
    if (base.size() > kMaxName)
        base.resize(kMaxName);
    std::u16string name = base;
    bool renamed = false;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        for (const Entry& entry : filters_)
            if (entry.identity.Get() == identity.Get())
                return E_INVALIDARG;  // already in this graph
        auto taken = [&](const std::u16string& candidate) {
            return std::any_of(filters_.begin(), filters_.end(),
                               [&](const Entry& entry) { return entry.name == candidate; });
        };
        for (int suffix = 1; taken(name); ++suffix) {
            if (suffix > 9999)
                return VFW_E_DUPLICATE_NAME;
            char16_t digits[6] = {u' ', char16_t(u'0' + suffix / 1000), char16_t(u'0' + suffix / 100 % 10),
                                  char16_t(u'0' + suffix / 10 % 10), char16_t(u'0' + suffix % 10), 0};
            name = base.substr(0, kMaxName - 5) + digits;
            renamed = true;
        }
    }

    // The filter keeps a plain pointer to the graph: the graph owns it.
    HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
    if (FAILED(hr))
        return hr;
    ComPtr<IReferenceClock> clock;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        filters_.push_back(Entry{ComPtr<IBaseFilter>(pFilter), identity, name});
        clock = clock_;
    }
    pFilter->SetSyncSource(clock.Get());
    return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
}

// Host. Only while the graph is stopped: the filter's connections are broken
// and a running neighbour would refuse.
STDMETHODIMP FilterGraph::RemoveFilter(IBaseFilter* pFilter)
{
    if (!pFilter)
        return E_POINTER;
    ComPtr<IUnknown> identity = IdentityOf(pFilter);
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    if (state_.load() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    Entry removed;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        auto it = std::find_if(filters_.begin(), filters_.end(),
                               [&](const Entry& entry) { return entry.identity.Get() == identity.Get(); });
        if (it == filters_.end())
            return VFW_E_NOT_FOUND;
        removed = *it;
        filters_.erase(it);
    }
    for (ComPtr<IPin>& pin : PinsOf(removed.filter.Get())) {
        if (ComPtr<IPin> peer = PeerOf(pin.Get())) {
            peer->Disconnect();
            pin->Disconnect();
        }
    }
    removed.filter->SetSyncSource(nullptr);
    removed.filter->JoinFilterGraph(nullptr, nullptr);
    return S_OK;
}

// Host.
STDMETHODIMP FilterGraph::EnumFilters(IEnumFilters** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    std::vector<ComPtr<IBaseFilter>> filters;
    for (Entry& entry : SnapshotFilters())
        filters.push_back(entry.filter);
    *ppEnum = new (std::nothrow) FilterEnum(std::move(filters), 0);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// Host.
STDMETHODIMP FilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter)
{
    if (!pName || !ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    std::lock_guard<std::mutex> lock(listLock_);
    for (const Entry& entry : filters_) {
        if (entry.name == pName) {
            *ppFilter = entry.filter.Get();
            (*ppFilter)->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// ---- Connections ---------------------------------------------------------

// Host. The output pin negotiates the type and the allocator with the input.
STDMETHODIMP FilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt)
{
    if (!ppinOut || !ppinIn)
        return E_POINTER;
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    if (!InGraph(ppinOut) || !InGraph(ppinIn))
        return VFW_E_NOT_IN_GRAPH;
    if (!DirectionIs(ppinOut, PINDIR_OUTPUT) || !DirectionIs(ppinIn, PINDIR_INPUT))
        return VFW_E_INVALID_DIRECTION;
    return ppinOut->Connect(ppinIn, pmt);
}

// Host. Connects the two pins directly: this graph inserts no intermediate
// filters (no filter catalogue to search), so Connect is ConnectDirect with
// the type left to the pins.
STDMETHODIMP FilterGraph::Connect(IPin* ppinOut, IPin* ppinIn)
{
    return ConnectDirect(ppinOut, ppinIn, nullptr);
}

// Host. Breaks one side only, as the platform does; the caller disconnects
// the other pin too.
STDMETHODIMP FilterGraph::Disconnect(IPin* ppin)
{
    if (!ppin)
        return E_POINTER;
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    return ppin->Disconnect();
}

// Host, graph or streaming.
STDMETHODIMP FilterGraph::Reconnect(IPin* ppin)
{
    return ReconnectEx(ppin, nullptr);
}

// Host, graph or streaming (a filter asking for a reconnection, also while
// the graph runs). Done at once on the caller's thread: both ends are
// disconnected and connected again, with pmt when given, else with a type
// the pins negotiate anew. While the graph is paused or running, the pins
// themselves refuse unless both allow reconnection while active.
//
// Nothing is lost on failure: a type either pin refuses is refused before
// anything is broken; when the new connection fails, the old type is
// connected again.
STDMETHODIMP FilterGraph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt)
{
    if (!ppin)
        return E_POINTER;
    ComPtr<IPin> peer = PeerOf(ppin);
    if (!peer)
        return VFW_E_NOT_CONNECTED;
    if (!InGraph(ppin) || !InGraph(peer.Get()))
        return VFW_E_NOT_IN_GRAPH;
    ComPtr<IPin> out(ppin), in(peer);
    if (DirectionIs(ppin, PINDIR_INPUT))
        std::swap(out, in);
    if (!DirectionIs(out.Get(), PINDIR_OUTPUT) || !DirectionIs(in.Get(), PINDIR_INPUT))
        return VFW_E_INVALID_DIRECTION;
    if (pmt && (out->QueryAccept(pmt) != S_OK || in->QueryAccept(pmt) != S_OK))
        return VFW_E_TYPE_NOT_ACCEPTED;

    AM_MEDIA_TYPE oldType{};
    HRESULT hr = out->ConnectionMediaType(&oldType);
    if (FAILED(hr))
        return hr;

    // The input first: when it refuses, nothing has changed yet.
    hr = in->Disconnect();
    if (FAILED(hr)) {
        FreeTypeBlock(oldType);
        return hr;
    }
    hr = out->Disconnect();
    if (FAILED(hr)) {
        // The output still holds the connection: give the input its side back.
        in->ReceiveConnection(out.Get(), &oldType);
        FreeTypeBlock(oldType);
        return hr;
    }
    hr = out->Connect(in.Get(), pmt);
    if (FAILED(hr))
        out->Connect(in.Get(), &oldType);
    FreeTypeBlock(oldType);
    return hr;
}

// Host.
STDMETHODIMP FilterGraph::Render(IPin* /*ppinOut*/)
{
    return E_NOTIMPL;
}

// Host.
STDMETHODIMP FilterGraph::RenderFile(LPCWSTR /*lpcwstrFile*/, LPCWSTR /*lpcwstrPlayList*/)
{
    return E_NOTIMPL;
}

// Host.
STDMETHODIMP FilterGraph::AddSourceFilter(LPCWSTR /*lpcwstrFileName*/, LPCWSTR /*lpcwstrFilterName*/,
                                          IBaseFilter** ppFilter)
{
    if (ppFilter)
        *ppFilter = nullptr;
    return E_NOTIMPL;
}

// Host. The graph keeps no log.
STDMETHODIMP FilterGraph::SetLogFile(DWORD_PTR /*hFile*/)
{
    return S_OK;
}

// Host. Nothing long-running to abort: connections are made directly.
STDMETHODIMP FilterGraph::Abort()
{
    return S_OK;
}

// Any thread.
STDMETHODIMP FilterGraph::ShouldOperationContinue()
{
    return S_OK;
}

// Host.
STDMETHODIMP FilterGraph::AddSourceFilterForMoniker(IUnknown* /*pMoniker*/, IUnknown* /*pCtx*/,
                                                    LPCWSTR /*lpcwstrFilterName*/, IBaseFilter** ppFilter)
{
    if (ppFilter)
        *ppFilter = nullptr;
    return E_NOTIMPL;
}

// Host.
STDMETHODIMP FilterGraph::RenderEx(IPin* /*pPinOut*/, DWORD /*dwFlags*/, DWORD* /*pvContext*/)
{
    return E_NOTIMPL;
}

// ---- Clock ---------------------------------------------------------------

// Host. The system clock, made anew if the host had set another or none.
STDMETHODIMP FilterGraph::SetDefaultSyncSource()
{
    IReferenceClock* clock = nullptr;
    HRESULT hr = SystemClock::Create(nullptr, IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    if (FAILED(hr))
        return hr;
    hr = SetSyncSource(clock);
    clock->Release();
    return hr;
}

// Host. Null runs the graph without a clock. Only while stopped.
STDMETHODIMP FilterGraph::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    if (state_.load() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    {
        std::lock_guard<std::mutex> lock(listLock_);
        clock_ = pClock;
    }
    for (Entry& entry : SnapshotFilters())
        entry.filter->SetSyncSource(pClock);
    return S_OK;
}

// Host: the graph's clock (the system clock unless the host set another),
// with a reference for the caller; null when the graph runs without one.
STDMETHODIMP FilterGraph::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(listLock_);
    *pClock = clock_.Get();
    if (*pClock)
        (*pClock)->AddRef();
    return S_OK;
}

// Host.
STDMETHODIMP FilterGraph::GetClassID(CLSID* pClassID)
{
    if (!pClassID)
        return E_POINTER;
    *pClassID = CLSID_FilterGraph;
    return S_OK;
}

// ---- States --------------------------------------------------------------

// With graphLock_ held. Every filter comes after all filters downstream of
// it, so state changes reach the renderers first.
std::vector<ComPtr<IBaseFilter>> FilterGraph::OrderedFiltersLocked()
{
    std::vector<Entry> entries = SnapshotFilters();
    const size_t n = entries.size();
    std::vector<std::vector<size_t>> downstream(n);
    for (size_t i = 0; i < n; ++i) {
        for (ComPtr<IPin>& pin : PinsOf(entries[i].filter.Get())) {
            if (!DirectionIs(pin.Get(), PINDIR_OUTPUT))
                continue;
            ComPtr<IPin> peer = PeerOf(pin.Get());
            if (!peer)
                continue;
            ComPtr<IUnknown> owner = FilterIdentityOfPin(peer.Get());
            for (size_t j = 0; j < n; ++j)
                if (j != i && entries[j].identity.Get() == owner.Get())
                    downstream[i].push_back(j);
        }
    }
    std::vector<ComPtr<IBaseFilter>> order;
    std::vector<char> mark(n, 0);  // 0 unvisited, 1 on the path, 2 placed
    std::function<void(size_t)> visit = [&](size_t i) {
        if (mark[i])
            return;  // placed already, or a cycle: break it here
        mark[i] = 1;
        for (size_t j : downstream[i])
            visit(j);
        mark[i] = 2;
        order.push_back(entries[i].filter);
    };
    for (size_t i = 0; i < n; ++i)
        visit(i);
    return order;
}

// With graphLock_ held. A renderer is a filter with connected input pins
// and no output pins; completion counts one EC_COMPLETE from each. Counts
// from this run stay for renderers that are still renderers.
void FilterGraph::CountRenderersLocked()
{
    std::vector<Sender> renderers, others;
    for (Entry& entry : SnapshotFilters()) {
        bool connectedInput = false, anyOutput = false;
        for (ComPtr<IPin>& pin : PinsOf(entry.filter.Get())) {
            if (DirectionIs(pin.Get(), PINDIR_OUTPUT))
                anyOutput = true;
            else if (PeerOf(pin.Get()))
                connectedInput = true;
        }
        Sender sender{reinterpret_cast<LONG_PTR>(entry.filter.Get()), reinterpret_cast<LONG_PTR>(entry.identity.Get())};
        (connectedInput && !anyOutput ? renderers : others).push_back(sender);
    }
    std::lock_guard<std::mutex> lock(eventLock_);
    std::vector<bool> done(renderers.size(), false);
    for (size_t i = 0; i < renderers.size(); ++i)
        for (size_t k = 0; k < renderers_.size(); ++k)
            if (rendererDone_[k] && renderers_[k].identity == renderers[i].identity)
                done[i] = true;
    renderers_ = std::move(renderers);
    rendererDone_ = std::move(done);
    nonRenderers_ = std::move(others);
    CheckCompletionLocked();
}

// With graphLock_ held.
REFERENCE_TIME FilterGraph::ChooseStartTimeLocked()
{
    ComPtr<IReferenceClock> clock = CurrentClock();
    REFERENCE_TIME now = 0;
    if (!clock || FAILED(clock->GetTime(&now)))
        return 0;
    REFERENCE_TIME start = now + kStartDelay;
    // After a pause the stream time goes on from where it stood.
    if (resumeStreamTime_)
        start -= pausedStreamTime_;
    return start;
}

// With graphLock_ held.
HRESULT FilterGraph::PauseLocked()
{
    FILTER_STATE from = state_.load();
    std::vector<ComPtr<IBaseFilter>> order = OrderedFiltersLocked();
    if (from == State_Stopped) {
        ComPtr<IReferenceClock> clock = CurrentClock();
        for (ComPtr<IBaseFilter>& filter : order)
            filter->SetSyncSource(clock.Get());
        {
            std::lock_guard<std::mutex> lock(eventLock_);
            active_ = true;
            renderers_.clear();
            rendererDone_.clear();
            nonRenderers_.clear();
            anonymousCompleted_ = 0;
            completeSent_ = false;
            completionCode_ = 0;
        }
        CountRenderersLocked();
        resumeStreamTime_ = false;
    } else if (from == State_Running) {
        ComPtr<IReferenceClock> clock = CurrentClock();
        REFERENCE_TIME now = 0;
        if (clock && SUCCEEDED(clock->GetTime(&now))) {
            pausedStreamTime_ = std::max<REFERENCE_TIME>(0, now - startTime_);
            resumeStreamTime_ = true;
        }
    }
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& filter : order) {
        HRESULT hr = filter->Pause();
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
        if (hr != S_OK)
            result = S_FALSE;  // a filter has not finished pausing yet
    }
    state_.store(State_Paused);
    return result;
}

// With graphLock_ held; the graph is paused.
HRESULT FilterGraph::RunLocked(REFERENCE_TIME start)
{
    CountRenderersLocked();
    std::vector<ComPtr<IBaseFilter>> order = OrderedFiltersLocked();
    startTime_ = start;
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& filter : order) {
        HRESULT hr = filter->Run(start);
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
        if (hr != S_OK)
            result = S_FALSE;
    }
    state_.store(State_Running);
    return result;
}

// With graphLock_ held. Every filter is told, whatever its state; the first
// failure is reported after all have been.
HRESULT FilterGraph::StopLocked()
{
    HRESULT result = S_OK;
    for (ComPtr<IBaseFilter>& filter : OrderedFiltersLocked()) {
        HRESULT hr = filter->Stop();
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    state_.store(State_Stopped);
    startTime_ = 0;
    pausedStreamTime_ = 0;
    resumeStreamTime_ = false;
    {
        std::lock_guard<std::mutex> lock(eventLock_);
        active_ = false;
        rendererDone_.assign(renderers_.size(), false);
        anonymousCompleted_ = 0;
        completeSent_ = false;
        completionCode_ = 0;
    }
    eventsChanged_.notify_all();  // WaitForCompletion ends: nothing runs any more
    return result;
}

// With graphLock_ held. From stopped the graph pauses first; a null start
// is chosen once the filters have paused.
HRESULT FilterGraph::StartRunningLocked(const REFERENCE_TIME* start)
{
    if (state_.load() == State_Running)
        return S_OK;
    if (state_.load() == State_Stopped) {
        HRESULT hr = PauseLocked();
        if (FAILED(hr))
            return hr;
    }
    return RunLocked(start ? *start : ChooseStartTimeLocked());
}

// Host, any thread.
STDMETHODIMP FilterGraph::Run()
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    return StartRunningLocked(nullptr);
}

// Host: runs with the caller's start time.
STDMETHODIMP FilterGraph::Run(REFERENCE_TIME tStart)
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    return StartRunningLocked(&tStart);
}

// Host, any thread.
STDMETHODIMP FilterGraph::Pause()
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    if (state_.load() == State_Paused)
        return S_OK;
    return PauseLocked();
}

// Host, any thread but a filter's own streaming thread (a filter's Stop waits
// for it). Stopping a stopped graph tells the filters again, harmlessly.
STDMETHODIMP FilterGraph::Stop()
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    return StopLocked();
}

// Host. Pauses, then stops: the filters have cued by the time Pause returns.
STDMETHODIMP FilterGraph::StopWhenReady()
{
    CAutoLock graphLock(&graphLock_, __FILE__, __LINE__);
    HRESULT hr = Pause();
    if (FAILED(hr))
        return hr;
    return Stop();
}

// Host, any thread. Asks every filter, so a filter still on its way to the
// state shows as VFW_S_STATE_INTERMEDIATE.
STDMETHODIMP FilterGraph::GetState(LONG msTimeout, OAFilterState* pfs)
{
    if (!pfs)
        return E_POINTER;
    FILTER_STATE state = State_Stopped;
    HRESULT hr = GetState(static_cast<DWORD>(msTimeout), &state);
    *pfs = state;
    return hr;
}

// Host, any thread. Takes no graphLock_, so it answers while another thread
// changes the state.
STDMETHODIMP FilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    *State = state_.load();
    HRESULT result = S_OK;
    for (Entry& entry : SnapshotFilters()) {
        FILTER_STATE filterState;
        HRESULT hr = entry.filter->GetState(dwMilliSecsTimeout, &filterState);
        if (hr == VFW_S_STATE_INTERMEDIATE)
            result = hr;
        else if (hr == VFW_S_CANT_CUE && result == S_OK)
            result = hr;
    }
    return result;
}

// ---- Events --------------------------------------------------------------

// With eventLock_ held.
void FilterGraph::PostEventLocked(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    events_.push_back(Event{code, param1, param2});
    SetEvent(eventHandle_);
    eventsChanged_.notify_all();
}

// With eventLock_ held. One EC_COMPLETE for the host once every renderer
// has sent its own.
void FilterGraph::CheckCompletionLocked()
{
    if (!active_ || completeSent_ || renderers_.empty())
        return;
    size_t done = static_cast<size_t>(anonymousCompleted_);
    for (bool d : rendererDone_)
        done += d ? 1 : 0;
    if (done < renderers_.size())
        return;
    completeSent_ = true;
    if (completionCode_ == 0)
        completionCode_ = EC_COMPLETE;
    PostEventLocked(EC_COMPLETE, S_OK, 0);
}

// Any thread: filters' streaming and worker threads. Events keep the order
// in which the calls arrive.
STDMETHODIMP FilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    std::lock_guard<std::mutex> lock(eventLock_);
    if (EventCode == EC_COMPLETE && defaultCompleteHandling_) {
        // A renderer's completion left over from a run that has stopped.
        if (!active_)
            return S_OK;
        bool fromOther = std::any_of(nonRenderers_.begin(), nonRenderers_.end(),
                                     [&](const Sender& s) { return s.Matches(EventParam2); });
        if (!fromOther) {
            bool known = false;
            for (size_t i = 0; i < renderers_.size(); ++i) {
                if (renderers_[i].Matches(EventParam2)) {
                    rendererDone_[i] = true;
                    known = true;
                }
            }
            // A sender the graph does not know (or none named) counts once
            // for each event.
            if (!known)
                ++anonymousCompleted_;
            CheckCompletionLocked();
            return S_OK;
        }
    }
    if ((EventCode == EC_ERRORABORT || EventCode == EC_USERABORT) && active_ && completionCode_ == 0)
        completionCode_ = EventCode;
    PostEventLocked(EventCode, EventParam1, EventParam2);
    return S_OK;
}

// Host. The handle belongs to the graph: the host waits on it but does not
// close it.
STDMETHODIMP FilterGraph::GetEventHandle(OAEVENT* hEvent)
{
    if (!hEvent)
        return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(eventHandle_);
    return S_OK;
}

// Host, any thread. A negative time limit waits without one; E_ABORT when no
// event came in time.
STDMETHODIMP FilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout)
{
    if (!lEventCode || !lParam1 || !lParam2)
        return E_POINTER;
    *lEventCode = 0;
    *lParam1 = 0;
    *lParam2 = 0;
    std::unique_lock<std::mutex> lock(eventLock_);
    auto ready = [&] { return !events_.empty(); };
    if (msTimeout < 0)
        eventsChanged_.wait(lock, ready);
    else if (!eventsChanged_.wait_for(lock, std::chrono::milliseconds(msTimeout), ready))
        return E_ABORT;
    Event event = events_.front();
    events_.pop_front();
    if (events_.empty())
        ResetEvent(eventHandle_);
    *lEventCode = event.code;
    *lParam1 = event.param1;
    *lParam2 = event.param2;
    return S_OK;
}

// Host, any thread. Ends with the code once every renderer is complete
// (EC_COMPLETE) or a filter aborted (EC_ERRORABORT, EC_USERABORT); E_ABORT
// at the time limit; VFW_E_WRONG_STATE when the graph is or becomes stopped.
// The events stay in the queue for GetEvent.
STDMETHODIMP FilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode)
{
    if (!pEvCode)
        return E_POINTER;
    *pEvCode = 0;
    std::unique_lock<std::mutex> lock(eventLock_);
    auto ended = [&] { return completionCode_ != 0 || !active_; };
    if (msTimeout < 0)
        eventsChanged_.wait(lock, ended);
    else
        eventsChanged_.wait_for(lock, std::chrono::milliseconds(msTimeout), ended);
    if (completionCode_ != 0) {
        *pEvCode = completionCode_;
        return S_OK;
    }
    return active_ ? E_ABORT : VFW_E_WRONG_STATE;
}

// Host. Only EC_COMPLETE has default handling here (counting renderers);
// cancelled, every EC_COMPLETE reaches the host as it comes.
STDMETHODIMP FilterGraph::CancelDefaultHandling(LONG lEvCode)
{
    if (lEvCode != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(eventLock_);
    defaultCompleteHandling_ = false;
    return S_OK;
}

// Host.
STDMETHODIMP FilterGraph::RestoreDefaultHandling(LONG lEvCode)
{
    if (lEvCode != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(eventLock_);
    defaultCompleteHandling_ = true;
    return S_OK;
}

// Host. The events the platform and our filters raise carry plain values,
// so there is nothing to free.
STDMETHODIMP FilterGraph::FreeEventParams(LONG /*lEvCode*/, LONG_PTR /*lParam1*/, LONG_PTR /*lParam2*/)
{
    return S_OK;
}
