// A rig for the AVI writer's tests: a stand-in AVI multiplexer upstream (one
// input pin per stream, each connected to a harness source with the stream's
// media type, IConfigInterleaving, and an output pin that delivers one chunk
// per sample or writes through the writer pin's IStream), a graph stand-in
// for events, and a callback that records every finished file.
//
//   AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
//   rig.Run();
//   rig.Push(avitest::MakeChunk("00dc", 6144), true);
//   rig.Close();                    // releases the writer: the file is done
//   tarntest::AviFile avi; avi.Load(dir / "take.avi", &error);
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriter.h"
#include "TarnCapture/Capture/TarnAviWriterFilter.h"
#include "tests/capture/AviTestMedia.h"
#include "tests/support/AviReader.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/TestSupport.h"

namespace aviwritertest {

// The stand-in multiplexer's input pin: takes any type its source offers.
class MuxInputPin : public CBaseInputPin {
public:
    MuxInputPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name)
        : CBaseInputPin(NAME("stand-in mux input"), filter, lock, nullptr, name)
    {
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};

// Its output pin: one chunk per sample, or bytes through the downstream
// pin's IStream.
class MuxOutputPin : public CBaseOutputPin {
public:
    MuxOutputPin(CBaseFilter* filter, CCritSec* lock)
        : CBaseOutputPin(NAME("stand-in mux output"), filter, lock, nullptr, u"AVI Out")
    {
    }
    LONG bufferSize = 1 << 20;

    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int i, CMediaType* pmt) override
    {
        if (i != 0)
            return VFW_S_NO_MORE_ITEMS;
        *pmt = tarntest::MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override
    {
        ALLOCATOR_PROPERTIES want{2, bufferSize, 1, 0}, actual{};
        return alloc->SetProperties(&want, &actual);
    }

    // Streaming side, on the caller's thread. actualLength < 0: the payload
    // length (the chunk less its header).
    HRESULT PushChunk(const std::vector<BYTE>& chunk, bool sync, LONG actualLength = -1)
    {
        ComPtr<IMediaSample> sample;
        HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(sample->GetSize()));
        std::memcpy(p, chunk.data(), n);
        sample->SetActualDataLength(actualLength >= 0 ? actualLength : static_cast<LONG>(chunk.size()) - 8);
        sample->SetSyncPoint(sync);
        return Deliver(sample.Get());
    }
    ComPtr<IStream> Stream()
    {
        ComPtr<IStream> stream;
        if (GetConnected())
            GetConnected()->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf()));
        return stream;
    }
};

class StandInMux : public CBaseFilter, public IConfigInterleaving {
public:
    explicit StandInMux(size_t inputCount)
        : CBaseFilter(NAME("stand-in mux"), nullptr, &lock, GUID_NULL), output(this, &lock)
    {
        for (size_t i = 0; i < inputCount; ++i) {
            names.push_back(u"Input " + std::u16string(1, static_cast<char16_t>(u'0' + i)));
            this->inputs.push_back(std::make_unique<MuxInputPin>(this, &lock, names.back().c_str()));
        }
    }
    ~StandInMux() override = default;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IConfigInterleaving && offerInterleaving)
            return GetInterface(static_cast<IConfigInterleaving*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // The inputs first, then the output, as a multiplexer enumerates them.
    int GetPinCount() override { return static_cast<int>(inputs.size()) + 1; }
    CBasePin* GetPin(int n) override
    {
        if (n >= 0 && n < static_cast<int>(inputs.size()))
            return inputs[static_cast<size_t>(n)].get();
        return n == static_cast<int>(inputs.size()) ? &output : nullptr;
    }

    STDMETHODIMP put_Mode(InterleavingMode m) override
    {
        mode = m;
        return S_OK;
    }
    STDMETHODIMP get_Mode(InterleavingMode* m) override
    {
        if (!m)
            return E_POINTER;
        *m = mode;
        return S_OK;
    }
    STDMETHODIMP put_Interleaving(const REFERENCE_TIME*, const REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Interleaving(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }

    CCritSec lock;
    std::vector<std::u16string> names;
    std::vector<std::unique_ptr<MuxInputPin>> inputs;
    MuxOutputPin output;
    InterleavingMode mode = INTERLEAVE_CAPTURE;
    bool offerInterleaving = true;
};

// Records each finished file's name, in order, and frees the BSTR.
class RecordingCallback : public IAviFileCallback {
public:
    STDMETHODIMP FileFinished(BSTR name) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        names.push_back(std::filesystem::path(std::u16string(name ? name : u"")));
        SysFreeString(name);
        return S_OK;
    }
    std::vector<std::filesystem::path> Names()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return names;
    }
    virtual ~RecordingCallback() = default;

private:
    std::mutex mutex;
    std::vector<std::filesystem::path> names;
};

