// The AVI multiplexer's full-interleaving byte stream. No lock of its own:
// the filter calls it with its stream lock held.
#include "platform/stock/AviMuxFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The first chunk starts at a multiple of this, and JUNK absorbs the slack, so the headers can be
// rewritten in place without moving any data.
constexpr ULONG kHeaderGranularity = 2048;
constexpr DWORD kAvifHasIndex = 0x10;
constexpr DWORD kAvifIsInterleaved = 0x100;
constexpr DWORD kAviifKeyFrame = 0x10;
// Set on an entry's size in a standard index chunk. It means the reverse of the idx1 flag above,
// which marks the key frames themselves.
constexpr DWORD kNotKeyFrame = 0x80000000u;
constexpr BYTE kIndexOfChunks = 1;  // AVI_INDEX_OF_CHUNKS
constexpr size_t kMaxSpareBuffers = 16;

DWORD Even(DWORD n) { return n + (n & 1); }

// Little-endian writers into a byte vector.
class Bytes {
public:
    // Borrows the vector and only appends to it, so the caller can read its size midway to see how
    // much has been laid out.
    explicit Bytes(std::vector<BYTE>* out) : out_(out) {}
    void U8(BYTE v) { out_->push_back(v); }
    void U16(WORD v)
    {
        U8(static_cast<BYTE>(v));
        U8(static_cast<BYTE>(v >> 8));
    }
    void U32(DWORD v)
    {
        U16(static_cast<WORD>(v));
        U16(static_cast<WORD>(v >> 16));
    }
    void U64(ULONGLONG v)
    {
        U32(static_cast<DWORD>(v));
        U32(static_cast<DWORD>(v >> 32));
    }
    void Code(const char (&fcc)[5]) { U32(MAKEFOURCC(fcc[0], fcc[1], fcc[2], fcc[3])); }
    void Raw(const BYTE* data, size_t size) { out_->insert(out_->end(), data, data + size); }
    void Zeros(size_t n) { out_->insert(out_->end(), n, 0); }

private:
    std::vector<BYTE>* out_;
};

WORD Clamp16(LONG v) { return static_cast<WORD>(std::clamp<LONG>(v, 0, 0x7FFF)); }

DWORD Clamp32(ULONGLONG v)
{
    return static_cast<DWORD>(std::min<ULONGLONG>(v, std::numeric_limits<DWORD>::max()));
}

}  // namespace

// Fixes the size of the header area for good, since chunk positions are counted from its end. It
// is summed from the same pieces BuildHeader writes, so the two must change together. With one
// 40-byte and one 18-byte strf: 88 + 124 + 102 = 314, plus 20 for the JUNK and movi list headers,
// rounds up to 2048.
AviMuxFile::AviMuxFile(std::vector<AviMuxStreamFormat> streams, IStream* out, ULONG writeSize, ULONG indexInterval,
                       ULONGLONG maxFileSize)
    : out_(out), writeSize_(writeSize), indexInterval_(indexInterval), maxFileSize_(maxFileSize)
{
    ULONGLONG headers = 12 + 12 + 8 + 56;
    for (size_t i = 0; i < streams.size(); ++i) {
        Stream s;
        // Must come before the move below, which empties the format that the id is derived from.
        s.chunkId = AviMuxChunkId(static_cast<int>(i), streams[i]);
        s.format = std::move(streams[i]);
        headers += 12 + 8 + 56 + 8 + Even(static_cast<DWORD>(s.format.strf.size()));
        streams_.push_back(std::move(s));
    }
    // Room for the JUNK and movi list headers, rounded up to whole blocks.
    ULONGLONG reserve = headers + 8 + 12;
    headerSize_ = static_cast<ULONG>((reserve + kHeaderGranularity - 1) / kHeaderGranularity * kHeaderGranularity);
    buffer_.resize(writeSize_);
    bufferStart_ = headerSize_;
}

// ---- Interleaving ---------------------------------------------------------

