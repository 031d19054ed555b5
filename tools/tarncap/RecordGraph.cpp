/*
 * Records a replayed, generated or dummy source into AVI files through a filter graph, and reads
 * finished AVI and WAV files back to measure them. Build creates the sources, leads each of their
 * outputs through optional queues, taps and disk buffers into the multiplexer, and connects the
 * file writer last; Run then drives the graph from its events until it completes, fails or is
 * interrupted, and Close releases it. Streaming threads leave levels, peaks, frames and file names
 * behind locks or atomics, and the host thread collects them in Poll. The two file readers depend
 * on nothing in the graph and need just a path.
 */
#include "tools/tarncap/RecordGraph.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "TarnCapture/IAVGrabber.h"
#include "TarnCapture/IAudioBuffer.h"
#include "TarnCapture/IDiskBufferFilter.h"
#include "TarnCapture/IDummySource.h"
#include "TarnCapture/ITarnSampleQueue.h"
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
    // The string is converted before it is freed, and both happen outside the lock. The callee
    // owns the name here, so a caller must not free it again.
    std::string text = name ? Narrow(name) : std::string();
    SysFreeString(name);
    std::lock_guard<std::mutex> hold(lock);
    // A null name is still recorded, as an empty string, because the number of entries matters
    // too: CurrentFileName derives the current suffix from it.
    names.push_back(std::move(text));
    return S_OK;
}

// Returns the names added since the previous call, with taken as the mark between old and new.
// With three names and taken at 1, the last two come back and taken becomes 3. Names must stay
// append-only, or the mark would point past the end or at the wrong entry.
std::vector<std::string> FileList::TakeNew()
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> fresh(names.begin() + static_cast<std::ptrdiff_t>(taken), names.end());
    taken = names.size();
    return fresh;
}

// Hands out a copy made under the lock, so the caller can walk it while a streaming thread
// appends. It leaves the mark of TakeNew alone.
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
    // A failed open leaves a negative descriptor, and the short circuit below then skips fstat. No
    // other system call runs in between, so the readers can still report errno from the open.
    explicit FileBytes(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st;
        // The size is taken once, so bytes appended to the file later stay out of reach. If fstat
        // fails the size stays 0 and a read of one byte or more is refused.
        if (fd_ >= 0 && fstat(fd_, &st) == 0)
            size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileBytes()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }

    bool Read(uint64_t offset, void* buffer, size_t length) const
    {
        // Compares against the remainder instead of adding offset and length, which could wrap. In
        // a file of 100 bytes, 8 bytes at offset 96 fail because 8 is more than the 4 that are
        // left.
        if (offset > size_ || length > size_ - offset)
            return false;
        auto* out = static_cast<unsigned char*>(buffer);
        while (length > 0) {
            // One pread may deliver less than was asked for, so the loop goes on behind the part
            // it got. End of file and errors both end it as a failure, and the buffer may then be
            // partly filled.
            ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
            if (n <= 0)
                return false;
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    // Assembles the value from little-endian bytes, independent of the host's byte order. On
    // failure *value keeps what it held.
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

// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. The bytes 10 27 00 00 give 0x2710, which is 10000. The caller
// guarantees four readable bytes.
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Four bytes are compared exactly, case and padding blanks included, so neither side needs a
// terminator within the chunk id.
bool IsCode(const unsigned char* p, const char* code) { return std::memcmp(p, code, 4) == 0; }

// What one stream header list tells about its stream, plus the totals that ReadAviSummary adds up
// later from the index or the movi list.
struct StreamHead {
    // Four characters are copied in and the fifth stays zero, which lets strcmp work on it. It is
    // an empty string until a strh chunk has been read.
    char type[5] = {};
    uint32_t scale = 0, rate = 0;
    uint32_t avgBytesPerSec = 0;
    int64_t chunks = 0;
    int64_t bytes = 0;
};

// The stream number of a movi chunk id ("00dc", "01wb"...), or -1.
int StreamOfChunk(const unsigned char* id, size_t streams)
{
    // Ids that do not begin with two digits, such as "rec " or "JUNK", belong to no stream.
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
        return -1;
    // With two streams "01wb" gives 1, with one stream it gives -1. The two letters after the
    // number are not looked at, so a palette change chunk counts for its stream like a frame.
    const size_t n = static_cast<size_t>((id[0] - '0') * 10 + (id[1] - '0'));
    return n < streams ? static_cast<int>(n) : -1;
}

// Walks the chunks of one strl list between begin and end and fills in the stream. It fails when a
// chunk would pass the end; fewer than 8 bytes left over at the end are ignored.
bool ReadStreamList(const FileBytes& file, uint64_t begin, uint64_t end, StreamHead* stream)
{
    for (uint64_t pos = begin; pos + 8 <= end;) {
        unsigned char head[8];
        if (!file.Read(pos, head, 8))
            return false;
        // Held in 64 bits so that adding the largest 32-bit size to a position cannot wrap past
        // the check that follows.
        const uint64_t size = Le32(head + 4);
        if (pos + 8 + size > end)
            return false;
        // The first 36 bytes hold the fields used here: the type at 0, the scale at 20 and the
        // rate at 24. A shorter strh is passed over and leaves the stream without a type.
        if (IsCode(head, "strh") && size >= 36) {
            unsigned char body[36];
            if (!file.Read(pos + 8, body, sizeof(body)))
                return false;
            std::memcpy(stream->type, body, 4);
            stream->scale = Le32(body + 20);
            stream->rate = Le32(body + 24);
        } else if (IsCode(head, "strf") && std::strcmp(stream->type, "auds") == 0 && size >= 12) {
            // The first 8 skips the chunk header, the second skips the format tag, channel count
            // and sample rate of the WAVEFORMATEX. The branch depends on the type, so the strh
            // chunk has to come before its strf.
            if (!file.U32(pos + 8 + 8, &stream->avgBytesPerSec))
                return false;
        }
        // RIFF chunks start at even offsets, and the pad byte is not part of the size: a body of 5
        // bytes takes 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return true;
}

}  // namespace

// Works in three passes: it finds the header, movi and index chunks, counts chunks and bytes for
// each stream, then turns the counts into frames and durations. On an error it returns early with
// readable not set and the reason in error, though the name and perhaps the file size are filled
// in already.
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
    // The 12 bytes are the RIFF id, the size and the form type. A file shorter than that gets the
    // same message as one of another kind.
    if (!file.Read(0, riff, sizeof(riff)) || !IsCode(riff, "RIFF") || !IsCode(riff + 8, "AVI ")) {
        summary.error = "not a RIFF AVI file";
        return summary;
    }
    // The size field leaves out its own 8-byte header, so a field of 1000 puts the end at 1008.
    // What follows that end, such as a further RIFF segment, is not read.
    const uint64_t riffEnd = 8 + static_cast<uint64_t>(Le32(riff + 4));
    if (riffEnd > file.size()) {
        summary.error = "the file is shorter than its RIFF header says";
        return summary;
    }

    std::vector<StreamHead> streams;
    uint64_t moviBegin = 0, moviEnd = 0, indexBegin = 0, indexSize = 0;
    bool haveHeader = false, haveMovi = false, haveIndex = false;
    for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
        // Eight bytes hold the id and size; the other four are filled with the list type when the
        // chunk turns out to be a LIST.
        unsigned char head[12];
        if (!file.Read(pos, head, 8)) {
            summary.error = "a chunk header runs past the end";
            return summary;
        }
        const uint64_t size = Le32(head + 4);
        const uint64_t bodyEnd = pos + 8 + size;
        // Since the RIFF end was checked against the file size, a chunk that passes here lies
        // wholly inside the file.
        if (bodyEnd > riffEnd) {
            summary.error = "a chunk runs past the end of the RIFF";
            return summary;
        }
        // The size of a LIST counts its four-byte type. Its children therefore begin 12 bytes
        // after its start, while its end is still 8 + size.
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
                    // Other header parts, such as the main AVI header, are stepped over; the frame
                    // counts come from the real chunks and not from what a header claims.
                    if (IsCode(part, "LIST") && partSize >= 4 && file.Read(sub + 8, part + 8, 4) &&
                        IsCode(part + 8, "strl")) {
                        StreamHead stream;
                        // The range starts behind the list type and ends with the list, so a
                        // damaged stream list cannot lead the walk into its neighbour.
                        if (!ReadStreamList(file, sub + 12, sub + 8 + partSize, &stream)) {
                            summary.error = "a stream header list is malformed";
                            return summary;
                        }
                        // The position in this vector is the stream number that chunk ids refer
                        // to. A list with an unknown type is kept as well, or the streams after it
                        // would be counted under wrong numbers.
                        streams.push_back(stream);
                    }
                    sub += 8 + partSize + (partSize & 1);
                }
            } else if (IsCode(head + 8, "movi")) {
                haveMovi = true;
                // The movi list is just noted here, because an index behind it can make walking it
                // needless.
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
    // When both lists are missing, the header is the one reported.
    if (!haveHeader || !haveMovi) {
        summary.error = haveHeader ? "no movi list" : "no header list";
        return summary;
    }

    if (haveIndex) {
        // Read the index in blocks: a long file's index need not fit in memory.
        unsigned char block[16 * 4096];
        // An index entry takes 16 bytes, and an incomplete one at the end is left out.
        for (uint64_t done = 0; done + 16 <= indexSize;) {
            // Rounded down to whole entries, so that none is split between two blocks. An index of
            // 100 bytes gives 96, after which the loop ends. The loop condition guarantees at
            // least one entry, so each round makes progress.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(block), (indexSize - done) / 16 * 16));
            if (!file.Read(indexBegin + done, block, want)) {
                summary.error = "the index cannot be read";
                return summary;
            }
            for (size_t i = 0; i < want; i += 16) {
                // An entry holds the chunk id, flags, offset and length, four bytes each. The
                // offset is not used, so it does not matter what position it is counted from.
                const int n = StreamOfChunk(block + i, streams.size());
                if (n < 0)
                    continue;
                streams[static_cast<size_t>(n)].chunks += 1;
                streams[static_cast<size_t>(n)].bytes += Le32(block + i + 12);
            }
            done += want;
        }
    } else {
        // Without an index the chunks themselves are counted, which reads a header for each of
        // them across the whole movi list.
        for (uint64_t pos = moviBegin; pos + 8 <= moviEnd;) {
            unsigned char head[8];
            if (!file.Read(pos, head, 8))
                break;
            const uint64_t size = Le32(head + 4);
            if (IsCode(head, "LIST")) {  // a 'rec ' list: its chunks follow its type
                // Steps over the list header and type alone, so the chunks inside are met as if
                // they lay directly in movi. The size of the list is not needed, as its end is
                // simply where the next chunk starts.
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
        // An interleaved DV stream carries picture and sound in one, and its chunks count as video
        // frames.
        if (std::strcmp(s.type, "vids") == 0 || std::strcmp(s.type, "iavs") == 0) {
            summary.videoFrames += s.chunks;
            // Rate divided by scale is the frame rate: 300 chunks at rate 30 and scale 1 last 10
            // seconds. A rate of zero leaves the duration at 0 instead of dividing by it.
            if (s.rate > 0)
                seconds = static_cast<double>(s.chunks) * s.scale / s.rate;
        } else if (std::strcmp(s.type, "auds") == 0) {
            // Audio is timed by its bytes, since a chunk may hold any amount of it: 352800 bytes
            // at 176400 a second are 2 seconds.
            summary.audioBytes += s.bytes;
            if (s.avgBytesPerSec > 0)
                seconds = static_cast<double>(s.bytes) / s.avgBytesPerSec;
        }
        // The file lasts as long as its longest stream, whereas frames and audio bytes are summed
        // over the streams.
        summary.duration = std::max(summary.duration, seconds);
    }
    summary.readable = true;
    return summary;
}

// Walks the chunks up to the first data chunk and takes its size as the amount of audio. The
// format chunk has to come first, but its content is not examined.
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
    // A RIFF size beyond the end of the file is cut to the file here, unlike in the AVI reader.
    // The data chunk is still held to the real file size below.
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
            // The size from the header, without pad byte or headers. Chunks after the data are not
            // visited.
            summary.audioBytes = static_cast<int64_t>(size);
            summary.readable = true;
            return summary;
        }
        // If a chunk claims to reach past the end, this step leaves the loop and the file is
        // reported as having no data chunk.
        pos += 8 + size + (size & 1);
    }
    summary.error = "no data chunk";
    return summary;
}

