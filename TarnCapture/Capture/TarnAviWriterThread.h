// TarnAviWriterThread: the AVI file object of the AVI writer.
//
// It turns streams made from media types and a sequence of RIFF chunks into a
// complete AVI file: it keeps the header state (main header, one stream record
// per stream, the idx1 entries), copies every chunk into one of two cache
// blocks, and lets a thread of its own (this object's Thread body) write each
// full block to the file, so the delivering thread waits for the disk only
// when both blocks are busy. With more than one stream, chunks pass through
// per-stream queues and are written in time order (the interleaver). At the
// end of a file the index goes into the cache, the thread writes the last
// block, builds the header into the reserved space at the start of the file
// and closes it. The same object then serves the next file of a split
// recording, keeping its streams, their queues and its cache blocks.
//
// Threads: the delivering thread (the upstream streaming thread, or the host's
// thread while a file is opened, split or closed) calls every public method;
// the writer thread runs only run() and what it calls. The caller serialises
// its own calls (the writer object's locks); this file takes no lock of its
// own. The two threads meet only at the block hand-over: auto-reset events
// (blockReady, blockWritten) whose signal persists until the other side has
// waited, and each block's done flag, which the writer thread sets only after
// it has zeroed or released the block.
//
// Lifecycle of one file: Open, ResetMainHeader, (AddStream, first file only),
// PrepareHeaderSpace, StartWriter, chunks (WriteChunk / QueueChunk /
// ParseIndex), optionally FlushQueues, Finish. If the writer thread was not
// started (or could not be made) the first hand-over starts it, and if that
// fails the delivering thread writes the block itself, so no wait is ever left
// without a thread to end it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "TarnCapture/Capture/AviLayout.h"
#include "core/File.h"
#include "core/String.h"
#include "core/Thread.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Types.h"

// Told of every failed file operation of the file object (the writer object
// turns it into EC_ERRORABORT). Called once per failed operation, on the
// thread that ran it: the delivering thread or the writer thread.
class IAviFileOwner {
public:
    virtual void OnFileError() = 0;

protected:
    ~IAviFileOwner() = default;
};

// A chunk waiting in its stream's queue for its time to come.
struct QueuedChunk {
    std::vector<BYTE> bytes;  // the chunk, header included, `length` bytes
    DWORD length = 0;         // even, header included (odd only for the rest of a cut audio chunk)
    REFERENCE_TIME start = 0;
    REFERENCE_TIME end = 0;
    LONGLONG position = 0;  // header position in the multiplexer's byte stream; 0 from samples
    bool key = false;
};

// One stream of the file, numbered by its place in the stream list.
struct AviStream {
    AviStreamHeader header{};
    LONGLONG frameDuration = 0;  // video: AvgTimePerFrame of a VideoInfo format
    REFERENCE_TIME clock = 0;    // end of the last chunk queued; runs on across files
    std::deque<QueuedChunk> queue;
    char name[avi::kStreamNameBytes] = {};
    std::vector<BYTE> format;  // strf body
    DWORD bytesPerSecond = 0;  // audio: nAvgBytesPerSec, never 0
    DWORD blockAlign = 0;      // audio: nBlockAlign, never 0
    ComPtr<IPin> upstreamPin;  // until the first sample refreshes the audio rate
};

class TarnAviWriterThread : public Thread {
public:
    // What the cache has done since the object was made, for tests and
    // benchmarks.
    struct CacheCounters {
        DWORD allocations;
        DWORD releases;
        DWORD directWrites;  // runs written by the delivering thread when no block could be had
    };

    static constexpr ULONGLONG kDefaultQueueLimit = 64ull << 20;

    // Host thread.
    TarnAviWriterThread();
    // Host thread. Finishes a file still open, stops the thread, closes the
    // events.
    ~TarnAviWriterThread() override;

    // Host or graph thread (or the delivering thread when splitting). Creates
    // the file (any file of that name is deleted first) and empties the
    // cache; its blocks, once allocated, are kept for every file of the
    // recording. A file still open is finished first. True when the file is
    // open.
    bool Open(const String& name, IAviFileOwner* owner);
    // Any caller thread.
    bool IsValid() const;

    // Graph or delivering thread: zero the main header for a new file.
    void ResetMainHeader();
    // Graph thread, before PrepareHeaderSpace of the first file. Adds one
    // stream made from an upstream connection type; false when the type is
    // refused (unknown, a format block shorter than its structure, a zero
    // rate, a frame time the header cannot hold). MPEG-2 PES is accepted without a stream. upstreamPin may be
    // null; a reference is kept until RefreshAudioRates.
    bool AddStream(const AM_MEDIA_TYPE& mediaType, IPin* upstreamPin);
    // Host thread at the close of a recording: drops every stream with its
    // queue, format and pin reference.
    void FreeStreams();
    // Graph or delivering thread, after the streams are known: reserves the
    // header space and moves the file position behind it.
    void PrepareHeaderSpace();
    // Graph or delivering thread, after PrepareHeaderSpace: starts the writer
    // thread at priority value 2. Same as start(2).
    bool StartWriter();

