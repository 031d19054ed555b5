// Lock order: the filter lock (m_csFilter), then the receive lock
// (m_csReceive). The streaming path takes only the receive lock.
#include "platform/kit/Transform.h"

#include <new>
#include <string_view>

#include "platform/com/Com.h"

// ============================================================================
// CTransformInputPin
// ============================================================================

CTransformInputPin::CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter)
{
}

// The filter's hook can veto the peer before the base class looks at it. Only a failure code
// refuses: S_FALSE from the hook still goes on to the base check.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect()
{
    // The hook's result is dropped on purpose of the order here: whatever the filter answers, the
    // base class still undoes the connection.
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

// Anything but S_OK from CheckInputType refuses the type, so a filter may answer S_FALSE as well
// as a failure.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    if (hr != S_OK)
        return hr;
    // The output pointer is null until GetPin has kept a pair of pins. With the output connected,
    // a new input type must also convert to the type the output already has, or the two sides
    // would no longer match.
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (output && output->IsConnected())
        return m_pTransformFilter->CheckTransform(pmt, &output->CurrentMediaType());
    return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    // The hook's result becomes the pin's result, so a derived filter can still refuse a type
    // here. It is not called when the base class has failed.
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

// Streaming thread.
STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample)
{
    // Held for the whole sample, through Transform and downstream delivery, so StartStreaming and
    // StopStreaming cannot run in the middle of one.
    CAutoLock lock(&m_pTransformFilter->m_csReceive, __FILE__, __LINE__);
    // The base class decides first whether the pin takes the sample. S_FALSE ends here too and
    // goes back upstream as it is, without reaching the filter.
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return m_pTransformFilter->Receive(pSample);
}

// Streaming thread.
STDMETHODIMP CTransformInputPin::EndOfStream()
{
    CAutoLock lock(&m_pTransformFilter->m_csReceive, __FILE__, __LINE__);
    // No base class EndOfStream is called here, so the pin has to ask for itself whether it may
    // stream.
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_pTransformFilter->EndOfStream();
}

// Streaming thread.
STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CAutoLock lock(&m_pTransformFilter->m_csReceive, __FILE__, __LINE__);
    CBasePin::NewSegment(tStart, tStop, dRate);
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// Graph thread.
STDMETHODIMP CTransformInputPin::BeginFlush()
{
    // Only the filter lock is taken. A Receive blocked downstream may hold the receive lock until
    // this very flush gets there, so waiting for that lock here could deadlock.
    CAutoLock lock(&m_pTransformFilter->m_csFilter, __FILE__, __LINE__);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || !output || !output->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The input pin enters its flush before downstream is told; EndFlush goes the other way round.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->BeginFlush();
}

// Graph thread.
STDMETHODIMP CTransformInputPin::EndFlush()
{
    CAutoLock lock(&m_pTransformFilter->m_csFilter, __FILE__, __LINE__);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || !output || !output->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // Downstream leaves the flush before this pin does, so the pin does not let new samples
    // through to a peer that is still flushing.
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::EndFlush();
}

// ============================================================================
// CTransformOutputPin
// ============================================================================

CTransformOutputPin::CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter)
{
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin)
{
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    // The output's types are derived from the input's, so without a connected input there is
    // nothing to check a peer against.
    if (!input || !input->IsConnected())
        return E_UNEXPECTED;
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (!input || !input->IsConnected())
        return E_UNEXPECTED;
    // The input's current type goes first and the proposed one second.
    // CTransformInputPin::CheckMediaType asks the same question with the proposed type as the
    // input, so CheckTransform sees the same argument order from both pins.
    return m_pTransformFilter->CheckTransform(&input->CurrentMediaType(), pmt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    // This is a success code: whoever enumerates the types sees an empty list, not an error.
    if (!input || !input->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// Downstream thread (a renderer's quality message).
STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter* /*pSender*/, Quality q)
{
    // Only S_FALSE means the filter did not deal with the message; S_OK and failures both end
    // here. The default AlterQuality returns S_FALSE, so a filter that does not override it sends
    // all messages upstream.
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE)
        return hr;
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (!input)
        return VFW_E_NOT_FOUND;
    return input->PassNotify(q);
}

// ============================================================================
// CTransformFilter
// ============================================================================

CTransformFilter::CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid)
{
}

// Runs after the derived part of the filter is gone, so pin destructors must not call into it. The
// two locks are members and outlive this body, which matters because the pins were given a pointer
// to m_csFilter. Pins that were never made are null, and deleting null does nothing.
CTransformFilter::~CTransformFilter()
{
    delete m_pInput;
    delete m_pOutput;
}

int CTransformFilter::GetPinCount()
{
    // A constant, true even before the first GetPin has made the pins.
    return 2;
}

