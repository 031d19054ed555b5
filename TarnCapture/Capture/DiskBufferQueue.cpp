// The disk buffer queue and its output allocator.
//
// Lock order: DiskBufferQueue::lock, then (only while Clear releases samples)
// the output allocator's own lock. lock is never held across a wait, a copy,
// a spill, a restore, a call to another allocator or a callback. The
// allocator takes only its own lock.
#include "TarnCapture/Capture/DiskBufferQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Waits.h"
#include "platform/kit/MediaType.h"
#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Shell.h"

namespace {

// Largest count a Win32 semaphore can hold. The ready and delivery semaphores use it as their
// maximum, so handing back a count does not fail at a limit; the input slot semaphore is capped at
// maxMemorySamples instead.
constexpr LONG kSemaphoreMaximum = 0x7FFFFFFF;

// A power of two has a single bit set, so clearing its lowest bit leaves zero: 512 & 511 is 0,
// while 768 & 767 is 512. Zero would pass that test too and is excluded separately.
bool IsPowerOfTwo(ULONGLONG value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// size rounded up to a multiple of unit, in 64 bits.
ULONGLONG RoundUp(ULONGLONG size, ULONGLONG unit)
{
    if (unit <= 1)
        return size;
    // The mask works only for powers of two: 1000 with unit 512 gives 1511 & ~511 = 1024. Other
    // units take the division below: 1000 with unit 300 gives 1299 / 300 * 300 = 1200. An exact
    // multiple stays as it is.
    if (IsPowerOfTwo(unit))
        return (size + unit - 1) & ~(unit - 1);
    return (size + unit - 1) / unit * unit;
}

}  // namespace

// ---- DiskBufferAllocator ---------------------------------------------------------

DiskBufferAllocator::DiskBufferAllocator(HRESULT* phr) : CMemAllocator(nullptr, nullptr, phr) {}

// Nothing of its own to release.
DiskBufferAllocator::~DiskBufferAllocator() = default;

// Sets the floor that SetProperties applies to later requests, so a downstream pin can ask for
// more or larger buffers but not for fewer or smaller ones than the queue needs. CreateAllocator
// calls this before its own SetProperties. A zero or negative alignment becomes 1, because a
// negative one would turn into a huge unit once cast to unsigned.
void DiskBufferAllocator::SetMinimum(LONG buffers, LONG size, LONG alignment)
{
    CAutoLock hold(this, __FILE__, __LINE__);
    minBuffers = buffers;
    minAlign = alignment > 0 ? alignment : 1;
    minBufferSize = size;
}

// Raises each requested value to the minimum, rounds the buffer size up to minAlign and lets the
// base class do the rest; the caller's request is not modified. With a minimum of 1024 bytes and
// alignment 512, a request for 100 bytes becomes 1024 and one for 1500 becomes 1536.
STDMETHODIMP DiskBufferAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest)
        return E_POINTER;
    CAutoLock hold(this, __FILE__, __LINE__);
    ALLOCATOR_PROPERTIES request = *pRequest;
    request.cBuffers = std::max(minBuffers, request.cBuffers);
    request.cbBuffer = std::max(minBufferSize, request.cbBuffer);
    request.cbAlign = std::max(minAlign, request.cbAlign);
    // Rounded in 64 bits: a size near the top of the range must be refused,
    // not wrap to a small buffer that a page would overflow.
    const ULONGLONG rounded = RoundUp(static_cast<ULONGLONG>(std::max<LONG>(request.cbBuffer, 0)),
                                      static_cast<ULONGLONG>(minAlign));
    // With alignment 512, a request of 0x7FFFFF01 rounds up to 0x80000000, which no longer fits a
    // LONG and is refused here.
    if (rounded > 0x7FFFFFFFull)
        return E_INVALIDARG;
    if (request.cbBuffer > 0)
        request.cbBuffer = static_cast<LONG>(rounded);
    return CMemAllocator::SetProperties(&request, pActual);
}

// ---- Entries ------------------------------------------------------------------------

DiskBufferQueue::QueueEntry::~QueueEntry()
{
    // The entry owns the media type saved by Spill until Restore passes it on and nulls the
    // pointer. An entry dropped while still spilled, as in Clear, frees it here.
    if (mediaType)
        DeleteMediaType(mediaType);
}

// ---- Construction -------------------------------------------------------------------

