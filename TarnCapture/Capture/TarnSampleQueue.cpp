// Lock order: filter lock, then the input pin's receive lock, then the
// output queue's list lock or an allocator's lock (never both). StopDelivery, Pause and Run
// call the input pin's EndOfStream (receive lock) with the filter lock held;
// no path takes them the other way. The receive lock is held while the
// streaming thread waits for a free buffer of the own allocator (copy mode),
// never the filter lock, so a flush or a stop can end that wait.
#include "TarnCapture/Capture/TarnSampleQueue.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/kit/PosPassThru.h"

namespace {

// Where the bitmap header starts in the format block, or 0 for none.
size_t BitmapHeaderOffset(const GUID& formattype)
{
    if (formattype == FORMAT_VideoInfo || formattype == FORMAT_MPEGVideo)
        return 48;
    if (formattype == FORMAT_VideoInfo2 || formattype == FORMAT_MPEG2Video)
        return 72;
    return 0;
}

}  // namespace

// ============================================================================
// SampleQueueAllocator
// ============================================================================

SampleQueueAllocator::SampleQueueAllocator(HRESULT* phr) : CMemAllocator(nullptr, nullptr, phr) {}

SampleQueueAllocator::~SampleQueueAllocator() = default;

// Graph thread.
STDMETHODIMP SampleQueueAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest)
        return E_POINTER;
    CAutoLock lock(this, __FILE__, __LINE__);
    ALLOCATOR_PROPERTIES request = *pRequest;
    if (request.cBuffers < minBuffers)
        request.cBuffers = minBuffers;
    return CMemAllocator::SetProperties(&request, pActual);
}

// ============================================================================
// SampleOutputQueue
// ============================================================================

// Samples go through a thread of the queue's own, one at a time, in the
// order they came.
SampleOutputQueue::SampleOutputQueue(IPin* pInputPin, HRESULT* phr)
    : COutputQueue(pInputPin, phr, FALSE, TRUE, 1, FALSE, 10, THREAD_PRIORITY_NORMAL, false)
{
}

// Streaming thread.
LONG SampleOutputQueue::queuedCount()
{
    return WaitingCount();
}

// ============================================================================
// TarnSampleQueueInput
// ============================================================================

TarnSampleQueueInput::TarnSampleQueueInput(TarnSampleQueue* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(NAME("TarnSampleQueue input pin"), pFilter, pLock, phr, pName), filter(pFilter)
{
}

TarnSampleQueueInput::~TarnSampleQueueInput()
{
    ownAllocator.Reset();
}

// Graph thread.
HRESULT TarnSampleQueueInput::CheckMediaType(const CMediaType* pmt)
{
    return pmt ? S_OK : E_POINTER;
}

// Graph thread.
HRESULT TarnSampleQueueInput::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/)
{
    return VFW_S_NO_MORE_ITEMS;
}

// Graph thread, filter lock held (inside the connection). When the output is
// connected, its downstream pin must follow the new type. The graph
// reconnects at once, on this thread, so asking now would renegotiate the
// output before the upstream pin has told us its allocator, and the output
// would offer none and end up unconnected. The request waits for that
// notification instead.
HRESULT TarnSampleQueueInput::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    reconnectDownstream = filter->output.IsConnected();
    return hr;
}

// Graph thread, filter lock held.
HRESULT TarnSampleQueueInput::BreakConnect()
{
    reconnectDownstream = false;
    return CBaseInputPin::BreakConnect();
}

// Streaming thread (or a state change, with the filter lock held).
STDMETHODIMP TarnSampleQueueInput::EndOfStream()
{
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    return filter->output.DeliverEndOfStream();
}

// Graph thread.
STDMETHODIMP TarnSampleQueueInput::BeginFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    filter->output.DeliverBeginFlush();
    return CBaseInputPin::BeginFlush();
}

// Graph thread.
STDMETHODIMP TarnSampleQueueInput::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    filter->output.DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

// Streaming thread.
STDMETHODIMP TarnSampleQueueInput::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    CBasePin::NewSegment(tStart, tStop, dRate);
    return filter->output.DeliverNewSegment(tStart, tStop, dRate);
}

// Graph thread.
STDMETHODIMP TarnSampleQueueInput::GetAllocator(IMemAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    *ppAllocator = nullptr;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    IMemAllocator* allocator = m_pAllocator.Get();
    if (!allocator) {
        if (!ownAllocator) {
            HRESULT hr = MakeOwnAllocatorLocked();
            if (FAILED(hr))
                return hr;
        }
        allocator = ownAllocator.Get();
    }
    allocator->AddRef();
    *ppAllocator = allocator;
    return S_OK;
}

