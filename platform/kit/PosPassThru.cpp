// Position pass-through. Lock order: CRendererPosPassThru's position lock is
// taken alone; no other lock is held with it and nothing is called out while
// it is held.
#include "platform/kit/PosPassThru.h"

#include <cmath>
#include <new>

namespace {

// Media time counts in 100-nanosecond units, so one second is 10,000,000 of them.
constexpr double kUnitsPerSecond = 10000000.0;

// Rounds to the nearest unit instead of cutting off, so a product that lands just below a whole
// unit isn't one unit short. 2.5 seconds becomes 25000000.
LONGLONG SecondsToUnits(REFTIME seconds)
{
    // Out-of-range values saturate rather than overflow; NaN is 0.
    double units = std::round(seconds * kUnitsPerSecond);
    // NaN fails both range comparisons below, so without this test it would reach the integer
    // cast, whose result is then undefined.
    if (std::isnan(units))
        return 0;
    // The limit lies a little under the largest LONGLONG (about 9.223e18), so whatever passes both
    // tests fits the cast. 1e12 seconds would be 1e19 units and comes back as MAX_TIME; infinities
    // saturate the same way.
    if (units >= 9.2e18)
        return MAX_TIME;
    if (units <= -9.2e18)
        return -MAX_TIME;
    return static_cast<LONGLONG>(units);
}

// A double holds integers exactly up to 2^53, so positions keep full unit precision in the
// division's input up to roughly 900 million seconds.
REFTIME UnitsToSeconds(LONGLONG units) { return static_cast<double>(units) / kUnitsPerSecond; }

}  // namespace

// ---- CMediaPosition ----------------------------------------------------------

CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk) : CUnknown(pName, pUnk) {}