DiskBufferQueue::DiskBufferQueue()
    : workEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)), stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

DiskBufferQueue::~DiskBufferQueue()
{
    // The order matters: Clear requires that the worker has ended, and the worker waits on both
    // events, so they are closed last.
    Stop();
    Clear();
    if (workEvent)
        CloseHandle(workEvent);
    if (stopEvent)
        CloseHandle(stopEvent);
}

// ---- Configuration ------------------------------------------------------------------

// Host thread.
HRESULT DiskBufferQueue::Configure(const String& newDirectory, LONG newMaxMemory, ULONG newMaxReady,
                                   LONG newDeliverySlots, LONG newSpillLevel, LONG newHysteresis)
{
    // Everything is validated before the lock is taken and before any member changes, so a failed
    // call leaves the earlier settings in force.
    if (newMaxMemory <= 0 || newHysteresis < 0 || newDeliverySlots < 0)
        return E_INVALIDARG;
    // The output allocator gets the sum + 1 buffers, a signed 32-bit count.
    if (static_cast<LONGLONG>(newMaxMemory) + newMaxReady + newDeliverySlots + 1 > 0x7FFFFFFFLL)
        return E_INVALIDARG;

    DWORD bytesPerSector = 0;
    try {
        const String full = File::GetFullPath(newDirectory);
        if (!File::IsDriveRoot(full.Left(3)))
            throw File::Exception(ERROR_BAD_PATHNAME);
        // The volume's geometry is asked of its root. Here every full path
        // hangs off "/", and the root of a directory is the mount point of
        // the file system that holds it.
        std::vector<WCHAR> root(full.begin(), full.end());
        root.push_back(0);
        if (!PathStripToRootW(root.data()))
            throw File::Exception(ERROR_BAD_PATHNAME);
        DWORD sectorsPerCluster = 0, freeClusters = 0, totalClusters = 0;
        if (!GetDiskFreeSpaceW(root.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
            // GetLastError may be zero even though the call failed; the fallback keeps the
            // exception from carrying a success code.
            DWORD error = GetLastError();
            throw File::Exception(error != 0 ? error : ERROR_PATH_NOT_FOUND);
        }
        // Pages are rounded to the sector size with a mask and the output
        // buffers aligned to it, which the allocator allows up to 64 KiB.
        if (!IsPowerOfTwo(bytesPerSector) || bytesPerSector > 0x10000)
            throw File::Exception(ERROR_NOT_SUPPORTED);
        // A directory that is missing or takes no new files is reported now,
        // not by the first spill in the middle of a capture.
        PageFile probe(newDirectory, bytesPerSector);
    } catch (const File::Exception& exception) {
        return HResultFromFileException(exception);
    }

    CriticalSectionLock hold(lock, TARN_HERE);
    sectorSize = bytesPerSector;
    directory = newDirectory;
    maxMemorySamples = newMaxMemory;
    maxReadySamples = newMaxReady;
    deliverySlots = newDeliverySlots;
    spillHysteresis = newHysteresis;
    // Both allocators were sized for the old settings, so they are dropped. Until
    // GetOutputAllocator has run again, PutSample refuses samples with VFW_E_NO_ALLOCATOR. The
    // page size falls back to one sector until GetAllocatorRequirements derives it from an input
    // allocator.
    inputAllocator.Reset();
    ownAllocator.Reset();
    pageSize = static_cast<LONG>(sectorSize);
    // A negative level asks for the default of a third of the memory limit: 300 samples give a
    // level of 100. Zero is a real level and is kept.
    spillLevel = newSpillLevel >= 0 ? newSpillLevel : newMaxMemory / 3;
    return S_OK;
}

// Graph thread.
bool DiskBufferQueue::SetInputAllocator(IMemAllocator* allocator, HRESULT* failure)
{
    auto refuse = [failure](HRESULT hr) {
        if (failure)
            *failure = hr;
        return false;
    };
    if (!allocator)
        return refuse(E_POINTER);
    ALLOCATOR_PROPERTIES properties{};
    // An allocator that cannot report its properties is treated as one with no buffer size, so it
    // is refused below with VFW_E_SIZENOTSET. The call is made before the lock is taken, since the
    // allocator has a lock of its own.
    if (FAILED(allocator->GetProperties(&properties)))
        properties.cbBuffer = 0;
    DWORD sector;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        sector = sectorSize;
    }
    // Each page holds one buffer; a page file holds at least one page.
    if (properties.cbBuffer <= 0)
        return refuse(VFW_E_SIZENOTSET);
    // The rounded size is what counts, because that is what a page occupies: 1000-byte buffers on
    // 512-byte sectors need 1024 bytes.
    if (RoundUp(static_cast<ULONGLONG>(properties.cbBuffer), sector) > PageFile::kMaxFileBytes)
        return refuse(E_INVALIDARG);
    CriticalSectionLock hold(lock, TARN_HERE);
    inputAllocator = allocator;
    return true;
}

