// AVGrabber. Lock order: the filter lock (m_csFilter) → the receive lock
// (m_csReceive) → grabLock → typeLock, connectionTypeLock. Receive holds the
// receive lock while it waits for the host; every path that takes the
// receive lock on the graph thread (deactivation, BeginFlush) first ends
// that wait through the input pin's release event.
#include "TarnCapture/Capture/AVGrabber.h"

#include <cstring>
#include <new>

#include "TarnCapture/TarnCaptureIds.h"
#include "core/Waits.h"
#include "platform/com/Com.h"
#include "platform/kit/Enumerators.h"

namespace {

HRESULT CopyIdText(const WCHAR* id, size_t bytes, LPWSTR* out)
{
    if (!out)
        return E_POINTER;
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!text) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    std::memcpy(text, id, bytes);
    *out = text;
    return S_OK;
}

}  // namespace

// ============================================================================
// AVGrabberInputPin
// ============================================================================

AVGrabberInputPin::AVGrabberInputPin(AVGrabber* filter, HRESULT* phr)
    : CTransInPlaceInputPin(NAME("AV grabber input pin"), filter, phr, u"Input"), grabber(filter)
{
    SetReconnectWhenActive(true);
    releaseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!releaseEvent && phr)
        *phr = E_OUTOFMEMORY;
}

AVGrabberInputPin::~AVGrabberInputPin()
{
    if (releaseEvent)
        CloseHandle(releaseEvent);
}

STDMETHODIMP AVGrabberInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IPinConnection)
        return GetInterface(static_cast<IPinConnection*>(this), ppv);
    return CTransInPlaceInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT AVGrabberInputPin::Active()
{
    HRESULT hr = CTransInPlaceInputPin::Active();
    if (FAILED(hr))
        return hr;
    if (grabber->grabLimit != 0)
        SetEvent(grabber->grabEvent);
    else
        ResetEvent(grabber->grabEvent);
    grabber->grabbedCount = 0;
    receiving = true;
    return S_OK;
}

HRESULT AVGrabberInputPin::Inactive()
{
    ReleaseWaitingReceive();
    return CTransInPlaceInputPin::Inactive();
}

void AVGrabberInputPin::ReleaseWaitingReceive()
{
    // 1. From here on samples are refused at once.
    receiving = false;
    // 2. A call that waits wakes and drops its sample.
    SetEvent(releaseEvent);
    // 3. Once that call has left, no one waits: the signal goes.
    CAutoLock receive(grabber->ReceiveLock(), __FILE__, __LINE__);
    ResetEvent(releaseEvent);
}

HRESULT AVGrabberInputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CMediaType accepted;
    GUID alternate = GUID_NULL;
    grabber->GetAcceptedType(&accepted, &alternate);
    if (iPosition == 0) {
        *pMediaType = accepted;
        return S_OK;
    }
    if (iPosition == 1 && alternate != GUID_NULL) {
        accepted.SetSubtype(&alternate);
        *pMediaType = accepted;
        return S_OK;
    }
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT AVGrabberInputPin::SetMediaType(const CMediaType* pmt)
{
    CAutoLock lock(&connectionTypeLock, __FILE__, __LINE__);
    return CTransInPlaceInputPin::SetMediaType(pmt);
}

HRESULT AVGrabberInputPin::CopyConnectionType(AM_MEDIA_TYPE* pmt)
{
    CAutoLock lock(&connectionTypeLock, __FILE__, __LINE__);
    return CopyMediaType(pmt, &CurrentMediaType());
}

STDMETHODIMP AVGrabberInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!IsConnected() || IsStopped())
        return CTransInPlaceInputPin::ReceiveConnection(pConnector, pmt);

    // Only the pin we are connected to may change the type; another one
    // would be a second upstream.
    if (pConnector != GetConnected())
        return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = S_OK;
    CMediaType type(*pmt, &hr);
    if (FAILED(hr))
        return hr;
    hr = CheckMediaType(&type);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    // With nothing downstream there is no one to carry the change to.
    if (!grabber->outputPin || !grabber->outputPin->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return grabber->outputPin->ChangeMediaType(&type);
}

STDMETHODIMP AVGrabberInputPin::QueryId(LPWSTR* Id)
{
    static const WCHAR kId[] = u"In";
    return CopyIdText(kId, sizeof(kId), Id);
}

STDMETHODIMP AVGrabberInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (grabber->outputPin && grabber->outputPin->IsConnected())
        return grabber->outputPin->GetConnected()->EnumMediaTypes(ppEnum);
    auto* types = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (!types) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppEnum = types;
    types->AddRef();
    return S_OK;
}

STDMETHODIMP AVGrabberInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    CTransInPlaceInputPin::BeginFlush();  // its result does not change what follows
    ReleaseWaitingReceive();
    return S_OK;
}

STDMETHODIMP AVGrabberInputPin::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = CTransInPlaceInputPin::EndFlush();
    // A flush of a stopped filter must not open the gate: a receive call
    // would then wait with no stop left to free it.
    if (!IsStopped())
        receiving = true;
    return hr;
}

