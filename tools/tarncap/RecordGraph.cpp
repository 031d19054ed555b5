#include "tools/tarncap/RecordGraph.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TarnCapture/IDiskBufferFilter.h"
#include "platform/com/Com.h"
#include "platform/stock/AviMux.h"
#include "platform/stock/FileWriter.h"
#include "platform/stock/ReplaySource.h"
#include "platform/stock/StockFilters.h"
#include "platform/stock/Tee.h"
#include "platform/win32/Unicode.h"

namespace tarncap {

// ---- Finished files ------------------------------------------------------------

STDMETHODIMP FileList::FileFinished(BSTR name)
{
    std::string text = name ? Narrow(name) : std::string();
    SysFreeString(name);
    std::lock_guard<std::mutex> hold(lock);
    names.push_back(std::move(text));
    return S_OK;
}

std::vector<std::string> FileList::TakeNew()
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> fresh(names.begin() + static_cast<std::ptrdiff_t>(taken), names.end());
    taken = names.size();
    return fresh;
}

std::vector<std::string> FileList::All() const
{
    std::lock_guard<std::mutex> hold(lock);
    return names;
}

// ---- Reading a written file back -----------------------------------------------

namespace {

// Exact reads at offsets of one open file; a read that the file cannot
// satisfy fails instead of giving short data.
class FileBytes {
public:
    explicit FileBytes(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st;
        if (fd_ >= 0 && fstat(fd_, &st) == 0)
            size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileBytes()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }

    bool Read(uint64_t offset, void* buffer, size_t length) const
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        auto* out = static_cast<unsigned char*>(buffer);
        while (length > 0) {
            ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool U32(uint64_t offset, uint32_t* value) const
    {
        unsigned char b[4];
        if (!Read(offset, b, 4))
            return false;
        *value = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

bool IsCode(const unsigned char* p, const char* code) { return std::memcmp(p, code, 4) == 0; }

struct StreamHead {
    char type[5] = {};
    uint32_t scale = 0, rate = 0;
    uint32_t avgBytesPerSec = 0;
    int64_t chunks = 0;
    int64_t bytes = 0;
};

// The stream number of a movi chunk id ("00dc", "01wb"...), or -1.
int StreamOfChunk(const unsigned char* id, size_t streams)
{
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
        return -1;
    const size_t n = static_cast<size_t>((id[0] - '0') * 10 + (id[1] - '0'));
    return n < streams ? static_cast<int>(n) : -1;
}

bool ReadStreamList(const FileBytes& file, uint64_t begin, uint64_t end, StreamHead* stream)
{
    for (uint64_t pos = begin; pos + 8 <= end;) {
        unsigned char head[8];
        if (!file.Read(pos, head, 8))
            return false;
        const uint64_t size = Le32(head + 4);
        if (pos + 8 + size > end)
            return false;
        if (IsCode(head, "strh") && size >= 36) {
            unsigned char body[36];
            if (!file.Read(pos + 8, body, sizeof(body)))
                return false;
            std::memcpy(stream->type, body, 4);
            stream->scale = Le32(body + 20);
            stream->rate = Le32(body + 24);
        } else if (IsCode(head, "strf") && std::strcmp(stream->type, "auds") == 0 && size >= 12) {
            if (!file.U32(pos + 8 + 8, &stream->avgBytesPerSec))
                return false;
        }
        pos += 8 + size + (size & 1);
    }
    return true;
}

}  // namespace

AviFileSummary ReadAviSummary(const std::string& path)
{
    AviFileSummary summary;
    summary.name = path;
    FileBytes file(path);
    if (!file.ok()) {
        summary.error = std::string("cannot open: ") + std::strerror(errno);
        return summary;
    }
    summary.bytes = file.size();
    unsigned char riff[12];
    if (!file.Read(0, riff, sizeof(riff)) || !IsCode(riff, "RIFF") || !IsCode(riff + 8, "AVI ")) {
        summary.error = "not a RIFF AVI file";
        return summary;
    }
    const uint64_t riffEnd = 8 + static_cast<uint64_t>(Le32(riff + 4));
    if (riffEnd > file.size()) {
        summary.error = "the file is shorter than its RIFF header says";
        return summary;
    }

    std::vector<StreamHead> streams;
    uint64_t moviBegin = 0, moviEnd = 0, indexBegin = 0, indexSize = 0;
    bool haveHeader = false, haveMovi = false, haveIndex = false;
    for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
        unsigned char head[12];
        if (!file.Read(pos, head, 8)) {
            summary.error = "a chunk header runs past the end";
            return summary;
        }
        const uint64_t size = Le32(head + 4);
        const uint64_t bodyEnd = pos + 8 + size;
        if (bodyEnd > riffEnd) {
            summary.error = "a chunk runs past the end of the RIFF";
            return summary;
        }
        if (IsCode(head, "LIST") && size >= 4 && file.Read(pos + 8, head + 8, 4)) {
            if (IsCode(head + 8, "hdrl")) {
                haveHeader = true;
                for (uint64_t sub = pos + 12; sub + 8 <= bodyEnd;) {
                    unsigned char part[12];
                    if (!file.Read(sub, part, 8))
                        break;
                    const uint64_t partSize = Le32(part + 4);
                    if (sub + 8 + partSize > bodyEnd) {
                        summary.error = "a header chunk runs past its list";
                        return summary;
                    }
                    if (IsCode(part, "LIST") && partSize >= 4 && file.Read(sub + 8, part + 8, 4) &&
                        IsCode(part + 8, "strl")) {
                        StreamHead stream;
                        if (!ReadStreamList(file, sub + 12, sub + 8 + partSize, &stream)) {
                            summary.error = "a stream header list is malformed";
                            return summary;
                        }
                        streams.push_back(stream);
                    }
                    sub += 8 + partSize + (partSize & 1);
                }
            } else if (IsCode(head + 8, "movi")) {
                haveMovi = true;
                moviBegin = pos + 12;
                moviEnd = bodyEnd;
            }
        } else if (IsCode(head, "idx1")) {
            haveIndex = true;
            indexBegin = pos + 8;
            indexSize = size;
        }
        pos = bodyEnd + (size & 1);
    }
    if (!haveHeader || !haveMovi) {
        summary.error = haveHeader ? "no movi list" : "no header list";
        return summary;
    }

    if (haveIndex) {
        // Read the index in blocks: a long file's index need not fit in memory.
        unsigned char block[16 * 4096];
        for (uint64_t done = 0; done + 16 <= indexSize;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(block), (indexSize - done) / 16 * 16));
            if (!file.Read(indexBegin + done, block, want)) {
                summary.error = "the index cannot be read";
                return summary;
            }
            for (size_t i = 0; i < want; i += 16) {
                const int n = StreamOfChunk(block + i, streams.size());
                if (n < 0)
                    continue;
                streams[static_cast<size_t>(n)].chunks += 1;
                streams[static_cast<size_t>(n)].bytes += Le32(block + i + 12);
            }
            done += want;
        }
    } else {
        for (uint64_t pos = moviBegin; pos + 8 <= moviEnd;) {
            unsigned char head[8];
            if (!file.Read(pos, head, 8))
                break;
            const uint64_t size = Le32(head + 4);
            if (IsCode(head, "LIST")) {  // a 'rec ' list: its chunks follow its type
                pos += 12;
                continue;
            }
            if (pos + 8 + size > moviEnd) {
                summary.error = "a movi chunk runs past its list";
                return summary;
            }
            const int n = StreamOfChunk(head, streams.size());
            if (n >= 0) {
                streams[static_cast<size_t>(n)].chunks += 1;
                streams[static_cast<size_t>(n)].bytes += static_cast<int64_t>(size);
            }
            pos += 8 + size + (size & 1);
        }
    }

    summary.streams = static_cast<int>(streams.size());
    for (const StreamHead& s : streams) {
        double seconds = 0;
        if (std::strcmp(s.type, "vids") == 0 || std::strcmp(s.type, "iavs") == 0) {
            summary.videoFrames += s.chunks;
            if (s.rate > 0)
                seconds = static_cast<double>(s.chunks) * s.scale / s.rate;
        } else if (std::strcmp(s.type, "auds") == 0) {
            summary.audioBytes += s.bytes;
            if (s.avgBytesPerSec > 0)
                seconds = static_cast<double>(s.bytes) / s.avgBytesPerSec;
        }
        summary.duration = std::max(summary.duration, seconds);
    }
    summary.readable = true;
    return summary;
}

