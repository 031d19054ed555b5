// DiskBufferQueue: the heart of the disk buffer. The input pin puts every
// received sample in on the upstream thread; the output pin's thread takes
// them out; a worker thread of the queue's own moves entries to the output
// side, spills the payload of the newest surplus to page files and reads it
// back ahead of delivery, so neither streaming thread touches the disk.
//
// Flow control is three semaphores: input slots (samples in memory on the
// input side), ready entries, and delivery slots (samples downstream and not
// yet released). Every wait also ends on the stop event.
//
// Memory bound: at most maxMemorySamples samples in memory on the input side,
// maxReadySamples on the output side and deliverySlots downstream, so the
// output allocator gets their sum + 1 buffers.
//
// DiskBufferAllocator, the output side's allocator, lives here too: it never
// takes fewer buffers, smaller buffers or a looser alignment than the queue
// needs, so every sample and every page read back fits in one buffer.
//
// Threads: upstream streaming thread (PutSample, PutEndOfStream), the worker
// (run), the output thread (GetSample), any downstream thread (an
// OutputSample's last release), host and graph threads (the rest).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "TarnCapture/Capture/DiskBufferWrappers.h"
#include "TarnCapture/Capture/PageFile.h"
#include "TarnCapture/CriticalSection.h"
#include "TarnCapture/IDiskBufferFilter.h"
#include "core/Thread.h"
#include "platform/com/ComPtr.h"
#include "platform/kit/Allocator.h"

class DiskBufferAllocator : public CMemAllocator {
public:
    // Graph thread. *phr as the CMemAllocator constructor reports it.
    explicit DiskBufferAllocator(HRESULT* phr);
    ~DiskBufferAllocator() override;

    // Graph thread. alignment 0 or below means 1 (no rounding).
    void SetMinimum(LONG buffers, LONG size, LONG alignment);
    // Graph thread. Raises the request to the minimums, rounds the size up
    // to a multiple of the alignment, and hands it to CMemAllocator.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

private:
    LONG minBuffers = 1;
    LONG minAlign = 4;
    LONG minBufferSize = 1;
};

class DiskBufferQueue : public Thread {
public:
    // Host thread (the filter's constructor).
    DiskBufferQueue();
    // Host thread: stops the worker, drops everything, closes the events.
    ~DiskBufferQueue() override;

    // Host thread. Checks everything first and changes nothing on failure:
    // E_INVALIDARG for maxMemorySamples of 0 or less, a negative hysteresis
    // or delivery count, or counts whose buffers would not fit 32 bits; the
    // system's error (as an HRESULT) for a directory that does not exist or
    // cannot take new files. Drops both allocators.
    HRESULT Configure(const String& directory, LONG maxMemorySamples, ULONG maxReadySamples, LONG deliverySlots,
                      LONG spillLevel, LONG spillHysteresis);

    // Graph thread (the filter's pause from stopped): makes the semaphores
    // if needed and starts the worker.
    bool Start(IMediaEventSink* eventSink);
    // Graph thread: every blocked put and get returns, the output
    // allocator is decommitted (waking a copy waiting for a buffer), the
    // worker ends. Puts fail and gets return none until the next Start.
    void Stop();
    // Graph thread, after Stop: drops every entry, every page file and the
    // semaphores.
    void Clear();

    // Upstream thread. May block for an input slot. false when stopped, or
    // when the sample cannot be taken; *failure then says why: the queue is
    // stopped (VFW_E_WRONG_STATE), there is no output allocator to copy into
    // (VFW_E_NO_ALLOCATOR), the payload is larger than a page
    // (VFW_E_BUFFER_OVERFLOW), or the copy failed (E_FAIL). A refused sample
    // gives its input slot back and leaves the queue as it was.
    bool PutSample(IMediaSample* sample, HRESULT* failure = nullptr);
    // Upstream thread. Never blocks on space.
    void PutEndOfStream();
    // Output thread. Blocks until a sample is ready and a delivery slot is
    // free; a new OutputSample, or null at the end-of-stream marker (and from
    // then on until Clear), for an entry without a sample, and when stopped.
    IMediaSample* GetSample();

    // Any thread; no lock. Entries queued, or 0 after a disk error.
    ULONG GetQueuedCount() const;
    // Any thread: kibibytes held by entries without a sample in memory.
    LONG GetDiskUsage();
    // Any thread; the callback is told after every pass of the worker.
    void SetCallback(IDiskBufferFilterCallback* callback);

