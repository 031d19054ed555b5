// The disk buffer's output allocator, its wrappers and the queue, driven
// directly: a plain allocator plays the upstream one, the test's threads play
// the upstream and output threads, and a callback tells the test when the
// worker has finished a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/DiskBufferQueue.h"
#include "platform/kit/Kit.h"
#include "platform/win32/Diagnostics.h"
#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "tests/support/PageFiles.h"
#include "tests/support/TestSupport.h"

using tarntest::NoPageFilesIn;
using tarntest::WidePath;

namespace {

// A committed plain allocator.
ComPtr<IMemAllocator> MakeAllocator(LONG buffers, LONG size, LONG align = 1)
{
    // CreateInstance hands back an object with no reference of its own; the one taken by the query
    // below is what the returned ComPtr owns.
    HRESULT hr = S_OK;
    CUnknown* made = CMemAllocator::CreateInstance(nullptr, &hr);
    ComPtr<IMemAllocator> allocator;
    made->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf()));
    ALLOCATOR_PROPERTIES request{buffers, size, align, 0}, actual{};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    // GetBuffer fails on an allocator that is not committed, so callers get one that is ready for
    // use.
    EXPECT_EQ(allocator->Commit(), S_OK);
    return allocator;
}

// Returns -1 when the allocator does not offer the callback interface, which no real count can be
// mistaken for.
LONG FreeBuffers(IMemAllocator* allocator)
{
    ComPtr<IMemAllocatorCallbackTemp> callback;
    allocator->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()));
    LONG free = -1;
    if (callback)
        callback->GetFreeCount(&free);
    return free;
}

// ============================================================================
// DiskBufferAllocator
// ============================================================================

struct AllocatorCase {
    // The minimums go to SetMinimum, request to SetProperties, and actual is what must come back.
    // The prefix is not compared.
    const char* name;
    LONG minBuffers, minSize, minAlign;
    ALLOCATOR_PROPERTIES request;
    ALLOCATOR_PROPERTIES actual;
};

// In the second row 200000 is no multiple of 512: 390 blocks hold 199680, so it goes up to 391
// blocks, 200192. In the first row 100352 is already 196 blocks and stays as it is.
const AllocatorCase kAllocatorCases[] = {
    {"raised to the minimums", 34, 100352, 512, {2, 50000, 1, 0}, {34, 100352, 512, 0}},
    {"larger requests rounded to the alignment", 34, 100352, 512, {40, 200000, 1, 0}, {40, 200192, 512, 0}},
    {"alignment 0 means no rounding", 1, 1, 0, {3, 1001, 1, 0}, {3, 1001, 1, 0}},
    {"a looser requested alignment wins", 2, 4096, 512, {2, 4096, 4096, 0}, {2, 4096, 4096, 0}},
};

// Each row gets a new allocator, so no minimum carries over from the row before. The explicit
// reference is needed because the object starts without one, and its release ends the object.
TEST(DiskBufferAllocatorTest, NeverGivesLessThanTheMinimums)
{
    for (const AllocatorCase& c : kAllocatorCases) {
        HRESULT hr = S_OK;
        auto* allocator = new DiskBufferAllocator(&hr);
        allocator->NonDelegatingAddRef();
        allocator->SetMinimum(c.minBuffers, c.minSize, c.minAlign);
        ALLOCATOR_PROPERTIES request = c.request, actual{};
        EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK) << c.name;
        EXPECT_EQ(actual.cBuffers, c.actual.cBuffers) << c.name;
        EXPECT_EQ(actual.cbBuffer, c.actual.cbBuffer) << c.name;
        EXPECT_EQ(actual.cbAlign, c.actual.cbAlign) << c.name;
        allocator->NonDelegatingRelease();
    }
}

// Rounding 0x7FFFFFFF up to 512 gives 0x80000000, which no longer fits a signed 32-bit size. The
// request has to be refused, not turned into a negative size.
TEST(DiskBufferAllocatorTest, RefusesSizesThatWouldWrapWhenRounded)
{
    HRESULT hr = S_OK;
    auto* allocator = new DiskBufferAllocator(&hr);
    allocator->NonDelegatingAddRef();
    allocator->SetMinimum(1, 1, 512);
    ALLOCATOR_PROPERTIES request{1, 0x7FFFFFFF, 1, 0}, actual{};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), E_INVALIDARG);
    EXPECT_EQ(allocator->SetProperties(nullptr, &actual), E_POINTER);
    allocator->NonDelegatingRelease();
}

// ============================================================================
// OutputAllocatorWrapper
// ============================================================================

TEST(OutputAllocatorWrapperTest, ReportsTheDeliverySlotsAndKeepsTheInnerProperties)
{
    // The inner allocator has 34 buffers and the wrapper 5 slots; the two numbers differ so that
    // the checks below can tell which one is being reported.
    ComPtr<IMemAllocator> inner = MakeAllocator(34, 100352, 512);
    auto* wrapper = new OutputAllocatorWrapper(inner.Get(), 5);
    ComPtr<IMemAllocator> held = ComPtr<IMemAllocator>::Adopt(wrapper);

    ALLOCATOR_PROPERTIES props{};
    EXPECT_EQ(held->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 5);
    EXPECT_EQ(props.cbBuffer, 100352);

    // The downstream pin cannot change the allocator.
    ALLOCATOR_PROPERTIES request{100, 1, 1, 0}, actual{};
    // The call succeeds although the request is ignored; the caller learns the real values from
    // actual. The inner count of 34 shows that the request for 100 did not get through.
    EXPECT_EQ(held->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 5);
    EXPECT_EQ(actual.cbBuffer, 100352);
    EXPECT_EQ(actual.cbAlign, 512);
    ALLOCATOR_PROPERTIES innerProps{};
    inner->GetProperties(&innerProps);
    EXPECT_EQ(innerProps.cBuffers, 34);

    ComPtr<IMediaSample> sample;
    ASSERT_EQ(held->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
    // A sample goes back through its own last Release, not through this method. The free count
    // shows it: 33 while the sample is held, 34 after Reset.
    EXPECT_EQ(held->ReleaseBuffer(sample.Get()), E_NOTIMPL);
    EXPECT_EQ(FreeBuffers(inner.Get()), 33);
    sample.Reset();
    EXPECT_EQ(FreeBuffers(inner.Get()), 34);

    ComPtr<IUnknown> unknown;
    EXPECT_EQ(held->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())), S_OK);
    // The pointer starts as a non-null value so that the check below proves it was cleared on
    // failure. The inner allocator does offer this interface, so the wrapper must answer the query
    // itself and not forward it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(held->QueryInterface(IID_IMemAllocatorCallbackTemp, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(held->Decommit(), S_OK);
}

