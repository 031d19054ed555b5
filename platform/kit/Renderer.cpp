// The renderer kit. Lock order: m_InterfaceLock → m_RendererLock →
// m_ObjectCreationLock → the position object's lock. The streaming thread
// takes m_InterfaceLock only briefly (the pin's checks, a look at the state)
// and never holds a lock while it waits for the clock, so Stop and the
// flushes can always take both locks once they have woken it.
#include "platform/kit/Renderer.h"

#include <cstring>
#include <new>

#include "platform/com/Com.h"
#include "platform/win32/Kernel.h"

// ============================================================================
// CRendererInputPin
// ============================================================================

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR Name)
    : CBaseInputPin(NAME("renderer input pin"), pRenderer, pRenderer->pStateLock(), phr, Name),
      m_pRenderer(pRenderer)
{
}

CRendererInputPin::~CRendererInputPin() = default;

// Streaming thread.
STDMETHODIMP CRendererInputPin::EndOfStream()
{
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        HRESULT hr = CBaseInputPin::EndOfStream();
        if (hr != S_OK)
            return hr;
    }
    return m_pRenderer->EndOfStream();
}

// Graph thread.
STDMETHODIMP CRendererInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return m_pRenderer->BeginFlush();
}

// Graph thread.
STDMETHODIMP CRendererInputPin::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = m_pRenderer->EndFlush();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::EndFlush();
}

// Any thread.
STDMETHODIMP CRendererInputPin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    static const WCHAR kId[] = u"In";
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(kId)));
    if (!text) {
        *Id = nullptr;
        return E_OUTOFMEMORY;
    }
    std::memcpy(text, kId, sizeof(kId));
    *Id = text;
    return S_OK;
}

// Streaming thread. The checks run under the pin lock, so a type carried by
// the sample never lands while a connection call reads or writes the type.
STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample)
{
    {
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        HRESULT hr = CBaseInputPin::Receive(pSample);
        if (hr != S_OK)
            return hr;
    }
    return m_pRenderer->Receive(pSample);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return m_pRenderer->CheckMediaType(pmt);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_pRenderer->SetMediaType(pmt);
}

HRESULT CRendererInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pRenderer->CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::BreakConnect()
{
    m_pRenderer->BreakConnect();
    return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::Active()
{
    HRESULT hr = CBaseInputPin::Active();
    if (FAILED(hr))
        return hr;
    return m_pRenderer->Active();
}

// The renderer first: a sample waiting for its time is let go before the
// allocator is decommitted.
HRESULT CRendererInputPin::Inactive()
{
    m_pRenderer->Inactive();
    return CBaseInputPin::Inactive();
}

// ============================================================================
// CBaseRenderer
// ============================================================================

CBaseRenderer::CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_InterfaceLock, RenderClass, phr)
{
    m_RenderEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_WakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_CuedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if ((!m_RenderEvent || !m_WakeEvent || !m_CuedEvent) && phr)
        *phr = E_OUTOFMEMORY;
}

CBaseRenderer::~CBaseRenderer()
{
    // The position object points at the pin: it goes first.
    delete m_pPosition;
    delete m_pInputPin;
    if (m_pMediaSample)
        m_pMediaSample->Release();
    for (HANDLE event : {m_RenderEvent, m_WakeEvent, m_CuedEvent})
        if (event)
            CloseHandle(event);
}

// Any thread.
STDMETHODIMP CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
        return GetMediaPositionInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Any thread.
HRESULT CBaseRenderer::GetMediaPositionInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    CAutoLock lock(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (!m_pPosition) {
        CBasePin* pin = GetPin(0);
        if (!pin)
            return E_OUTOFMEMORY;
        HRESULT hr = S_OK;
        auto* position = new (std::nothrow) CRendererPosPassThru(NAME("renderer position"), GetOwner(), &hr, pin);
        if (!position)
            return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete position;
            return hr;
        }
        m_pPosition = position;
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
}