    // Graph thread (the input pin's NotifyAllocator). false for none, and
    // for an allocator whose buffers would make a page of 0 bytes or above
    // 128 MiB (*failure: VFW_E_SIZENOTSET, E_INVALIDARG).
    bool SetInputAllocator(IMemAllocator* allocator, HRESULT* failure = nullptr);
    // Graph thread: the output side's buffer sizes.
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties);
    // Graph thread: a new DiskBufferAllocator, sized; E_OUTOFMEMORY for any
    // failure.
    HRESULT CreateAllocator(IMemAllocator** result);
    // Graph thread (the output pin's allocator decision): a new allocator,
    // kept as the queue's own, wrapped for the downstream pin.
    HRESULT GetOutputAllocator(IMemAllocator** result);

    // Worker thread body.
    void run() override;

    // ---- Read-outs for the filter, the tests and the benchmarks (any thread) ----
    LONG GetMemoryCount() const { return memoryCount.load(); }
    ULONG GetReadyCount() const { return readyCount.load(); }
    bool IsFailed() const { return failed.load(); }
    // Stop has been called and no Start since.
    bool IsStopping() const;
    LONG GetPageSize();
    DWORD GetSectorSize();
    LONG GetDeliverySlots();
    LONG GetSpillLevel();
    ULONG GetMaxReadySamples();
    LONG GetMaxMemorySamples();
    // Page files alive now.
    size_t GetLivePageFiles();
    // Buffers of the output allocator handed out and not yet back.
    LONG GetOutputBuffersInUse();
    // Test seam: see PageStore::SkipFileIndexesForTesting.
    void SkipPageFileIndexesForTesting(size_t count);

    // Entry flags.
    enum : DWORD {
        Discontinuity = 0x01,
        Preroll = 0x02,
        SyncPoint = 0x04,
        TimeValid = 0x08,
        StopValid = 0x10,
        MediaTimeValid = 0x20,
        EndOfStream = 0x40,
        OnDisk = 0x80,
    };

private:
    // One queued sample or the end-of-stream marker. Entries move between
    // the lists by splicing, never by copying.
    struct QueueEntry {
        explicit QueueEntry(IMediaSample* s, DWORD entryFlags = 0) : sample(s), flags(entryFlags) {}
        ~QueueEntry();
        QueueEntry(const QueueEntry&) = delete;
        QueueEntry& operator=(const QueueEntry&) = delete;

        ComPtr<IMediaSample> sample;  // none while spilled, and for the marker
        LONG page = -1;               // global page of the spilled payload
        REFERENCE_TIME start = 0;
        REFERENCE_TIME stop = 0;
        LONGLONG mediaStart = 0;
        LONGLONG mediaStop = 0;
        LONG length = 0;
        DWORD flags;
        AM_MEDIA_TYPE* mediaType = nullptr;  // owned: a type change carried by a spilled sample
    };

    // Worker thread: one pass; false after a disk error.
    bool ProcessQueue();
    // Worker thread, no lock held; both throw File::Exception.
    void Spill(QueueEntry& entry);
    void Restore(QueueEntry& entry);
    // Upstream thread: a copy of source in a buffer of own.
    static HRESULT CopySample(IMediaSample* source, IMemAllocator* own, ComPtr<IMediaSample>* copy);
    void NotifyCallback();
    // lock held.
    void CloseSemaphoresLocked();

    CriticalSection lock;
    ComPtr<IMemAllocator> inputAllocator;
    ComPtr<IMemAllocator> ownAllocator;
    HANDLE readySemaphore = nullptr;
    HANDLE inputSlotSemaphore = nullptr;
    HANDLE workEvent;
    HANDLE stopEvent;
    std::shared_ptr<DeliverySlots> deliverySemaphore;
    ULONG maxReadySamples = 8;
    LONG deliverySlots = 5;
    LONG maxMemorySamples = 20;
    LONG spillLevel = 6;
    LONG spillHysteresis = 1;
    std::atomic<LONG> memoryCount{0};
    LONG pageSize = 4;
    DWORD sectorSize = 4;
    std::atomic<bool> failed{false};
    String directory = u".";
    std::atomic<IDiskBufferFilterCallback*> callback{nullptr};
    IMediaEventSink* eventSink = nullptr;  // the graph's; not counted (the graph holds the filter)
    std::list<QueueEntry> incoming;
    std::list<QueueEntry> ready;
    // Sizes of the lists, kept under lock, read without it.
    std::atomic<ULONG> incomingCount{0};
    std::atomic<ULONG> readyCount{0};
    // The end-of-stream marker has been handed out.
    bool endOfStreamTaken = false;
    PageStore pageStore;
};
