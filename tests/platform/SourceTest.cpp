// The kit's source classes: CAMThread's request and reply, and a CSource with
// one CSourceStream delivering into the harness sink on its worker thread:
// the delivery loop, the end of the stream, failures, and stopping while the
// worker waits for a buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

#include "platform/kit/Kit.h"
#include "platform/kit/Source.h"
#include "tests/support/FilterHarness.h"

namespace {

using tarntest::FilterHarness;

// ---- CAMThread ------------------------------------------------------------------

// Answers twice the parameter, plus 1000 when the request was still pending
// at CheckRequest. 0 ends the thread; 99 ends it without a reply.
class EchoThread : public CAMThread {
public:
    ~EchoThread() override
    {
        if (ThreadExists()) {
            CallWorker(0);
            Close();
        }
    }

protected:
    DWORD ThreadProc() override
    {
        for (;;) {
            DWORD request = GetRequest();
            if (request == 0) {
                Reply(0);
                return 0;
            }
            if (request == 99)
                return 5;
            DWORD seen = 0;
            const bool pending = CheckRequest(&seen) && seen == request;
            Reply(request * 2 + (pending ? 1000 : 0));
        }
    }
};

TEST(CAMThreadTest, RequestsAreAnsweredOneAtATimeAndStayPendingUntilTheReply)
{
    EchoThread thread;
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), thread.CallWorker(3)) << "no worker yet";
    ASSERT_TRUE(thread.Create());
    EXPECT_FALSE(thread.Create()) << "one worker at a time";
    EXPECT_TRUE(thread.ThreadExists());
    EXPECT_EQ(1042u, thread.CallWorker(21));
    EXPECT_EQ(1014u, thread.CallWorker(7));
    EXPECT_EQ(0u, thread.CallWorker(0));
    thread.Close();
    EXPECT_FALSE(thread.ThreadExists());
    // A closed thread can be made again.
    ASSERT_TRUE(thread.Create());
    EXPECT_EQ(1002u, thread.CallWorker(1));
}

TEST(CAMThreadTest, AWorkerThatEndsWithoutReplyingReleasesItsCaller)
{
    EchoThread thread;
    ASSERT_TRUE(thread.Create());
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), thread.CallWorker(99));
    thread.Close();
    EXPECT_FALSE(thread.ThreadExists());
}

// ---- CSource and CSourceStream ----------------------------------------------------

const CMediaType& StreamType()
{
    static const CMediaType type = tarntest::MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo,
                                                           std::vector<BYTE>(sizeof(VIDEOINFOHEADER), 0));
    return type;
}

// Writes its fill count (from 1) into each buffer; ends or fails on request.
class CountingStream : public CSourceStream {
public:
    CountingStream(HRESULT* phr, CSource* filter) : CSourceStream(NAME("counting stream"), phr, filter, u"Counting") {}

    // Knobs, set while stopped.
    LONG buffers = 2;
    LONG endAfter = 0;       // FillBuffer says S_FALSE after this many (0: never)
    LONG failAt = 0;         // FillBuffer fails on this fill (0: never)
    HRESULT failWith = E_FAIL;
    HRESULT createResult = S_OK;

    std::atomic<LONG> filled{0};
    std::atomic<int> creates{0}, destroys{0}, plays{0};

    HRESULT FillBuffer(IMediaSample* sample) override
    {
        LONG n = ++filled;
        if (failAt && n == failAt)
            return failWith;
        if (endAfter && n > endAfter)
            return S_FALSE;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        std::memcpy(p, &n, sizeof(n));
        sample->SetActualDataLength(sizeof(n));
        REFERENCE_TIME start = n, stop = n + 1;
        sample->SetTime(&start, &stop);
        return S_OK;
    }
    HRESULT GetMediaType(CMediaType* pmt) override { return pmt->Set(StreamType()); }
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override
    {
        props->cBuffers = buffers;
        props->cbBuffer = 64;
        ALLOCATOR_PROPERTIES actual{};
        return alloc->SetProperties(props, &actual);
    }
    HRESULT OnThreadCreate() override
    {
        ++creates;
        return createResult;
    }
    HRESULT OnThreadDestroy() override
    {
        ++destroys;
        return S_OK;
    }
    HRESULT OnThreadStartPlay() override
    {
        ++plays;
        return S_OK;
    }
};

