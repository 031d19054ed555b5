// Lock order: the list lock only (see OutputQueue.h); the downstream pin is
// called, and samples are released, with no lock of the queue held.
#include "platform/kit/OutputQueue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "core/Waits.h"

namespace {

// A batch larger than this buys nothing and would only reserve memory.
constexpr LONG kMaxBatch = 4096;

// The worker takes up to this many entries at once, so that it does not
// contend for the lock with the streaming thread once per sample.
constexpr size_t kRunLength = 64;

// How long the worker looks for new work before it sleeps. A hand-over
// through the kernel costs a few microseconds; a stream whose samples come a
// little apart keeps the worker awake for that long instead.
constexpr auto kSpinTime = std::chrono::microseconds(20);

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// Graph thread.
COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize,
                           BOOL bBatchExact, LONG lListSize, DWORD dwPriority, bool bFlushingOpt)
    : m_bBatchExact(bBatchExact != FALSE),
      m_lBatchSize(std::clamp<LONG>(lBatchSize, 1, kMaxBatch)),
      m_bFlushingOpt(bFlushingOpt)
{
    auto fail = [phr](HRESULT hr) {
        if (phr)
            *phr = hr;
    };
    if (!pInputPin) {
        fail(E_POINTER);
        return;
    }
    m_pPin = pInputPin;
    m_pPin->AddRef();
    HRESULT hr = m_pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    if (FAILED(hr) || !m_pInputPin) {
        m_pInputPin = nullptr;
        fail(FAILED(hr) ? hr : E_NOINTERFACE);
        return;
    }

    try {
        m_ring.resize(static_cast<size_t>(std::clamp<LONG>(lListSize, 2, 1 << 16)));
        m_batch.reserve(static_cast<size_t>(m_lBatchSize));
        m_run.reserve(std::max(kRunLength, static_cast<size_t>(m_lBatchSize)));
    } catch (const std::bad_alloc&) {
        fail(E_OUTOFMEMORY);
        return;
    }

    m_evIdle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_evIdle) {
        fail(E_OUTOFMEMORY);
        return;
    }

    const bool queued = bAuto ? m_pInputPin->ReceiveCanBlock() != S_FALSE : bQueue != FALSE;
    if (!queued)
        return;
    m_hSem = CreateSemaphoreW(nullptr, 0, INT32_MAX, nullptr);
    if (!m_hSem) {
        fail(E_OUTOFMEMORY);
        return;
    }
    DWORD id = 0;
    m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, CREATE_SUSPENDED, &id);
    if (!m_hThread) {
        fail(E_OUTOFMEMORY);
        return;
    }
    SetThreadPriority(m_hThread, static_cast<int>(dwPriority));
    ResumeThread(m_hThread);
}

// Graph thread. Numbered steps: (1) tell the worker to end and wake it,
// (2) wait for it (a delivery in progress returns first), (3) release what
// still waits.
COutputQueue::~COutputQueue()
{
    if (m_hThread) {
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            m_bTerminate = true;
            m_bThreadSleeps = false;
        }
        Wake();
        InfiniteWaitForSingleObject(m_hThread, "Ending the delivery thread (output queue)");
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }

    std::vector<IMediaSample*> left;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        TakeWaitingLocked(&left, true);
        for (IMediaSample* s : m_batch)
            left.push_back(s);
        m_batch.clear();
    }
    ReleaseAll(left);

    if (m_hSem)
        CloseHandle(m_hSem);
    if (m_evIdle)
        CloseHandle(m_evIdle);
    if (m_pInputPin)
        m_pInputPin->Release();
    if (m_pPin)
        m_pPin->Release();
}

// ---- The list ----------------------------------------------------------------

void COutputQueue::PushLocked(const Entry& entry)
{
    if (m_count == m_ring.size()) {
        // Grow in order: the oldest entry goes first in the new ring.
        std::vector<Entry> bigger(m_ring.size() * 2);
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(bigger);
        m_head = 0;
    }
    m_ring[(m_head + m_count) % m_ring.size()] = entry;
    ++m_count;
    if (entry.kind == EntryKind::Sample)
        ++m_nSamplesWaiting;
}

void COutputQueue::Publish()
{
    m_published.fetch_add(1, std::memory_order_release);
}

void COutputQueue::PopLocked()
{
    if (m_ring[m_head].kind == EntryKind::Sample)
        --m_nSamplesWaiting;
    m_ring[m_head] = Entry{};
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
}

