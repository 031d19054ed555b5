// The renderer kit (CBaseRenderer, CRendererInputPin) driven through the
// harness source and a clock the test steps by hand: samples wait for their
// time, pause holds them, stop, flush and disconnection let them go, end of
// stream completes at the last sample's stop time. Also the kit's pins
// connected while their filters run: they stream at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/com/Com.h"
#include "platform/kit/Renderer.h"
#include "tests/support/FilterHarness.h"

using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PushedSample;

namespace {

const CMediaType kVideo = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3, 4});

// A reference clock whose time moves only when the test says. Advise requests
// are recorded so a test can wait until the renderer has asked for one.
class ManualClock : public IReferenceClock {
public:
    virtual ~ManualClock() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
            *ppv = static_cast<IReferenceClock*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        *pTime = now;
        return S_OK;
    }
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* cookie) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            REFERENCE_TIME due = baseTime + streamTime;
            asked.push_back(due);
            *cookie = next++;
            if (due <= now)
                SetEvent(reinterpret_cast<HANDLE>(hEvent));
            else
                pending[*cookie] = {due, reinterpret_cast<HANDLE>(hEvent)};
        }
        changed.notify_all();
        return S_OK;
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Unadvise(DWORD_PTR cookie) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.erase(cookie);
        return S_OK;
    }

    void Advance(REFERENCE_TIME to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = to;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.due <= now) {
                SetEvent(it->second.event);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Waits until the n-th advise has been asked for; its due time.
    REFERENCE_TIME WaitForAdvise(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return asked.size() >= n; });
        return asked[n - 1];
    }
    size_t AdviseCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }

private:
    struct Pending {
        REFERENCE_TIME due;
        HANDLE event;
    };
    std::atomic<ULONG> refs{1};
    std::mutex mutex;
    std::condition_variable changed;
    REFERENCE_TIME now = 0;
    DWORD_PTR next = 1;
    std::map<DWORD_PTR, Pending> pending;
    std::vector<REFERENCE_TIME> asked;
};

// Records each sample's start time and the clock's time when it rendered.
class TestRenderer : public CBaseRenderer {
public:
    explicit TestRenderer(HRESULT* phr) : CBaseRenderer(GUID_NULL, NAME("test renderer"), nullptr, phr) {}

    HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt->IsPartiallySpecified() ? S_FALSE : S_OK; }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        REFERENCE_TIME start = 0, stop = 0, now = 0;
        sample->GetTime(&start, &stop);
        if (m_pClock)
            m_pClock->GetTime(&now);
        std::lock_guard<std::mutex> lock(mutex);
        rendered.push_back({start, now});
        return S_OK;
    }
    size_t RenderedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rendered.size();
    }

    struct Rendered {
        REFERENCE_TIME start;
        REFERENCE_TIME clockTime;
    };
    std::mutex mutex;
    std::vector<Rendered> rendered;
};

class RendererTest : public testing::Test {
protected:
    void SetUp() override
    {
        objectsAtStart = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        renderer = new TestRenderer(&hr);
        renderer->AddRef();
        ASSERT_EQ(hr, S_OK);
        h.emplace();
        h->Join(renderer);
        ASSERT_EQ(renderer->SetSyncSource(&clock), S_OK);
        ASSERT_EQ(h->source->SetSyncSource(&clock), S_OK);
    }
    void TearDown() override
    {
        h->Stop(renderer);
        FilterHarness::Disconnect(renderer->GetPin(0));
        renderer->SetSyncSource(nullptr);
        renderer->JoinFilterGraph(nullptr, nullptr);
        h.reset();
        renderer->Release();
        EXPECT_EQ(CBaseObject::ObjectsActive(), objectsAtStart);
    }

    IPin* In() { return renderer->GetPin(0); }
    // Pushes on a thread of its own, as an upstream streaming thread does.
    std::thread PushAsync(PushedSample what, HRESULT* result)
    {
        return std::thread([this, what, result] { *result = h->source->Push(what); });
    }

    LONG objectsAtStart = 0;
    ManualClock clock;
    TestRenderer* renderer = nullptr;
    std::optional<FilterHarness> h;
};

