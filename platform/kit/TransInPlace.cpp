// Lock order: the filter lock, then the receive lock (as CTransformFilter).
// Connection calls that reach the other side's pins (QueryAccept, the
// downstream allocator) run with our filter lock held.
#include "platform/kit/TransInPlace.h"

#include <algorithm>
#include <cstring>
#include <new>

// ============================================================================
// CTransInPlaceInputPin
// ============================================================================

CTransInPlaceInputPin::CTransInPlaceInputPin(LPCTSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             LPCWSTR pName)
    : CTransformInputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

// Graph thread: what the downstream pin takes is what we take.
STDMETHODIMP CTransInPlaceInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    CTransformOutputPin* output = m_pTIPFilter->m_pOutput;
    if (!output || !output->IsConnected()) {
        *ppEnum = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    return output->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return hr;
    CTransformOutputPin* output = m_pTIPFilter->m_pOutput;
    if (output && output->IsConnected())
        return output->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

// Graph thread: with the output connected, the upstream pin gets the
// downstream allocator, so both connections share it.
STDMETHODIMP CTransInPlaceInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    CTransInPlaceOutputPin* output = m_pTIPFilter->InPlaceOutputPin();
    if (output && output->IsConnected() && output->ConnectedIMemInputPin())
        return output->ConnectedIMemInputPin()->GetAllocator(ppAllocator);
    return CTransformInputPin::GetAllocator(ppAllocator);
}

// Graph thread. If the upstream pin chose an allocator other than the one the
// output uses, the output moves to it when the downstream pin agrees, so no
// copy is needed; a read-only allocator is not moved to when the filter writes
// into samples.
STDMETHODIMP CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = CTransformInputPin::NotifyAllocator(pAllocator, bReadOnly);
    if (FAILED(hr))
        return hr;

    CTransInPlaceOutputPin* output = m_pTIPFilter->InPlaceOutputPin();
    if (!output || !output->IsConnected() || !output->ConnectedIMemInputPin())
        return S_OK;
    if (output->PeekAllocator() == pAllocator)
        return S_OK;
    if (bReadOnly && m_pTIPFilter->ModifiesData())
        return S_OK;
    if (!IsStopped())
        return S_OK;
    if (SUCCEEDED(output->ConnectedIMemInputPin()->NotifyAllocator(pAllocator, bReadOnly)))
        output->SetAllocatorLocked(pAllocator);
    return S_OK;
}

STDMETHODIMP CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    CTransInPlaceOutputPin* output = m_pTIPFilter->InPlaceOutputPin();
    if (output && output->IsConnected() && output->ConnectedIMemInputPin())
        return output->ConnectedIMemInputPin()->GetAllocatorRequirements(pProps);
    return E_NOTIMPL;
}

// ============================================================================
// CTransInPlaceOutputPin
// ============================================================================

CTransInPlaceOutputPin::CTransInPlaceOutputPin(LPCTSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                               LPCWSTR pName)
    : CTransformOutputPin(pObjectName, pFilter, phr, pName), m_pTIPFilter(pFilter)
{
}

HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    CTransformInputPin* input = m_pTIPFilter->m_pInput;
    if (!input || !input->IsConnected())
        return E_UNEXPECTED;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return hr;
    if (*pmt == input->CurrentMediaType())
        return S_OK;
    // Another type needs the upstream side to switch to it (CompleteConnect
    // has the input reconnected).
    return input->GetConnected()->QueryAccept(pmt);
}

// Graph thread. The upstream allocator when it can be shared, else the usual
// choice (the downstream's, or one of ours).
HRESULT CTransInPlaceOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    CTransformInputPin* input = m_pTIPFilter->m_pInput;
    IMemAllocator* upstream = input ? input->PeekAllocator() : nullptr;
    if (upstream && !(input->IsReadOnly() && m_pTIPFilter->ModifiesData())) {
        // The downstream pin must not write into read-only upstream buffers.
        if (SUCCEEDED(pPin->NotifyAllocator(upstream, input->IsReadOnly() ? TRUE : FALSE))) {
            *ppAlloc = upstream;
            upstream->AddRef();
            return S_OK;
        }
    }
    return CTransformOutputPin::DecideAllocator(pPin, ppAlloc);
}

bool CTransInPlaceOutputPin::SharesInputAllocator() const
{
    CTransformInputPin* input = m_pTIPFilter->m_pInput;
    return m_pAllocator && input && input->PeekAllocator() == m_pAllocator.Get();
}

// A shared allocator is the upstream pin's to decommit (it does, and so does
// our input, when the filter stops); decommitting it when this pin leaves a
// running graph would end the upstream stream.
HRESULT CTransInPlaceOutputPin::Inactive()
{
    if (!SharesInputAllocator())
        return CTransformOutputPin::Inactive();
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CTransInPlaceOutputPin::BreakConnect()
{
    if (SharesInputAllocator())
        m_pAllocator.Reset();  // before the base class would decommit it
    return CTransformOutputPin::BreakConnect();
}

// ============================================================================
// CTransInPlaceFilter
// ============================================================================

CTransInPlaceFilter::CTransInPlaceFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* /*phr*/,
                                         bool bModifiesData)
    : CTransformFilter(pName, pUnk, clsid), m_bModifiesData(bModifiesData)
{
}

