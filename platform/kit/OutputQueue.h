// COutputQueue: hands samples and stream markers (end of stream, new
// segment) to a downstream input pin, either through a thread of its own
// (queued delivery) or at once on the caller's thread (direct delivery).
//
// What callers rely on:
// - Order: samples, ends of stream and new segments reach the downstream pin
//   in the order in which they were given to the queue.
// - Ownership: Receive and ReceiveMultiple take over the caller's reference
//   to each sample; the queue releases it once it has passed the sample on,
//   or when it discards it.
// - Failures: in queued delivery Receive does not wait for the downstream
//   pin. A delivery result other than S_OK stands: later calls return it,
//   and samples are discarded (released, never delivered) while it stands.
//   Stream markers still go downstream, so a downstream filter learns where
//   the stream ends. EndFlush and Reset clear a standing result.
// - Flush: BeginFlush discards whatever waits and passes the flush
//   downstream at once, which also frees a delivery blocked there; EndFlush
//   discards what came in during the flush, waits until the thread is no
//   longer inside a downstream call, then passes the end of the flush on.
// - Length: the queue has no bound of its own; the number of buffers that
//   the samples live in bounds it.
// - Teardown: the destructor stops the thread (after the delivery in
//   progress, if any, returns) and releases everything still waiting, so an
//   upstream filter waiting for one of those buffers gets it back.
//
// The thread sleeps only when there is nothing to do, and a producer wakes
// it only when it has said that it sleeps: while it is awake and draining,
// queueing a sample costs no more than a short critical section. Before it
// sleeps it looks for new work for a short while, so a stream that arrives
// about as fast as it is drained does not pay for a wake-up per sample.
//
// Threads: Receive, ReceiveMultiple, EOS, NewSegment and SendAnyway on the
// streaming thread that feeds the queue; BeginFlush, EndFlush, Reset and
// destruction on the graph thread (the owning filter's flush and state
// changes); IsIdle on any thread. The queue's own worker thread calls the
// downstream pin.
//
// Lock order: the list lock (COutputQueueListLock) is taken alone and never
// held while calling the downstream pin or releasing a sample. The CCritSec
// base is the platform's and free for a derived queue's own use; the queue's
// state has the list lock, which spins for the few instructions it is held
// instead of sleeping in the kernel, so the streaming thread and the worker
// never need a wake-up to hand the lock on.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"
#include "platform/win32/Kernel.h"

