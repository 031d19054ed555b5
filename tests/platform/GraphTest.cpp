// The filter-graph manager and the system clock, driven through COM with
// small hand-made filters whose pins connect by a plain rule (a list of
// subtypes each pin takes), so the graph is tested apart from the kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/RefCounted.h"
#include "platform/dshow/DShow.h"
#include "platform/graph/GraphObjects.h"
#include "platform/win32/Kernel.h"
#include "tests/support/TestSupport.h"

namespace {

#ifndef VFW_E_NOT_IN_GRAPH
// The two fallback values apply only when the included headers do not define the codes already.
#define VFW_E_NOT_IN_GRAPH ((HRESULT)0x8004025FL)
#endif
#ifndef VFW_S_DUPLICATE_NAME
// Unlike the code above this is a success code (its top bit is clear), so SUCCEEDED holds for a
// renamed filter while a comparison with S_OK does not.
#define VFW_S_DUPLICATE_NAME ((HRESULT)0x0004022DL)
#endif

// Live FakeFilter objects: the constructor counts up, the destructor down. TearDown expects zero,
// so one reference too many held on any filter, or on any of its pins, fails the test.
std::atomic<int> g_fakeFilters{0};

// Shared by the filters of one test: each state call as "name:Call".
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Hands over the calls logged since the last Take and leaves the log empty, both under the one
    // lock, so no call is lost or returned twice.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
};

// Puts the number in Data1 and leaves the rest zero, so it can be read back: Subtype(2).Data1 is
// 2, which is what ConnectedSubtype relies on.
GUID Subtype(uint32_t n)
{
    GUID g = GUID_NULL;
    g.Data1 = n;
    return g;
}

// Only the subtype differs between two such types. The format block and its pointers stay null, so
// the struct can be copied by plain assignment with nothing to free.
AM_MEDIA_TYPE TypeOf(uint32_t subtype)
{
    AM_MEDIA_TYPE mt{};
    mt.majortype = Subtype(0xABCD);
    mt.subtype = Subtype(subtype);
    return mt;
}

// FakePin stores just a pointer to its filter, so a forward declaration is enough here. The pin
// methods that call into the filter are defined after FakeFilter, where its type is complete.
class FakeFilter;