// Graph thread.
HRESULT DiskBufferQueue::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties)
{
    if (!properties)
        return E_POINTER;
    ComPtr<IMemAllocator> input;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        input = inputAllocator;
    }
    // Read outside the lock: the upstream allocator takes its own.
    ALLOCATOR_PROPERTIES upstream{};
    HRESULT hr = input ? input->GetProperties(&upstream) : S_OK;
    if (FAILED(hr))
        return hr;

    CriticalSectionLock hold(lock, TARN_HERE);
    // Besides answering the caller, this fixes pageSize, which PutSample checks sample lengths
    // against and Start hands to the page store. The upstream values serve only to find the page
    // size; all four fields are overwritten below.
    if (input) {
        *properties = upstream;
        const ULONGLONG page = RoundUp(static_cast<ULONGLONG>(std::max<LONG>(upstream.cbBuffer, 0)), sectorSize);
        if (page == 0)
            return VFW_E_SIZENOTSET;
        if (page > PageFile::kMaxFileBytes)
            return E_INVALIDARG;
        pageSize = static_cast<LONG>(page);
    }
    properties->cbBuffer = pageSize;
    properties->cbAlign = static_cast<LONG>(sectorSize);
    properties->cbPrefix = 0;
    // One buffer for each sample that may wait in memory, wait in ready or be held downstream,
    // plus one. With limits of 100, 10 and 5 that makes 116. Configure has checked that the sum
    // fits a LONG.
    properties->cBuffers = maxMemorySamples + static_cast<LONG>(maxReadySamples) + deliverySlots + 1;
    return S_OK;
}

// Graph thread.
HRESULT DiskBufferQueue::CreateAllocator(IMemAllocator** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    HRESULT made = S_OK;
    auto* allocator = new (std::nothrow) DiskBufferAllocator(&made);
    if (!allocator)
        return E_OUTOFMEMORY;
    // A CUnknown object starts with a count of zero. This reference keeps it alive through the
    // calls below, and the release further down leaves the caller's reference as the only one, or
    // destroys the allocator if none was handed out.
    allocator->NonDelegatingAddRef();
    ALLOCATOR_PROPERTIES properties{};
    HRESULT hr = GetAllocatorRequirements(&properties);
    if (SUCCEEDED(hr)) {
        allocator->SetMinimum(properties.cBuffers, properties.cbBuffer, properties.cbAlign);
        ALLOCATOR_PROPERTIES actual{};
        hr = allocator->SetProperties(&properties, &actual);
    }
    HRESULT asked = E_FAIL;
    if (SUCCEEDED(hr))
        asked = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(result));
    allocator->NonDelegatingRelease();
    if (FAILED(hr) || FAILED(asked)) {
        if (*result)
            (*result)->Release();
        *result = nullptr;
        return E_OUTOFMEMORY;
    }
    return hr;
}

// Graph thread.
HRESULT DiskBufferQueue::GetOutputAllocator(IMemAllocator** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    ComPtr<IMemAllocator> made;
    HRESULT hr = CreateAllocator(made.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    // The queue keeps the bare allocator for its own copies and restores. Downstream gets a
    // wrapper around the same allocator, built with the number of delivery slots instead of the
    // full buffer count.
    LONG reported;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        ownAllocator = made;
        reported = deliverySlots;
    }
    auto* wrapper = new (std::nothrow) OutputAllocatorWrapper(made.Get(), reported);
    if (!wrapper)
        return E_OUTOFMEMORY;
    *result = wrapper;
    return hr;
}

// Any thread.
void DiskBufferQueue::SetCallback(IDiskBufferFilterCallback* newCallback)
{
    callback.store(newCallback);
}

// ---- Start, stop, clear -----------------------------------------------------------