void COutputQueue::TakeWaitingLocked(std::vector<IMediaSample*>* discarded, bool withMarkers)
{
    const size_t n = m_count;
    for (size_t i = 0; i < n; ++i) {
        Entry entry = FrontLocked();
        PopLocked();
        if (entry.kind == EntryKind::Sample)
            discarded->push_back(entry.sample);
        else if (!withMarkers)
            PushLocked(entry);
    }
}

bool COutputQueue::HaveWorkLocked() const
{
    if (m_count == 0)
        return false;
    if (static_cast<size_t>(m_nSamplesWaiting) < m_count)
        return true;  // a marker waits: it forces out whatever is before it
    return !m_bBatchExact || m_nSamplesWaiting >= m_lBatchSize || m_bSendAnyway;
}

bool COutputQueue::NeedWakeLocked()
{
    if (!m_bThreadSleeps || !HaveWorkLocked())
        return false;
    m_bThreadSleeps = false;
    return true;
}

void COutputQueue::Wake()
{
    ReleaseSemaphore(m_hSem, 1, nullptr);
}

void COutputQueue::ReleaseAll(std::vector<IMediaSample*>& samples)
{
    for (IMediaSample* s : samples)
        s->Release();
    samples.clear();
}

// ---- Streaming side ----------------------------------------------------------

// Streaming thread.
HRESULT COutputQueue::Receive(IMediaSample* pSample)
{
    LONG processed = 0;
    return ReceiveMultiple(&pSample, 1, &processed);
}

// Streaming thread.
HRESULT COutputQueue::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    *nSamplesProcessed = 0;
    if (nSamples <= 0)
        return S_OK;
    for (LONG i = 0; i < nSamples; ++i)
        if (!pSamples[i]) {
            // Nothing is taken over from a call that cannot be carried out.
            return E_POINTER;
        }

    HRESULT hr = S_OK;
    bool wake = false;
    bool sendDirect = false;
    bool discard = false;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        if (m_bTerminate) {
            hr = VFW_E_WRONG_STATE;
            discard = true;
        } else if (m_hr != S_OK) {
            hr = m_hr;
            discard = true;
        } else if (m_bFlushing && m_bFlushingOpt) {
            hr = S_FALSE;
            discard = true;
        } else {
            try {
                for (LONG i = 0; i < nSamples; ++i) {
                    Entry entry;
                    entry.sample = pSamples[i];
                    PushLocked(entry);
                    ++*nSamplesProcessed;
                }
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
            if (m_hThread)
                wake = NeedWakeLocked();
            else
                sendDirect = HaveWorkLocked();
        }
    }
    if (discard || *nSamplesProcessed < nSamples) {
        for (LONG i = *nSamplesProcessed; i < nSamples; ++i)
            pSamples[i]->Release();
    }
    if (m_hThread && *nSamplesProcessed > 0)
        Publish();
    if (wake)
        Wake();
    if (sendDirect) {
        HRESULT hrSend = SendBatchDirect();
        if (hr == S_OK)
            hr = hrSend;
    }
    return hr;
}

// Streaming thread: a marker after the samples before it, sent at once
// without a thread, else queued (and dropped while the queue ends, or
// flushes with the flushing option).
void COutputQueue::QueueMarker(const Entry& entry)
{
    if (!m_hThread) {
        SendMarkerDirect(entry);
        return;
    }
    bool wake = false;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        if (m_bTerminate || (m_bFlushing && m_bFlushingOpt))
            return;
        try {
            PushLocked(entry);
        } catch (const std::bad_alloc&) {
            return;
        }
        wake = NeedWakeLocked();
    }
    Publish();
    if (wake)
        Wake();
}

// Streaming thread.
void COutputQueue::EOS()
{
    Entry entry;
    entry.kind = EntryKind::EndOfStream;
    QueueMarker(entry);
}

// Streaming thread.
void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    Entry entry;
    entry.kind = EntryKind::NewSegment;
    entry.tStart = tStart;
    entry.tStop = tStop;
    entry.dRate = dRate;
    QueueMarker(entry);
}

// Streaming thread.
void COutputQueue::SendAnyway()
{
    if (!m_hThread) {
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            m_bSendAnyway = true;
        }
        SendBatchDirect();
        return;
    }
    bool wake = false;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        m_bSendAnyway = true;
        wake = NeedWakeLocked();
    }
    Publish();
    if (wake)
        Wake();
}

// ---- Flushing and state ------------------------------------------------------

