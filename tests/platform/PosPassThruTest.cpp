// The kit's position pass-through (CPosPassThru, CRendererPosPassThru,
// CreatePosPassThru) and rendered input pin (CRenderedInputPin), between a
// harness source and a harness graph.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/kit/PosPassThru.h"
#include "platform/kit/RenderedInputPin.h"
#include "tests/support/FilterHarness.h"

namespace {

// An upstream output pin that answers IMediaSeeking itself, in media time or
// in frames of 25 a second.
class SeekingPin : public CBaseOutputPin, public IMediaSeeking {
public:
    SeekingPin(CBaseFilter* filter, CCritSec* lock) : CBaseOutputPin(NAME("seeking pin"), filter, lock, nullptr, u"Out")
    {
    }
    // The class has two IUnknown bases, one through the pin and one through IMediaSeeking. The
    // macro supplies one set of AddRef, Release and QueryInterface for both, and QueryInterface
    // ends up in NonDelegatingQueryInterface below.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The base pin does not know about the seeking interface, so it is answered here first.
        // The pass-through finds its upstream by asking the connected peer for this interface. The
        // cast picks the right base of the two.
        if (riid == IID_IMediaSeeking)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    // One type is offered, at index 0. Any other index ends the enumeration.
    HRESULT GetMediaType(int i, CMediaType* pmt) override
    {
        if (i != 0)
            return VFW_S_NO_MORE_ITEMS;
        *pmt = tarntest::MakeMediaType(MEDIATYPE_Stream);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override
    {
        // One buffer of 16 bytes, alignment 1, no prefix. No test sends a sample through this pin;
        // the numbers just let the allocator negotiation of Connect succeed.
        ALLOCATOR_PROPERTIES want{1, 16, 1, 0}, actual{};
        return alloc->SetProperties(&want, &actual);
    }

    // 1 frame = 400,000 units.
    LONGLONG ToFormat(LONGLONG media) const { return frames ? media / 400000 : media; }
    // Seeking backwards is left out on purpose: the tests expect CanSeekBackward to give OAFALSE
    // because this bit is missing.
    STDMETHODIMP GetCapabilities(DWORD* caps) override
    {
        *caps = AM_SEEKING_CanSeekForwards | AM_SEEKING_CanGetDuration;
        return S_OK;
    }
    STDMETHODIMP CheckCapabilities(DWORD*) override { return S_OK; }
    STDMETHODIMP IsFormatSupported(const GUID*) override { return S_OK; }
    STDMETHODIMP QueryPreferredFormat(GUID* f) override
    {
        *f = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    // Follows the same flag as ToFormat, so the format reported here is the unit of the times that
    // the getters return.
    STDMETHODIMP GetTimeFormat(GUID* f) override
    {
        *f = frames ? TIME_FORMAT_FRAME : TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return S_OK; }
    STDMETHODIMP SetTimeFormat(const GUID* f) override
    {
        // Any format other than frames selects media time.
        frames = *f == TIME_FORMAT_FRAME;
        return S_OK;
    }
    STDMETHODIMP GetDuration(LONGLONG* d) override
    {
        *d = ToFormat(duration);
        return S_OK;
    }
    STDMETHODIMP GetStopPosition(LONGLONG* s) override
    {
        *s = ToFormat(stop);
        return S_OK;
    }
    STDMETHODIMP GetCurrentPosition(LONGLONG* c) override
    {
        *c = ToFormat(current);
        return S_OK;
    }
    STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                   const GUID* sourceFormat) override
    {
        // Counted so that a test can tell whether the pass-through asked the upstream pin to
        // convert.
        ++conversions;
        // Converts by way of media time: 60 frames become 24,000,000 units. Going to frames
        // truncates, so 7,000,000 units become 17, not 17.5. Both format pointers are read, so a
        // caller must name both formats.
        bool fromFrames = *sourceFormat == TIME_FORMAT_FRAME, toFrames = *targetFormat == TIME_FORMAT_FRAME;
        LONGLONG media = fromFrames ? source * 400000 : source;
        *target = toFrames ? media / 400000 : media;
        return S_OK;
    }
    // Records the request instead of moving: current and stop keep their values, so later reads
    // are not affected by a seek. A side with a null pointer or no positioning bits leaves its
    // last recorded value alone.
    STDMETHODIMP SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override
    {
        // Stored in the current format's units, as given.
        if (c && (cf & AM_SEEKING_PositioningBitsMask))
            lastCurrent = *c;
        if (s && (sf & AM_SEEKING_PositioningBitsMask))
            lastStop = *s;
        ++seeks;
        return S_OK;
    }
    STDMETHODIMP GetPositions(LONGLONG* c, LONGLONG* s) override
    {
        *c = ToFormat(current);
        *s = ToFormat(stop);
        return S_OK;
    }
    STDMETHODIMP GetAvailable(LONGLONG* e, LONGLONG* l) override
    {
        *e = 0;
        *l = ToFormat(duration);
        return S_OK;
    }
    STDMETHODIMP SetRate(double r) override
    {
        rate = r;
        return S_OK;
    }
    STDMETHODIMP GetRate(double* r) override
    {
        *r = rate;
        return S_OK;
    }
    // 4,000,000 units are 0.4 s, or 10 frames.
    STDMETHODIMP GetPreroll(LONGLONG* p) override
    {
        *p = ToFormat(4000000);
        return S_OK;
    }

    // Tests flip this directly to change the unit of all reported times at once. The fields below
    // stay in media time.
    bool frames = false;
    LONGLONG duration = 100000000;  // 10 s
    // 8 s, or 200 frames; the current position below is 2 s, or 50 frames. Duration, stop and
    // current all differ, so a getter that forwards to the wrong method shows up.
    LONGLONG stop = 80000000;
    LONGLONG current = 20000000;
    // -1 means no seek has been recorded; the tests do not seek to it.
    LONGLONG lastCurrent = -1, lastStop = -1;
    double rate = 1.0;
    int seeks = 0, conversions = 0;
};

// The smallest filter that can own a SeekingPin. Its pin is a member, so it lives as long as the
// filter does.
class SeekingSource : public CBaseFilter {
public:
    SeekingSource() : CBaseFilter(NAME("seeking source"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
    // Declared before the pin, which is given its address, so the lock is constructed first and
    // destroyed after the pin.
    CCritSec lock;
    SeekingPin pin;
};

// Connects a SeekingPin to the harness sink and puts a pass-through on the sink pin. A call on
// seeking or position then goes through the pass-through to the sink's peer, where the tests can
// read what arrived in source->pin.
class PosPassThruTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = new SeekingSource;
        // A base-class filter starts with a reference count of zero. This reference is the
        // fixture's own and is given back in TearDown.
        source->AddRef();
        ASSERT_EQ(source->pin.Connect(&h.sink->pin, nullptr), S_OK);
        ASSERT_EQ(CreatePosPassThru(nullptr, FALSE, &h.sink->pin, passThru.ReleaseAndGetAddressOf()), S_OK);
        passThru->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf()));
        passThru->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(position.ReleaseAndGetAddressOf()));
        // The results of the two queries above are not looked at; a failed one shows here as an
        // empty pointer.
        ASSERT_TRUE(seeking && position);
    }
    void TearDown() override
    {
        // The interfaces and the pass-through go first, while the pin they were created on still
        // exists. The connection is undone next, since connected pins hold references to each
        // other, and then the fixture's reference to the source goes.
        seeking.Reset();
        position.Reset();
        passThru.Reset();
        tarntest::FilterHarness::Disconnect(&source->pin);
        source->Release();
    }

    tarntest::FilterHarness h;
    SeekingSource* source = nullptr;
    ComPtr<IUnknown> passThru;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaPosition> position;
};