// Graph thread.
bool DiskBufferQueue::Start(IMediaEventSink* sink)
{
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        // Semaphores are created only when Clear has removed the earlier ones. After a Stop
        // without a Clear they are kept, since their counts belong to the entries still queued. A
        // fresh set starts with no ready entries, all input slots free and all delivery slots
        // free.
        if (!readySemaphore) {
            readySemaphore = CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, nullptr);
            inputSlotSemaphore = CreateSemaphoreW(nullptr, maxMemorySamples, maxMemorySamples, nullptr);
            HANDLE delivery = CreateSemaphoreW(nullptr, deliverySlots, kSemaphoreMaximum, nullptr);
            if (delivery)
                deliverySemaphore = std::make_shared<DeliverySlots>(delivery);
            if (!readySemaphore || !inputSlotSemaphore || !deliverySemaphore) {
                CloseSemaphoresLocked();
                return false;
            }
        }
        // Files made from now on use the settings of this moment; a store
        // still holding pages keeps its own.
        if (pageStore.FileSlots() == 0) {
            pageStore.SetDirectory(directory);
            pageStore.SetPageSize(static_cast<DWORD>(pageSize));
        }
        eventSink = sink;
    }
    // The event is manual reset and still set after a Stop; left that way, the worker would return
    // from its first wait. The worker starts last because it uses the semaphores and settings
    // prepared above.
    ResetEvent(stopEvent);
    return start(PriorityNormal);
}

// Graph thread.
void DiskBufferQueue::Stop()
{
    // Being manual reset, the event releases the upstream thread, the output thread and the worker
    // together and stays set until the next Start. The lock is not held while waiting for the
    // worker below, which may need it to finish its pass.
    SetEvent(stopEvent);
    ComPtr<IMemAllocator> own;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        own = ownAllocator;
    }
    // A copy or a restore waiting for a free buffer wakes up too.
    if (own)
        own->Decommit();
    waitForEnd(INFINITE);
}

// lock held.
void DiskBufferQueue::CloseSemaphoresLocked()
{
    if (readySemaphore)
        CloseHandle(readySemaphore);
    if (inputSlotSemaphore)
        CloseHandle(inputSlotSemaphore);
    // The nulls are tested elsewhere: Start creates a new set when readySemaphore is null, and
    // PutSample and GetSample refuse to wait without their handles.
    readySemaphore = nullptr;
    inputSlotSemaphore = nullptr;
    // Samples still downstream keep the delivery semaphore alive until they
    // give their slots back.
    deliverySemaphore.reset();
}

// Graph thread, worker not running.
void DiskBufferQueue::Clear()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    incoming.clear();
    ready.clear();
    incomingCount = 0;
    readyCount = 0;
    pageStore.Clear();
    memoryCount = 0;
    failed = false;
    endOfStreamTaken = false;
    // With the semaphores gone, the next Start creates them from the current settings. A memory
    // limit raised from 100 to 200 by Configure reaches the input slots only this way.
    CloseSemaphoresLocked();
}

// ---- The input side -------------------------------------------------------------

// Upstream thread.
bool DiskBufferQueue::PutSample(IMediaSample* sample, HRESULT* failure)
{
    auto refuse = [failure](HRESULT hr) {
        if (failure)
            *failure = hr;
        return false;
    };
    if (!sample)
        return refuse(E_POINTER);
    ComPtr<IMemAllocator> own;
    bool holdItself;
    HANDLE slots;
    LONG page;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        own = ownAllocator;
        // When the upstream fills buffers of the queue's own allocator, the sample can be kept by
        // reference. Samples from another allocator are copied, so the upstream gets its buffers
        // back and is not held up by a long queue.
        holdItself = own && inputAllocator.Get() == own.Get();
        slots = inputSlotSemaphore;
        page = pageSize;
    }
    if (!holdItself) {
        // Refused before taking a slot: nothing can come of waiting.
        if (!own)
            return refuse(VFW_E_NO_ALLOCATOR);
        // A spilled sample must fit one page: with a page of 4096 bytes a sample of 4096 is taken
        // and one of 4097 refused.
        const LONG length = sample->GetActualDataLength();
        if (length < 0 || length > page)
            return refuse(VFW_E_BUFFER_OVERFLOW);
    }

    // Each in-memory sample in incoming holds one input slot, so a full queue blocks the upstream
    // here until the worker moves or spills a sample. The stop event comes first in the array, so
    // it wins when both are signalled.
    HANDLE waits[2] = {stopEvent, slots};
    if (!slots || InfiniteWaitForMultipleObjects(2, waits, FALSE, "Put sample (Disk Buffer Queue)") != WAIT_OBJECT_0 + 1)
        return refuse(VFW_E_WRONG_STATE);

    ComPtr<IMediaSample> held;
    if (holdItself) {
        held = sample;
    } else {
        HRESULT hr = CopySample(sample, own.Get(), &held);
        if (FAILED(hr)) {
            // No entry was queued for this slot, so the worker would never give it back; without
            // this, each failed copy would shrink the input side by one for the rest of the run.
            ReleaseSemaphore(slots, 1, nullptr);
            return refuse(hr);
        }
    }

    CriticalSectionLock hold(lock, TARN_HERE);
    incoming.emplace_back(held.Get());
    incomingCount = static_cast<ULONG>(incoming.size());
    // Counted under the same lock as the insertion: the worker decrements as soon as it takes the
    // entry, and must not do so before this increment.
    ++memoryCount;
    SetEvent(workEvent);
    return true;
}

