// The kit's pins, base filter, enumerators and transform filters, driven
// through the harness neighbours (themselves kit filters) as a graph would
// drive them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "tests/support/FilterHarness.h"

using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::RefCount;
using tarntest::PushedSample;

namespace {

// kVideo and kVideo32 differ in subtype alone, so a test that uses both shows that the subtype
// takes part in matching types. kAudio differs in major type as well, which is what the filters
// below test for.
const CMediaType kVideo = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3, 4});
const CMediaType kVideo32 = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, {1, 2, 3, 4});
const CMediaType kAudio = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, {9, 9});

// Every test ends with no kit object left alive: a leaked pin reference,
// allocator or enumerator shows here.
class KitTest : public testing::Test {
protected:
    // The count is compared with its value at the start, not with zero, so kit objects alive
    // before the test are not held against it.
    void SetUp() override { objectsAtStart = CBaseObject::ObjectsActive(); }
    // Locals of a test body are already destroyed when this runs, but fixture members are not. A
    // derived fixture that holds kit objects must release them before it calls this.
    void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart); }
    LONG objectsAtStart = 0;
};

// A copying transform: each output byte is the input byte inverted.
class InvertTransform : public CTransformFilter {
public:
    InvertTransform() : CTransformFilter(NAME("invert transform"), nullptr, GUID_NULL) {}

    // Looks at the major type alone, so both RGB subtypes pass. The S_FALSE for anything else
    // reaches a connecting pin as VFW_E_TYPE_NOT_ACCEPTED.
    HRESULT CheckInputType(const CMediaType* mt) override { return *mt->Type() == MEDIATYPE_Video ? S_OK : S_FALSE; }
    // The two types must match in full, since Transform writes one output byte for each input byte
    // and converts nothing.
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override
    {
        return *in == *out ? S_OK : S_FALSE;
    }
    // Keeps the buffer count that downstream asked for, but at least one, and fixes the size at
    // 4096 bytes. A request for 1 buffer stays 1, which the test that exhausts the downstream
    // allocator relies on; a request for 0 becomes 1.
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override
    {
        // The template argument is spelled out because cBuffers is a LONG and the literal an int,
        // so std::max could not deduce one common type.
        ALLOCATOR_PROPERTIES want{std::max<LONG>(request->cBuffers, 1), 4096, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        return alloc->SetProperties(&want, &actual);
    }
    // The output has one type to offer, at position 0: the type the input is connected with. That
    // is why the input has to be connected before the output can agree on anything.
    HRESULT GetMediaType(int i, CMediaType* mt) override
    {
        if (i != 0)
            return VFW_S_NO_MORE_ITEMS;
        *mt = m_pInput->CurrentMediaType();
        return S_OK;
    }
    // Copies the input inverted into the output buffer and gives the output the same length, so
    // {1, 2, 3} comes out as {0xFE, 0xFD, 0xFC}. An empty sample copies nothing and is passed on
    // with length 0.
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        ++transforms;
        BYTE* from = nullptr;
        BYTE* to = nullptr;
        in->GetPointer(&from);
        out->GetPointer(&to);
        LONG n = in->GetActualDataLength();
        for (LONG i = 0; i < n; ++i)
            to[i] = static_cast<BYTE>(~from[i]);
        out->SetActualDataLength(n);
        // The length is tested first so that from[0] is not read from an empty sample. The marker
        // is looked for in the input byte, since its inverted copy would be 0x11. S_FALSE asks the
        // base filter to drop the sample without reporting a failure upstream.
        return n > 0 && from[0] == kDropMarker ? S_FALSE : S_OK;
    }
    // Counts the call before returning the result a test has set, so a start that fails is counted
    // too.
    HRESULT StartStreaming() override
    {
        ++starts;
        return startResult;
    }
    // Failed calls count as well, which is how a test sees that a second Stop calls this again
    // after the first one failed.
    HRESULT StopStreaming() override
    {
        ++stops;
        return stopResult;
    }

    static constexpr BYTE kDropMarker = 0xEE;
    // Atomic because a push may run Transform on a streaming thread while the test's own thread is
    // stopping the filter.
    std::atomic<int> transforms{0};
    int starts = 0;
    int stops = 0;
    // Tests set these two results to a failure code to make the next Pause or Stop fail inside the
    // hook.
    HRESULT startResult = S_OK;
    HRESULT stopResult = S_OK;
};

// An in-place filter that marks what it sees; a first byte of kDropMarker
// makes it drop the sample.
class MarkInPlace : public CTransInPlaceFilter {
public:
    // The flag goes to the base class, which uses it to choose between passing upstream buffers on
    // and copying. Transform reads it back through ModifiesData().
    explicit MarkInPlace(bool modifiesData)
        : CTransInPlaceFilter(NAME("mark in place"), nullptr, GUID_NULL, nullptr, modifiesData)
    {
    }

    HRESULT CheckInputType(const CMediaType* mt) override { return *mt->Type() == MEDIATYPE_Video ? S_OK : S_FALSE; }
    // Writes 0x55 into the second byte, and only when the filter was built as one that modifies
    // data, so {1, 2, 3} becomes {1, 0x55, 3}. A filter built as a reader leaves the buffer
    // untouched, as it must when the upstream buffers are read-only.
    HRESULT Transform(IMediaSample* sample) override
    {
        ++transforms;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        // The first byte is left for the drop marker and the mark goes to the second, so the two
        // do not disturb each other. A one-byte sample can be dropped but is not marked.
        bool drop = sample->GetActualDataLength() > 0 && p[0] == kDropMarker;
        if (ModifiesData() && sample->GetActualDataLength() > 1)
            p[1] = 0x55;
        return drop ? S_FALSE : S_OK;
    }

    static constexpr BYTE kDropMarker = 0xEE;
    std::atomic<int> transforms{0};
};

// A sample of no allocator, over the caller's bytes; it deletes itself at
// its last release.
ComPtr<IMediaSample> LooseSample(std::vector<BYTE>& bytes)
{
    HRESULT hr = S_OK;
    // The sample points into the caller's vector and has no copy of it. The vector must outlive
    // the sample and must not be resized while the sample is in use.
    auto* sample = new CMediaSample(u"loose sample", nullptr, &hr, bytes.data(), static_cast<LONG>(bytes.size()));
    return ComPtr<IMediaSample>(sample);
}

// For both transform filters used here, 0 is the input and 1 the output. The pointer is borrowed:
// callers compare it or call through it, and do not release it.
IPin* PinOf(CBaseFilter* filter, int n)
{
    return filter->GetPin(n);
}

// ---------------------------------------------------------------------------
// Connection and type negotiation
// ---------------------------------------------------------------------------

struct NegotiationCase {
    const char* name;
    // Types the receiving pin proposes. They are tried before sourceOffers, even though the source
    // starts the connection.
    std::vector<CMediaType> sinkOffers;
    std::vector<CMediaType> sourceOffers;
    std::vector<CMediaType> sinkAccepts;  // empty: any
    // The type passed to Connect. Without a value Connect gets a null pointer and the pins are
    // free to agree on any type.
    std::optional<CMediaType> given;
    HRESULT expected;
    // The type both pins must end up with. Without a value the test expects both to be left
    // unconnected.
    std::optional<CMediaType> agreed;
};

