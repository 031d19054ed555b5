// TarnSampleQueue: a filter with one input and one output pin that hands
// every sample, unchanged, from its input to its output through a queue
// served by a thread of its own. The upstream streaming thread returns as
// soon as a sample is queued; the downstream filter receives the samples on
// the queue's thread.
//
// The depth of the queue is bounded by the buffers the samples live in: at
// least minBufferCount buffers (20 unless the host sets another number) lie
// between the upstream and the downstream filter. When the upstream
// allocator has that many (or is this filter's own), samples are queued by
// reference; otherwise each is copied once into a buffer of the filter's
// own allocator. A full queue drops nothing: the upstream filter waits for a
// buffer to come free (in copy mode inside Receive).
//
// Media types pass straight through: the output offers and accepts what the
// upstream pin offers and accepts, and a downstream type that differs from
// the input's makes the upstream pin reconnect with it.
//
// Threads: the upstream streaming thread calls Receive, EndOfStream and
// NewSegment (input receive lock); the graph thread changes states, flushes
// and connects (filter lock); host threads call ITarnSampleQueue (filter
// lock; SetCallback the receive lock). The queue's own worker thread calls
// the downstream pin.
#pragma once

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "TarnCapture/ITarnSampleQueue.h"
#include "platform/com/ComPtr.h"
#include "platform/kit/Allocator.h"
#include "platform/kit/Filter.h"
#include "platform/kit/OutputQueue.h"
#include "platform/kit/Pins.h"

class TarnSampleQueue;

// The filter's own allocator: never fewer buffers than minBuffers.
class SampleQueueAllocator : public CMemAllocator {
public:
    // Graph thread. Failures of the base construction go to *phr.
    explicit SampleQueueAllocator(HRESULT* phr);
    ~SampleQueueAllocator() override;

    // Graph thread. E_POINTER for a null request; otherwise the request with
    // its cBuffers raised to minBuffers goes to CMemAllocator.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

    // Set once, before the allocator is handed to anyone.
    LONG minBuffers = 1;
};

// The kit's output queue with the number of waiting entries for the host's
// callback.
class SampleOutputQueue : public COutputQueue {
public:
    // Graph thread (the output pin's activation).
    SampleOutputQueue(IPin* pInputPin, HRESULT* phr);
    // Streaming thread: samples and stream markers waiting in the queue,
    // read under the queue's own lock.
    LONG queuedCount();
};

