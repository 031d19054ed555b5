// DummySource: a source filter with one video output pin that delivers
// blank frames without end, for graphs that need a video input and have no
// real source. The buffers go out as the allocator hands them over (never
// filled, their length untouched), each stamped 0 to 1000 and marked a sync
// point.
//
// Threads: construction, SetSize and the queries on the host thread; the
// type and buffer-size calls on the graph thread under the filter's state
// lock; FillBuffer on the stream's worker thread (the kit's CSourceStream),
// which reads no shared field.
//
// Lock order: the filter's state lock only (CSource's), taken by the type and
// buffer-size overrides; SetSize takes none.
#pragma once

#include <atomic>
#include <cstdint>

#include "TarnCapture/IDummySource.h"
#include "platform/kit/Source.h"

class DummySource;

class DummySourceStream : public CSourceStream {
public:
    // Host thread, from DummySource's constructor.
    DummySourceStream(HRESULT* phr, DummySource* pParent, LPCWSTR pPinName);
    ~DummySourceStream() override;

    // Worker thread: times 0 to 1000, a sync point, nothing else touched.
    HRESULT FillBuffer(IMediaSample* pSample) override;

    // Graph thread, state lock held.
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    // Downstream thread: a source that does not pace itself ignores them.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // Host thread. Stored as given, no lock: a type built at the same time
    // sees the old pair or the new one.
    void SetSize(int32_t newWidth, int32_t newHeight)
    {
        width.store(newWidth, std::memory_order_relaxed);
        height.store(newHeight, std::memory_order_relaxed);
    }

private:
    // Atomic so that the unlocked store above is a defined one.
    std::atomic<int32_t> width{320};
    std::atomic<int32_t> height{240};
};

class DummySource : public CSource, public IDummySource {
public:
    // Host thread (the catalogue's create function). E_OUTOFMEMORY in *phr
    // when the filter or its stream cannot be allocated.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    DummySource(LPUNKNOWN outer, HRESULT* phr);
    ~DummySource() override;

    DECLARE_IUNKNOWN

    // Any thread.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IDummySource (host) ---------------------------------------------------
    STDMETHODIMP SetSize(LONG width, LONG height) override;

private:
    // Owned and deleted by CSource, which lists it as its only pin.
    DummySourceStream* stream = nullptr;
};