// ---- Taps ----------------------------------------------------------------------

// The host side of a COM callback object: one reference count, IUnknown only.
template <typename Interface>
class HostCallback : public Interface {
public:
    // Has to be virtual, because Release deletes through this base and the members of the derived
    // class must be destroyed too.
    virtual ~HostCallback() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // IUnknown is the one interface that can be asked for. A filter has to use the callback
        // pointer as it was given, since a query for the callback interface itself is refused.
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            // The pointer handed out is a reference of its own, which the caller releases.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Starts at 1 for whoever creates the object. That first reference is taken over with
    // ComPtr::Adopt; taking another one there would keep the object alive forever.
    std::atomic<ULONG> refs_{1};
};

// Keeps the level a sample queue reports for its stream.
class QueueWatch final : public HostCallback<ISampleQueueCallback> {
public:
    // The stream label is set once, before the queue knows the watch, and it travels with each
    // copy that Info makes.
    explicit QueueWatch(std::string stream) { info_.stream = std::move(stream); }

    // Streaming thread, the queue's receive lock held: only records.
    STDMETHODIMP QueueLevel(LONG bufferCount, LONG queuedCount) override
    {
        // The lock keeps the four values of one report together, so Info cannot pair a new level
        // with an old peak.
        std::lock_guard<std::mutex> hold(lock_);
        info_.buffers = bufferCount;
        info_.queued = queuedCount;
        info_.peakQueued = std::max(info_.peakQueued, queuedCount);
        // Counts the reports, one for each call.
        ++info_.samples;
        return S_OK;
    }
    // Host thread.
    QueueLevelInfo Info() const
    {
        // Returns a copy, so the queue's thread waits no longer than it takes to make one.
        std::lock_guard<std::mutex> hold(lock_);
        return info_;
    }

private:
    mutable std::mutex lock_;
    QueueLevelInfo info_;
};

// The peak of the audio the audio buffer copies out, for the level meter.
class LevelMeter final : public IAudioBufferCallback {
public:
    // There is no reference count on this callback: RecordGraph owns it through meter_, so the
    // filter that calls it must be gone before it is deleted. Close releases the graph first for
    // that reason.
    virtual ~LevelMeter() = default;

