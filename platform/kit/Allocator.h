// Allocators of the kit. CBaseAllocator holds the free list, the commit
// state and the wait for a free buffer; CMemAllocator adds the memory: one
// block cut into cBuffers buffers, each aligned to cbAlign with cbPrefix
// bytes before it.
//
// Life of a sample: GetBuffer takes it off the free list (waiting for one
// unless AM_GBF_NOWAIT) and adds a reference to the allocator for it; at the
// sample's last Release it comes back through ReleaseBuffer, which drops that
// reference. So an allocator outlives every sample it has handed out.
// Decommit refuses further GetBuffer calls and wakes the waiting ones; the
// buffers are let go once every sample is back.
//
// Lock order: the allocator's own lock (the CCritSec base) is the only lock
// here, and it is never held while calling out (the release notification,
// the wait for a free buffer).
//
// Threads: GetBuffer on the thread that fills samples (streaming or worker);
// ReleaseBuffer wherever a sample's last reference goes; the rest on the
// graph thread (connection, state changes).
#pragma once

#include <atomic>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/MediaSample.h"
#include "platform/kit/Object.h"

class CBaseAllocator : public CUnknown, public IMemAllocatorCallbackTemp, public CCritSec {
public:
    // bEvent and fEnableReleaseCallback are the platform's arguments; the
    // wait for a free buffer always exists and IMemAllocatorCallbackTemp is
    // always answered. *phr gets E_OUTOFMEMORY when the wait cannot be made.
    CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IMemAllocator ----------------------------------------------------
    // Graph thread. VFW_E_ALREADY_COMMITTED while committed,
    // VFW_E_BUFFERS_OUTSTANDING while samples are out, VFW_E_BADALIGN unless
    // cbAlign is a power of two up to 64 KiB, E_INVALIDARG for negative
    // counts or sizes. Stores the request as it is.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    // Any thread.
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // Graph thread. Allocates the buffers (once; again only after the
    // properties changed). VFW_E_SIZENOTSET without buffers to make.
    STDMETHODIMP Commit() override;
    // Graph thread. GetBuffer then fails with VFW_E_NOT_COMMITTED, waiting
    // calls included.
    STDMETHODIMP Decommit() override;
    // Streaming or worker thread. Waits for a free buffer unless
    // AM_GBF_NOWAIT (VFW_E_TIMEOUT then); sets the times when given.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    // Any thread: where a sample's last Release lands. E_INVALIDARG for a
    // sample that is not this allocator's, E_UNEXPECTED for one that is not
    // out or still referenced.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // ---- IMemAllocatorCallbackTemp -----------------------------------------
    // Graph thread. pNotify is told (outside the allocator lock) each time a
    // sample comes back; null stops that.
    STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) override;
    // Any thread.
    STDMETHODIMP GetFreeCount(LONG* plBuffersFree) override;

protected:
    // The free samples, most recently returned first (its buffer is the one
    // most likely still in the cache).
    class CSampleList {
    public:
        CMediaSample* Head() const { return m_List; }
        static CMediaSample* Next(CMediaSample* pSample) { return pSample->m_pNext; }
        // Changed under the allocator lock only; read without it as a hint
        // by a GetBuffer that looks for a free buffer before it sleeps.
        int GetCount() const { return m_nOnList.load(std::memory_order_relaxed); }
        void Add(CMediaSample* pSample);
        CMediaSample* RemoveHead();

    private:
        CMediaSample* m_List = nullptr;
        std::atomic<int> m_nOnList{0};
    };

    // Checks a request against the state and the rules above; lock held.
    HRESULT CheckPropertiesLocked(const ALLOCATOR_PROPERTIES& request) const;
    // Called by Commit with the lock held: VFW_E_SIZENOTSET without a size,
    // S_FALSE when the buffers made before still fit, S_OK when they must be
    // made (again).
    virtual HRESULT Alloc();
    // Let go of the buffers; called with the lock held once every sample is
    // back after a decommit.
    virtual void Free() = 0;
    // Hands a newly made sample to the allocator (onto the free list); lock
    // held. The allocator deletes it in DeleteSamplesLocked.
    void AddNewSampleLocked(CMediaSample* pSample);
    // Deletes every sample made; all must be back. Lock held.
    void DeleteSamplesLocked();
    // Wakes every GetBuffer waiting for a buffer; lock held.
    void NotifySample();
    // Counts a GetBuffer about to wait; lock held.
    void SetWaiting() { m_lWaiting++; }
    // Looks, without the lock, for a buffer coming back for a short while;
    // true when one may be free. Lock not held.
    bool SpinForFreeBuffer() const;

    CSampleList m_lFree;
    HANDLE m_hSem = nullptr;
    LONG m_lWaiting = 0;
    LONG m_lCount = 0;
    LONG m_lSize = 0;
    LONG m_lAlignment = 0;
    LONG m_lPrefix = 0;
    BOOL m_bChanged = FALSE;
    BOOL m_bCommitted = FALSE;
    BOOL m_bDecommitInProgress = FALSE;
    IMemAllocatorNotifyCallbackTemp* m_pNotify = nullptr;
    // Samples made and not yet deleted.
    LONG m_lAllocated = 0;

private:
    CMediaSample* FindSampleLocked(IMediaSample* pSample) const;

    std::vector<CMediaSample*> m_samples;
};

class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CMemAllocator() override;

    // For a factory template.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    // As CBaseAllocator, and each buffer becomes cbBuffer + cbPrefix rounded
    // up to a multiple of cbAlign, less the prefix: the actual cbBuffer.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

protected:
    HRESULT Alloc() override;
    // Keeps the memory for the next Commit: reused buffers are already
    // touched, so the next run does not pay for fresh pages.
    void Free() override;
    // Deletes the samples and the memory; lock held, every sample back.
    void ReallyFree();

    BYTE* m_pBuffer = nullptr;
    size_t m_bufferAlign = 0;
};
