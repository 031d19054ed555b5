// The audio buffer's control and callback interfaces, for hosts.
//
// The audio buffer (catalogue entry "AudioBuffer", CLSID_AudioBuffer) lets
// every sample of a wave-format stream through unchanged and copies each
// one's data, on the way, into a buffer the host supplies: the first
// min(sample length, buffer size) bytes, from the start of the buffer, each
// sample overwriting the one before. After each copy the host's callback
// gets the number of bytes copied.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/ComBase.h"
#include "platform/dshow/DShow.h"

// Implemented by the host, which keeps it valid while it is set; the filter
// neither counts references on it nor releases it. OnData runs on the
// upstream streaming thread after each copy; the data is in the buffer until
// the next sample, so read or copy it there. The result is ignored. OnData
// must not stop the graph (the stop would wait for this very call).
struct IAudioBufferCallback {
    STDMETHOD(OnData)(DWORD bytesCopied) = 0;

protected:
    ~IAudioBufferCallback() = default;
};

struct IAudioBuffer : public IUnknown {
    // Any thread. Takes the three as they are, from the next sample on; a
    // callback or a buffer of none stops the copying. The filter owns the
    // buffer from now on and frees it, when the filter is destroyed, with the
    // global ::operator delete(void*): allocate it with ::operator new(size).
    // A buffer that a later SetBuffer replaces goes back to the host. Waits
    // for an OnData call in progress, so no callback uses the old buffer
    // after it returns.
    STDMETHOD(SetBuffer)(IAudioBufferCallback* pCallback, BYTE* pBuffer, DWORD bufferSize) = 0;
    // Any thread (OnData included). *ppFormat: the input's wave format (the
    // connection type's own block, valid while the connection lasts);
    // *pBufferSize: the largest sample, from the input's allocator.
    // VFW_E_NOT_CONNECTED before the input is connected; VFW_E_BUFFER_NOTSET
    // (with *ppFormat set) when the input has no allocator yet.
    STDMETHOD(GetBufferFormat)(const WAVEFORMATEX** ppFormat, DWORD* pBufferSize) = 0;

protected:
    ~IAudioBuffer() = default;
};
TARN_INTERFACE_IID(IAudioBuffer, IID_IAudioBuffer);
