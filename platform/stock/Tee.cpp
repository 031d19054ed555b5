// The stock tee: one input delivered to every connected output. Tee.h gives
// the behaviour a host sees.
//
// Threads: connection and state changes on the graph thread; Receive,
// EndOfStream and NewSegment on the upstream streaming thread; flushes on
// the graph thread.
//
// Lock order: filterLock_ → receiveLock_. The streaming calls take only
// receiveLock_; Stop takes only filterLock_, and the upstream is released
// from a blocked downstream by the downstream filters stopping first, so
// neither waits for the other.
//
// Output pins are made on the graph thread while the filter is stopped and
// never removed before the filter goes; the streaming thread reads the list
// through outputCount_ (published after the pin), so it needs no lock.
#include "platform/stock/Tee.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockObjects.h"

namespace {

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_registered = [] {
    TarnRegisterBuiltinClass(CLSID_InfTee, &CreateTee);
    return true;
}();

class TeeFilter;

class TeeInputPin final : public CBaseInputPin {
public:
    TeeInputPin(TeeFilter* tee, CCritSec* lock, HRESULT* phr);

    // Graph thread.
    HRESULT CheckMediaType(const CMediaType* pmt) override;

    // Streaming thread.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    STDMETHODIMP ReceiveCanBlock() override;
    // Graph thread.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    TeeFilter* tee_;  // owns this pin
};

class TeeOutputPin final : public CBaseOutputPin {
public:
    TeeOutputPin(TeeFilter* tee, CCritSec* lock, HRESULT* phr, LPCWSTR name);

    // Graph thread.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The peer gets the input's allocator, read-only.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
    // The allocator is the upstream pin's to commit and decommit.
    HRESULT Active() override
    {
        refused_ = false;
        return S_OK;
    }
    HRESULT Inactive() override { return CBasePin::Inactive(); }

    // Streaming thread: false once the peer has said S_FALSE in this run.
    bool Wanted() const { return !refused_; }
    void Refused() { refused_ = true; }

private:
    TeeFilter* tee_;  // owns this pin
    std::atomic<bool> refused_{false};
};

class TeeFilter final : public CBaseFilter {
public:
    TeeFilter(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter(NAME("tee"), outer, &filterLock_, CLSID_InfTee, phr), input_(this, &filterLock_, phr)
    {
        TarnStockFilterCreated();
        if (!AddOutputLocked() && phr)
            *phr = E_OUTOFMEMORY;
    }
    ~TeeFilter() override { TarnStockFilterDestroyed(); }

    // Any thread.
    int GetPinCount() override { return 1 + outputCount_.load(std::memory_order_acquire); }
    CBasePin* GetPin(int n) override
    {
        if (n == 0)
            return &input_;
        if (n < 1 || n > outputCount_.load(std::memory_order_acquire))
            return nullptr;
        return outputs_[static_cast<size_t>(n - 1)].get();
    }

    TeeInputPin* Input() { return &input_; }
    int OutputCount() const { return outputCount_.load(std::memory_order_acquire); }
    TeeOutputPin* Output(int i) { return outputs_[static_cast<size_t>(i)].get(); }
    CCritSec* ReceiveLock() { return &receiveLock_; }

    // Graph thread, filter lock held: an output has connected; keep one free.
    void OutputConnectedLocked()
    {
        for (int i = 0; i < OutputCount(); ++i)
            if (!Output(i)->IsConnected())
                return;
        AddOutputLocked();
    }

    // Streaming thread, receive lock held.
    HRESULT DeliverLocked(IMediaSample* pSample)
    {
        HRESULT firstFailure = S_OK;
        int connected = 0, refused = 0;
        for (int i = 0; i < OutputCount(); ++i) {
            TeeOutputPin* out = Output(i);
            if (!out->IsConnected())
                continue;
            ++connected;
            if (!out->Wanted()) {
                ++refused;
                continue;
            }
            HRESULT hr = out->Deliver(pSample);
            if (hr == S_FALSE) {
                out->Refused();
                ++refused;
            } else if (FAILED(hr) && SUCCEEDED(firstFailure)) {
                firstFailure = hr;
            }
        }
        if (FAILED(firstFailure))
            return firstFailure;
        return connected > 0 && refused == connected ? S_FALSE : S_OK;
    }

private:
    bool AddOutputLocked()
    {
        int n = OutputCount();
        if (n >= kTeeMaxOutputs)
            return true;  // the limit: no more free outputs, not a failure
        std::u16string name = u"Output";
        for (char c : std::to_string(n + 1))
            name.push_back(static_cast<char16_t>(c));
        HRESULT hr = S_OK;
        std::unique_ptr<TeeOutputPin> pin(new (std::nothrow) TeeOutputPin(this, &filterLock_, &hr, name.c_str()));
        if (!pin || FAILED(hr))
            return false;
        outputs_[static_cast<size_t>(n)] = std::move(pin);
        outputCount_.store(n + 1, std::memory_order_release);
        IncrementPinVersion();
        return true;
    }

    CCritSec filterLock_;
    CCritSec receiveLock_;
    TeeInputPin input_;
    std::array<std::unique_ptr<TeeOutputPin>, kTeeMaxOutputs> outputs_;
    std::atomic<int> outputCount_{0};
};

// ---- Input -------------------------------------------------------------------

TeeInputPin::TeeInputPin(TeeFilter* tee, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("tee input"), tee, lock, phr, u"Input"), tee_(tee)
{
}

HRESULT TeeInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    // The outputs' connections are on the input's type: keep it while any is.
    for (int i = 0; i < tee_->OutputCount(); ++i) {
        TeeOutputPin* out = tee_->Output(i);
        if (out->IsConnected() && out->CurrentMediaType() != *pmt)
            return S_FALSE;
    }
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TeeInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(tee_->ReceiveLock(), __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return tee_->DeliverLocked(pSample);
}

// Streaming thread.
STDMETHODIMP TeeInputPin::EndOfStream()
{
    CAutoLock lock(tee_->ReceiveLock(), __FILE__, __LINE__);
    HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK)
        return hr;
    for (int i = 0; i < tee_->OutputCount(); ++i)
        if (tee_->Output(i)->IsConnected())
            tee_->Output(i)->DeliverEndOfStream();
    return S_OK;
}

// Streaming thread.
STDMETHODIMP TeeInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CAutoLock lock(tee_->ReceiveLock(), __FILE__, __LINE__);
    CBasePin::NewSegment(tStart, tStop, dRate);
    for (int i = 0; i < tee_->OutputCount(); ++i)
        if (tee_->Output(i)->IsConnected())
            tee_->Output(i)->DeliverNewSegment(tStart, tStop, dRate);
    return S_OK;
}