    // Host thread, before the graph runs.
    void Setup(const BYTE* buffer, DWORD size, WORD bitsPerSample)
    {
        // These fields are read on the streaming thread without a lock. They have to be set before
        // the buffer and callback are given to the filter, and must not change afterwards.
        buffer_ = buffer;
        size_ = size;
        bits_ = bitsPerSample;
    }

    // Streaming thread, after each copy into the buffer.
    STDMETHODIMP OnData(DWORD bytesCopied) override
    {
        // Limits the scan to the buffer that Setup was told about, whatever count is reported.
        const DWORD n = std::min(bytesCopied, size_);
        int peak = 0;
        if (bits_ == 16) {
            // A single byte left at the end is no whole sample and is skipped. Interleaved
            // channels are scanned together, so the result is the peak of the loudest one.
            for (DWORD i = 0; i + 1 < n; i += 2) {
                // The cast to 16 bits restores the sign: the bytes 00 80 become -32768. Its
                // negation still fits, because v is an int.
                const int v = static_cast<int16_t>(buffer_[i] | (buffer_[i + 1] << 8));
                peak = std::max(peak, v < 0 ? -v : v);
            }
        } else if (bits_ == 8) {
            // Samples of 8 bits are unsigned around 128. Multiplying by 256 puts them on the
            // 16-bit scale, so 0 gives 32768 and 255 gives 32512, and TakePeak can treat both
            // sizes alike.
            for (DWORD i = 0; i < n; ++i)
                peak = std::max(peak, std::abs((static_cast<int>(buffer_[i]) - 128) * 256));
        }
        // Raises the stored peak without a lock. When another thread changed it meanwhile, the
        // failed exchange reloads seen, and the loop ends once the value is stored or the one
        // there is at least as high.
        int seen = peak_.load();
        while (peak > seen && !peak_.compare_exchange_weak(seen, peak)) {
        }
        // Set after the peak, so a reader that sees the flag also finds the peak of that buffer.
        measured_ = true;
        return S_OK;
    }

    // Host thread: the peak since the last call, in dB of full scale;
    // false before any audio came.
    bool TakePeak(double* db)
    {
        // With other sample sizes OnData leaves the peak at 0, which would look like silence, so
        // no level is reported and *db stays as it was.
        if (!measured_.load() || (bits_ != 8 && bits_ != 16))
            return false;
        // Reading and clearing are one step, so a peak that arrives between two calls is counted
        // in one of them. A peak of 16384 is half of full scale and gives about -6.02 dB; silence
        // gives -200, as zero has no logarithm.
        const int peak = peak_.exchange(0);
        *db = peak > 0 ? 20.0 * std::log10(peak / 32768.0) : -200;
        return true;
    }

private:
    const BYTE* buffer_ = nullptr;  // owned by the audio buffer filter
    DWORD size_ = 0;
    WORD bits_ = 0;
    std::atomic<int> peak_{0};
    std::atomic<bool> measured_{false};
};

// Takes a frame every so many seconds of stream time from the AV grabber.
// The streaming thread only copies the frame; the host thread writes it.
class SnapshotTaker final : public HostCallback<IAVGrabberCallback> {
public:
    // The interval is kept in units of 100 nanoseconds, so 2.5 seconds become 25000000. It has to
    // come out above zero, because OnSample steps next_ forward by it until it passes the frame.
    SnapshotTaker(double everySeconds, std::string dir)
        : every_(static_cast<REFERENCE_TIME>(std::llround(everySeconds * 1e7))), dir_(std::move(dir))
    {
    }

    // Host thread, before the graph runs: how the frames are laid out.
    void Setup(const GUID& subtype, const BITMAPINFOHEADER& bitmap) { subtype_ = subtype, bitmap_ = bitmap; }

    // Streaming thread, inside the grabber's lock: copy a due frame.
    STDMETHODIMP OnSample(IMediaSample* sample) override
    {
        REFERENCE_TIME start = 0, stop = 0;
        // A sample without a time is passed over, and so is one that starts before the next due
        // time. The due time begins at 0, so the first frame at or after the stream's start is
        // taken. The result is S_OK in either case, as a snapshot must not disturb the recording.
        if (!sample || FAILED(sample->GetTime(&start, &stop)) || start < next_)
            return S_OK;
        // Keeps the due times on multiples of the interval and does not make up for missed ones.
        // At 2-second steps, a frame at 5 seconds with 2 seconds due moves the mark to 4 and then
        // 6, and one picture is taken.
        while (next_ <= start)
            next_ += every_;
        BYTE* data = nullptr;
        // The due time has moved on already, so a frame without usable data gives up its turn
        // instead of passing it to the next one.
        const LONG length = sample->GetActualDataLength();
        if (FAILED(sample->GetPointer(&data)) || !data || length <= 0)
            return S_OK;
        std::lock_guard<std::mutex> hold(lock_);
        // Bounds the memory held while the host thread is slow to write. Later frames are dropped
        // and counted, and those already waiting are kept.
        if (pending_.size() >= kMaxPending) {
            ++dropped_;
            return S_OK;
        }
        // The bytes are copied because the sample's buffer returns to its allocator and is filled
        // again after this call.
        pending_.emplace_back(data, data + length);
        return S_OK;
    }

    // Host thread: writes the frames copied since the last call.
    void WritePending()
    {
        // The waiting frames are swapped out under the lock and written without it, so a slow disk
        // does not hold up the streaming thread.
        std::vector<std::vector<BYTE>> frames;
        {
            std::lock_guard<std::mutex> hold(lock_);
            frames.swap(pending_);
        }
        for (const std::vector<BYTE>& frame : frames) {
            // Runs unlocked, since the layout is fixed by now and the counter belongs to this
            // thread. The lock is taken again just to record the outcome.
            const std::string name = Write(frame);
            std::lock_guard<std::mutex> hold(lock_);
            if (name.empty())
                ++dropped_;
            else
                written_.push_back(name);
        }
    }
    std::vector<std::string> Written() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return written_;
    }
    LONG Dropped() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return dropped_;
    }

    // Whether frames of this type can be written as pictures.
    static bool CanWrite(const GUID& subtype, const BITMAPINFOHEADER& bitmap)
    {
        // In YUY2 two neighbouring pixels share their colour values, so the conversion works in
        // pairs and needs an even width.
        if (subtype == MEDIASUBTYPE_YUY2)
            return bitmap.biWidth > 0 && bitmap.biWidth % 2 == 0 && bitmap.biHeight != 0;
        // Each Motion JPEG frame is stored as a picture of its own, so no size is needed to write
        // it.
        if (bitmap.biCompression == MAKEFOURCC('M', 'J', 'P', 'G'))
            return true;
        // Limited to the depths that need no palette, because the file built by Bmp has none. A
        // negative height is accepted and means rows from the top down.
        return bitmap.biCompression == BI_RGB && (bitmap.biBitCount == 24 || bitmap.biBitCount == 32) &&
               bitmap.biWidth > 0 && bitmap.biHeight != 0;
    }