bool AviMuxFile::IsDue(int stream, REFERENCE_TIME start) const
{
    // Tells whether a chunk starting at this time may go out ahead of what the other streams hold
    // or may still send. It ignores the stream's own queue, so Add checks that first. Equal times
    // go to the lower stream number, the same tie rule as in Drain.
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (static_cast<int>(i) == stream)
            continue;
        const Stream& other = streams_[i];
        if (other.queue.empty()) {
            if (!other.ended)
                return false;  // it may still send something earlier
            continue;
        }
        REFERENCE_TIME head = other.queue.front().start;
        if (head < start || (head == start && static_cast<int>(i) < stream))
            return false;
    }
    return true;
}

// Writes queued chunks, earliest first, for as long as the choice is certain. An open stream with
// an empty queue stops it, because its next chunk could be earlier. Passing true, as Finish does,
// writes everything regardless.
void AviMuxFile::Drain(bool everything)
{
    for (;;) {
        int pick = -1;
        bool waiting = false;
        for (size_t i = 0; i < streams_.size(); ++i) {
            const Stream& s = streams_[i];
            if (s.queue.empty()) {
                waiting = waiting || !s.ended;
                continue;
            }
            // The strict comparison leaves a tie with the lower stream number.
            if (pick < 0 || s.queue.front().start < streams_[pick].queue.front().start)
                pick = static_cast<int>(i);
        }
        if (pick < 0)
            return;
        // Past the byte limit the earliest queued chunk goes out even though a silent stream might
        // still send an earlier one. This bounds memory at the price of strict time order.
        if (waiting && !everything && queuedBytes_ <= kAviMuxMaxQueuedBytes)
            return;
        Stream& s = streams_[pick];
        Pending chunk = std::move(s.queue.front());
        s.queue.pop_front();
        queuedBytes_ -= chunk.bytes.size();
        WriteChunk(pick, chunk.bytes.data(), static_cast<ULONG>(chunk.bytes.size()), chunk.key);
        // Keeps the vector's allocation for the next queued sample, up to a fixed number, so
        // steady queueing need not allocate each time.
        if (spare_.size() < kMaxSpareBuffers)
            spare_.push_back(std::move(chunk.bytes));
    }
}

// Writes the sample at once if it is next in time, otherwise queues a copy. Example with video as
// stream 0 and audio as stream 1: video at 0 waits because audio is empty; audio at 0 is queued,
// which lets video 0 out; video at 400000 is queued, which lets audio 0 out, and then waits for
// more audio.
HRESULT AviMuxFile::Add(int stream, const BYTE* payload, ULONG size, bool syncPoint, const REFERENCE_TIME* start)
{
    if (stream < 0 || static_cast<size_t>(stream) >= streams_.size() || (!payload && size > 0))
        return E_INVALIDARG;
    if (finished_ || streams_[stream].ended)
        return VFW_E_SAMPLE_REJECTED_EOS;
    HRESULT hr = Status();
    if (FAILED(hr))
        return hr;

    Stream& s = streams_[stream];
    // A sample without a start time is taken to follow the previous one of its stream directly.
    REFERENCE_TIME begin = start ? *start : s.nextStart;
    s.nextStart = begin + AviMuxChunkDuration(s.format, size);
    // Every audio chunk is a key frame: any one of them can start playback.
    bool key = syncPoint || s.format.kind == AviMuxStreamKind::Audio;

    // The empty queue is required to keep the stream's own order. Writing directly also saves
    // copying the payload into a queue buffer.
    if (s.queue.empty() && IsDue(stream, begin)) {
        WriteChunk(stream, payload, size, key);
    } else {
        Pending chunk;
        if (!spare_.empty()) {
            chunk.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        chunk.bytes.assign(payload, payload + size);
        chunk.start = begin;
        chunk.key = key;
        queuedBytes_ += size;
        s.queue.push_back(std::move(chunk));
    }
    Drain(false);
    return Status();
}

HRESULT AviMuxFile::EndStream(int stream)
{
    if (stream < 0 || static_cast<size_t>(stream) >= streams_.size())
        return E_INVALIDARG;
    if (finished_)
        return Status();
    // An ended stream with an empty queue no longer holds the others back, so the drain below may
    // release chunks that were waiting for it.
    streams_[stream].ended = true;
    Drain(false);
    return Status();
}

// ---- Layout ------------------------------------------------------------------

ULONGLONG AviMuxFile::ProjectedFileSize(int stream, ULONGLONG extra) const
{
    // Computes the size of the finished file if one more chunk of this stream were accepted: the
    // data so far, the chunk, the standard index chunks still owed and idx1 with one more entry. A
    // first 1000-byte chunk behind a 2048-byte header gives 2048 + 1008 + 40 + 24 = 3120.
    ULONGLONG indexChunks = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
        ULONGLONG entries = streams_[i].pendingIndex.size() + (static_cast<int>(i) == stream ? 1 : 0);
        if (entries > 0)
            indexChunks += 8 + 24 + 8 * entries;
    }
    ULONGLONG idx1 = 8 + 16 * (static_cast<ULONGLONG>(idx1_.size()) + 1);
    return MoviEnd() + extra + indexChunks + idx1;
}