int CBaseRenderer::GetPinCount()
{
    return 1;
}

// Any thread.
CBasePin* CBaseRenderer::GetPin(int n)
{
    CAutoLock lock(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (n != 0)
        return nullptr;
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) CRendererInputPin(this, &hr, u"In");
        if (!pin)
            return nullptr;
        if (FAILED(hr)) {
            delete pin;
            return nullptr;
        }
        m_pInputPin = pin;
    }
    return m_pInputPin;
}

// ---- States ------------------------------------------------------------------

// Graph thread. In steps: deactivate the pin (its hook marks the wait
// aborted and wakes the streaming thread; the allocator is decommitted), then
// take the renderer lock, which waits for a sample being rendered.
STDMETHODIMP CBaseRenderer::Stop()
{
    CAutoLock lock(&m_InterfaceLock, __FILE__, __LINE__);
    if (IsStopped())
        return S_OK;
    HRESULT hr = CBaseFilter::Stop();
    WakeStreamingThread();
    {
        CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
        m_bEOS = false;
        m_bEOSDelivered = false;
        m_bHaveLastStop = false;
        SetCuedLocked(true);
    }
    HRESULT hrStop = OnStopStreaming();
    CAutoLock creation(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (m_pPosition)
        m_pPosition->ResetMediaTime();
    return FAILED(hr) ? hr : hrStop;
}

// Graph thread.
STDMETHODIMP CBaseRenderer::Pause()
{
    CAutoLock lock(&m_InterfaceLock, __FILE__, __LINE__);
    const FILTER_STATE from = State();
    if (from == State_Stopped) {
        {
            CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
            m_bEOS = false;
            m_bEOSDelivered = false;
            m_bHaveLastStop = false;
        }
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        hr = OnStartStreaming();
        if (FAILED(hr)) {
            CBaseFilter::Stop();
            return hr;
        }
    } else if (from == State_Running) {
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        WakeStreamingThread();  // a scheduled sample goes back to waiting
    }
    CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
    bool connected = m_pInputPin && m_pInputPin->IsConnected();
    SetCuedLocked(!connected || m_pMediaSample != nullptr || m_bEOS);
    return m_bCued ? S_OK : S_FALSE;
}

// Graph thread.
STDMETHODIMP CBaseRenderer::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_InterfaceLock, __FILE__, __LINE__);
    if (State() == State_Running)
        return S_OK;
    HRESULT hr = CBaseFilter::Run(tStart);  // pauses first (this Pause) when stopped
    if (FAILED(hr))
        return hr;
    WakeStreamingThread();
    CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
    if (m_bEOS && !m_pMediaSample)
        SendEndOfStreamLocked();
    return S_OK;
}