class NegotiationTest : public KitTest, public testing::WithParamInterface<NegotiationCase> {};

// Given the offers on both sides, when the source connects to the sink,
// expect the receiving pin's types to be tried first, then the source's,
// and a refused or missing type to leave both pins unconnected.
TEST_P(NegotiationTest, AgreesOnTheFirstTypeBothTake)
{
    // The case is held by reference, so the pointer to its given type that Connect receives stays
    // valid for the whole call.
    const NegotiationCase& c = GetParam();
    FilterHarness h;
    // The lists are filled before Connect because negotiation happens entirely inside that call.
    h.sink->pin.offered = c.sinkOffers;
    h.source->pin.offered = c.sourceOffers;
    h.sink->pin.accepted = c.sinkAccepts;

    HRESULT hr = h.source->pin.Connect(&h.sink->pin, c.given ? &*c.given : nullptr);
    EXPECT_EQ(hr, c.expected);
    if (c.agreed) {
        ASSERT_TRUE(h.source->pin.IsConnected());
        EXPECT_TRUE(h.source->pin.CurrentMediaType() == *c.agreed);
        EXPECT_TRUE(h.sink->pin.CurrentMediaType() == *c.agreed);
        // ConnectionMediaType fills in a copy whose format block belongs to the caller, hence
        // FreeMediaType below. The temporary CMediaType in the comparison makes its own copy and
        // frees that itself.
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(h.sink->pin.ConnectionMediaType(&mt), S_OK);
        EXPECT_TRUE(CMediaType(mt) == *c.agreed);
        FreeMediaType(mt);
    } else {
        EXPECT_FALSE(h.source->pin.IsConnected());
        EXPECT_FALSE(h.sink->pin.IsConnected());
        // A failed attempt must not leave an allocator behind on the output pin, where a later
        // connection could find it.
        EXPECT_EQ(h.source->pin.PeekAllocator(), nullptr);
    }
}

// With the major type alone given, this is a partial type: Connect uses it to filter the offered
// types and does not connect with it as it stands.
const CMediaType kVideoMajorOnly = MakeMediaType(MEDIATYPE_Video);

// In ThenOurs the sink turns down its own audio offer, so the source's kVideo is reached.
// PartialTypeFilters skips kAudio and settles on the full kVideo. FullTypeOnly ignores both audio
// lists, because a complete type is the sole candidate. In NothingInCommon the sink would take
// kVideo, but neither side offers it. A refused full type and an exhausted list give different
// error codes.
INSTANTIATE_TEST_SUITE_P(
    Kit, NegotiationTest,
    testing::Values(
        NegotiationCase{"ReceiverTypesFirst", {kVideo32}, {kVideo}, {}, std::nullopt, S_OK, kVideo32},
        NegotiationCase{"ThenOurs", {kAudio}, {kVideo}, {kVideo}, std::nullopt, S_OK, kVideo},
        NegotiationCase{"PartialTypeFilters", {kAudio, kVideo}, {}, {}, kVideoMajorOnly, S_OK, kVideo},
        NegotiationCase{"FullTypeOnly", {kAudio}, {kAudio}, {}, kVideo32, S_OK, kVideo32},
        NegotiationCase{"FullTypeRefused", {}, {}, {kVideo}, kAudio, VFW_E_TYPE_NOT_ACCEPTED, std::nullopt},
        NegotiationCase{"NothingInCommon", {kAudio}, {kVideo32}, {kVideo}, std::nullopt, VFW_E_NO_ACCEPTABLE_TYPES,
                        std::nullopt},
        NegotiationCase{"NoTypesAtAll", {}, {}, {}, std::nullopt, VFW_E_NO_ACCEPTABLE_TYPES, std::nullopt}),
    [](const testing::TestParamInfo<NegotiationCase>& p) { return std::string(p.param.name); });

TEST_F(KitTest, ConnectedPinsAnswerQueriesAndDisconnect)
{
    FilterHarness h;
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    // A second connection is refused from either end, even with the same peer and the same type.
    EXPECT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(h.sink->pin.ReceiveConnection(&h.source->pin, &kVideo), VFW_E_ALREADY_CONNECTED);

    ComPtr<IPin> peer;
    ASSERT_EQ(h.sink->pin.ConnectedTo(peer.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(peer.Get(), static_cast<IPin*>(&h.source->pin));
    // ConnectedTo returned a counted reference to the source pin, which is given back here.
    peer.Reset();

    EXPECT_EQ(h.sink->pin.QueryAccept(&kVideo), S_OK);
    // An empty accepted list takes any type, so the query before this one would have passed
    // whatever the type. With the list filled, a refusal comes back as S_FALSE, which is not a
    // failure code.
    h.sink->pin.accepted = {kVideo};
    EXPECT_EQ(h.sink->pin.QueryAccept(&kAudio), S_FALSE);

    PIN_INFO info{};
    // QueryPinInfo hands out a counted pointer to the owning filter. The count must rise by
    // exactly one, and the caller has to release it.
    ULONG before = RefCount(static_cast<IBaseFilter*>(h.sink));
    ASSERT_EQ(h.sink->pin.QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(h.sink));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    EXPECT_EQ(std::u16string(info.achName), u"In");
    EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(h.sink)), before + 1);
    info.pFilter->Release();

    // QueryId allocates the string with the COM task allocator, so the caller frees it with
    // CoTaskMemFree.
    LPWSTR id = nullptr;
    ASSERT_EQ(h.source->pin.QueryId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), u"Out");
    CoTaskMemFree(id);
    // FindPin matches the same text QueryId returned and adds a reference to the pin it finds.
    IPin* found = nullptr;
    ASSERT_EQ(h.source->FindPin(u"Out", &found), S_OK);
    EXPECT_EQ(found, static_cast<IPin*>(&h.source->pin));
    found->Release();
    EXPECT_EQ(h.source->FindPin(u"Nope", &found), VFW_E_NOT_FOUND);

    EXPECT_EQ(h.source->pin.QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);

    // Disconnect clears one side of the connection only. The second call on the sink therefore has
    // nothing to do and returns S_FALSE, while the source's own Disconnect further down still
    // succeeds with S_OK.
    EXPECT_EQ(h.sink->pin.Disconnect(), S_OK);
    EXPECT_EQ(h.sink->pin.Disconnect(), S_FALSE);
    EXPECT_EQ(h.sink->pin.ConnectedTo(peer.ReleaseAndGetAddressOf()), VFW_E_NOT_CONNECTED);
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(h.sink->pin.ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(h.source->pin.Disconnect(), S_OK);
}

TEST_F(KitTest, PinsOfOneDirectionDoNotConnect)
{
    // Two harnesses give two output pins to set against each other. The type is valid, so the
    // direction is the reason for the refusal.
    FilterHarness a;
    FilterHarness b;
    EXPECT_EQ(a.source->pin.Connect(&b.source->pin, &kVideo), VFW_E_INVALID_DIRECTION);
    EXPECT_FALSE(a.source->pin.IsConnected());
    EXPECT_FALSE(b.source->pin.IsConnected());
}