// ============================================================================
// OutputSample
// ============================================================================

// Tells, when a sample comes back to the allocator, whether the delivery slot
// had already been given back.
class ReturnWatcher : public IMemAllocatorNotifyCallbackTemp {
public:
    explicit ReturnWatcher(HANDLE semaphore) : semaphore_(semaphore) {}
    virtual ~ReturnWatcher() = default;
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The watcher lives on the test's stack, so the counts are fixed and a Release never deletes
    // it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP NotifyRelease() override
    {
        // A wait of 0 ms only looks whether a slot is there, but a successful wait also takes it.
        // It is therefore put back at once, or the test's own wait would later find nothing.
        slotWasBack = WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0;
        if (slotWasBack)
            ReleaseSemaphore(semaphore_, 1, nullptr);
        ++returns;
        return S_OK;
    }
    std::atomic<int> returns{0};
    std::atomic<bool> slotWasBack{false};

private:
    HANDLE semaphore_;
};

TEST(OutputSampleTest, SlotComesBackAtTheLastReleaseAfterTheBuffer)
{
    // The semaphore starts at 0, so any wait that succeeds later proves that a slot was given
    // back.
    ComPtr<IMemAllocator> inner = MakeAllocator(2, 64);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    auto slots = std::make_shared<DeliverySlots>(semaphore);
    ReturnWatcher watcher(semaphore);
    ComPtr<IMemAllocatorCallbackTemp> notify;
    inner->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void**>(notify.ReleaseAndGetAddressOf()));
    notify->SetNotify(&watcher);

    ComPtr<IMediaSample> buffer;
    ASSERT_EQ(inner->GetBuffer(buffer.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
    // The count is shared by all output samples, so the test compares it with its value from
    // before and not with 0.
    const LONG outputSamplesBefore = OutputSample::LiveCount();
    IMediaSample* sample = new OutputSample(buffer.Get(), slots);
    buffer.Reset();  // the wrapper holds the only reference now

    // Calls pass through.
    REFERENCE_TIME start = 10, stop = 20;
    EXPECT_EQ(sample->SetTime(&start, &stop), S_OK);
    REFERENCE_TIME s = 0, e = 0;
    EXPECT_EQ(sample->GetTime(&s, &e), S_OK);
    EXPECT_EQ(s, 10);
    EXPECT_EQ(sample->GetSize(), 64);
    void* two = reinterpret_cast<void*>(1);
    // Passing this query on would hand out the inner sample itself, and its holder could then keep
    // the buffer without keeping the delivery slot.
    EXPECT_EQ(sample->QueryInterface(IID_IMediaSample2, &two), E_NOINTERFACE);
    EXPECT_EQ(two, nullptr);
    IMediaSample* again = nullptr;
    // The query adds a second reference. It is held in a raw pointer, and the first of the two
    // Release calls below pays it back.
    EXPECT_EQ(sample->QueryInterface(IID_IMediaSample, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, sample);

    // Downstream holds an extra reference: nothing comes back at the first
    // release.
    EXPECT_EQ(sample->Release(), 1u);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(watcher.returns, 0);
    EXPECT_EQ(sample->Release(), 0u);
    EXPECT_EQ(watcher.returns, 1);
    EXPECT_FALSE(watcher.slotWasBack);  // the buffer came back first
    // This wait takes the slot that the last release gave back, so exactly that one return brought
    // the count from 0 to 1.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(OutputSample::LiveCount(), outputSamplesBefore);
    // The allocator was declared before the watcher and so outlives it; its pointer to the watcher
    // has to be cleared first.
    notify->SetNotify(nullptr);
}

// A sample kept downstream past the queue's Clear gives its slot back to the
// semaphore it came from, which stays alive until then.
TEST(OutputSampleTest, KeepsItsSemaphoreAliveAfterTheQueueLetsGo)
{
    ComPtr<IMemAllocator> inner = MakeAllocator(1, 16);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    auto slots = std::make_shared<DeliverySlots>(semaphore);
    ComPtr<IMediaSample> buffer;
    ASSERT_EQ(inner->GetBuffer(buffer.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
    // The sample takes its own share of the slots object, so two holders exist until the reset
    // below leaves the sample as the last one.
    IMediaSample* sample = new OutputSample(buffer.Get(), slots);
    buffer.Reset();
    slots.reset();  // the queue's Clear
    // A timeout means that the handle is still valid with a count of 0. A closed handle would give
    // WAIT_FAILED, as it does after the release.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still a live object
    sample->Release();
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_FAILED));  // closed with its last holder
}

// ============================================================================
// DiskBufferQueue
// ============================================================================

class RecordingEventSink : public IMediaEventSink {
public:
    virtual ~RecordingEventSink() = default;
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The queue may call this from its worker while the test reads, so both sides lock. For
    // EC_ERRORABORT the first parameter carries the HRESULT.
    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({code, static_cast<HRESULT>(p1)});
        return S_OK;
    }
    // Returns a copy, so the caller can examine it without the lock while further events arrive.
    std::vector<std::pair<LONG, HRESULT>> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<LONG, HRESULT>> events;
};

// Wakes the test after every pass of the worker.
class PassWatcher : public IDiskBufferFilterCallback {
public:
    virtual ~PassWatcher() = default;
    STDMETHODIMP_(void) QueueChanged(IDiskBufferFilter*) override
    {
        // Taking the mutex before notifying closes the gap between a waiter's check and its sleep:
        // a pass that ends in that gap waits here until the waiter is really asleep.
        std::lock_guard<std::mutex> lock(mutex);
        ++passes;
        changed.notify_all();
    }
    STDMETHODIMP_(void) OutputCanStart(IDiskBufferFilter*) override {}

    // Until the condition holds; a hang is ended by the test's time limit.
    void WaitUntil(const std::function<bool()>& condition)
    {
        // The condition is checked once before any sleep, so a state reached earlier returns at
        // once. It runs with this mutex held and usually calls the queue's getters, so
        // QueueChanged must not be called under a lock that those getters need.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
};

// What a pushed sample carries.
struct SampleShape {
    std::vector<BYTE> data;
    // Tells which of start and stop are set on the sample. With StartOnly the stop value is
    // ignored and GetTime must answer VFW_S_NO_STOP_TIME.
    enum Times { None, StartOnly, Both } times = Both;
    REFERENCE_TIME start = 0, stop = 0;
    bool mediaTimes = true;
    LONGLONG mediaStart = 0, mediaStop = 0;
    bool sync = false, discontinuity = false, preroll = false;
    // Attaches a media type to the sample, which is how DirectShow announces a format change in
    // the stream.
    bool typeChange = false;
};

// Builds a sample whose bytes, times and media times all follow from i, so a lost, swapped or
// damaged sample shows up. The k >> 8 term breaks the 256-byte period of k * 7: for i = 1, byte 0
// is 13 and byte 256 is 14.
SampleShape Numbered(int i, size_t length = 256)
{
    SampleShape shape;
    shape.data.resize(length);
    for (size_t k = 0; k < length; ++k)
        shape.data[k] = static_cast<BYTE>((i * 13 + k * 7 + (k >> 8)) & 0xFF);
    shape.start = i * 1000;
    shape.stop = shape.start + 1000;
    shape.mediaStart = i;
    shape.mediaStop = i + 1;
    return shape;
}

// Tests call Configure, then Connect, then Start, because Configure drops the allocators and the
// page size comes from the upstream buffers. TearDown also checks after every test that no page
// file is left.
class DiskBufferQueueTest : public testing::Test {
protected:
    // A fixed sector size makes the page sizes in the tests the same on every disk.
    void SetUp() override { TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 512); }

    void TearDown() override
    {
        // The worker is stopped before the entries are cleared, and the entries are cleared before
        // the output allocator is decommitted. The order is the same when a test has already
        // stopped the queue itself.
        queue.Stop();
        queue.Clear();
        if (output)
            output->Decommit();
        // The faults and limits are not tied to the fixture, so they are put back here before
        // another test can run into them.
        TarnSetFileFaultForTesting(nullptr, 0, 0);
        TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), 0);
        TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 0);
        EXPECT_EQ(queue.GetLivePageFiles(), 0u);
        EXPECT_TRUE(NoPageFilesIn(dir.path()));
    }

    // The defaults allow 20 samples in memory, 8 ready samples, 5 delivery slots, a spill level of
    // 6 and a hysteresis of 1.
    HRESULT Configure(LONG maxMemory = 20, ULONG maxReady = 8, LONG slots = 5, LONG spill = 6, LONG hysteresis = 1)
    {
        return queue.Configure(WidePath(dir.path()), maxMemory, maxReady, slots, spill, hysteresis);
    }

    // The upstream allocator, then the output allocator (committed).
    void Connect(LONG upstreamSize = 4096)
    {
        // The upstream allocator comes first because its buffer size decides the page size, and
        // with it the size of the output buffers. Only 4 buffers are made although tests queue up
        // to 20 samples, so a queue that held on to upstream samples would block the next Make.
        input = MakeAllocator(4, upstreamSize);
        ASSERT_TRUE(queue.SetInputAllocator(input.Get()));
        ASSERT_EQ(queue.GetOutputAllocator(output.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(output->Commit(), S_OK);
    }

    void Start()
    {
        // The callback is set before the worker starts, so no pass goes unseen.
        queue.SetCallback(&watcher);
        ASSERT_TRUE(queue.Start(&events));
    }

    // A sample of the upstream allocator with the shape's properties.
    ComPtr<IMediaSample> Make(const SampleShape& shape, IMemAllocator* from = nullptr)
    {
        // The shape's data must fit a buffer of the chosen allocator, as the copy below does not
        // check it. GetBuffer blocks while all of that allocator's buffers are in use.
        ComPtr<IMediaSample> sample;
        EXPECT_EQ((from ? from : input.Get())->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), S_OK);
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        std::copy(shape.data.begin(), shape.data.end(), p);
        sample->SetActualDataLength(static_cast<LONG>(shape.data.size()));
        REFERENCE_TIME start = shape.start, stop = shape.stop;
        if (shape.times == SampleShape::Both)
            sample->SetTime(&start, &stop);
        else if (shape.times == SampleShape::StartOnly)
            sample->SetTime(&start, nullptr);
        LONGLONG ms = shape.mediaStart, me = shape.mediaStop;
        if (shape.mediaTimes)
            sample->SetMediaTime(&ms, &me);
        sample->SetSyncPoint(shape.sync);
        sample->SetDiscontinuity(shape.discontinuity);
        sample->SetPreroll(shape.preroll);
        if (shape.typeChange) {
            CMediaType type;
            type.SetType(&MEDIATYPE_Video);
            type.SetFormatType(&FORMAT_VideoInfo);
            sample->SetMediaType(&type);
        }
        return sample;
    }

    bool Put(const SampleShape& shape, HRESULT* failure = nullptr)
    {
        // The upstream sample is released on return, whether or not the queue accepted it.
        ComPtr<IMediaSample> sample = Make(shape);
        return queue.PutSample(sample.Get(), failure);
    }

    // Takes the next sample and checks it against the shape.
    void ExpectNext(const SampleShape& shape, const std::string& what)
    {
        // GetSample hands over a reference, which is dropped at the end of this check. That gives
        // the delivery slot back, so a test can take 20 samples in a row with 5 slots.
        ComPtr<IMediaSample> got = ComPtr<IMediaSample>::Adopt(queue.GetSample());
        ASSERT_TRUE(got) << what;
        BYTE* p = nullptr;
        got->GetPointer(&p);
        // The length has to match before the bytes are compared, or std::equal could read past the
        // buffer.
        ASSERT_EQ(got->GetActualDataLength(), static_cast<LONG>(shape.data.size())) << what;
        EXPECT_TRUE(std::equal(shape.data.begin(), shape.data.end(), p)) << what;
        REFERENCE_TIME start = -1, stop = -1;
        HRESULT times = got->GetTime(&start, &stop);
        if (shape.times == SampleShape::Both) {
            EXPECT_EQ(times, S_OK) << what;
            EXPECT_EQ(stop, shape.stop) << what;
        } else if (shape.times == SampleShape::StartOnly) {
            EXPECT_EQ(times, VFW_S_NO_STOP_TIME) << what;
        } else {
            EXPECT_EQ(times, VFW_E_SAMPLE_TIME_NOT_SET) << what;
        }
        if (shape.times != SampleShape::None) {
            EXPECT_EQ(start, shape.start) << what;
        }
        LONGLONG ms = -1, me = -1;
        EXPECT_EQ(got->GetMediaTime(&ms, &me) == S_OK, shape.mediaTimes) << what;
        if (shape.mediaTimes) {
            EXPECT_EQ(ms, shape.mediaStart) << what;
            EXPECT_EQ(me, shape.mediaStop) << what;
        }
        EXPECT_EQ(got->IsSyncPoint() == S_OK, shape.sync) << what;
        EXPECT_EQ(got->IsDiscontinuity() == S_OK, shape.discontinuity) << what;
        EXPECT_EQ(got->IsPreroll() == S_OK, shape.preroll) << what;
        AM_MEDIA_TYPE* type = nullptr;
        EXPECT_EQ(got->GetMediaType(&type) == S_OK, shape.typeChange) << what;
        // GetMediaType allocates a copy for the caller, so it is freed here. Without a type change
        // the pointer stays null.
        if (type) {
            EXPECT_TRUE(IsEqualGUID(type->majortype, MEDIATYPE_Video)) << what;
            DeleteMediaType(type);
        }
    }

    tarntest::TempDir dir;
    RecordingEventSink events;
    PassWatcher watcher;
    ComPtr<IMemAllocator> input;
    ComPtr<IMemAllocator> output;
    DiskBufferQueue queue;
};