CMediaPosition::CMediaPosition(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

CMediaPosition::~CMediaPosition() = default;

// Any thread.
STDMETHODIMP CMediaPosition::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // IMediaPosition derives from IDispatch, so this branch and the next hand out the same
    // interface under two IIDs.
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    if (riid == IID_IDispatch)
        return GetInterface(static_cast<IDispatch*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMediaPosition::GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CMediaPosition::GetTypeInfo(UINT, LCID, void** ppTInfo)
{
    // Clears the output even though the call fails, so a caller can't take a leftover value for a
    // type info pointer.
    if (ppTInfo)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CMediaPosition::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP CMediaPosition::Invoke(DISPID, REFIID, LCID, WORD, void*, void*, void*, UINT*) { return E_NOTIMPL; }

// ---- CPosPassThru --------------------------------------------------------------

CPosPassThru::CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CMediaPosition(pName, pUnk), m_pPin(pPin)
{
    // phr is written only on failure, so the caller must set it to S_OK beforehand, as
    // CreatePosPassThru does. The object is still constructed with a null pin; GetPeerSeeking then
    // answers E_POINTER.
    if (!pPin && phr)
        *phr = E_POINTER;
}

CPosPassThru::~CPosPassThru() = default;

// Any thread.
STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

// Any thread (typically the graph thread, in the input pin's BreakConnect).
HRESULT CPosPassThru::ForceRefresh() { return S_OK; }

// This failure is what sends GetCurrentPosition and get_CurrentPosition upstream. An override that
// returns S_OK takes over both of them.
HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_FAIL; }

// Common entry to the upstream pin for seeking and position calls alike. ppMS is written without a
// check, so callers must pass a real address; it stays null on every failure.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS)
{
    *ppMS = nullptr;
    if (!m_pPin)
        return E_POINTER;
    ComPtr<IPin> peer;
    // Both a failed call and a null peer count as not connected, so the QueryInterface below has a
    // pin to work on.
    if (FAILED(m_pPin->ConnectedTo(peer.ReleaseAndGetAddressOf())) || !peer)
        return VFW_E_NOT_CONNECTED;
    // The reference from QueryInterface passes to the caller, who must release it; callers here do
    // so by receiving it in a ComPtr. The peer pin's own reference is dropped on return.
    IMediaSeeking* seeking = nullptr;
    if (FAILED(peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) || !seeking)
        return E_NOTIMPL;
    *ppMS = seeking;
    return S_OK;
}

// The format is asked for on every conversion because SetTimeFormat may change it between calls. A
// peer that can't report its format fails the conversion rather than being assumed to use media
// time.
HRESULT CPosPassThru::ToMediaTime(IMediaSeeking* peer, LONGLONG value, LONGLONG* result)
{
    GUID format = TIME_FORMAT_MEDIA_TIME;
    HRESULT hr = peer->GetTimeFormat(&format);
    if (FAILED(hr))
        return hr;
    if (format == TIME_FORMAT_MEDIA_TIME) {
        *result = value;
        return S_OK;
    }
    // Target and its format come first, then source and its format; FromMediaTime passes the same
    // two formats the other way round.
    return peer->ConvertTimeFormat(result, &TIME_FORMAT_MEDIA_TIME, value, &format);
}

HRESULT CPosPassThru::FromMediaTime(IMediaSeeking* peer, LONGLONG value, LONGLONG* result)
{
    GUID format = TIME_FORMAT_MEDIA_TIME;
    HRESULT hr = peer->GetTimeFormat(&format);
    if (FAILED(hr))
        return hr;
    if (format == TIME_FORMAT_MEDIA_TIME) {
        *result = value;
        return S_OK;
    }
    return peer->ConvertTimeFormat(result, &format, value, &TIME_FORMAT_MEDIA_TIME);
}

// One forwarding body per IMediaSeeking method.
#define TARN_FORWARD_SEEKING(call)                                      \
    ComPtr<IMediaSeeking> peer;                                         \
    HRESULT hr = GetPeerSeeking(peer.ReleaseAndGetAddressOf());         \
    if (FAILED(hr))                                                     \
        return hr;                                                      \
    return peer->call

// The macro supplies the whole body, including its locals and the return, so nothing can follow it
// in a method. Arguments aren't checked here: null pointers go to the peer as they are, and its
// result comes back unchanged.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities) { TARN_FORWARD_SEEKING(GetCapabilities(pCapabilities)); }
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities)
{
    TARN_FORWARD_SEEKING(CheckCapabilities(pCapabilities));
}
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat) { TARN_FORWARD_SEEKING(IsFormatSupported(pFormat)); }
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat) { TARN_FORWARD_SEEKING(QueryPreferredFormat(pFormat)); }
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat) { TARN_FORWARD_SEEKING(GetTimeFormat(pFormat)); }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat) { TARN_FORWARD_SEEKING(IsUsingTimeFormat(pFormat)); }
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat) { TARN_FORWARD_SEEKING(SetTimeFormat(pFormat)); }
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration) { TARN_FORWARD_SEEKING(GetDuration(pDuration)); }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop) { TARN_FORWARD_SEEKING(GetStopPosition(pStop)); }
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat)
{
    TARN_FORWARD_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
// Positions pass through in the peer's current time format, without conversion; SetPeerSeconds is
// the route that converts from seconds first.
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    TARN_FORWARD_SEEKING(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags));
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    TARN_FORWARD_SEEKING(GetPositions(pCurrent, pStop));
}
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    TARN_FORWARD_SEEKING(GetAvailable(pEarliest, pLatest));
}
STDMETHODIMP CPosPassThru::SetRate(double dRate) { TARN_FORWARD_SEEKING(SetRate(dRate)); }
STDMETHODIMP CPosPassThru::GetRate(double* pdRate) { TARN_FORWARD_SEEKING(GetRate(pdRate)); }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll) { TARN_FORWARD_SEEKING(GetPreroll(pllPreroll)); }

#undef TARN_FORWARD_SEEKING

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent)
        return E_POINTER;
    LONGLONG start = 0, end = 0;
    // Only S_OK counts, and the call is virtual, so a renderer's registered times are used here
    // when it holds any.
    if (GetMediaTime(&start, &end) == S_OK) {
        // A renderer knows where it is; only the time format may need the
        // upstream pin.
        ComPtr<IMediaSeeking> peer;
        // With no peer to name another format, the start is returned in media time. With a peer, a
        // failed conversion is returned as the error; it doesn't fall back to the peer's own
        // position.
        if (SUCCEEDED(GetPeerSeeking(peer.ReleaseAndGetAddressOf())))
            return FromMediaTime(peer.Get(), start, pCurrent);
        *pCurrent = start;
        return S_OK;
    }
    ComPtr<IMediaSeeking> peer;
    HRESULT hr = GetPeerSeeking(peer.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    return peer->GetCurrentPosition(pCurrent);
}

