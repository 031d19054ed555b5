// An allocator for the buffer-size rules of an output pin's DecideBufferSize:
// it records what it was asked for and grants what the test tells it to (by
// default the request itself), answering SetProperties with a chosen result.
// It lives on the test's stack, so its reference count is a constant.
#pragma once

#include <optional>

#include "platform/dshow/DShow.h"

namespace tarntest {

class GrantingAllocator : public IMemAllocator {
public:
    // Graph thread (the pin's allocator negotiation).
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override
    {
        asked = *request;
        *actual = grant ? *grant : *request;
        return result;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit() override { return E_NOTIMPL; }
    STDMETHODIMP Decommit() override { return E_NOTIMPL; }
    STDMETHODIMP GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseBuffer(IMediaSample*) override { return E_NOTIMPL; }

    std::optional<ALLOCATOR_PROPERTIES> grant;
    HRESULT result = S_OK;
    ALLOCATOR_PROPERTIES asked{};
    virtual ~GrantingAllocator() = default;
};

}  // namespace tarntest