class CountingSource : public CSource {
public:
    explicit CountingSource(HRESULT* phr) : CSource(NAME("counting source"), nullptr, GUID_NULL, phr)
    {
        stream = new CountingStream(phr, this);
    }
    CountingStream* stream;
};

// The graph stand-in the source reports to, which a test can wait on.
class WaitableGraph : public tarntest::FakeGraph {
public:
    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override
    {
        FakeGraph::Notify(code, p1, p2);
        posted.notify_all();
        return S_OK;
    }
    // The first parameter of the first event with this code (no time limit:
    // a CTest timeout ends a hang).
    LONG_PTR WaitForEvent(LONG code)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            for (const Event& e : events)
                if (e.code == code)
                    return e.param1;
            posted.wait(lock);
        }
    }

    std::condition_variable posted;
};

LONG FirstWord(const tarntest::ReceivedSample& r)
{
    LONG n = 0;
    if (r.data.size() >= sizeof(n))
        std::memcpy(&n, r.data.data(), sizeof(n));
    return n;
}

class SourceStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        objectsBefore = CBaseObject::ObjectsActive();
        HRESULT hr = S_OK;
        source = new CountingSource(&hr);
        ASSERT_EQ(S_OK, hr);
        source->AddRef();
        stream = source->stream;
        source->JoinFilterGraph(&graph, u"source");
    }
    void TearDown() override
    {
        h.Stop(source);
        FilterHarness::Disconnect(stream);
        source->JoinFilterGraph(nullptr, nullptr);
        EXPECT_EQ(0u, source->Release());
        EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "the source leaked kit objects";
    }

    FilterHarness h;
    WaitableGraph graph;
    CountingSource* source = nullptr;
    CountingStream* stream = nullptr;
    LONG objectsBefore = 0;
};

TEST_F(SourceStreamTest, OffersItsOneTypeAndListsItselfAsTheOnlyPin)
{
    EXPECT_EQ(1, source->GetPinCount());
    EXPECT_EQ(stream, source->GetPin(0));
    EXPECT_EQ(nullptr, source->GetPin(1));
    EXPECT_EQ(0, source->FindPinNumber(stream));
    CMediaType type;
    EXPECT_EQ(S_OK, stream->GetMediaType(0, &type));
    EXPECT_TRUE(type == StreamType());
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, stream->GetMediaType(1, &type));
    EXPECT_EQ(E_INVALIDARG, stream->GetMediaType(-1, &type));
    EXPECT_EQ(S_OK, stream->CheckMediaType(&StreamType()));
    CMediaType audio = tarntest::MakeMediaType(MEDIATYPE_Audio);
    EXPECT_EQ(E_INVALIDARG, stream->CheckMediaType(&audio));
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    EXPECT_TRUE(h.sink->pin.CurrentMediaType() == StreamType());
}

TEST_F(SourceStreamTest, TheWorkerDeliversFromPauseOnUntilTheFillReportsTheEnd)
{
    stream->endAfter = 5;
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    // Paused is enough: a source that does not wait for a clock delivers then.
    ASSERT_EQ(S_OK, h.Pause(source));
    {
        std::unique_lock<std::mutex> lock(h.sink->pin.mutex);
        h.sink->pin.changed.wait(lock, [&] { return h.sink->pin.endOfStreamCount > 0; });
    }
    ASSERT_EQ(5u, h.sink->pin.Count());
    for (size_t i = 0; i < 5; ++i) {
        tarntest::ReceivedSample r = h.sink->pin.At(i);
        EXPECT_EQ(static_cast<LONG>(i + 1), FirstWord(r));
        EXPECT_EQ(S_OK, r.timeResult);
        EXPECT_EQ(static_cast<REFERENCE_TIME>(i + 1), r.start);
    }
    EXPECT_EQ(1, stream->creates.load());
    EXPECT_EQ(1, stream->plays.load());
    EXPECT_TRUE(stream->ThreadExists()) << "the worker waits for the next command";
    EXPECT_EQ(0, graph.CountEvents(EC_ERRORABORT));

    ASSERT_EQ(S_OK, h.Stop(source));
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(1, stream->destroys.load());
    EXPECT_EQ(1, h.sink->pin.endOfStreamCount);
}