// ---- IMediaPosition --------------------------------------------------------------

// A position of the upstream pin's, in seconds of media time.
HRESULT CPosPassThru::GetPeerSeconds(HRESULT (STDMETHODCALLTYPE IMediaSeeking::*get)(LONGLONG*), REFTIME* seconds)
{
    // The output is checked before any upstream call and written only after the read and the
    // conversion both succeed, so a failure leaves the caller's value untouched.
    if (!seconds)
        return E_POINTER;
    ComPtr<IMediaSeeking> peer;
    HRESULT hr = GetPeerSeeking(peer.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    LONGLONG value = 0, media = 0;
    // The pointer to member selects the getter, still dispatched virtually on the peer. A peer in
    // media time that answers 50000000 gives 5.0 seconds.
    hr = (peer.Get()->*get)(&value);
    if (FAILED(hr))
        return hr;
    hr = ToMediaTime(peer.Get(), value, &media);
    if (FAILED(hr))
        return hr;
    *seconds = UnitsToSeconds(media);
    return S_OK;
}

// Sets the upstream current position, or the stop position, to seconds of
// media time; the other one is left as it is.
HRESULT CPosPassThru::SetPeerSeconds(REFTIME seconds, bool stop)
{
    ComPtr<IMediaSeeking> peer;
    HRESULT hr = GetPeerSeeking(peer.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    LONGLONG value = 0;
    // Seconds go to media time first and only then to the peer's format: 1.5 becomes 15000000,
    // which is passed on as it is when the peer uses media time.
    hr = FromMediaTime(peer.Get(), SecondsToUnits(seconds), &value);
    if (FAILED(hr))
        return hr;
    // NoPositioning tells the peer to ignore that side, which is why its pointer may be null.
    if (stop)
        return peer->SetPositions(nullptr, AM_SEEKING_NoPositioning, &value, AM_SEEKING_AbsolutePositioning);
    return peer->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* plength)
{
    return GetPeerSeconds(&IMediaSeeking::GetDuration, plength);
}

STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME llTime)
{
    return SetPeerSeconds(llTime, false);
}

STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* pllTime)
{
    if (!pllTime)
        return E_POINTER;
    // Registered times are already in media time, so no peer is needed: a start of 15000000 gives
    // 1.5 seconds even when the input pin is not connected.
    LONGLONG start = 0, end = 0;
    if (GetMediaTime(&start, &end) == S_OK) {
        *pllTime = UnitsToSeconds(start);
        return S_OK;
    }
    return GetPeerSeconds(&IMediaSeeking::GetCurrentPosition, pllTime);
}

STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* pllTime)
{
    return GetPeerSeconds(&IMediaSeeking::GetStopPosition, pllTime);
}

STDMETHODIMP CPosPassThru::put_StopTime(REFTIME llTime)
{
    return SetPeerSeconds(llTime, true);
}

STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* pllTime)
{
    return GetPeerSeconds(&IMediaSeeking::GetPreroll, pllTime);
}

STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME) { return E_NOTIMPL; }

STDMETHODIMP CPosPassThru::put_Rate(double dRate)
{
    // Zero is refused only on this interface; a SetRate call through IMediaSeeking goes straight
    // to the peer. Negative rates pass this test, and the peer decides on them.
    if (dRate == 0.0)
        return E_INVALIDARG;
    return SetRate(dRate);
}

STDMETHODIMP CPosPassThru::get_Rate(double* pdRate) { return GetRate(pdRate); }

STDMETHODIMP CPosPassThru::CanSeekForward(LONG* pCanSeekForward)
{
    if (!pCanSeekForward)
        return E_POINTER;
    // Asks through this object's own GetCapabilities, so connection errors are the same as for
    // IMediaSeeking, and the output stays unwritten on failure.
    DWORD caps = 0;
    HRESULT hr = GetCapabilities(&caps);
    if (FAILED(hr))
        return hr;
    *pCanSeekForward = (caps & AM_SEEKING_CanSeekForwards) ? OATRUE : OAFALSE;
    return S_OK;
}

STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward)
{
    if (!pCanSeekBackward)
        return E_POINTER;
    DWORD caps = 0;
    HRESULT hr = GetCapabilities(&caps);
    if (FAILED(hr))
        return hr;
    *pCanSeekBackward = (caps & AM_SEEKING_CanSeekBackwards) ? OATRUE : OAFALSE;
    return S_OK;
}

