// Lock order: the allocator lock only (see Allocator.h).
#include "platform/kit/Allocator.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <new>
#include <thread>

#include "core/Waits.h"
#include "platform/win32/Kernel.h"

namespace {

// The platform hands out memory in 64 KiB granules; larger alignments are
// refused as they are there.
constexpr LONG kMaxAlign = 65536;
// Beyond any machine this runs on; refusing it early keeps a wild request
// from reaching the heap.
constexpr LONGLONG kMaxBlock = 1LL << 36;

LONGLONG RoundUp(LONGLONG value, LONGLONG align) { return (value + align - 1) / align * align; }

// How long GetBuffer looks for a returning buffer before it sleeps. A sleep
// and its wake through the kernel cost several microseconds each, while a
// downstream thread that is draining hands a buffer back well within this.
constexpr auto kFreeBufferSpin = std::chrono::microseconds(20);

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void CBaseAllocator::CSampleList::Add(CMediaSample* pSample)
{
    pSample->m_pNext = m_List;
    pSample->m_bFree = true;
    m_List = pSample;
    m_nOnList.store(m_nOnList.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

CMediaSample* CBaseAllocator::CSampleList::RemoveHead()
{
    CMediaSample* pSample = m_List;
    if (pSample) {
        m_List = pSample->m_pNext;
        pSample->m_pNext = nullptr;
        pSample->m_bFree = false;
        m_nOnList.store(m_nOnList.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    return pSample;
}

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL, BOOL) : CUnknown(pName, pUnk)
{
    m_hSem = CreateSemaphoreW(nullptr, 0, INT32_MAX, nullptr);
    if (!m_hSem && phr)
        *phr = E_OUTOFMEMORY;
}

CBaseAllocator::~CBaseAllocator()
{
    // Samples a derived allocator made and did not delete itself.
    DeleteSamplesLocked();
    if (m_hSem)
        CloseHandle(m_hSem);
    if (m_pNotify)
        m_pNotify->Release();
}

// Any thread.
STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemAllocator)
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    if (riid == IID_IMemAllocatorCallbackTemp)
        return GetInterface(static_cast<IMemAllocatorCallbackTemp*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::CheckPropertiesLocked(const ALLOCATOR_PROPERTIES& request) const
{
    if (m_bCommitted)
        return VFW_E_ALREADY_COMMITTED;
    if (m_lFree.GetCount() != m_lAllocated)
        return VFW_E_BUFFERS_OUTSTANDING;
    if (request.cbAlign <= 0 || request.cbAlign > kMaxAlign || (request.cbAlign & (request.cbAlign - 1)) != 0)
        return VFW_E_BADALIGN;
    if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbPrefix < 0)
        return E_INVALIDARG;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    CAutoLock lock(this, __FILE__, __LINE__);
    const ALLOCATOR_PROPERTIES request = *pRequest;
    HRESULT hr = CheckPropertiesLocked(request);
    if (FAILED(hr))
        return hr;
    m_lCount = request.cBuffers;
    m_lSize = request.cbBuffer;
    m_lAlignment = request.cbAlign;
    m_lPrefix = request.cbPrefix;
    m_bChanged = TRUE;
    *pActual = request;
    return S_OK;
}

// Any thread.
STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    CAutoLock lock(this, __FILE__, __LINE__);
    pProps->cBuffers = m_lCount;
    pProps->cbBuffer = m_lSize;
    pProps->cbAlign = m_lAlignment;
    pProps->cbPrefix = m_lPrefix;
    return S_OK;
}

HRESULT CBaseAllocator::Alloc()
{
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0)
        return VFW_E_SIZENOTSET;
    return m_bChanged ? S_OK : S_FALSE;
}

// Graph thread.
STDMETHODIMP CBaseAllocator::Commit()
{
    CAutoLock lock(this, __FILE__, __LINE__);
    if (m_bCommitted)
        return S_OK;
    if (m_bDecommitInProgress) {
        // Samples are still out and the buffers were never let go: carry on
        // with them.
        m_bDecommitInProgress = FALSE;
        m_bCommitted = TRUE;
        return S_OK;
    }
    HRESULT hr = Alloc();
    if (FAILED(hr))
        return hr;
    m_bCommitted = TRUE;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseAllocator::Decommit()
{
    CAutoLock lock(this, __FILE__, __LINE__);
    if (!m_bCommitted)
        return S_OK;
    m_bCommitted = FALSE;
    if (m_lFree.GetCount() < m_lAllocated)
        m_bDecommitInProgress = TRUE;  // the last sample back lets go of the buffers
    else
        Free();
    // Waiting GetBuffer calls wake, find the allocator decommitted and fail.
    NotifySample();
    return S_OK;
}

// Streaming or worker thread.
STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                       REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* pSample = nullptr;
    // Whether this call already looked for a returning buffer since it last
    // found none: only then does it count itself waiting and sleep, so a
    // buffer handed back while it spins costs nobody a wake.
    bool spun = false;
    for (;;) {
        {
            CAutoLock lock(this, __FILE__, __LINE__);
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            pSample = m_lFree.RemoveHead();
            if (pSample) {
                pSample->m_cRef.store(1);
                // The sample's hold on the allocator, dropped in ReleaseBuffer.
                AddRef();
                break;
            }
            if (dwFlags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            if (spun)
                SetWaiting();
        }
        if (!spun) {
            spun = true;
            SpinForFreeBuffer();
            continue;
        }
        // Ends when a sample comes back or the allocator is decommitted.
        InfiniteWaitForSingleObject(m_hSem, "Waiting for a free buffer (allocator)");
        spun = false;
    }
    if (pStartTime || pEndTime)
        pSample->SetTime(pStartTime, pEndTime);
    *ppBuffer = pSample;
    return S_OK;
}

bool CBaseAllocator::SpinForFreeBuffer() const
{
    const auto until = std::chrono::steady_clock::now() + kFreeBufferSpin;
    for (unsigned i = 0;; ++i) {
        if (m_lFree.GetCount() > 0)
            return true;
        CpuRelax();
        if ((i & 63) == 63) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }
}

CMediaSample* CBaseAllocator::FindSampleLocked(IMediaSample* pSample) const
{
    for (CMediaSample* s : m_samples)
        if (static_cast<IMediaSample*>(s) == pSample)
            return s;
    return nullptr;
}

// Any thread.
STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    if (!pBuffer)
        return E_POINTER;
    IMemAllocatorNotifyCallbackTemp* notify = nullptr;
    {
        CAutoLock lock(this, __FILE__, __LINE__);
        // Only a sample of ours that is out and unreferenced may come back;
        // anything else would corrupt the free list.
        CMediaSample* pSample = FindSampleLocked(pBuffer);
        if (!pSample)
            return E_INVALIDARG;
        if (pSample->m_bFree || pSample->m_cRef.load() != 0)
            return E_UNEXPECTED;
        m_lFree.Add(pSample);
        if (m_lWaiting != 0)
            NotifySample();
        if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
            Free();
            m_bDecommitInProgress = FALSE;
        }
        notify = m_pNotify;
        if (notify)
            notify->AddRef();
    }
    if (notify) {
        notify->NotifyRelease();
        notify->Release();
    }
    // May delete the allocator and its samples: nothing of them is touched
    // after this.
    Release();
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify)
{
    IMemAllocatorNotifyCallbackTemp* old;
    {
        CAutoLock lock(this, __FILE__, __LINE__);
        if (pNotify)
            pNotify->AddRef();
        old = m_pNotify;
        m_pNotify = pNotify;
    }
    if (old)
        old->Release();
    return S_OK;
}

