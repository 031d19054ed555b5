// The stock AVI multiplexer: one input pin per stream, grown as inputs
// connect; one output pin carrying either one chunk per sample or, in full
// interleaving, a whole AVI file written through the downstream IStream.
// AviMux.h says what leaves the filter in each mode.
//
// Threads: configuration on the host thread; connection and state changes
// on the graph thread; Receive and EndOfStream on each upstream filter's
// streaming thread (several at once when several sources run).
//
// Lock order: streamLock_ → filterLock_ → pinListLock_. The streaming path
// holds streamLock_ while it delivers downstream, and a downstream filter
// may then ask our pins for their connection (filterLock_), so the graph
// thread never takes streamLock_ while it holds filterLock_: state changes
// do their pin work under filterLock_ and then, with it released, their
// streaming work under streamLock_. pinListLock_ guards only the pin list
// (pin enumerators read it from any thread).
#include "platform/stock/AviMux.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/AviMuxFile.h"
#include "platform/stock/AviMuxFormat.h"
#include "platform/stock/StockObjects.h"

namespace {

constexpr int kMaxInputs = 100;  // chunk ids hold the stream number in two digits
constexpr LONG kOutputBuffers = 4;
// Output buffer size when no input has said how large its samples are.
constexpr LONG kDefaultOutputBuffer = 64 * 1024;
constexpr REFERENCE_TIME kDefaultInterleave = 10000000;

class AviMuxFilter;

// ---- Pins ----------------------------------------------------------------------

class AviMuxInputPin final : public CBaseInputPin {
public:
    AviMuxInputPin(AviMuxFilter* mux, CCritSec* lock, HRESULT* phr, const std::u16string& name);

    // Graph thread.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Graph thread, with the filter lock held (inside ReceiveConnection).
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // Streaming thread.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Delivery may wait for output buffers or downstream writes.
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
    // Graph or streaming thread (whoever flushes upstream).
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // The stream this pin feeds in the current run, -1 outside a run.
    // Guarded by the filter's stream lock.
    int stream = -1;

private:
    AviMuxFilter* mux_;  // owns this pin
};

class AviMuxOutputPin final : public CBaseOutputPin {
public:
    AviMuxOutputPin(AviMuxFilter* mux, CCritSec* lock, HRESULT* phr);

    // Graph thread.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // Graph thread, with the filter lock held: sizes the buffers again for
    // inputs connected after the output, then commits.
    HRESULT Active() override;

    // A multiplexer takes no quality messages.
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

private:
    AviMuxFilter* mux_;  // owns this pin
};

// ---- Filter --------------------------------------------------------------------

class AviMuxFilter final : public CBaseFilter, public IConfigInterleaving, public IAviMuxConfig {
public:
    AviMuxFilter(LPUNKNOWN outer, HRESULT* phr);
    ~AviMuxFilter() override;

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Any thread.
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Graph thread.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Graph thread. Releases a streaming thread waiting for an output buffer
    // (the decommit in CBaseFilter::Stop), then finishes the run.
    STDMETHODIMP Stop() override;

    // ---- IConfigInterleaving (host) ----------------------------------------
    STDMETHODIMP put_Mode(InterleavingMode mode) override;
    STDMETHODIMP get_Mode(InterleavingMode* pMode) override;
    STDMETHODIMP put_Interleaving(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll) override;
    STDMETHODIMP get_Interleaving(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll) override;

    // ---- IAviMuxConfig (host) ----------------------------------------------
    STDMETHODIMP SetWriteSize(ULONG bytes) override;
    STDMETHODIMP SetIndexInterval(ULONG chunks) override;
    STDMETHODIMP SetMaxFileSizeForTesting(ULONGLONG bytes) override;

