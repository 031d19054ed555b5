// Lock order: the transform kit's filter lock, then its receive lock; see
// TarnWave.h.
#include "TarnCapture/Capture/TarnWave.h"

#include <cstring>
#include <new>

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Stream.h"

namespace {

// Header bytes around the format block: RIFF, size, WAVE, "fmt ", size
// (20 before it) and "data", size (8 after it).
constexpr uint32_t kHeaderOverhead = 28;
// The PCM part of a WAVEFORMATEX: anything shorter describes no audio.
constexpr ULONG kMinFormatBytes = 16;
// The largest format a WAVEFORMATEX can describe (cbSize is 16 bits).
constexpr ULONG kMaxFormatBytes = sizeof(WAVEFORMATEX) + 0xFFFF;

void PutFourCC(BYTE* at, const char* code)
{
    std::memcpy(at, code, 4);
}

void PutLE32(BYTE* at, uint32_t value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

}  // namespace

// ============================================================================
// TarnWaveOutputPin
// ============================================================================

TarnWaveOutputPin::TarnWaveOutputPin(TarnWaveFilter* pFilter, HRESULT* phr)
    : CTransformOutputPin(NAME("wave multiplexer output"), pFilter, phr, u"Out")
{
}

// Graph thread.
HRESULT TarnWaveOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) && IsEqualGUID(*pmt->Subtype(), MEDIASUBTYPE_WAVE))
        return S_OK;
    return S_FALSE;
}

// ============================================================================
// TarnWaveFilter
// ============================================================================

CUnknown* WINAPI TarnWaveFilter::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) TarnWaveFilter(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

// The kit makes its default pins only when none are set, so both are made
// here: the base input pin and the wave output pin.
TarnWaveFilter::TarnWaveFilter(LPUNKNOWN outer, HRESULT* phr)
    : CTransformFilter(NAME("TarnWave"), outer, CLSID_TarnWave)
{
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin(NAME("wave multiplexer input"), this, &hr, u"In");
    if (m_pInput)
        m_pOutput = new (std::nothrow) TarnWaveOutputPin(this, &hr);
    if (!m_pInput || !m_pOutput)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr)
        *phr = hr;
}

TarnWaveFilter::~TarnWaveFilter() = default;

HRESULT TarnWaveFilter::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    if (!IsEqualGUID(*mtIn->FormatType(), FORMAT_WaveFormatEx))
        return S_FALSE;
    // The header copies the block byte for byte; one too short to be a
    // wave format would make a file no reader can play.
    if (mtIn->FormatLength() < kMinFormatBytes || mtIn->FormatLength() > kMaxFormatBytes || !mtIn->Format())
        return S_FALSE;
    return S_OK;
}

HRESULT TarnWaveFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* /*mtOut*/)
{
    return CheckInputType(mtIn);
}

HRESULT TarnWaveFilter::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_WAVE);
    return S_OK;
}

// Graph thread, while the output connects.
HRESULT TarnWaveFilter::DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAllocator || !pProp)
        return E_POINTER;
    if (!m_pInput || !m_pInput->IsConnected())
        return E_UNEXPECTED;

    ComPtr<IMemAllocator> inputAllocator;
    HRESULT hr = m_pInput->GetAllocator(inputAllocator.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    ALLOCATOR_PROPERTIES input{};
    hr = inputAllocator->GetProperties(&input);
    if (FAILED(hr))
        return hr;

    pProp->cBuffers = 1;
    pProp->cbAlign = 1;
    pProp->cbBuffer = input.cbBuffer;
    ALLOCATOR_PROPERTIES actual{};
    hr = pAllocator->SetProperties(pProp, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer)
        return E_FAIL;
    return S_OK;
}