// A connection holds one pin reference (on the peer's filter) per side's
// need, and gives every one back at disconnection.
TEST_F(KitTest, ConnectAndDisconnectLeaveReferenceCountsAsTheyWere)
{
    FilterHarness h;
    // Both baselines are taken before any connection. Pin references count on the owning filter,
    // so a leak on either pin shows in these numbers.
    ULONG sourceRefs = RefCount(static_cast<IBaseFilter*>(h.source));
    ULONG sinkRefs = RefCount(static_cast<IBaseFilter*>(h.sink));

    // The second round shows that a disconnected pair can connect again and that the counts do not
    // creep up from one connection to the next.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
        // While connected, the counts are only required to be higher. How many references a
        // connection takes is left open, but after disconnection they must match exactly.
        EXPECT_GT(RefCount(static_cast<IBaseFilter*>(h.sink)), sinkRefs);
        EXPECT_GT(RefCount(static_cast<IBaseFilter*>(h.source)), sourceRefs);
        FilterHarness::Disconnect(&h.source->pin);
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(h.sink)), sinkRefs);
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(h.source)), sourceRefs);
    }
}

// ---------------------------------------------------------------------------
// Allocator negotiation
// ---------------------------------------------------------------------------

TEST_F(KitTest, OutputTakesTheInputsAllocatorAndSizesIt)
{
    FilterHarness h;
    // Three buffers of 1000 bytes, aligned to 16: the figures the source must be given unchanged
    // as the request when it sizes the buffers.
    h.sink->pin.requirements = ALLOCATOR_PROPERTIES{3, 1000, 16, 0};
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);

    // One call means the sink's allocator was accepted at the first attempt, with no second try on
    // another allocator.
    EXPECT_EQ(h.source->pin.decideBufferSizeCalls, 1);
    EXPECT_EQ(h.source->pin.lastRequest.cBuffers, 3);
    EXPECT_EQ(h.source->pin.lastRequest.cbBuffer, 1000);
    EXPECT_EQ(h.source->pin.lastRequest.cbAlign, 16);
    EXPECT_EQ(h.sink->pin.notifyAllocatorCalls, 1);
    EXPECT_FALSE(h.sink->pin.notifiedReadOnly);
    ASSERT_NE(h.source->pin.PeekAllocator(), nullptr);
    // The sink's own allocator came back to it.
    EXPECT_EQ(h.sink->pin.notifiedAllocator, h.source->pin.PeekAllocator());
    EXPECT_EQ(h.sink->pin.PeekAllocator(), h.source->pin.PeekAllocator());

    ALLOCATOR_PROPERTIES props{};
    // Read back from the allocator itself. The count stays at the 3 requested, while the source
    // has raised the size from 1000 to at least 4096 bytes.
    ASSERT_EQ(h.source->pin.PeekAllocator()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 3);
    EXPECT_GE(props.cbBuffer, 4096);
}

TEST_F(KitTest, OutputFallsBackToAnAllocatorOfItsOwn)
{
    FilterHarness h;
    // With nothing provided by the sink, the source has to create the allocator and still notify
    // the sink of it, so both sides end up using the same one.
    h.sink->pin.refuseToProvideAllocator = true;
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    EXPECT_EQ(h.source->pin.decideBufferSizeCalls, 1);
    EXPECT_EQ(h.source->pin.lastRequest.cbAlign, 1);  // unset alignment becomes 1
    ASSERT_NE(h.source->pin.PeekAllocator(), nullptr);
    EXPECT_EQ(h.sink->pin.notifiedAllocator, h.source->pin.PeekAllocator());
    EXPECT_FALSE(h.sink->pin.notifiedReadOnly);
}

TEST_F(KitTest, InputKeepsTheReadOnlyFlagItIsNotifiedWith)
{
    FilterHarness h;
    // Read-only is a property the output declares when it notifies the input of the allocator, so
    // both settings must be in place before Connect.
    h.source->pin.useOwnAllocator = true;
    h.source->pin.readOnly = true;
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    EXPECT_TRUE(h.sink->pin.notifiedReadOnly);
    EXPECT_TRUE(h.sink->pin.IsReadOnly());
    // Disconnecting clears the allocator and the flag together, so a later connection cannot
    // inherit a read-only mark from this one.
    FilterHarness::Disconnect(&h.source->pin);
    EXPECT_EQ(h.sink->pin.PeekAllocator(), nullptr);
    EXPECT_FALSE(h.sink->pin.IsReadOnly());
}

// ---------------------------------------------------------------------------
// States and the Receive checks
// ---------------------------------------------------------------------------

TEST_F(KitTest, ReceiveChecksStateFlushingAndRuntimeErrors)
{
    FilterHarness h;
    h.sink->pin.accepted = {kVideo};
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    // Declared before the sample so that it is destroyed after it; the sample points into these
    // bytes.
    std::vector<BYTE> bytes(16, 7);
    ComPtr<IMediaSample> sample = LooseSample(bytes);

    // The pin is connected but its filter is stopped, so data and end of stream are refused. A
    // null sample is reported as a bad pointer even in that state.
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), VFW_E_WRONG_STATE);
    EXPECT_EQ(h.sink->pin.EndOfStream(), VFW_E_WRONG_STATE);
    EXPECT_EQ(h.sink->pin.Receive(nullptr), E_POINTER);

    ASSERT_EQ(h.sink->Pause(), S_OK);
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), S_OK);
    EXPECT_EQ(h.sink->pin.Count(), 1u);

    // Between BeginFlush and EndFlush the pin answers S_FALSE, which is not an error, and the
    // sample is not counted. After EndFlush the same sample is taken again.
    h.sink->pin.BeginFlush();
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), S_FALSE);
    EXPECT_EQ(h.sink->pin.EndOfStream(), S_FALSE);
    h.sink->pin.EndFlush();
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), S_OK);

    // A type the pin takes changes its connection type.
    h.sink->pin.accepted = {kVideo, kVideo32};
    // SetMediaType takes a pointer to a non-const type, so the constant is copied first.
    CMediaType changed = kVideo32;
    sample->SetMediaType(&changed);
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), S_OK);
    EXPECT_TRUE(h.sink->pin.CurrentMediaType() == kVideo32);

    // One it refuses is a runtime error until the pin is next activated.
    CMediaType refused = kAudio;
    sample->SetMediaType(&refused);
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), VFW_E_INVALIDMEDIATYPE);
    // The refusal is reported to the graph once. The sample's type is then removed, so the next
    // failure can come only from the state the pin remembers and not from the sample.
    EXPECT_EQ(h.graph.CountEvents(EC_ERRORABORT), 1);
    sample->SetMediaType(nullptr);
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), VFW_E_RUNTIME_ERROR);
    // The refused type did not replace the last accepted one.
    EXPECT_TRUE(h.sink->pin.CurrentMediaType() == kVideo32);

    // Stop followed by Pause activates the pin afresh, which clears the remembered error. The same
    // sample is then accepted without a new connection.
    ASSERT_EQ(h.sink->Stop(), S_OK);
    ASSERT_EQ(h.sink->Pause(), S_OK);
    EXPECT_EQ(h.sink->pin.Receive(sample.Get()), S_OK);
    // Four samples were accepted: one after the first Pause, one after the flush, one with the
    // RGB32 type and one after the restart. The refused ones left no trace in the count.
    EXPECT_EQ(h.sink->pin.Count(), 4u);
    h.sink->Stop();
}