// ---- CRendererPosPassThru -------------------------------------------------------

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CPosPassThru(pName, pUnk, phr, pPin)
{
}

CRendererPosPassThru::~CRendererPosPassThru() = default;

// Streaming thread.
HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample)
{
    if (!pMediaSample)
        return E_POINTER;
    REFERENCE_TIME start = 0, end = 0;
    HRESULT hr = pMediaSample->GetTime(&start, &end);
    // Returning here keeps the times of the previous sample, so the reported position holds still
    // over a sample without times.
    if (FAILED(hr))
        return hr;
    return RegisterMediaTime(start, end);
}

// Streaming thread.
HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime)
{
    // Start, end and the flag change under one lock, so GetMediaTime can't pair the start of one
    // sample with the end of another.
    CAutoLock lock(&m_PositionLock, __FILE__, __LINE__);
    m_StartMedia = StartTime;
    m_EndMedia = EndTime;
    m_bReset = false;
    return S_OK;
}

// Any thread.
HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime)
{
    if (!pStartTime)
        return E_POINTER;
    CAutoLock lock(&m_PositionLock, __FILE__, __LINE__);
    // The flag, not a zero start, marks that no times are held, since 0 is a valid position for
    // the first sample.
    if (m_bReset)
        return E_FAIL;
    *pStartTime = m_StartMedia;
    if (pEndTime)
        *pEndTime = m_EndMedia;
    return S_OK;
}

// Graph thread.
HRESULT CRendererPosPassThru::ResetMediaTime()
{
    CAutoLock lock(&m_PositionLock, __FILE__, __LINE__);
    m_StartMedia = 0;
    m_EndMedia = 0;
    m_bReset = true;
    return S_OK;
}

// Streaming thread.
HRESULT CRendererPosPassThru::EOS()
{
    // The peer is asked before the position lock is taken, because no call may leave this object
    // while the lock is held. Any failure on the way leaves haveStop false and selects the
    // fallback below.
    LONGLONG stop = 0;
    bool haveStop = false;
    ComPtr<IMediaSeeking> peer;
    if (SUCCEEDED(GetPeerSeeking(peer.ReleaseAndGetAddressOf()))) {
        LONGLONG value = 0;
        if (SUCCEEDED(peer->GetStopPosition(&value)) && SUCCEEDED(ToMediaTime(peer.Get(), value, &stop)))
            haveStop = true;
    }
    CAutoLock lock(&m_PositionLock, __FILE__, __LINE__);
    if (!haveStop) {
        if (m_bReset)
            return S_OK;  // nothing rendered and nothing known: positions stay upstream's
        // For a last sample of 40000000 to 40400000 the position becomes 40400000; had the peer
        // given a stop of 100000000, it would be that instead.
        stop = m_EndMedia;
    }
    // Readers take the start as the current position, so it has to move to the stop as well as the
    // end.
    m_StartMedia = stop;
    m_EndMedia = stop;
    // Needed when the stream ends before any sample was registered: the peer's stop position then
    // counts as a held time.
    m_bReset = false;
    return S_OK;
}

// ---- Creation ----------------------------------------------------------------------

// Host or graph thread.
HRESULT WINAPI CreatePosPassThru(LPUNKNOWN pAgg, BOOL bRenderer, IPin* pPin, IUnknown** ppPassThru)
{
    if (!ppPassThru)
        return E_POINTER;
    *ppPassThru = nullptr;
    if (!pPin)
        return E_POINTER;
    HRESULT hr = S_OK;
    CPosPassThru* object = bRenderer ? new (std::nothrow) CRendererPosPassThru(NAME("Renderer position pass-through"), pAgg, &hr, pPin)
                                     : new (std::nothrow) CPosPassThru(NAME("Position pass-through"), pAgg, &hr, pPin);
    if (!object)
        return E_OUTOFMEMORY;
    // The constructor reports errors only through hr, so a failed object still exists and has to
    // be deleted here.
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    // The non-delegating IUnknown is the one that controls this object's own lifetime; interfaces
    // obtained from it delegate their IUnknown calls to pAgg when there is one.
    return object->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(ppPassThru));
}