    // ---- For the pins ------------------------------------------------------
    // Graph thread, filter lock held: an input connected; keep one free.
    void InputConnectedLocked();
    // Graph thread, filter lock held: bytes an output buffer needs for the
    // largest chunk of any connected input.
    LONG OutputBufferSizeLocked();
    // Streaming thread.
    HRESULT ReceiveSample(AviMuxInputPin* pin, IMediaSample* sample);
    HRESULT InputEnded(AviMuxInputPin* pin);
    // Graph or streaming thread. Beginning a flush must not wait for the
    // stream lock: the thread holding it may be blocked downstream until
    // the flush gets there.
    HRESULT InputBeginFlush();
    HRESULT InputEndFlush(AviMuxInputPin* pin);

private:
    struct RunStream {
        AviMuxInputPin* pin = nullptr;
        AviMuxStreamFormat format;
        FOURCC chunkId = 0;
        bool ended = false;
    };
    // What one run (from leaving the stopped state to Stop) streams with.
    struct RunState {
        bool active = false;
        InterleavingMode mode = INTERLEAVE_CAPTURE;
        std::vector<RunStream> streams;
        std::unique_ptr<AviMuxFile> file;  // full interleaving only
        bool endOfStreamSent = false;
        bool refusing = false;        // the file is full: samples get S_FALSE
        HRESULT reported = S_OK;      // the failure already sent as EC_ERRORABORT
    };

    // Host thread: applies set under the filter lock, only while stopped.
    template <typename Set>
    HRESULT ConfigureWhileStopped(Set set);
    // Graph thread, filter lock held: the streams of the run about to start.
    HRESULT PrepareRunLocked(RunState* run);
    // Streaming or graph thread, stream lock held.
    HRESULT DeliverChunkLocked(const RunStream& stream, IMediaSample* sample, const BYTE* payload, LONG size);
    HRESULT FinishFileLocked();
    // Turns a result of the file into what the input answers, reporting a
    // failure to the graph once.
    HRESULT FileResultLocked(HRESULT hr);
    bool AllEndedLocked() const;

    CCritSec filterLock_;
    CCritSec streamLock_;
    CCritSec pinListLock_;

    AviMuxOutputPin output_;
    // Inputs only ever grow, so a pin handed out stays valid; each is owned
    // here and deleted with the filter.
    std::vector<std::unique_ptr<AviMuxInputPin>> inputs_;

    // Configuration, under filterLock_.
    InterleavingMode mode_ = INTERLEAVE_CAPTURE;
    REFERENCE_TIME interleave_ = kDefaultInterleave;
    REFERENCE_TIME preroll_ = 0;
    ULONG writeSize_ = kAviMuxDefaultWriteSize;
    ULONG indexInterval_ = kAviMuxDefaultIndexInterval;
    ULONGLONG maxFileSize_ = kAviMuxMaxFileSize;

    RunState run_;  // under streamLock_
    // The mode of the current run, for flushes, which do not take
    // streamLock_; set while no sample can come.
    std::atomic<bool> sampleRun_{false};
};

// ---- Input pin -------------------------------------------------------------------

AviMuxInputPin::AviMuxInputPin(AviMuxFilter* mux, CCritSec* lock, HRESULT* phr, const std::u16string& name)
    : CBaseInputPin(NAME("AVI mux input"), mux, lock, phr, name.c_str()), mux_(mux)
{
}

HRESULT AviMuxInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    // The stream headers (ours, and those a writer downstream read when the
    // run began) describe the connection type: a sample may not change it.
    if (IsConnected() && !IsStopped() && *pmt != CurrentMediaType())
        return S_FALSE;
    AviMuxStreamFormat format;
    return SUCCEEDED(DescribeAviMuxStream(*pmt, &format)) ? S_OK : S_FALSE;
}

HRESULT AviMuxInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    mux_->InputConnectedLocked();
    return S_OK;
}

STDMETHODIMP AviMuxInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return mux_->ReceiveSample(this, pSample);
}

STDMETHODIMP AviMuxInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return mux_->InputEnded(this);
}

STDMETHODIMP AviMuxInputPin::BeginFlush()
{
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return mux_->InputBeginFlush();
}

STDMETHODIMP AviMuxInputPin::EndFlush()
{
    HRESULT hr = CBaseInputPin::EndFlush();
    if (FAILED(hr))
        return hr;
    return mux_->InputEndFlush(this);
}

// ---- Output pin --------------------------------------------------------------------

