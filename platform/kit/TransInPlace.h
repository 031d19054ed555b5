// The in-place transform kit: samples pass through the filter and are
// changed, if at all, in their own buffers. The media type passes straight
// through and both pins share one allocator wherever they can, so a sample
// is copied only when the allocators differ, or when the upstream buffers are
// read-only and the filter changes data.
//
// Allocator sharing: the input pin offers the downstream allocator to the
// upstream pin; the output pin offers the upstream allocator to the downstream
// pin before it falls back to the usual negotiation.
//
// Type changes: when one pin connects with a type other than the one the other
// pin has, the filter asks the graph to reconnect the other pin with the new
// type (ReconnectPin); if that cannot be done the new connection fails, so the
// two sides never run with different types.
//
// Lock order: as CTransformFilter (filter lock, then receive lock).
#pragma once

#include "platform/kit/Transform.h"

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(LPCTSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // Graph thread (connection of the upstream pin).
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // The filter's CheckInputType, and the downstream pin's QueryAccept once
    // the output is connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // The downstream allocator when the output is connected.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(LPCTSTR pObjectName, CTransInPlaceFilter* pFilter, HRESULT* phr, LPCWSTR pName);

    // Graph thread. The type the input has is offered; another type is taken
    // only if the filter and the upstream pin accept it.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    // Graph thread. An allocator shared with the input is left committed.
    HRESULT Inactive() override;
    HRESULT BreakConnect() override;

    // Takes over the allocator the input was notified with (graph thread,
    // while stopped).
    void SetAllocatorLocked(IMemAllocator* pAllocator) { m_pAllocator = pAllocator; }

protected:
    // Whether this pin uses the allocator the input was notified with.
    bool SharesInputAllocator() const;

    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceFilter : public CTransformFilter {
public:
    // bModifiesData false: the filter only reads samples, so read-only upstream
    // buffers pass without a copy.
    CTransInPlaceFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr, bool bModifiesData = true);

    // Any thread. Pins "Input" and "Output", made on the first call.
    CBasePin* GetPin(int n) override;

    // S_OK passes the sample on, S_FALSE drops it, a failure is returned
    // upstream. Streaming thread, receive lock held.
    virtual HRESULT Transform(IMediaSample* pSample) = 0;

    // Streaming thread, receive lock held.
    HRESULT Receive(IMediaSample* pSample) override;

    // Graph thread. The input's type is the output's: position 0 while the
    // input is connected.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // Sizes an allocator of the output's own (used only when the upstream one
    // cannot be shared): at least the downstream's request and the upstream
    // buffers' size.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;

    bool ModifiesData() const { return m_bModifiesData; }
    CTransInPlaceInputPin* InPlaceInputPin() const { return static_cast<CTransInPlaceInputPin*>(m_pInput); }
    CTransInPlaceOutputPin* InPlaceOutputPin() const { return static_cast<CTransInPlaceOutputPin*>(m_pOutput); }

protected:
    // Whether a received sample must be copied into an output buffer first.
    bool NeedsCopy() const;
    // A copy of pSource (data and properties) in a buffer from the output's
    // allocator.
    HRESULT Copy(IMediaSample* pSource, IMediaSample** ppCopy);

    const bool m_bModifiesData;

    // CTransformFilter's two-sample Transform is not used here.
    HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }

    friend class CTransInPlaceInputPin;
    friend class CTransInPlaceOutputPin;
};