// A pin has no count of its own: AddRef and Release go to the filter, which deletes its pins in
// its destructor. Two connected pins therefore keep each other's filters alive through peer_ until
// both ends are disconnected.
class FakePin final : public IPin {
public:
    FakePin(FakeFilter* filter, PIN_DIRECTION dir, std::vector<uint32_t> accepted)
        : filter_(filter), dir_(dir), accepted_(std::move(accepted))
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Tries the given type alone, or each accepted subtype in list order when pmt is null; the
    // first one both pins take wins. With {1, 2, 3} here and {1, 2} on the other pin, no type
    // gives 1, while asking for 3 passes this pin's check, is refused by the other and ends in
    // VFW_E_NO_ACCEPTABLE_TYPES.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override
    {
        if (peer_)
            return VFW_E_ALREADY_CONNECTED;
        if (!MayChange())
            return VFW_E_NOT_STOPPED;
        std::vector<AM_MEDIA_TYPE> tries;
        if (pmt)
            tries.push_back(*pmt);
        else
            for (uint32_t s : accepted_)
                tries.push_back(TypeOf(s));
        for (AM_MEDIA_TYPE& mt : tries) {
            // Matters for a type given by the caller; types built from accepted_ pass by
            // construction.
            if (QueryAccept(&mt) != S_OK)
                continue;
            // The receiving pin records its side first, and this pin stores the peer and type only
            // after S_OK. A refusal thus leaves both ends unconnected and the loop free to try the
            // next type.
            if (pReceivePin->ReceiveConnection(this, &mt) == S_OK) {
                peer_ = pReceivePin;
                mt_ = mt;
                ++connects;
                return S_OK;
            }
        }
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    // The passive half of Connect: it makes the same checks for this pin and records the
    // connector, but does not call back, since the connector sets its own side on return.
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override
    {
        if (peer_)
            return VFW_E_ALREADY_CONNECTED;
        if (!MayChange())
            return VFW_E_NOT_STOPPED;
        // Compared with S_OK because QueryAccept refuses with S_FALSE, which SUCCEEDED would take
        // for a yes.
        if (QueryAccept(pmt) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
        peer_ = pConnector;
        mt_ = *pmt;
        ++connects;
        return S_OK;
    }
    // Breaks this end only; whoever ends a connection has to call it on both pins. The state check
    // comes first, so an active filter's pin answers VFW_E_NOT_STOPPED even when it has no peer.
    STDMETHODIMP Disconnect() override
    {
        if (!MayChange())
            return VFW_E_NOT_STOPPED;
        if (!peer_)
            return S_FALSE;
        // mt_ is not cleared, so ConnectedSubtype still shows the last agreed type after this.
        peer_.Reset();
        return S_OK;
    }
    // On success the caller owns a reference to the peer. With no peer the out pointer is set to
    // null, so there is nothing to release.
    STDMETHODIMP ConnectedTo(IPin** pPin) override
    {
        *pPin = peer_.Get();
        if (!*pPin)
            return VFW_E_NOT_CONNECTED;
        (*pPin)->AddRef();
        return S_OK;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override
    {
        if (!peer_)
            return VFW_E_NOT_CONNECTED;
        *pmt = mt_;
        return S_OK;
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override
    {
        *pPinDir = dir_;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    // Looks at the subtype alone and ignores the major type. pmt must not be null.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override
    {
        for (uint32_t s : accepted_)
            if (pmt->subtype == Subtype(s))
                return S_OK;
        return S_FALSE;
    }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    bool IsConnectedTo(IPin* other) const { return peer_.Get() == other; }
    uint32_t ConnectedSubtype() const { return mt_.subtype.Data1; }
    void Disown() { peer_.Reset(); }

    // Lets the pin connect and disconnect while its filter is paused or running. Each pin consults
    // its own flag, so both ends need it set for a reconnection in an active graph.
    bool allowActive = false;
    int connects = 0;

private:
    bool MayChange() const;

    // A plain pointer, not a reference: the filter owns the pin, and a counted reference back
    // would keep the filter alive for good.
    FakeFilter* filter_;
    PIN_DIRECTION dir_;
    std::vector<uint32_t> accepted_;
    // This reference counts on the filter of the other pin, as pins forward their counting.
    ComPtr<IPin> peer_;
    AM_MEDIA_TYPE mt_{};
};

// Walks a list of pins fixed at creation. Every pin in the list holds a reference on its filter,
// so the filter outlives the enumerator even if the graph lets go of it meanwhile.
class FakePinEnum final : public TarnRefCounted<IEnumPins> {
public:
    explicit FakePinEnum(std::vector<ComPtr<IPin>> pins) : pins_(std::move(pins)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IEnumPins) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Returns S_OK only when the full count was delivered. With three pins, Next(2) gives two and
    // S_OK; the next Next(2) gives one and S_FALSE. The caller owns a reference on each pin it
    // receives.
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override
    {
        ULONG n = 0;
        while (n < count && next_ < pins_.size()) {
            pins[n] = pins_[next_++].Get();
            pins[n++]->AddRef();
        }
        // fetched may be null, in which case the return code alone tells whether the array was
        // filled.
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP Reset() override
    {
        next_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins**) override { return E_NOTIMPL; }

private:
    // Private, so outside code cannot delete an enumerator directly and has to go through Release.
    ~FakePinEnum() override = default;
    std::vector<ComPtr<IPin>> pins_;
    size_t next_ = 0;
};

// A filter that records its state calls and can send events from any thread.
class FakeFilter final : public TarnRefCounted<IBaseFilter> {
public:
    // The new filter starts with one reference, which belongs to whoever created it and must be
    // released by them. The name given here labels log entries; the name in the graph is the one
    // passed to AddFilter.
    FakeFilter(std::string name, CallLog* log) : name_(std::move(name)), log_(log) { ++g_fakeFilters; }

    // The returned pointer is borrowed: the filter owns the pin and deletes it. Pins may be added
    // after the filter has joined a graph, because EnumPins builds its list afresh on every call.
    FakePin* AddPin(PIN_DIRECTION dir, std::vector<uint32_t> accepted = {1, 2})
    {
        pins_.push_back(new FakePin(this, dir, std::move(accepted)));
        return pins_.back();
    }

    // IBaseFilter derives in a single line from IMediaFilter and IPersist, so one pointer serves
    // all four interfaces.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
            *ppv = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP GetClassID(CLSID* id) override
    {
        *id = GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP Stop() override { return Change("Stop", State_Stopped); }
    STDMETHODIMP Pause() override
    {
        // Fails before Change, so a refused pause is neither logged nor shown in the state.
        if (failPause)
            return E_FAIL;
        return Change("Pause", State_Paused);
    }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        // Stored before the state changes, so a thread that sees State_Running also sees the start
        // time that goes with it.
        runStart = tStart;
        return Change("Run", State_Running);
    }
    // The timeout is ignored, as state changes here finish within the call and there is no
    // transition to wait for.
    STDMETHODIMP GetState(DWORD, FILTER_STATE* state) override
    {
        *state = state_.load();
        return S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clock_ = clock;
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override
    {
        // The lock covers both reading the pointer and adding the reference; otherwise
        // SetSyncSource on another thread could release the clock between the two.
        std::lock_guard<std::mutex> lock(mutex_);
        *clock = clock_.Get();
        if (*clock)
            (*clock)->AddRef();
        return S_OK;
    }
    // Turning the raw pins into ComPtr adds a reference for each, taken on this filter, and the
    // enumerator holds them until it is released.
    STDMETHODIMP EnumPins(IEnumPins** e) override
    {
        std::vector<ComPtr<IPin>> pins(pins_.begin(), pins_.end());
        *e = new FakePinEnum(std::move(pins));
        return S_OK;
    }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
    // Also called with a null graph when the filter is removed, which clears the graph, the name
    // and the sink together. Send must therefore be used only while the filter is in a graph.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override
    {
        // The graph holds the filter, so a counted reference back would form a cycle and neither
        // would be freed.
        graph_ = graph;
        joinedName = name ? std::u16string(name) : std::u16string();
        // Like the kit's filters: no reference kept on the graph.
        sinkPtr_ = nullptr;
        if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sinkPtr_))))
            sinkPtr_->Release();
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    // Any thread, as a filter's worker would.
    void Send(LONG code, LONG_PTR p1) { sinkPtr_->Notify(code, p1, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this))); }
    bool HasClock()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return clock_.Get() != nullptr;
    }
    IFilterGraph* Graph() const { return graph_; }
    FILTER_STATE State() const { return state_.load(); }
    const std::string& Name() const { return name_; }

    std::u16string joinedName;
    // Stays at -1 until the first Run, so a filter that was never run cannot pass for one started
    // at time zero.
    std::atomic<REFERENCE_TIME> runStart{-1};
    bool failPause = false;

private:
    // Runs only when nobody holds a pin either, since pin references count on the filter. Deleting
    // a pin releases its peer_, and with it a reference on the other filter.
    ~FakeFilter() override
    {
        for (FakePin* pin : pins_)
            delete pin;
        --g_fakeFilters;
    }
    // Writes entries such as "src:Pause", the form the order check in the state test searches for,
    // then takes on the new state at once.
    HRESULT Change(const char* call, FILTER_STATE to)
    {
        log_->Add(name_ + ":" + call);
        state_.store(to);
        return S_OK;
    }

    std::string name_;
    // Borrowed: the log has to outlive the filter. The fixture's log does, being a member of the
    // test object.
    CallLog* log_;
    std::vector<FakePin*> pins_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
    std::mutex mutex_;
    ComPtr<IReferenceClock> clock_;
    IFilterGraph* graph_ = nullptr;
    IMediaEventSink* sinkPtr_ = nullptr;
};

STDMETHODIMP_(ULONG) FakePin::AddRef()
{
    return filter_->AddRef();
}
STDMETHODIMP_(ULONG) FakePin::Release()
{
    return filter_->Release();
}
// pFilter carries a reference that the caller must release, or the filter stays alive and TearDown
// reports it.
STDMETHODIMP FakePin::QueryPinInfo(PIN_INFO* pInfo)
{
    pInfo->pFilter = filter_;
    filter_->AddRef();
    pInfo->dir = dir_;
    pInfo->achName[0] = 0;
    return S_OK;
}
// A stopped filter's pins may always change; in any other state it takes allowActive.
bool FakePin::MayChange() const
{
    return filter_->State() == State_Stopped || allowActive;
}

// Gives each test a fresh graph, reached through four interfaces of the same object, and filters
// that log into one shared log. After each test it checks that neither filters nor graph objects
// are left.
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the graph is created, so the check at the end compares against whatever
        // existed already instead of assuming zero.
        graphObjectsBefore_ = TarnGraphObjectsActive();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2,
                                         reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf())));
        ASSERT_EQ(S_OK, graph.As(&control));
        ASSERT_EQ(S_OK, graph.As(&events));
        ASSERT_EQ(S_OK, graph.As(&sink));
    }
    // Locals of the test body are gone by now, so their references no longer count. The fixture
    // drops its filter references first, then every interface of the graph; the last of these has
    // to make the graph break its connections and let go of its filters, or the counts below do
    // not match.
    void TearDown() override
    {
        for (FakeFilter* f : filters_)
            f->Release();
        control.Reset();
        events.Reset();
        sink.Reset();
        graph.Reset();
        EXPECT_EQ(0, g_fakeFilters.load()) << "the graph kept a filter alive";
        EXPECT_EQ(graphObjectsBefore_, TarnGraphObjectsActive()) << "a graph object leaked";
    }

    // A filter added to the graph under its name; the fixture keeps one reference.
    FakeFilter* Add(const std::string& name)
    {
        auto* f = new FakeFilter(name, &log);
        // Recorded before AddFilter is called, so TearDown releases the filter even if adding it
        // fails.
        filters_.push_back(f);
        // Widens character by character, which is right for plain ASCII names only.
        std::u16string wide(name.begin(), name.end());
        // SUCCEEDED also lets a duplicate name through. It is an EXPECT because ASSERT needs a
        // function that returns void.
        EXPECT_TRUE(SUCCEEDED(graph->AddFilter(f, wide.c_str())));
        return f;
    }
    // A filter with a single input and no output, which makes it the end of a chain and one whose
    // EC_COMPLETE the graph waits for.
    FakeFilter* Renderer(const std::string& name, FakePin** in = nullptr)
    {
        FakeFilter* f = Add(name);
        FakePin* pin = f->AddPin(PINDIR_INPUT);
        if (in)
            *in = pin;
        return f;
    }
    // Without a type the pins negotiate, so two default pins settle on subtype 1. A failing ASSERT
    // here leaves only Link, and the test itself carries on.
    void Link(FakePin* out, FakePin* in) { ASSERT_EQ(S_OK, graph->ConnectDirect(out, in, nullptr)); }

    // Drains the queue without waiting.
    std::vector<LONG> DrainCodes()
    {
        std::vector<LONG> codes;
        LONG code;
        LONG_PTR p1, p2;
        // A timeout of zero makes GetEvent fail as soon as the queue is empty, which ends the
        // loop.
        while (events->GetEvent(&code, &p1, &p2, 0) == S_OK)
            codes.push_back(code);
        return codes;
    }

    CallLog log;
    ComPtr<IFilterGraph2> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<IMediaEventSink> sink;

