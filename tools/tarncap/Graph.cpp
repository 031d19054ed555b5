/*
 * Wraps a filter graph for the commands: the constructor obtains the graph manager and its control
 * and event interfaces, and the other methods work on those shared pointers. Callers must check
 * ok() first, because the methods use the pointers without testing them. The usual path is to add
 * filters, connect their free pins, run, wait for a final event and stop. Pin searches share one
 * enumeration helper that takes the test as a callable.
 */
#include "tools/tarncap/Graph.h"

#include <chrono>

#include "platform/com/Com.h"

namespace tarncap {

Graph::Graph()
{
    error_ = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(builder_.ReleaseAndGetAddressOf()));
    if (FAILED(error_))
        return;
    // ok() looks only at builder_, so it is reset when either interface is missing; error_ keeps
    // the reason.
    if (FAILED(error_ = builder_.As(&control_)) || FAILED(error_ = builder_.As(&events_)))
        builder_.Reset();
}

Graph::~Graph()
{
    // control_ is null when construction failed. Otherwise the graph is stopped before the members
    // release it, even on a command's early return.
    if (control_)
        control_->Stop();
}

HRESULT Graph::AddPlatformFilter(REFCLSID clsid, const char16_t* name, ComPtr<IBaseFilter>* filter)
{
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(filter->ReleaseAndGetAddressOf()));
    if (FAILED(hr))
        return hr;
    // If adding fails, *filter still holds the created filter, which the caller's pointer
    // releases.
    return builder_->AddFilter(filter->Get(), name);
}

HRESULT Graph::AddModuleFilter(const Options& options, REFCLSID clsid, const char16_t* name,
                               ComPtr<IBaseFilter>* filter)
{
    ComPtr<IClassFactory> factory;
    HRESULT hr = GetFactory(options, clsid, &factory);
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter->ReleaseAndGetAddressOf()));
    if (FAILED(hr))
        return hr;
    return builder_->AddFilter(filter->Get(), name);
}

namespace {

// The first pin of filter with this direction that accept takes, or null.
template <typename Accept>
ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION direction, Accept accept)
{
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf())))
        return nullptr;
    ComPtr<IPin> pin;
    ULONG fetched = 0;
    // Each round releases the previous pin before fetching the next; the end of the list or an
    // error ends the search.
    while (pins->Next(1, pin.ReleaseAndGetAddressOf(), &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION dir;
        if (FAILED(pin->QueryDirection(&dir)) || dir != direction)
            continue;
        if (accept(pin.Get()))
            return pin;
    }
    return nullptr;
}

}  // namespace

ComPtr<IPin> FindFreePin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    return FirstPin(filter, direction, [](IPin* pin) {
        ComPtr<IPin> peer;
        // Only this exact code counts as free, so a pin that fails in another way is passed over.
        // When connected, peer releases the reference it received.
        return pin->ConnectedTo(peer.ReleaseAndGetAddressOf()) == VFW_E_NOT_CONNECTED;
    });
}

ComPtr<IPin> FindOutputOfMajorType(IBaseFilter* filter, REFGUID majortype)
{
    return FirstPin(filter, PINDIR_OUTPUT, [&](IPin* pin) {
        ComPtr<IEnumMediaTypes> types;
        if (FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types)
            return false;
        AM_MEDIA_TYPE* type = nullptr;
        ULONG got = 0;
        bool matches = false;
        // Looks at the first offered type only. The caller owns what Next returns, so the parts
        // are freed before the structure that points to them.
        if (types->Next(1, &type, &got) == S_OK && got == 1 && type) {
            matches = IsEqualGUID(type->majortype, majortype);
            FreeTypeParts(*type);
            CoTaskMemFree(type);
        }
        return matches;
    });
}

void FreeTypeParts(AM_MEDIA_TYPE& type)
{
    // CoTaskMemFree accepts null, and the fields are cleared afterwards, so zeroed or already
    // freed types may be passed.
    CoTaskMemFree(type.pbFormat);
    type.pbFormat = nullptr;
    type.cbFormat = 0;
    if (type.pUnk) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

HRESULT Graph::Connect(IBaseFilter* from, IBaseFilter* to)
{
    ComPtr<IPin> out = FindFreePin(from, PINDIR_OUTPUT);
    ComPtr<IPin> in = FindFreePin(to, PINDIR_INPUT);
    if (!out || !in)
        return VFW_E_NOT_FOUND;
    // ConnectDirect inserts no filters in between, and the null type leaves the choice to the two
    // pins.
    return builder_->ConnectDirect(out.Get(), in.Get(), nullptr);
}

HRESULT Graph::Run() { return control_->Run(); }
HRESULT Graph::Stop() { return control_->Stop(); }

HRESULT Graph::WaitForCompletion(DWORD milliseconds, LONG* code, LONG_PTR* param)
{
    *code = 0;
    *param = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        LONG step = 200;
        if (milliseconds != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            // The time limit returns S_FALSE, which is a success code, so callers must look at
            // *code, still 0 then.
            if (left <= 0)
                return S_FALSE;
            // Waits in slices of at most 200 ms: a limit of 650 ms takes about three full slices
            // and one of 50.
            step = static_cast<LONG>(std::min<long long>(left, step));
        }
        LONG event = 0;
        LONG_PTR p1 = 0, p2 = 0;
        HRESULT hr = events_->GetEvent(&event, &p1, &p2, step);
        if (hr == E_ABORT)
            continue;
        if (FAILED(hr))
            return hr;
        events_->FreeEventParams(event, p1, p2);
        // Other events are freed and dropped. p1 is passed on after the freeing because for
        // EC_ERRORABORT it is a plain HRESULT.
        if (event == EC_COMPLETE || event == EC_ERRORABORT || event == EC_USERABORT) {
            *code = event;
            *param = p1;
            return S_OK;
        }
    }
}

}  // namespace tarncap