// The upstream is in media time here, so values must come through unchanged in both directions.
TEST_F(PosPassThruTest, SeekingGoesToTheUpstreamPin)
{
    LONGLONG value = 0;
    ASSERT_EQ(seeking->GetDuration(&value), S_OK);
    EXPECT_EQ(value, 100000000);
    ASSERT_EQ(seeking->GetCurrentPosition(&value), S_OK);
    EXPECT_EQ(value, 20000000);
    LONGLONG current = 30000000, stop = 50000000;
    ASSERT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
              S_OK);
    EXPECT_EQ(source->pin.lastCurrent, 30000000);
    EXPECT_EQ(source->pin.lastStop, 50000000);
    ASSERT_EQ(seeking->SetRate(2.0), S_OK);
    double rate = 0;
    ASSERT_EQ(seeking->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    DWORD caps = 0;
    ASSERT_EQ(seeking->GetCapabilities(&caps), S_OK);
    // Compared for equality, so the pass-through may neither add nor drop a capability.
    EXPECT_EQ(caps, static_cast<DWORD>(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanGetDuration));
}

TEST_F(PosPassThruTest, PositionsAreInSecondsWhateverTheUpstreamFormat)
{
    // The same expectations in seconds must hold for both upstream units, while the recorded seek
    // positions differ.
    for (bool frames : {false, true}) {
        SCOPED_TRACE(frames ? "frames" : "media time");
        source->pin.frames = frames;
        REFTIME t = 0;
        ASSERT_EQ(position->get_Duration(&t), S_OK);
        EXPECT_DOUBLE_EQ(t, 10.0);
        ASSERT_EQ(position->get_StopTime(&t), S_OK);
        EXPECT_DOUBLE_EQ(t, 8.0);
        ASSERT_EQ(position->get_CurrentPosition(&t), S_OK);
        EXPECT_DOUBLE_EQ(t, 2.0);
        ASSERT_EQ(position->get_PrerollTime(&t), S_OK);
        EXPECT_DOUBLE_EQ(t, 0.4);
        ASSERT_EQ(position->put_CurrentPosition(2.4), S_OK);
        // 2.4 s are 24,000,000 units, and 24,000,000 / 400,000 = 60 frames. In the same way the
        // 4.0 s below become 40,000,000 units or 100 frames.
        EXPECT_EQ(source->pin.lastCurrent, frames ? 60 : 24000000);
        ASSERT_EQ(position->put_StopTime(4.0), S_OK);
        EXPECT_EQ(source->pin.lastStop, frames ? 100 : 40000000);
    }
    // The counter grows only in the pin's ConvertTimeFormat, so a pass-through that did the frame
    // arithmetic itself would fail here.
    EXPECT_GT(source->pin.conversions, 0);
    LONG can = 0;
    ASSERT_EQ(position->CanSeekForward(&can), S_OK);
    // OATRUE is -1, the automation boolean, so a plain 1 would not pass.
    EXPECT_EQ(can, OATRUE);
    ASSERT_EQ(position->CanSeekBackward(&can), S_OK);
    EXPECT_EQ(can, OAFALSE);
    // A rate of zero is refused, while 0.5 below reaches the upstream pin and reads back.
    EXPECT_EQ(position->put_Rate(0.0), E_INVALIDARG);
    ASSERT_EQ(position->put_Rate(0.5), S_OK);
    double rate = 0;
    ASSERT_EQ(position->get_Rate(&rate), S_OK);
    EXPECT_EQ(rate, 0.5);
    EXPECT_EQ(position->put_PrerollTime(1.0), E_NOTIMPL);
    EXPECT_EQ(position->get_Duration(nullptr), E_POINTER);
    // Huge or meaningless seconds saturate instead of overflowing.
    source->pin.frames = false;
    // 1e300 s is far beyond a 64-bit count of 100 ns units, and converting such a double, or a
    // NaN, to an integer is undefined in C++. The range must therefore be checked before the cast:
    // too large gives MAX_TIME, NaN gives 0.
    ASSERT_EQ(position->put_CurrentPosition(1e300), S_OK);
    EXPECT_EQ(source->pin.lastCurrent, MAX_TIME);
    ASSERT_EQ(position->put_CurrentPosition(std::nan("")), S_OK);
    EXPECT_EQ(source->pin.lastCurrent, 0);
}

