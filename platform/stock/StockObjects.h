// Inside the stock area: the live-filter count and the create functions the
// COM runtime calls for the stock classes.
#pragma once

#include <new>

#include "platform/com/ComBase.h"

// Any thread: kept by the stock filters' constructors and destructors.
void TarnStockFilterCreated();
void TarnStockFilterDestroyed();

// Host (through CoCreateInstance).
HRESULT CreateTestVideoSource(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateTestAudioSource(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateTestSink(IUnknown* outer, REFIID riid, void** ppv);

// Builds one kit object of class T, made as T(outer, &hr), and answers riid
// on it (with an outer object, only its non-delegating IUnknown).
template <typename T>
HRESULT CreateStockObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    T* object = new (std::nothrow) T(outer, &hr);
    if (!object)
        return E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    if (SUCCEEDED(hr))
        hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}