TEST_F(SourceStreamTest, StopReleasesAWorkerWaitingForAFreeBuffer)
{
    // The sink keeps every sample, so both buffers stay out and the worker
    // waits for a third.
    h.sink->pin.keepSamples = true;
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    ASSERT_EQ(S_OK, h.Run(source));
    h.sink->pin.WaitForSamples(2);
    ASSERT_EQ(S_OK, h.Stop(source));
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(2u, h.sink->pin.Count());
    EXPECT_EQ(0, graph.CountEvents(EC_ERRORABORT)) << "a stop is no failure";
    h.sink->pin.ReleaseSamples();
}

TEST_F(SourceStreamTest, AFailedFillAbortsBeforeTheEndOfStreamGoesDownstream)
{
    stream->failAt = 3;
    stream->failWith = E_ACCESSDENIED;
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    ASSERT_EQ(S_OK, h.Run(source));
    {
        std::unique_lock<std::mutex> lock(h.sink->pin.mutex);
        h.sink->pin.changed.wait(lock, [&] { return h.sink->pin.endOfStreamCount > 0; });
    }
    // The abort was posted before the end of stream, so it is there now.
    ASSERT_EQ(1, graph.CountEvents(EC_ERRORABORT));
    EXPECT_EQ(E_ACCESSDENIED, static_cast<HRESULT>(graph.WaitForEvent(EC_ERRORABORT)));
    EXPECT_EQ(2u, h.sink->pin.Count());
}

// Given a downstream pin that refuses samples, when the worker delivers,
// then delivery ends; a failure is reported to the graph, S_FALSE is not.
TEST_F(SourceStreamTest, ARefusedDeliveryEndsTheLoopAndOnlyAFailureIsReported)
{
    const struct {
        HRESULT receive;
        int aborts;
    } cases[] = {{S_FALSE, 0}, {E_OUTOFMEMORY, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Receive answers 0x" << std::hex << c.receive);
        h.sink->pin.receiveResult = c.receive;
        if (!stream->IsConnected()) {
            ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
        }
        const int abortsBefore = graph.CountEvents(EC_ERRORABORT);
        ASSERT_EQ(S_OK, h.Run(source));
        h.sink->pin.WaitForSamples(1);
        if (c.aborts > 0) {
            EXPECT_EQ(c.receive, static_cast<HRESULT>(graph.WaitForEvent(EC_ERRORABORT)));
        }
        ASSERT_EQ(S_OK, h.Stop(source));
        EXPECT_EQ(c.aborts, graph.CountEvents(EC_ERRORABORT) - abortsBefore);
        EXPECT_EQ(1u, h.sink->pin.Count()) << "nothing after the refused sample";
        std::lock_guard<std::mutex> lock(h.sink->pin.mutex);
        h.sink->pin.received.clear();
    }
}

TEST_F(SourceStreamTest, AThreadThatCannotStartFailsThePauseAndLeavesTheFilterStopped)
{
    stream->createResult = E_ACCESSDENIED;
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    EXPECT_EQ(E_ACCESSDENIED, source->Pause());
    FILTER_STATE state = State_Running;
    EXPECT_EQ(S_OK, source->GetState(0, &state));
    EXPECT_EQ(State_Stopped, state);
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(1, stream->destroys.load());

    // The next try, with a thread that starts, delivers as usual.
    stream->createResult = S_OK;
    stream->endAfter = 1;
    ASSERT_EQ(S_OK, h.Pause(source));
    h.sink->pin.WaitForSamples(1);
}

TEST_F(SourceStreamTest, EveryRunHasAWorkerOfItsOwnAndNoneOutlivesItsStop)
{
    ASSERT_EQ(S_OK, h.ConnectDownstream(stream));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const size_t before = h.sink->pin.Count();
        ASSERT_EQ(S_OK, h.Run(source));
        h.sink->pin.WaitForSamples(before + 3);
        ASSERT_EQ(S_OK, h.Pause(source));  // running → paused: the same worker goes on
        EXPECT_EQ(run, stream->creates.load());
        ASSERT_EQ(S_OK, h.Stop(source));
        EXPECT_FALSE(stream->ThreadExists());
        EXPECT_EQ(run, stream->destroys.load());
    }
}

}  // namespace