// One pass-through lives through three peers: none, one without seeking, and the first one again.
// It has to look up the sink's current peer for each call, since a kept pointer would answer for a
// pin that is gone.
TEST_F(PosPassThruTest, NothingUpstreamIsCachedAcrossConnections)
{
    ComPtr<IPin> peer;
    tarntest::FilterHarness::Disconnect(&source->pin);
    LONGLONG value = 0;
    EXPECT_EQ(seeking->GetDuration(&value), VFW_E_NOT_CONNECTED);
    REFTIME t = 0;
    EXPECT_EQ(position->get_Duration(&t), VFW_E_NOT_CONNECTED);
    // A peer that cannot seek.
    h.source->pin.offered = {tarntest::MakeMediaType(MEDIATYPE_Stream)};
    ASSERT_EQ(h.ConnectUpstream(&h.sink->pin), S_OK);
    // Connected but unable to seek is a different error from not connected.
    EXPECT_EQ(seeking->GetDuration(&value), E_NOTIMPL);
    tarntest::FilterHarness::Disconnect(&h.sink->pin);
    ASSERT_EQ(source->pin.Connect(&h.sink->pin, nullptr), S_OK);
    ASSERT_EQ(seeking->GetDuration(&value), S_OK);
    EXPECT_EQ(value, 100000000);
}