// Upstream thread.
HRESULT DiskBufferQueue::CopySample(IMediaSample* source, IMemAllocator* own, ComPtr<IMediaSample>* copy)
{
    ComPtr<IMediaSample> buffer;
    // May block until a buffer is free; Stop decommits the allocator to end that wait. No lock is
    // held here, because the worker needs it to free buffers.
    if (FAILED(own->GetBuffer(buffer.ReleaseAndGetAddressOf(), nullptr, nullptr, 0)) || !buffer)
        return E_FAIL;
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    if (FAILED(source->GetPointer(&from)) || FAILED(buffer->GetPointer(&to)))
        return E_FAIL;
    const LONG length = source->GetActualDataLength();
    // Never past the end of either buffer, whatever the source claims.
    if (length < 0 || length > buffer->GetSize() || length > source->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (length > 0) {
        if (!from || !to)
            return E_FAIL;
        std::memcpy(to, from, static_cast<size_t>(length));
    }
    if (FAILED(buffer->SetActualDataLength(length)))
        return E_FAIL;

    REFERENCE_TIME start = 0, stop = 0;
    // The three results are kept apart so that the copy carries the same timing: start and stop,
    // start only, or none. The missing parts are cleared explicitly, so the copy does not depend
    // on what the buffer held before.
    HRESULT hr = source->GetTime(&start, &stop);
    if (hr == S_OK)
        buffer->SetTime(&start, &stop);
    else if (hr == VFW_S_NO_STOP_TIME)
        buffer->SetTime(&start, nullptr);
    else if (hr == VFW_E_SAMPLE_TIME_NOT_SET)
        buffer->SetTime(nullptr, nullptr);

    LONGLONG mediaStart = 0, mediaStop = 0;
    if (source->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        buffer->SetMediaTime(&mediaStart, &mediaStop);
    else
        buffer->SetMediaTime(nullptr, nullptr);

    buffer->SetSyncPoint(source->IsSyncPoint() == S_OK);
    buffer->SetDiscontinuity(source->IsDiscontinuity() == S_OK);
    buffer->SetPreroll(source->IsPreroll() == S_OK);

    AM_MEDIA_TYPE* type = nullptr;
    if (source->GetMediaType(&type) == S_OK && type)
        buffer->SetMediaType(type);
    // GetMediaType hands over a type that the caller must free; SetMediaType has made its own copy
    // by then.
    if (type)
        DeleteMediaType(type);

    *copy = std::move(buffer);
    return S_OK;
}

// Upstream thread.
void DiskBufferQueue::PutEndOfStream()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    // The marker takes no input slot and is not counted in memoryCount, so it can be queued even
    // when memory is full. It sits behind the samples already queued and reaches the output after
    // them.
    incoming.emplace_back(nullptr, EndOfStream);
    incomingCount = static_cast<ULONG>(incoming.size());
    SetEvent(workEvent);
}

// ---- The output side -------------------------------------------------------------

// Output thread.
IMediaSample* DiskBufferQueue::GetSample()
{
    HANDLE readyHandle;
    std::shared_ptr<DeliverySlots> slots;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        // Once the marker has been taken, further calls return at once instead of waiting for
        // entries; Clear resets this for a new run.
        if (endOfStreamTaken)
            return nullptr;
        readyHandle = readySemaphore;
        // The shared pointer keeps the delivery semaphore open for this call and for the sample it
        // creates, even if Clear drops the queue's own reference meanwhile.
        slots = deliverySemaphore;
    }
    if (!readyHandle || !slots)
        return nullptr;
    HANDLE first[2] = {stopEvent, readyHandle};
    if (InfiniteWaitForMultipleObjects(2, first, FALSE, "Get sample (1; Disk Buffer Queue)") != WAIT_OBJECT_0 + 1)
        return nullptr;
    // Limits how many samples downstream holds at once. With 5 delivery slots, a sixth call waits
    // here until a sample gives its slot back.
    HANDLE second[2] = {stopEvent, slots->Handle()};
    if (InfiniteWaitForMultipleObjects(2, second, FALSE, "Get sample (2; Disk Buffer Queue)") != WAIT_OBJECT_0 + 1)
        return nullptr;

    IMediaSample* result = nullptr;
    bool slotUnused = false;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        if (ready.empty())
            return nullptr;
        QueueEntry& entry = ready.front();
        if (entry.sample) {
            result = new (std::nothrow) OutputSample(entry.sample.Get(), slots);
            slotUnused = result == nullptr;
        } else if (entry.flags & EndOfStream) {
            endOfStreamTaken = true;
        }
        ready.pop_front();
        readyCount = static_cast<ULONG>(ready.size());
        // Ready has room for one more entry, so the worker is woken to refill it from incoming.
        SetEvent(workEvent);
    }
    if (slotUnused)
        slots->GiveBack();
    return result;
}