// Delivery is synchronous: a Receive may block when any branch may.
STDMETHODIMP TeeInputPin::ReceiveCanBlock()
{
    for (int i = 0; i < tee_->OutputCount(); ++i) {
        TeeOutputPin* out = tee_->Output(i);
        IMemInputPin* peer = out->ConnectedIMemInputPin();
        if (out->IsConnected() && peer && peer->ReceiveCanBlock() != S_FALSE)
            return S_OK;
    }
    return S_FALSE;
}

// Graph thread.
STDMETHODIMP TeeInputPin::BeginFlush()
{
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    for (int i = 0; i < tee_->OutputCount(); ++i)
        if (tee_->Output(i)->IsConnected())
            tee_->Output(i)->DeliverBeginFlush();
    return S_OK;
}

// Graph thread.
STDMETHODIMP TeeInputPin::EndFlush()
{
    for (int i = 0; i < tee_->OutputCount(); ++i)
        if (tee_->Output(i)->IsConnected())
            tee_->Output(i)->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

// ---- Outputs -----------------------------------------------------------------

TeeOutputPin::TeeOutputPin(TeeFilter* tee, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin(NAME("tee output"), tee, lock, phr, name), tee_(tee)
{
}

HRESULT TeeOutputPin::CheckConnect(IPin* pPin)
{
    if (!tee_->Input()->IsConnected())
        return E_UNEXPECTED;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT TeeOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    TeeInputPin* input = tee_->Input();
    if (!input->IsConnected())
        return E_UNEXPECTED;
    return input->CurrentMediaType() == *pmt ? S_OK : S_FALSE;
}

HRESULT TeeOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    TeeInputPin* input = tee_->Input();
    if (iPosition != 0 || !input->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(input->CurrentMediaType());
}

HRESULT TeeOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    tee_->OutputConnectedLocked();
    return S_OK;
}

HRESULT TeeOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    IMemAllocator* shared = tee_->Input()->PeekAllocator();
    if (!shared)
        return VFW_E_NO_ALLOCATOR;
    HRESULT hr = pPin->NotifyAllocator(shared, TRUE);
    if (FAILED(hr))
        return hr;
    shared->AddRef();
    *ppAlloc = shared;
    return S_OK;
}

}  // namespace

// Host.
HRESULT CreateTee(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<TeeFilter>(outer, riid, ppv);
}