TEST_F(KitTest, ReceiveMultipleStopsAtTheFirstRefusal)
{
    FilterHarness h;
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    ASSERT_EQ(h.sink->Pause(), S_OK);
    std::vector<BYTE> bytes(8, 1);
    ComPtr<IMediaSample> a = LooseSample(bytes), b = LooseSample(bytes), c = LooseSample(bytes);
    IMediaSample* samples[] = {a.Get(), b.Get(), c.Get()};
    // Starts at a value no call should return, so the checks show that ReceiveMultiple wrote it.
    LONG processed = -1;
    EXPECT_EQ(h.sink->pin.ReceiveMultiple(samples, 3, &processed), S_OK);
    EXPECT_EQ(processed, 3);
    // Now the pin turns down the first of the three. That sample does not count as processed, so
    // the result is 0, and the two behind it are not tried.
    h.sink->pin.receiveResult = S_FALSE;
    EXPECT_EQ(h.sink->pin.ReceiveMultiple(samples, 3, &processed), S_FALSE);
    EXPECT_EQ(processed, 0);
    h.sink->Stop();
}

TEST_F(KitTest, ConnectionChangesWaitForStopUnlessReconnectWhenActive)
{
    FilterHarness h;
    // Only the sink is paused. The source is still stopped, so the refusal comes from the
    // receiving side.
    ASSERT_EQ(h.sink->Pause(), S_OK);
    EXPECT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), VFW_E_NOT_STOPPED);
    EXPECT_FALSE(h.source->pin.IsConnected());

    // With this flag set, the same connection and both disconnections go through while the sink is
    // still paused.
    h.sink->pin.SetReconnectWhenActive(true);
    EXPECT_TRUE(h.sink->pin.CanReconnectWhenActive());
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    EXPECT_EQ(h.sink->pin.Disconnect(), S_OK);
    EXPECT_EQ(h.source->pin.Disconnect(), S_OK);

    // With the flag off again, a connection made while stopped cannot be broken once the filter is
    // paused, and the failed Disconnect leaves it intact.
    h.sink->pin.SetReconnectWhenActive(false);
    ASSERT_EQ(h.sink->Stop(), S_OK);
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    ASSERT_EQ(h.sink->Pause(), S_OK);
    EXPECT_EQ(h.sink->pin.Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(h.sink->pin.IsConnected());
    h.sink->Stop();
}

TEST_F(KitTest, FilterStatesCommitTheAllocatorAndRunRecordsTheStart)
{
    FilterHarness h;
    ASSERT_EQ(h.source->pin.Connect(&h.sink->pin, &kVideo), S_OK);
    // Set to a state other than the expected one, so the check proves that GetState wrote it.
    FILTER_STATE state = State_Running;
    ASSERT_EQ(h.source->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);

    // Stopped: the allocator is not committed, so no buffer can be had.
    EXPECT_EQ(h.source->Push(PushedSample{}), VFW_E_NOT_COMMITTED);
    // Running the graph activates the source, which commits its allocator, and hands it the start
    // time. Only then can Push get a buffer.
    ASSERT_EQ(h.Run(h.sink, 12345), S_OK);
    EXPECT_EQ(h.source->StartTime(), 12345);
    EXPECT_TRUE(h.source->IsActive());
    EXPECT_EQ(h.source->Push(PushedSample{}.Data({5, 6})), S_OK);
    ASSERT_EQ(h.sink->pin.Count(), 1u);
    EXPECT_EQ(h.sink->pin.At(0).data, (std::vector<BYTE>{5, 6}));

    ASSERT_EQ(h.Stop(h.sink), S_OK);
    EXPECT_TRUE(h.source->IsStopped());
    // Stopping decommits the allocator, so the push fails for want of a buffer, as it did before
    // the first run.
    EXPECT_EQ(h.source->Push(PushedSample{}), VFW_E_NOT_COMMITTED);

    // Stream time is measured against a reference clock, and this filter has not been given one.
    REFERENCE_TIME streamTime = 0;
    EXPECT_EQ(h.source->StreamTime(streamTime), VFW_E_NO_CLOCK);
}

TEST_F(KitTest, OutputPinsRefuseStreamControlCalls)
{
    FilterHarness h;
    // End of stream and flushing travel downstream and are received by input pins. An output pin
    // receives none of them and instead sends them through its Deliver methods.
    EXPECT_EQ(h.source->pin.EndOfStream(), E_UNEXPECTED);
    EXPECT_EQ(h.source->pin.BeginFlush(), E_UNEXPECTED);
    EXPECT_EQ(h.source->pin.EndFlush(), E_UNEXPECTED);
    EXPECT_EQ(h.source->pin.DeliverEndOfStream(), VFW_E_NOT_CONNECTED);
    // The connection is checked before the sample is looked at, so a null sample still gives the
    // not-connected error.
    EXPECT_EQ(h.source->pin.Deliver(nullptr), VFW_E_NOT_CONNECTED);
}