AviMuxOutputPin::AviMuxOutputPin(AviMuxFilter* mux, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(NAME("AVI mux output"), mux, lock, phr, u"AVI Out"), mux_(mux)
{
}

HRESULT AviMuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (pmt->majortype != MEDIATYPE_Stream || pmt->subtype != MEDIASUBTYPE_Avi)
        return S_FALSE;
    return pmt->formattype == FORMAT_None || pmt->formattype == GUID_NULL ? S_OK : S_FALSE;
}

HRESULT AviMuxOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_Avi);
    pMediaType->SetFormatType(&FORMAT_None);
    pMediaType->SetVariableSize();
    pMediaType->SetTemporalCompression(FALSE);
    return S_OK;
}

HRESULT AviMuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp)
        return E_POINTER;
    LONG need = mux_->OutputBufferSizeLocked();
    ALLOCATOR_PROPERTIES request = *pProp;
    request.cBuffers = std::max(request.cBuffers, kOutputBuffers);
    request.cbBuffer = std::max(request.cbBuffer, need);
    if (request.cbAlign <= 0)
        request.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer >= need && actual.cBuffers >= 1 ? S_OK : VFW_E_BUFFER_OVERFLOW;
}

HRESULT AviMuxOutputPin::Active()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    LONG need = mux_->OutputBufferSizeLocked();
    ALLOCATOR_PROPERTIES props{};
    HRESULT hr = m_pAllocator->GetProperties(&props);
    if (FAILED(hr))
        return hr;
    if (props.cbBuffer < need) {
        props.cbBuffer = need;
        props.cBuffers = std::max(props.cBuffers, kOutputBuffers);
        if (props.cbAlign <= 0)
            props.cbAlign = 1;
        ALLOCATOR_PROPERTIES actual{};
        hr = m_pAllocator->SetProperties(&props, &actual);
        if (FAILED(hr))
            return hr;
        if (actual.cbBuffer < need)
            return VFW_E_BUFFER_OVERFLOW;
    }
    return CBaseOutputPin::Active();
}

// ---- Filter: construction and pins ---------------------------------------------------

AviMuxFilter::AviMuxFilter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter(NAME("AVI mux"), outer, &filterLock_, CLSID_AviDest, phr), output_(this, &filterLock_, phr)
{
    TarnStockFilterCreated();
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    InputConnectedLocked();
    if (inputs_.empty() && phr)
        *phr = E_OUTOFMEMORY;
}

AviMuxFilter::~AviMuxFilter()
{
    // A host that releases a running filter still gets a finished file.
    if (!IsStopped())
        Stop();
    TarnStockFilterDestroyed();
}