// One call to Configure and the error it must give. With missingDirectory set, the call names a
// subdirectory that was never made.
struct BadConfiguration {
    const char* name;
    LONG maxMemory;
    ULONG maxReady;
    LONG slots, spill, hysteresis;
    bool missingDirectory;
    HRESULT expected;
};

// In the fifth row 0x7FFFFFF0 and 0xFFFFFFFF each fit their type but their sum does not fit 32
// bits. 0x80070003 is ERROR_PATH_NOT_FOUND as an HRESULT.
const BadConfiguration kBadConfigurations[] = {
    {"no memory samples", 0, 8, 4, 6, 1, false, E_INVALIDARG},
    {"negative memory samples", -5, 8, 4, 6, 1, false, E_INVALIDARG},
    {"negative hysteresis", 20, 8, 4, 6, -1, false, E_INVALIDARG},
    {"negative delivery slots", 20, 8, -1, 6, 1, false, E_INVALIDARG},
    {"buffer count past 32 bits", 0x7FFFFFF0, 0xFFFFFFFFu, 4, 6, 1, false, E_INVALIDARG},
    {"missing directory", 20, 8, 4, 6, 1, true, static_cast<HRESULT>(0x80070003)},
};

// Given settings that can never work, Configure refuses them and keeps the
// old ones (the allocators included).
TEST_F(DiskBufferQueueTest, ConfigureRefusesSettingsThatCannotWorkAndChangesNothing)
{
    // The values checked below all differ from those in the table, so a setting that was taken
    // over before the refusal would be noticed.
    ASSERT_EQ(Configure(12, 6, 3, 4, 2), S_OK);
    Connect();
    for (const BadConfiguration& c : kBadConfigurations) {
        const std::filesystem::path where = c.missingDirectory ? dir / "missing" : dir.path();
        EXPECT_EQ(queue.Configure(WidePath(where), c.maxMemory, c.maxReady, c.slots, c.spill, c.hysteresis), c.expected)
            << c.name;
        EXPECT_EQ(queue.GetMaxMemorySamples(), 12) << c.name;
        EXPECT_EQ(queue.GetMaxReadySamples(), 6u) << c.name;
        EXPECT_EQ(queue.GetDeliverySlots(), 3) << c.name;
        EXPECT_EQ(queue.GetSpillLevel(), 4) << c.name;
        // The page size comes from the upstream allocator, so 4096 shows that the allocator is
        // still in place.
        EXPECT_EQ(queue.GetPageSize(), 4096) << c.name;
    }
    // Still connected: a sample can be put.
    Start();
    EXPECT_TRUE(Put(Numbered(0)));
}