private:
    // Holds the one reference per filter that Add created, so tests can inspect a filter even
    // after it was removed from the graph.
    std::vector<FakeFilter*> filters_;
    LONG graphObjectsBefore_ = 0;
};

// ---- Filters and names -----------------------------------------------------

TEST_F(GraphTest, AddFilterMakesDuplicateNamesUniqueAndJoinsTheFilter)
{
    FakeFilter* a = Add("Tap");
    // Made by hand, not through Add, because the exact return code of AddFilter is under test; the
    // test releases it itself at the end.
    auto* b = new FakeFilter("b", &log);
    EXPECT_EQ(VFW_S_DUPLICATE_NAME, graph->AddFilter(b, u"Tap"));
    EXPECT_EQ(u"Tap", a->joinedName);
    EXPECT_EQ(u"Tap 0001", b->joinedName);
    EXPECT_EQ(static_cast<IFilterGraph*>(graph.Get()), b->Graph());
    EXPECT_EQ(E_INVALIDARG, graph->AddFilter(b, u"Again")) << "a filter joins a graph once";

    ComPtr<IBaseFilter> found;
    ASSERT_EQ(S_OK, graph->FindFilterByName(u"Tap 0001", found.ReleaseAndGetAddressOf()));
    EXPECT_EQ(static_cast<IBaseFilter*>(b), found.Get());
    EXPECT_EQ(VFW_E_NOT_FOUND, graph->FindFilterByName(u"Nope", found.ReleaseAndGetAddressOf()));

    ComPtr<IEnumFilters> all;
    ASSERT_EQ(S_OK, graph->EnumFilters(all.ReleaseAndGetAddressOf()));
    IBaseFilter* got[3] = {};
    ULONG fetched = 0;
    // Three are asked for and two exist, so the call reports S_FALSE with fetched at 2, and both
    // returned references must be released.
    EXPECT_EQ(S_FALSE, all->Next(3, got, &fetched));
    EXPECT_EQ(2u, fetched);
    for (ULONG i = 0; i < fetched; ++i)
        got[i]->Release();

    EXPECT_EQ(S_OK, graph->RemoveFilter(b));
    EXPECT_EQ(nullptr, b->Graph());
    EXPECT_EQ(VFW_E_NOT_FOUND, graph->RemoveFilter(b));
    b->Release();
}