CBasePin* CTransformFilter::GetPin(int n)
{
    // Two threads making the first call together get the same pair, because the test and the
    // creation are under one lock.
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    if (!m_pInput) {
        // Both constructors report into this one result. The output is tried only if the input
        // succeeded, so a failure of the input is not overwritten.
        HRESULT hr = S_OK;
        auto* input = new (std::nothrow) CTransformInputPin(NAME("transform input pin"), this, &hr, u"XForm In");
        CTransformOutputPin* output = nullptr;
        if (input && SUCCEEDED(hr))
            output = new (std::nothrow) CTransformOutputPin(NAME("transform output pin"), this, &hr, u"XForm Out");
        // After a failure neither pin is kept, so the next GetPin starts again from nothing.
        if (!KeepPinsLocked(input, output, hr))
            return nullptr;
    }
    return PinLocked(n);
}

bool CTransformFilter::KeepPinsLocked(CTransformInputPin* input, CTransformOutputPin* output, HRESULT hr)
{
    // Takes ownership of both pins in every case. The members are set together or not at all,
    // which lets GetPin test only m_pInput and lets Stop use m_pOutput once m_pInput is known to
    // be set.
    if (!input || !output || FAILED(hr)) {
        delete output;
        delete input;
        return false;
    }
    m_pInput = input;
    m_pOutput = output;
    return true;
}

CBasePin* CTransformFilter::PinLocked(int n) const
{
    if (n == 0)
        return m_pInput;
    if (n == 1)
        return m_pOutput;
    return nullptr;
}

// Pins are also found by the short ids "In" and "Out".
STDMETHODIMP CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!Id || !ppPin)
        return E_POINTER;
    HRESULT hr = CBaseFilter::FindPin(Id, ppPin);
    // Only "not found" goes on to the short ids; success and other errors are the base class's
    // final answer.
    if (hr != VFW_E_NOT_FOUND)
        return hr;
    std::u16string_view id(Id);
    CBasePin* pin = nullptr;
    // Looked up through GetPin, so the pins are made now if nobody has asked for them yet.
    if (id == u"In")
        pin = GetPin(0);
    else if (id == u"Out")
        pin = GetPin(1);
    if (!pin)
        return VFW_E_NOT_FOUND;
    *ppPin = pin;
    // The caller receives a reference of its own and must release it.
    pin->AddRef();
    return S_OK;
}

// Graph thread.
STDMETHODIMP CTransformFilter::Stop()
{
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    if (m_State == State_Stopped)
        return S_OK;

    // Pause calls StartStreaming only with both pins connected, so this path leaves StopStreaming
    // out and lets the base class do the whole stop.
    if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
        m_bEOSDelivered = false;
        return CBaseFilter::Stop();
    }

    // Both pins first: decommitting their allocators releases a Receive that
    // waits for a buffer (upstream's or downstream's), so the receive lock can
    // then be taken whatever order the graph stops the filters in.
    m_pInput->Inactive();
    m_pOutput->Inactive();
    CAutoLock receive(&m_csReceive, __FILE__, __LINE__);
    HRESULT hr = StopStreaming();
    if (FAILED(hr))
        return hr;  // still active in the filter's eyes: a later Stop tries again
    // Set directly instead of through CBaseFilter::Stop, since the pins were already deactivated
    // above.
    m_State = State_Stopped;
    m_bEOSDelivered = false;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CTransformFilter::Pause()
{
    CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
    // Cleared before the state test, so even a Pause while already paused arms the quality event
    // again and forgets an earlier drop.
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    if (m_State == State_Paused)
        return S_OK;

    bool inputConnected = m_pInput && m_pInput->IsConnected();
    bool outputConnected = m_pOutput && m_pOutput->IsConnected();

    if (!inputConnected) {
        // Nothing will ever come in: tell downstream the stream is over.
        if (outputConnected && !m_bEOSDelivered) {
            // Pausing, running and pausing again delivers this once, because m_bEOSDelivered stays
            // set until Stop clears it.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        return CBaseFilter::Pause();
    }
    // Going from running to paused must not start streaming a second time; only leaving the
    // stopped state does.
    if (!outputConnected || m_State != State_Stopped)
        return CBaseFilter::Pause();

    {
        CAutoLock receive(&m_csReceive, __FILE__, __LINE__);
        // Comes before the base class's Pause, so the derived filter is ready before the state
        // changes. A failure here leaves the filter stopped.
        HRESULT hr = StartStreaming();
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) {
        CAutoLock receive(&m_csReceive, __FILE__, __LINE__);
        // Pairs with the StartStreaming above, so a later Pause can start afresh. Its result is
        // ignored: the caller gets the failure of Pause.
        StopStreaming();
    }
    return hr;
}

// Not pure, because in-place filters do not use the two-sample form. A filter that relies on
// CTransformFilter::Receive must override it, or each media sample fails upstream.
HRESULT CTransformFilter::Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/)
{
    return E_UNEXPECTED;
}

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION /*direction*/, const CMediaType* /*pmt*/)
{
    return S_OK;
}

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION /*dir*/, IPin* /*pPin*/)
{
    return S_OK;
}

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION /*dir*/)
{
    return S_OK;
}

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION /*direction*/, IPin* /*pReceivePin*/)
{
    return S_OK;
}

