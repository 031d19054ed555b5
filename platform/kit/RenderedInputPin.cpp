// CRenderedInputPin. Lock order: the pin lock (the filter's lock) only; it
// is held while the event goes to the graph, whose event queue takes no
// filter lock.
#include "platform/kit/RenderedInputPin.h"

#include "platform/kit/Filter.h"

CRenderedInputPin::CRenderedInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                                     LPCWSTR pName)
    : CBaseInputPin(pObjectName, pFilter, pLock, phr, pName)
{
}

CRenderedInputPin::~CRenderedInputPin() = default;

// Streaming thread.
STDMETHODIMP CRenderedInputPin::EndOfStream()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK)
        return hr;
    m_bAtEndOfStream = true;
    if (m_pFilter->State() == State_Running)
        DoCompleteHandlingLocked();
    return S_OK;
}

// Graph thread.
STDMETHODIMP CRenderedInputPin::EndFlush()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::EndFlush();
}

// Graph thread, from the filter's Pause out of the stopped state.
HRESULT CRenderedInputPin::Active()
{
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::Active();
}

// Graph thread, from the filter's Run.
HRESULT CRenderedInputPin::Run(REFERENCE_TIME tStart)
{
    if (m_bAtEndOfStream)
        DoCompleteHandlingLocked();
    return CBaseInputPin::Run(tStart);
}

void CRenderedInputPin::DoCompleteHandlingLocked()
{
    if (m_bCompleteNotified)
        return;
    m_bCompleteNotified = true;
    m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter)));
}