TEST_F(GraphTest, ConnectChecksPinsAndRemoveFilterBreaksBothEnds)
{
    FakeFilter* src = Add("src");
    FakePin* out = src->AddPin(PINDIR_OUTPUT);
    FakePin* in = nullptr;
    Renderer("sink", &in);

    // Never added to the graph, so its pin is refused although its direction and types would fit.
    auto* stranger = new FakeFilter("stranger", &log);
    FakePin* loose = stranger->AddPin(PINDIR_INPUT);
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, graph->ConnectDirect(out, loose, nullptr));
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, graph->ConnectDirect(in, out, nullptr));
    EXPECT_EQ(E_POINTER, graph->Connect(out, nullptr));
    // This is the last reference, and the pin goes with it; had the refused connection kept one,
    // the filter count in TearDown would show it.
    stranger->Release();

    // Negotiation would settle on 1, the first in both lists, so ending up with 2 proves that the
    // requested type was passed on.
    AM_MEDIA_TYPE second = TypeOf(2);
    ASSERT_EQ(S_OK, graph->ConnectDirect(out, in, &second));
    EXPECT_TRUE(out->IsConnectedTo(in));
    EXPECT_EQ(2u, in->ConnectedSubtype());

    EXPECT_EQ(S_OK, graph->RemoveFilter(src));
    // src has left the graph but lives on through the fixture's reference, so its pin can still be
    // asked.
    EXPECT_FALSE(out->IsConnectedTo(in));
    IPin* peer = nullptr;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(&peer)) << "the peer's side is broken too";
}

// ---- States ------------------------------------------------------------------