// Appends one chunk and records it in both indexes. Since room for the closing indexes is checked
// before anything is written, Finish can still complete the file after the limit is hit.
HRESULT AviMuxFile::WriteChunk(int stream, const BYTE* payload, ULONG size, bool key)
{
    if (FAILED(failure_) || full_)
        return Status();
    // Computed in 64 bits so a huge size cannot wrap. The pad byte counts here but not in the
    // chunk's size field: 1001 bytes of payload take 1010 in the file and are recorded as 1001.
    ULONGLONG length = 8 + ULONGLONG{size} + (size & 1);
    if (ProjectedFileSize(stream, length) > maxFileSize_) {
        // The file stays whole: this chunk and every later one stay out.
        full_ = true;
        return Status();
    }
    Stream& s = streams_[stream];
    ULONGLONG position = MoviEnd();

    BYTE header[8];
    std::memcpy(header, &s.chunkId, 4);
    header[4] = static_cast<BYTE>(size);
    header[5] = static_cast<BYTE>(size >> 8);
    header[6] = static_cast<BYTE>(size >> 16);
    header[7] = static_cast<BYTE>(size >> 24);
    Append(header, sizeof(header));
    Append(payload, size);
    if (size & 1) {
        const BYTE pad = 0;
        Append(&pad, 1);
    }

    // The two indexes count differently. idx1 points at the chunk header, relative to the "movi"
    // code at headerSize_ - 4, so the first chunk has offset 4. The standard index points at the
    // payload, 8 bytes further on, and is kept as an absolute position until written.
    idx1_.push_back({s.chunkId, key ? kAviifKeyFrame : 0, static_cast<DWORD>(position - (headerSize_ - 4)), size});
    s.pendingIndex.push_back({position + 8, key ? size : (size | kNotKeyFrame)});
    ++s.chunks;
    s.maxPayload = std::max(s.maxPayload, size);
    s.payloadBytes += size;
    maxChunk_ = std::max(maxChunk_, size);
    if (s.pendingIndex.size() >= indexInterval_)
        WriteStandardIndex(stream);
    return Status();
}

// Writes the entries gathered since the stream's last index chunk and starts a new batch; with
// none pending it writes nothing. The index chunk itself enters neither idx1 nor the chunk counts.
void AviMuxFile::WriteStandardIndex(int stream)
{
    Stream& s = streams_[stream];
    if (s.pendingIndex.empty())
        return;
    // The base is the header of the first chunk covered, so 32-bit offsets suffice. With chunks of
    // 1000 bytes at 2048 and 3056, the base is 2048 and the entries hold 8 and 1016.
    const ULONGLONG base = s.pendingIndex.front().dataOffset - 8;
    const DWORD entries = static_cast<DWORD>(s.pendingIndex.size());
    std::vector<BYTE> chunk;
    chunk.reserve(32 + 8 * entries);
    Bytes out(&chunk);
    out.U32(MAKEFOURCC('i', 'x', '0' + stream / 10, '0' + stream % 10));
    out.U32(24 + 8 * entries);
    out.U16(2);  // wLongsPerEntry
    out.U8(0);   // bIndexSubType
    out.U8(kIndexOfChunks);
    out.U32(entries);
    out.U32(s.chunkId);
    out.U64(base);
    out.U32(0);  // reserved
    for (const StandardIndexEntry& e : s.pendingIndex) {
        out.U32(static_cast<DWORD>(e.dataOffset - base));
        out.U32(e.size);
    }
    s.pendingIndex.clear();
    Append(chunk.data(), chunk.size());
    // A reader may stop looking at a write once it meets an index chunk, so
    // nothing follows one in the same write.
    FlushBuffer();
}

