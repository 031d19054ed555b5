// Lock order: a pin takes only its filter's lock (m_pLock). Connect calls the
// peer's ReceiveConnection with it held; the peer takes its own filter's lock,
// so connections between two filters always lock output side, then input side.
#include "platform/kit/Pins.h"

#include <algorithm>
#include <cstring>

#include "platform/com/Com.h"
#include "platform/kit/Allocator.h"
#include "platform/kit/Enumerators.h"
#include "platform/kit/Filter.h"

namespace {

// Zeroes a media type that the caller gave us to fill.
void ClearMediaType(AM_MEDIA_TYPE* pmt)
{
    // Zeroing leaves no format block and no object pointer, so a caller that frees the structure
    // even after a failure has nothing stale to free.
    std::memset(pmt, 0, sizeof(*pmt));
}

}  // namespace

// ============================================================================
// CBasePin
// ============================================================================

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* /*phr*/, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(pName ? pName : u""),
      m_dir(dir),
      m_pLock(pLock),
      m_pFilter(pFilter)
{
}

CBasePin::~CBasePin() = default;

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IPin)
        return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl)
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin is counted through its filter: a reference to the pin keeps the filter alive, and
// releasing the pin releases the filter. A connected peer therefore holds this filter through
// m_Connected.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease()
{
    return m_pFilter->Release();
}

bool CBasePin::IsStopped() const
{
    return m_pFilter->IsStopped();
}

// Graph thread.
STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);

    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    // The state is tested under the filter's lock, which stays held through the whole negotiation,
    // including the calls into the peer.
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;

    CMediaType wanted;
    if (pmt)
        wanted = *pmt;
    HRESULT hr = AgreeMediaType(pReceivePin, &wanted);
    if (FAILED(hr))
        return hr;
    return S_OK;
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    // A fully specified type is the only one tried.
    if (pmt && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    // The receiving pin's types first (ours first when asked), then the other
    // side's. The first failure that says more than "no type" is kept.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // Two passes, one per side. With m_bTryMyTypesFirst false, pass 0 gives ours = (true == false)
    // = false, so the peer's types are tried; pass 1 gives (false == false) = true, so ours
    // follow. With the flag true the order is reversed.
    for (int pass = 0; pass < 2; ++pass) {
        bool ours = (pass == 0) == m_bTryMyTypesFirst;
        ComPtr<IEnumMediaTypes> types;
        HRESULT hr = ours ? EnumMediaTypes(types.ReleaseAndGetAddressOf())
                          : pReceivePin->EnumMediaTypes(types.ReleaseAndGetAddressOf());
        // A side that can't list its types is skipped without recording its error; the other
        // side's list may still lead to a connection.
        if (FAILED(hr) || !types)
            continue;
        hr = TryMediaTypes(pReceivePin, pmt, types.Get());
        if (SUCCEEDED(hr))
            return S_OK;
        // Example: the first list ends in VFW_E_NO_ALLOCATOR and the second in
        // VFW_E_NO_ACCEPTABLE_TYPES. The caller gets VFW_E_NO_ALLOCATOR, which says more about
        // what went wrong.
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES)
            hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum)
{
    // The walk must start at the first type wherever the enumerator stands. A failed Reset is
    // returned and may become the failure that AgreeMediaType reports.
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr))
        return hr;

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* pType = nullptr;
        ULONG fetched = 0;
        hr = pEnum->Next(1, &pType, &fetched);
        // Anything but exactly one type ends the walk, so an enumerator error is treated like the
        // end of the list.
        if (hr != S_OK || fetched != 1 || !pType)
            break;
        // The candidate holds its own copy, so the enumerator's block can be freed before the
        // attempt and no path out of the loop leaks it.
        CMediaType candidate(*pType);
        DeleteMediaType(pType);

        // The caller's partial type acts as a filter: a candidate that contradicts it is passed
        // over and does not count as a failure.
        if (pmt && !pmt->MatchesPartial(&candidate))
            continue;
        hr = AttemptConnection(pReceivePin, &candidate);
        if (SUCCEEDED(hr))
            return S_OK;
        // E_FAIL and VFW_E_TYPE_NOT_ACCEPTED just mean that this type did not suit. The first
        // other failure is kept as the reason, but the remaining types are still tried, and a
        // later success wins.
        if (hrFailure == VFW_E_NO_ACCEPTABLE_TYPES && hr != E_FAIL && hr != VFW_E_TYPE_NOT_ACCEPTED)
            hrFailure = hr;
    }
    return hrFailure;
}