// Given a chain added upstream first plus a second branch, when the graph
// pauses, runs and stops, then each filter hears of it after every filter
// downstream of it.
TEST_F(GraphTest, StateChangesReachDownstreamFiltersFirst)
{
    FakeFilter* src = Add("src");
    FakeFilter* mid = Add("mid");
    FakePin* srcOut = src->AddPin(PINDIR_OUTPUT);
    FakePin* midIn = mid->AddPin(PINDIR_INPUT);
    FakePin* midOut = mid->AddPin(PINDIR_OUTPUT);
    FakePin* sinkIn = nullptr;
    FakeFilter* sinkFilter = Renderer("sink", &sinkIn);
    FakeFilter* src2 = Add("src2");
    FakePin* src2Out = src2->AddPin(PINDIR_OUTPUT);
    FakePin* sink2In = nullptr;
    Renderer("sink2", &sink2In);
    Link(srcOut, midIn);
    Link(midOut, sinkIn);
    Link(src2Out, sink2In);

    const std::vector<std::pair<std::string, std::string>> edges = {
        {"src", "mid"}, {"mid", "sink"}, {"src2", "sink2"}};
    auto checkOrder = [&](const std::vector<std::string>& calls, const std::string& call) {
        // Gives the position of a filter's call, or calls.size() when there is none, which is why
        // the ASSERTs below read a position equal to the size as a missing call.
        auto at = [&](const std::string& name) {
            return std::find(calls.begin(), calls.end(), name + ":" + call) - calls.begin();
        };
        // Only connected pairs are compared; the order between the two branches is left open.
        for (auto& [up, down] : edges) {
            ASSERT_LT(at(down), static_cast<long>(calls.size())) << down << " got no " << call;
            ASSERT_LT(at(up), static_cast<long>(calls.size())) << up << " got no " << call;
            EXPECT_LT(at(down), at(up)) << call << " reached " << up << " before " << down;
        }
    };

    sinkFilter->SetSyncSource(nullptr);  // whatever it had, Run hands it the graph's
    ASSERT_EQ(S_OK, control->Run());  // from stopped: pauses first
    std::vector<std::string> calls = log.Take();
    // Five filters, each paused and then run. The first five entries must all be pauses, so no
    // filter runs before every filter has paused.
    ASSERT_EQ(10u, calls.size());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NE(std::string::npos, calls[i].find(":Pause")) << calls[i];
    checkOrder({calls.begin(), calls.begin() + 5}, "Pause");
    checkOrder({calls.begin() + 5, calls.end()}, "Run");
    EXPECT_TRUE(sinkFilter->HasClock()) << "the graph hands its clock to every filter";

    // Starts at a value that is no filter state, so an output left unwritten fails the check.
    OAFilterState state = -1;
    EXPECT_EQ(S_OK, control->GetState(0, &state));
    EXPECT_EQ(State_Running, state);

    ASSERT_EQ(S_OK, control->Pause());
    checkOrder(log.Take(), "Pause");
    ASSERT_EQ(S_OK, control->Stop());
    checkOrder(log.Take(), "Stop");
    EXPECT_EQ(S_OK, control->Stop()) << "stopping twice is harmless";
    EXPECT_EQ(State_Stopped, src->State());
}

TEST_F(GraphTest, RunGivesEveryFilterOneStartTimeJustAfterNow)
{
    FakeFilter* src = Add("src");
    FakePin* in = nullptr;
    FakeFilter* sinkFilter = Renderer("sink", &in);
    Link(src->AddPin(PINDIR_OUTPUT), in);

    ComPtr<IMediaFilter> mediaFilter;
    ASSERT_EQ(S_OK, graph.As(&mediaFilter));
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(S_OK, mediaFilter->GetSyncSource(clock.ReleaseAndGetAddressOf()));
    ASSERT_TRUE(clock);
    REFERENCE_TIME before = 0, after = 0;
    clock->GetTime(&before);
    ASSERT_EQ(S_OK, control->Run());
    clock->GetTime(&after);
    REFERENCE_TIME start = src->runStart.load();
    EXPECT_EQ(start, sinkFilter->runStart.load());
    EXPECT_GT(start, before);
    EXPECT_LE(start, after + 10 * MILLISECONDS);

    // Pausing and running again keeps the stream time going instead of
    // starting it from zero: the new start moves on only by the time spent
    // paused (plus the start delay), not by the time spent running.
    while (after < start + 50 * MILLISECONDS)
        clock->GetTime(&after);
    // Read before Pause, so the difference to resumedBy covers at least the whole pause and the
    // upper bound cannot be too tight.
    REFERENCE_TIME pausedAt = after;
    ASSERT_EQ(S_OK, control->Pause());
    ASSERT_EQ(S_OK, control->Run());
    REFERENCE_TIME resumedBy = 0;
    clock->GetTime(&resumedBy);
    EXPECT_GE(src->runStart.load(), start);
    // In units of MILLISECONDS, with start 0, pausedAt 50 and resumedBy 51, the new start may be
    // at most 0 + 1 + 10 = 11. A graph that began again from zero would choose about 51 and fail.
    EXPECT_LE(src->runStart.load(), start + (resumedBy - pausedAt) + 10 * MILLISECONDS);
    EXPECT_EQ(S_OK, control->Stop());
}