// Any thread.
STDMETHODIMP CBaseAllocator::GetFreeCount(LONG* plBuffersFree)
{
    if (!plBuffersFree)
        return E_POINTER;
    CAutoLock lock(this, __FILE__, __LINE__);
    *plBuffersFree = m_lFree.GetCount();
    return S_OK;
}

void CBaseAllocator::AddNewSampleLocked(CMediaSample* pSample)
{
    m_samples.push_back(pSample);
    m_lAllocated++;
    m_lFree.Add(pSample);
}

void CBaseAllocator::DeleteSamplesLocked()
{
    while (m_lFree.RemoveHead()) {
    }
    for (CMediaSample* s : m_samples)
        delete s;
    m_samples.clear();
    m_lAllocated = 0;
}

void CBaseAllocator::NotifySample()
{
    if (m_lWaiting != 0) {
        ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
        m_lWaiting = 0;
    }
}

// ---- CMemAllocator ---------------------------------------------------------

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName ? pName : u"CMemAllocator", pUnk, phr)
{
}

CMemAllocator::~CMemAllocator()
{
    CAutoLock lock(this, __FILE__, __LINE__);
    // Every sample holds a reference on the allocator, so all are back here.
    m_bCommitted = FALSE;
    m_bDecommitInProgress = FALSE;
    ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    CUnknown* pUnkRet = new (std::nothrow) CMemAllocator(nullptr, pUnk, phr);
    if (!pUnkRet && phr)
        *phr = E_OUTOFMEMORY;
    return pUnkRet;
}