// A directory that takes no new files is reported by Configure itself.
TEST_F(DiskBufferQueueTest, ConfigureReportsADirectoryThatCannotTakeFiles)
{
    TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_CREATE, ERROR_ACCESS_DENIED);
    // This is ERROR_ACCESS_DENIED as an HRESULT. It comes back before Start, so Configure itself
    // must try to create a file in the directory.
    EXPECT_EQ(Configure(), static_cast<HRESULT>(0x80070005));
    TarnSetFileFaultForTesting(nullptr, 0, 0);
    EXPECT_EQ(Configure(), S_OK);
    EXPECT_EQ(queue.GetSectorSize(), 512u);
}

TEST_F(DiskBufferQueueTest, ConfigureRefusesASectorSizeThatIsNoPowerOfTwo)
{
    TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 1000);
    // This is ERROR_NOT_SUPPORTED as an HRESULT. The same queue then accepts 4096, so the refusal
    // leaves nothing behind that blocks a later call.
    EXPECT_EQ(Configure(), static_cast<HRESULT>(0x80070032));
    TarnSetSectorSizeForTesting(WidePath(dir.path()).c_str(), 4096);
    EXPECT_EQ(Configure(), S_OK);
    EXPECT_EQ(queue.GetSectorSize(), 4096u);
}