// Graph thread.
STDMETHODIMP TarnSampleQueueInput::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    HRESULT hr;
    ComPtr<IPin> reconnect;
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        if (pAllocator) {
            ALLOCATOR_PROPERTIES upstream{};
            const HRESULT hrProps = pAllocator->GetProperties(&upstream);
            const LONG minimum = filter->minBufferCount;

            bool copy;
            if (ownAllocator && pAllocator == ownAllocator.Get())
                copy = false;
            else
                copy = FAILED(hrProps) || upstream.cBuffers < minimum;
            if (copy && !ownAllocator) {
                hr = MakeOwnAllocatorLocked();
                if (FAILED(hr))
                    return hr;
            }

            if (copy) {
                // Room for whatever the upstream allocator's buffers can hold.
                ALLOCATOR_PROPERTIES request{};
                GetRequirementsLocked(&request);
                if (SUCCEEDED(hrProps)) {
                    request.cBuffers = std::max(request.cBuffers, upstream.cBuffers);
                    request.cbBuffer = std::max(request.cbBuffer, upstream.cbBuffer);
                    request.cbAlign = std::max(request.cbAlign, upstream.cbAlign);
                    request.cbPrefix = std::max(request.cbPrefix, upstream.cbPrefix);
                }
                ALLOCATOR_PROPERTIES actual{};
                if (FAILED(ownAllocator->SetProperties(&request, &actual)))
                    ownAllocator->GetProperties(&actual);
                filter->bufferCount = actual.cBuffers;
            } else {
                filter->bufferCount = upstream.cBuffers;
            }
            copySamples = copy;
        }
        hr = CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
        if (SUCCEEDED(hr) && reconnectDownstream) {
            reconnectDownstream = false;
            reconnect = filter->output.GetConnected();
        }
    }
    // Without the filter lock: the reconnection connects the output anew,
    // which asks the upstream pin about types. How the downstream side takes
    // the new type is its own business, so the result is not ours to report.
    if (reconnect)
        filter->ReconnectPin(reconnect.Get(), nullptr);
    return hr;
}

// Graph thread.
STDMETHODIMP TarnSampleQueueInput::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    ALLOCATOR_PROPERTIES props{};
    HRESULT hr = GetRequirementsLocked(&props);
    if (FAILED(hr))
        return hr;
    *pProps = props;
    return S_OK;
}

HRESULT TarnSampleQueueInput::GetRequirementsLocked(ALLOCATOR_PROPERTIES* pProps)
{
    pProps->cBuffers = filter->minBufferCount;
    pProps->cbBuffer = 0;
    pProps->cbAlign = 4;
    pProps->cbPrefix = 0;

    // Sizes in 64 bits: a format whose picture would not fit a buffer size
    // is refused rather than wrapped into a small or negative one.
    int64_t size = 4;
    const size_t offset = BitmapHeaderOffset(m_mt.formattype);
    if (offset != 0 && m_mt.pbFormat && m_mt.cbFormat >= offset + sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER header;
        std::memcpy(&header, m_mt.pbFormat + offset, sizeof(header));
        const int64_t w = header.biWidth;
        const int64_t h = std::llabs(static_cast<int64_t>(header.biHeight));
        bool picture = true;
        if (m_mt.subtype == MEDIASUBTYPE_RGB32)
            size = w * h * 4;
        else if (m_mt.subtype == MEDIASUBTYPE_RGB24)
            size = ((w + 3) / 4 * 4) * h * 3;
        else if (m_mt.subtype == MEDIASUBTYPE_YUY2)
            size = w * h * 2;
        else if (m_mt.subtype == MEDIASUBTYPE_YV12)
            size = (w * h * 3) / 2;
        else
            picture = false;
        if (picture && (w < 0 || size > INT32_MAX))
            return VFW_E_INVALIDMEDIATYPE;
    }
    pProps->cbBuffer = static_cast<LONG>(size);
    return S_OK;
}