// Graph thread.
void COutputQueue::BeginFlush()
{
    std::vector<IMediaSample*> discarded;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        m_bFlushing = true;
        TakeWaitingLocked(&discarded, true);
        m_bSendAnyway = false;
    }
    ReleaseAll(discarded);
    // Also frees a delivery blocked downstream.
    m_pPin->BeginFlush();
}

// Graph thread.
void COutputQueue::EndFlush()
{
    std::vector<IMediaSample*> discarded;
    for (;;) {
        bool wait = false;
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            TakeWaitingLocked(&discarded, true);
            if (m_bDelivering) {
                m_bFlushWaiter = true;
                wait = true;
            }
        }
        ReleaseAll(discarded);
        if (!wait)
            break;
        InfiniteWaitForSingleObject(m_evIdle, "Waiting for the delivery to end (output queue flush)");
    }
    m_pPin->EndFlush();
    COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
    m_hr = S_OK;
    m_bFlushing = false;
    m_bSendAnyway = false;
}

// Graph thread.
void COutputQueue::Reset()
{
    std::vector<IMediaSample*> discarded;
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        if (m_hr != S_OK) {
            // These would have been discarded under the failure anyway.
            TakeWaitingLocked(&discarded, false);
            m_hr = S_OK;
        }
    }
    ReleaseAll(discarded);
}

// Any thread.
LONG COutputQueue::WaitingCount()
{
    COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
    return static_cast<LONG>(m_count) + m_nInRun.load(std::memory_order_relaxed);
}

// Any thread.
BOOL COutputQueue::IsIdle()
{
    COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
    return m_count == 0 && !m_bDelivering ? TRUE : FALSE;
}

// ---- Delivery ----------------------------------------------------------------

HRESULT COutputQueue::DeliverBatch(IMediaSample** ppSamples, LONG nSamples)
{
    HRESULT hr;
    if (nSamples == 1) {
        hr = m_pInputPin->Receive(ppSamples[0]);
    } else {
        LONG done = 0;
        hr = m_pInputPin->ReceiveMultiple(ppSamples, nSamples, &done);
    }
    for (LONG i = 0; i < nSamples; ++i)
        ppSamples[i]->Release();
    return hr;
}

// Streaming thread (direct delivery): the samples gathered so far go down
// in batches, each after the one before.
HRESULT COutputQueue::SendBatchDirect()
{
    HRESULT result = S_OK;
    for (;;) {
        HRESULT standing;
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            if (m_bDelivering || m_nSamplesWaiting == 0 ||
                (m_bBatchExact && m_nSamplesWaiting < m_lBatchSize && !m_bSendAnyway)) {
                if (m_nSamplesWaiting == 0)
                    m_bSendAnyway = false;
                return result;
            }
            m_batch.clear();
            while (m_count > 0 && FrontLocked().kind == EntryKind::Sample &&
                   static_cast<LONG>(m_batch.size()) < m_lBatchSize) {
                m_batch.push_back(FrontLocked().sample);
                PopLocked();
            }
            if (m_nSamplesWaiting == 0)
                m_bSendAnyway = false;
            standing = m_hr;
            m_bDelivering = true;
        }
        HRESULT hr = standing;
        if (standing == S_OK) {
            hr = DeliverBatch(m_batch.data(), static_cast<LONG>(m_batch.size()));
        } else {
            for (IMediaSample* s : m_batch)
                s->Release();
        }
        bool signal = false;
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            m_batch.clear();
            if (hr != S_OK && m_hr == S_OK)
                m_hr = hr;
            m_bDelivering = false;
            signal = std::exchange(m_bFlushWaiter, false);
        }
        if (signal)
            SetEvent(m_evIdle);
        if (hr != S_OK)
            return hr;
    }
}

// Streaming thread (direct delivery): what was gathered goes first.
void COutputQueue::SendMarkerDirect(const Entry& entry)
{
    {
        COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
        if (m_bFlushing && m_bFlushingOpt)
            return;
        m_bSendAnyway = true;
    }
    SendBatchDirect();
    if (entry.kind == EntryKind::EndOfStream)
        m_pPin->EndOfStream();
    else
        m_pPin->NewSegment(entry.tStart, entry.tStop, entry.dRate);
}

DWORD WINAPI COutputQueue::InitialThreadProc(LPVOID pv)
{
    return static_cast<COutputQueue*>(pv)->ThreadProc();
}