TEST_F(DiskBufferQueueTest, NegativeSpillLevelIsAThirdOfTheMemorySamples)
{
    ASSERT_EQ(Configure(30, 8, 5, -1, 1), S_OK);
    EXPECT_EQ(queue.GetSpillLevel(), 10);
}

// Upstream buffers of 100,000 bytes on 512-byte sectors: pages of 100,352,
// and the output allocator gets 34 such buffers aligned to 512.
TEST_F(DiskBufferQueueTest, OutputBuffersFitAPageAndTheMemoryBound)
{
    ASSERT_EQ(Configure(), S_OK);
    Connect(100000);
    // 100000 bytes need 196 sectors of 512 bytes, and 196 * 512 is 100352.
    EXPECT_EQ(queue.GetPageSize(), 100352);
    ALLOCATOR_PROPERTIES wanted{};
    ASSERT_EQ(queue.GetAllocatorRequirements(&wanted), S_OK);
    EXPECT_EQ(wanted.cBuffers, 34);
    EXPECT_EQ(wanted.cbBuffer, 100352);
    EXPECT_EQ(wanted.cbAlign, 512);
    EXPECT_EQ(wanted.cbPrefix, 0);
    ALLOCATOR_PROPERTIES seen{};
    ASSERT_EQ(output->GetProperties(&seen), S_OK);
    EXPECT_EQ(seen.cBuffers, 5);  // the wrapper shows the delivery slots
    EXPECT_EQ(seen.cbBuffer, 100352);
    EXPECT_EQ(queue.GetAllocatorRequirements(nullptr), E_POINTER);
}

struct InputAllocatorCase {
    // bufferSize is the upstream buffer size before rounding. refusal stays S_OK when the
    // allocator is taken.
    LONG bufferSize;
    bool taken;
    HRESULT refusal;
};

// The limit is 0x8000000 bytes, 128 MiB, applied after rounding to 512. Taking 511 off still
// rounds up to the limit, while one byte more rounds to 128 MiB + 512 and is refused.
const InputAllocatorCase kInputAllocators[] = {
    {0x8000000, true, S_OK},            // one page fills a page file
    {0x8000000 - 511, true, S_OK},      // rounds up to exactly 128 MiB
    {0x8000000 + 1, false, E_INVALIDARG},
};

TEST_F(DiskBufferQueueTest, InputAllocatorsWhosePagesCannotFitAreRefused)
{
    ASSERT_EQ(Configure(), S_OK);
    for (const InputAllocatorCase& c : kInputAllocators) {
        // Sized but never committed: no memory is taken.
        HRESULT hr = S_OK;
        CUnknown* made = CMemAllocator::CreateInstance(nullptr, &hr);
        ComPtr<IMemAllocator> allocator;
        made->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf()));
        ALLOCATOR_PROPERTIES request{1, c.bufferSize, 1, 0}, actual{};
        ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
        HRESULT refusal = S_OK;
        EXPECT_EQ(queue.SetInputAllocator(allocator.Get(), &refusal), c.taken) << c.bufferSize;
        EXPECT_EQ(refusal, c.refusal) << c.bufferSize;
    }
    // An allocator that never had SetProperties called has no buffer size to derive a page from.
    HRESULT hr = S_OK;
    CUnknown* made = CMemAllocator::CreateInstance(nullptr, &hr);
    ComPtr<IMemAllocator> unsized;
    made->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(unsized.ReleaseAndGetAddressOf()));
    HRESULT refusal = S_OK;
    EXPECT_FALSE(queue.SetInputAllocator(unsized.Get(), &refusal));
    EXPECT_EQ(refusal, VFW_E_SIZENOTSET);
    EXPECT_FALSE(queue.SetInputAllocator(nullptr));
}