// Any thread.
ULONG DiskBufferQueue::GetQueuedCount() const
{
    // After a file error the worker has ended and nothing moves through the queue any more, so the
    // count reads zero.
    if (failed.load())
        return 0;
    return incomingCount.load() + readyCount.load();
}

// Any thread.
LONG DiskBufferQueue::GetDiskUsage()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    const ULONG onDisk = static_cast<ULONG>(incoming.size()) - static_cast<ULONG>(memoryCount.load());
    // Ten entries in incoming with four in memory and 65536-byte pages give 6 * 65536 / 1024 =
    // 384, so the result is in KiB. The product is formed in 64 bits because it can exceed 32 bits
    // before the division.
    return static_cast<LONG>(static_cast<ULONGLONG>(onDisk) * static_cast<ULONGLONG>(pageSize) / 1024);
}

// ---- The worker ----------------------------------------------------------------------

// Worker thread.
void DiskBufferQueue::run()
{
    // The stop event first: when both are set, stopping wins.
    HANDLE waits[2] = {stopEvent, workEvent};
    for (;;) {
        if (InfiniteWaitForMultipleObjects(2, waits, FALSE, "Running disk buffer queue") != WAIT_OBJECT_0 + 1)
            return;
        // The work event is auto reset, so several puts in a row may wake the worker only once.
        // Each pass therefore handles everything that fits, not one entry per signal.
        if (!ProcessQueue())
            return;
    }
}

// Worker thread.
void DiskBufferQueue::NotifyCallback()
{
    // Loaded once, so the null test and the call see the same pointer even if SetCallback changes
    // it in between.
    if (IDiskBufferFilterCallback* told = callback.load())
        told->QueueChanged(nullptr);
}