// Graph thread.
STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    CAutoLock lock(this, __FILE__, __LINE__);
    const ALLOCATOR_PROPERTIES request = *pRequest;
    HRESULT hr = CheckPropertiesLocked(request);
    if (FAILED(hr))
        return hr;
    const LONGLONG size = RoundUp(LONGLONG{request.cbBuffer} + request.cbPrefix, request.cbAlign);
    if (size > INT32_MAX)
        return E_INVALIDARG;
    m_lCount = request.cBuffers;
    m_lSize = static_cast<LONG>(size - request.cbPrefix);
    m_lAlignment = request.cbAlign;
    m_lPrefix = request.cbPrefix;
    m_bChanged = TRUE;
    pActual->cBuffers = m_lCount;
    pActual->cbBuffer = m_lSize;
    pActual->cbAlign = m_lAlignment;
    pActual->cbPrefix = m_lPrefix;
    return S_OK;
}

// Lock held (Commit).
HRESULT CMemAllocator::Alloc()
{
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE && m_pBuffer)
        return S_OK;  // the buffers made before still fit

    // SetProperties refuses changes while samples are out, so all are back.
    ReallyFree();

    // Each buffer starts on an alignment boundary with at least cbPrefix
    // bytes of its own before it.
    const LONGLONG align = m_lAlignment;
    const LONGLONG prefixSpace = RoundUp(m_lPrefix, align);
    const LONGLONG stride = RoundUp(prefixSpace + m_lSize, align);
    if (stride > kMaxBlock / m_lCount)
        return E_OUTOFMEMORY;
    const size_t total = static_cast<size_t>(stride * m_lCount);
    const size_t blockAlign = std::max<size_t>(static_cast<size_t>(align), alignof(std::max_align_t));
    m_pBuffer = static_cast<BYTE*>(operator new[](total, std::align_val_t(blockAlign), std::nothrow));
    if (!m_pBuffer)
        return E_OUTOFMEMORY;
    m_bufferAlign = blockAlign;

    for (LONG i = 0; i < m_lCount; i++) {
        BYTE* buffer = m_pBuffer + static_cast<size_t>(stride * i + prefixSpace);
        CMediaSample* pSample = new (std::nothrow) CMediaSample(u"Default memory media sample", this, &hr, buffer, m_lSize);
        if (!pSample) {
            ReallyFree();
            return E_OUTOFMEMORY;
        }
        AddNewSampleLocked(pSample);
    }
    m_bChanged = FALSE;
    return S_OK;
}

void CMemAllocator::Free() {}

void CMemAllocator::ReallyFree()
{
    DeleteSamplesLocked();
    if (m_pBuffer) {
        operator delete[](m_pBuffer, std::align_val_t(m_bufferAlign));
        m_pBuffer = nullptr;
    }
}