// Initial values, nothing taken out: ready fills to 8, then incoming keeps 6
// in memory; each further sample reaches 7 and its pass spills the newest.
TEST_F(DiskBufferQueueTest, SpillsTheNewestSurplusOnceTheSpillLevelIsPassed)
{
    ASSERT_EQ(Configure(), S_OK);
    Connect(1024);
    Start();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Put(Numbered(i)));
    // Waiting until ready is full makes the rest exact: from here on each new sample has to stay
    // on the incoming side.
    watcher.WaitUntil([&] { return queue.GetReadyCount() == 8; });
    for (int i = 8; i < 14; ++i)
        ASSERT_TRUE(Put(Numbered(i)));
    watcher.WaitUntil([&] { return queue.GetMemoryCount() == 6; });
    EXPECT_EQ(queue.GetDiskUsage(), 0);
    for (int i = 14; i < 20; ++i) {
        ASSERT_TRUE(Put(Numbered(i)));
        // Each pass spills one page of 1024 bytes and usage is counted in KiB, so sample 14 gives
        // 1 and sample 19 gives 6. Waiting after every put ties each step to its own sample.
        const LONG onDisk = i - 13;
        watcher.WaitUntil([&] { return queue.GetDiskUsage() == onDisk; });
        EXPECT_EQ(queue.GetMemoryCount(), 6);
    }
    // 8 ready, 6 in memory and 6 on disk make up the 20.
    EXPECT_EQ(queue.GetQueuedCount(), 20u);
    EXPECT_EQ(queue.GetLivePageFiles(), 1u);

    // Everything comes out in order; spilled payloads are read back ahead
    // and the page file goes once it has drained.
    for (int i = 0; i < 20; ++i)
        ExpectNext(Numbered(i), "sample " + std::to_string(i));
    watcher.WaitUntil([&] { return queue.GetQueuedCount() == 0; });
    EXPECT_EQ(queue.GetLivePageFiles(), 0u);
    EXPECT_EQ(queue.GetDiskUsage(), 0);
}

// Every sample property survives the round trip through disk.
TEST_F(DiskBufferQueueTest, SpilledSamplesKeepEveryProperty)
{
    // Spill level 0: once the output side is full, every sample goes to
    // disk at once.
    ASSERT_EQ(Configure(20, 8, 5, 0, 1), S_OK);
    Connect(2048);
    Start();
    // These eight fill the output side, so that none of the shapes below can pass to it without
    // going through disk.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Put(Numbered(100 + i)));
    watcher.WaitUntil([&] { return queue.GetReadyCount() == 8; });

    std::vector<SampleShape> shapes;
    // The lengths run from 100 to 1750 bytes, all below the 2048-byte page, so the true length has
    // to be stored along with the payload.
    for (int i = 0; i < 12; ++i)
        shapes.push_back(Numbered(i, static_cast<size_t>(100 + i * 150)));
    shapes[1].times = SampleShape::StartOnly;
    shapes[2].times = SampleShape::None;
    shapes[3].mediaTimes = false;
    shapes[4].sync = true;
    shapes[5].discontinuity = true;
    shapes[6].preroll = true;
    shapes[7].typeChange = true;
    shapes[8].data.clear();  // an empty payload
    shapes[9].sync = shapes[9].discontinuity = shapes[9].preroll = true;
    // This sample already has 1600 bytes; resize keeps them and fills the other 448 with 0x5A.
    shapes[10].data.resize(2048, 0x5A);  // a full buffer
    for (const SampleShape& shape : shapes)
        ASSERT_TRUE(Put(shape));
    watcher.WaitUntil([&] { return queue.GetMemoryCount() == 0 && queue.GetQueuedCount() == 20; });
    // Each sample takes a whole page whatever its length, the empty one too: 12 pages of 2 KiB are
    // 24 KiB.
    EXPECT_EQ(queue.GetDiskUsage(), 12 * 2048 / 1024);
    for (int i = 0; i < 8; ++i)
        ExpectNext(Numbered(100 + i), "filler " + std::to_string(i));
    for (size_t i = 0; i < shapes.size(); ++i)
        ExpectNext(shapes[i], "spilled sample " + std::to_string(i));
}

// 12 entries in incoming, 6 of them in memory, pages of 614,400 bytes:
// 3600 KiB on disk.
TEST_F(DiskBufferQueueTest, DiskUsageCountsThePagesOfSpilledEntries)
{
    // With no ready samples and no delivery slots nothing leaves the incoming side, so the split
    // between memory and disk stays still.
    ASSERT_EQ(Configure(12, 0, 0, 6, 1), S_OK);
    Connect(614400);
    Start();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(Put(Numbered(i, 64)));
    watcher.WaitUntil([&] { return queue.GetMemoryCount() == 6; });
    // Six pages of 600 KiB each, although every payload has just 64 bytes.
    EXPECT_EQ(queue.GetDiskUsage(), 3600);
    EXPECT_EQ(queue.GetQueuedCount(), 12u);
}

// The end-of-stream marker travels like a sample: what was put before it
// comes out, then none, and nothing put after it is handed out.
TEST_F(DiskBufferQueueTest, EndOfStreamTravelsLikeASample)
{
    ASSERT_EQ(Configure(), S_OK);
    Connect();
    Start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Put(Numbered(i)));
    queue.PutEndOfStream();
    // The put is accepted even though its sample will never be handed out.
    ASSERT_TRUE(Put(Numbered(3)));
    for (int i = 0; i < 3; ++i)
        ExpectNext(Numbered(i), "sample " + std::to_string(i));
    // The second call checks that the marker is not used up: the first null does not let sample 3
    // through.
    EXPECT_EQ(queue.GetSample(), nullptr);
    EXPECT_EQ(queue.GetSample(), nullptr);
}