// Worker thread.
bool DiskBufferQueue::ProcessQueue()
{
    std::list<QueueEntry> moving;
    HANDLE slots;
    HANDLE readyHandle;
    {
        // 1. Entries for the output side, oldest first.
        CriticalSectionLock hold(lock, TARN_HERE);
        slots = inputSlotSemaphore;
        readyHandle = readySemaphore;
        // Fills ready up to its limit, counting entries already on their way: with a limit of 8
        // and 5 ready, at most 3 move.
        while (!incoming.empty() && moving.size() + ready.size() < maxReadySamples) {
            // Only these entries still hold an input slot. A spilled one gave its slot back when
            // it was written, and an end-of-stream marker never took one.
            const bool inMemory = (incoming.front().flags & (OnDisk | EndOfStream)) == 0;
            moving.splice(moving.end(), incoming, incoming.begin());
            if (inMemory) {
                --memoryCount;
                ReleaseSemaphore(slots, 1, nullptr);
            }
        }
        incomingCount = static_cast<ULONG>(incoming.size());
    }

    try {
        // 2. Read back what was spilled, then hand each entry over in order.
        while (!moving.empty()) {
            // Done without the lock, as it may wait for a free buffer and reads from disk; the
            // input side can go on queuing meanwhile.
            if (moving.front().flags & OnDisk)
                Restore(moving.front());
            {
                CriticalSectionLock hold(lock, TARN_HERE);
                ready.splice(ready.end(), moving, moving.begin());
                readyCount = static_cast<ULONG>(ready.size());
            }
            // Signalled only after the entry is in ready, so the thread it wakes finds it there.
            // Going one by one lets the output start on the first entry while later ones are still
            // being read.
            ReleaseSemaphore(readyHandle, 1, nullptr);
        }

        // 3. Choose the newest in-memory samples of incoming for spilling.
        std::vector<QueueEntry*> chosen;
        {
            CriticalSectionLock hold(lock, TARN_HERE);
            LONG n = memoryCount.load();
            // Spilling starts at level plus hysteresis and goes down to the level, so it works in
            // batches instead of one write per sample. With level 10 and hysteresis 5, 14 samples
            // are left alone and 15 lead to 5 writes. A sum above maxMemorySamples is never
            // reached; the upstream then waits for a slot instead of using the disk.
            if (static_cast<LONGLONG>(n) >= static_cast<LONGLONG>(spillLevel) + spillHysteresis) {
                // Walks from the newest end because the oldest entries go to the output next and
                // would have to be read back almost at once.
                for (auto it = incoming.rbegin(); it != incoming.rend() && n > spillLevel; ++it) {
                    if ((it->flags & OnDisk) == 0 && it->sample) {
                        chosen.push_back(&*it);
                        --n;
                    }
                }
            }
        }

        // 4. Spill them; only this thread removes entries from incoming, so
        // they stay where they are meanwhile.
        for (QueueEntry* entry : chosen) {
            Spill(*entry);
            --memoryCount;
            // Follows Spill, which has released the sample, so a put woken by this slot does not
            // compete with the spilled sample for a buffer.
            ReleaseSemaphore(slots, 1, nullptr);
        }

        // 5.
        NotifyCallback();
        return true;
    } catch (const File::Exception& exception) {
        if (eventSink)
            eventSink->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(HResultFromFileException(exception)), 0);
        // Set before the callback, so a host that asks for the queued count from within it already
        // gets zero. Returning false then ends the worker thread.
        failed = true;
        NotifyCallback();
        return false;
    }
}

// Worker thread. The entry changes only once the payload is on disk: a
// failed write leaves it an ordinary in-memory entry.
void DiskBufferQueue::Spill(QueueEntry& entry)
{
    IMediaSample* sample = entry.sample.Get();
    DWORD flags = OnDisk;
    const LONG length = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    // Which times were present is kept in flags, because a stored value of 0 is also a valid time
    // and could not mark a missing one.
    HRESULT hr = sample->GetTime(&start, &stop);
    if (hr == S_OK)
        flags |= TimeValid | StopValid;
    else if (hr == VFW_S_NO_STOP_TIME)
        flags |= TimeValid;
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        flags |= MediaTimeValid;
    if (sample->IsDiscontinuity() == S_OK)
        flags |= Discontinuity;
    if (sample->IsPreroll() == S_OK)
        flags |= Preroll;
    if (sample->IsSyncPoint() == S_OK)
        flags |= SyncPoint;

    LONG page = -1;
    BYTE* data = nullptr;
    if (SUCCEEDED(sample->GetPointer(&data)) && data) {
        if (length < 0 || length > sample->GetSize())
            throw File::Exception(ERROR_INVALID_PARAMETER);
        page = static_cast<LONG>(pageStore.StorePage(data, static_cast<DWORD>(length)));
    }

    // Fetched only after the page is written: an exception from StorePage would otherwise leave
    // the type with no owner to free it.
    AM_MEDIA_TYPE* type = nullptr;
    if (sample->GetMediaType(&type) != S_OK && type) {
        DeleteMediaType(type);
        type = nullptr;
    }
    entry.flags |= flags;
    entry.length = length;
    entry.start = start;
    entry.stop = stop;
    entry.mediaStart = mediaStart;
    entry.mediaStop = mediaStop;
    entry.page = page;
    // From here the entry owns the type; either Restore or the entry's destructor frees it.
    entry.mediaType = type;
    // Its buffer goes back to the allocator.
    entry.sample.Reset();
}