private:
    // The number of copied frames that may wait between two calls of WritePending.
    static constexpr size_t kMaxPending = 8;

    // Appends the low bytes first, as the BMP headers need: the value 54 in four bytes becomes 36
    // 00 00 00.
    static void Put(std::vector<BYTE>& out, uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<BYTE>(value >> (8 * i)));
    }

    // A BMP file of rows bottom-up (or top-down with a negative height).
    static std::vector<BYTE> Bmp(LONG width, LONG height, WORD bits, const BYTE* rows, size_t rowsBytes)
    {
        // The headers take 14 + 40 = 54 bytes, which is also the offset of the pixels. The rows
        // must already be padded to multiples of four bytes, since they are appended unchanged.
        std::vector<BYTE> out;
        out.reserve(54 + rowsBytes);
        out.push_back('B');
        out.push_back('M');
        Put(out, static_cast<uint32_t>(54 + rowsBytes), 4);
        Put(out, 0, 4);
        Put(out, 54, 4);
        Put(out, 40, 4);
        Put(out, static_cast<uint32_t>(width), 4);
        // The conversion keeps the bits of a negative height: -480 is stored as FFFFFE20, which
        // readers take as rows from the top down.
        Put(out, static_cast<uint32_t>(height), 4);
        Put(out, 1, 2);
        Put(out, bits, 2);
        Put(out, BI_RGB, 4);
        Put(out, static_cast<uint32_t>(rowsBytes), 4);
        Put(out, 2835, 4);  // 72 dots an inch
        Put(out, 2835, 4);
        Put(out, 0, 4);
        Put(out, 0, 4);
        out.insert(out.end(), rows, rows + rowsBytes);
        return out;
    }

    // The picture file for one frame; empty when the frame is not whole.
    std::vector<BYTE> Picture(const std::vector<BYTE>& frame, const char** extension) const
    {
        const LONG width = bitmap_.biWidth;
        // Buffer sizes need the plain number of rows. The sign is used again just for RGB frames,
        // where it is passed on to the file.
        const LONG height = bitmap_.biHeight < 0 ? -bitmap_.biHeight : bitmap_.biHeight;
        *extension = ".bmp";
        if (bitmap_.biCompression == MAKEFOURCC('M', 'J', 'P', 'G')) {
            *extension = ".jpg";
            return frame;
        }
        if (subtype_ == MEDIASUBTYPE_YUY2) {
            // Top-down 4:2:2 to bottom-up BGR rows.
            const size_t in = static_cast<size_t>(width) * 2, outRow = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
            // A frame shorter than its format promises gives no picture, as the loops below would
            // read past its end. A row of YUY2 has two bytes for each pixel.
            if (frame.size() < in * height)
                return {};
            // Filled with zeros so that the padding at the end of each row has a defined value. At
            // a width of 2 the 6 bytes of colour are padded to 8.
            std::vector<BYTE> rows(outRow * height, 0);
            auto clamp = [](int v) { return static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : v); };
            for (LONG y = 0; y < height; ++y) {
                const BYTE* src = frame.data() + in * y;
                // The first source row goes to the end of the buffer, because the positive height
                // given to Bmp means rows from the bottom up.
                BYTE* dst = rows.data() + outRow * (height - 1 - y);
                for (LONG x = 0; x < width; x += 2, src += 4) {
                    // Four bytes hold two pixels in the order Y, U, Y, V. The colour parts are
                    // centred on 128.
                    const int u = src[1] - 128, v = src[3] - 128;
                    for (int k = 0; k < 2; ++k) {
                        // Integer conversion from video range, with factors scaled by 256 and 128
                        // added for rounding. With neutral colour, a Y of 235 gives (298 * 219 +
                        // 128) >> 8 = 255 and a Y of 16 gives 0. Values outside that range are
                        // caught by clamp.
                        const int c = 298 * (src[k * 2] - 16);
                        // The inner index selects the first or second pixel of the pair, and the
                        // three bytes are written in the order blue, green, red.
                        BYTE* px = dst + (x + k) * 3;
                        px[0] = clamp((c + 516 * u + 128) >> 8);
                        px[1] = clamp((c - 100 * u - 208 * v + 128) >> 8);
                        px[2] = clamp((c + 409 * v + 128) >> 8);
                    }
                }
            }
            return Bmp(width, height, 24, rows.data(), rows.size());
        }
        // The row length including padding: 3 pixels of 24 bits take 9 bytes and are padded to 12.
        const size_t row = (static_cast<size_t>(width) * bitmap_.biBitCount / 8 + 3) & ~size_t{3};
        if (frame.size() < row * height)
            return {};
        // The signed height goes into the file, so the rows can stay in the order they came in.
        // Bytes beyond the last row are left out.
        return Bmp(width, bitmap_.biHeight, bitmap_.biBitCount, frame.data(), row * height);
    }

    std::string Write(const std::vector<BYTE>& frame)
    {
        const char* extension = ".bmp";
        // Returns the path of the written file, or an empty string for an incomplete frame or a
        // failed write; WritePending counts both as dropped.
        const std::vector<BYTE> picture = Picture(frame, &extension);
        if (picture.empty())
            return std::string();
        char name[64];
        // The number is used up before the write, so a failed write leaves a gap in the names. An
        // incomplete frame has returned already and uses none. The fixed names mean that a later
        // run into the same directory overwrites these files.
        std::snprintf(name, sizeof(name), "snapshot-%04d%s", ++count_, extension);
        const std::string path = (std::filesystem::path(dir_) / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        // Closed before the stream is tested, because buffered data may reach the disk just now
        // and a full disk would otherwise go unnoticed.
        out.close();
        return out ? path : std::string();
    }

    const REFERENCE_TIME every_;
    const std::string dir_;
    GUID subtype_ = GUID_NULL;
    BITMAPINFOHEADER bitmap_ = {};
    REFERENCE_TIME next_ = 0;  // streaming thread only
    int count_ = 0;            // host thread only
    mutable std::mutex lock_;
    std::vector<std::vector<BYTE>> pending_;
    std::vector<std::string> written_;
    // Counts frames that found the waiting list full together with those that could not be
    // written.
    LONG dropped_ = 0;
};

// ---- The graph -----------------------------------------------------------------

namespace {

// The length of one frame in units of 100 nanoseconds: 25 frames a second give 400000 and 30 give
// 333333. The rate must not be zero. The rounding error grows with the number of frames, so total
// lengths are not computed from this.
REFERENCE_TIME FrameTime(double fps) { return static_cast<REFERENCE_TIME>(std::llround(10000000.0 / fps)); }

// Puts the load results a user is likely to meet into plain words and leaves the rest to
// DescribeResult.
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

// A media type this side owns (task memory, as the pins hand them out).
struct OwnedType {
    AM_MEDIA_TYPE mt = {};
    OwnedType() = default;
    // Two copies would free the same format block and release the same object twice.
    OwnedType(const OwnedType&) = delete;
    OwnedType& operator=(const OwnedType&) = delete;
    ~OwnedType() { Free(); }
    void Free()
    {
        if (mt.pUnk)
            mt.pUnk->Release();
        // Freeing a null block is allowed, so an empty type can be freed as well. The reset
        // afterwards makes a second Free harmless.
        CoTaskMemFree(mt.pbFormat);
        mt = AM_MEDIA_TYPE{};
    }
    // The bitmap header of a video type, or false.
    bool Bitmap(BITMAPINFOHEADER* bitmap) const
    {
        // The format size is checked before the bitmap header is read, so a block that is too
        // short is refused. The header is copied out and stays valid when the type is freed; on
        // failure *bitmap is not touched.
        if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
            std::memcpy(bitmap, mt.pbFormat + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof(*bitmap));
            return true;
        }
        if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
            std::memcpy(bitmap, mt.pbFormat + offsetof(VIDEOINFOHEADER2, bmiHeader), sizeof(*bitmap));
            return true;
        }
        return false;
    }
};