TEST_F(GraphTest, AFilterThatCannotPauseLeavesTheGraphStopped)
{
    FakeFilter* src = Add("src");
    FakePin* in = nullptr;
    FakeFilter* sinkFilter = Renderer("sink", &in);
    Link(src->AddPin(PINDIR_OUTPUT), in);
    src->failPause = true;

    // Run pauses first, and downstream goes first, so the sink has paused by the time src refuses.
    // The error of src must come back unchanged.
    EXPECT_EQ(E_FAIL, control->Run());
    EXPECT_EQ(State_Stopped, sinkFilter->State()) << "the filter that paused was stopped again";
    OAFilterState state = -1;
    control->GetState(0, &state);
    EXPECT_EQ(State_Stopped, state);
}

// ---- Events ------------------------------------------------------------------

TEST_F(GraphTest, EventsFromSeveralThreadsArriveInOrderPerThread)
{
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each event names its thread twice, in the code and in p2, and p1 counts up, so the
            // reader can check both that the fields belong together and that each thread's order
            // is kept.
            for (int i = 0; i < kEach; ++i)
                sink->Notify(EC_USER + t, i, t);
        });

    OAEVENT handle = 0;
    ASSERT_EQ(S_OK, events->GetEventHandle(&handle));
    // The next p1 expected from each thread. Events of different threads may interleave freely.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        LONG code;
        LONG_PTR p1, p2;
        // Reading starts while the threads are still posting, so the call may have to wait;
        // exactly 4 * 200 = 800 events are taken.
        ASSERT_EQ(S_OK, events->GetEvent(&code, &p1, &p2, 5000));
        ASSERT_EQ(EC_USER + p2, code);
        ASSERT_EQ(next[p2]++, p1) << "thread " << p2 << "'s events out of order";
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0))
        << "the handle is reset once the queue is empty";
    LONG code;
    LONG_PTR p1, p2;
    EXPECT_EQ(E_ABORT, events->GetEvent(&code, &p1, &p2, 20));

    // A new event must signal the handle again after it was reset.
    sink->Notify(EC_USER, 0, 0);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0));
    EXPECT_EQ(E_POINTER, events->GetEvent(nullptr, &p1, &p2, 0));
}

// Given two branches, when one sink completes the host still waits; when the
// second does (from another thread) the host gets one EC_COMPLETE.
TEST_F(GraphTest, WaitForCompletionEndsWhenEveryRendererCompleted)
{
    FakePin* in1 = nullptr;
    FakePin* in2 = nullptr;
    FakeFilter* src1 = Add("src1");
    FakeFilter* src2 = Add("src2");
    FakeFilter* sink1 = Renderer("sink1", &in1);
    FakeFilter* sink2 = Renderer("sink2", &in2);
    Link(src1->AddPin(PINDIR_OUTPUT), in1);
    Link(src2->AddPin(PINDIR_OUTPUT), in2);
    ASSERT_EQ(S_OK, control->Run());

    LONG code = -1;
    EXPECT_EQ(E_ABORT, events->WaitForCompletion(0, &code));
    sink1->Send(EC_COMPLETE, S_OK);
    sink1->Send(EC_COMPLETE, S_OK);  // one renderer counts once
    src1->Send(EC_COMPLETE, S_OK);   // not a renderer: passes through
    EXPECT_EQ(E_ABORT, events->WaitForCompletion(10, &code));
    // code started at -1, so zero shows that a wait that timed out writes the output as well.
    EXPECT_EQ(0, code);

    std::thread later([&] { sink2->Send(EC_COMPLETE, S_OK); });
    EXPECT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    later.join();
    EXPECT_EQ(EC_COMPLETE, code);
    // Four events were sent and two are queued: src1's passes through, while sink1's two and
    // sink2's one are merged into one. The wait did not take the completion off the queue.
    EXPECT_EQ((std::vector<LONG>{EC_COMPLETE, EC_COMPLETE}), DrainCodes())
        << "the source's own event, then the graph's one completion";

    // A new run counts again.
    ASSERT_EQ(S_OK, control->Stop());
    EXPECT_EQ(VFW_E_WRONG_STATE, events->WaitForCompletion(0, &code));
    sink1->Send(EC_COMPLETE, S_OK);  // stale: the graph is stopped
    ASSERT_EQ(S_OK, control->Run());
    sink2->Send(EC_COMPLETE, S_OK);
    // Had the stale completion of sink1 been kept, sink2 alone would have ended this wait.
    EXPECT_EQ(E_ABORT, events->WaitForCompletion(0, &code));
    sink1->Send(EC_COMPLETE, S_OK);
    // Zero is enough as a timeout here, since the event was sent from this same thread and has
    // been handled by now.
    EXPECT_EQ(S_OK, events->WaitForCompletion(0, &code));
    control->Stop();
}