// Any thread.
STDMETHODIMP CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* pState)
{
    if (!pState)
        return E_POINTER;
    *pState = State();
    if (*pState != State_Paused)
        return S_OK;
    return WaitForSingleObject(m_CuedEvent, dwMSecs) == WAIT_OBJECT_0 ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

// ---- Hooks ---------------------------------------------------------------------

HRESULT CBaseRenderer::SetMediaType(const CMediaType* /*pmt*/)
{
    return S_OK;
}

HRESULT CBaseRenderer::CompleteConnect(IPin* /*pReceivePin*/)
{
    return S_OK;
}

HRESULT CBaseRenderer::BreakConnect()
{
    CAutoLock creation(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (m_pPosition)
        m_pPosition->ForceRefresh();
    return S_OK;
}

HRESULT CBaseRenderer::OnStartStreaming()
{
    return S_OK;
}

HRESULT CBaseRenderer::OnStopStreaming()
{
    return S_OK;
}

void CBaseRenderer::OnRenderStart(IMediaSample* /*pMediaSample*/) {}

void CBaseRenderer::OnRenderEnd(IMediaSample* /*pMediaSample*/) {}

HRESULT CBaseRenderer::GetSampleTimes(IMediaSample* pMediaSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime)
{
    HRESULT hr = pMediaSample->GetTime(pStartTime, pEndTime);
    if (hr == VFW_E_SAMPLE_TIME_NOT_SET)
        return S_FALSE;
    if (FAILED(hr))
        return hr;
    if (hr == VFW_S_NO_STOP_TIME)
        *pEndTime = *pStartTime;
    return S_OK;
}

// Graph thread, filter lock held.
HRESULT CBaseRenderer::Active()
{
    m_bAbort = false;
    return S_OK;
}

// Graph thread, filter lock held.
HRESULT CBaseRenderer::Inactive()
{
    m_bAbort = true;
    ++m_abortGeneration;
    WakeStreamingThread();
    return S_OK;
}

// ---- Streaming -------------------------------------------------------------------

void CBaseRenderer::WakeStreamingThread()
{
    SetEvent(m_WakeEvent);
}

bool CBaseRenderer::IsAbortedLocked(unsigned generation) const
{
    return m_bAbort || IsStopped() || (m_pInputPin && m_pInputPin->IsFlushing()) ||
           m_abortGeneration != generation;
}

void CBaseRenderer::SetCuedLocked(bool cued)
{
    m_bCued = cued;
    if (cued)
        SetEvent(m_CuedEvent);
    else
        ResetEvent(m_CuedEvent);
}

void CBaseRenderer::SendEndOfStreamLocked()
{
    if (m_bEOSDelivered)
        return;
    m_bEOSDelivered = true;
    NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

// Streaming thread, no lock held.
CBaseRenderer::WaitResult CBaseRenderer::WaitForStreamTime(REFERENCE_TIME time, bool hasTime, bool returnWhenPaused,
                                                           unsigned generation)
{
    // Wakes from before are stale: the state is looked at below anyway.
    ResetEvent(m_WakeEvent);
    for (;;) {
        FILTER_STATE state;
        bool aborted;
        ComPtr<IReferenceClock> clock;
        REFERENCE_TIME base;
        {
            CAutoLock lock(&m_InterfaceLock, __FILE__, __LINE__);
            state = State();
            aborted = IsAbortedLocked(generation);
            clock = m_pClock;
            base = m_tStart;
        }
        if (state == State_Stopped)
            return WaitResult::Stopped;
        if (aborted)
            return WaitResult::Dropped;
        if (state == State_Paused) {
            if (returnWhenPaused)
                return WaitResult::Paused;
            if (WaitForSingleObject(m_WakeEvent, INFINITE) != WAIT_OBJECT_0)
                return WaitResult::Due;  // the wait itself broke: do not spin
            continue;
        }
        if (!hasTime || !clock)
            return WaitResult::Due;
        REFERENCE_TIME now = 0;
        if (FAILED(clock->GetTime(&now)))
            return WaitResult::Due;
        // A due time past the end of time waits until the state changes.
        REFERENCE_TIME due = 0;
        bool beyond = __builtin_add_overflow(base, time, &due);
        if (!beyond && due <= now)
            return WaitResult::Due;
        DWORD_PTR cookie = 0;
        bool advised = false;
        if (!beyond) {
            ResetEvent(m_RenderEvent);
            if (FAILED(clock->AdviseTime(base, time, reinterpret_cast<HEVENT>(m_RenderEvent), &cookie)))
                return WaitResult::Due;
            advised = true;
        }
        HANDLE handles[2] = {m_WakeEvent, m_RenderEvent};
        DWORD woke = WaitForMultipleObjects(advised ? 2 : 1, handles, FALSE, INFINITE);
        if (advised)
            clock->Unadvise(cookie);
        if (woke == WAIT_FAILED)
            return WaitResult::Due;
        // Woken by the clock or by a state change: look again.
    }
}

// Streaming thread, no lock held (the pin's checks are done).
HRESULT CBaseRenderer::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    const unsigned generation = m_abortGeneration;
    {
        CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
        if (m_bEOS)
            return VFW_E_SAMPLE_REJECTED_EOS;
        // One sample at a time: a second streaming thread is refused.
        if (m_pMediaSample)
            return E_UNEXPECTED;
        if (IsAbortedLocked(generation))
            return IsStopped() ? VFW_E_WRONG_STATE : S_FALSE;
        m_pMediaSample = pSample;
        pSample->AddRef();
        SetCuedLocked(true);
    }

    REFERENCE_TIME start = 0, end = 0;
    HRESULT hrTimes = GetSampleTimes(pSample, &start, &end);
    WaitResult waited = WaitResult::Due;
    if (SUCCEEDED(hrTimes))
        waited = WaitForStreamTime(start, hrTimes == S_OK, false, generation);

    HRESULT hr;
    {
        CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
        if (FAILED(hrTimes)) {
            hr = hrTimes;
        } else if (waited == WaitResult::Stopped || IsStopped()) {
            hr = VFW_E_WRONG_STATE;
        } else if (waited == WaitResult::Dropped || IsAbortedLocked(generation)) {
            hr = S_FALSE;
        } else {
            OnRenderStart(pSample);
            hr = DoRenderSample(pSample);
            OnRenderEnd(pSample);
            if (hrTimes == S_OK) {
                m_tLastStop = end;
                m_bHaveLastStop = true;
            }
            CAutoLock creation(&m_ObjectCreationLock, __FILE__, __LINE__);
            if (m_pPosition && hrTimes == S_OK)
                m_pPosition->RegisterMediaTime(start, end);
            if (SUCCEEDED(hr))
                hr = S_OK;
        }
        m_pMediaSample = nullptr;
        SetCuedLocked(m_bEOS);
    }
    pSample->Release();
    return hr;
}

// Streaming thread, no lock held (the pin's checks are done). EC_COMPLETE
// goes out when the stream time reaches the stop time of the last sample;
// one that comes while paused waits for Run.
HRESULT CBaseRenderer::EndOfStream()
{
    REFERENCE_TIME stop = 0;
    bool haveStop = false;
    const unsigned generation = m_abortGeneration;
    {
        CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
        if (m_bEOS)
            return S_OK;
        m_bEOS = true;
        SetCuedLocked(true);
        stop = m_tLastStop;
        haveStop = m_bHaveLastStop;
    }
    CRendererPosPassThru* position;
    {
        CAutoLock creation(&m_ObjectCreationLock, __FILE__, __LINE__);
        position = m_pPosition;
    }
    if (position)
        position->EOS();  // asks upstream: no lock of ours held

    if (WaitForStreamTime(stop, haveStop, true, generation) != WaitResult::Due)
        return S_OK;  // Run reports it; a stop or flush forgets it
    CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
    if (m_bEOS && !IsAbortedLocked(generation))
        SendEndOfStreamLocked();
    return S_OK;
}

// Graph thread, filter lock held: wake the streaming thread (the pin is
// flushing now, so its wait ends), then wait for a render in progress.
HRESULT CBaseRenderer::BeginFlush()
{
    ++m_abortGeneration;
    WakeStreamingThread();
    CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
    if (State() == State_Paused)
        SetCuedLocked(m_bEOS);
    return S_OK;
}

// Graph thread, filter lock held: the end of the stream is forgotten.
HRESULT CBaseRenderer::EndFlush()
{
    {
        CAutoLock renderer(&m_RendererLock, __FILE__, __LINE__);
        m_bEOS = false;
        m_bEOSDelivered = false;
        m_bHaveLastStop = false;
        SetCuedLocked(State() != State_Paused);
    }
    CAutoLock creation(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (m_pPosition)
        m_pPosition->ResetMediaTime();
    return S_OK;
}