WavFileInfo ReadWavFileInfo(const std::string& path)
{
    WavFileInfo summary;
    summary.name = path;
    FileBytes file(path);
    if (!file.ok()) {
        summary.error = std::string("cannot open: ") + std::strerror(errno);
        return summary;
    }
    summary.bytes = file.size();
    unsigned char riff[12];
    if (!file.Read(0, riff, sizeof(riff)) || !IsCode(riff, "RIFF") || !IsCode(riff + 8, "WAVE")) {
        summary.error = "not a RIFF WAVE file";
        return summary;
    }
    const uint64_t riffEnd = std::min<uint64_t>(8 + static_cast<uint64_t>(Le32(riff + 4)), file.size());
    bool haveFormat = false;
    for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
        unsigned char head[8];
        if (!file.Read(pos, head, 8))
            break;
        const uint64_t size = Le32(head + 4);
        if (IsCode(head, "fmt "))
            haveFormat = true;
        if (IsCode(head, "data")) {
            if (!haveFormat) {
                summary.error = "the data comes before the format";
                return summary;
            }
            if (pos + 8 + size > file.size()) {
                summary.error = "the data chunk runs past the end of the file";
                return summary;
            }
            summary.audioBytes = static_cast<int64_t>(size);
            summary.readable = true;
            return summary;
        }
        pos += 8 + size + (size & 1);
    }
    summary.error = "no data chunk";
    return summary;
}

// ---- The graph -----------------------------------------------------------------

namespace {

REFERENCE_TIME FrameTime(double fps) { return static_cast<REFERENCE_TIME>(std::llround(10000000.0 / fps)); }

std::string ReplayLoadError(HRESULT hr)
{
    if (hr == VFW_E_UNKNOWN_FILE_TYPE)
        return "not a file this replay source reads";
    if (hr == VFW_E_INVALID_FILE_FORMAT)
        return "the file is malformed";
    if (hr == VFW_E_UNSUPPORTED_STREAM)
        return "the file holds no stream that can be replayed";
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
        return "no such file";
    return DescribeResult(hr);
}

// The major type of the first type a pin offers (GUID_NULL when none).
GUID OfferedMajorType(IPin* pin)
{
    GUID major = GUID_NULL;
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types)
        return major;
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &type, &fetched) == S_OK && fetched == 1 && type) {
        major = type->majortype;
        if (type->pUnk)
            type->pUnk->Release();
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
    }
    return major;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

}  // namespace

RecordGraph::RecordGraph(const Options& options, const RecordSettings& settings) : options_(options), settings_(settings)
{
}

RecordGraph::~RecordGraph() { Close(); }

HRESULT RecordGraph::ConnectPins(IPin* out, IPin* in) { return graph_->builder()->ConnectDirect(out, in, nullptr); }

