// Position pass-through: how a renderer or a pass-through filter answers
// IMediaSeeking and IMediaPosition without knowing anything about positions
// itself. Every call goes to the IMediaSeeking of the pin that the filter's
// input pin is connected to, so a seek on the last filter of a graph reaches
// the source that can actually carry it out.
//
//   CMediaPosition        IMediaPosition (and its IDispatch) on a CUnknown,
//                         for objects that implement IMediaPosition;
//   CPosPassThru          IMediaSeeking and IMediaPosition passed upstream;
//   CRendererPosPassThru  the same, answering the current position from the
//                         times of the last sample the renderer took;
//   CreatePosPassThru     makes one of the two as an aggregated object and
//                         hands out its non-delegating IUnknown.
//
// IMediaPosition works in seconds; values are converted to and from the
// upstream pin's time format through its ConvertTimeFormat when that format
// is not media time.
//
// Threads: any (host threads for seeking; the renderer's streaming thread for
// RegisterMediaTime and EOS). Nothing of the upstream pin is cached: every
// call asks the input pin for its peer afresh, so a pass-through stays right
// across reconnections. CRendererPosPassThru guards its times with a lock of
// its own, taken alone (it never calls out while holding it).
#pragma once

#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/Object.h"

// IMediaPosition and IDispatch on a CUnknown. The dispatch methods answer
// E_NOTIMPL: nothing here is scripted.
class CMediaPosition : public IMediaPosition, public CUnknown {
public:
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk);
    CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CMediaPosition() override;

    DECLARE_IUNKNOWN

    // IMediaPosition and IDispatch, then the base's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IDispatch --------------------------------------------------------
    // *pctinfo = 0.
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, void** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                               DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, void* pDispParams,
                        void* pVarResult, void* pExcepInfo, UINT* puArgErr) override;
};

class CPosPassThru : public IMediaSeeking, public CMediaPosition {
public:
    // pPin is the filter's own input pin (not counted: the filter owns both
    // the pin and this object). E_POINTER in *phr when it is null.
    CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);
    ~CPosPassThru() override;

    DECLARE_IUNKNOWN

    // IMediaSeeking, then IMediaPosition and IDispatch, then the base's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Told when the input pin's connection changes. Nothing is cached, so
    // there is nothing to drop; S_OK.
    HRESULT ForceRefresh();

    // The current position of a renderer that knows it; the pass-through
    // itself does not (E_FAIL) and asks upstream instead.
    virtual HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime);

    // ---- IMediaSeeking (any thread) ---------------------------------------
    // Each goes to the upstream pin's IMediaSeeking: VFW_E_NOT_CONNECTED when
    // the input pin is not connected, E_NOTIMPL when its peer has none.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    // From GetMediaTime when it succeeds (in media time, converted to the
    // upstream format when that differs), else upstream.
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    // ---- IMediaPosition (any thread), in seconds ----------------------------
    STDMETHODIMP get_Duration(REFTIME* plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
    // The preroll cannot be set through IMediaSeeking: E_NOTIMPL.
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP put_Rate(double dRate) override;
    STDMETHODIMP get_Rate(double* pdRate) override;
    // OATRUE or OAFALSE from the upstream capabilities.
    STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
    STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;

protected:
    // The upstream pin's IMediaSeeking, with a reference.
    HRESULT GetPeerSeeking(IMediaSeeking** ppMS);
    // Between media time and the upstream pin's time format.
    static HRESULT ToMediaTime(IMediaSeeking* peer, LONGLONG value, LONGLONG* result);
    static HRESULT FromMediaTime(IMediaSeeking* peer, LONGLONG value, LONGLONG* result);
    // The IMediaPosition side: an upstream position read with get, or the
    // current (or stop) position set, in seconds.
    HRESULT GetPeerSeconds(HRESULT (STDMETHODCALLTYPE IMediaSeeking::*get)(LONGLONG*), REFTIME* seconds);
    HRESULT SetPeerSeconds(REFTIME seconds, bool stop);

private:
    // Plain pointer: the filter owns the pin and this object.
    IPin* m_pPin;
};

// A renderer's pass-through: the renderer registers the times of each sample
// it takes, and the current position is the start of the last one (or, after
// the end of the stream, the stop position).
class CRendererPosPassThru : public CPosPassThru {
public:
    CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);
    ~CRendererPosPassThru() override;

    // Streaming thread: remembers the sample's times. A sample without times
    // is ignored (VFW_E_SAMPLE_TIME_NOT_SET).
    HRESULT RegisterMediaTime(IMediaSample* pMediaSample);
    HRESULT RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime);
    // S_OK with the last registered times; E_FAIL when none is held.
    HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;
    // Graph thread (stop, flush): forgets the times, so positions come from
    // upstream again.
    HRESULT ResetMediaTime();
    // Streaming thread, at the end of the stream: the position becomes the
    // upstream stop position when it can be had, else the end of the last
    // sample.
    HRESULT EOS();

private:
    CCritSec m_PositionLock;
    LONGLONG m_StartMedia = 0;
    LONGLONG m_EndMedia = 0;
    bool m_bReset = true;
};

// Makes a CPosPassThru (renderer FALSE) or a CRendererPosPassThru (renderer
// TRUE) aggregated in pAgg, for the input pin pPin, and stores its
// non-delegating IUnknown, with one reference, in *ppPassThru. E_POINTER for a
// null ppPassThru or pPin, E_OUTOFMEMORY when it cannot be made.
HRESULT WINAPI CreatePosPassThru(LPUNKNOWN pAgg, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru);