HRESULT TarnSampleQueueInput::MakeOwnAllocatorLocked()
{
    HRESULT hr = S_OK;
    auto* made = new (std::nothrow) SampleQueueAllocator(&hr);
    if (!made)
        return E_OUTOFMEMORY;
    ComPtr<IMemAllocator> allocator(made);  // destroys it on every failure below
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    made->minBuffers = filter->minBufferCount;

    ALLOCATOR_PROPERTIES request{};
    hr = GetRequirementsLocked(&request);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    ALLOCATOR_PROPERTIES actual{};
    hr = allocator->SetProperties(&request, &actual);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    ownAllocator = std::move(allocator);
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TarnSampleQueueInput::Receive(IMediaSample* pSample)
{
    CAutoLock lock(&receiveLock, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if (!deliverSamples)
        return S_OK;  // accepted and dropped
    if (!copySamples)
        return filter->output.Deliver(pSample);

    ComPtr<IMediaSample> copy;
    hr = CopySampleLocked(pSample, copy.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    return filter->output.Deliver(copy.Get());
}

HRESULT TarnSampleQueueInput::CopySampleLocked(IMediaSample* pSource, IMediaSample** ppCopy)
{
    *ppCopy = nullptr;
    if (!ownAllocator)
        return VFW_E_NO_ALLOCATOR;
    ComPtr<IMediaSample> copy;
    // Waits for a free buffer; a flush or a stop frees one or ends the wait.
    HRESULT hr = ownAllocator->GetBuffer(copy.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    if (!copy)
        return E_UNEXPECTED;

    BYTE* from = nullptr;
    BYTE* to = nullptr;
    hr = pSource->GetPointer(&from);
    if (FAILED(hr))
        return hr;
    hr = copy->GetPointer(&to);
    if (FAILED(hr))
        return hr;

    // A sample longer than the copy buffer is refused: a cut frame would
    // reach the downstream filter looking whole.
    const LONG length = pSource->GetActualDataLength();
    if (length < 0)
        return E_INVALIDARG;
    if (length > copy->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (length > 0) {
        if (!from || !to)
            return E_POINTER;
        std::memcpy(to, from, static_cast<size_t>(length));
    }
    hr = copy->SetActualDataLength(length);
    if (FAILED(hr))
        return hr;

    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    hr = pSource->GetTime(&start, &stop);
    if (hr == S_OK)
        copy->SetTime(&start, &stop);
    else if (hr == VFW_S_NO_STOP_TIME)
        copy->SetTime(&start, nullptr);
    else if (hr == VFW_E_SAMPLE_TIME_NOT_SET)
        copy->SetTime(nullptr, nullptr);

    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    if (pSource->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        copy->SetMediaTime(&mediaStart, &mediaStop);
    else
        copy->SetMediaTime(nullptr, nullptr);

    copy->SetSyncPoint(pSource->IsSyncPoint() == S_OK);
    copy->SetDiscontinuity(pSource->IsDiscontinuity() == S_OK);
    copy->SetPreroll(pSource->IsPreroll() == S_OK);

    AM_MEDIA_TYPE* type = nullptr;
    if (pSource->GetMediaType(&type) == S_OK && type) {
        copy->SetMediaType(type);
        DeleteMediaType(type);
    }

    *ppCopy = copy.Detach();
    return S_OK;
}

// ============================================================================
// TarnSampleQueueOutput
// ============================================================================

TarnSampleQueueOutput::TarnSampleQueueOutput(TarnSampleQueue* pFilter, CCritSec* pLock, HRESULT* phr,
                                             LPCWSTR pName)
    : CBaseOutputPin(NAME("TarnSampleQueue output pin"), pFilter, pLock, phr, pName), filter(pFilter)
{
}

// Host thread (the filter's last release).
TarnSampleQueueOutput::~TarnSampleQueueOutput()
{
    delete queue;
    queue = nullptr;
    callback.Reset();
    positionPassThru.Reset();
}

// Any thread.
STDMETHODIMP TarnSampleQueueOutput::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
        ComPtr<IUnknown> passThru;
        {
            CAutoLock lock(m_pLock, __FILE__, __LINE__);
            if (!positionPassThru) {
                HRESULT hr = CreatePosPassThru(GetOwner(), FALSE, &filter->input,
                                               positionPassThru.ReleaseAndGetAddressOf());
                if (FAILED(hr)) {
                    *ppv = nullptr;
                    return hr;
                }
            }
            passThru = positionPassThru;
        }
        return passThru->QueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

bool TarnSampleQueueOutput::HasQueue()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    return queue != nullptr;
}

// Graph thread, filter lock held by the filter's Pause.
HRESULT TarnSampleQueueOutput::Active()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = S_OK;
    if (!queue && IsConnected()) {
        auto* made = new (std::nothrow) SampleOutputQueue(GetConnected(), &hr);
        if (!made)
            return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete made;
            return hr;
        }
        CAutoLock receive(filter->input.ReceiveLock(), __FILE__, __LINE__);
        queue = made;
    }
    // A commit failure shows later, as the failure to get a buffer.
    CBaseOutputPin::Active();
    return hr;
}

// Graph thread, filter lock held by the filter's Stop. Numbered steps, so no
// streaming call is left waiting: (1) decommit the allocator, which ends a
// copy waiting for a free buffer; (2) take the receive lock, so no Deliver is
// inside the queue, and take the queue away; (3) destroy it, which ends its
// thread and releases the samples that still wait.
HRESULT TarnSampleQueueOutput::Inactive()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = CBaseOutputPin::Inactive();
    SampleOutputQueue* gone = nullptr;
    {
        CAutoLock receive(filter->input.ReceiveLock(), __FILE__, __LINE__);
        gone = queue;
        queue = nullptr;
    }
    delete gone;
    return hr;
}

ComPtr<IPin> TarnSampleQueueOutput::UpstreamPin()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    return ComPtr<IPin>(filter->input.GetConnected());
}

void TarnSampleQueueOutput::LearnUpstream(IPin* upstream, IPin* downstream, const AM_MEDIA_TYPE* pmt,
                                          UpstreamView* view)
{
    // A pin that never stops offering types must not hold the connection up.
    constexpr int kMaxTypes = 256;
    auto enumerate = [](IPin* pin, std::vector<CMediaType>* types) {
        ComPtr<IEnumMediaTypes> list;
        if (FAILED(pin->EnumMediaTypes(list.ReleaseAndGetAddressOf())) || !list)
            return;
        for (int i = 0; i < kMaxTypes; ++i) {
            AM_MEDIA_TYPE* type = nullptr;
            ULONG fetched = 0;
            if (list->Next(1, &type, &fetched) != S_OK || fetched != 1 || !type)
                break;
            types->emplace_back(*type);
            DeleteMediaType(type);
        }
    };
    enumerate(upstream, &view->offered);
    std::vector<CMediaType> candidates = view->offered;
    enumerate(downstream, &candidates);
    if (pmt)
        candidates.emplace_back(*pmt);
    for (const CMediaType& type : candidates) {
        bool known = false;
        for (const auto& answer : view->answers)
            known = known || answer.first == type;
        if (!known)
            view->answers.emplace_back(type, upstream->QueryAccept(&type));
    }
}

// Graph thread.
STDMETHODIMP TarnSampleQueueOutput::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    // 1. Ask the upstream pin, without the filter lock.
    ComPtr<IPin> upstream = UpstreamPin();
    UpstreamView view;
    if (upstream)
        LearnUpstream(upstream.Get(), pReceivePin, pmt, &view);

    // 2. Connect on what it said.
    HRESULT hr;
    std::optional<CMediaType> wanted;
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        connecting = &view;
        upstreamTypeWanted.reset();
        hr = CBaseOutputPin::Connect(pReceivePin, pmt);
        connecting = nullptr;
        wanted = std::move(upstreamTypeWanted);
        upstreamTypeWanted.reset();
    }
    if (FAILED(hr) || !wanted || !upstream)
        return hr;

    // 3. The upstream pin takes the type the downstream filter took. The
    // graph does it at once; it connects the input anew, which reconnects
    // this pin in turn.
    HRESULT hrReconnect = filter->ReconnectPin(upstream.Get(), &*wanted);
    if (FAILED(hrReconnect)) {
        ComPtr<IPin> downstream;
        if (SUCCEEDED(ConnectedTo(downstream.ReleaseAndGetAddressOf())) && downstream)
            downstream->Disconnect();
        Disconnect();
        return hrReconnect;
    }
    return hr;
}