    // Streaming thread: writes one chunk (length counts the 8-byte header;
    // an odd length gets a zero pad byte). Dropped when the file is not open,
    // the stream does not exist or the length cannot be a chunk.
    void WriteChunk(DWORD stream, const BYTE* bytes, DWORD length, bool key, REFERENCE_TIME time);
    // Streaming thread: queues a copy of a chunk by time and writes every
    // queued chunk whose time has come. key is the sample path's mark
    // (false from the byte-stream parser, whose marks come from "ix00").
    void QueueChunk(DWORD stream, const BYTE* bytes, DWORD length, LONGLONG position, bool key = false);
    // Streaming thread: an index chunk of the multiplexer's byte stream, of
    // length bytes. "ix00" marks queued chunks as key frames and then writes
    // every queued chunk; anything else is ignored.
    void ParseIndex(const BYTE* bytes, DWORD length);
    // Host thread, at the end of a recording before Finish: writes every
    // queued chunk in time order (by end time; at equal end times the lower
    // stream first), with its key mark.
    void FlushQueues();
    // Streaming thread, for every sample: once per file and only with two
    // streams or more, takes each audio stream's rate from its upstream pin's
    // current connection type, then drops the pin references.
    void RefreshAudioRates();
    // Delivering or host thread: ends the file (audio tails, index, last
    // block, header, close). Returns when the file is closed and the writer
    // thread has ended.
    void Finish();

    // Streaming or host thread: the most bytes the queues hold before the
    // oldest queued chunks are written as if a silent stream had caught up.
    void SetQueueLimit(ULONGLONG bytes);

    // Accessors, for the writer object and tests (caller's thread).
    ULONGLONG moviBytes() const { return moviBytesValue.load(std::memory_order_relaxed); }
    bool dvFlag() const { return dvFlagValue; }
    DWORD streamCount() const { return static_cast<DWORD>(streams.size()); }
    const AviStream& stream(DWORD number) const { return *streams[number]; }
    const AviMainHeader& mainHeader() const { return mainHeaderValue; }
    DWORD headerReserve() const { return headerReserveValue; }
    DWORD sectorSize() const { return sectorSizeValue; }
    DWORD blockSize() const { return blockSizeValue.load(std::memory_order_relaxed); }
    // Size of the block being filled (0 when it has no memory).
    DWORD currentBlockSize() const { return blocks[currentBlock].size; }
    DWORD indexChunkSize() const { return indexChunkSizeValue; }
    size_t indexEntryCount() const { return index.size(); }
    REFERENCE_TIME lastTime() const { return lastTimeValue; }
    ULONGLONG queuedBytes() const { return queuedBytesValue; }
    CacheCounters cacheCounters() const;

protected:
    // Writer thread: writes each handed-over block until the last one.
    void run() override;

private:
    struct CacheBlock {
        BYTE* memory = nullptr;
        DWORD size = 0;
        DWORD used = 0;
        std::atomic<bool> done{false};  // set by the writer thread once the block may be reused
        bool last = false;
    };

    // Index entry plus bytes into the cache; length is the chunk's own
    // (possibly odd) length, the pad byte is added here.
    void CacheAppend(const BYTE* bytes, DWORD length, bool key);
    // Copies n bytes (zeros when src is null) into the cache, handing full
    // blocks to the writer thread in turn.
    void Place(const BYTE* src, size_t n);
    // Waits until the block last handed over has been written.
    void WaitWritten(const char* description);
    // Hands the current block to the writer thread and switches blocks.
    void HandOver(bool last);
    // Writes the block writingBlock; true when it was the last one. Runs on
    // the writer thread (or the delivering thread when there is none).
    bool WriteHandedBlock();
    void WriteDirect(const BYTE* src, size_t n);
    bool AllocateBlock(CacheBlock& block);
    void ReleaseBlock(CacheBlock& block);
    void WriteHeader();
    void ReportFileError();

    void WriteQueuedFront(DWORD stream);
    // The stream whose front chunk ends first (lowest number on ties), or -1.
    int EarliestFront() const;
    void ReleaseDue(REFERENCE_TIME newEnd);
    void EnforceQueueLimit();
    void WriteAudioTails();
    std::vector<BYTE> TakeSpareBuffer(size_t length);
    void KeepSpareBuffer(std::vector<BYTE>&& buffer);

    void ApplyStreamFieldsToMainHeader();
    DWORD RoundBlockSize(ULONGLONG wanted) const;

    File file;
    AviMainHeader mainHeaderValue{};
    bool dvFlagValue = false;
    std::atomic<ULONGLONG> moviBytesValue{0};
    DWORD indexChunkSizeValue = 0;
    REFERENCE_TIME lastTimeValue = 0;
    bool audioRefreshed = false;
    std::vector<IndexEntry> index;
    std::vector<std::unique_ptr<AviStream>> streams;

    CacheBlock blocks[2];
    int currentBlock = 0;
    int writingBlock = -1;
    DWORD sectorSizeValue = 512;
    DWORD headerReserveValue = 0;
    std::atomic<DWORD> blockSizeValue{65536};
    IAviFileOwner* owner = nullptr;  // plain: the owner owns this object
    HANDLE blockReady = nullptr;
    HANDLE blockWritten = nullptr;

    // Main header fields that come from the streams; reapplied to every file
    // of the recording, since each file's main header starts from zero.
    DWORD streamMicroSecPerFrame = 0;
    DWORD streamWidth = 0;
    DWORD streamHeight = 0;
    bool streamTrustChunkType = false;

    bool fileActive = false;      // from Open to the end of Finish
    bool headerPrepared = false;  // from PrepareHeaderSpace to the end of Finish
    DWORD preparedStreams = 0;    // streams the reserve was computed for
    ULONGLONG queueLimit = kDefaultQueueLimit;
    ULONGLONG queuedBytesValue = 0;
    std::vector<std::vector<BYTE>> spareBuffers;
    std::atomic<bool> stopRequested{false};
    std::atomic<DWORD> allocationCount{0};
    std::atomic<DWORD> releaseCount{0};
    std::atomic<DWORD> directWriteCount{0};
};