// Builds the whole header area, exactly headerSize_ bytes. It runs at the first flush with
// provisional figures and again from Finish, where finished_ must already be set so that the
// recorded end positions are used.
std::vector<BYTE> AviMuxFile::BuildHeader() const
{
    const ULONGLONG moviEnd = finished_ ? moviEnd_ : MoviEnd();
    const ULONGLONG fileEnd = finished_ ? fileEnd_ : MoviEnd();

    const AviMuxStreamFormat* firstVideo = nullptr;
    const Stream* firstFrames = nullptr;
    ULONGLONG bytesPerSec = 0;
    for (const Stream& s : streams_) {
        if (s.format.kind == AviMuxStreamKind::Audio) {
            bytesPerSec += s.format.avgBytesPerSec;
            continue;
        }
        if (!firstFrames)
            firstFrames = &s;
        if (!firstVideo && s.format.kind == AviMuxStreamKind::Video)
            firstVideo = &s.format;
        // A peak estimate that assumes every frame is as large as the largest so far. Frame time
        // is in 100 ns units: 10000 bytes every 400000 units gives 250000 bytes per second.
        if (s.format.frameTime > 0)
            bytesPerSec += ULONGLONG{s.maxPayload} * 10000000 / static_cast<ULONGLONG>(s.format.frameTime);
    }
    const AviMuxStreamFormat* timing = firstVideo ? firstVideo : firstFrames ? &firstFrames->format : nullptr;

    std::vector<BYTE> header;
    header.reserve(headerSize_);
    Bytes out(&header);
    out.Code("RIFF");
    out.U32(static_cast<DWORD>(fileEnd - 8));
    out.Code("AVI ");

    DWORD hdrlSize = 4 + 8 + 56;
    for (const Stream& s : streams_)
        hdrlSize += 12 + 8 + 56 + 8 + Even(static_cast<DWORD>(s.format.strf.size()));
    out.Code("LIST");
    out.U32(hdrlSize);
    out.Code("hdrl");

    out.Code("avih");
    out.U32(56);
    out.U32(timing ? Clamp32(static_cast<ULONGLONG>(timing->frameTime / 10)) : 0);
    out.U32(Clamp32(bytesPerSec));
    out.U32(0);  // padding granularity
    out.U32(kAvifHasIndex | kAvifIsInterleaved);
    out.U32(firstFrames ? firstFrames->chunks : 0);
    out.U32(0);  // initial frames
    out.U32(static_cast<DWORD>(streams_.size()));
    out.U32(maxChunk_);
    out.U32(firstVideo ? static_cast<DWORD>(firstVideo->width) : 0);
    out.U32(firstVideo ? static_cast<DWORD>(firstVideo->height) : 0);
    out.Zeros(16);

    for (const Stream& s : streams_) {
        const AviMuxStreamFormat& f = s.format;
        DWORD strf = static_cast<DWORD>(f.strf.size());
        out.Code("LIST");
        out.U32(4 + 8 + 56 + 8 + Even(strf));
        out.Code("strl");

        out.Code("strh");
        out.U32(56);
        out.U32(f.fccType);
        out.U32(f.handler);
        out.U32(0);  // flags
        out.U16(0);  // priority
        out.U16(0);  // language
        out.U32(0);  // initial frames
        out.U32(f.scale);
        out.U32(f.rate);
        out.U32(0);  // start
        // Audio length is counted in blocks, not chunks: 4000 bytes with a block size of 4 give
        // 1000. The division relies on blockAlign being nonzero.
        if (f.kind == AviMuxStreamKind::Audio)
            out.U32(Clamp32(s.payloadBytes / f.blockAlign));
        else
            out.U32(s.chunks);
        out.U32(s.maxPayload);
        out.U32(0xFFFFFFFFu);  // quality: the default
        out.U32(f.sampleSize);
        out.U16(0);
        out.U16(0);
        out.U16(Clamp16(f.width));
        out.U16(Clamp16(f.height));

        out.Code("strf");
        out.U32(strf);
        out.Raw(f.strf.data(), f.strf.size());
        if (strf & 1)
            out.U8(0);
    }

    // JUNK fills the room up to the movi list header at R - 12.
    const size_t junk = headerSize_ - 12 - header.size() - 8;
    out.Code("JUNK");
    out.U32(static_cast<DWORD>(junk));
    out.Zeros(junk);
    out.Code("LIST");
    // The list size starts counting at the "movi" code, so an empty list has size 4. idx1 lies
    // behind moviEnd and is not included.
    out.U32(static_cast<DWORD>(moviEnd - (headerSize_ - 4)));
    out.Code("movi");
    return header;
}