STDMETHODIMP AviMuxFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IConfigInterleaving)
        return GetInterface(static_cast<IConfigInterleaving*>(this), ppv);
    if (riid == IID_IAviMuxConfig)
        return GetInterface(static_cast<IAviMuxConfig*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int AviMuxFilter::GetPinCount()
{
    CAutoLock lock(&pinListLock_, __FILE__, __LINE__);
    return 1 + static_cast<int>(inputs_.size());
}

CBasePin* AviMuxFilter::GetPin(int n)
{
    if (n == 0)
        return &output_;
    CAutoLock lock(&pinListLock_, __FILE__, __LINE__);
    if (n < 0 || n > static_cast<int>(inputs_.size()))
        return nullptr;
    return inputs_[static_cast<size_t>(n - 1)].get();
}

void AviMuxFilter::InputConnectedLocked()
{
    CAutoLock lock(&pinListLock_, __FILE__, __LINE__);
    for (const auto& pin : inputs_)
        if (!pin->IsConnected())
            return;
    if (static_cast<int>(inputs_.size()) >= kMaxInputs)
        return;
    int number = static_cast<int>(inputs_.size()) + 1;
    std::u16string name = u"Input ";
    if (number < 10)
        name += u'0';
    for (char c : std::to_string(number))
        name += static_cast<char16_t>(c);
    HRESULT hr = S_OK;
    std::unique_ptr<AviMuxInputPin> pin(new (std::nothrow) AviMuxInputPin(this, &filterLock_, &hr, name));
    if (!pin || FAILED(hr))
        return;  // out of memory: the inputs there are stay usable
    inputs_.push_back(std::move(pin));
    IncrementPinVersion();
}

LONG AviMuxFilter::OutputBufferSizeLocked()
{
    LONGLONG largest = 0;
    bool known = false;
    int pins = GetPinCount();
    for (int i = 1; i < pins; ++i) {
        auto* pin = static_cast<AviMuxInputPin*>(GetPin(i));
        if (!pin || !pin->IsConnected())
            continue;
        if (IMemAllocator* allocator = pin->PeekAllocator()) {
            ALLOCATOR_PROPERTIES props{};
            if (SUCCEEDED(allocator->GetProperties(&props)) && props.cbBuffer > 0) {
                largest = std::max<LONGLONG>(largest, props.cbBuffer);
                known = true;
            }
        }
        const CMediaType& mt = pin->CurrentMediaType();
        if (mt.bFixedSizeSamples && mt.lSampleSize > 0) {
            largest = std::max<LONGLONG>(largest, mt.lSampleSize);
            known = true;
        }
    }
    if (!known)
        return kDefaultOutputBuffer;
    // Chunk header, payload and pad byte.
    LONGLONG need = largest + 8 + 1;
    need += need & 1;
    return static_cast<LONG>(std::min<LONGLONG>(need, 0x7FFFFFFE));
}

// ---- Filter: configuration -------------------------------------------------------------

template <typename Set>
HRESULT AviMuxFilter::ConfigureWhileStopped(Set set)
{
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    set();
    return S_OK;
}

STDMETHODIMP AviMuxFilter::put_Mode(InterleavingMode mode)
{
    // A caller may pass any number: it is read as one (an enum past its
    // values may not even be loaded) before it is trusted as a mode.
    int value = 0;
    static_assert(sizeof(value) == sizeof(mode));
    std::memcpy(&value, &mode, sizeof(value));
    if (value < INTERLEAVE_NONE || value > INTERLEAVE_NONE_BUFFERED)
        return E_INVALIDARG;
    return ConfigureWhileStopped([&] { mode_ = mode; });
}

STDMETHODIMP AviMuxFilter::get_Mode(InterleavingMode* pMode)
{
    if (!pMode)
        return E_POINTER;
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    *pMode = mode_;
    return S_OK;
}

STDMETHODIMP AviMuxFilter::put_Interleaving(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll)
{
    if (!prtInterleave || !prtPreroll)
        return E_POINTER;
    if (*prtInterleave < 0 || *prtPreroll < 0)
        return E_INVALIDARG;
    return ConfigureWhileStopped([&] {
        interleave_ = *prtInterleave;
        preroll_ = *prtPreroll;
    });
}

STDMETHODIMP AviMuxFilter::get_Interleaving(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll)
{
    if (!prtInterleave || !prtPreroll)
        return E_POINTER;
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    *prtInterleave = interleave_;
    *prtPreroll = preroll_;
    return S_OK;
}

STDMETHODIMP AviMuxFilter::SetWriteSize(ULONG bytes)
{
    if (bytes < kAviMuxMinWriteSize || bytes > kAviMuxMaxWriteSize)
        return E_INVALIDARG;
    return ConfigureWhileStopped([&] { writeSize_ = bytes; });
}

STDMETHODIMP AviMuxFilter::SetIndexInterval(ULONG chunks)
{
    if (chunks < 1 || chunks > kAviMuxMaxIndexInterval)
        return E_INVALIDARG;
    return ConfigureWhileStopped([&] { indexInterval_ = chunks; });
}

STDMETHODIMP AviMuxFilter::SetMaxFileSizeForTesting(ULONGLONG bytes)
{
    if (bytes < 4096 || bytes > kAviMuxMaxFileSize)
        return E_INVALIDARG;
    return ConfigureWhileStopped([&] { maxFileSize_ = bytes; });
}

// ---- Filter: state changes ---------------------------------------------------------------

HRESULT AviMuxFilter::PrepareRunLocked(RunState* run)
{
    run->mode = mode_;
    int pins = GetPinCount();
    for (int i = 1; i < pins; ++i) {
        auto* pin = static_cast<AviMuxInputPin*>(GetPin(i));
        if (!pin || !pin->IsConnected())
            continue;
        RunStream stream;
        stream.pin = pin;
        HRESULT hr = DescribeAviMuxStream(pin->CurrentMediaType(), &stream.format);
        if (FAILED(hr))
            return hr;
        stream.chunkId = AviMuxChunkId(static_cast<int>(run->streams.size()), stream.format);
        run->streams.push_back(std::move(stream));
    }
    if (mode_ != INTERLEAVE_FULL || !output_.IsConnected())
        return S_OK;

    // The file goes through the downstream pin's byte stream.
    ComPtr<IStream> stream;
    HRESULT hr = output_.GetConnected()->QueryInterface(IID_IStream,
                                                        reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || !stream)
        return E_NOINTERFACE;
    std::vector<AviMuxStreamFormat> formats;
    for (const RunStream& s : run->streams)
        formats.push_back(s.format);
    run->file.reset(new (std::nothrow) AviMuxFile(std::move(formats), stream.Get(), writeSize_, indexInterval_,
                                                  maxFileSize_));
    return run->file ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP AviMuxFilter::Pause()
{
    RunState next;
    bool starting = false;
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (IsStopped()) {
            HRESULT hr = PrepareRunLocked(&next);
            if (FAILED(hr))
                return hr;
            starting = true;
        }
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
    }
    if (starting) {
        CAutoLock lock(&streamLock_, __FILE__, __LINE__);
        run_ = std::move(next);
        run_.active = true;
        sampleRun_ = run_.mode != INTERLEAVE_FULL;
        for (size_t i = 0; i < run_.streams.size(); ++i)
            run_.streams[i].pin->stream = static_cast<int>(i);
    }
    return S_OK;
}

STDMETHODIMP AviMuxFilter::Run(REFERENCE_TIME tStart)
{
    // Our own Pause first, outside the filter lock (see the lock order).
    if (IsStopped()) {
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    CAutoLock lock(&filterLock_, __FILE__, __LINE__);
    return CBaseFilter::Run(tStart);
}

STDMETHODIMP AviMuxFilter::Stop()
{
    HRESULT hr;
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        hr = CBaseFilter::Stop();
    }
    CAutoLock lock(&streamLock_, __FILE__, __LINE__);
    if (run_.active) {
        FinishFileLocked();
        for (RunStream& s : run_.streams)
            s.pin->stream = -1;
    }
    run_ = RunState{};
    sampleRun_ = false;
    return hr;
}

// ---- Filter: streaming ------------------------------------------------------------------------

HRESULT AviMuxFilter::ReceiveSample(AviMuxInputPin* pin, IMediaSample* sample)
{
    CAutoLock lock(&streamLock_, __FILE__, __LINE__);
    if (!run_.active || pin->stream < 0)
        return VFW_E_WRONG_STATE;
    RunStream& stream = run_.streams[static_cast<size_t>(pin->stream)];
    if (stream.ended)
        return VFW_E_SAMPLE_REJECTED_EOS;
    if (run_.refusing)
        return S_FALSE;
    if (FAILED(run_.reported))
        return run_.reported;

    BYTE* payload = nullptr;
    HRESULT hr = sample->GetPointer(&payload);
    LONG size = sample->GetActualDataLength();
    if (FAILED(hr) || size < 0 || size > sample->GetSize() || (!payload && size > 0))
        return E_INVALIDARG;

    if (run_.mode != INTERLEAVE_FULL)
        return DeliverChunkLocked(stream, sample, payload, size);
    if (!run_.file)
        return VFW_E_NOT_CONNECTED;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    hr = run_.file->Add(pin->stream, payload, static_cast<ULONG>(size), sample->IsSyncPoint() == S_OK,
                        timed ? &start : nullptr);
    return FileResultLocked(hr);
}

HRESULT AviMuxFilter::DeliverChunkLocked(const RunStream& stream, IMediaSample* sample, const BYTE* payload, LONG size)
{
    if (!output_.IsConnected())
        return VFW_E_NOT_CONNECTED;
    ComPtr<IMediaSample> out;
    HRESULT hr = output_.GetDeliveryBuffer(out.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE* p = nullptr;
    hr = out->GetPointer(&p);
    if (FAILED(hr) || !p)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    // The chunk header, the payload and the pad byte must all fit: the
    // writer reads the chunk from the start of the buffer.
    LONGLONG chunk = 8 + LONGLONG{size} + (size & 1);
    if (chunk > out->GetSize())
        return VFW_E_BUFFER_OVERFLOW;

    std::memcpy(p, &stream.chunkId, 4);
    p[4] = static_cast<BYTE>(size);
    p[5] = static_cast<BYTE>(size >> 8);
    p[6] = static_cast<BYTE>(size >> 16);
    p[7] = static_cast<BYTE>(size >> 24);
    if (size > 0)
        std::memcpy(p + 8, payload, static_cast<size_t>(size));
    if (size & 1)
        p[8 + size] = 0;
    out->SetActualDataLength(size);

    REFERENCE_TIME start = 0, stop = 0;
    hr = sample->GetTime(&start, &stop);
    if (hr == S_OK)
        out->SetTime(&start, &stop);
    else if (hr == VFW_S_NO_STOP_TIME)
        out->SetTime(&start, nullptr);
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaStop);
    out->SetSyncPoint(sample->IsSyncPoint() == S_OK ? TRUE : FALSE);
    out->SetDiscontinuity(sample->IsDiscontinuity() == S_OK ? TRUE : FALSE);
    return output_.Deliver(out.Get());
}

HRESULT AviMuxFilter::InputEnded(AviMuxInputPin* pin)
{
    CAutoLock lock(&streamLock_, __FILE__, __LINE__);
    if (!run_.active || pin->stream < 0)
        return VFW_E_WRONG_STATE;
    RunStream& stream = run_.streams[static_cast<size_t>(pin->stream)];
    if (stream.ended)
        return S_OK;
    stream.ended = true;
    if (run_.file)
        FileResultLocked(run_.file->EndStream(pin->stream));
    if (!AllEndedLocked() || run_.endOfStreamSent)
        return S_OK;
    run_.endOfStreamSent = true;
    if (run_.file)
        FinishFileLocked();
    if (output_.IsConnected())
        output_.DeliverEndOfStream();
    return S_OK;
}

// A file cannot take back what it holds, so only chunk samples are flushed
// downstream.
HRESULT AviMuxFilter::InputBeginFlush()
{
    if (!sampleRun_ || !output_.IsConnected())
        return S_OK;
    return output_.DeliverBeginFlush();
}

HRESULT AviMuxFilter::InputEndFlush(AviMuxInputPin* pin)
{
    {
        CAutoLock lock(&streamLock_, __FILE__, __LINE__);
        if (!run_.active || run_.mode == INTERLEAVE_FULL)
            return S_OK;
        if (pin->stream >= 0) {
            // The stream starts again and will end again.
            run_.streams[static_cast<size_t>(pin->stream)].ended = false;
            run_.endOfStreamSent = false;
        }
    }
    if (!output_.IsConnected())
        return S_OK;
    return output_.DeliverEndFlush();
}

HRESULT AviMuxFilter::FinishFileLocked()
{
    if (!run_.file || run_.file->Finished())
        return S_OK;
    HRESULT hr = run_.file->Finish();
    FileResultLocked(hr);
    return hr;
}

HRESULT AviMuxFilter::FileResultLocked(HRESULT hr)
{
    if (SUCCEEDED(hr))
        return hr;
    if (hr == STG_E_MEDIUMFULL && !run_.refusing) {
        run_.refusing = true;
        NotifyEvent(EC_ERRORABORT, STG_E_MEDIUMFULL, 0);
        return S_FALSE;
    }
    if (hr == STG_E_MEDIUMFULL)
        return S_FALSE;
    if (SUCCEEDED(run_.reported)) {
        run_.reported = hr;
        NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

bool AviMuxFilter::AllEndedLocked() const
{
    if (run_.streams.empty())
        return false;
    for (const RunStream& s : run_.streams)
        if (!s.ended)
            return false;
    return true;
}

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_registered = [] {
    TarnRegisterBuiltinClass(CLSID_AviDest, &CreateStockObject<AviMuxFilter>);
    return true;
}();

}  // namespace