// Worker thread.
void DiskBufferQueue::Restore(QueueEntry& entry)
{
    if (entry.page == -1)
        return;
    ComPtr<IMemAllocator> own;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        own = ownAllocator;
    }
    ComPtr<IMediaSample> sample;
    if (!own || FAILED(own->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0)) || !sample)
        return;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data)
        return;
    // Checked before the read, so that a page is not loaded past the end of the buffer.
    if (entry.length > sample->GetSize())
        throw File::Exception(ERROR_INSUFFICIENT_BUFFER);
    pageStore.LoadPage(static_cast<DWORD>(entry.page), data, static_cast<DWORD>(entry.length));
    // Changed only after the read succeeded, since LoadPage can throw and the entry would then
    // claim to be in memory without a sample.
    entry.flags &= ~static_cast<DWORD>(OnDisk);
    entry.page = -1;

    sample->SetActualDataLength(entry.length);
    sample->SetDiscontinuity((entry.flags & Discontinuity) != 0);
    sample->SetPreroll((entry.flags & Preroll) != 0);
    sample->SetSyncPoint((entry.flags & SyncPoint) != 0);
    if (entry.flags & MediaTimeValid)
        sample->SetMediaTime(&entry.mediaStart, &entry.mediaStop);
    else
        sample->SetMediaTime(nullptr, nullptr);
    // Mirrors the flags set by Spill: both flags give start and stop, TimeValid alone gives a
    // start without a stop, neither clears the times.
    if ((entry.flags & TimeValid) && (entry.flags & StopValid))
        sample->SetTime(&entry.start, &entry.stop);
    else if (entry.flags & TimeValid)
        sample->SetTime(&entry.start, nullptr);
    else
        sample->SetTime(nullptr, nullptr);
    if (entry.mediaType) {
        sample->SetMediaType(entry.mediaType);
        // The sample has its own copy, so the entry's type is freed; the null keeps the destructor
        // from freeing it a second time.
        DeleteMediaType(entry.mediaType);
        entry.mediaType = nullptr;
    }
    entry.sample = std::move(sample);
}

// ---- Read-outs --------------------------------------------------------------------

bool DiskBufferQueue::IsStopping() const
{
    // A zero timeout only polls, and testing a manual-reset event does not change it, so the
    // waiting threads are unaffected.
    return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

// One sector after Configure, then the upstream buffer size rounded up to whole sectors once
// GetAllocatorRequirements has seen an input allocator.
LONG DiskBufferQueue::GetPageSize()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return pageSize;
}

DWORD DiskBufferQueue::GetSectorSize()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return sectorSize;
}

LONG DiskBufferQueue::GetDeliverySlots()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return deliverySlots;
}

// The level in force, not the argument given: a negative one with a memory limit of 90 reads back
// as 30.
LONG DiskBufferQueue::GetSpillLevel()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return spillLevel;
}

ULONG DiskBufferQueue::GetMaxReadySamples()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return maxReadySamples;
}

LONG DiskBufferQueue::GetMaxMemorySamples()
{
    CriticalSectionLock hold(lock, TARN_HERE);
    return maxMemorySamples;
}

size_t DiskBufferQueue::GetLivePageFiles()
{
    return pageStore.LiveFiles();
}

// Total buffers minus free ones, so samples held in the queue and those held downstream both
// count: 20 buffers with 17 free give 3. Zero also stands for having no allocator or one that
// cannot report its free count. The allocator is asked outside the queue's lock.
LONG DiskBufferQueue::GetOutputBuffersInUse()
{
    ComPtr<IMemAllocator> own;
    {
        CriticalSectionLock hold(lock, TARN_HERE);
        own = ownAllocator;
    }
    ComPtr<IMemAllocatorCallbackTemp> counts;
    if (!own || FAILED(own->QueryInterface(IID_IMemAllocatorCallbackTemp, reinterpret_cast<void**>(counts.ReleaseAndGetAddressOf()))))
        return 0;
    ALLOCATOR_PROPERTIES properties{};
    LONG free = 0;
    if (FAILED(own->GetProperties(&properties)) || FAILED(counts->GetFreeCount(&free)))
        return 0;
    return properties.cBuffers - free;
}

void DiskBufferQueue::SkipPageFileIndexesForTesting(size_t count)
{
    CriticalSectionLock hold(lock, TARN_HERE);
    pageStore.SkipFileIndexesForTesting(count);
}