// Completes the file, and on later calls only reports the status. The order matters: remaining
// chunks come before the last standard indexes, moviEnd_ is taken before idx1 is appended, and
// fileEnd_ after it.
HRESULT AviMuxFile::Finish()
{
    if (finished_)
        return Status();
    Drain(true);
    for (size_t i = 0; i < streams_.size(); ++i)
        WriteStandardIndex(static_cast<int>(i));

    moviEnd_ = MoviEnd();
    std::vector<BYTE> index;
    index.reserve(8 + 16 * idx1_.size());
    Bytes out(&index);
    out.Code("idx1");
    out.U32(static_cast<DWORD>(16 * idx1_.size()));
    for (const Idx1Entry& e : idx1_) {
        out.U32(e.id);
        out.U32(e.flags);
        out.U32(e.offset);
        out.U32(e.size);
    }
    Append(index.data(), index.size());
    FlushBuffer();
    fileEnd_ = MoviEnd();
    finished_ = true;

    std::vector<BYTE> header = BuildHeader();
    WriteAt(0, header.data(), header.size());

    for (Stream& s : streams_)
        s.queue.clear();
    queuedBytes_ = 0;
    spare_.clear();
    idx1_ = {};
    // Gives up the reference to the output stream. Add and EndStream check finished_ first, so
    // nothing is written after this.
    out_.Reset();
    return Status();
}

// A stream error outranks a full file. Both states persist once set, so every later call reports
// them.
HRESULT AviMuxFile::Status() const
{
    if (FAILED(failure_))
        return failure_;
    return full_ ? STG_E_MEDIUMFULL : S_OK;
}

// ---- Buffered writes ---------------------------------------------------------

void AviMuxFile::Append(const void* data, size_t size)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    // The buffer is flushed the moment it fills, so there is room on each pass and the loop
    // advances. With 4000-byte writes and an empty buffer, an 8-byte header and 10000-byte payload
    // cause two full writes and leave 2008 bytes buffered.
    while (size > 0) {
        size_t n = std::min(size, buffer_.size() - filled_);
        std::memcpy(buffer_.data() + filled_, p, n);
        filled_ += n;
        p += n;
        size -= n;
        if (filled_ == buffer_.size())
            FlushBuffer();
    }
}

void AviMuxFile::FlushBuffer()
{
    if (filled_ == 0)
        return;
    if (!headerWritten_) {
        // The headers as they stand, so the file is laid out from the start;
        // Finish writes them again with the final counts.
        headerWritten_ = true;
        std::vector<BYTE> header = BuildHeader();
        WriteAt(0, header.data(), header.size());
    }
    WriteAt(bufferStart_, buffer_.data(), filled_);
    // Advances by what was actually buffered, so after an early flush behind an index chunk the
    // next block starts right there and not at a multiple of the write size.
    bufferStart_ += filled_;
    filled_ = 0;
}

// Seeks to an absolute position each time, because header writes at offset 0 move the stream away
// from the data. The first failure is kept and turns later writes into no-ops; a short write
// counts as a full medium.
void AviMuxFile::WriteAt(ULONGLONG position, const BYTE* data, size_t size)
{
    if (FAILED(failure_) || !out_)
        return;
    LARGE_INTEGER move{};
    move.QuadPart = static_cast<LONGLONG>(position);
    HRESULT hr = out_->Seek(move, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        failure_ = hr;
        return;
    }
    // A stream that does not report the count wrote everything it was given.
    ULONG written = static_cast<ULONG>(size);
    hr = out_->Write(data, static_cast<ULONG>(size), &written);
    if (FAILED(hr))
        failure_ = hr;
    else if (written != size)
        failure_ = STG_E_MEDIUMFULL;
}