// Given a running renderer whose run started at 1000, a sample [500, 600)
// asks the clock for 1500 and renders only once the clock is there.
TEST_F(RendererTest, SamplesWaitForTheirStartTimeOnTheClock)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    clock.Advance(900);
    ASSERT_EQ(h->Run(renderer, 1000), S_OK);

    HRESULT pushed = E_FAIL;
    std::thread pusher = PushAsync(PushedSample{}.Times(500, 600), &pushed);
    EXPECT_EQ(clock.WaitForAdvise(1), 1500);
    EXPECT_EQ(renderer->RenderedCount(), 0u);
    clock.Advance(1499);  // not yet
    clock.Advance(1500);
    pusher.join();
    EXPECT_EQ(pushed, S_OK);
    ASSERT_EQ(renderer->RenderedCount(), 1u);
    EXPECT_EQ(renderer->rendered[0].clockTime, 1500);

    // A sample whose time has passed, and one without times, render at once.
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(100, 200)), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}), S_OK);
    EXPECT_EQ(renderer->RenderedCount(), 3u);
    EXPECT_EQ(clock.AdviseCount(), 1u);
}

TEST_F(RendererTest, WithoutAClockSamplesRenderAtOnce)
{
    ASSERT_EQ(renderer->SetSyncSource(nullptr), S_OK);
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(h->Run(renderer, 1000), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(1000000000, 1000000001)), S_OK);
    EXPECT_EQ(renderer->RenderedCount(), 1u);
    EXPECT_EQ(clock.AdviseCount(), 0u);
}

// A paused renderer is not cued until a sample comes; the sample waits for
// Run and is then scheduled against the run's start.
TEST_F(RendererTest, PauseHoldsTheSampleUntilRun)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(h->sink->Pause(), S_OK);
    EXPECT_EQ(renderer->Pause(), S_FALSE);
    ASSERT_EQ(h->source->Pause(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(renderer->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);

    HRESULT pushed = E_FAIL;
    std::thread pusher = PushAsync(PushedSample{}.Times(0, 10), &pushed);
    EXPECT_EQ(renderer->GetState(INFINITE, &state), S_OK);  // cued by the sample
    EXPECT_EQ(renderer->RenderedCount(), 0u);
    clock.Advance(5000);
    ASSERT_EQ(renderer->Run(2000), S_OK);
    pusher.join();
    EXPECT_EQ(pushed, S_OK);
    ASSERT_EQ(renderer->RenderedCount(), 1u);
    EXPECT_EQ(renderer->rendered[0].start, 0);
}

// Whatever lets a waiting sample go, its Receive returns and nothing renders.
struct ReleaseCase {
    const char* name;
    void (*release)(TestRenderer* renderer, FilterHarness& h);
    HRESULT expected;
};

const ReleaseCase kReleaseCases[] = {
    {"Stop", [](TestRenderer* r, FilterHarness&) { EXPECT_EQ(r->Stop(), S_OK); }, VFW_E_WRONG_STATE},
    {"Flush",
     [](TestRenderer* r, FilterHarness&) {
         EXPECT_EQ(r->GetPin(0)->BeginFlush(), S_OK);
         EXPECT_EQ(r->GetPin(0)->EndFlush(), S_OK);
     },
     S_FALSE},
    {"Disconnect",
     [](TestRenderer* r, FilterHarness&) {
         r->GetPin(0)->SetReconnectWhenActive(true);
         EXPECT_EQ(r->GetPin(0)->Disconnect(), S_OK);
     },
     S_FALSE},
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class RendererReleaseTest : public RendererTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(RendererReleaseTest, AWaitingSampleIsLetGoAndNotRendered)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(h->Run(renderer, 0), S_OK);
    HRESULT pushed = E_FAIL;
    std::thread pusher = PushAsync(PushedSample{}.Times(1000, 2000), &pushed);
    clock.WaitForAdvise(1);
    GetParam().release(renderer, *h);
    pusher.join();
    EXPECT_EQ(pushed, GetParam().expected);
    EXPECT_EQ(renderer->RenderedCount(), 0u);
    clock.Advance(5000);
    EXPECT_EQ(renderer->RenderedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Releases, RendererReleaseTest, testing::ValuesIn(kReleaseCases),
                         [](const testing::TestParamInfo<ReleaseCase>& param) { return param.param.name; });

// End of stream completes once the last sample's stop time has come; one
// that comes while paused completes at Run; a flush forgets it.
TEST_F(RendererTest, EndOfStreamCompletesAtTheLastSampleStopTime)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(h->Run(renderer, 0), S_OK);
    clock.Advance(100);
    ASSERT_EQ(h->source->Push(PushedSample{}.Times(100, 300)), S_OK);

    HRESULT ended = E_FAIL;
    std::thread eos([&] { ended = h->source->pin.DeliverEndOfStream(); });
    EXPECT_EQ(clock.WaitForAdvise(1), 300);
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 0);
    clock.Advance(300);
    eos.join();
    EXPECT_EQ(ended, S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 1);
    EXPECT_EQ(In()->EndOfStream(), S_OK);  // a second end changes nothing
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 1);
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(400, 500)), VFW_E_SAMPLE_REJECTED_EOS);

    // Paused: the end waits for Run.
    ASSERT_EQ(h->Stop(renderer), S_OK);
    ASSERT_EQ(h->Pause(renderer), S_OK);
    EXPECT_EQ(In()->EndOfStream(), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 1);
    ASSERT_EQ(h->Run(renderer, 0), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 2);

    // A flush forgets an end that has not completed yet.
    ASSERT_EQ(h->Stop(renderer), S_OK);
    ASSERT_EQ(h->Pause(renderer), S_OK);
    EXPECT_EQ(In()->EndOfStream(), S_OK);
    EXPECT_EQ(In()->BeginFlush(), S_OK);
    EXPECT_EQ(In()->EndFlush(), S_OK);
    ASSERT_EQ(h->Run(renderer, 0), S_OK);
    EXPECT_EQ(h->graph.CountEvents(EC_COMPLETE), 2);
}

