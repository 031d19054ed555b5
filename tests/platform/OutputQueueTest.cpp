// The kit's output queue against a downstream pin that records every call,
// can hold a delivery until the test lets it go, and can fail chosen
// samples. Samples come from a real allocator, so a test can see that every
// buffer comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/Allocator.h"
#include "platform/kit/OutputQueue.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// A downstream input pin, as far as the queue uses one. Each sample is named
// by its media start time.
class RecordingPin final : public IPin, public IMemInputPin {
public:
    // ---- IUnknown: lives on the test's stack ----
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IMemInputPin && answerMemInputPin)
            *ppv = static_cast<IMemInputPin*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    // ---- IPin ----
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override
    {
        *dir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override
    {
        Log("E");
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            flushing = true;
            log.push_back("BF");
        }
        changed.notify_all();
        return S_OK;
    }
    STDMETHODIMP EndFlush() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            flushing = false;
            log.push_back("EF");
        }
        changed.notify_all();
        return S_OK;
    }
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME, double) override
    {
        Log("N" + std::to_string(start));
        return S_OK;
    }

    // ---- IMemInputPin ----
    STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample* sample) override { return ReceiveOne(sample); }
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, LONG n, LONG* done) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            batches.push_back(n);
        }
        *done = 0;
        HRESULT hr = S_OK;
        for (LONG i = 0; i < n && hr == S_OK; ++i) {
            hr = ReceiveOne(samples[i]);
            if (hr == S_OK)
                ++*done;
        }
        return hr;
    }
    STDMETHODIMP ReceiveCanBlock() override { return receiveCanBlock; }

    // ---- For the test ----
    // Holds the delivery of sample `id` until Open (or a flush).
    void HoldAt(LONGLONG id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdAt = id;
        open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    // Waits until the log has an entry equal to `entry`.
    bool WaitFor(const std::string& entry)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kLimit, [&] {
            for (const std::string& e : log)
                if (e == entry)
                    return true;
            return false;
        });
    }
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    std::vector<LONG> Batches()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return batches;
    }
    void ClearLog()
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

    std::atomic<ULONG> refs{1};
    bool answerMemInputPin = true;
    HRESULT receiveCanBlock = S_OK;
    std::map<LONGLONG, HRESULT> results;  // set before streaming

private:
    void Log(const std::string& entry)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(entry);
        }
        changed.notify_all();
    }
    HRESULT ReceiveOne(IMediaSample* sample)
    {
        LONGLONG id = -1, end = -1;
        sample->GetMediaTime(&id, &end);
        std::unique_lock<std::mutex> lock(mutex);
        log.push_back("S" + std::to_string(id));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        if (id == holdAt)
            changed.wait(lock, [&] { return open || flushing; });
        if (flushing) {
            log.push_back("refused S" + std::to_string(id));
            return S_FALSE;
        }
        auto it = results.find(id);
        return it == results.end() ? S_OK : it->second;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<LONG> batches;
    std::vector<std::thread::id> threads;
    LONGLONG holdAt = -1;
    bool open = true;
    bool flushing = false;
};

class OutputQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT hr = S_OK;
        auto* made = new CMemAllocator(nullptr, nullptr, &hr);
        ASSERT_EQ(S_OK, hr);
        allocator = made;
        ALLOCATOR_PROPERTIES request{kBuffers, 16, 1, 0}, actual{};
        ASSERT_EQ(S_OK, allocator->SetProperties(&request, &actual));
        ASSERT_EQ(S_OK, allocator->Commit());
    }
    void TearDown() override
    {
        queue.reset();
        EXPECT_EQ(kBuffers, FreeBuffers()) << "a sample was not released";
        allocator->Decommit();
        allocator.Reset();
        EXPECT_EQ(1u, pin.refs.load()) << "the queue kept a reference to the pin";
    }

    void Make(BOOL bAuto, BOOL bQueue, LONG batch = 1, BOOL exact = FALSE, bool flushingOpt = false)
    {
        HRESULT hr = S_OK;
        queue = std::make_unique<COutputQueue>(&pin, &hr, bAuto, bQueue, batch, exact, DEFAULTCACHE,
                                               THREAD_PRIORITY_NORMAL, flushingOpt);
        ASSERT_EQ(S_OK, hr);
    }

    // A sample named id, with the reference the queue takes over.
    IMediaSample* Sample(LONGLONG id)
    {
        IMediaSample* sample = nullptr;
        EXPECT_EQ(S_OK, allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT));
        if (!sample)
            return nullptr;
        LONGLONG end = id + 1;
        sample->SetMediaTime(&id, &end);
        return sample;
    }

    LONG FreeBuffers()
    {
        ComPtr<IMemAllocatorCallbackTemp> counts = allocator.As<IMemAllocatorCallbackTemp>();
        LONG n = -1;
        counts->GetFreeCount(&n);
        return n;
    }

    static constexpr LONG kBuffers = 16;
    RecordingPin pin;
    ComPtr<IMemAllocator> allocator;
    std::unique_ptr<COutputQueue> queue;
};