// Runs with the filter's lock held by Connect. The steps build on each other: direction and
// interfaces, our view of the type, our side's state, the peer's agreement, then CompleteConnect
// and activation. A failure at any step undoes what came before, so the next candidate starts from
// an unconnected pin.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // CheckConnect may already have taken something, as the output pin does with the peer's
        // IMemInputPin, so BreakConnect runs even though no connection was made.
        BreakConnect();
        return hr;
    }

    // The test is against S_OK because a refusal may come as S_FALSE, which SUCCEEDED would let
    // through.
    if (CheckMediaType(pmt) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    m_Connected = pReceivePin;
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(this, pmt);
        if (SUCCEEDED(hr)) {
            // This waits until the peer has accepted: an output pin settles the allocator here,
            // which needs a peer that already regards itself as connected.
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr))
                hr = ActivateIfFilterActiveLocked();
            if (SUCCEEDED(hr))
                return S_OK;
            // The peer took the connection; take it back.
            pReceivePin->Disconnect();
        }
    }
    // Reached with m_Connected set, whether our SetMediaType, the peer or a later step failed. If
    // the peer had accepted, it has been told to disconnect by now.
    CleanupConnectionLocked();
    // A refused type says so; other failures pass as they are.
    if (hr == S_FALSE || hr == E_FAIL)
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
}

// A pin connected while its filter is paused or running missed the filter's
// Pause: activate it now (an output pin commits its new allocator, an input
// pin starts taking samples), or it could not stream.
HRESULT CBasePin::ActivateIfFilterActiveLocked()
{
    if (IsStopped())
        return S_OK;
    // A failure here undoes the new connection in both callers; an output pin without an
    // allocator, for example, returns VFW_E_NO_ALLOCATOR.
    return Active();
}

// The peer is dropped before BreakConnect runs, whereas Disconnect calls BreakConnect while
// m_Connected is still set. An override of BreakConnect must therefore cope with a null
// m_Connected.
void CBasePin::CleanupConnectionLocked()
{
    m_Connected.Reset();
    BreakConnect();
}

// Graph thread: the upstream pin's Connect.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);

    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;

    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }

    CMediaType type(*pmt);
    if (CheckMediaType(&type) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    m_Connected = pConnector;
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr))
            hr = ActivateIfFilterActiveLocked();
        if (SUCCEEDED(hr))
            return S_OK;
    }
    // Just this side is undone. The connecting pin sees the failure returned from here and cleans
    // up its own side, so the peer is not called back.
    CleanupConnectionLocked();
    return hr;
}