// The first type a pin offers (major type GUID_NULL when none).
void FirstOfferedType(IPin* pin, OwnedType* type)
{
    type->Free();
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())) || !types)
        return;
    AM_MEDIA_TYPE* first = nullptr;
    ULONG fetched = 0;
    // An enumerator without types does not return S_OK, and the result then stays empty.
    // BuildStream calls such an output just "stream".
    if (types->Next(1, &first, &fetched) == S_OK && fetched == 1 && first) {
        // A plain copy of the structure, which moves the format block and the object pointer to
        // type along with the duty to free them.
        type->mt = *first;
        CoTaskMemFree(first);  // the structure; its format block now belongs to type
    }
}

// The dummy source offers no frame rate and no image size, which the
// multiplexer needs; its pin takes any video type, so its stream is
// connected with this one, whole, at every step.
void MakeDummyType(LONG width, LONG height, REFERENCE_TIME frameTime, OwnedType* type)
{
    // If the allocation fails the type stays empty, and BuildStream recognises that by the missing
    // format block.
    type->Free();
    auto* info = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!info)
        return;
    std::memset(info, 0, sizeof(*info));
    // Rows are padded to four bytes: 322 pixels take 966 bytes and are padded to 968. At 320 by
    // 240 the image has 960 * 240 = 230400 bytes.
    const DWORD image = ((static_cast<DWORD>(width) * 3 + 3) & ~3u) * static_cast<DWORD>(height);
    info->rcSource = {0, 0, width, height};
    info->rcTarget = {0, 0, width, height};
    info->AvgTimePerFrame = frameTime;
    // Computed as a double and capped at the largest 32-bit value, so a big picture at a high rate
    // cannot wrap. At 320 by 240 and a frame time of 333333 it is about 55.3 million bits a
    // second.
    info->dwBitRate = static_cast<DWORD>(std::min<double>(image * 8.0 * 1e7 / frameTime, 4294967295.0));
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = width;
    info->bmiHeader.biHeight = height;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = 24;
    info->bmiHeader.biCompression = BI_RGB;
    info->bmiHeader.biSizeImage = image;
    type->mt.majortype = MEDIATYPE_Video;
    type->mt.subtype = MEDIASUBTYPE_RGB24;
    type->mt.bFixedSizeSamples = TRUE;
    type->mt.lSampleSize = image;
    type->mt.formattype = FORMAT_VideoInfo;
    type->mt.cbFormat = sizeof(VIDEOINFOHEADER);
    // The block came from CoTaskMemAlloc, as Free returns it with CoTaskMemFree.
    type->mt.pbFormat = reinterpret_cast<BYTE*>(info);
}