// Waits until some thread is in a wait with this description.
void WaitForWait(const char* description)
{
    // Polls the diagnostics until the text appears, so a test can be sure that a thread is really
    // blocked before it goes on. The text must match the queue's own wait description exactly, or
    // the loop never ends.
    while (TarnDiagDescribeThreads().find(description) == std::string::npos)
        std::this_thread::yield();
}

// A put blocked on a full input side and a get blocked on an empty output
// side both return at Stop.
TEST_F(DiskBufferQueueTest, StopReleasesABlockedPutAndABlockedGet)
{
    // Nothing ever moves to the output side, nothing is spilled.
    ASSERT_EQ(Configure(2, 0, 0, 100, 0), S_OK);
    Connect();
    Start();
    ASSERT_TRUE(Put(Numbered(0)));
    ASSERT_TRUE(Put(Numbered(1)));
    ComPtr<IMediaSample> third = Make(Numbered(2));
    // The results start as the opposite of what is expected, so a call that left them alone would
    // fail the checks.
    bool putResult = true;
    HRESULT putFailure = S_OK;
    IMediaSample* got = reinterpret_cast<IMediaSample*>(1);
    std::thread upstream([&] { putResult = queue.PutSample(third.Get(), &putFailure); });
    std::thread downstream([&] { got = queue.GetSample(); });
    WaitForWait("Put sample (Disk Buffer Queue)");
    WaitForWait("Get sample (1; Disk Buffer Queue)");
    // Both threads are known to be waiting by now, so this tests waking them and not merely
    // refusing a late call.
    queue.Stop();
    upstream.join();
    downstream.join();
    EXPECT_FALSE(putResult);
    EXPECT_EQ(putFailure, VFW_E_WRONG_STATE);
    EXPECT_EQ(got, nullptr);
    // From now on puts fail and gets return none at once.
    EXPECT_FALSE(queue.PutSample(third.Get()));
    EXPECT_EQ(queue.GetSample(), nullptr);
    queue.Clear();
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
}

// A disk that fills up while spilling: one EC_ERRORABORT, the queued count
// reads 0, what is already on the output side is still delivered.
TEST_F(DiskBufferQueueTest, DiskFullWhileSpillingAbortsOnceAndKeepsTheReadySamples)
{
    ASSERT_EQ(Configure(), S_OK);
    Connect(1024);
    // The limit leaves room for two pages of 1 KiB. All 20 samples would need six pages, after 8
    // ready ones and 6 in memory, so spilling must fail along the way.
    TarnSetWriteLimitForTesting(WidePath(dir.path()).c_str(), 2 * 1024);
    Start();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(Put(Numbered(i, 1024)));
    watcher.WaitUntil([&] { return queue.GetReadyCount() == 8; });
    // The loop ends early once the failure shows, so it does not keep feeding a queue that has
    // already failed.
    for (int i = 8; i < 20 && !queue.IsFailed(); ++i)
        ASSERT_TRUE(Put(Numbered(i, 1024)));
    watcher.WaitUntil([&] { return queue.IsFailed(); });
    const auto seen = events.Events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, EC_ERRORABORT);
    EXPECT_EQ(seen[0].second, static_cast<HRESULT>(0x80070070));  // ERROR_DISK_FULL
    // The count drops to 0 even though eight ready samples can still be taken, as the loop below
    // shows.
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
    for (int i = 0; i < 8; ++i)
        ExpectNext(Numbered(i, 1024), "ready sample " + std::to_string(i));
    queue.Stop();
    EXPECT_EQ(events.Events().size(), 1u);
    queue.Clear();
    // Clear also ends the failed state, not just the contents.
    EXPECT_FALSE(queue.IsFailed());
}

struct WorkerFault {
    // operations is the file operation to fail, or 0 for none; skippedFileIndexes is how many page
    // file numbers to use up beforehand.
    const char* name;
    DWORD operations;
    size_t skippedFileIndexes;
    HRESULT expected;
};

// The first two rows expect the same code because the test injects ERROR_READ_FAULT in both; the
// queue has to report the error it was given, whichever operation failed.
const WorkerFault kWorkerFaults[] = {
    {"read back fails", TARN_FAULT_READ, 0, static_cast<HRESULT>(0x8007001E)},         // ERROR_READ_FAULT
    {"page file cannot be made", TARN_FAULT_CREATE, 0, static_cast<HRESULT>(0x8007001E)},
    {"page numbers run out", 0, 32767, static_cast<HRESULT>(0x80070216)},               // ERROR_ARITHMETIC_OVERFLOW
};

TEST_F(DiskBufferQueueTest, WorkerFailuresBecomeOneErrorAbort)
{
    for (const WorkerFault& f : kWorkerFaults) {
        // Spill level 0 sends the ninth sample to disk as soon as eight are ready, so each row
        // reaches its fault with nine puts. Configuring again also starts each row with new
        // allocators.
        ASSERT_EQ(Configure(20, 8, 5, 0, 1), S_OK) << f.name;
        Connect(1024);
        queue.SkipPageFileIndexesForTesting(f.skippedFileIndexes);
        Start();
        if (f.operations == TARN_FAULT_READ) {
            // Spilled first (nothing moves while ready is full), then made
            // unreadable before it is read back.
            for (int i = 0; i < 9; ++i)
                ASSERT_TRUE(Put(Numbered(i, 1024)));
            watcher.WaitUntil([&] { return queue.GetDiskUsage() == 1 || queue.IsFailed(); });
            TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), TARN_FAULT_READ, ERROR_READ_FAULT);
            // Taking one sample makes room on the output side. The worker then reads the ninth
            // sample back to fill it and meets the fault.
            ExpectNext(Numbered(0, 1024), f.name);
        } else {
            // The fault is set after Configure, which creates a file of its own and would
            // otherwise report the error itself.
            if (f.operations)
                TarnSetFileFaultForTesting(WidePath(dir.path()).c_str(), f.operations, ERROR_READ_FAULT);
            for (int i = 0; i < 9; ++i)
                ASSERT_TRUE(Put(Numbered(i, 1024)));
        }
        watcher.WaitUntil([&] { return queue.IsFailed(); });
        const auto seen = events.Events();
        ASSERT_FALSE(seen.empty()) << f.name;
        // The sink keeps the events of earlier rows, so the last one is examined and not the
        // total.
        EXPECT_EQ(seen.back().first, EC_ERRORABORT) << f.name;
        EXPECT_EQ(seen.back().second, f.expected) << f.name;
        EXPECT_EQ(queue.GetQueuedCount(), 0u) << f.name;
        queue.Stop();
        queue.Clear();
        output->Decommit();
        // The fault has to go before the next row, whose Configure would fail on it.
        TarnSetFileFaultForTesting(nullptr, 0, 0);
    }
}

