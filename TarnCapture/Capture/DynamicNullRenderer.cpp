// DynamicNullRenderer. Lock order: as the renderer kit — the filter lock
// (the pin lock) → the renderer lock → the object-creation lock.
#include "TarnCapture/Capture/DynamicNullRenderer.h"

#include <new>

#include "TarnCapture/TarnCaptureIds.h"

// ============================================================================
// DynamicRendererInputPin
// ============================================================================

DynamicRendererInputPin::DynamicRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pName)
    : CRendererInputPin(pRenderer, phr, pName)
{
    SetReconnectWhenActive(true);
}

STDMETHODIMP DynamicRendererInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IPinConnection)
        return GetInterface(static_cast<IPinConnection*>(this), ppv);
    return CRendererInputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP DynamicRendererInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock, __FILE__, __LINE__);
    if (IsStopped() || !IsConnected())
        return CRendererInputPin::ReceiveConnection(pConnector, pmt);

    // A type change comes from the pin we are connected to; any other pin
    // would be a second upstream.
    if (pConnector != GetConnected())
        return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = S_OK;
    CMediaType type(*pmt, &hr);
    if (FAILED(hr))
        return hr;
    // Saying yes to a type we refuse, or one we failed to take, would leave
    // the upstream pin sure of a change that never happened.
    if (CheckMediaType(&type) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return SetMediaType(&type);
}

STDMETHODIMP DynamicRendererInputPin::DynamicQueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    HRESULT hr = S_OK;
    CMediaType type(*pmt, &hr);
    if (FAILED(hr))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return CheckMediaType(&type) == S_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP DynamicRendererInputPin::NotifyEndOfStream(HANDLE /*hNotifyEvent*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP DynamicRendererInputPin::IsEndPin()
{
    return S_OK;
}

STDMETHODIMP DynamicRendererInputPin::DynamicDisconnect()
{
    return E_NOTIMPL;
}

// ============================================================================
// DynRendererPosPassThru
// ============================================================================

DynRendererPosPassThru::DynRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CRendererPosPassThru(pName, pUnk, phr, pPin)
{
}

// Without an upstream that can say, a missing format is media time: the time
// format every seeking object starts in.
GUID DynRendererPosPassThru::CurrentFormat()
{
    GUID format = TIME_FORMAT_MEDIA_TIME;
    if (FAILED(GetTimeFormat(&format)))
        format = TIME_FORMAT_MEDIA_TIME;
    return format;
}

STDMETHODIMP DynRendererPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                       const GUID* pSourceFormat)
{
    if (!pTarget)
        return E_POINTER;
    // 1. and 2. The formats, the current one standing in for a missing one.
    const GUID target = pTargetFormat ? *pTargetFormat : CurrentFormat();
    const GUID source = pSourceFormat ? *pSourceFormat : CurrentFormat();
    // 3. Nothing to convert.
    if (target == source) {
        *pTarget = Source;
        return S_OK;
    }
    // 4. Upstream converts, with the arguments as they came.
    return CPosPassThru::ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
}

// ============================================================================
// DynamicNullRenderer
// ============================================================================

CUnknown* WINAPI DynamicNullRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* renderer = new (std::nothrow) DynamicNullRenderer(outer, phr);
    if (!renderer && phr)
        *phr = E_OUTOFMEMORY;
    return renderer;
}

DynamicNullRenderer::DynamicNullRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_DynamicNullRenderer, nullptr, outer, phr)
{
}

DynamicNullRenderer::~DynamicNullRenderer() = default;

CBasePin* DynamicNullRenderer::GetPin(int n)
{
    CAutoLock lock(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (n != 0)
        return nullptr;
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) DynamicRendererInputPin(this, &hr, u"In");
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

HRESULT DynamicNullRenderer::GetMediaPositionInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    CAutoLock lock(&m_ObjectCreationLock, __FILE__, __LINE__);
    if (!m_pPosition) {
        HRESULT hr = S_OK;
        auto* position = new (std::nothrow) DynRendererPosPassThru(nullptr, GetOwner(), &hr, GetPin(0));
        if (!position)
            return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete position;
            return E_NOINTERFACE;
        }
        m_pPosition = position;
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
}

HRESULT DynamicNullRenderer::DoRenderSample(IMediaSample* /*pMediaSample*/)
{
    return S_OK;
}

HRESULT DynamicNullRenderer::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return pmt->IsPartiallySpecified() ? S_FALSE : S_OK;
}