// Worker thread.
DWORD COutputQueue::ThreadProc()
{
    // Whether a run was just delivered: its end is recorded under the same
    // lock that looks for the next one, so a busy stream costs the worker one
    // lock round trip per run.
    bool delivered = false;
    for (;;) {
        bool haveWork = false;
        bool signal = false;
        bool terminate = false;
        size_t seen = 0;
        {
            COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
            if (delivered) {
                m_nInRun.store(0, std::memory_order_relaxed);
                m_bDelivering = false;
                signal = std::exchange(m_bFlushWaiter, false);
                delivered = false;
            }
            terminate = m_bTerminate;
            if (terminate || signal) {
                // Told below, before anything new is taken.
            } else if (HaveWorkLocked()) {
                haveWork = true;
                m_run.clear();
                if (m_bBatchExact) {
                    // One marker, or the samples before the next marker, up
                    // to one batch.
                    if (FrontLocked().kind != EntryKind::Sample) {
                        m_run.push_back(FrontLocked());
                        PopLocked();
                    } else {
                        while (m_count > 0 && FrontLocked().kind == EntryKind::Sample &&
                               static_cast<LONG>(m_run.size()) < m_lBatchSize) {
                            m_run.push_back(FrontLocked());
                            PopLocked();
                        }
                    }
                } else {
                    const size_t most = std::max(kRunLength, static_cast<size_t>(m_lBatchSize));
                    while (m_count > 0 && m_run.size() < most) {
                        m_run.push_back(FrontLocked());
                        PopLocked();
                    }
                }
                if (m_nSamplesWaiting == 0)
                    m_bSendAnyway = false;
                m_nInRun.store(static_cast<LONG>(m_run.size()), std::memory_order_relaxed);
                m_hrRun = m_hr;
                m_bDelivering = true;
            } else {
                seen = m_published.load(std::memory_order_acquire);
            }
        }
        if (signal)
            SetEvent(m_evIdle);
        if (terminate)
            return 0;
        if (signal)
            continue;

        if (!haveWork) {
            // Look for new work a little while, then sleep until woken.
            const auto until = std::chrono::steady_clock::now() + kSpinTime;
            bool arrived = false;
            for (unsigned i = 0;; ++i) {
                if (m_published.load(std::memory_order_acquire) != seen) {
                    arrived = true;
                    break;
                }
                CpuRelax();
                if ((i & 63) == 63) {
                    if (std::chrono::steady_clock::now() >= until)
                        break;
                    std::this_thread::yield();
                }
            }
            if (arrived)
                continue;
            {
                COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
                if (m_bTerminate)
                    return 0;
                if (HaveWorkLocked())
                    continue;
                m_bThreadSleeps = true;
            }
            InfiniteWaitForSingleObject(m_hSem, "Waiting for samples to deliver (output queue)");
            continue;
        }

        DeliverRun();
        delivered = true;
    }
}

// Worker thread. Markers always go down; samples only while no failure
// stands. A flush or the end of the queue discards what is left of the run.
void COutputQueue::DeliverRun()
{
    size_t i = 0;
    while (i < m_run.size()) {
        const bool discard = m_bFlushing.load(std::memory_order_acquire) ||
                             m_bTerminate.load(std::memory_order_acquire);
        const Entry& entry = m_run[i];
        if (entry.kind != EntryKind::Sample) {
            // No longer waiting once it is being handed on.
            m_nInRun.fetch_sub(1, std::memory_order_relaxed);
            if (!discard) {
                if (entry.kind == EntryKind::EndOfStream)
                    m_pPin->EndOfStream();
                else
                    m_pPin->NewSegment(entry.tStart, entry.tStop, entry.dRate);
            }
            ++i;
            continue;
        }
        m_batch.clear();
        while (i < m_run.size() && m_run[i].kind == EntryKind::Sample &&
               static_cast<LONG>(m_batch.size()) < m_lBatchSize)
            m_batch.push_back(m_run[i++].sample);
        const LONG n = static_cast<LONG>(m_batch.size());
        m_nInRun.fetch_sub(n, std::memory_order_relaxed);
        if (discard || m_hrRun != S_OK) {
            for (IMediaSample* s : m_batch)
                s->Release();
        } else {
            HRESULT hr = DeliverBatch(m_batch.data(), n);
            if (hr != S_OK) {
                // On record at once: whatever follows in this run (an end of
                // stream, say) must not overtake the failure.
                m_hrRun = hr;
                COutputQueueListAutoLock lock(&m_listLock, __FILE__, __LINE__);
                if (m_hr == S_OK)
                    m_hr = hr;
            }
        }
        m_batch.clear();
    }
    m_run.clear();
}