// Graph thread.
STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;
    // Not being connected is no error: S_FALSE is a success code, so disconnecting twice does no
    // harm.
    if (!m_Connected)
        return S_FALSE;
    // A pin leaving a running filter stops as the filter's Stop would stop
    // it: a call waiting on it is released, and the allocator it holds is
    // decommitted unless it is another pin's to keep (CBaseInputPin and the
    // in-place output drop that one first).
    if (!IsStopped())
        Inactive();
    // If BreakConnect fails, m_Connected is kept and the pin still counts as connected. On success
    // just this side is cleared; the peer needs a Disconnect call of its own.
    HRESULT hr = BreakConnect();
    if (FAILED(hr))
        return hr;
    m_Connected.Reset();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin)
{
    if (!pPin)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!m_Connected) {
        *pPin = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    *pPin = m_Connected.Get();
    (*pPin)->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (!m_Connected) {
        ClearMediaType(pmt);
        return VFW_E_NOT_CONNECTED;
    }
    // The caller gets a copy with its own format block and must free it; later changes to m_mt do
    // not reach it.
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    pInfo->pFilter = m_pFilter;
    // The reference goes to the caller, who must release pInfo->pFilter.
    m_pFilter->AddRef();
    // The name is cut to fit the fixed array and leave room for the terminator: with MAX_PIN_NAME
    // at 128, a name of 200 characters gives n = 127 and the zero goes to index 127.
    size_t n = std::min<size_t>(m_pName.size(), MAX_PIN_NAME - 1);
    std::memcpy(pInfo->achName, m_pName.data(), n * sizeof(WCHAR));
    pInfo->achName[n] = 0;
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    // The terminator is counted in: a name of 3 characters takes (3 + 1) * 2 = 8 bytes. The caller
    // frees the block with CoTaskMemFree.
    size_t bytes = (m_pName.size() + 1) * sizeof(WCHAR);
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!text) {
        *Id = nullptr;
        return E_OUTOFMEMORY;
    }
    std::memcpy(text, m_pName.c_str(), bytes);
    *Id = text;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    CMediaType type(*pmt);
    // Failure codes from CheckMediaType are folded into S_FALSE, so the caller sees a plain yes or
    // no.
    return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    auto* types = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (!types) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppEnum = types;
    types->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/)
{
    // By DirectShow convention this answer means that each input pin feeds each output pin; a
    // filter with other routing has to override it.
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream()
{
    return S_OK;
}

// Streaming thread.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // The values are just stored. Nothing goes downstream from here, so a filter that passes data
    // on must forward the segment itself.
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc)
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // While a sink is set, PassNotify sends quality messages to it instead of to the upstream pin;
    // a null sink restores the upstream route.
    m_pQSink = piqc;
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    // The type is stored unchecked. The connection paths and CBaseInputPin::Receive call
    // CheckMediaType first, and a new caller must do the same.
    m_mt = *pmt;
    return S_OK;
}

HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/)
{
    // This is a success code, so callers must compare with S_OK to learn whether they got a type.
    // A pin that offers types overrides this method.
    return VFW_S_NO_MORE_ITEMS;
}

// Two pins of the same direction never connect.
HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr))
        return hr;
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Also called after a failed CheckConnect, when no connection exists, so an override must tolerate
// having nothing to undo.
HRESULT CBasePin::BreakConnect()
{
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/)
{
    return S_OK;
}

HRESULT CBasePin::Active()
{
    return S_OK;
}

HRESULT CBasePin::Inactive()
{
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/)
{
    return S_OK;
}

// ============================================================================
// CBaseInputPin
// ============================================================================

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT)
{
}

CBaseInputPin::~CBaseInputPin() = default;

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Graph thread: the upstream pin asks which allocator to use.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // The allocator is made on first request and kept, so repeated calls during one connection
    // hand out the same object unless NotifyAllocator has replaced it.
    if (!m_pAllocator) {
        HRESULT hr = S_OK;
        auto* allocator = new (std::nothrow) CMemAllocator(NAME("input pin allocator"), nullptr, &hr);
        if (!allocator) {
            *ppAllocator = nullptr;
            return E_OUTOFMEMORY;
        }
        ComPtr<IMemAllocator> made(allocator);  // holds the first reference
        if (FAILED(hr)) {
            *ppAllocator = nullptr;
            return hr;
        }
        m_pAllocator = std::move(made);
    }
    *ppAllocator = m_pAllocator.Get();
    (*ppAllocator)->AddRef();
    return S_OK;
}

// Graph thread: the upstream pin tells which allocator it chose.
STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // The upstream pin's choice replaces any allocator offered by GetAllocator, and is the one
    // that Inactive later decommits.
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/)
{
    return E_NOTIMPL;
}

// Takes no lock. The flush answer, S_FALSE, is a success code, so callers must compare with S_OK
// rather than use SUCCEEDED. The order also matters: a pin that is flushing after a runtime error
// reports the flush, not the error.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRunTimeError)
        return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