TEST_F(KitTest, EventsAndReconnectionGoToTheGraph)
{
    FilterHarness h;
    // The raw pointer gives access to the filter's own methods, while the ComPtr beside it keeps
    // the object alive.
    InvertTransform* filter = new InvertTransform;
    ComPtr<IBaseFilter> hold(filter);
    // Outside a graph there is nobody to tell, and the two requests fail with different codes.
    EXPECT_EQ(filter->NotifyEvent(EC_USER, 1, 2), E_NOTIMPL);
    EXPECT_EQ(filter->ReconnectPin(PinOf(filter, 0), nullptr), E_NOINTERFACE);

    h.Join(filter);
    EXPECT_EQ(filter->NotifyEvent(EC_USER, 1, 2), S_OK);
    // An assertion and not an expectation, because the lines below index into the list.
    ASSERT_EQ(h.graph.events.size(), 1u);
    EXPECT_EQ(h.graph.events[0].param1, 1);
    EXPECT_EQ(h.graph.events[0].param2, 2);
    // Completion names the filter.
    filter->NotifyEvent(EC_COMPLETE, S_OK, 0);
    // The filter was passed 0 as the second parameter and put its own IBaseFilter pointer there,
    // so the graph can tell which filter has completed.
    EXPECT_EQ(h.graph.events[1].param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter)));

    EXPECT_EQ(filter->ReconnectPin(PinOf(filter, 1), nullptr), S_OK);
    ASSERT_EQ(h.graph.reconnected.size(), 1u);
    EXPECT_EQ(h.graph.reconnected[0], PinOf(filter, 1));
    // A null type asks for a reconnection on whatever type the pins agree on, and the graph sees
    // no type at all.
    EXPECT_FALSE(h.graph.reconnectTypes[0].has_value());
    EXPECT_EQ(filter->ReconnectPin(PinOf(filter, 1), &kVideo), S_OK);
    ASSERT_EQ(h.graph.reconnected.size(), 2u);
    EXPECT_TRUE(*h.graph.reconnectTypes[1] == kVideo);
    // A typed reconnection needs IFilterGraph2.
    h.graph.offerFilterGraph2 = false;
    // The earlier typed request worked, so the failure is due to the withdrawn interface alone.
    EXPECT_EQ(filter->ReconnectPin(PinOf(filter, 1), &kVideo), E_NOINTERFACE);

    FILTER_INFO info{};
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"filter under test");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&h.graph));
    // QueryFilterInfo returns a counted graph pointer, which the caller must release.
    info.pGraph->Release();
    filter->JoinFilterGraph(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Enumerators
// ---------------------------------------------------------------------------

TEST_F(KitTest, MediaTypeEnumeratorFollowsTheTypeVersion)
{
    FilterHarness h;
    h.source->pin.offered = {kVideo, kVideo32};
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(h.source->pin.EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);

    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    ASSERT_EQ(types->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_TRUE(CMediaType(*got[0]) == kVideo);
    // Next allocates each type it returns, so every one fetched has to be freed with
    // DeleteMediaType.
    DeleteMediaType(got[0]);
    // The count may be left out only when one item is asked for. With more, the caller could not
    // tell how many slots were filled.
    EXPECT_EQ(types->Next(2, got, nullptr), E_INVALIDARG);

    // A new type list: the open enumerator is out of date until reset.
    h.source->pin.offered = {kAudio};
    // Changing the list alone tells the enumerator nothing; the raised version is what makes it
    // stale. Next, Skip and Clone all refuse until Reset takes up the new version.
    h.source->pin.IncrementTypeVersion();
    EXPECT_EQ(types->Next(1, got, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(types->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    ComPtr<IEnumMediaTypes> clone;
    EXPECT_EQ(types->Clone(clone.ReleaseAndGetAddressOf()), VFW_E_ENUM_OUT_OF_SYNC);
    ASSERT_EQ(types->Reset(), S_OK);

    // Fewer than asked: S_FALSE with what there was.
    ASSERT_EQ(types->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_TRUE(CMediaType(*got[0]) == kAudio);
    DeleteMediaType(got[0]);
    EXPECT_EQ(types->Skip(1), S_FALSE);

    ASSERT_EQ(types->Reset(), S_OK);
    // The clone starts at the original's position and then moves on its own. After the clone has
    // read the single type, the original can still skip over it, which shows that it had not
    // moved.
    ASSERT_EQ(types->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(clone->Next(1, got, &fetched), S_OK);
    EXPECT_TRUE(CMediaType(*got[0]) == kAudio);
    DeleteMediaType(got[0]);
    EXPECT_EQ(types->Skip(1), S_OK);
    EXPECT_EQ(types->Next(1, got, &fetched), S_FALSE);
}

TEST_F(KitTest, PinEnumeratorWalksThePinsAndFollowsThePinVersion)
{
    InvertTransform* filter = new InvertTransform;
    ComPtr<IBaseFilter> hold(filter);
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(filter->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
    IPin* got[3] = {};
    ULONG fetched = 0;
    // Three pins are asked for and the filter has two, so both are returned with S_FALSE. Each
    // comes with a reference, released below.
    ASSERT_EQ(pins->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0], PinOf(filter, 0));
    EXPECT_EQ(got[1], PinOf(filter, 1));
    PIN_DIRECTION dir;
    got[1]->QueryDirection(&dir);
    EXPECT_EQ(dir, PINDIR_OUTPUT);
    got[0]->Release();
    got[1]->Release();

    filter->IncrementPinVersion();
    EXPECT_EQ(pins->Next(1, got, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    ASSERT_EQ(pins->Reset(), S_OK);
    // Reset went back to the first pin as well as taking up the new version, so skipping one leads
    // to the output.
    EXPECT_EQ(pins->Skip(1), S_OK);
    ASSERT_EQ(pins->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0], PinOf(filter, 1));
    got[0]->Release();
    EXPECT_EQ(pins->Skip(1), S_FALSE);

    // The enumerator keeps the filter alive on its own.
    hold.Reset();
    // Reset has to consult the filter for its version and pins, so it would fail if the filter had
    // gone with the test's own reference. Releasing the enumerator at the end of the test frees
    // both.
    EXPECT_EQ(pins->Reset(), S_OK);
}

// ---------------------------------------------------------------------------
// Transform filter
// ---------------------------------------------------------------------------

class TransformTest : public KitTest {
protected:
    // The input is connected first because the output takes its type from it. No type is given for
    // the output, so it is negotiated from what InvertTransform offers.
    void Build()
    {
        filter = new InvertTransform;
        hold = filter;
        h.emplace();
        h->Join(filter);
        ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
        ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    }
    // The order matters. Pins of an active filter refuse to disconnect, so the filter is stopped
    // first; it leaves the graph while the graph still exists; and the filter and harness are gone
    // before the base class counts the remaining objects.
    void TearDown() override
    {
        if (h) {
            h->Stop(filter);
            FilterHarness::Disconnect(PinOf(filter, 0));
            FilterHarness::Disconnect(PinOf(filter, 1));
            filter->JoinFilterGraph(nullptr, nullptr);
        }
        hold.Reset();
        h.reset();
        KitTest::TearDown();
    }

    InvertTransform* filter = nullptr;
    ComPtr<IBaseFilter> hold;
    // Optional so that it can be created by the test and destroyed in TearDown, before the object
    // count is taken. As a plain member it would still be alive then.
    std::optional<FilterHarness> h;
};

TEST_F(TransformTest, OutputConnectsOnlyAfterTheInputAndOffersTheFiltersTypes)
{
    filter = new InvertTransform;
    hold = filter;
    h.emplace();
    EXPECT_EQ(std::u16string(filter->GetPin(0)->Name()), u"XForm In");
    // With the input unconnected, a given type fails with the pin's own error. With no type given
    // there is none the pins can settle on, so the error names the lack of types.
    EXPECT_EQ(h->ConnectDownstream(PinOf(filter, 1), &kVideo), E_UNEXPECTED);
    EXPECT_EQ(h->ConnectDownstream(PinOf(filter, 1)), VFW_E_NO_ACCEPTABLE_TYPES);

    EXPECT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kAudio), VFW_E_TYPE_NOT_ACCEPTED);
    ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
    // The harness passes no type this time. GetMediaType supplies the input's kVideo, and
    // CheckTransform accepts it as equal to the input.
    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    EXPECT_TRUE(filter->OutputPin()->CurrentMediaType() == kVideo);
}

TEST_F(TransformTest, CopiesIntoTheDownstreamBufferWithTheSampleProperties)
{
    Build();
    ASSERT_EQ(h->Run(filter), S_OK);
    EXPECT_EQ(filter->starts, 1);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({1, 2, 3}).Times(100, 200).MediaTimes(7, 8).Sync()), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    tarntest::ReceivedSample r = h->sink->pin.At(0);
    EXPECT_EQ(r.data, (std::vector<BYTE>{0xFE, 0xFD, 0xFC}));
    // A different buffer and a different sample object show that the data was copied and not
    // passed through. Times, media times and the sync flag must then have been carried over
    // separately.
    EXPECT_NE(r.buffer, h->source->pin.lastPushedBuffer);
    EXPECT_NE(r.identity, h->source->pin.lastPushed);
    EXPECT_EQ(r.timeResult, S_OK);
    EXPECT_EQ(r.start, 100);
    EXPECT_EQ(r.stop, 200);
    EXPECT_EQ(r.mediaTimeResult, S_OK);
    EXPECT_EQ(r.mediaStart, 7);
    EXPECT_EQ(r.mediaStop, 8);
    EXPECT_TRUE(r.syncPoint);
    EXPECT_FALSE(r.discontinuity);

    ASSERT_EQ(h->Stop(filter), S_OK);
    EXPECT_EQ(filter->stops, 1);
    // Pausing from paused or running does not start streaming again.
    ASSERT_EQ(h->Pause(filter), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    ASSERT_EQ(h->Pause(filter), S_OK);
    // The two starts come from the first Run and from the Pause after Stop. The Run and Pause that
    // follow find the filter already streaming.
    EXPECT_EQ(filter->starts, 2);
}

// A failed StartStreaming fails the pause and leaves the filter stopped with
// its pins inactive; a failed StopStreaming fails the stop and leaves the
// filter not stopped, so the next Stop calls it again.
TEST_F(TransformTest, StreamingHookFailuresLeaveTheStateAsItWas)
{
    Build();
    filter->startResult = E_FAIL;
    // The sink is paused first, so the failure that follows is the filter's own.
    ASSERT_EQ(h->sink->Pause(), S_OK);
    EXPECT_EQ(filter->Pause(), E_FAIL);
    EXPECT_TRUE(filter->IsStopped());
    // Pausing the source commits its allocator, so Push can get a buffer. The error then comes
    // from the filter's inactive input and not from a missing buffer.
    ASSERT_EQ(h->source->Pause(), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}), VFW_E_WRONG_STATE);
    // StreamStop is not owed for a start that failed, so the hook has not been called.
    EXPECT_EQ(filter->stops, 0);

    filter->startResult = S_OK;
    ASSERT_EQ(filter->Pause(), S_OK);
    filter->stopResult = E_FAIL;
    EXPECT_EQ(filter->Stop(), E_FAIL);
    EXPECT_FALSE(filter->IsStopped());
    filter->stopResult = S_OK;
    EXPECT_EQ(filter->Stop(), S_OK);
    EXPECT_TRUE(filter->IsStopped());
    // One call failed and one succeeded. The second happened because the failed Stop had not
    // marked the filter as stopped.
    EXPECT_EQ(filter->stops, 2);
}

TEST_F(TransformTest, DroppedSampleRaisesQualityChangeOncePerPause)
{
    Build();
    const BYTE drop = InvertTransform::kDropMarker;
    ASSERT_EQ(h->Run(filter), S_OK);
    // A dropped sample still counts as received: the source sees S_OK and has no reason to stop
    // sending.
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 1);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({1})), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_TRUE(h->sink->pin.At(0).discontinuity);  // follows a dropped sample

    // Pausing from the running state is enough to allow a new quality event; no Stop is needed.
    // The next drop raises the count from 1 to 2, while the sink still holds just the one good
    // sample.
    ASSERT_EQ(h->Pause(filter), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 2);
    EXPECT_EQ(h->sink->pin.Count(), 1u);
}

TEST_F(TransformTest, StreamControlPassesDownstream)
{
    Build();
    ASSERT_EQ(h->Run(filter), S_OK);
    auto& sinkPin = h->sink->pin;

    // Times and rate are passed to the filter's input and must arrive unchanged at the pin behind
    // its output.
    ASSERT_EQ(h->source->pin.DeliverNewSegment(10, 20, 2.0), S_OK);
    EXPECT_EQ(sinkPin.newSegmentCount, 1);
    EXPECT_EQ(sinkPin.CurrentStartTime(), 10);
    EXPECT_EQ(sinkPin.CurrentStopTime(), 20);
    EXPECT_EQ(sinkPin.CurrentRate(), 2.0);

    ASSERT_EQ(h->source->pin.DeliverBeginFlush(), S_OK);
    EXPECT_EQ(sinkPin.beginFlushCount, 1);
    EXPECT_EQ(h->source->Push(PushedSample{}), S_FALSE);  // flushing: refused
    ASSERT_EQ(h->source->pin.DeliverEndFlush(), S_OK);
    EXPECT_EQ(sinkPin.endFlushCount, 1);
    EXPECT_EQ(h->source->Push(PushedSample{}), S_OK);
    EXPECT_EQ(sinkPin.Count(), 1u);
    // One transform for two pushes: the sample sent during the flush was refused before it reached
    // Transform.
    EXPECT_EQ(filter->transforms, 1);

    ASSERT_EQ(h->source->pin.DeliverEndOfStream(), S_OK);
    EXPECT_EQ(sinkPin.endOfStreamCount, 1);
}

// Given a downstream pin that holds its only buffer, when a second sample
// waits for a buffer and the filter is stopped before its neighbours, expect
// Stop to release the waiting Receive rather than wait for it forever.
TEST_F(TransformTest, StopReleasesAReceiveWaitingForADownstreamBuffer)
{
    filter = new InvertTransform;
    hold = filter;
    h.emplace();
    h->Join(filter);
    // These settings must be made before the output connects, since the allocator is sized during
    // the connection; that is why Build is not used here. With one buffer, and a sink that keeps
    // its samples, the first push uses up everything there is.
    h->sink->pin.requirements = ALLOCATOR_PROPERTIES{1, 4096, 1, 0};
    h->sink->pin.keepSamples = true;
    ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    ASSERT_EQ(h->source->Push(PushedSample{}), S_OK);

    // Written by the streaming thread and read after join, which orders the two accesses without a
    // lock.
    HRESULT second = S_OK;
    std::thread streaming([&] { second = h->source->Push(PushedSample{}); });
    // A chance for the push to block on the buffer; either way it must end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(filter->Stop(), S_OK);
    streaming.join();
    // Any failure code will do. Depending on timing, the push may be woken while it waits for the
    // buffer or may arrive when the filter has already stopped.
    EXPECT_TRUE(FAILED(second));
    EXPECT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(filter->stops, 1);
    // The sink still holds the only buffer, so it is given back before the fixture disconnects and
    // checks for objects left alive.
    h->sink->pin.ReleaseSamples();
}

TEST_F(TransformTest, AsksDownstreamWhetherReceiveCanBlock)
{
    Build();
    // ReceiveCanBlock belongs to IMemInputPin, so that interface is asked for on the filter's
    // input.
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(PinOf(filter, 0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(input->ReceiveCanBlock(), S_OK);
    // The change takes effect without reconnecting, so the filter's input passes the question on
    // at each call and does not remember the first answer.
    h->sink->pin.receiveCanBlock = S_FALSE;
    EXPECT_EQ(input->ReceiveCanBlock(), S_FALSE);
    // A pin with nothing downstream (a renderer's) may block.
    EXPECT_EQ(h->sink->pin.CBaseInputPin::ReceiveCanBlock(), S_OK);
}

// Quality messages from downstream go to the filter's AlterQuality (which
// passes them on by default) and then upstream, or to a sink set on the input.
TEST_F(TransformTest, QualityMessagesGoUpstreamOrToTheSink)
{
    Build();
    ComPtr<IQualityControl> quality;
    ASSERT_EQ(PinOf(filter, 1)->QueryInterface(IID_IQualityControl,
                                               reinterpret_cast<void**>(quality.ReleaseAndGetAddressOf())),
              S_OK);
    // Only the route of the message is checked, by counting arrivals, so its figures do not affect
    // the result.
    Quality q{Famine, 800, 1000, 0};
    EXPECT_EQ(quality->Notify(h->sink, q), S_OK);
    EXPECT_EQ(h->source->pin.qualityNotifications, 1);

    tarntest::FakeOutputPin& elsewhere = h->source->pin;
    ComPtr<IQualityControl> inputQuality;
    ASSERT_EQ(PinOf(filter, 0)->QueryInterface(IID_IQualityControl,
                                               reinterpret_cast<void**>(inputQuality.ReleaseAndGetAddressOf())),
              S_OK);
    FilterHarness other;
    ASSERT_EQ(inputQuality->SetSink(&other.source->pin), S_OK);
    EXPECT_EQ(quality->Notify(h->sink, q), S_OK);
    // Still 1 from the first message: once a sink is set, it receives the message in place of the
    // upstream pin and not in addition to it.
    EXPECT_EQ(elsewhere.qualityNotifications, 1);
    EXPECT_EQ(other.source->pin.qualityNotifications, 1);
    // The sink is cleared while its pin still exists. The second harness is destroyed at the end
    // of this body, before TearDown works on the filter again.
    inputQuality->SetSink(nullptr);
}

TEST_F(TransformTest, ControlSamplesBypassTransform)
{
    Build();
    ASSERT_EQ(h->Run(filter), S_OK);
    // A stream id other than media data marks the sample as control. It must reach the sink as the
    // very same object with its bytes not inverted.
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({1, 2}).StreamId(AM_STREAM_CONTROL)), S_OK);
    EXPECT_EQ(filter->transforms, 0);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(h->sink->pin.At(0).identity, h->source->pin.lastPushed);
    EXPECT_EQ(h->sink->pin.At(0).data, (std::vector<BYTE>{1, 2}));
}

// ---------------------------------------------------------------------------
// In-place transform filter
// ---------------------------------------------------------------------------

class InPlaceTest : public KitTest {
protected:
    // Source with its own allocator (read-only as asked) → filter → sink.
    void Build(bool modifiesData, bool readOnly)
    {
        filter = new MarkInPlace(modifiesData);
        hold = filter;
        h.emplace();
        h->Join(filter);
        // The allocator choice and its read-only flag are announced while the input connects, so
        // all three settings come before ConnectUpstream.
        h->source->pin.useOwnAllocator = true;
        h->source->pin.readOnly = readOnly;
        h->source->pin.wanted = ALLOCATOR_PROPERTIES{3, 256, 1, 0};
        ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
        ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    }
    // As in the other fixture, the filter is stopped before its pins are disconnected, and
    // everything is released before the base class counts objects.
    void TearDown() override
    {
        if (h && filter) {
            h->Stop(filter);
            FilterHarness::Disconnect(PinOf(filter, 0));
            FilterHarness::Disconnect(PinOf(filter, 1));
            filter->JoinFilterGraph(nullptr, nullptr);
        }
        hold.Reset();
        h.reset();
        KitTest::TearDown();
    }

    MarkInPlace* filter = nullptr;
    ComPtr<IBaseFilter> hold;
    std::optional<FilterHarness> h;
};

TEST_F(InPlaceTest, TypePassesThroughAndOutputWaitsForTheInput)
{
    filter = new MarkInPlace(false);
    hold = filter;
    h.emplace();
    EXPECT_EQ(std::u16string(filter->GetPin(0)->Name()), u"Input");
    EXPECT_EQ(std::u16string(filter->GetPin(1)->Name()), u"Output");
    EXPECT_EQ(h->ConnectDownstream(PinOf(filter, 1), &kVideo), E_UNEXPECTED);

    ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
    // The output offers exactly the input's type.
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(PinOf(filter, 1)->EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);
    AM_MEDIA_TYPE* got[2] = {};
    ULONG fetched = 0;
    // Two types are asked for although one is expected, so a second offer would show.
    EXPECT_EQ(types->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_TRUE(CMediaType(*got[0]) == kVideo);
    DeleteMediaType(got[0]);

    // A type the upstream pin refuses is not taken on the output.
    h->source->pin.accepted = {kVideo};
    // The output has no peer yet, so this refusal comes from asking the upstream pin across the
    // filter. In-place data has to suit both neighbours.
    EXPECT_EQ(PinOf(filter, 1)->QueryAccept(&kVideo32), S_FALSE);
    EXPECT_EQ(PinOf(filter, 1)->QueryAccept(&kVideo), S_OK);
    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    EXPECT_TRUE(filter->OutputPin()->CurrentMediaType() == kVideo);
    // With the output connected, the input asks the downstream pin.
    h->sink->pin.accepted = {kVideo};
    // The question now goes the other way: a type the sink would not take is refused at the input.
    EXPECT_EQ(PinOf(filter, 0)->QueryAccept(&kVideo32), S_FALSE);
}

// Given an input on RGB24 and a downstream pin that prefers RGB32, which the
// upstream pin can also give, expect the output to connect on RGB32 and the
// filter to ask the graph to reconnect its input with that type; when the
// graph cannot, the output falls back to the input's type.
TEST_F(InPlaceTest, OutputOnAnotherTypeHasTheInputReconnected)
{
    filter = new MarkInPlace(false);
    hold = filter;
    h.emplace();
    // The filter needs a graph here, because it asks the graph to reconnect its input.
    h->Join(filter);
    h->sink->pin.offered = {kVideo32};
    ASSERT_EQ(h->ConnectUpstream(PinOf(filter, 0), &kVideo), S_OK);
    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    EXPECT_TRUE(filter->OutputPin()->CurrentMediaType() == kVideo32);
    ASSERT_EQ(h->graph.reconnected.size(), 1u);
    EXPECT_EQ(h->graph.reconnected[0], PinOf(filter, 0));
    EXPECT_TRUE(*h->graph.reconnectTypes[0] == kVideo32);

    // Both ends are disconnected, so the next attempt negotiates from the start with a graph that
    // refuses reconnection.
    FilterHarness::Disconnect(PinOf(filter, 1));
    h->graph.reconnectResult = E_FAIL;
    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    // The sink still prefers RGB32, but without a reconnected input the two sides would differ, so
    // both must settle on RGB24.
    EXPECT_TRUE(filter->OutputPin()->CurrentMediaType() == kVideo);
    EXPECT_TRUE(h->sink->pin.CurrentMediaType() == kVideo);
}

struct AllocatorCase {
    const char* name;
    bool modifiesData;
    bool readOnly;
    // The expected outcome: true only when modifiesData and readOnly are both true.
    bool copied;
};

class InPlaceAllocatorTest : public InPlaceTest, public testing::WithParamInterface<AllocatorCase> {};

// Given the upstream buffers' read-only flag and whether the filter writes,
// expect the samples to pass in their own buffers (one allocator for both
// connections) unless a writing filter meets read-only buffers.
TEST_P(InPlaceAllocatorTest, SharesTheUpstreamAllocatorUnlessItMustCopy)
{
    const AllocatorCase& c = GetParam();
    Build(c.modifiesData, c.readOnly);
    IMemAllocator* upstream = h->source->pin.PeekAllocator();
    ASSERT_NE(upstream, nullptr);
    if (c.copied) {
        // A copy goes into buffers of a second allocator, which are writable whatever the upstream
        // flag says. When the allocator is shared, the flag is passed on as it was.
        EXPECT_NE(h->sink->pin.notifiedAllocator, upstream);
        EXPECT_FALSE(h->sink->pin.notifiedReadOnly);
    } else {
        EXPECT_EQ(h->sink->pin.notifiedAllocator, upstream);
        EXPECT_EQ(h->sink->pin.notifiedReadOnly, c.readOnly);
    }

    ASSERT_EQ(h->Run(filter), S_OK);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({1, 2, 3}).Times(5, 6).MediaTimes(1, 2)), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    tarntest::ReceivedSample r = h->sink->pin.At(0);
    EXPECT_EQ(r.buffer == h->source->pin.lastPushedBuffer, !c.copied);
    // The second byte is 0x55 after a writing filter and stays 2 after a reading one, while its
    // neighbours do not change. The cast is needed because the conditional yields an int, which a
    // braced list of BYTE would reject as narrowing.
    EXPECT_EQ(r.data, (std::vector<BYTE>{1, static_cast<BYTE>(c.modifiesData ? 0x55 : 2), 3}));
    EXPECT_EQ(r.start, 5);
    EXPECT_EQ(r.stop, 6);
    EXPECT_EQ(r.mediaStart, 1);
    EXPECT_EQ(filter->transforms, 1);
}

// The four cases cover every combination of the two flags. Only the last, a writing filter on
// read-only buffers, requires a copy.
INSTANTIATE_TEST_SUITE_P(Kit, InPlaceAllocatorTest,
                         testing::Values(AllocatorCase{"ReadsWritableBuffers", false, false, false},
                                         AllocatorCase{"ReadsReadOnlyBuffers", false, true, false},
                                         AllocatorCase{"WritesWritableBuffers", true, false, false},
                                         AllocatorCase{"WritesReadOnlyBuffers", true, true, true}),
                         [](const testing::TestParamInfo<AllocatorCase>& p) {
                             return std::string(p.param.name);
                         });

// Given a running graph whose downstream side leaves and comes back (both
// ends of the output's connection are disconnected, then reconnected), expect
// the upstream allocator to stay committed all along, whether the filter
// shares it or copies out of it, so the source can keep streaming.
TEST_P(InPlaceAllocatorTest, DownstreamLeavingWhileRunningKeepsTheUpstreamStreaming)
{
    const AllocatorCase& c = GetParam();
    Build(c.modifiesData, c.readOnly);
    // The connection is broken and remade while the graph runs, so both of its ends must permit
    // changes while active.
    filter->InPlaceOutputPin()->SetReconnectWhenActive(true);
    h->sink->pin.SetReconnectWhenActive(true);
    ASSERT_EQ(h->Run(filter), S_OK);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({1})), S_OK);

    FilterHarness::Disconnect(PinOf(filter, 1));
    ASSERT_FALSE(filter->InPlaceOutputPin()->IsConnected());
    IMemAllocator* upstream = h->source->pin.PeekAllocator();
    ComPtr<IMediaSample> buffer;
    // A buffer can be had only from a committed allocator, so success shows that losing the
    // downstream side did not decommit the upstream one. The buffer is returned at once so that it
    // is not missing from later pushes.
    EXPECT_EQ(upstream->GetBuffer(buffer.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
    buffer.Reset();

    ASSERT_EQ(h->ConnectDownstream(PinOf(filter, 1)), S_OK);
    // Reconnecting must reach the same choice as before: the upstream allocator again when
    // sharing, a separate one when copying.
    EXPECT_EQ(h->sink->pin.notifiedAllocator == upstream, !c.copied);
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({2})), S_OK);
    ASSERT_EQ(h->sink->pin.Count(), 2u);
    // The first byte is checked because the filter leaves it alone, so one expectation serves all
    // four cases.
    EXPECT_EQ(h->sink->pin.At(1).data[0], 2);
}