// One writer behind a stand-in multiplexer. Streams: one harness source per
// type, connected to the multiplexer input of the same number; unconnected
// lists inputs left without a source.
class AviWriterRig {
public:
    AviWriterRig(const std::filesystem::path& file, const std::vector<avitest::OwnedType>& types,
                 InterleavingMode mode = INTERLEAVE_CAPTURE, size_t extraInputs = 0, bool connectWriter = true)
        : mux(new StandInMux(types.size() + extraInputs))
    {
        mux->AddRef();
        mux->mode = mode;
        HRESULT hr = S_OK;
        CUnknown* object = TarnAviWriter::CreateInstance(nullptr, &hr);
        EXPECT_EQ(hr, S_OK);
        writer = static_cast<TarnAviWriter*>(object);
        writer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
        identity->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
        writer->SetFileCallback(&callback);
        if (!file.empty()) {
            EXPECT_EQ(writer->SetFileName(file.u16string().c_str(), nullptr), S_OK);
        }
        mux->JoinFilterGraph(&graph, u"mux");
        filter->JoinFilterGraph(&graph, u"writer");
        for (size_t i = 0; i < types.size(); ++i) {
            auto* source = new tarntest::HarnessSource;
            source->AddRef();
            source->JoinFilterGraph(&graph, u"source");
            CMediaType mt(types[i].get());
            source->pin.offered = {mt};
            EXPECT_EQ(source->pin.Connect(mux->inputs[i].get(), &mt), S_OK);
            sources.push_back(source);
        }
        if (connectWriter) {
            EXPECT_EQ(mux->output.Connect(writer->Pin(), nullptr), S_OK);
        }
    }
    ~AviWriterRig() { Close(); }
    AviWriterRig(const AviWriterRig&) = delete;
    AviWriterRig& operator=(const AviWriterRig&) = delete;

    IPin* WriterPin() { return writer->Pin(); }
    // After a change to the multiplexer's buffer size.
    HRESULT ReconnectWriter()
    {
        tarntest::FilterHarness::Disconnect(&mux->output);
        return mux->output.Connect(writer->Pin(), nullptr);
    }
    HRESULT Pause() { return Each([](IBaseFilter* f) { return f->Pause(); }); }
    HRESULT Run() { return Each([](IBaseFilter* f) { return f->Run(0); }); }
    HRESULT Stop() { return Each([](IBaseFilter* f) { return f->Stop(); }); }
    HRESULT Push(const std::vector<BYTE>& chunk, bool sync = false, LONG actualLength = -1)
    {
        return mux->output.PushChunk(chunk, sync, actualLength);
    }
    // Seek then write, as a multiplexer in full mode does.
    HRESULT WriteAt(LONGLONG position, const BYTE* data, size_t count, ULONG* written = nullptr)
    {
        ComPtr<IStream> stream = mux->output.Stream();
        if (!stream)
            return E_NOINTERFACE;
        LARGE_INTEGER move;
        move.QuadPart = position;
        HRESULT hr = stream->Seek(move, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr))
            return hr;
        return stream->Write(data, static_cast<ULONG>(count), written);
    }
    HRESULT WriteAt(LONGLONG position, const std::vector<BYTE>& bytes)
    {
        return WriteAt(position, bytes.data(), bytes.size());
    }

    // Stops everything, takes the graph apart and releases the writer, which
    // finishes the recording.
    void Close()
    {
        if (!identity)
            return;
        Stop();
        tarntest::FilterHarness::Disconnect(&mux->output);
        for (auto& input : mux->inputs)
            tarntest::FilterHarness::Disconnect(input.get());
        for (tarntest::HarnessSource* source : sources) {
            source->JoinFilterGraph(nullptr, nullptr);
            source->Release();
        }
        sources.clear();
        mux->JoinFilterGraph(nullptr, nullptr);
        filter->JoinFilterGraph(nullptr, nullptr);
        filter.Reset();
        writer = nullptr;
        identity->Release();
        identity = nullptr;
        mux->Release();
        mux = nullptr;
    }

    tarntest::FakeGraph graph;
    StandInMux* mux;
    TarnAviWriter* writer = nullptr;
    IUnknown* identity = nullptr;
    ComPtr<IBaseFilter> filter;
    RecordingCallback callback;

private:
    template <typename F>
    HRESULT Each(F change)
    {
        // Downstream first, as a graph changes states.
        HRESULT first = change(filter.Get());
        HRESULT hr = change(static_cast<IBaseFilter*>(mux));
        if (SUCCEEDED(first))
            first = hr;
        for (tarntest::HarnessSource* source : sources) {
            hr = change(static_cast<IBaseFilter*>(source));
            if (SUCCEEDED(first))
                first = hr;
        }
        return first;
    }
    std::vector<tarntest::HarnessSource*> sources;
};

// ---- Reading files back ------------------------------------------------------

inline std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

struct Probed {
    int status = -1;
    std::string output;
    std::vector<std::string> types;
    std::vector<long> frames;  // per stream, packets read
};

// ffprobe's streams of a file: type and packet count each.
inline Probed Probe(const std::filesystem::path& path)
{
    Probed p;
    p.status = tarntest::RunCommand("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
                                    "-of csv=p=0 " +
                                        Quote(path) + " 2>&1",
                                    &p.output);
    std::istringstream lines(p.output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        p.types.push_back(line.substr(0, comma));
        try {
            p.frames.push_back(std::stol(line.substr(comma + 1)));
        } catch (...) {
            p.frames.push_back(-1);
        }
    }
    return p;
}

// The payloads of one stream's chunks, in file order.
inline std::vector<std::vector<uint8_t>> Payloads(const tarntest::AviFile& avi, int stream)
{
    std::vector<std::vector<uint8_t>> out;
    for (const tarntest::AviChunkInfo& c : avi.chunksOfStream(stream))
        out.push_back(avi.payload(c));
    return out;
}

}  // namespace aviwritertest
