// AudioBuffer: an in-place filter for wave-format audio that lets every
// sample through unchanged and, on the way, copies its data into the host's
// buffer and tells the host's callback how many bytes it copied.
// IAudioBuffer.h says what the host sees.
//
// Threads: Transform and the callback on the upstream streaming thread,
// inside the kit's receive lock; IAudioBuffer on host threads; connections
// and state changes on the graph thread.
//
// Lock order: the filter lock → the receive lock → bufferLock (nothing is
// taken under it but what the host's callback takes). GetBufferFormat takes
// no lock, so the host may call it from inside its callback.
#pragma once

#include <cstdint>

#include "TarnCapture/CriticalSection.h"
#include "TarnCapture/IAudioBuffer.h"
#include "platform/kit/TransInPlace.h"

class AudioBuffer : public CTransInPlaceFilter, public IAudioBuffer {
public:
    // Host thread (the catalogue's create function).
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    AudioBuffer(LPUNKNOWN outer, HRESULT* phr);
    // Host thread: frees the buffer held now (see IAudioBuffer::SetBuffer).
    ~AudioBuffer() override;

    DECLARE_IUNKNOWN

    // Any thread: IAudioBuffer, else the base filter's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph or streaming thread: fully specified types with a wave format
    // block at least as long as WAVEFORMATEX, whatever their major type.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread, receive lock held: the copy and the callback.
    HRESULT Transform(IMediaSample* pSample) override;

    // ---- IAudioBuffer (host threads) -----------------------------------------
    STDMETHODIMP SetBuffer(IAudioBufferCallback* pCallback, BYTE* pBuffer, DWORD bufferSize) override;
    STDMETHODIMP GetBufferFormat(const WAVEFORMATEX** ppFormat, DWORD* pBufferSize) override;

private:
    // Guarded by bufferLock.
    IAudioBufferCallback* callback = nullptr;  // the host's; not counted
    CriticalSection bufferLock;
    BYTE* buffer = nullptr;  // owned from SetBuffer on
    uint32_t bufferSize = 0;
};