CBasePin* CTransInPlaceFilter::GetPin(int n)
{
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    if (!m_pInput) {
        HRESULT hr = S_OK;
        auto* input = new (std::nothrow) CTransInPlaceInputPin(NAME("in-place input pin"), this, &hr, u"Input");
        CTransInPlaceOutputPin* output = nullptr;
        if (input && SUCCEEDED(hr))
            output = new (std::nothrow) CTransInPlaceOutputPin(NAME("in-place output pin"), this, &hr, u"Output");
        if (!KeepPinsLocked(input, output, hr))
            return nullptr;
    }
    return PinLocked(n);
}

HRESULT CTransInPlaceFilter::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition != 0 || !m_pInput || !m_pInput->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    *pMediaType = m_pInput->CurrentMediaType();
    return S_OK;
}

HRESULT CTransInPlaceFilter::CheckTransform(const CMediaType* /*mtIn*/, const CMediaType* /*mtOut*/)
{
    return S_OK;
}

HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp)
        return E_POINTER;
    if (!m_pInput || !m_pInput->IsConnected())
        return E_UNEXPECTED;

    ALLOCATOR_PROPERTIES request = *pProp;
    ALLOCATOR_PROPERTIES upstream{};
    IMemAllocator* upstreamAllocator = m_pInput->PeekAllocator();
    if (upstreamAllocator && SUCCEEDED(upstreamAllocator->GetProperties(&upstream))) {
        request.cBuffers = std::max(request.cBuffers, upstream.cBuffers);
        request.cbBuffer = std::max(request.cbBuffer, upstream.cbBuffer);
        request.cbAlign = std::max(request.cbAlign, upstream.cbAlign);
        request.cbPrefix = std::max(request.cbPrefix, upstream.cbPrefix);
    }
    request.cBuffers = std::max<LONG>(request.cBuffers, 1);
    request.cbBuffer = std::max<LONG>(request.cbBuffer, 1);
    request.cbAlign = std::max<LONG>(request.cbAlign, 1);

    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cBuffers < request.cBuffers || actual.cbBuffer < request.cbBuffer)
        return E_FAIL;
    return S_OK;
}

// The two connections must carry the same type: a pin that connects with a
// type other than the other pin's has the other pin reconnected with it.
HRESULT CTransInPlaceFilter::CompleteConnect(PIN_DIRECTION dir, IPin* /*pReceivePin*/)
{
    CTransformInputPin* input = m_pInput;
    CTransformOutputPin* output = m_pOutput;
    if (!input || !output)
        return S_OK;
    if (dir == PINDIR_OUTPUT) {
        if (input->IsConnected() && !(output->CurrentMediaType() == input->CurrentMediaType()))
            return ReconnectPin(input, &output->CurrentMediaType());
        return S_OK;
    }
    if (output->IsConnected() && !(output->CurrentMediaType() == input->CurrentMediaType()))
        return ReconnectPin(output, &input->CurrentMediaType());
    return S_OK;
}

bool CTransInPlaceFilter::NeedsCopy() const
{
    IMemAllocator* in = m_pInput->PeekAllocator();
    IMemAllocator* out = m_pOutput->PeekAllocator();
    if (in != out)
        return true;
    return m_pInput->IsReadOnly() && m_bModifiesData;
}

HRESULT CTransInPlaceFilter::Copy(IMediaSample* pSource, IMediaSample** ppCopy)
{
    *ppCopy = nullptr;
    AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    bool timeValid = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT))
        flags |= AM_GBF_NOTASYNCPOINT;

    ComPtr<IMediaSample> copy;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(copy.ReleaseAndGetAddressOf(), timeValid ? &props->tStart : nullptr,
                                              timeValid ? &props->tStop : nullptr, flags);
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
    LONG length = pSource->GetActualDataLength();
    // An output buffer smaller than the data would be overrun: refuse.
    if (length < 0 || length > copy->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (length > 0)
        std::memcpy(to, from, static_cast<size_t>(length));
    copy->SetActualDataLength(length);

    if (timeValid) {
        if (props->dwSampleFlags & AM_SAMPLE_STOPVALID)
            copy->SetTime(&props->tStart, &props->tStop);
        else
            copy->SetTime(&props->tStart, nullptr);
    } else {
        copy->SetTime(nullptr, nullptr);
    }
    copy->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
    copy->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
    copy->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped);
    LONGLONG mediaStart = 0, mediaEnd = 0;
    if (pSource->GetMediaTime(&mediaStart, &mediaEnd) == S_OK)
        copy->SetMediaTime(&mediaStart, &mediaEnd);
    else
        copy->SetMediaTime(nullptr, nullptr);
    if ((props->dwSampleFlags & AM_SAMPLE_TYPECHANGED) && props->pMediaType)
        copy->SetMediaType(props->pMediaType);

    *ppCopy = copy.Detach();
    return S_OK;
}

// Streaming thread, receive lock held.
HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample)
{
    if (!m_pOutput || !m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;

    AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    if (props->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);

    ComPtr<IMediaSample> copy;
    IMediaSample* sample = pSample;
    if (NeedsCopy()) {
        HRESULT hr = Copy(pSample, copy.ReleaseAndGetAddressOf());
        if (FAILED(hr))
            return hr;
        sample = copy.Get();
    }

    HRESULT hr = Transform(sample);
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE) {
        NoteSampleSkipped();
        return S_OK;
    }
    hr = m_pOutput->Deliver(sample);
    m_bSampleSkipped = false;
    return hr;
}
