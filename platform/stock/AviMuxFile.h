// The AVI multiplexer's full-interleaving output: one AVI file written as a
// byte stream through an IStream. It orders the chunks of all streams by
// time, lays out the file (headers, movi list, standard index chunks, idx1)
// and hands the bytes to the stream in blocks of a fixed size.
//
// File layout (offsets from the start; R is the header size, a multiple of
// 2048):
//   0       "RIFF" size "AVI "
//   12      "LIST" size "hdrl", "avih" (56 bytes), per stream a "strl" list
//           with "strh" (56 bytes) and "strf"
//           "JUNK" padding up to R - 12
//   R - 12  "LIST" size "movi"
//   R       the chunks in time order; after every `indexInterval` chunks of
//           stream NN (and for the rest at the end) an "ixNN" standard
//           index chunk: wLongsPerEntry 2, bIndexSubType 0, bIndexType 1,
//           nEntriesInUse, dwChunkId, qwBaseOffset (the header of the first
//           chunk it lists), then {offset of the chunk's data from the base,
//           payload size with bit 31 set unless the chunk is a key frame}
//   end     "idx1" with one entry a chunk: id, 0x10 for a key frame, offset
//           of the chunk header from the "movi" code, payload size
// The headers are written when the first block goes out and again, with the
// final counts and sizes, as the very last write.
//
// Time order: a chunk is written once every stream that has not ended has
// a chunk waiting, earliest start first (the lower stream on a tie). A
// stream that delivers nothing would hold every other one back for good, so
// once more than kAviMuxMaxQueuedBytes wait the earliest goes out anyway.
//
// Threads: the streaming threads of the inputs and the graph thread (Stop),
// always under the filter's stream lock; the object has no lock of its own.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/stock/AviMuxFormat.h"

constexpr ULONGLONG kAviMuxMaxQueuedBytes = 32ULL << 20;

class AviMuxFile {
public:
    AviMuxFile(std::vector<AviMuxStreamFormat> streams, IStream* out, ULONG writeSize, ULONG indexInterval,
               ULONGLONG maxFileSize);
    AviMuxFile(const AviMuxFile&) = delete;
    AviMuxFile& operator=(const AviMuxFile&) = delete;

    // One sample's payload for stream `stream`, starting at *start (null:
    // where the stream's previous chunk ended). S_OK; STG_E_MEDIUMFULL once
    // a chunk did not fit under the size limit (it and every later one are
    // dropped, the file stays whole); or the first failure of the IStream,
    // after which nothing more is written.
    HRESULT Add(int stream, const BYTE* payload, ULONG size, bool syncPoint, const REFERENCE_TIME* start);
    // The stream sends no more; chunks it held back may go out.
    HRESULT EndStream(int stream);
    // Writes what waits, the last index chunks, idx1 and the final headers.
    // Once only; later calls return the same result.
    HRESULT Finish();

    bool Finished() const { return finished_; }
    ULONG HeaderSize() const { return headerSize_; }

private:
    struct Pending {
        std::vector<BYTE> bytes;
        REFERENCE_TIME start = 0;
        bool key = false;
    };
    struct StandardIndexEntry {
        ULONGLONG dataOffset;  // file offset of the chunk's payload
        DWORD size;            // payload size, bit 31 for a non-key chunk
    };
    struct Stream {
        AviMuxStreamFormat format;
        FOURCC chunkId = 0;
        std::deque<Pending> queue;
        bool ended = false;
        REFERENCE_TIME nextStart = 0;
        ULONG chunks = 0;
        ULONG maxPayload = 0;
        ULONGLONG payloadBytes = 0;
        std::vector<StandardIndexEntry> pendingIndex;
    };
    struct Idx1Entry {
        DWORD id, flags, offset, size;
    };

    // Whether a chunk of `stream` starting at `start` is due now: nothing
    // another live stream may still send can come before it.
    bool IsDue(int stream, REFERENCE_TIME start) const;
    // Writes queued chunks as long as the earliest one is due.
    void Drain(bool everything);
    HRESULT WriteChunk(int stream, const BYTE* payload, ULONG size, bool key);
    void WriteStandardIndex(int stream);
    // Bytes the finished file would hold with `extra` more movi bytes for
    // `stream` (its index entry and its share of the index chunks counted).
    ULONGLONG ProjectedFileSize(int stream, ULONGLONG extra) const;

    ULONGLONG MoviEnd() const { return bufferStart_ + filled_; }
    void Append(const void* data, size_t size);
    void FlushBuffer();
    void WriteAt(ULONGLONG position, const BYTE* data, size_t size);
    std::vector<BYTE> BuildHeader() const;
    HRESULT Status() const;

    std::vector<Stream> streams_;
    ComPtr<IStream> out_;
    const ULONG writeSize_;
    const ULONG indexInterval_;
    const ULONGLONG maxFileSize_;
    ULONG headerSize_ = 0;

    std::vector<BYTE> buffer_;  // the block being filled, writeSize_ bytes
    ULONGLONG bufferStart_ = 0;  // its file offset
    size_t filled_ = 0;
    bool headerWritten_ = false;

    std::vector<Idx1Entry> idx1_;
    ULONG maxChunk_ = 0;
    ULONGLONG queuedBytes_ = 0;
    // Payload buffers of written chunks, kept for the next ones so the
    // streaming path does not allocate per sample.
    std::vector<std::vector<BYTE>> spare_;

    HRESULT failure_ = S_OK;
    bool full_ = false;
    bool finished_ = false;
    ULONGLONG moviEnd_ = 0;  // set by Finish
    ULONGLONG fileEnd_ = 0;
};