using Log = std::vector<std::string>;

TEST_F(OutputQueueTest, QueuedDeliveryKeepsOrderOnItsOwnThreadAndReleasesEverySample)
{
    Make(FALSE, TRUE);
    ASSERT_TRUE(queue->IsQueued());
    for (LONGLONG i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    queue->NewSegment(100, 200, 1.0);
    EXPECT_EQ(S_OK, queue->Receive(Sample(3)));
    queue->EOS();
    ASSERT_TRUE(pin.WaitFor("E"));
    EXPECT_EQ((Log{"S0", "S1", "S2", "N100", "S3", "E"}), pin.Log());
    for (std::thread::id id : pin.Threads())
        EXPECT_NE(std::this_thread::get_id(), id);
}

// Given a downstream pin that holds the first delivery, expect Receive to
// come back at once for the samples behind it, which wait in order.
TEST_F(OutputQueueTest, ReceiveDoesNotWaitForTheDownstreamPin)
{
    Make(TRUE, FALSE);  // automatic: the pin may block, so queued
    ASSERT_TRUE(queue->IsQueued());
    pin.HoldAt(0);
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    ASSERT_TRUE(pin.WaitFor("S0"));
    for (LONGLONG i = 1; i < 6; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    EXPECT_FALSE(queue->IsIdle());
    EXPECT_EQ(kBuffers - 6, FreeBuffers());
    pin.Open();
    queue->EOS();
    ASSERT_TRUE(pin.WaitFor("E"));
    EXPECT_EQ((Log{"S0", "S1", "S2", "S3", "S4", "S5", "E"}), pin.Log());
}

// Given a delivery that fails, expect later calls to report the failure,
// samples to be discarded while it stands (but markers to go on), and the
// end of a flush to let samples flow again.
TEST_F(OutputQueueTest, AFailedDeliveryStandsUntilTheFlushEnds)
{
    pin.results[1] = E_FAIL;
    Make(FALSE, TRUE);
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    EXPECT_EQ(S_OK, queue->Receive(Sample(1)));
    queue->EOS();
    ASSERT_TRUE(pin.WaitFor("E"));  // by now the failure of S1 is on record

    EXPECT_EQ(E_FAIL, queue->Receive(Sample(2)));
    EXPECT_EQ(E_FAIL, queue->Receive(Sample(3)));
    queue->NewSegment(7, 8, 1.0);
    ASSERT_TRUE(pin.WaitFor("N7"));
    EXPECT_EQ(kBuffers, FreeBuffers());

    queue->BeginFlush();
    queue->EndFlush();
    EXPECT_EQ(S_OK, queue->Receive(Sample(4)));
    ASSERT_TRUE(pin.WaitFor("S4"));
    EXPECT_EQ((Log{"S0", "S1", "E", "N7", "BF", "EF", "S4"}), pin.Log());
}

// Given samples queued behind a failing one, expect the thread to discard
// them rather than deliver them, and Reset to let later samples through.
TEST_F(OutputQueueTest, SamplesQueuedBehindAFailureAreDiscardedAndResetClearsIt)
{
    pin.results[0] = VFW_E_WRONG_STATE;
    pin.HoldAt(0);
    Make(FALSE, TRUE);
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    ASSERT_TRUE(pin.WaitFor("S0"));
    EXPECT_EQ(S_OK, queue->Receive(Sample(1)));  // queued before the failure is known
    EXPECT_EQ(S_OK, queue->Receive(Sample(2)));
    queue->EOS();
    pin.Open();
    ASSERT_TRUE(pin.WaitFor("E"));
    EXPECT_EQ(VFW_E_WRONG_STATE, queue->Receive(Sample(3)));

    queue->Reset();
    EXPECT_EQ(S_OK, queue->Receive(Sample(4)));
    ASSERT_TRUE(pin.WaitFor("S4"));
    EXPECT_EQ((Log{"S0", "E", "S4"}), pin.Log());
}

// Given a delivery held downstream and samples waiting behind it, expect
// BeginFlush to discard them and free the held delivery, and EndFlush to
// pass on only after that delivery has returned.
TEST_F(OutputQueueTest, FlushDiscardsWhatWaitsAndFreesABlockedDelivery)
{
    Make(FALSE, TRUE);
    pin.HoldAt(0);
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    ASSERT_TRUE(pin.WaitFor("S0"));
    for (LONGLONG i = 1; i < 5; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    queue->EOS();

    queue->BeginFlush();
    EXPECT_GE(FreeBuffers(), kBuffers - 1);  // only the held one may still be out
    queue->EndFlush();
    EXPECT_EQ(kBuffers, FreeBuffers());
    EXPECT_EQ((Log{"S0", "BF", "refused S0", "EF"}), pin.Log());

    // The refusal during the flush does not stand after it.
    EXPECT_EQ(S_OK, queue->Receive(Sample(9)));
    ASSERT_TRUE(pin.WaitFor("S9"));
}

// Samples that arrive during a flush never come out after it: with the
// flushing optimisation they are dropped at once, without it they meet the
// flushing downstream pin or the end of the flush.
TEST_F(OutputQueueTest, SamplesArrivingDuringAFlushNeverFollowIt)
{
    for (bool optimised : {true, false}) {
        SCOPED_TRACE(optimised ? "flushing optimisation" : "no flushing optimisation");
        pin.ClearLog();
        Make(FALSE, TRUE, 1, FALSE, optimised);
        queue->BeginFlush();
        HRESULT hr = queue->Receive(Sample(1));
        queue->EOS();
        if (optimised) {
            EXPECT_EQ(S_FALSE, hr);
        }
        queue->EndFlush();
        EXPECT_EQ(S_OK, queue->Receive(Sample(2)));
        queue->EOS();
        ASSERT_TRUE(pin.WaitFor("S2"));
        queue.reset();
        Log log = pin.Log();
        auto endFlush = std::find(log.begin(), log.end(), "EF");
        ASSERT_NE(log.end(), endFlush);
        EXPECT_EQ(log.end(), std::find(endFlush, log.end(), "S1"));
        if (optimised) {
            EXPECT_EQ(log.end(), std::find(log.begin(), log.end(), "S1"));
        }
        EXPECT_EQ(kBuffers, FreeBuffers());
    }
}

// Given a downstream pin that says it never blocks, expect the automatic
// choice to deliver on the caller's thread with the downstream result.
TEST_F(OutputQueueTest, DirectDeliveryRunsOnTheCallersThreadAndReturnsTheResult)
{
    pin.receiveCanBlock = S_FALSE;
    pin.results[1] = E_UNEXPECTED;
    Make(TRUE, TRUE);
    ASSERT_FALSE(queue->IsQueued());
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    EXPECT_EQ(E_UNEXPECTED, queue->Receive(Sample(1)));
    EXPECT_EQ(E_UNEXPECTED, queue->Receive(Sample(2)));  // discarded
    queue->EOS();
    EXPECT_EQ((Log{"S0", "S1", "E"}), pin.Log());
    for (std::thread::id id : pin.Threads())
        EXPECT_EQ(std::this_thread::get_id(), id);
    EXPECT_EQ(kBuffers, FreeBuffers());
}

struct BatchCase {
    const char* name;
    BOOL queued;
};

class OutputQueueBatchTest : public OutputQueueTest, public ::testing::WithParamInterface<BatchCase> {};

// Exact batches of three: seven samples go down as 3 + 3, the seventh
// waits until SendAnyway, and an end of stream forces out a partial batch
// before itself.
TEST_P(OutputQueueBatchTest, ExactBatchesWaitToFillUnlessForced)
{
    Make(FALSE, GetParam().queued, 3, TRUE);
    for (LONGLONG i = 0; i < 7; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    ASSERT_TRUE(pin.WaitFor("S5"));
    queue->SendAnyway();
    ASSERT_TRUE(pin.WaitFor("S6"));
    EXPECT_EQ(S_OK, queue->Receive(Sample(7)));
    EXPECT_EQ(S_OK, queue->Receive(Sample(8)));
    queue->EOS();
    ASSERT_TRUE(pin.WaitFor("E"));
    EXPECT_EQ((Log{"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "E"}), pin.Log());
    // One sample alone goes through Receive; larger batches through
    // ReceiveMultiple.
    EXPECT_EQ((std::vector<LONG>{3, 3, 2}), pin.Batches());
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputQueueBatchTest,
                         ::testing::Values(BatchCase{"queued", TRUE}, BatchCase{"direct", FALSE}),
                         [](const ::testing::TestParamInfo<BatchCase>& param) { return param.param.name; });

// Given samples that wait for a batch to fill, expect destruction to
// release them without delivering them.
TEST_F(OutputQueueTest, DestructionReleasesWhatWaits)
{
    Make(FALSE, TRUE, 4, TRUE);
    for (LONGLONG i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    EXPECT_EQ(kBuffers - 3, FreeBuffers());
    queue.reset();
    EXPECT_EQ(kBuffers, FreeBuffers());
    EXPECT_TRUE(pin.Log().empty());
}

// Given a delivery held downstream, expect destruction to wait for it, then
// end the thread and release the samples behind it.
TEST_F(OutputQueueTest, DestructionWaitsForTheDeliveryInProgress)
{
    Make(FALSE, TRUE);
    pin.HoldAt(0);
    EXPECT_EQ(S_OK, queue->Receive(Sample(0)));
    ASSERT_TRUE(pin.WaitFor("S0"));
    for (LONGLONG i = 1; i < 4; ++i)
        EXPECT_EQ(S_OK, queue->Receive(Sample(i)));
    std::thread destroyer([&] { queue.reset(); });
    // Whether the samples behind it still go down depends on who is first;
    // either way every buffer comes back and the destructor returns.
    pin.Open();
    destroyer.join();
    EXPECT_EQ(kBuffers, FreeBuffers());
    EXPECT_EQ("S0", pin.Log().front());
}

TEST_F(OutputQueueTest, RefusesBadArguments)
{
    HRESULT hr = S_OK;
    COutputQueue noPin(nullptr, &hr);
    EXPECT_EQ(E_POINTER, hr);

    pin.answerMemInputPin = false;
    hr = S_OK;
    { COutputQueue notAnInput(&pin, &hr); }
    EXPECT_EQ(E_NOINTERFACE, hr);
    pin.answerMemInputPin = true;

    Make(FALSE, TRUE);
    EXPECT_EQ(E_POINTER, queue->Receive(nullptr));
    LONG processed = 5;
    IMediaSample* samples[2] = {Sample(0), nullptr};
    EXPECT_EQ(E_POINTER, queue->ReceiveMultiple(samples, 2, &processed));
    EXPECT_EQ(0, processed);
    samples[0]->Release();  // not taken over
}

// Many samples through the thread while the producer and the thread race:
// every sample arrives once, in order, and every buffer comes back.
TEST_F(OutputQueueTest, ManySamplesArriveOnceAndInOrder)
{
    Make(FALSE, TRUE);
    const LONGLONG count = 5000;
    for (LONGLONG i = 0; i < count; ++i) {
        IMediaSample* sample = nullptr;
        // Waits for a buffer that the thread gives back.
        ASSERT_EQ(S_OK, allocator->GetBuffer(&sample, nullptr, nullptr, 0));
        LONGLONG end = i + 1;
        sample->SetMediaTime(&i, &end);
        ASSERT_EQ(S_OK, queue->Receive(sample));
    }
    queue->EOS();
    ASSERT_TRUE(pin.WaitFor("E"));
    Log log = pin.Log();
    ASSERT_EQ(static_cast<size_t>(count + 1), log.size());
    for (LONGLONG i = 0; i < count; ++i)
        ASSERT_EQ("S" + std::to_string(i), log[static_cast<size_t>(i)]);
}

}  // namespace