HRESULT RecordGraph::AddSources(std::string* reason)
{
    HRESULT hr;
    if (settings_.source == RecordSettings::Source::Replay) {
        const bool dv = EndsWith(settings_.replayFile, ".dv");
        ComPtr<IBaseFilter> source;
        hr = graph_->AddPlatformFilter(dv ? CLSID_TarnDvReplaySource : CLSID_TarnAviReplaySource, u"Replay", &source);
        if (FAILED(hr)) {
            *reason = "cannot create the replay source: " + DescribeResult(hr);
            return hr;
        }
        ComPtr<IReplaySource> replay = source.As<IReplaySource>();
        if (!replay) {
            *reason = "the replay source lacks its configuration interface";
            return E_NOINTERFACE;
        }
        hr = replay->Load(TarnFromUtf8(settings_.replayFile).c_str());
        if (FAILED(hr)) {
            *reason = "cannot replay " + settings_.replayFile + ": " + ReplayLoadError(hr);
            return hr;
        }
        if (settings_.framesGiven && FAILED(hr = replay->SetFrameLimit(settings_.frames))) {
            *reason = "cannot limit the replay: " + DescribeResult(hr);
            return hr;
        }
        if (settings_.durationGiven &&
            FAILED(hr = replay->SetDurationLimit(static_cast<REFERENCE_TIME>(std::llround(settings_.seconds * 1e7))))) {
            *reason = "cannot limit the replay: " + DescribeResult(hr);
            return hr;
        }
        if (settings_.realTime)
            replay->SetRealTime(TRUE);
        sources_.push_back(source);
        return S_OK;
    }

    // Test capture: the video source, and the audio source unless left out.
    const REFERENCE_TIME frameTime = FrameTime(settings_.fps);
    int64_t frames;
    if (settings_.framesGiven)
        frames = settings_.frames;
    else
        frames = std::max<int64_t>(1, std::llround((settings_.durationGiven ? settings_.seconds : kDefaultRecordSeconds) *
                                                   settings_.fps));
    // The audio lasts as long as the frames would at the nominal rate (not
    // the rounded frame time, which would cut the last audio samples).
    const double seconds = settings_.framesGiven ? static_cast<double>(frames) / settings_.fps
                                                 : (settings_.durationGiven ? settings_.seconds : kDefaultRecordSeconds);
    const REFERENCE_TIME audioDuration = static_cast<REFERENCE_TIME>(std::llround(seconds * 1e7));

    ComPtr<IBaseFilter> video;
    if (FAILED(hr = graph_->AddPlatformFilter(CLSID_TarnTestVideoSource, u"Test video", &video))) {
        *reason = "cannot create the test video source: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<ITestVideoSource> videoControl = video.As<ITestVideoSource>();
    if (!videoControl) {
        *reason = "the test video source lacks its configuration interface";
        return E_NOINTERFACE;
    }
    if (FAILED(hr = videoControl->SetFormat(&settings_.videoSubtype, settings_.width, settings_.height, frameTime)) ||
        FAILED(hr = videoControl->SetFrameLimit(frames)) || FAILED(hr = videoControl->SetRealTime(settings_.realTime))) {
        *reason = "the test video source refuses " + std::to_string(settings_.width) + "x" +
                  std::to_string(settings_.height) + ": " + DescribeResult(hr);
        return hr;
    }
    sources_.push_back(video);

    if (!settings_.audio)
        return S_OK;
    ComPtr<IBaseFilter> audio;
    if (FAILED(hr = graph_->AddPlatformFilter(CLSID_TarnTestAudioSource, u"Test audio", &audio))) {
        *reason = "cannot create the test audio source: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<ITestAudioSource> audioControl = audio.As<ITestAudioSource>();
    if (!audioControl) {
        *reason = "the test audio source lacks its configuration interface";
        return E_NOINTERFACE;
    }
    if (FAILED(hr = audioControl->SetFormat(settings_.audioRate, settings_.audioChannels, 16)) ||
        FAILED(hr = audioControl->SetDurationLimit(audioDuration)) ||
        FAILED(hr = audioControl->SetRealTime(settings_.realTime))) {
        *reason = "the test audio source refuses " + std::to_string(settings_.audioRate) + " Hz, " +
                  std::to_string(settings_.audioChannels) + " channels: " + DescribeResult(hr);
        return hr;
    }
    sources_.push_back(audio);
    return S_OK;
}

HRESULT RecordGraph::Build(std::string* reason)
{
    graph_ = std::make_unique<Graph>();
    if (!graph_->ok()) {
        *reason = "cannot create a filter graph: " + DescribeResult(graph_->error());
        return graph_->error();
    }
    HRESULT hr = AddSources(reason);
    if (FAILED(hr))
        return hr;

    if (FAILED(hr = graph_->AddPlatformFilter(CLSID_AviDest, u"AVI Mux", &mux_))) {
        *reason = "cannot create the AVI multiplexer: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IConfigInterleaving> interleaving = mux_.As<IConfigInterleaving>();
    if (!interleaving || FAILED(hr = interleaving->put_Mode(settings_.interleave))) {
        *reason = "the AVI multiplexer refuses the interleaving mode";
        return interleaving ? hr : E_NOINTERFACE;
    }

    // Every output of every source goes to an input of its own on the
    // multiplexer; the multiplexer numbers its streams in that order.
    for (const ComPtr<IBaseFilter>& source : sources_) {
        for (;;) {
            ComPtr<IPin> out = FindFreePin(source.Get(), PINDIR_OUTPUT);
            if (!out)
                break;
            if (FAILED(hr = BuildStream(out.Get(), reason)))
                return hr;
        }
    }
    if (!settings_.wavFile.empty()) {
        if (!wavTee_) {
            *reason = "--wav needs an audio stream, and the source has none";
            return VFW_E_NOT_FOUND;
        }
        ComPtr<IPin> teeOut = FindFreePin(wavTee_.Get(), PINDIR_OUTPUT);
        if (!teeOut) {
            *reason = "the tee has no free output for the WAV file";
            return VFW_E_NOT_FOUND;
        }
        if (FAILED(hr = AddWavBranch(teeOut.Get(), reason)))
            return hr;
    }

    if (FAILED(hr = graph_->AddModuleFilter(options_, CLSID_TarnAviWriter, u"TarnAviWriter", &writer_))) {
        *reason = "cannot create the AVI writer: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink = writer_.As<IFileSinkFilter>();
    ComPtr<ITarnGraphNotify> notify = writer_.As<ITarnGraphNotify>();
    writerControl_ = writer_.As<ITarnAviWriter>();
    if (!sink || !notify || !writerControl_) {
        *reason = "the AVI writer lacks its control interfaces";
        return E_NOINTERFACE;
    }
    if (FAILED(hr = sink->SetFileName(TarnFromUtf8(settings_.output).c_str(), nullptr))) {
        *reason = "the AVI writer refuses the file name " + settings_.output + ": " + DescribeResult(hr);
        return hr;
    }
    if (settings_.splitSize > 0 && FAILED(hr = writerControl_->SetMaxFileSize(settings_.splitSize))) {
        *reason = "the AVI writer refuses the split size: " + DescribeResult(hr);
        return hr;
    }
    if (FAILED(hr = notify->SetFileCallback(&files_))) {
        *reason = "the AVI writer refuses the file callback: " + DescribeResult(hr);
        return hr;
    }
    if (FAILED(hr = graph_->Connect(mux_.Get(), writer_.Get()))) {
        *reason = "cannot connect the AVI multiplexer to the writer: " + DescribeResult(hr);
        return hr;
    }
    return S_OK;
}

HRESULT RecordGraph::Insert(ComPtr<IBaseFilter> filter, ComPtr<IPin>* out, const char* what, std::string* reason)
{
    ComPtr<IPin> in = FindFreePin(filter.Get(), PINDIR_INPUT);
    if (!in) {
        *reason = std::string("the ") + what + " has no free input";
        return VFW_E_NOT_FOUND;
    }
    HRESULT hr = ConnectPins(out->Get(), in.Get());
    if (FAILED(hr)) {
        *reason = std::string("the ") + what + " does not take the stream: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IPin> next = FindFreePin(filter.Get(), PINDIR_OUTPUT);
    if (!next) {
        *reason = std::string("the ") + what + " has no output";
        return VFW_E_NOT_FOUND;
    }
    *out = next;
    inserted_.push_back(std::move(filter));
    return S_OK;
}

HRESULT RecordGraph::BuildStream(IPin* sourcePin, std::string* reason)
{
    const GUID major = OfferedMajorType(sourcePin);
    ComPtr<IPin> out(sourcePin);
    HRESULT hr;

    // The WAV file takes the first audio stream, from a tee in front of
    // everything that may hold the AVI branch back.
    if (major == MEDIATYPE_Audio && !settings_.wavFile.empty() && !wavTee_) {
        ComPtr<IBaseFilter> tee;
        if (FAILED(hr = graph_->AddPlatformFilter(CLSID_InfTee, u"Tee", &tee))) {
            *reason = "cannot create the tee: " + DescribeResult(hr);
            return hr;
        }
        if (FAILED(hr = Insert(tee, &out, "tee", reason)))
            return hr;
        wavTee_ = tee;
    }

    // The disk buffer sits right in front of the multiplexer, so that a
    // writer that falls behind is buffered on disk instead of stalling the
    // capture side.
    if (!settings_.diskBufferDir.empty()) {
        ComPtr<IBaseFilter> buffer;
        if (FAILED(hr = graph_->AddModuleFilter(options_, CLSID_DiskBuffer, u"Disk buffer", &buffer))) {
            *reason = "cannot create the disk buffer: " + DescribeResult(hr);
            return hr;
        }
        ComPtr<IDiskBufferFilter> control = buffer.As<IDiskBufferFilter>();
        if (!control) {
            *reason = "the disk buffer lacks its control interface";
            return E_NOINTERFACE;
        }
        // The filter's own defaults: 20 samples in memory, 8 ready, spill
        // level a third of the memory, hysteresis 1, automatic start.
        if (FAILED(hr = control->Configure(String(TarnFromUtf8(settings_.diskBufferDir)), 20, 8, -1, 1, false))) {
            *reason = "cannot buffer in " + settings_.diskBufferDir + ": " + DescribeResult(hr);
            return hr;
        }
        if (FAILED(hr = Insert(buffer, &out, "disk buffer", reason)))
            return hr;
    }

    ComPtr<IPin> in = FindFreePin(mux_.Get(), PINDIR_INPUT);
    if (!in) {
        *reason = "the AVI multiplexer has no free input";
        return VFW_E_NOT_FOUND;
    }
    if (FAILED(hr = ConnectPins(out.Get(), in.Get()))) {
        *reason = "the AVI multiplexer does not take a stream of the source: " + DescribeResult(hr);
        return hr;
    }
    return S_OK;
}

HRESULT RecordGraph::AddWavBranch(IPin* teeOut, std::string* reason)
{
    ComPtr<IBaseFilter> wave, writer;
    HRESULT hr = graph_->AddModuleFilter(options_, CLSID_TarnWave, u"Wave multiplexer", &wave);
    if (FAILED(hr)) {
        *reason = "cannot create the wave multiplexer: " + DescribeResult(hr);
        return hr;
    }
    if (FAILED(hr = graph_->AddPlatformFilter(CLSID_FileWriter, u"WAV file writer", &writer))) {
        *reason = "cannot create the file writer: " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IFileSinkFilter> sink = writer.As<IFileSinkFilter>();
    if (!sink) {
        *reason = "the file writer lacks IFileSinkFilter";
        return E_NOINTERFACE;
    }
    if (FAILED(hr = sink->SetFileName(TarnFromUtf8(settings_.wavFile).c_str(), nullptr))) {
        *reason = "the file writer refuses the file name " + settings_.wavFile + ": " + DescribeResult(hr);
        return hr;
    }
    ComPtr<IPin> out(teeOut);
    if (FAILED(hr = Insert(wave, &out, "wave multiplexer", reason)))
        return hr;
    ComPtr<IPin> in = FindFreePin(writer.Get(), PINDIR_INPUT);
    if (!in || FAILED(hr = ConnectPins(out.Get(), in.Get()))) {
        *reason = "cannot connect the wave multiplexer to the file writer: " + DescribeResult(in ? hr : VFW_E_NOT_FOUND);
        return in ? hr : VFW_E_NOT_FOUND;
    }
    inserted_.push_back(writer);
    return S_OK;
}

std::string RecordGraph::CurrentFileName() const
{
    // The writer's own naming: base.avi, then base-01.avi, base-02.avi...
    std::string base = settings_.output;
    if (EndsWith(base, ".avi"))
        base.resize(base.size() - 4);
    const size_t done = files_.All().size();
    if (done == 0)
        return base + ".avi";
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "-%02zu.avi", done);
    return base + suffix;
}

void RecordGraph::Poll(RecordProgress* progress)
{
    LONGLONG received = 0, written = 0;
    if (writerControl_)
        writerControl_->GetStatus(&received, &written);
    progress->received = received;
    progress->written = written;
    progress->currentFile = CurrentFileName();
    received_ = received;
}

HRESULT RecordGraph::Run(const std::function<void(const RecordProgress&)>& onTick, const volatile std::sig_atomic_t* interrupt,
                         std::string* reason)
{
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    HRESULT hr = graph_->Run();
    if (FAILED(hr)) {
        graph_->Stop();
        *reason = "cannot run the graph: " + DescribeResult(hr);
        return hr;
    }
    RecordProgress progress;
    HRESULT result = S_OK;
    for (;;) {
        LONG code = 0;
        LONG_PTR param = 0;
        hr = graph_->WaitForCompletion(250, &code, &param);
        if (FAILED(hr)) {
            *reason = "lost the graph's events: " + DescribeResult(hr);
            result = hr;
            break;
        }
        if (hr == S_OK) {
            if (code == EC_ERRORABORT) {
                result = static_cast<HRESULT>(param) != S_OK ? static_cast<HRESULT>(param) : E_FAIL;
                *reason = "a filter aborted the recording: " + DescribeResult(result);
            } else if (code == EC_USERABORT) {
                result = E_ABORT;
                *reason = "the recording was aborted";
            }
            break;
        }
        if (interrupt && *interrupt)
            break;  // an interrupted recording still ends its file properly
        progress.elapsed = seconds();
        Poll(&progress);
        if (onTick)
            onTick(progress);
    }
    // Stopping writes the WAV file's header: its failure fails the recording.
    const HRESULT stopped = graph_->Stop();
    elapsed_ = seconds();
    Poll(&progress);
    if (SUCCEEDED(result) && FAILED(stopped)) {
        result = stopped;
        *reason = settings_.wavFile.empty() ? "cannot stop the graph: " + DescribeResult(stopped)
                                            : "cannot finish " + settings_.wavFile + ": " + DescribeResult(stopped);
    }
    return result;
}

void RecordGraph::Close()
{
    // The writer finishes its last file at its last release: drop every
    // reference to it, ours and the graph's.
    writerControl_.Reset();
    writer_.Reset();
    mux_.Reset();
    wavTee_.Reset();
    inserted_.clear();
    sources_.clear();
    graph_.reset();
}

}  // namespace tarncap
