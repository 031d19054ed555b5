// TarnAviWriterFilter and TarnAviWriterInputPin.
//
// Lock order: the writer's receive lock, then its filter lock.
#include "TarnCapture/Capture/TarnAviWriterFilter.h"

#include "TarnCapture/TarnCaptureIds.h"

// ---- Filter --------------------------------------------------------------------

// Host thread.
TarnAviWriterFilter::TarnAviWriterFilter(TarnAviWriter* owner, HRESULT* phr)
    : CBaseFilter(nullptr, owner->GetOwner(), owner->FilterLock(), CLSID_TarnAviWriter, phr), writer(owner)
{
}

TarnAviWriterFilter::~TarnAviWriterFilter() = default;

int TarnAviWriterFilter::GetPinCount() { return 1; }

CBasePin* TarnAviWriterFilter::GetPin(int n) { return n == 0 ? writer->Pin() : nullptr; }

// Graph thread.
STDMETHODIMP TarnAviWriterFilter::Stop()
{
    if (writer->IsOpen()) {
        // Taking the lock waits for an OpenFile or a sample in progress.
        CAutoLock lock(writer->FilterLock(), __FILE__, __LINE__);
    }
    return CBaseFilter::Stop();
}

// Graph thread. OpenFile takes the filter lock itself, once it has asked the
// upstream filter for its streams (which must not happen under our lock).
STDMETHODIMP TarnAviWriterFilter::Pause()
{
    writer->OpenFile();
    return CBaseFilter::Pause();
}

// Graph thread. Pausing first, ourselves, keeps the base class from calling
// Pause (and so OpenFile) with the filter lock held.
STDMETHODIMP TarnAviWriterFilter::Run(REFERENCE_TIME tStart)
{
    writer->OpenFile();
    if (IsStopped()) {
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    return CBaseFilter::Run(tStart);
}

// ---- Input pin --------------------------------------------------------------------

// Host thread.
TarnAviWriterInputPin::TarnAviWriterInputPin(TarnAviWriter* owner, TarnAviWriterFilter* filter, HRESULT* phr)
    : CRenderedInputPin(nullptr, filter, owner->FilterLock(), phr, u"Input"), writer(owner)
{
}

TarnAviWriterInputPin::~TarnAviWriterInputPin() = default;

// Any thread.
STDMETHODIMP TarnAviWriterInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IStream || riid == IID_ISequentialStream)
        return GetInterface(static_cast<IStream*>(this), ppv);
    return CRenderedInputPin::NonDelegatingQueryInterface(riid, ppv);
}

// Graph thread.
HRESULT TarnAviWriterInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (pmt->majortype == MEDIATYPE_Stream && (pmt->subtype == MEDIASUBTYPE_Avi || pmt->subtype == GUID_NULL))
        return S_OK;
    if (pmt->majortype == GUID_NULL && pmt->subtype == GUID_NULL)
        return S_OK;
    return S_FALSE;
}

// Graph thread, pin lock (the writer's filter lock) held.
HRESULT TarnAviWriterInputPin::BreakConnect()
{
    if (CPosPassThru* position = writer->PositionLocked())
        position->ForceRefresh();
    return CRenderedInputPin::BreakConnect();
}

// Streaming thread.
STDMETHODIMP TarnAviWriterInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(writer->ReceiveLock(), __FILE__, __LINE__);
    return writer->Receive(pSample);
}

STDMETHODIMP TarnAviWriterInputPin::ReceiveCanBlock() { return S_FALSE; }

// Streaming thread.
STDMETHODIMP TarnAviWriterInputPin::EndOfStream()
{
    CAutoLock lock(writer->ReceiveLock(), __FILE__, __LINE__);
    return CRenderedInputPin::EndOfStream();
}

// Streaming thread.
STDMETHODIMP TarnAviWriterInputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

// ---- IStream ----------------------------------------------------------------------

STDMETHODIMP TarnAviWriterInputPin::Read(void*, ULONG, ULONG* read)
{
    if (read)
        *read = 0;
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TarnAviWriterInputPin::Write(const void* pv, ULONG cb, ULONG* written)
{
    if (written)
        *written = 0;
    if (!pv && cb > 0)
        return E_POINTER;
    CAutoLock lock(writer->ReceiveLock(), __FILE__, __LINE__);
    writer->WriteStream(static_cast<const BYTE*>(pv), cb);
    if (written)
        *written = cb;
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TarnAviWriterInputPin::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition)
{
    CAutoLock lock(writer->ReceiveLock(), __FILE__, __LINE__);
    LONGLONG position = writer->SeekStream(move.QuadPart, origin);
    if (newPosition)
        newPosition->QuadPart = static_cast<ULONGLONG>(position);
    return S_OK;
}

STDMETHODIMP TarnAviWriterInputPin::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*)
{
    return E_NOTIMPL;
}

STDMETHODIMP TarnAviWriterInputPin::Commit(DWORD) { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::Revert() { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }

STDMETHODIMP TarnAviWriterInputPin::Clone(IStream** stream)
{
    if (stream)
        *stream = nullptr;
    return E_NOTIMPL;
}
