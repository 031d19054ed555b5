// The recording graph of `tarncap record`: capture source(s) → AVI
// multiplexer → TarnAviWriter, the finished-file callback, and a small reader
// of the written files' headers for the summary.
//
// Threads: everything here runs on the host thread, except FileList's
// callback, which the writer calls on the upstream streaming thread at a
// split and on the host thread when the writer is released.
//
// Lock order: FileList::lock is a leaf (taken under the writer's locks).
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnCapture/ITarnAviWriter.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "tools/tarncap/Graph.h"
#include "tools/tarncap/Host.h"

namespace tarncap {

int RecordCommand(const Options& options);

// What one recording is made of, as the options chose it.
struct RecordSettings {
    std::string output = "out/take.avi";

    enum class Source { Test, Replay, Dummy };
    Source source = Source::Test;
    std::string replayFile;

    // How much material: a frame count, a duration, or (both false) the
    // default: a few seconds of test capture, or the whole replayed file.
    bool framesGiven = false;
    int64_t frames = 0;
    bool durationGiven = false;
    double seconds = 0;

    // Test sources.
    int width = 320, height = 240;
    double fps = 25;
    GUID videoSubtype = MEDIASUBTYPE_RGB24;
    bool audio = true;
    DWORD audioRate = 48000;
    WORD audioChannels = 2;
    bool realTime = false;

    LONGLONG splitSize = 0;  // 0: the writer's own limit
    InterleavingMode interleave = INTERLEAVE_CAPTURE;

    std::string diskBufferDir;  // empty: no disk buffer
    std::string wavFile;        // empty: no WAV branch

    bool sampleQueue = true;      // a sample queue behind every source
    bool levelMeter = false;      // the audio buffer, for the progress line
    double snapshotEvery = 0;     // seconds of stream time; 0: no snapshots
    std::string snapshotDir;
};

// The test capture's default length.
constexpr double kDefaultRecordSeconds = 4.0;

// Collects the names the writer reports, in order.
class FileList final : public IAviFileCallback {
public:
    virtual ~FileList() = default;

    // Streaming or host thread, with the writer's locks held: only records.
    STDMETHODIMP FileFinished(BSTR name) override;

    // Host thread: names reported since the last call.
    std::vector<std::string> TakeNew();
    // Host thread: every name reported so far.
    std::vector<std::string> All() const;

private:
    mutable std::mutex lock;
    std::vector<std::string> names;
    size_t taken = 0;
};

// What a written file's headers and index say.
struct AviFileSummary {
    std::string name;
    uint64_t bytes = 0;  // size on disk
    bool readable = false;
    std::string error;  // why not, when not
    int streams = 0;
    int64_t videoFrames = 0;  // chunks of video and interleaved DV streams
    int64_t audioBytes = 0;   // payload bytes of audio streams
    double duration = 0;      // seconds, the longest stream
};

// Host thread. Reads the RIFF headers, the stream headers and the index
// (or, without an index, the movi chunks) of an AVI file; never reads
// outside what the file holds.
AviFileSummary ReadAviSummary(const std::string& path);

// What a written WAV file's header says.
struct WavFileInfo {
    std::string name;
    uint64_t bytes = 0;
    bool readable = false;
    std::string error;
    int64_t audioBytes = 0;  // of the data chunk
};

// Host thread. Reads the RIFF WAVE header and finds the data chunk.
WavFileInfo ReadWavFileInfo(const std::string& path);

// Where a running recording stands.
struct RecordProgress {
    double elapsed = 0;  // seconds since Run
    LONGLONG received = 0;
    LONGLONG written = 0;
    std::string currentFile;
    bool haveLevel = false;
    double peakDb = -200;  // the audio's peak since the last tick, dB of full scale
};

// The level of one sample queue, as its callback reports it.
struct QueueLevelInfo {
    std::string stream;  // "video", "audio"...
    LONG buffers = 0;
    LONG queued = 0;
    LONG peakQueued = 0;
    LONGLONG samples = 0;
};

class QueueWatch;
class LevelMeter;
class SnapshotTaker;

class RecordGraph {
public:
    RecordGraph(const Options& options, const RecordSettings& settings);
    ~RecordGraph();
    RecordGraph(const RecordGraph&) = delete;
    RecordGraph& operator=(const RecordGraph&) = delete;

