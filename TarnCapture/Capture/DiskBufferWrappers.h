// The disk buffer's output-side wrappers. OutputSample is what the downstream
// pin receives: it forwards every call to a sample of the disk buffer's own
// allocator and, at its last release, gives one delivery slot back to the
// queue, which is how the queue learns that downstream is done with a sample.
// OutputAllocatorWrapper is what the downstream pin is told is the allocator:
// it forwards to the real one but reports only as many buffers as may be
// outstanding downstream, and ignores attempts to change the properties.
//
// Threads: both are made on the queue's threads (the output thread, the graph
// thread at connection); reference counts are atomic and the last release may
// come from any thread, typically the downstream filter's.
#pragma once

#include <atomic>
#include <memory>

#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"

// The queue's delivery semaphore, shared with every OutputSample handed out.
// A sample that downstream keeps past the queue's Clear still gives its slot
// back to the semaphore it was taken from: the handle closes with the last
// holder, so a late release can never land on a semaphore made for a later
// run.
class DeliverySlots {
public:
    // Any thread. Takes ownership of the semaphore handle.
    explicit DeliverySlots(HANDLE semaphoreHandle) : semaphore(semaphoreHandle) {}
    ~DeliverySlots();
    DeliverySlots(const DeliverySlots&) = delete;
    DeliverySlots& operator=(const DeliverySlots&) = delete;

    HANDLE Handle() const { return semaphore; }
    // Any thread: one slot back.
    void GiveBack();

private:
    HANDLE semaphore;
};

class OutputSample final : public IMediaSample {
public:
    // Output thread (the queue's GetSample). Takes one reference on sample;
    // the caller gets the object with a count of 1.
    OutputSample(IMediaSample* sample, std::shared_ptr<DeliverySlots> slots);
    OutputSample(const OutputSample&) = delete;
    OutputSample& operator=(const OutputSample&) = delete;

    // ---- IUnknown (any thread) ---------------------------------------------------
    // IUnknown and IMediaSample only; IMediaSample2 is not offered.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // At 0: the inner sample is released first, then the delivery slot.
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IMediaSample (the thread holding the sample): passed through ----------
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(LONG length) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // Live OutputSample objects in this module (a leak check for tests).
    static LONG LiveCount();

private:
    ~OutputSample();

    IMediaSample* innerSample;  // one reference held
    std::atomic<LONG> refCount{1};
    std::shared_ptr<DeliverySlots> deliverySemaphore;
};

class OutputAllocatorWrapper final : public IMemAllocator {
public:
    // Graph thread (the output pin's allocator decision). Takes one reference
    // on allocator; the caller gets the object with a count of 1.
    OutputAllocatorWrapper(IMemAllocator* allocator, LONG reportedBufferCount);
    OutputAllocatorWrapper(const OutputAllocatorWrapper&) = delete;
    OutputAllocatorWrapper& operator=(const OutputAllocatorWrapper&) = delete;

    // ---- IUnknown (any thread) ---------------------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IMemAllocator ---------------------------------------------------------
    // Graph thread. The request is ignored: the answer is GetProperties'.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    // Any thread. The inner properties with the reported buffer count.
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // Graph thread (the output pin's activation): passed through.
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    // Streaming or worker thread: passed through.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    // E_NOTIMPL: samples go back to the inner allocator by themselves.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    ~OutputAllocatorWrapper() = default;

    ComPtr<IMemAllocator> innerAllocator;
    std::atomic<LONG> refCount{1};
    LONG reportedBuffers;
};
