// DynamicNullRenderer: a renderer that accepts any fully specified type and
// discards every sample at its time. Its input pin supports dynamic
// reconnection: while the renderer is paused or running, the upstream pin may
// be connected or disconnected, and the pin it is connected to may switch it
// to a new type (ReceiveConnection, or a type carried by a sample). Seeking
// passes upstream, with time-format conversion between equal formats
// answered here.
//
// Threads: as the renderer kit (Renderer.h): samples on the upstream
// streaming thread, connections and states on the graph thread (a change of
// type may come on the upstream streaming thread), seeking on any thread.
//
// Lock order: as the renderer kit; the pin and the position object are made
// under its object-creation lock.
#pragma once

#include "platform/kit/Renderer.h"

class DynamicNullRenderer;

class DynamicRendererInputPin : public CRendererInputPin, public IPinConnection {
public:
    // Graph or host thread (the renderer's first GetPin).
    DynamicRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pName);

    DECLARE_IUNKNOWN

    // Any thread: IPinConnection, else the base pin's interfaces.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph or upstream streaming thread. While connected and not stopped:
    // the pin we are connected to switches us to a new type we accept; the
    // same peer stays. Otherwise an ordinary connection.
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;

    // ---- IPinConnection (graph thread) ----------------------------------------
    // S_OK for a type the renderer takes, else VFW_E_TYPE_NOT_ACCEPTED.
    STDMETHODIMP DynamicQueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP NotifyEndOfStream(HANDLE hNotifyEvent) override;
    // S_OK: the stream ends here.
    STDMETHODIMP IsEndPin() override;
    STDMETHODIMP DynamicDisconnect() override;
};

class DynRendererPosPassThru : public CRendererPosPassThru {
public:
    DynRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

    DECLARE_IUNKNOWN

    // Any thread. Equal formats (a missing one is the current time format)
    // copy the value without asking upstream; others go upstream.
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;

private:
    // The format a missing argument stands for.
    GUID CurrentFormat();
};

class DynamicNullRenderer : public CBaseRenderer {
public:
    // Host thread (the catalogue's create function).
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    DynamicNullRenderer(LPUNKNOWN outer, HRESULT* phr);
    ~DynamicNullRenderer() override;

    // Any thread: the pin "In" (index 0), made on the first call.
    CBasePin* GetPin(int n) override;
    // Any thread: the position object, made on the first call.
    HRESULT GetMediaPositionInterface(REFIID riid, void** ppv) override;
    // Streaming thread: the sample is dropped (the kit releases it).
    HRESULT DoRenderSample(IMediaSample* pMediaSample) override;
    // Graph or streaming thread: S_FALSE for a partially specified type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
};
