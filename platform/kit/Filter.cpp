// Lock order: the filter lock (m_pLock) only; state changes call into the pins
// with it held, and the pins take the same lock (it is recursive).
#include "platform/kit/Filter.h"

#include <algorithm>
#include <cstring>

#include "platform/com/Com.h"
#include "platform/kit/Enumerators.h"
#include "platform/kit/Pins.h"

// The lock pointer is only stored. The lock belongs to the derived filter and may be one of its
// members, which are constructed after this base and destroyed before it, so neither this
// constructor nor the destructor may take it.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock)
{
}

CBaseFilter::~CBaseFilter() = default;

// Each cast picks the base subobject whose vtable the caller asked for. Interfaces not listed here
// fall through to CUnknown.
STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IBaseFilter)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter)
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup)
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID)
{
    if (!pClsID)
        return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    HRESULT hrFirst = S_OK;
    // m_State keeps its old value while the pins are called and changes only afterwards, so a pin
    // that asks for the state inside Inactive still sees paused or running.
    if (m_State != State_Stopped) {
        int pins = GetPinCount();
        for (int i = 0; i < pins; ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected())
                continue;
            // A failure does not end the loop, because every connected pin must be told to stop.
            // If three pins return S_OK, E_FAIL and E_OUTOFMEMORY, all three are called and E_FAIL
            // is returned.
            HRESULT hr = pin->Inactive();
            if (FAILED(hr) && SUCCEEDED(hrFirst))
                hrFirst = hr;
        }
    }
    m_State = State_Stopped;
    return hrFirst;
}

// Graph thread.
STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // Coming from running, the pins are already active, so they are not called and only the state
    // changes.
    if (m_State == State_Stopped) {
        int pins = GetPinCount();
        for (int i = 0; i < pins; ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected())
                continue;
            HRESULT hr = pin->Active();
            if (FAILED(hr)) {
                // Leave every pin as it was: inactive.
                for (int j = 0; j < i; ++j) {
                    // The loop ends before i, so the pin that failed gets no Inactive call and has
                    // to undo its own partial work. If pin 2 fails, pins 0 and 1 are deactivated.
                    // Their results are dropped so that the caller gets the original error.
                    CBasePin* done = GetPin(j);
                    if (done && done->IsConnected())
                        done->Inactive();
                }
                return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // Stored before any pin is told to run, so StreamTime called from a pin's Run already uses the
    // new start. On a filter that is already running, this is the only effect of the call.
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Pause takes the lock again on this thread, which works only because the lock is
        // recursive. If it fails, the filter is still stopped and no pin has been told to run.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        int pins = GetPinCount();
        for (int i = 0; i < pins; ++i) {
            CBasePin* pin = GetPin(i);
            if (!pin || !pin->IsConnected())
                continue;
            HRESULT hr = pin->Run(tStart);
            if (FAILED(hr))
                return hr;
        }
    }
    m_State = State_Running;
    return S_OK;
}

// m_State is atomic, so it is read without the lock. The call returns at once whatever timeout is
// passed.
STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* pState)
{
    if (!pState)
        return E_POINTER;
    *pState = m_State;
    return S_OK;
}

// Graph thread.
STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    // StreamTime reads m_pClock from any thread, so the pointer may change only under the lock. A
    // null clock is accepted and makes StreamTime return VFW_E_NO_CLOCK.
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    // The lock covers both the read and the AddRef. Otherwise SetSyncSource could replace the
    // clock between the two. Without a clock the result is S_OK and a null pointer.
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    *pClock = m_pClock.Get();
    if (*pClock)
        (*pClock)->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    auto* pins = new (std::nothrow) CEnumPins(this, nullptr);
    if (!pins) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppEnum = pins;
    pins->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!Id || !ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    int pins = GetPinCount();
    for (int i = 0; i < pins; ++i) {
        CBasePin* pin = GetPin(i);
        if (!pin)
            continue;
        LPWSTR pinId = nullptr;
        // A pin that cannot give its id is skipped, so one bad pin does not hide the ones after
        // it.
        if (FAILED(pin->QueryId(&pinId)) || !pinId)
            continue;
        bool same = std::u16string_view(pinId) == std::u16string_view(Id);
        // QueryId returns task memory that the caller must free. Freeing it before testing the
        // result covers both the match and the next round of the loop.
        CoTaskMemFree(pinId);
        if (same) {
            *ppPin = pin;
            // GetPin adds no reference, so the one the caller will release is added here.
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    // One slot is kept for the terminator, so a longer name is cut. With MAX_FILTER_NAME at 128, a
    // name of 200 characters gives n = 127 and the zero goes into achName[127].
    size_t n = std::min<size_t>(m_pName.size(), MAX_FILTER_NAME - 1);
    std::memcpy(pInfo->achName, m_pName.data(), n * sizeof(WCHAR));
    pInfo->achName[n] = 0;
    pInfo->pGraph = m_pGraph;
    // The caller receives its own reference to the graph and must release it, although the filter
    // itself holds none.
    if (m_pGraph)
        m_pGraph->AddRef();
    return S_OK;
}

// Graph thread: the graph adds or removes the filter.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    m_pGraph = pGraph;
    // Cleared first, so a filter that leaves its graph, or joins one without an event sink, does
    // not keep the previous graph's sink.
    m_pSink = nullptr;
    if (pGraph) {
        // The graph outlives its filters: keep the sink as a plain pointer.
        IMediaEventSink* sink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
            m_pSink = sink;
            sink->Release();
        }
    }
    m_pName = pName ? pName : u"";
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register()
{
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Unregister()
{
    return E_NOTIMPL;
}

// Any thread.
HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink* sink = m_pSink;
    if (!sink)
        return E_NOTIMPL;
    // The graph learns which filter completed from the second parameter.
    if (EventCode == EC_COMPLETE)
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return sink->Notify(EventCode, EventParam1, EventParam2);
}

// Graph thread.
HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt)
{
    if (!m_pGraph)
        return E_NOINTERFACE;
    if (!pmt)
        return m_pGraph->Reconnect(pPin);
    ComPtr<IFilterGraph2> graph2;
    HRESULT hr =
        m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(graph2.ReleaseAndGetAddressOf()));
    // A query that succeeds but yields a null pointer is turned into E_NOINTERFACE, so the caller
    // does not take it for a reconnection.
    if (FAILED(hr) || !graph2)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    return graph2->ReconnectEx(pPin, pmt);
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream)
{
    ComPtr<IReferenceClock> clock;
    REFERENCE_TIME start = 0;
    {
        // Clock and start time are copied in one locked step, so they belong together. GetTime is
        // then called after this lock is released, and the local reference keeps the clock alive
        // if SetSyncSource replaces it meanwhile.
        CAutoLock lock(m_pLock, __FILE__, __LINE__);
        clock = m_pClock;
        start = m_tStart;
    }
    if (!clock)
        return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = clock->GetTime(&now);
    if (FAILED(hr))
        return hr;
    // Both times are in units of 100 ns: a clock at 5,000,000 and a start of 3,000,000 give
    // 2,000,000, or 0.2 seconds. The result is negative until the clock reaches the start time.
    rtStream = now - start;
    return S_OK;
}
