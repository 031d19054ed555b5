// OutputSample and OutputAllocatorWrapper: thin forwarding objects with
// reference counts of their own. No locks.
#include "TarnCapture/Capture/DiskBufferWrappers.h"

#include "platform/win32/Kernel.h"

namespace {

// Shared by the whole process and atomic, because the last release of a sample can come on any
// downstream thread.
std::atomic<LONG> g_liveOutputSamples{0};

}  // namespace

// ---- DeliverySlots ---------------------------------------------------------------

DeliverySlots::~DeliverySlots()
{
    // Runs when the last shared_ptr owner lets go. Each OutputSample holds a share, so the handle
    // stays open while a sample is still downstream, even if the creator has dropped its own
    // share.
    if (semaphore)
        CloseHandle(semaphore);
}

void DeliverySlots::GiveBack()
{
    // Adds one to the count, which lets one waiter through. Without a semaphore there is nothing
    // to give back.
    if (semaphore)
        ReleaseSemaphore(semaphore, 1, nullptr);
}

// ---- OutputSample ------------------------------------------------------------------

OutputSample::OutputSample(IMediaSample* sample, std::shared_ptr<DeliverySlots> slots)
    : innerSample(sample), deliverySemaphore(std::move(slots))
{
    // The wrapper takes a reference of its own and leaves the caller's untouched; the destructor
    // releases it. The forwarding methods use innerSample without a test, so they need a non-null
    // sample.
    if (innerSample)
        innerSample->AddRef();
    g_liveOutputSamples.fetch_add(1, std::memory_order_relaxed);
}

OutputSample::~OutputSample()
{
    // The buffer goes back to its allocator before the slot is given back,
    // so a waiter woken by the slot finds the buffer free.
    if (innerSample)
        innerSample->Release();
    // The member is destroyed only after this body, so the semaphore is still open here even if
    // this sample is its last owner.
    if (deliverySemaphore)
        deliverySemaphore->GiveBack();
    // Counted down last: a LiveCount that sees the lower number also sees the buffer and the slot
    // returned, through the acquire load there.
    g_liveOutputSamples.fetch_sub(1, std::memory_order_acq_rel);
}

LONG OutputSample::LiveCount()
{
    return g_liveOutputSamples.load(std::memory_order_acquire);
}

STDMETHODIMP OutputSample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Only these two interfaces are answered. A request for IMediaSample2 is refused rather than
    // passed to innerSample, which would hand out a pointer that bypasses this reference count and
    // the delivery slot.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
        *ppv = static_cast<IMediaSample*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) OutputSample::AddRef()
{
    // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the caller
    // already holds a reference.
    return static_cast<ULONG>(refCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) OutputSample::Release()
{
    // The result is kept in a local because another thread may delete the object once the count
    // has dropped. With a count of 2 this returns 1; with 1 it reaches 0 and deletes, which gives
    // the slot back.
    LONG left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return static_cast<ULONG>(left);
    delete this;
    return 0;
}

STDMETHODIMP OutputSample::GetPointer(BYTE** ppBuffer)
{
    // The pointer leads straight into the inner buffer, so it must not be used after the wrapper's
    // last release.
    return innerSample->GetPointer(ppBuffer);
}

STDMETHODIMP_(LONG) OutputSample::GetSize()
{
    return innerSample->GetSize();
}

STDMETHODIMP OutputSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    // The result is passed on unchanged because success codes differ in meaning:
    // VFW_S_NO_STOP_TIME says that only the start is valid.
    return innerSample->GetTime(pTimeStart, pTimeEnd);
}

STDMETHODIMP OutputSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    return innerSample->SetTime(pTimeStart, pTimeEnd);
}

STDMETHODIMP OutputSample::IsSyncPoint()
{
    // S_OK means yes and S_FALSE no; both count as success, so callers must compare with S_OK.
    return innerSample->IsSyncPoint();
}

STDMETHODIMP OutputSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    return innerSample->SetSyncPoint(bIsSyncPoint);
}

STDMETHODIMP OutputSample::IsPreroll()
{
    return innerSample->IsPreroll();
}

STDMETHODIMP OutputSample::SetPreroll(BOOL bIsPreroll)
{
    return innerSample->SetPreroll(bIsPreroll);
}

STDMETHODIMP_(LONG) OutputSample::GetActualDataLength()
{
    return innerSample->GetActualDataLength();
}

STDMETHODIMP OutputSample::SetActualDataLength(LONG length)
{
    return innerSample->SetActualDataLength(length);
}

STDMETHODIMP OutputSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    return innerSample->GetMediaType(ppMediaType);
}

STDMETHODIMP OutputSample::SetMediaType(AM_MEDIA_TYPE* pMediaType)
{
    return innerSample->SetMediaType(pMediaType);
}

STDMETHODIMP OutputSample::IsDiscontinuity()
{
    return innerSample->IsDiscontinuity();
}

STDMETHODIMP OutputSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    return innerSample->SetDiscontinuity(bDiscontinuity);
}

STDMETHODIMP OutputSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    return innerSample->GetMediaTime(pTimeStart, pTimeEnd);
}

STDMETHODIMP OutputSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    return innerSample->SetMediaTime(pTimeStart, pTimeEnd);
}

// ---- OutputAllocatorWrapper ------------------------------------------------------------

OutputAllocatorWrapper::OutputAllocatorWrapper(IMemAllocator* allocator, LONG reportedBufferCount)
    : innerAllocator(allocator), reportedBuffers(reportedBufferCount)
{
}

STDMETHODIMP OutputAllocatorWrapper::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMemAllocator)) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) OutputAllocatorWrapper::AddRef()
{
    return static_cast<ULONG>(refCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) OutputAllocatorWrapper::Release()
{
    LONG left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return static_cast<ULONG>(left);
    delete this;
    return 0;
}

STDMETHODIMP OutputAllocatorWrapper::SetProperties(ALLOCATOR_PROPERTIES* /*pRequest*/, ALLOCATOR_PROPERTIES* pActual)
{
    // The request is ignored: the caller gets the properties in force and must read pActual.
    // Asking for 50 buffers when reportedBuffers is 5 still yields 5.
    return GetProperties(pActual);
}

STDMETHODIMP OutputAllocatorWrapper::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!innerAllocator)
        return E_UNEXPECTED;
    HRESULT hr = innerAllocator->GetProperties(pProps);
    // Only the count is replaced; size, alignment and prefix stay the inner allocator's. With 34
    // real buffers and reportedBuffers 5, the caller sees 5. On failure pProps is not touched
    // here.
    if (SUCCEEDED(hr))
        pProps->cBuffers = reportedBuffers;
    return hr;
}

STDMETHODIMP OutputAllocatorWrapper::Commit()
{
    return innerAllocator ? innerAllocator->Commit() : E_UNEXPECTED;
}

STDMETHODIMP OutputAllocatorWrapper::Decommit()
{
    // Acts on the shared inner allocator, so it also affects others that take buffers from it, not
    // just this wrapper's holder.
    return innerAllocator ? innerAllocator->Decommit() : E_UNEXPECTED;
}

STDMETHODIMP OutputAllocatorWrapper::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                               REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    // Hands out the inner allocator's sample as it is, not an OutputSample, so it carries no
    // delivery slot.
    return innerAllocator ? innerAllocator->GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags) : E_UNEXPECTED;
}

STDMETHODIMP OutputAllocatorWrapper::ReleaseBuffer(IMediaSample* /*pBuffer*/)
{
    // Base-class samples return themselves to the allocator that created them, which is the inner
    // one, so their release does not come through here.
    return E_NOTIMPL;
}
