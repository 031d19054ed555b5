// Lock order: the filter's state lock only; see DummySource.h.
#include "TarnCapture/Capture/DummySource.h"

#include <cstring>
#include <new>

#include "TarnCapture/TarnCaptureIds.h"

namespace {

constexpr REFERENCE_TIME kSampleStart = 0;
constexpr REFERENCE_TIME kSampleStop = 1000;
// What a request for no buffers, or for empty ones, becomes.
constexpr LONG kDefaultBuffers = 1;
constexpr LONG kDefaultBufferBytes = 1024;

}  // namespace

// ============================================================================
// DummySourceStream
// ============================================================================

DummySourceStream::DummySourceStream(HRESULT* phr, DummySource* pParent, LPCWSTR pPinName)
    : CSourceStream(NAME("Dummy output"), phr, pParent, pPinName)
{
}

DummySourceStream::~DummySourceStream() = default;

// Worker thread.
HRESULT DummySourceStream::FillBuffer(IMediaSample* pSample)
{
    REFERENCE_TIME start = kSampleStart;
    REFERENCE_TIME stop = kSampleStop;
    pSample->SetTime(&start, &stop);
    pSample->SetSyncPoint(TRUE);
    return S_OK;
}

// Graph thread. Any video type: subtype and format are the peer's business.
HRESULT DummySourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    return IsEqualGUID(*pMediaType->Type(), MEDIATYPE_Video) ? S_OK : E_INVALIDARG;
}

// Graph thread.
HRESULT DummySourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;

    const LONG w = width.load(std::memory_order_relaxed);
    const LONG h = height.load(std::memory_order_relaxed);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
    vih->rcSource = RECT{0, 0, w, h};
    vih->rcTarget = RECT{0, 0, w, h};
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = w;
    vih->bmiHeader.biHeight = h;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = 0;

    pMediaType->SetType(&MEDIATYPE_Video);
    pMediaType->SetSubtype(&MEDIASUBTYPE_RGB24);
    pMediaType->SetFormatType(&FORMAT_VideoInfo);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetSampleSize(0);  // the image size is 0: variable-size samples
    return S_OK;
}

// Graph thread, while connecting.
HRESULT DummySourceStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    if (!pAlloc || !pRequest)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    if (pRequest->cBuffers == 0 || pRequest->cbBuffer == 0) {
        pRequest->cBuffers = kDefaultBuffers;
        pRequest->cbBuffer = kDefaultBufferBytes;
    }
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    // The count is the allocator's business; the size must be what was asked.
    return actual.cbBuffer < pRequest->cbBuffer ? E_FAIL : S_OK;
}

STDMETHODIMP DummySourceStream::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return S_OK;
}

// ============================================================================
// DummySource
// ============================================================================

CUnknown* WINAPI DummySource::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) DummySource(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

DummySource::DummySource(LPUNKNOWN outer, HRESULT* phr)
    : CSource(NAME("Dummy Source"), outer, CLSID_DummySource, phr)
{
    HRESULT hr = S_OK;
    stream = new (std::nothrow) DummySourceStream(&hr, this, u"Dummy output");
    if (!stream) {
        if (phr)
            *phr = E_OUTOFMEMORY;
        return;
    }
    if (FindPinNumber(stream) < 0) {
        // It could not join the pin list, so CSource will not delete it.
        delete stream;
        stream = nullptr;
    }
    // Any failure of the bases reaches the caller, which then destroys the
    // filter (and with it the stream, if it is listed).
    if (FAILED(hr) && phr)
        *phr = hr;
}

DummySource::~DummySource() = default;

STDMETHODIMP DummySource::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IDummySource)
        return GetInterface(static_cast<IDummySource*>(this), ppv);
    if (riid == IID_IBaseFilter)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// Host thread.
STDMETHODIMP DummySource::SetSize(LONG newWidth, LONG newHeight)
{
    if (!stream)
        return E_FAIL;
    stream->SetSize(newWidth, newHeight);
    return S_OK;
}