    // Host thread. Makes and connects the filters; on failure a one-line
    // reason in *reason.
    HRESULT Build(std::string* reason);

    // Host thread. Runs the graph until its streams end, a filter aborts, or
    // *interrupt becomes true; calls onTick about four times a second.
    // Then stops the graph. On failure a one-line reason in *reason.
    HRESULT Run(const std::function<void(const RecordProgress&)>& onTick, const volatile std::sig_atomic_t* interrupt,
                std::string* reason);

    // Host thread. Releases the writer and the graph, which ends the
    // recording: the writer finishes its last file and reports it.
    void Close();

    FileList& files() { return files_; }
    // Host thread: the sample queues' levels, one per stream.
    std::vector<QueueLevelInfo> QueueLevels() const;
    // Host thread: the snapshot files written so far, and those dropped
    // because the host fell behind.
    std::vector<std::string> Snapshots() const;
    LONG SnapshotsDropped() const;
    // Host thread, after Build: each stream's chain of filters, for --verbose.
    const std::vector<std::string>& Chains() const { return chains_; }
    const std::string& WavChain() const { return wavChain_; }
    LONGLONG bytesReceived() const { return received_; }
    double elapsed() const { return elapsed_; }

    // Host thread, after Run: the WAV file's summary (read once the graph
    // stopped, which writes its header).
    const std::string& wavFile() const { return settings_.wavFile; }

private:
    // One stream from a source pin to a multiplexer input, through the
    // filters the options ask for.
    HRESULT AddSources(std::string* reason);
    HRESULT BuildStream(IPin* sourcePin, std::string* reason);
    // Adds a filter and connects *out to its input; *out becomes its output.
    HRESULT Insert(ComPtr<IBaseFilter> filter, ComPtr<IPin>* out, const char* what, std::string* reason,
                   const AM_MEDIA_TYPE* type = nullptr);
    HRESULT AddModule(REFCLSID clsid, const char16_t* name, const char* what, ComPtr<IBaseFilter>* filter,
                      std::string* reason);
    HRESULT StartTaps(std::string* reason);
    HRESULT AddWavBranch(IPin* teeOut, std::string* reason);
    HRESULT ConnectPins(IPin* out, IPin* in, const AM_MEDIA_TYPE* type = nullptr);
    std::string CurrentFileName() const;
    void Poll(RecordProgress* progress);

    const Options& options_;
    RecordSettings settings_;
    FileList files_;  // outlives the writer, which keeps a plain pointer to it
    std::unique_ptr<Graph> graph_;
    std::vector<ComPtr<IBaseFilter>> sources_;
    std::vector<ComPtr<IBaseFilter>> inserted_;  // filters between the sources and the multiplexer
    ComPtr<IBaseFilter> wavTee_;                   // the tee whose second output feeds the WAV branch
    std::vector<std::string> chains_;
    std::string wavChain_;
    std::vector<ComPtr<QueueWatch>> queues_;
    ComPtr<IBaseFilter> meterFilter_;   // the audio buffer feeding the level meter
    std::unique_ptr<LevelMeter> meter_;  // outlives the audio buffer, which keeps a plain pointer
    ComPtr<IBaseFilter> snapshotFilter_;  // the AV grabber taking snapshots
    ComPtr<SnapshotTaker> snapshots_;
    ComPtr<IBaseFilter> dummyGate_;      // the AV grabber that counts the dummy source's frames
    ComPtr<IBaseFilter> dummyQueue_;     // the sample queue that ends the dummy's stream
    int64_t dummyFrames_ = 0;
    ComPtr<IBaseFilter> mux_;
    ComPtr<IBaseFilter> writer_;
    ComPtr<ITarnAviWriter> writerControl_;
    LONGLONG received_ = 0;
    double elapsed_ = 0;
};

}  // namespace tarncap