// Graph thread, filter and receive locks held.
HRESULT TarnWaveFilter::StartStreaming()
{
    const CMediaType& type = m_pInput->CurrentMediaType();
    try {
        format.assign(type.Format(), type.Format() + type.FormatLength());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    headerSize = static_cast<uint32_t>(format.size()) + kHeaderOverhead;
    dataBytes = 0;
    return S_OK;
}

// Graph thread, filter and receive locks held.
HRESULT TarnWaveFilter::StopStreaming()
{
    IPin* peer = m_pOutput && m_pOutput->IsConnected() ? m_pOutput->GetConnected() : nullptr;
    if (!peer)
        return E_FAIL;
    ComPtr<IStream> stream;
    HRESULT hr = peer->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf()));
    if (FAILED(hr))
        return hr;
    if (!stream)
        return E_NOINTERFACE;

    std::vector<BYTE> header;
    try {
        header.assign((headerSize + 3u) & ~3u, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const uint32_t f = static_cast<uint32_t>(format.size());
    BYTE* h = header.data();
    PutFourCC(h + 0, "RIFF");
    PutLE32(h + 4, dataBytes + headerSize - 8);
    PutFourCC(h + 8, "WAVE");
    PutFourCC(h + 12, "fmt ");
    PutLE32(h + 16, f);
    if (f > 0)
        std::memcpy(h + 20, format.data(), f);
    PutFourCC(h + 20 + f, "data");
    PutLE32(h + 24 + f, dataBytes);

    LARGE_INTEGER origin{};
    hr = stream->Seek(origin, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    ULONG written = 0;
    hr = stream->Write(h, headerSize, &written);
    if (SUCCEEDED(hr) && written != headerSize)
        hr = STG_E_WRITEFAULT;  // a short write is no header
    return hr;
}

// Streaming thread, receive lock held.
bool TarnWaveFilter::KeepsFormatLocked(IMediaSample* pSample)
{
    AM_MEDIA_TYPE* attached = nullptr;
    if (pSample->GetMediaType(&attached) != S_OK || !attached)
        return true;
    bool same = attached->cbFormat == format.size() &&
                (format.empty() || (attached->pbFormat && std::memcmp(attached->pbFormat, format.data(), format.size()) == 0));
    DeleteMediaType(attached);
    return same;
}

// Streaming thread, receive lock held.
HRESULT TarnWaveFilter::Receive(IMediaSample* pSample)
{
    // The header is written once, for the format the recording began with;
    // samples in another format would make the file lie about its payload.
    if (!KeepsFormatLocked(pSample))
        return VFW_E_INVALIDMEDIATYPE;
    const uint32_t before = dataBytes;
    HRESULT hr = CTransformFilter::Receive(pSample);
    if (hr != S_OK)
        dataBytes = before;
    return hr;
}

// Streaming thread, receive lock held.
HRESULT TarnWaveFilter::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    // 1. One copy of the payload, with its times and attached type.
    BYTE* source = nullptr;
    BYTE* target = nullptr;
    HRESULT hr = pIn->GetPointer(&source);
    if (FAILED(hr))
        return hr;
    hr = pOut->GetPointer(&target);
    if (FAILED(hr))
        return hr;
    const LONG length = pIn->GetActualDataLength();
    if (length < 0 || length > pIn->GetSize())
        return E_INVALIDARG;
    // The buffers were agreed equal at connection time, but an upstream that
    // reconnected since may send more than an output buffer holds.
    if (length > pOut->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (length > 0 && (!source || !target))
        return E_POINTER;
    if (length > 0)
        std::memcpy(target, source, static_cast<size_t>(length));

    REFERENCE_TIME start = 0, stop = 0;
    if (pIn->GetTime(&start, &stop) == S_OK)
        pOut->SetTime(&start, &stop);
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (pIn->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        pOut->SetMediaTime(&mediaStart, &mediaStop);
    AM_MEDIA_TYPE* attached = nullptr;
    pIn->GetMediaType(&attached);
    pOut->SetMediaType(attached);
    DeleteMediaType(attached);
    hr = pOut->SetActualDataLength(length);
    if (FAILED(hr))
        return hr;

    // 2. Its place in the file, which must stay within 32-bit sizes.
    const uint64_t bytes = static_cast<uint64_t>(pOut->GetActualDataLength());
    const uint64_t position = static_cast<uint64_t>(dataBytes) + headerSize;
    if (position + bytes > 0xFFFFFFFFull)
        return E_FAIL;

    // 3. Stamped with its byte range; this replaces the times copied above.
    REFERENCE_TIME first = static_cast<REFERENCE_TIME>(position);
    REFERENCE_TIME end = static_cast<REFERENCE_TIME>(position + bytes);
    dataBytes += static_cast<uint32_t>(bytes);
    pOut->SetTime(&first, &end);
    return S_OK;
}