STDMETHODIMP AVGrabberInputPin::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    CAutoLock receive(grabber->ReceiveLock(), __FILE__, __LINE__);

    // 1. A sample that carries a type makes it the connection type at once
    //    (the kit's checks below look at it again).
    AM_MEDIA_TYPE* carried = nullptr;
    if (pSample->GetMediaType(&carried) == S_OK && carried) {
        HRESULT hrType = S_OK;
        CMediaType type(*carried, &hrType);
        DeleteMediaType(carried);
        if (SUCCEEDED(hrType))
            SetMediaType(&type);
    }

    // 2. Times: a sample without them goes back with the failure.
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = pSample->GetTime(&start, &stop);
    if (FAILED(hr))
        return hr;
    // 3. A sample wholly before the start of the stream is dropped unasked.
    if (stop <= 0 && start != 0)
        return hr;
    // 4. Not taking samples (stopped, or flushing): refused at once.
    if (!receiving || IsStopped())
        return S_FALSE;

    // 5. Wait for the host, or for a stop or flush.
    HANDLE handles[2] = {grabber->grabEvent, releaseEvent};
    DWORD woke = InfiniteWaitForMultipleObjects(2, handles, FALSE, "Receive sample (AV Grabber)");
    if (woke != WAIT_OBJECT_0)
        return S_FALSE;
    // 6. Granted: Transform, then downstream.
    hr = CTransInPlaceInputPin::Receive(pSample);
    // 7. A run's end is told once its last sample has gone downstream, so a
    //    host that ends the stream on the event keeps that sample.
    if (grabber->completedRun != 0) {
        grabber->NotifyEvent(EC_AVGRABBER_RUN_COMPLETE, static_cast<LONG_PTR>(grabber->completedRun), 0);
        grabber->completedRun = 0;
    }
    return hr;
}

STDMETHODIMP AVGrabberInputPin::ReceiveCanBlock()
{
    return S_OK;
}

STDMETHODIMP AVGrabberInputPin::DynamicQueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!grabber->outputPin || !grabber->outputPin->IsConnected())
        return VFW_E_NOT_CONNECTED;
    ComPtr<IPinConnection> downstream;
    HRESULT hr = grabber->outputPin->GetConnected()->QueryInterface(
        IID_IPinConnection, reinterpret_cast<void**>(downstream.ReleaseAndGetAddressOf()));
    if (FAILED(hr))
        return hr;
    if (!downstream)
        return E_NOINTERFACE;
    return downstream->DynamicQueryAccept(pmt);
}