TEST_F(InPlaceTest, DroppedSampleRaisesQualityChangeOncePerPause)
{
    Build(false, false);
    const BYTE drop = MarkInPlace::kDropMarker;
    ASSERT_EQ(h->Run(filter), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->sink->pin.Count(), 0u);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 1);

    // Two drops before this raised one event. Pausing and running again permits one more, and so
    // does the full stop further down, which gives three in all.
    ASSERT_EQ(h->Pause(filter), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 2);

    ASSERT_EQ(h->Stop(filter), S_OK);
    ASSERT_EQ(h->Run(filter), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({drop})), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Data({1})), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_QUALITY_CHANGE), 3);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    // Dropped samples pass through Transform too: two before the pause, one after it, and two
    // after the stop make five.
    EXPECT_EQ(filter->transforms, 5);
}

TEST_F(InPlaceTest, ControlSamplesBypassTransform)
{
    Build(true, false);
    ASSERT_EQ(h->Run(filter), S_OK);
    // The first byte would have the sample dropped and the second would be overwritten if
    // Transform saw it. Arriving whole shows that it was bypassed.
    ASSERT_EQ(h->source->Push(PushedSample{}.Data({MarkInPlace::kDropMarker, 2}).StreamId(AM_STREAM_CONTROL)), S_OK);
    EXPECT_EQ(filter->transforms, 0);
    ASSERT_EQ(h->sink->pin.Count(), 1u);
    EXPECT_EQ(h->sink->pin.At(0).data, (std::vector<BYTE>{MarkInPlace::kDropMarker, 2}));
}