TEST_F(GraphTest, WaitForCompletionEndsOnAbortAndOnStop)
{
    FakePin* in = nullptr;
    FakeFilter* src = Add("src");
    Renderer("sink", &in);
    Link(src->AddPin(PINDIR_OUTPUT), in);
    ASSERT_EQ(S_OK, control->Run());

    // The abort ends the wait although the sink has not completed.
    std::thread worker([&] { src->Send(EC_ERRORABORT, E_OUTOFMEMORY); });
    LONG code = 0;
    EXPECT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    worker.join();
    EXPECT_EQ(EC_ERRORABORT, code);
    LONG got;
    LONG_PTR p1, p2;
    // Waiting only observes the abort; the event is still queued for the host, with its error code
    // in p1.
    ASSERT_EQ(S_OK, events->GetEvent(&got, &p1, &p2, 0));
    EXPECT_EQ(EC_ERRORABORT, got);
    EXPECT_EQ(E_OUTOFMEMORY, static_cast<HRESULT>(p1));

    // A host waiting without a limit is released by a Stop from another thread.
    ASSERT_EQ(S_OK, control->Stop());
    // The new run has to forget the earlier abort, or the waiter below would return S_OK at once.
    ASSERT_EQ(S_OK, control->Run());
    // Starts at a value other than the expected one, so a result that was never stored cannot
    // pass.
    std::atomic<HRESULT> waited{S_OK};
    std::thread waiter([&] {
        LONG c;
        waited = events->WaitForCompletion(-1, &c);
    });
    control->Stop();
    // Stop may come before the waiter starts waiting: either way it must end.
    waiter.join();
    EXPECT_EQ(VFW_E_WRONG_STATE, waited.load());
}

// ---- Reconnection --------------------------------------------------------------

TEST_F(GraphTest, ReconnectExChangesTheTypeAndKeepsTheOldConnectionOnRefusal)
{
    FakeFilter* src = Add("src");
    // Type 3 is known to the output only, which gives a type that one end accepts and the other
    // refuses.
    FakePin* out = src->AddPin(PINDIR_OUTPUT, {1, 2, 3});
    FakeFilter* dst = Add("dst");
    FakePin* in = dst->AddPin(PINDIR_INPUT, {1, 2});
    Link(out, in);
    ASSERT_EQ(1u, in->ConnectedSubtype());

    AM_MEDIA_TYPE two = TypeOf(2), three = TypeOf(3);
    EXPECT_EQ(S_OK, graph->ReconnectEx(in, &two)) << "either end may ask";
    EXPECT_TRUE(out->IsConnectedTo(in));
    EXPECT_TRUE(in->IsConnectedTo(out));
    EXPECT_EQ(2u, in->ConnectedSubtype());
    EXPECT_EQ(2u, out->ConnectedSubtype());

    // The output takes type 3 and the input does not, so the old connection with type 2 must be in
    // place afterwards.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph->ReconnectEx(out, &three));
    EXPECT_TRUE(in->IsConnectedTo(out));
    EXPECT_EQ(2u, in->ConnectedSubtype());

    // Without a type the pins negotiate again.
    EXPECT_EQ(S_OK, graph->Reconnect(out));
    // Negotiation starts at the head of the list again and lands on 1, not on the type last used.
    EXPECT_EQ(1u, in->ConnectedSubtype());

    FakePin* loose = dst->AddPin(PINDIR_INPUT);
    EXPECT_EQ(VFW_E_NOT_CONNECTED, graph->Reconnect(loose));
}

struct ActiveCase {
    bool outAllows;
    bool inAllows;
    bool succeeds;
};

// GoogleTest finds this by argument type, as it shares the namespace of ActiveCase, and prints the
// case in words when a test fails.
void PrintTo(const ActiveCase& c, std::ostream* os)
{
    *os << "out " << (c.outAllows ? "allows" : "refuses") << ", in " << (c.inAllows ? "allows" : "refuses");
}

class GraphReconnectWhileRunning : public GraphTest, public ::testing::WithParamInterface<ActiveCase> {};

// While running, a reconnection goes through only when both pins allow it;
// otherwise it fails and the pins stay connected as they were.
TEST_P(GraphReconnectWhileRunning, NeedsBothPinsToAllowIt)
{
    const ActiveCase c = GetParam();
    FakeFilter* src = Add("src");
    FakePin* out = src->AddPin(PINDIR_OUTPUT);
    FakeFilter* dst = Add("dst");
    FakePin* in = dst->AddPin(PINDIR_INPUT);
    Link(out, in);
    // Set before Run, while the connection of type 1 already exists, so the flags affect nothing
    // but the reconnection.
    out->allowActive = c.outAllows;
    in->allowActive = c.inAllows;
    ASSERT_EQ(S_OK, control->Run());

    AM_MEDIA_TYPE two = TypeOf(2);
    HRESULT hr = graph->ReconnectEx(out, &two);
    // Only success or failure is fixed, not which error comes back; the code is printed in hex on
    // a mismatch.
    EXPECT_EQ(c.succeeds, SUCCEEDED(hr)) << std::hex << hr;
    EXPECT_TRUE(out->IsConnectedTo(in));
    EXPECT_TRUE(in->IsConnectedTo(out));
    // The type tells the outcomes apart: 2 after a successful reconnection, 1 when the first
    // connection was kept.
    EXPECT_EQ(c.succeeds ? 2u : 1u, out->ConnectedSubtype());
    EXPECT_EQ(S_OK, control->Stop());
}

