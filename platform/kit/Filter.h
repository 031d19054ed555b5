// The base filter: identity, state, clock, graph membership and pin
// enumeration. A derived filter supplies its pins (GetPin, GetPinCount) and
// the lock that guards its state.
//
// Threads: state changes and graph membership on the graph thread; NotifyEvent
// and StreamTime from any thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/Object.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // pLock guards the filter's state; the derived filter owns it and keeps it
    // alive as long as this object.
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr = nullptr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IPersist (any thread) -----------------------------------------------------
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // ---- IMediaFilter (graph thread) ------------------------------------------
    // Deactivates every connected pin in index order, then the filter is
    // stopped. The first failure of a pin is returned; the filter stops anyway.
    STDMETHODIMP Stop() override;
    // From stopped, activates every connected pin in index order; if one fails,
    // the pins already activated are deactivated again and the filter stays
    // stopped.
    STDMETHODIMP Pause() override;
    // Pauses first when stopped, then tells every connected pin to run.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* pState) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // ---- IBaseFilter (host or graph thread) ------------------------------------------
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // The graph holds the filter, so the filter keeps plain pointers back to it.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // ---- IAMovieSetup (host thread) -------------------------------------------
    // Registration goes through the module's catalogue, not through filters.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    // ---- What derived filters provide (any thread) -------------------------------
    virtual int GetPinCount() = 0;
    // No reference added; the filter owns its pins. NULL past the last one.
    virtual CBasePin* GetPin(int n) = 0;

    // ---- Helpers ---------------------------------------------------------------
    // Sends an event to the graph; E_NOTIMPL when the filter is in no graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
    // Asks the graph to reconnect a pin, with a given type (IFilterGraph2::
    // ReconnectEx) or with none (IFilterGraph::Reconnect).
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);
    // Raised when the pin list changes, so open pin enumerators resynchronise.
    void IncrementPinVersion() { ++m_PinVersion; }
    LONG GetPinVersion() const { return m_PinVersion; }
    // Clock time minus the run's start time; VFW_E_NO_CLOCK without a clock.
    HRESULT StreamTime(REFERENCE_TIME& rtStream);

    bool IsActive() const { return m_State != State_Stopped; }
    bool IsStopped() const { return m_State == State_Stopped; }
    FILTER_STATE State() const { return m_State; }
    CCritSec* pStateLock() const { return m_pLock; }
    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    IMediaEventSink* GetEventSink() const { return m_pSink; }
    const std::u16string& FilterName() const { return m_pName; }
    REFERENCE_TIME StartTime() const { return m_tStart; }

protected:
    std::atomic<FILTER_STATE> m_State{State_Stopped};
    ComPtr<IReferenceClock> m_pClock;
    REFERENCE_TIME m_tStart = 0;
    CLSID m_clsid;
    CCritSec* m_pLock;
    std::u16string m_pName;
    // Plain pointers: the graph holds this filter.
    IFilterGraph* m_pGraph = nullptr;
    IMediaEventSink* m_pSink = nullptr;
    std::atomic<LONG> m_PinVersion{1};
};