// Graph thread.
HRESULT TarnSampleQueueOutput::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        if (!filter->input.IsConnected())
            return VFW_E_NOT_CONNECTED;
        if (connecting) {
            for (const auto& answer : connecting->answers)
                if (answer.first == *pmt)
                    return answer.second;
            return S_FALSE;  // not asked beforehand, so not offered either
        }
    }
    ComPtr<IPin> upstream = UpstreamPin();
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    return upstream->QueryAccept(pmt);
}

HRESULT TarnSampleQueueOutput::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!connecting)
        return E_UNEXPECTED;
    if (iPosition < 0 || static_cast<size_t>(iPosition) >= connecting->offered.size())
        return VFW_S_NO_MORE_ITEMS;
    *pMediaType = connecting->offered[static_cast<size_t>(iPosition)];
    return S_OK;
}

// Graph thread, filter lock held (inside Connect).
HRESULT TarnSampleQueueOutput::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    if (filter->input.IsConnected() && m_mt != filter->input.CurrentMediaType())
        upstreamTypeWanted = m_mt;
    return hr;
}

// Graph thread.
HRESULT TarnSampleQueueOutput::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    ComPtr<IMemAllocator> offered;
    BOOL readOnly = FALSE;
    if (filter->input.CopiesSamples()) {
        offered = filter->input.OwnAllocator();
    } else {
        offered = filter->input.PeekAllocator();
        readOnly = filter->input.IsReadOnly() ? TRUE : FALSE;
    }
    HRESULT hr = pPin->NotifyAllocator(offered.Get(), readOnly);
    if (FAILED(hr))
        return hr;
    *ppAlloc = offered.Detach();
    return hr;
}