TEST_F(InPlaceTest, SamplesAndBuffersAllComeBack)
{
    Build(true, true);  // copies: two allocators in play
    ASSERT_EQ(h->Run(filter), S_OK);
    // More samples than the upstream allocator's three buffers, so a buffer that failed to come
    // back would soon leave the pushes without one.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(h->source->Push(PushedSample{}.Data({1, 2, 3})), S_OK) << i;
    EXPECT_EQ(h->sink->pin.Count(), 10u);

    // Every buffer of both allocators is free again.
    auto freeCount = [](IMemAllocator* alloc) {
        ComPtr<IMemAllocatorCallbackTemp> counting;
        alloc->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void**>(counting.ReleaseAndGetAddressOf()));
        // Stays -1 if the allocator does not offer the counting interface. The comparison with the
        // total then fails, so the check cannot pass without a real count.
        LONG n = -1;
        if (counting)
            counting->GetFreeCount(&n);
        ALLOCATOR_PROPERTIES props{};
        alloc->GetProperties(&props);
        // The number of free buffers beside the total number; equal values mean that nobody still
        // holds one.
        return std::pair<LONG, LONG>(n, props.cBuffers);
    };
    auto up = freeCount(h->source->pin.PeekAllocator());
    EXPECT_EQ(up.first, up.second);
    // The filter copies in this setup, so its output has an allocator separate from the source's,
    // and both are checked.
    auto down = freeCount(filter->OutputPin()->PeekAllocator());
    EXPECT_EQ(down.first, down.second);
}

}  // namespace