// Ignores the case of the text but not of the tail, which must be passed in lower case: "CLIP.DV"
// ends with ".dv".
bool EndsWith(const std::string& text, const std::string& tail)
{
    // Without this check the unsigned subtraction below would wrap for a short text.
    if (text.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

// The frames of the test capture or dummy source: a count, or the duration
// at the nominal rate; the audio lasts as long as those frames would.
int64_t TestFrames(const RecordSettings& s)
{
    // A given frame count takes precedence over a given duration, here and in TestSeconds.
    if (s.framesGiven)
        return s.frames;
    // At least one frame: 0.01 seconds at 25 frames a second round to 0 and are raised to 1, so
    // the source still delivers something.
    return std::max<int64_t>(1, std::llround((s.durationGiven ? s.seconds : kDefaultRecordSeconds) * s.fps));
}
double TestSeconds(const RecordSettings& s)
{
    // 100 frames at 25 a second give 4 seconds of audio, which keeps both streams equally long.
    if (s.framesGiven)
        return static_cast<double>(s.frames) / s.fps;
    return s.durationGiven ? s.seconds : kDefaultRecordSeconds;
}

}  // namespace

// Nothing that can fail happens here; the graph is created in Build, which can report an error.
RecordGraph::RecordGraph(const Options& options, const RecordSettings& settings) : options_(options), settings_(settings)
{
}

// Close may have run before. Everything it releases is then empty, and calling it again does no
// harm.
RecordGraph::~RecordGraph() { Close(); }

HRESULT RecordGraph::ConnectPins(IPin* out, IPin* in, const AM_MEDIA_TYPE* type)
{
    // Connects exactly these two pins without putting converters between them. A null type leaves
    // the choice to the pins.
    return graph_->builder()->ConnectDirect(out, in, type);
}

HRESULT RecordGraph::AddModule(REFCLSID clsid, const char16_t* name, const char* what, ComPtr<IBaseFilter>* filter,
                               std::string* reason)
{
    // The reason is written on failure alone, so callers can pass it on as it is.
    HRESULT hr = graph_->AddModuleFilter(options_, clsid, name, filter);
    if (FAILED(hr))
        *reason = std::string("cannot create the ") + what + ": " + DescribeResult(hr);
    return hr;
}

// Creates the sources and puts them into sources_ without connecting anything. The order matters,
// as Build numbers the streams by it: with a test or dummy source the video comes first and the
// audio second.
HRESULT RecordGraph::AddSources(std::string* reason)
{
    HRESULT hr;
    if (settings_.source == RecordSettings::Source::Replay) {
        // The kind of source is chosen by the file extension and not by the content; any name that
        // does not end in .dv goes to the AVI source.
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
        // The frame and duration limits are independent settings, and both are applied when both
        // are given.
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
        // The replay source supplies all streams by itself, so the test audio is not added to it.
        sources_.push_back(source);
        return S_OK;
    }

    const REFERENCE_TIME frameTime = FrameTime(settings_.fps);
    const int64_t frames = TestFrames(settings_);
    ComPtr<IBaseFilter> video;
    if (settings_.source == RecordSettings::Source::Dummy) {
        if (FAILED(hr = AddModule(CLSID_DummySource, u"Dummy source", "dummy source", &video, reason)))
            return hr;
        ComPtr<IDummySource> dummy = video.As<IDummySource>();
        if (!dummy || FAILED(hr = dummy->SetSize(settings_.width, settings_.height))) {
            *reason = "the dummy source does not take the frame size";
            return dummy ? hr : E_NOINTERFACE;
        }
        // The source is given no limit of its own. The count is kept for StartTaps, which lets
        // that many frames through the gate.
        dummyFrames_ = frames;
    } else {
        if (FAILED(hr = graph_->AddPlatformFilter(CLSID_TarnTestVideoSource, u"Test video", &video))) {
            *reason = "cannot create the test video source: " + DescribeResult(hr);
            return hr;
        }
        ComPtr<ITestVideoSource> videoControl = video.As<ITestVideoSource>();
        if (!videoControl) {
            *reason = "the test video source lacks its configuration interface";
            return E_NOINTERFACE;
        }
        // The calls stop at the first refusal, and hr then holds its result for the message.
        if (FAILED(hr = videoControl->SetFormat(&settings_.videoSubtype, settings_.width, settings_.height, frameTime)) ||
            FAILED(hr = videoControl->SetFrameLimit(frames)) ||
            FAILED(hr = videoControl->SetRealTime(settings_.realTime))) {
            *reason = "the test video source refuses " + std::to_string(settings_.width) + "x" +
                      std::to_string(settings_.height) + ": " + DescribeResult(hr);
            return hr;
        }
    }
    sources_.push_back(video);

    // The test audio goes with the dummy source as well as with the test video.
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
    // Rounded from the nominal rate, not from the rounded frame time, which
    // would cut the last audio samples.
    const REFERENCE_TIME audioDuration = static_cast<REFERENCE_TIME>(std::llround(TestSeconds(settings_) * 1e7));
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

// Works from the sources to the writer: sources, multiplexer, one chain for each output, the WAV
// branch, the writer and at last the taps. It returns at the first failure with the reason set;
// the pieces made so far stay in the members until Close or the destructor drops them.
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
    // The interleaving mode is set before a stream is connected to the multiplexer.
    ComPtr<IConfigInterleaving> interleaving = mux_.As<IConfigInterleaving>();
    if (!interleaving || FAILED(hr = interleaving->put_Mode(settings_.interleave))) {
        *reason = "the AVI multiplexer refuses the interleaving mode";
        return interleaving ? hr : E_NOINTERFACE;
    }

    // Every output of every source goes to an input of its own on the
    // multiplexer; the multiplexer numbers its streams in that order.
    for (const ComPtr<IBaseFilter>& source : sources_) {
        // Ends because a successful BuildStream has connected the pin it was given, so FindFreePin
        // comes to the next one or to none. A failure leaves the function at once.
        for (;;) {
            ComPtr<IPin> out = FindFreePin(source.Get(), PINDIR_OUTPUT);
            if (!out)
                break;
            if (FAILED(hr = BuildStream(out.Get(), reason)))
                return hr;
        }
    }
    // Handled after the loop, since the tee exists once an audio stream has been built.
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
    // The grabber is inserted with the first video stream, so its absence here means that there
    // was none.
    if (settings_.snapshotEvery > 0 && !snapshotFilter_) {
        *reason = "--snapshot-every needs a video stream, and the source has none";
        return VFW_E_NOT_FOUND;
    }

    if (FAILED(hr = AddModule(CLSID_TarnAviWriter, u"TarnAviWriter", "AVI writer", &writer_, reason)))
        return hr;
    ComPtr<IFileSinkFilter> sink = writer_.As<IFileSinkFilter>();
    ComPtr<ITarnGraphNotify> notify = writer_.As<ITarnGraphNotify>();
    writerControl_ = writer_.As<ITarnAviWriter>();
    if (!sink || !notify || !writerControl_) {
        *reason = "the AVI writer lacks its control interfaces";
        return E_NOINTERFACE;
    }
    // The name is set before the writer is connected to the multiplexer.
    if (FAILED(hr = sink->SetFileName(TarnFromUtf8(settings_.output).c_str(), nullptr))) {
        *reason = "the AVI writer refuses the file name " + settings_.output + ": " + DescribeResult(hr);
        return hr;
    }
    if (settings_.splitSize > 0 && FAILED(hr = writerControl_->SetMaxFileSize(settings_.splitSize))) {
        *reason = "the AVI writer refuses the split size: " + DescribeResult(hr);
        return hr;
    }
    // The writer keeps a pointer to a member of this object, so it must be released while the
    // object is still alive.
    if (FAILED(hr = notify->SetFileCallback(&files_))) {
        *reason = "the AVI writer refuses the file callback: " + DescribeResult(hr);
        return hr;
    }
    if (FAILED(hr = graph_->Connect(mux_.Get(), writer_.Get()))) {
        *reason = "cannot connect the AVI multiplexer to the writer: " + DescribeResult(hr);
        return hr;
    }
    // The WAV line is not among these, because AddWavBranch has moved it to wavChain_.
    for (std::string& chain : chains_)
        chain += " -> AVI multiplexer -> AVI writer";
    // Comes last because the taps ask their filters for connected types and buffer formats, which
    // exist once the pins are connected.
    return StartTaps(reason);
}

// Appends a filter to a chain. The pin in *out is the open end: it is connected to the filter's
// input and then replaced by the filter's output, so repeated calls build the chain step by step.
// On failure *out is left as it was.
HRESULT RecordGraph::Insert(ComPtr<IBaseFilter> filter, ComPtr<IPin>* out, const char* what, std::string* reason,
                            const AM_MEDIA_TYPE* type)
{
    ComPtr<IPin> in = FindFreePin(filter.Get(), PINDIR_INPUT);
    if (!in) {
        *reason = std::string("the ") + what + " has no free input";
        return VFW_E_NOT_FOUND;
    }
    HRESULT hr = ConnectPins(out->Get(), in.Get(), type);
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
    // The reference is kept so that the filter lives until Close, and the chain's description
    // grows by its name.
    inserted_.push_back(std::move(filter));
    if (!chains_.empty())
        chains_.back() += std::string(" -> ") + what;
    return S_OK;
}

// Leads one source output to the multiplexer. The order is grabber or audio buffer, sample queue,
// tee, disk buffer, with the optional ones left out; the dummy video has one more queue in front
// of the grabber. The open end in out passes from one Insert to the next.
HRESULT RecordGraph::BuildStream(IPin* sourcePin, std::string* reason)
{
    OwnedType offered;
    // The first type offered decides whether the stream is treated as video, audio or interleaved
    // DV. What the pins agree on later may be another type.
    FirstOfferedType(sourcePin, &offered);
    const GUID major = offered.mt.majortype;
    const bool video = major == MEDIATYPE_Video, audio = major == MEDIATYPE_Audio;
    const bool dummy = video && settings_.source == RecordSettings::Source::Dummy;
    OwnedType forced;  // the dummy's whole type, used at every connection of its stream
    if (dummy) {
        MakeDummyType(settings_.width, settings_.height, FrameTime(settings_.fps), &forced);
        if (!forced.mt.pbFormat) {
            *reason = "out of memory";
            return E_OUTOFMEMORY;
        }
    }
    // Null for all but the dummy video, so other streams negotiate their types freely.
    const AM_MEDIA_TYPE* type = dummy ? &forced.mt : nullptr;
    const char* source = settings_.source == RecordSettings::Source::Replay ? "replay source"
                         : dummy                                           ? "dummy source"
                         : video                                           ? "test video source"
                                                                           : "test audio source";
    chains_.push_back(std::string(video ? "video" : audio ? "audio" : major == MEDIATYPE_Interleaved ? "DV" : "stream") +
                      ": " + source);
    ComPtr<IPin> out(sourcePin);
    HRESULT hr;

    // The sample queue, so that a writer that falls behind never stalls the
    // source while buffers are free. The dummy source sizes its buffers by
    // what the pin behind it asks for, and the queue asks for whole frames.
    auto addQueue = [&](bool endsDummyStream) -> HRESULT {
        ComPtr<IBaseFilter> queue;
        HRESULT result = AddModule(CLSID_TarnSampleQueue, u"Sample queue", "sample queue", &queue, reason);
        if (FAILED(result))
            return result;
        ComPtr<ITarnSampleQueue> control = queue.As<ITarnSampleQueue>();
        if (!control) {
            *reason = "the sample queue lacks its control interface";
            return E_NOINTERFACE;
        }
        // The label is the part of the chain before the colon, so "video: dummy source" gives
        // "video". Adopt takes over the reference the new object starts with.
        ComPtr<QueueWatch> watch =
            ComPtr<QueueWatch>::Adopt(new QueueWatch(chains_.back().substr(0, chains_.back().find(':'))));
        // Set before the queue is connected, so it is in place when the first sample arrives.
        control->SetCallback(watch.Get());
        if (FAILED(result = Insert(queue, &out, "sample queue", reason, type)))
            return result;
        // The queue behind the gate is kept for Run, which ends the stream through it. It is left
        // out of the reported levels, so the dummy video appears there once.
        if (endsDummyStream)
            dummyQueue_ = queue;
        else
            queues_.push_back(watch);
        return S_OK;
    };
    if (dummy && FAILED(hr = addQueue(false)))
        return hr;

    // Taps next, close to the source, so that what they show is what was
    // captured. The AV grabber on the first video stream takes the
    // snapshots, and for the dummy source, which never ends by itself,
    // counts the frames: it lets exactly that many through.
    if (video && !snapshotFilter_ && (settings_.snapshotEvery > 0 || dummy)) {
        // The check is skipped for the dummy, whose forced type is RGB24 and can be written. It
        // happens before the grabber is created, so an unsuitable stream is refused with a clear
        // reason.
        BITMAPINFOHEADER bitmap = {};
        if (settings_.snapshotEvery > 0 && !dummy &&
            (!offered.Bitmap(&bitmap) || !SnapshotTaker::CanWrite(offered.mt.subtype, bitmap))) {
            *reason = "--snapshot-every takes RGB, YUY2 or MJPEG video, and this stream is none of them";
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        ComPtr<IBaseFilter> grabber;
        if (FAILED(hr = AddModule(CLSID_AVGrabber, u"AV grabber", "AV grabber", &grabber, reason)) ||
            FAILED(hr = Insert(grabber, &out, "AV grabber", reason, type)))
            return hr;
        // Noted after a successful insertion. Being set, it also keeps further video streams from
        // getting a grabber.
        snapshotFilter_ = grabber;
        if (dummy)
            dummyGate_ = grabber;
    }
    // The meter listens to the first audio stream; further ones pass without it.
    if (audio && settings_.levelMeter && !meterFilter_) {
        ComPtr<IBaseFilter> buffer;
        if (FAILED(hr = AddModule(CLSID_AudioBuffer, u"Audio buffer", "audio buffer", &buffer, reason)) ||
            FAILED(hr = Insert(buffer, &out, "audio buffer", reason)))
            return hr;
        meterFilter_ = buffer;
    }

    // Behind the dummy's gate, a second queue ends its stream once the gate
    // has let its frames through.
    if (dummy) {
        // The dummy video gets this queue even when the setting for sample queues is off, because
        // without it Run could not end the stream.
        if (FAILED(hr = addQueue(true)))
            return hr;
    } else if (settings_.sampleQueue && FAILED(hr = addQueue(false))) {
        return hr;
    }

    // The WAV file takes the first audio stream, from a tee behind the
    // queue, so that both branches are fed from the queue's thread.
    if (audio && !settings_.wavFile.empty() && !wavTee_) {
        ComPtr<IBaseFilter> tee;
        if (FAILED(hr = graph_->AddPlatformFilter(CLSID_InfTee, u"Tee", &tee))) {
            *reason = "cannot create the tee: " + DescribeResult(hr);
            return hr;
        }
        if (FAILED(hr = Insert(tee, &out, "tee", reason)))
            return hr;
        // Marks the first audio stream as the one for the WAV file. Build attaches the branch
        // later to a free output of this tee.
        wavTee_ = tee;
    }

    // The disk buffer sits right in front of the multiplexer, so that a
    // writer that falls behind is buffered on disk instead of in memory.
    if (!settings_.diskBufferDir.empty()) {
        // Each stream gets a disk buffer of its own, and all of them use the same directory.
        ComPtr<IBaseFilter> buffer;
        if (FAILED(hr = AddModule(CLSID_DiskBuffer, u"Disk buffer", "disk buffer", &buffer, reason)))
            return hr;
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
        if (FAILED(hr = Insert(buffer, &out, "disk buffer", reason, type)))
            return hr;
    }

    // Streams are connected one after another, so each takes the next free input and with it the
    // next stream number.
    ComPtr<IPin> in = FindFreePin(mux_.Get(), PINDIR_INPUT);
    if (!in) {
        *reason = "the AVI multiplexer has no free input";
        return VFW_E_NOT_FOUND;
    }
    if (FAILED(hr = ConnectPins(out.Get(), in.Get(), type))) {
        *reason = "the AVI multiplexer does not take a stream of the source: " + DescribeResult(hr);
        return hr;
    }
    return S_OK;
}

// Connects a free output of the tee through the wave multiplexer to a file writer. The AVI branch
// of the same tee is complete by then and is not touched.
HRESULT RecordGraph::AddWavBranch(IPin* teeOut, std::string* reason)
{
    ComPtr<IBaseFilter> wave, writer;
    HRESULT hr = AddModule(CLSID_TarnWave, u"Wave multiplexer", "wave multiplexer", &wave, reason);
    if (FAILED(hr))
        return hr;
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
    // Insert describes its filter on the last line of chains_, so a line for this branch is placed
    // there for the time being.
    chains_.push_back("WAV: tee");
    ComPtr<IPin> out(teeOut);
    if (FAILED(hr = Insert(wave, &out, "wave multiplexer", reason)))
        return hr;
    ComPtr<IPin> in = FindFreePin(writer.Get(), PINDIR_INPUT);
    if (!in || FAILED(hr = ConnectPins(out.Get(), in.Get()))) {
        *reason = "cannot connect the wave multiplexer to the file writer: " + DescribeResult(in ? hr : VFW_E_NOT_FOUND);
        return in ? hr : VFW_E_NOT_FOUND;
    }
    // The file writer ends the chain and has no output to continue from, so it is connected by
    // hand and kept here instead of going through Insert.
    inserted_.push_back(writer);
    chains_.back() += " -> file writer";
    // The chain lines of the AVI streams gain their ending in Build; this
    // one is complete, so keep it last and apart.
    std::string wavChain = std::move(chains_.back());
    chains_.pop_back();
    wavChain_ = std::move(wavChain);
    return S_OK;
}

// Gives the taps their buffers and callbacks before the graph runs. A meter that cannot be set up
// is dropped quietly, while a failing snapshot tap stops the build. The dummy's frame count is
// capped at 0xFFFFFFFE, because 0xFFFFFFFF is what other streams pass for a run without end.
HRESULT RecordGraph::StartTaps(std::string* reason)
{
    HRESULT hr;
    if (meterFilter_) {
        ComPtr<IAudioBuffer> control = meterFilter_.As<IAudioBuffer>();
        const WAVEFORMATEX* format = nullptr;
        DWORD size = 0;
        // Without a format or an allocator there is nothing to measure; the
        // recording goes on without the meter.
        if (control && SUCCEEDED(control->GetBufferFormat(&format, &size)) && format && size > 0) {
            meter_ = std::make_unique<LevelMeter>();
            BYTE* buffer = static_cast<BYTE*>(::operator new(size));  // the filter frees it
            // Set up before SetBuffer, as the filter can call the meter once it has it. If
            // SetBuffer fails the buffer still belongs to this function and is freed here.
            meter_->Setup(buffer, size, format->wBitsPerSample);
            if (FAILED(control->SetBuffer(meter_.get(), buffer, size))) {
                ::operator delete(buffer);
                meter_.reset();
            }
        }
    }
    if (snapshotFilter_) {
        ComPtr<IAVGrabber> control = snapshotFilter_.As<IAVGrabber>();
        if (!control) {
            *reason = "the AV grabber lacks its control interface";
            return E_NOINTERFACE;
        }
        if (settings_.snapshotEvery > 0) {
            // The type is taken from the finished connection and not from the source's first
            // offer, as the frames arrive in the form that was agreed on.
            OwnedType connected;
            BITMAPINFOHEADER bitmap = {};
            if (FAILED(hr = control->GetConnectionType(&connected.mt)) || !connected.Bitmap(&bitmap)) {
                *reason = "the AV grabber has no video type: " + DescribeResult(FAILED(hr) ? hr : E_UNEXPECTED);
                return FAILED(hr) ? hr : E_UNEXPECTED;
            }
            snapshots_ = ComPtr<SnapshotTaker>::Adopt(new SnapshotTaker(settings_.snapshotEvery, settings_.snapshotDir));
            // The layout is known before the callback is installed, so no frame can be copied
            // ahead of it.
            snapshots_->Setup(connected.mt.subtype, bitmap);
            control->SetCallback(snapshots_.Get());
        }
        // A run asked for before the graph runs starts with it. The dummy's
        // run is its frame count, and its end is told as an event; any other
        // stream runs through without end.
        if (dummyGate_)
            control->GrabFrames(static_cast<DWORD>(std::min<int64_t>(dummyFrames_, 0xFFFFFFFE)), TRUE);
        else
            control->GrabFrames(0xFFFFFFFF, FALSE);
    }
    return S_OK;
}

// One entry for each watched queue, in the order the streams were built. The watches outlive the
// graph, so the last levels can still be read after Close.
std::vector<QueueLevelInfo> RecordGraph::QueueLevels() const
{
    std::vector<QueueLevelInfo> levels;
    for (const ComPtr<QueueWatch>& watch : queues_)
        levels.push_back(watch->Info());
    return levels;
}

std::vector<std::string> RecordGraph::Snapshots() const
{
    return snapshots_ ? snapshots_->Written() : std::vector<std::string>();
}

// Zero when no snapshots were asked for; otherwise it includes pictures that could not be written.
LONG RecordGraph::SnapshotsDropped() const { return snapshots_ ? snapshots_->Dropped() : 0; }

std::string RecordGraph::CurrentFileName() const
{
    // The writer's own naming: base.avi, then base-01.avi, base-02.avi...
    std::string base = settings_.output;
    if (EndsWith(base, ".avi"))
        base.resize(base.size() - 4);
    // The number of finished files tells which one is being written: for rec.avi, none finished
    // gives rec.avi, one gives rec-01.avi, and a hundred give rec-100.avi, as the two digits are a
    // minimum.
    const size_t done = files_.All().size();
    if (done == 0)
        return base + ".avi";
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "-%02zu.avi", done);
    return base + suffix;
}

// Collects what the streaming side has left since the last call. It belongs on the host thread,
// because it also writes the waiting snapshots to disk and takes as long as that needs.
void RecordGraph::Poll(RecordProgress* progress)
{
    // Stay at zero when there is no writer to ask.
    LONGLONG received = 0, written = 0;
    if (writerControl_)
        writerControl_->GetStatus(&received, &written);
    progress->received = received;
    progress->written = written;
    progress->currentFile = CurrentFileName();
    // Reading the peak clears it, so each report covers the time since the one before. The short
    // circuit leaves peakDb unchanged when there is no meter.
    progress->haveLevel = meter_ && meter_->TakePeak(&progress->peakDb);
    received_ = received;
    if (snapshots_)
        snapshots_->WritePending();
}

// Needs a successful Build. It handles events on the calling thread, reports about four times a
// second, and stops the graph whichever way the loop ends.
HRESULT RecordGraph::Run(const std::function<void(const RecordProgress&)>& onTick, const volatile std::sig_atomic_t* interrupt,
                         std::string* reason)
{
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    HRESULT hr = graph_->Run();
    if (FAILED(hr)) {
        // Some filters may have started before another one refused, so the graph is stopped even
        // though it did not run.
        graph_->Stop();
        *reason = "cannot run the graph: " + DescribeResult(hr);
        return hr;
    }
    RecordProgress progress;
    HRESULT result = S_OK;
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (bool done = false; !done;) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Waits until the next tick is due. When that time has passed already the difference is
        // zero or negative, and the wait is raised to 1 millisecond.
        const LONG wait = static_cast<LONG>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now()).count()));
        hr = graph_->events()->GetEvent(&code, &p1, &p2, wait);
        if (SUCCEEDED(hr)) {
            // Each event received has to have its parameters freed. Using p1 afterwards is fine,
            // because for an abort it is a plain result code and not a pointer.
            graph_->events()->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) {
                done = true;
            } else if (code == EC_ERRORABORT) {
                // An abort that carries S_OK would otherwise pass for success, so it becomes
                // E_FAIL.
                result = static_cast<HRESULT>(p1) != S_OK ? static_cast<HRESULT>(p1) : E_FAIL;
                *reason = "a filter aborted the recording: " + DescribeResult(result);
                done = true;
            } else if (code == EC_USERABORT) {
                result = E_ABORT;
                *reason = "the recording was aborted";
                done = true;
            } else if (code == EC_AVGRABBER_RUN_COMPLETE && dummyQueue_) {
                // The dummy's frames are all through the gate: end its
                // stream behind the frames still queued.
                if (ComPtr<ITarnSampleQueue> queue = dummyQueue_.As<ITarnSampleQueue>())
                    queue->StopDelivery();
            }
        } else if (hr != E_ABORT) {
            *reason = "lost the graph's events: " + DescribeResult(hr);
            // E_ABORT from GetEvent just means that no event came in time. Any other failure ends
            // the loop, since completion could no longer be noticed.
            result = hr;
            break;
        }
        if (done)
            break;
        // Tested after each event or timeout, so an interrupt is noticed within about one tick.
        // The result stays S_OK.
        if (interrupt && *interrupt)
            break;  // an interrupted recording still ends its file properly
        if (std::chrono::steady_clock::now() >= nextTick) {
            // Added to the planned time and not to the present one, so a late tick does not shift
            // those that follow.
            nextTick += std::chrono::milliseconds(250);
            progress.elapsed = seconds();
            Poll(&progress);
            if (onTick)
                onTick(progress);
        }
    }
    // Stopping writes the WAV file's header: its failure fails the recording.
    const HRESULT stopped = graph_->Stop();
    // Taken after the stop, so the time for finishing the files is included.
    elapsed_ = seconds();
    // Picks up the last counts and frames that came after the final tick. The values are stored,
    // but onTick is not called again.
    Poll(&progress);
    // An earlier error keeps its place, because it is more likely the cause of a failing stop than
    // the other way round.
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
    // reference to it, ours and the graph's. The graph goes before the
    // callbacks that its filters hold plain pointers to.
    writerControl_.Reset();
    // The local references go first, so that releasing the graph below can be the last release for
    // each filter.
    writer_.Reset();
    mux_.Reset();
    wavTee_.Reset();
    meterFilter_.Reset();
    snapshotFilter_.Reset();
    dummyGate_.Reset();
    dummyQueue_.Reset();
    inserted_.clear();
    sources_.clear();
    // The filters still hold pointers to the meter and the file list until this point, so neither
    // may go before it.
    graph_.reset();
    // With the graph gone no further frame can arrive, so this writes whatever was still waiting.
    // The taker itself is kept, and Snapshots and SnapshotsDropped still answer afterwards.
    if (snapshots_)
        snapshots_->WritePending();
    meter_.reset();
}

}  // namespace tarncap