// Streaming thread.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;

    // Read every property at once where the sample can say them; else ask
    // one by one (the stream is then media data).
    m_SampleProps = AM_SAMPLE2_PROPERTIES{};
    ComPtr<IMediaSample2> sample2;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(sample2.ReleaseAndGetAddressOf()))) &&
        sample2) {
        hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        if (FAILED(hr))
            return hr;
    } else {
        hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
        // A success other than S_OK means that the sample has a start time but no stop time, so
        // just TIMEVALID is set. On failure neither time flag is set.
        if (SUCCEEDED(hr)) {
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
            if (hr == S_OK)
                m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
        }
        if (pSample->IsSyncPoint() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        if (pSample->IsPreroll() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (pSample->IsDiscontinuity() == S_OK)
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        AM_MEDIA_TYPE* pType = nullptr;
        if (pSample->GetMediaType(&pType) == S_OK && pType) {
            // Copied into a member because m_SampleProps keeps a pointer to the type after this
            // call, when the block from GetMediaType is already freed.
            m_sampleType = *pType;
            DeleteMediaType(pType);
            m_SampleProps.pMediaType = &m_sampleType;
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
        }
        pSample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.lActual = pSample->GetActualDataLength();
        m_SampleProps.cbBuffer = pSample->GetSize();
        m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
        m_SampleProps.cbData = sizeof(m_SampleProps);
    }

    // A type change on a sample must be one we take; a refused one stops the
    // stream until the pin is next activated or flushed.
    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
        CMediaType type(*m_SampleProps.pMediaType);
        if (CheckMediaType(&type) != S_OK) {
            // From here on CheckStreaming answers VFW_E_RUNTIME_ERROR, so further samples are
            // refused. Active, Inactive and EndFlush clear the flag.
            m_bRunTimeError = true;
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
        hr = SetMediaType(&type);
        if (FAILED(hr))
            return hr;
    }
    // Only S_OK lets a derived pin go on to the sample's data; by then m_SampleProps describes the
    // sample and m_mt reflects any type change.
    return S_OK;
}

// Streaming thread.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    // Stops at the first result other than S_OK and does not count that sample. Example: of 5
    // samples the third returns S_FALSE, so the count is 2 and the result S_FALSE. With nSamples
    // at 0 the result is S_OK.
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

// A Receive may block when any pin we deliver to may; with no downstream
// connection (a renderer) it may too.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock()
{
    int pins = m_pFilter->GetPinCount();
    int outputs = 0;
    for (int i = 0; i < pins; ++i) {
        CBasePin* pin = m_pFilter->GetPin(i);
        if (!pin || pin->Direction() != PINDIR_OUTPUT)
            continue;
        IPin* peer = pin->GetConnected();
        if (!peer)
            continue;
        ++outputs;
        ComPtr<IMemInputPin> input;
        // Anything but a clear S_FALSE counts as may block, failures included. An upstream
        // COutputQueue built with bAuto picks queued delivery on that answer.
        if (SUCCEEDED(peer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.ReleaseAndGetAddressOf()))) &&
            input && input->ReceiveCanBlock() != S_FALSE)
            return S_OK;
    }
    return outputs == 0 ? S_OK : S_FALSE;
}

// Streaming thread.
STDMETHODIMP CBaseInputPin::EndOfStream()
{
    return CheckStreaming();
}

// Graph thread.
STDMETHODIMP CBaseInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // Streaming calls now get S_FALSE from CheckStreaming. Setting the flag needs the filter's
    // lock, so a streaming thread must not hold that lock while it blocks, or the flush could not
    // begin.
    m_bFlushing = true;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseInputPin::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    m_bFlushing = false;
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBaseInputPin::PassNotify(Quality& q)
{
    IBaseFilter* self = m_pFilter;
    // An explicit sink takes precedence over the connection; without one the message goes to the
    // upstream pin, if that pin handles quality control.
    if (m_pQSink)
        return m_pQSink->Notify(self, q);
    if (!m_Connected)
        return VFW_E_NOT_FOUND;
    ComPtr<IQualityControl> upstream;
    HRESULT hr =
        m_Connected->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(upstream.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || !upstream)
        return VFW_E_NOT_FOUND;
    return upstream->Notify(self, q);
}

// Graph thread. The allocator is the upstream pin's: that pin decommits it
// if it leaves too, and an in-place filter upstream may share it with a
// source that streams on, so a pin leaving a running filter drops it without
// decommitting it.
STDMETHODIMP CBaseInputPin::Disconnect()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // This must come before the base call: CBasePin::Disconnect calls Inactive on an active
    // filter, and Inactive decommits whatever m_pAllocator still holds. The base takes the same
    // lock again, which relies on the lock being recursive.
    if (m_Connected && !IsStopped() && CanReconnectWhenActive())
        m_pAllocator.Reset();
    return CBasePin::Disconnect();
}

HRESULT CBaseInputPin::BreakConnect()
{
    m_pAllocator.Reset();
    m_bReadOnly = false;
    return S_OK;
}