// IMediaPosition derives from IDispatch, so the interface must be there, but it offers no type
// information and no calls by name.
TEST_F(PosPassThruTest, DispatchIsNotScripted)
{
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(passThru->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.ReleaseAndGetAddressOf())),
              S_OK);
    // Starts at a non-zero value so that the check for 0 proves the call wrote to it.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dispatch->Invoke(0, GUID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(dispatch->GetIDsOfNames(GUID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);
}

TEST(CreatePosPassThru, ChecksItsArgumentsAndAggregates)
{
    tarntest::FilterHarness h;
    // A non-null dummy that is never dereferenced. The null check below then proves that a failing
    // call clears the result.
    IUnknown* result = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CreatePosPassThru(nullptr, FALSE, &h.sink->pin, nullptr), E_POINTER);
    EXPECT_EQ(CreatePosPassThru(nullptr, FALSE, nullptr, &result), E_POINTER);
    EXPECT_EQ(result, nullptr);

    // Inside an outer object, interfaces count on the outer one.
    struct Outer : IUnknown {
        // Refuses all interfaces, so the one found below must come from the inner object itself.
        STDMETHODIMP QueryInterface(REFIID, void** ppv) override
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // The object is on the stack, so Release just counts and does not delete. The count starts
        // at 1 for the test's own reference.
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        ULONG refs = 1;
        virtual ~Outer() = default;
    } outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(CreatePosPassThru(&outer, TRUE, &h.sink->pin, &inner), S_OK);
    IMediaSeeking* s = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s)), S_OK);
    // The query through the inner object added its reference to the outer one: 1 became 2, and
    // releasing the interface brings it back to 1.
    EXPECT_EQ(outer.refs, 2u);
    s->Release();
    EXPECT_EQ(outer.refs, 1u);
    // This pointer has the inner object's own count, so releasing it ends the inner object and
    // leaves the outer count alone.
    inner->Release();
}

TEST_F(PosPassThruTest, ARendererAnswersFromTheLastSampleItTook)
{
    HRESULT hr = S_OK;
    auto* renderer = new CRendererPosPassThru(nullptr, nullptr, &hr, &h.sink->pin);
    // The object starts with no references and has no outer one, so the test takes one on the
    // object's own count and gives it back on the last line.
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    LONGLONG now = 0;
    ASSERT_EQ(renderer->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 20000000) << "nothing rendered yet: upstream's position";
    ASSERT_EQ(renderer->RegisterMediaTime(7000000, 7400000), S_OK);
    ASSERT_EQ(renderer->GetCurrentPosition(&now), S_OK);
    // The start of the sample's 7,000,000 to 7,400,000 range is the position, and it takes
    // precedence over the upstream's 20,000,000.
    EXPECT_EQ(now, 7000000);
    source->pin.frames = true;
    ASSERT_EQ(renderer->GetCurrentPosition(&now), S_OK);
    // 7,000,000 / 400,000 = 17.5, truncated to 17 by the upstream's conversion.
    EXPECT_EQ(now, 17) << "in the upstream's frames";
    source->pin.frames = false;
    REFTIME t = 0;
    ASSERT_EQ(renderer->get_CurrentPosition(&t), S_OK);
    // 7,000,000 units are 0.7 s. Upstream is back in media time, so no rounding to whole frames
    // comes in.
    EXPECT_DOUBLE_EQ(t, 0.7);
    ASSERT_EQ(renderer->EOS(), S_OK);
    ASSERT_EQ(renderer->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 80000000) << "at the end: the stop position";
    ASSERT_EQ(renderer->ResetMediaTime(), S_OK);
    LONGLONG start = 0;
    // The reset forgets the registered sample, so there is no media time to give.
    EXPECT_EQ(renderer->GetMediaTime(&start, nullptr), E_FAIL);
    EXPECT_EQ(renderer->RegisterMediaTime(nullptr), E_POINTER);
    // A count of zero shows that the test's reference was the last one.
    EXPECT_EQ(renderer->NonDelegatingRelease(), 0u);
}