HRESULT TarnSampleQueueOutput::DecideBufferSize(IMemAllocator* /*pAlloc*/, ALLOCATOR_PROPERTIES* /*pProp*/)
{
    return S_OK;
}

// Streaming thread, receive lock held.
HRESULT TarnSampleQueueOutput::Deliver(IMediaSample* pSample)
{
    if (!queue)
        return VFW_E_NOT_CONNECTED;
    // The queue takes this reference over and releases it once it has
    // passed the sample on (or discarded it).
    pSample->AddRef();
    HRESULT hr = queue->Receive(pSample);
    if (callback)
        callback->QueueLevel(filter->bufferCount, queue->queuedCount());
    return hr;
}

// Streaming thread, receive lock held.
HRESULT TarnSampleQueueOutput::DeliverEndOfStream()
{
    if (!queue)
        return VFW_E_NOT_CONNECTED;
    queue->EOS();
    return S_OK;
}

// Streaming thread, receive lock held.
HRESULT TarnSampleQueueOutput::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!queue)
        return VFW_E_NOT_CONNECTED;
    queue->NewSegment(tStart, tStop, dRate);
    return S_OK;
}

// Graph thread, filter lock held.
HRESULT TarnSampleQueueOutput::DeliverBeginFlush()
{
    if (!queue)
        return VFW_E_NOT_CONNECTED;
    queue->BeginFlush();
    return S_OK;
}

// Graph thread, filter lock held.
HRESULT TarnSampleQueueOutput::DeliverEndFlush()
{
    if (!queue)
        return VFW_E_NOT_CONNECTED;
    queue->EndFlush();
    return S_OK;
}

// Graph thread. Inside Connect, the types learnt there; otherwise the
// upstream pin's own enumerator, asked without the filter lock.
STDMETHODIMP TarnSampleQueueOutput::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        if (!filter->input.IsConnected())
            return VFW_E_NOT_CONNECTED;
        if (connecting)
            return CBaseOutputPin::EnumMediaTypes(ppEnum);
    }
    ComPtr<IPin> upstream = UpstreamPin();
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    return upstream->EnumMediaTypes(ppEnum);
}

STDMETHODIMP TarnSampleQueueOutput::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return E_NOTIMPL;
}

// ============================================================================
// TarnSampleQueue
// ============================================================================

CUnknown* WINAPI TarnSampleQueue::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) TarnSampleQueue(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

TarnSampleQueue::TarnSampleQueue(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter(nullptr, outer, &filterLock, CLSID_TarnSampleQueue, phr),
      input(this, &filterLock, phr, u"input"),
      output(this, &filterLock, phr, u"output")
{
}

TarnSampleQueue::~TarnSampleQueue() = default;

// Any thread.
STDMETHODIMP TarnSampleQueue::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_ITarnSampleQueue)
        return GetInterface(static_cast<ITarnSampleQueue*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* TarnSampleQueue::GetPin(int n)
{
    if (n == 0)
        return &input;
    if (n == 1)
        return &output;
    return nullptr;
}

// Graph thread.
STDMETHODIMP TarnSampleQueue::Pause()
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    HRESULT hr = CBaseFilter::Pause();
    if (!input.IsConnected())
        input.EndOfStream();
    return hr;
}

// Graph thread.
STDMETHODIMP TarnSampleQueue::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (!input.IsConnected())
        input.EndOfStream();
    return hr;
}

// Host thread. No bound is checked: the count is the host's to choose.
STDMETHODIMP TarnSampleQueue::SetBufferCount(LONG /*unused*/, LONG count)
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    minBufferCount = count;
    return S_OK;
}

// Host thread.
STDMETHODIMP_(void) TarnSampleQueue::StartDelivery()
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    input.SetDeliverSamples(true);
}

// Host thread.
STDMETHODIMP_(void) TarnSampleQueue::StopDelivery()
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    input.SetDeliverSamples(false);
    input.EndOfStream();
}

// Host thread.
STDMETHODIMP_(void) TarnSampleQueue::SetCallback(ISampleQueueCallback* pCallback)
{
    CAutoLock lock(input.ReceiveLock(), __FILE__, __LINE__);
    output.SetCallbackLocked(pCallback);
}