// Given a source and a renderer both running and both allowing reconnection
// while active, a connection made now streams at once: the source's new
// allocator is committed and the renderer's pin takes samples.
TEST_F(RendererTest, PinsConnectedWhileRunningStreamAtOnce)
{
    ASSERT_EQ(h->Run(renderer, 0), S_OK);
    h->source->pin.SetReconnectWhenActive(true);
    renderer->GetPin(0)->SetReconnectWhenActive(true);
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}), S_OK);
    EXPECT_EQ(renderer->RenderedCount(), 1u);

    // Broken and made again while running: streaming goes on.
    FilterHarness::Disconnect(In());
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    EXPECT_EQ(h->source->Push(PushedSample{}), S_OK);
    EXPECT_EQ(renderer->RenderedCount(), 2u);
}

// Seeking queries on the renderer reach its position object, which knows
// the last rendered sample's time; a type a sample carries becomes the
// connection type.
TEST_F(RendererTest, PositionAndCarriedTypeFollowTheSamples)
{
    ASSERT_EQ(h->ConnectUpstream(In(), &kVideo), S_OK);
    ASSERT_EQ(renderer->SetSyncSource(nullptr), S_OK);
    ASSERT_EQ(h->Run(renderer, 0), S_OK);

    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(renderer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking.ReleaseAndGetAddressOf())),
              S_OK);
    ComPtr<IBaseFilter> back;
    EXPECT_EQ(seeking->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(back.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(back.Get(), static_cast<IBaseFilter*>(renderer));
    LONGLONG position = -1;
    EXPECT_EQ(seeking->GetCurrentPosition(&position), E_NOTIMPL);  // nothing rendered; upstream cannot say

    const CMediaType bigger = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {5, 6, 7, 8, 9});
    ASSERT_EQ(h->source->Push(PushedSample{}.Times(7000, 8000).WithType(bigger)), S_OK);
    EXPECT_EQ(seeking->GetCurrentPosition(&position), S_OK);
    EXPECT_EQ(position, 7000);
    AM_MEDIA_TYPE now{};
    ASSERT_EQ(In()->ConnectionMediaType(&now), S_OK);
    EXPECT_TRUE(CMediaType(now) == bigger);
    FreeMediaType(now);

    // A type the renderer refuses stops the stream with an error event.
    const CMediaType partial = MakeMediaType(MEDIATYPE_Video);
    EXPECT_EQ(h->source->Push(PushedSample{}.Times(9000, 9001).WithType(partial)), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(h->graph.CountEvents(EC_ERRORABORT), 1);
    EXPECT_EQ(renderer->RenderedCount(), 1u);
}

}  // namespace