// All four combinations of the two flags; only the one where both pins allow it succeeds.
INSTANTIATE_TEST_SUITE_P(Pins, GraphReconnectWhileRunning,
                         ::testing::Values(ActiveCase{true, true, true}, ActiveCase{false, true, false},
                                           ActiveCase{true, false, false}, ActiveCase{false, false, false}));

// ---- Clock ---------------------------------------------------------------------

class SystemClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                                         reinterpret_cast<void**>(clock.ReleaseAndGetAddressOf())));
    }
    REFERENCE_TIME Now()
    {
        REFERENCE_TIME t = 0;
        EXPECT_EQ(S_OK, clock->GetTime(&t));
        return t;
    }
    ComPtr<IReferenceClock> clock;
};

TEST_F(SystemClockTest, AdviseTimeSetsTheEventNoEarlierThanAsked)
{
    // Auto-reset: the successful wait below clears it, so the second advise has to set it anew to
    // pass.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REFERENCE_TIME base = Now();
    DWORD_PTR cookie = 0;
    // The due time is the sum of the two arguments, base plus 20 * MILLISECONDS.
    ASSERT_EQ(S_OK, clock->AdviseTime(base, 20 * MILLISECONDS, reinterpret_cast<HEVENT>(event), &cookie));
    EXPECT_NE(0u, cookie);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 5000));
    EXPECT_GE(Now(), base + 20 * MILLISECONDS);
    EXPECT_EQ(S_FALSE, clock->Unadvise(cookie)) << "a one-shot advise is gone once it fired";

    // A time already past fires at once.
    ASSERT_EQ(S_OK, clock->AdviseTime(0, 0, reinterpret_cast<HEVENT>(event), &cookie));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 5000));
    CloseHandle(event);
}

TEST_F(SystemClockTest, AdvisePeriodicReleasesTheSemaphoreEachPeriodUntilUnadvised)
{
    // Starts at zero with room for 1000 releases, so every successful wait stands for one release
    // by the clock, and releases that come early are kept.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    REFERENCE_TIME start = Now();
    DWORD_PTR cookie = 0;
    ASSERT_EQ(S_OK, clock->AdvisePeriodic(start, 5 * MILLISECONDS, reinterpret_cast<HSEMAPHORE>(semaphore), &cookie));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 5000)) << "release " << i;
    // The first release is due at start itself, so the fourth comes three periods later: 0, 5, 10
    // and 15 give the 3 * 5.
    EXPECT_GE(Now(), start + 3 * 5 * MILLISECONDS);
    // A periodic advise stays registered however often it has fired, so the first Unadvise finds
    // it and the second does not.
    EXPECT_EQ(S_OK, clock->Unadvise(cookie));
    EXPECT_EQ(S_FALSE, clock->Unadvise(cookie));
    CloseHandle(semaphore);
}

TEST_F(SystemClockTest, BadArgumentsAreRefusedAndClosedHandlesAreSafe)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    DWORD_PTR cookie = 0;
    EXPECT_EQ(E_POINTER, clock->AdviseTime(0, 0, reinterpret_cast<HEVENT>(event), nullptr));
    EXPECT_EQ(E_INVALIDARG, clock->AdviseTime(0, 0, 0, &cookie));
    EXPECT_EQ(E_INVALIDARG, clock->AdviseTime(-1, 0, reinterpret_cast<HEVENT>(event), &cookie));
    // The handle is valid but of the wrong kind, so the clock must check what object it names and
    // not just that it exists; the AdvisePeriodic call with an event tests the same the other way
    // round.
    EXPECT_EQ(E_INVALIDARG, clock->AdviseTime(0, 0, reinterpret_cast<HEVENT>(semaphore), &cookie));
    EXPECT_EQ(E_INVALIDARG, clock->AdvisePeriodic(0, 0, reinterpret_cast<HSEMAPHORE>(semaphore), &cookie));
    EXPECT_EQ(E_INVALIDARG, clock->AdvisePeriodic(0, 10, reinterpret_cast<HSEMAPHORE>(event), &cookie));
    EXPECT_EQ(E_POINTER, clock->GetTime(nullptr));

    // The owner closes its event before the advise fires: the clock keeps
    // the object alive until then, and goes on serving others.
    ASSERT_EQ(S_OK, clock->AdviseTime(Now(), 2 * MILLISECONDS, reinterpret_cast<HEVENT>(event), &cookie));
    CloseHandle(event);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Due later than the advise on the closed event, so its firing shows that the clock got past
    // that one.
    ASSERT_EQ(S_OK, clock->AdviseTime(Now(), 4 * MILLISECONDS, reinterpret_cast<HEVENT>(second), &cookie));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 5000));
    CloseHandle(second);
    CloseHandle(semaphore);
}

TEST_F(SystemClockTest, TimeNeverGoesBack)
{
    REFERENCE_TIME last = Now();
    for (int i = 0; i < 1000; ++i) {
        REFERENCE_TIME t = Now();
        // Equal readings are allowed, because two calls in quick succession may fall in the same
        // clock tick.
        ASSERT_GE(t, last);
        last = t;
    }
}

}  // namespace