// The lock of an output queue's list. The streaming thread and the worker
// hold it for a few instructions at a time, so a thread that finds it taken
// spins for it instead of going to sleep in the kernel and needing a wake-up.
class COutputQueueListLock {
public:
    void Lock()
    {
        for (unsigned spins = 0; m_locked.exchange(true, std::memory_order_acquire); ++spins) {
            while (m_locked.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                if (++spins >= 256) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    void Unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

// The scoped holder of a list lock, registered like every scoped lock.
class COutputQueueListAutoLock : public TarnRegisteredLock {
public:
    COutputQueueListAutoLock(COutputQueueListLock* lock, const char* file, int line)
        : TarnRegisteredLock(file, line), m_pLock(lock)
    {
        registerAcquiring(m_pLock);
        m_pLock->Lock();
        registerAcquired(m_pLock);
    }
    ~COutputQueueListAutoLock() { m_pLock->Unlock(); }

private:
    COutputQueueListLock* m_pLock;
};

// The number of list entries the queue makes room for at the start.
#define DEFAULTCACHE 10

class COutputQueue : public CCritSec {
public:
    // pInputPin: the downstream input pin (it must answer IMemInputPin).
    // *phr: left alone on success, set to the failure otherwise (the object
    //   must then be destroyed without being used).
    // bAuto: choose queued delivery when the downstream pin's
    //   ReceiveCanBlock says it may block, direct delivery otherwise;
    // bQueue: without bAuto, queued (TRUE) or direct (FALSE) delivery.
    // lBatchSize: samples handed down in one ReceiveMultiple call (1: each
    //   through Receive).
    // bBatchExact: hand samples down only in full batches (or when an end
    //   of stream, a new segment or SendAnyway forces a partial one).
    // lListSize: entries to make room for at the start (grows as needed).
    // dwPriority: the worker thread's priority.
    // bFlushingOpt: samples that arrive during a flush are discarded at
    //   once (S_FALSE) instead of being passed to the flushing downstream
    //   pin, which refuses them.
    // Graph thread.
    COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
                 BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
                 bool bFlushingOpt = false);
    // Graph thread. Stops the worker thread and releases what still waits.
    virtual ~COutputQueue();

    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // Graph thread: see the flush rules above.
    void BeginFlush();
    void EndFlush();
    // Streaming thread: an end of stream, queued behind the samples.
    void EOS();
    // Streaming thread: with exact batching, hands down the batch gathered
    // so far.
    void SendAnyway();
    // Streaming thread: a new segment, queued behind the samples.
    void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // Streaming thread. Takes over the caller's reference. Queued delivery:
    // the standing result (S_OK unless an earlier delivery failed); S_FALSE
    // for a sample dropped during a flush with the flushing optimisation.
    // Direct delivery: the downstream result of the delivery it caused (S_OK
    // when the sample waits for its batch to fill). E_POINTER for null.
    HRESULT Receive(IMediaSample* pSample);
    // Streaming thread. As Receive for each sample; *nSamplesProcessed gets
    // the number taken on for delivery (0 when they were all discarded).
    HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed);

    // Graph thread: clears a standing failure so that samples flow again;
    // the samples discarded under it stay discarded.
    void Reset();
    // Any thread: nothing waits and no delivery is in progress.
    BOOL IsIdle();

    // Any thread: whether a worker thread delivers (the choice made at
    // construction).
    BOOL IsQueued() const { return m_hThread != nullptr; }

protected:
    enum class EntryKind : unsigned char { Sample, EndOfStream, NewSegment };
    struct Entry {
        EntryKind kind = EntryKind::Sample;
        IMediaSample* sample = nullptr;  // the queue's reference, for a sample
        REFERENCE_TIME tStart = 0;
        REFERENCE_TIME tStop = 0;
        double dRate = 1.0;
    };

    // Any thread. Entries not yet passed on: waiting in the list, or taken by
    // the worker and not yet handed downstream (queued delivery); samples
    // gathered for the next batch (direct delivery). Read under the list lock.
    LONG WaitingCount();

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);
    // Worker thread: the delivery loop.
    DWORD ThreadProc();

    // The ring of waiting entries; lock held.
    void PushLocked(const Entry& entry);
    Entry& FrontLocked() { return m_ring[m_head]; }
    void PopLocked();
    // Moves every waiting sample (markers too when withMarkers) into
    // *discarded, keeping the order of what stays; lock held.
    void TakeWaitingLocked(std::vector<IMediaSample*>* discarded, bool withMarkers);
    // Whether the thread has something to do now; lock held.
    bool HaveWorkLocked() const;
    // Wakes the thread if it said that it sleeps; lock held. True when the
    // caller must signal m_hSem after leaving the lock.
    bool NeedWakeLocked();
    void Wake();
    // Tells a worker that looks for work that there may be some. Called
    // after leaving the lock, so that the worker does not find it held.
    void Publish();

    // Worker thread, no lock held: passes on the entries taken in m_run, in
    // order; discards the rest once the queue flushes or ends.
    void DeliverRun();

    // Worker or streaming thread, no lock held: hands samples to the
    // downstream pin and releases them.
    HRESULT DeliverBatch(IMediaSample** ppSamples, LONG nSamples);
    // Direct delivery: the batch gathered so far, if any; streaming thread.
    HRESULT SendBatchDirect();
    // Direct delivery: a marker after the batch gathered so far.
    void SendMarkerDirect(const Entry& entry);
    // End of stream and new segment: sent directly or queued.
    void QueueMarker(const Entry& entry);
    static void ReleaseAll(std::vector<IMediaSample*>& samples);

    IPin* m_pPin = nullptr;              // counted
    IMemInputPin* m_pInputPin = nullptr; // counted
    const bool m_bBatchExact;
    const LONG m_lBatchSize;
    const bool m_bFlushingOpt;

    COutputQueueListLock m_listLock;
    // Guarded by the list lock.
    std::vector<Entry> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    LONG m_nSamplesWaiting = 0;  // samples among the waiting entries
    // Written under the lock; the worker also reads them between the
    // entries of a run.
    std::atomic<bool> m_bFlushing{false};
    std::atomic<bool> m_bTerminate{false};
    bool m_bSendAnyway = false;
    bool m_bThreadSleeps = false;  // the thread waits on m_hSem, or is about to
    bool m_bDelivering = false;    // a call to the downstream pin is in progress
    bool m_bFlushWaiter = false;   // EndFlush waits on m_evIdle
    HRESULT m_hr = S_OK;           // the standing delivery result

    // Lets the worker look for work without the lock before it sleeps. On a
    // cache line of its own: the worker reads it while the streaming thread
    // works on the list.
    alignas(64) std::atomic<size_t> m_published{0};

    HANDLE m_hSem = nullptr;      // wakes the worker thread
    HANDLE m_evIdle = nullptr;    // set when a delivery ends and EndFlush waits
    HANDLE m_hThread = nullptr;   // queued delivery only

    // The worker's batch (queued delivery) or the streaming thread's (direct
    // delivery), reused.
    std::vector<IMediaSample*> m_batch;
    // The entries the worker took at once, and how many of them are not yet
    // passed on.
    std::vector<Entry> m_run;
    alignas(64) std::atomic<LONG> m_nInRun{0};
    HRESULT m_hrRun = S_OK;  // the worker's view of the standing result during a run
};