// ---- CRenderedInputPin ----------------------------------------------------------------

class RendererPin : public CRenderedInputPin {
public:
    RendererPin(CBaseFilter* filter, CCritSec* lock) : CRenderedInputPin(NAME("rendered pin"), filter, lock, nullptr, u"In")
    {
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};

// A filter with one rendered input pin, enough to take the pin through stop, pause and run.
class Renderer : public CBaseFilter {
public:
    Renderer() : CBaseFilter(NAME("renderer"), nullptr, &lock, GUID_NULL), pin(this, &lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
    CCritSec lock;
    RendererPin pin;
};

TEST(RenderedInputPin, EndOfStreamCompletesOncePerRun)
{
    tarntest::FilterHarness h;
    auto* renderer = new Renderer;
    renderer->AddRef();
    // The pin reports completion to the graph its filter has joined. The harness graph records
    // those events, so CountEvents can follow them.
    h.Join(renderer);
    h.source->pin.offered = {tarntest::MakeMediaType(MEDIATYPE_Stream)};
    ASSERT_EQ(h.ConnectUpstream(&renderer->pin), S_OK);

    // A stopped filter does not take the end of the stream. If it were kept, the count of 0 while
    // paused and of 1 after Run would not prove what they do.
    EXPECT_NE(renderer->pin.EndOfStream(), S_OK) << "stopped";
    ASSERT_EQ(renderer->Pause(), S_OK);
    ASSERT_EQ(renderer->pin.EndOfStream(), S_OK);
    EXPECT_TRUE(renderer->pin.IsAtEndOfStream());
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 0) << "paused: kept for the run";
    // Run delivers the completion kept from the pause, with no further EndOfStream call.
    ASSERT_EQ(renderer->Run(0), S_OK);
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 1);
    {
        // Guards the event list while it is read directly. The block ends the lock before the test
        // calls into the filter and the graph again.
        std::lock_guard<std::mutex> lock(h.graph.mutex);
        EXPECT_EQ(h.graph.events.back().param1, S_OK);
        // The event carries the filter as an IBaseFilter pointer. The filter has several bases, so
        // the cast matters: another base's address could differ.
        EXPECT_EQ(h.graph.events.back().param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(renderer)));
    }
    ASSERT_EQ(renderer->pin.EndOfStream(), S_OK);
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 1) << "once";
    // A flush starts the stream over.
    ASSERT_EQ(renderer->pin.BeginFlush(), S_OK);
    ASSERT_EQ(renderer->pin.EndFlush(), S_OK);
    // The flush clears the end-of-stream state together with the record that completion was sent,
    // so the next EndOfStream counts again.
    EXPECT_FALSE(renderer->pin.IsAtEndOfStream());
    ASSERT_EQ(renderer->pin.EndOfStream(), S_OK);
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 2) << "running: at once";
    // So does a new activation.
    ASSERT_EQ(renderer->Stop(), S_OK);
    ASSERT_EQ(renderer->Run(0), S_OK);
    // Still 2: stopping and running again must not repeat the old completion. It takes a new
    // EndOfStream to reach 3.
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 2);
    ASSERT_EQ(renderer->pin.EndOfStream(), S_OK);
    EXPECT_EQ(h.graph.CountEvents(EC_COMPLETE), 3);

    // Pins refuse to disconnect while their filter is active, so the filter is stopped first. It
    // then leaves the graph, and the last release frees it.
    ASSERT_EQ(renderer->Stop(), S_OK);
    tarntest::FilterHarness::Disconnect(&renderer->pin);
    renderer->JoinFilterGraph(nullptr, nullptr);
    renderer->Release();
}

}  // namespace