STDMETHODIMP AVGrabberInputPin::NotifyEndOfStream(HANDLE /*hNotifyEvent*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP AVGrabberInputPin::IsEndPin()
{
    return S_FALSE;
}

STDMETHODIMP AVGrabberInputPin::DynamicDisconnect()
{
    return E_NOTIMPL;
}

// ============================================================================
// AVGrabberOutputPin
// ============================================================================

AVGrabberOutputPin::AVGrabberOutputPin(AVGrabber* filter, HRESULT* phr)
    : CTransInPlaceOutputPin(NAME("AV grabber output pin"), filter, phr, u"Output"), grabber(filter)
{
    SetReconnectWhenActive(true);
}

AVGrabberOutputPin::~AVGrabberOutputPin() = default;

STDMETHODIMP AVGrabberOutputPin::QueryId(LPWSTR* Id)
{
    static const WCHAR kId[] = u"Out";
    return CopyIdText(kId, sizeof(kId), Id);
}

HRESULT AVGrabberOutputPin::ChangeMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    IPin* downstream = GetConnected();
    if (!downstream)
        return VFW_E_NOT_CONNECTED;
    // 1. The downstream pin takes the new type.
    HRESULT hr = downstream->ReceiveConnection(this, pmt);
    if (FAILED(hr))
        return hr;
    // 2. So does this pin.
    hr = SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    // 3. Nothing to size without a downstream IMemInputPin.
    IMemInputPin* input = ConnectedIMemInputPin();
    if (!input || !m_pAllocator)
        return S_OK;
    // 4. What the downstream pin asks of buffers.
    ALLOCATOR_PROPERTIES props{};
    input->GetAllocatorRequirements(&props);
    if (props.cbAlign == 0)
        props.cbAlign = 1;
    // 5. Size the allocator again. It must not be left decommitted while the
    //    graph runs: when sizing fails it is committed again as it was, and
    //    the failure goes back.
    hr = m_pAllocator->Decommit();
    if (FAILED(hr))
        return hr;
    hr = DecideBufferSize(m_pAllocator.Get(), &props);
    HRESULT hrCommit = m_pAllocator->Commit();
    if (FAILED(hr))
        return hr;
    if (FAILED(hrCommit))
        return hrCommit;
    // 6. Tell the downstream pin the allocator again.
    CTransformInputPin* in = grabber->InputPin();
    bool readOnly = in && in->IsReadOnly() && in->PeekAllocator() == m_pAllocator.Get();
    hr = input->NotifyAllocator(m_pAllocator.Get(), readOnly ? TRUE : FALSE);
    if (FAILED(hr))
        return hr;
    return S_OK;
}

// ============================================================================
// AVGrabber
// ============================================================================

CUnknown* WINAPI AVGrabber::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) AVGrabber(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

// The grabber only reads samples: read-only upstream buffers pass as they are.
AVGrabber::AVGrabber(LPUNKNOWN outer, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, outer, CLSID_AVGrabber, phr, false), acceptedType(&MEDIATYPE_Video)
{
    grabEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!grabEvent && phr)
        *phr = E_OUTOFMEMORY;
}

AVGrabber::~AVGrabber()
{
    callback.Reset();
    if (grabEvent)
        CloseHandle(grabEvent);
}

STDMETHODIMP AVGrabber::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAVGrabber)
        return GetInterface(static_cast<IAVGrabber*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* AVGrabber::GetPin(int n)
{
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    if (!m_pInput) {
        HRESULT hr = S_OK;
        auto* input = new (std::nothrow) AVGrabberInputPin(this, &hr);
        AVGrabberOutputPin* output = nullptr;
        if (input && SUCCEEDED(hr))
            output = new (std::nothrow) AVGrabberOutputPin(this, &hr);
        if (!KeepPinsLocked(input, output, hr))
            return nullptr;
        outputPin = output;
    }
    return PinLocked(n);
}

void AVGrabber::GetAcceptedType(CMediaType* accepted, GUID* alternate)
{
    CAutoLock lock(&typeLock, __FILE__, __LINE__);
    *accepted = acceptedType;
    *alternate = alternateSubtype;
}

HRESULT AVGrabber::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    // 1. Only fully specified types.
    if (mtIn->IsPartiallySpecified())
        return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType accepted;
    GUID alternate = GUID_NULL;
    GetAcceptedType(&accepted, &alternate);
    // 2. The accepted type, by the fields it sets.
    if (accepted.MatchesPartial(mtIn))
        return S_OK;
    // 3. and 4. Or the same with the alternate subtype.
    if (alternate == GUID_NULL)
        return VFW_E_TYPE_NOT_ACCEPTED;
    accepted.SetSubtype(&alternate);
    return accepted.MatchesPartial(mtIn) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT AVGrabber::EndFlush()
{
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    return CTransInPlaceFilter::EndFlush();
}

HRESULT AVGrabber::Transform(IMediaSample* pSample)
{
    CAutoLock lock(&grabLock, __FILE__, __LINE__);
    // 1. The host sees the sample before downstream does.
    if (callback)
        callback->OnSample(pSample);
    // 2. and 3. Count it; the run's last one raises the event once (Receive
    //    raises it after delivery).
    const uint32_t count = ++grabbedCount;
    const uint32_t limit = grabLimit;
    if (notifyAtLimit && count == limit)
        completedRun = limit;
    // 4. Within a run, the next sample goes through too.
    if (count < limit)
        SetEvent(grabEvent);
    return S_OK;
}

// ---- IAVGrabber -------------------------------------------------------------

STDMETHODIMP AVGrabber::SetAcceptedType(const AM_MEDIA_TYPE* pType, const GUID* pAlternateSubtype)
{
    if (!pType)
        return E_POINTER;
    HRESULT hr = S_OK;
    CMediaType copy(*pType, &hr);
    if (FAILED(hr))
        return hr;
    {
        CAutoLock lock(&typeLock, __FILE__, __LINE__);
        acceptedType = copy;
        alternateSubtype = pAlternateSubtype ? *pAlternateSubtype : GUID_NULL;
    }
    // Open enumerators of the input's types start again.
    CBasePin* input = m_pInput;
    if (input)
        input->IncrementTypeVersion();
    return S_OK;
}

STDMETHODIMP AVGrabber::GetConnectionType(AM_MEDIA_TYPE* pType)
{
    if (!pType)
        return E_POINTER;
    auto* input = static_cast<AVGrabberInputPin*>(m_pInput);
    if (!input || !input->IsConnected())
        return VFW_E_NOT_CONNECTED;
    FreeMediaType(*pType);
    return input->CopyConnectionType(pType);
}

STDMETHODIMP AVGrabber::GrabFrame()
{
    SetEvent(grabEvent);
    return S_OK;
}

STDMETHODIMP AVGrabber::GrabFrames(DWORD count, BYTE notify)
{
    grabLimit = count;
    notifyAtLimit = notify != 0;
    grabbedCount = 0;
    SetEvent(grabEvent);
    return S_OK;
}

STDMETHODIMP AVGrabber::StopGrabbing()
{
    grabLimit = 0;
    notifyAtLimit = false;
    return S_OK;
}

STDMETHODIMP AVGrabber::SetCallback(IAVGrabberCallback* pCallback)
{
    ComPtr<IAVGrabberCallback> previous;
    {
        CAutoLock lock(&grabLock, __FILE__, __LINE__);
        previous = std::move(callback);
        callback = pCallback;
    }
    // Released outside the lock: the host's Release may do what it likes.
    return S_OK;
}