HRESULT CBaseInputPin::Active()
{
    m_bRunTimeError = false;
    m_bFlushing = false;
    return CBasePin::Active();
}

// Decommitting releases an upstream thread that waits for a buffer.
HRESULT CBaseInputPin::Inactive()
{
    m_bRunTimeError = false;
    m_bFlushing = false;
    if (m_pAllocator)
        return m_pAllocator->Decommit();
    return S_OK;
}

// ============================================================================
// CBaseOutputPin
// ============================================================================

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin() = default;

// The peer must take samples through IMemInputPin.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    // Fetched before the connection is made and kept for CompleteConnect and Deliver; BreakConnect
    // lets it go, also when the attempt fails later.
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(m_pInputPin.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || !m_pInputPin) {
        m_pInputPin.Reset();
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/)
{
    if (!m_pInputPin)
        return E_NOINTERFACE;
    // The old allocator is released before the new one is chosen. If DecideAllocator fails,
    // m_pAllocator stays null.
    return DecideAllocator(m_pInputPin.Get(), m_pAllocator.ReleaseAndGetAddressOf());
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;

    ALLOCATOR_PROPERTIES prop{};
    pPin->GetAllocatorRequirements(&prop);  // E_NOTIMPL leaves it zeroed
    if (prop.cbAlign == 0)
        prop.cbAlign = 1;

    // The peer's allocator first.
    ComPtr<IMemAllocator> allocator;
    HRESULT hr = pPin->GetAllocator(allocator.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr) && allocator) {
        // Each attempt works on a fresh copy, because DecideBufferSize may alter the request and
        // the fallback below must start from the peer's own requirements.
        ALLOCATOR_PROPERTIES request = prop;
        hr = DecideBufferSize(allocator.Get(), &request);
        if (SUCCEEDED(hr)) {
            // The peer hears of the allocator once its buffers are settled. FALSE says that the
            // samples are not read-only, so the peer may write to them.
            hr = pPin->NotifyAllocator(allocator.Get(), FALSE);
            if (SUCCEEDED(hr)) {
                *ppAlloc = allocator.Detach();
                return S_OK;
            }
        }
    }

    // Else one of ours.
    allocator.Reset();
    hr = InitAllocator(allocator.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    ALLOCATOR_PROPERTIES request = prop;
    hr = DecideBufferSize(allocator.Get(), &request);
    if (FAILED(hr))
        return hr;
    // There is no further fallback: if the peer refuses our allocator too, the connection fails
    // with its answer.
    hr = pPin->NotifyAllocator(allocator.Get(), FALSE);
    if (FAILED(hr))
        return hr;
    *ppAlloc = allocator.Detach();
    return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    HRESULT hr = S_OK;
    auto* allocator = new (std::nothrow) CMemAllocator(NAME("output pin allocator"), nullptr, &hr);
    if (!allocator)
        return E_OUTOFMEMORY;
    // Owns the object from here on, so a constructor failure reported through hr frees it on
    // return.
    ComPtr<IMemAllocator> made(allocator);
    if (FAILED(hr))
        return hr;
    *ppAlloc = made.Detach();
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // Decommitting before the release wakes a thread that waits in GetBuffer. The result is
        // ignored because the connection ends anyway.
        m_pAllocator->Decommit();
        m_pAllocator.Reset();
    }
    m_pInputPin.Reset();
    return S_OK;
}

HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    // Until the allocator is committed, GetBuffer hands out no samples, so this must happen before
    // the streaming thread starts.
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    m_bRunTimeError = false;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// Streaming thread.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    // May block until a buffer comes free, unless dwFlags asks not to wait. Inactive ends such a
    // wait by decommitting the allocator.
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Streaming thread.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    // The caller keeps its reference and must still release the sample, unlike with
    // COutputQueue::Receive, which takes the reference over.
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    // Goes straight to the peer on the calling thread. A filter that delivers through a
    // COutputQueue must use the queue's EOS instead, or the marker would overtake samples still
    // waiting there.
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}

STDMETHODIMP CBaseOutputPin::EndOfStream()
{
    // Stream and flush calls travel downstream and so arrive at input pins; an output pin that
    // gets one rejects it.
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndFlush()
{
    return E_UNEXPECTED;
}