class TarnSampleQueueInput : public CBaseInputPin {
public:
    TarnSampleQueueInput(TarnSampleQueue* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    // Releases the own allocator.
    ~TarnSampleQueueInput() override;

    // Graph thread: any type (E_POINTER for none).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Graph thread: when the output is connected, its downstream pin is
    // asked to reconnect, so the new type travels on (once the upstream pin
    // has notified its allocator).
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // Graph thread: no preferred type.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Streaming thread (or graph/host thread from Pause, Run and
    // StopDelivery), receive lock: end of stream behind the queued samples.
    STDMETHODIMP EndOfStream() override;
    // Graph thread, filter lock.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // Streaming thread, receive lock.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // Graph thread (the upstream pin's connection), filter lock.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Streaming thread, receive lock.
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    CCritSec* ReceiveLock() { return &receiveLock; }
    bool CopiesSamples() const { return copySamples; }
    bool DeliversSamples() const { return deliverSamples; }
    void SetDeliverSamples(bool on) { deliverSamples = on; }
    // The own allocator (no reference added); null until it is needed.
    IMemAllocator* OwnAllocator() const { return ownAllocator.Get(); }

private:
    // The allocator requirements of the connection type; filter lock held.
    // On failure *pProps still holds usable defaults (no size).
    HRESULT GetRequirementsLocked(ALLOCATOR_PROPERTIES* pProps);
    // Makes the own allocator; filter lock held.
    HRESULT MakeOwnAllocatorLocked();
    // A copy of pSource in a buffer of the own allocator; receive lock held.
    HRESULT CopySampleLocked(IMediaSample* pSource, IMediaSample** ppCopy);

    CCritSec receiveLock;
    // Plain pointer: the filter owns this pin.
    TarnSampleQueue* filter;
    std::atomic<bool> deliverSamples{true};
    std::atomic<bool> copySamples{false};
    ComPtr<IMemAllocator> ownAllocator;
    // The downstream pin is to reconnect at the next allocator notification;
    // filter lock.
    bool reconnectDownstream = false;
};

class TarnSampleQueueOutput : public CBaseOutputPin {
public:
    TarnSampleQueueOutput(TarnSampleQueue* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    // Destroys the queue if there still is one, then drops the callback and
    // the position pass-through.
    ~TarnSampleQueueOutput() override;

    // Any thread: IMediaSeeking and IMediaPosition through a position
    // pass-through to the upstream pin, made on the first request.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph thread, filter lock: the queue lives from Active to Inactive.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Graph thread. The downstream connection, negotiated on the upstream
    // pin's types. What the upstream pin offers and accepts is learnt before
    // the filter lock is taken, so no call reaches the upstream filter with
    // the filter lock held (the upstream filter holds its own lock when it
    // connects to the input pin). A downstream type other than the input's
    // then reconnects the upstream pin with it, again without the filter
    // lock; if that fails, so does this connection.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    // Graph thread: what the upstream pin accepts.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Only used inside Connect, for the upstream pin's types learnt there;
    // otherwise E_UNEXPECTED.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Graph thread, inside Connect: notes a type other than the input's for
    // the upstream pin's reconnection.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Graph thread: offers the allocator the samples live in.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

    // Streaming thread, receive lock: into the queue, then the callback.
    HRESULT Deliver(IMediaSample* pSample) override;
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // Graph thread, filter lock.
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;

    // Graph thread: the upstream pin's types.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // Quality messages are not passed on: E_NOTIMPL.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // Receive lock held.
    void SetCallbackLocked(ISampleQueueCallback* pCallback) { callback = pCallback; }
    // Streaming or graph thread: whether the queue exists now.
    bool HasQueue();

private:
    // What the upstream pin offers, and its answers for every type a
    // connection may try, learnt at the start of Connect.
    struct UpstreamView {
        std::vector<CMediaType> offered;
        std::vector<std::pair<CMediaType, HRESULT>> answers;
    };
    // Graph thread, no lock held: asks the upstream pin.
    static void LearnUpstream(IPin* upstream, IPin* downstream, const AM_MEDIA_TYPE* pmt, UpstreamView* view);
    // The input pin's peer, with a reference; null when unconnected.
    ComPtr<IPin> UpstreamPin();

    // Plain pointer: the filter owns this pin.
    TarnSampleQueue* filter;
    ComPtr<IUnknown> positionPassThru;
    // Set (filter lock held) while Connect negotiates.
    const UpstreamView* connecting = nullptr;
    // The type the upstream pin is to reconnect with, noted by
    // CompleteConnect; filter lock.
    std::optional<CMediaType> upstreamTypeWanted;
    // Written under both the filter lock and the receive lock; read under
    // either.
    SampleOutputQueue* queue = nullptr;
    ComPtr<ISampleQueueCallback> callback;
};

class TarnSampleQueue : public CBaseFilter, public ITarnSampleQueue {
public:
    // Host thread (the catalogue's create function). E_OUTOFMEMORY in *phr
    // when the filter cannot be allocated.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    TarnSampleQueue(LPUNKNOWN outer, HRESULT* phr);
    ~TarnSampleQueue() override;

    DECLARE_IUNKNOWN

    // Any thread: ITarnSampleQueue, then the base's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Any thread: 0 the input, 1 the output.
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;

    // Graph thread, filter lock: the base's; then, with the input pin
    // unconnected, an end of stream downstream (the end of an empty stream).
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // ---- ITarnSampleQueue (host thread) -----------------------------------
    STDMETHODIMP SetBufferCount(LONG unused, LONG count) override;
    STDMETHODIMP_(void) StartDelivery() override;
    STDMETHODIMP_(void) StopDelivery() override;
    STDMETHODIMP_(void) SetCallback(ISampleQueueCallback* pCallback) override;

    // For the pins and tests.
    LONG BufferCount() const { return bufferCount; }
    LONG MinBufferCount() const { return minBufferCount; }
    TarnSampleQueueInput* InputPin() { return &input; }
    TarnSampleQueueOutput* OutputPin() { return &output; }

private:
    friend class TarnSampleQueueInput;
    friend class TarnSampleQueueOutput;

    CCritSec filterLock;
    TarnSampleQueueInput input;
    TarnSampleQueueOutput output;
    // Learnt at the last allocator notification; read by the streaming
    // thread for the callback.
    std::atomic<LONG> bufferCount{0};
    std::atomic<LONG> minBufferCount{20};
};
