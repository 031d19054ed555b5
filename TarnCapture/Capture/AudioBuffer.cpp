// AudioBuffer. Lock order: the filter lock → the receive lock → bufferLock.
#include "TarnCapture/Capture/AudioBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "TarnCapture/TarnCaptureIds.h"

CUnknown* WINAPI AudioBuffer::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) AudioBuffer(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

// The filter only reads samples: read-only upstream buffers pass as they are.
AudioBuffer::AudioBuffer(LPUNKNOWN outer, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, outer, CLSID_AudioBuffer, phr, false)
{
}

AudioBuffer::~AudioBuffer()
{
    // The host gave the buffer away with ::operator new; it comes back here.
    ::operator delete(static_cast<void*>(buffer));
}

STDMETHODIMP AudioBuffer::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAudioBuffer)
        return GetInterface(static_cast<IAudioBuffer*>(this), ppv);
    return CTransInPlaceFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT AudioBuffer::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    if (mtIn->IsPartiallySpecified())
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (*mtIn->FormatType() != FORMAT_WaveFormatEx)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The host reads the block as a WAVEFORMATEX (GetBufferFormat): a shorter
    // one would have it read past its end.
    if (!mtIn->Format() || mtIn->FormatLength() < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT AudioBuffer::Transform(IMediaSample* pSample)
{
    CriticalSectionLock lock(bufferLock, TARN_HERE);
    BYTE* data = nullptr;
    // 1. Nothing to copy into, or nothing to copy from: pass it on.
    if (!callback || !buffer || FAILED(pSample->GetPointer(&data)) || !data)
        return S_OK;
    // 2. At most the buffer's size.
    const LONG actual = pSample->GetActualDataLength();
    const uint32_t length = actual > 0 ? static_cast<uint32_t>(actual) : 0;
    const uint32_t n = std::min(length, bufferSize);
    // 3. Copy and tell.
    if (n > 0)
        std::memcpy(buffer, data, n);
    callback->OnData(n);
    // 4. The sample goes on unchanged.
    return S_OK;
}

STDMETHODIMP AudioBuffer::SetBuffer(IAudioBufferCallback* pCallback, BYTE* pBuffer, DWORD size)
{
    CriticalSectionLock lock(bufferLock, TARN_HERE);
    callback = pCallback;
    buffer = pBuffer;
    bufferSize = size;
    return S_OK;
}

STDMETHODIMP AudioBuffer::GetBufferFormat(const WAVEFORMATEX** ppFormat, DWORD* pBufferSize)
{
    if (!ppFormat || !pBufferSize)
        return E_POINTER;
    CTransformInputPin* input = m_pInput;
    if (!input || !input->IsConnected())
        return VFW_E_NOT_CONNECTED;
    *ppFormat = reinterpret_cast<const WAVEFORMATEX*>(input->CurrentMediaType().Format());
    IMemAllocator* allocator = input->PeekAllocator();
    ALLOCATOR_PROPERTIES props{};
    if (!allocator || FAILED(allocator->GetProperties(&props)))
        return VFW_E_BUFFER_NOTSET;
    *pBufferSize = props.cbBuffer > 0 ? static_cast<DWORD>(props.cbBuffer) : 0;
    return S_OK;
}