HRESULT CTransformFilter::StartStreaming()
{
    return S_OK;
}

HRESULT CTransformFilter::StopStreaming()
{
    return S_OK;
}

HRESULT CTransformFilter::AlterQuality(Quality /*q*/)
{
    return S_FALSE;
}

// Streaming thread, receive lock held.
HRESULT CTransformFilter::EndOfStream()
{
    if (!m_pOutput)
        return VFW_E_NOT_CONNECTED;
    return m_pOutput->DeliverEndOfStream();
}

// Graph thread, filter lock held.
HRESULT CTransformFilter::BeginFlush()
{
    if (!m_pOutput)
        return VFW_E_NOT_CONNECTED;
    return m_pOutput->DeliverBeginFlush();
}

// Graph thread, filter lock held.
HRESULT CTransformFilter::EndFlush()
{
    if (!m_pOutput)
        return VFW_E_NOT_CONNECTED;
    return m_pOutput->DeliverEndFlush();
}

// Streaming thread, receive lock held.
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_pOutput || !m_pOutput->IsConnected())
        return S_OK;  // nothing downstream to tell
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

void CTransformFilter::NoteSampleSkipped()
{
    m_bSampleSkipped = true;
    // exchange returns the old value: the first drop reads false and raises the event, the second
    // reads true and stays silent until Pause clears the flag.
    if (!m_bQualityChanged.exchange(true))
        NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
}

// On success the caller owns the returned buffer; on failure *ppOutSample is null. Times and flags
// come from the properties the input pin holds for the current sample, and pSample is asked only
// for its media times, so this must be called while that sample is being received.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample)
{
    *ppOutSample = nullptr;
    AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT))
        flags |= AM_GBF_NOTASYNCPOINT;
    bool timeValid = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;

    ComPtr<IMediaSample> out;
    // May wait for a free buffer with the receive lock held, which is the wait Stop ends by
    // deactivating the pins first.
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out.ReleaseAndGetAddressOf(), timeValid ? &props->tStart : nullptr,
                                              timeValid ? &props->tStop : nullptr, flags);
    if (FAILED(hr))
        return hr;
    // A success without a buffer is turned into an error, so callers need not test the pointer.
    if (!out)
        return E_UNEXPECTED;

    // Each case sets the times explicitly, including none at all, because buffers are reused and
    // could still carry those of an earlier sample.
    if (timeValid) {
        if (props->dwSampleFlags & AM_SAMPLE_STOPVALID)
            out->SetTime(&props->tStart, &props->tStop);
        else
            out->SetTime(&props->tStart, nullptr);
    } else {
        out->SetTime(nullptr, nullptr);
    }
    out->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
    out->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
    // Set as well when the filter itself dropped the sample before: if sample 5 is dropped, sample
    // 6 goes out as a discontinuity even though upstream sent it as continuous.
    out->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped);

    LONGLONG mediaStart = 0, mediaEnd = 0;
    if (pSample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaEnd);
    else
        out->SetMediaTime(nullptr, nullptr);

    *ppOutSample = out.Detach();
    return S_OK;
}

// Streaming thread, receive lock held.
HRESULT CTransformFilter::Receive(IMediaSample* pSample)
{
    if (!m_pOutput || !m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;

    AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    // Anything that is not media data goes downstream as the same sample, without Transform or an
    // output buffer.
    if (props->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);

    // Releases the buffer on each way out, so one whose Transform failed or dropped it is not
    // kept.
    ComPtr<IMediaSample> out;
    HRESULT hr = InitializeOutputSample(pSample, out.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;

    hr = Transform(pSample, out.Get());
    if (FAILED(hr))
        return hr;
    // Upstream gets S_OK for a drop, since S_FALSE from a Receive tells the sender to stop
    // sending.
    if (hr == S_FALSE) {
        NoteSampleSkipped();
        return S_OK;
    }
    hr = m_pOutput->Deliver(out.Get());
    // Cleared only now, after InitializeOutputSample has read it, and whatever Deliver returned. A
    // failed Transform returns earlier and leaves the mark for the next sample.
    m_bSampleSkipped = false;
    return hr;
}