// A sample longer than a page (upstream buffers that grew after the output
// connected) is refused with a clear error and costs nothing queued.
TEST_F(DiskBufferQueueTest, OversizedSampleIsRefusedAndNothingIsLost)
{
    // Two input slots; nothing moves on, so a slot lost to the refused
    // sample would block the last put for good.
    ASSERT_EQ(Configure(2, 0, 0, 100, 0), S_OK);
    Connect(1024);
    Start();
    ASSERT_TRUE(Put(Numbered(0, 1024)));
    // The queue never hears of this second allocator, so its page size stays at 1024 and 3000
    // bytes cannot fit.
    ComPtr<IMemAllocator> grown = MakeAllocator(1, 4096);
    ComPtr<IMediaSample> big = Make(Numbered(1, 3000), grown.Get());
    HRESULT failure = S_OK;
    EXPECT_FALSE(queue.PutSample(big.Get(), &failure));
    EXPECT_EQ(failure, VFW_E_BUFFER_OVERFLOW);
    ASSERT_TRUE(Put(Numbered(2, 1024)));
    EXPECT_EQ(queue.GetQueuedCount(), 2u);
    EXPECT_EQ(queue.GetMemoryCount(), 2);
}

TEST_F(DiskBufferQueueTest, SampleWithoutAnOutputAllocatorIsRefused)
{
    ASSERT_EQ(Configure(), S_OK);
    Connect();
    ASSERT_EQ(Configure(), S_OK);  // drops both allocators
    Start();
    // The fixture still holds the upstream allocator, so a sample can be made although the queue
    // has let go of it.
    ComPtr<IMediaSample> sample = Make(Numbered(0));
    HRESULT failure = S_OK;
    EXPECT_FALSE(queue.PutSample(sample.Get(), &failure));
    EXPECT_EQ(failure, VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(queue.GetQueuedCount(), 0u);
}

// Many runs with the upstream and output threads stopped at random moments:
// whatever arrives, arrives once and in order, and every run ends cleanly.
TEST_F(DiskBufferQueueTest, StartStopCyclesWithBothThreadsBusy)
{
    ASSERT_EQ(Configure(6, 4, 2, 2, 1), S_OK);
    Connect(512);
    // The fixed seed repeats the same counts and delays on every run; the timing of the threads
    // still varies.
    std::mt19937 random(1234);
    for (int cycle = 0; cycle < 30; ++cycle) {
        // The previous cycle decommitted the output allocator, so it needs a new commit before the
        // worker can get buffers.
        output->Commit();
        Start();
        // Both counts are drawn before the threads start, so the generator is used by this thread
        // alone. A cycle has 5 to 44 puts and 0 to 39 takes.
        const int puts = 5 + static_cast<int>(random() % 40);
        const int takes = static_cast<int>(random() % 40);
        std::vector<LONGLONG> taken;
        std::thread upstream([&] {
            for (int i = 0; i < puts; ++i) {
                ComPtr<IMediaSample> sample = Make(Numbered(i, 512));
                // A refused put is the normal end here, since Stop can come at any moment.
                if (!queue.PutSample(sample.Get()))
                    return;
                if (i % 7 == 0)
                    std::this_thread::yield();
            }
        });
        std::thread downstream([&] {
            for (int i = 0; i < takes; ++i) {
                ComPtr<IMediaSample> got = ComPtr<IMediaSample>::Adopt(queue.GetSample());
                if (!got)
                    return;
                LONGLONG ms = 0, me = 0;
                got->GetMediaTime(&ms, &me);
                taken.push_back(ms);
            }
        });
        // A random number of yields moves Stop to a different point of the work in each cycle.
        for (unsigned spin = random() % 2000; spin > 0; --spin)
            std::this_thread::yield();
        queue.Stop();
        // Stop and Decommit both come before the joins: a thread may be blocked in the queue or
        // waiting for an output buffer, and join would then never return.
        output->Decommit();
        upstream.join();
        downstream.join();
        // Cleared after the joins, when neither thread can still be inside the queue.
        queue.Clear();
        // The media start equals the put number, so the list must read 0, 1, 2 and so on. It may
        // stop short, but a gap, a repeat or a swap fails. No lock is needed, as the thread that
        // filled it has ended.
        for (size_t i = 0; i < taken.size(); ++i)
            ASSERT_EQ(taken[i], static_cast<LONGLONG>(i)) << "cycle " << cycle;
        ASSERT_EQ(queue.GetLivePageFiles(), 0u);
    }
    // Stopping in the middle of the work is not an error, so none of the 30 cycles may have sent
    // an event.
    EXPECT_TRUE(events.Events().empty());
}

}  // namespace
