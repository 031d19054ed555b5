// The AVI file object: file layout, two-block write cache with its writer
// thread, and the stream interleaver. See the header for the threads.
//
// Lock order: none; this file takes no lock. The caller serialises every
// public call, and the writer thread meets the caller only through the
// blockReady / blockWritten events and each block's atomic done flag.

#include "TarnCapture/Capture/TarnAviWriterThread.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/Waits.h"
#include "platform/dshow/Guids.h"
#include "platform/kit/MediaType.h"
#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Shell.h"

namespace {

constexpr DWORD kInitialBlockSize = 65536;
// Chunk ids carry the stream number in two decimal digits.
constexpr size_t kMaxStreams = 100;
// The largest chunk taken: its even length and eight times it must stay
// well inside 32-bit and address-space arithmetic.
constexpr DWORD kMaxChunkBytes = 0x7FFFFFF0u;
// Blocks grow to eight of the largest chunk, but no further than this.
constexpr ULONGLONG kMaxBlockSize = 256ull << 20;
// The header is built in memory; a format block that would make it larger is
// refused rather than reserving an absurd region.
constexpr ULONGLONG kMaxHeaderBytes = 64ull << 20;
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
constexpr size_t kMaxSpareBuffers = 16;

constexpr char kDvVideoName[] = "Tarnworks DV video stream";
constexpr char kVideoName[] = "Tarnworks video stream";
constexpr char kAudioName[] = "Tarnworks audio stream";
constexpr char kDvType1Name[] = "Tarnworks DV type 1 stream";

// The 50/60 bit of DVINFO's dwDVVAuxSrc: set for 50-field (PAL) systems.
constexpr DWORD kDv50FieldsBit = 0x200000;

DWORD EvenLength(DWORD length) { return length + (length & 1u); }

ULONGLONG RoundUp(ULONGLONG value, ULONGLONG unit) { return (value + unit - 1) / unit * unit; }

// True when the media type's format block holds at least size bytes.
bool FormatHolds(const AM_MEDIA_TYPE& mediaType, size_t size)
{
    return mediaType.pbFormat != nullptr && mediaType.cbFormat >= size;
}

template <typename T>
T ReadFormat(const AM_MEDIA_TYPE& mediaType)
{
    // Format blocks carry no alignment promise.
    T value;
    std::memcpy(&value, mediaType.pbFormat, sizeof(T));
    return value;
}

void SetName(char (&field)[avi::kStreamNameBytes], const char* text)
{
    std::memset(field, 0, sizeof(field));
    std::strncpy(field, text, sizeof(field) - 1);
}

DWORD ReadDword(const BYTE* p)
{
    DWORD value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// Writes the header records in order into a buffer of fixed size.
class HeaderWriter {
public:
    explicit HeaderWriter(std::vector<BYTE>& buffer) : out(buffer) {}
    void Dword(DWORD value) { Bytes(&value, sizeof(value)); }
    void Bytes(const void* data, size_t size)
    {
        if (size == 0)
            return;
        std::memcpy(out.data() + pos, data, size);
        pos += size;
    }
    void Seek(size_t offset) { pos = offset; }
    size_t Position() const { return pos; }

private:
    std::vector<BYTE>& out;
    size_t pos = 0;
};

}  // namespace

TarnAviWriterThread::TarnAviWriterThread()
{
    blockReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    blockWritten = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

TarnAviWriterThread::~TarnAviWriterThread()
{
    if (fileActive && file.IsValid())
        Finish();
    if (isRunning()) {
        // A thread started without a file to finish: nothing is in flight.
        stopRequested.store(true);
        SetEvent(blockReady);
    }
    waitForEnd(INFINITE);
    ReleaseBlock(blocks[0]);
    ReleaseBlock(blocks[1]);
    CloseHandle(blockReady);
    CloseHandle(blockWritten);
}

// ---- File ----------------------------------------------------------------

bool TarnAviWriterThread::Open(const String& name, IAviFileOwner* fileOwner)
{
    if (fileActive && file.IsValid())
        Finish();
    owner = fileOwner;
    DeleteFileW(name.c_str());

    WCHAR root[MAX_PATH] = {};
    size_t copied = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), copied, root);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (PathStripToRootW(root))
        GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
    // A root the volume query does not accept (a network path, a relative
    // name) leaves the size unknown; 512 is what disks have always offered.
    sectorSizeValue = bytesPerSector != 0 ? bytesPerSector : 512;

    try {
        file.Create(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, false, CREATE_ALWAYS,
                    FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_NORMAL);
    } catch (const File::Exception&) {
        ReportFileError();
    }

    // The blocks of the previous file of the recording are kept (zeroed), so
    // the next file does not pay for fresh memory again; nothing is in flight
    // since that file was finished. Blocks that are no whole number of this
    // volume's sectors go.
    for (CacheBlock& block : blocks) {
        if (block.memory != nullptr && block.size % sectorSizeValue != 0)
            ReleaseBlock(block);
        block.used = 0;
        block.last = false;
        block.done.store(false);
    }
    // Fill first the block that is still there (the last of the previous file).
    currentBlock = blocks[0].memory == nullptr && blocks[1].memory != nullptr ? 1 : 0;
    writingBlock = -1;
    blockSizeValue.store(RoundBlockSize(std::max<ULONGLONG>(kInitialBlockSize, blockSize())));
    index.clear();
    fileActive = true;
    headerPrepared = false;
    return file.IsValid();
}

bool TarnAviWriterThread::IsValid() const { return file.IsValid(); }

void TarnAviWriterThread::ReportFileError()
{
    if (owner)
        owner->OnFileError();
}

// ---- Header state ----------------------------------------------------------

void TarnAviWriterThread::ResetMainHeader()
{
    mainHeaderValue = AviMainHeader{};
    mainHeaderValue.paddingGranularity = 512;
    moviBytesValue.store(0);
}

void TarnAviWriterThread::ApplyStreamFieldsToMainHeader()
{
    mainHeaderValue.microSecPerFrame = streamMicroSecPerFrame;
    mainHeaderValue.width = streamWidth;
    mainHeaderValue.height = streamHeight;
    if (streamTrustChunkType)
        mainHeaderValue.flags |= avi::kTrustChunkType;
}

bool TarnAviWriterThread::AddStream(const AM_MEDIA_TYPE& mediaType, IPin* upstreamPin)
{
    dvFlagValue = false;
    // The reserve of a prepared file was sized for the streams it had.
    if (headerPrepared || streams.size() >= kMaxStreams)
        return false;

    auto added = std::make_unique<AviStream>();
    AviStream& s = *added;
    AviStreamHeader& h = s.header;
    h.handler = mediaType.subtype.Data1;
    bool setsMicroSecPerFrame = false;
    DWORD microSecPerFrame = 0;
    bool setsSize = false;
    bool dv = false;
    bool trustChunkType = false;

    if (mediaType.majortype == MEDIATYPE_Video && mediaType.formattype == FORMAT_VideoInfo) {
        if (!FormatHolds(mediaType, sizeof(VIDEOINFOHEADER)))
            return false;
        const auto info = ReadFormat<VIDEOINFOHEADER>(mediaType);
        // A negative frame time would run the stream's clock backwards; one
        // past 32 bits would be cut short in the stream header's scale.
        if (info.AvgTimePerFrame < 0 || info.AvgTimePerFrame > 0xFFFFFFFFLL)
            return false;
        bool dvsd = mediaType.subtype.Data1 == avi::kDvsd;
        h.type = avi::kVids;
        h.scale = static_cast<DWORD>(info.AvgTimePerFrame);
        h.rate = static_cast<DWORD>(kUnitsPerSecond);
        h.frameRight = info.bmiHeader.biWidth;
        h.frameBottom = info.bmiHeader.biHeight;
        const BYTE* bitmap = mediaType.pbFormat + offsetof(VIDEOINFOHEADER, bmiHeader);
        s.format.assign(bitmap, bitmap + sizeof(BITMAPINFOHEADER));
        s.frameDuration = info.AvgTimePerFrame;
        SetName(s.name, dvsd ? kDvVideoName : kVideoName);
        setsMicroSecPerFrame = true;
        microSecPerFrame = static_cast<DWORD>(info.AvgTimePerFrame / 10);
        setsSize = true;
        trustChunkType = dvsd;
        dv = dvsd;
    } else if (mediaType.majortype == MEDIATYPE_Video && mediaType.formattype == FORMAT_VideoInfo2) {
        if (!FormatHolds(mediaType, sizeof(VIDEOINFOHEADER2)))
            return false;
        const auto info = ReadFormat<VIDEOINFOHEADER2>(mediaType);
        if (info.AvgTimePerFrame <= 0)
            return false;
        double rate = static_cast<double>(kUnitsPerSecond) / static_cast<double>(info.AvgTimePerFrame);
        // Slower than one frame a second truncates to a rate of 0, which no
        // reader can use.
        if (rate < 1.0)
            return false;
        h.type = avi::kVids;
        h.scale = 1;
        h.rate = static_cast<DWORD>(rate);
        h.frameRight = info.bmiHeader.biWidth;
        h.frameBottom = info.bmiHeader.biHeight;
        setsSize = true;
    } else if (mediaType.majortype == MEDIATYPE_Audio) {
        if (!FormatHolds(mediaType, sizeof(WAVEFORMATEX)))
            return false;
        const auto wave = ReadFormat<WAVEFORMATEX>(mediaType);
        if (wave.nAvgBytesPerSec == 0 || wave.nBlockAlign == 0)
            return false;
        h.type = avi::kAuds;
        h.scale = wave.nBlockAlign;
        h.rate = wave.nAvgBytesPerSec;
        h.sampleSize = wave.nBlockAlign;
        s.format.assign(mediaType.pbFormat, mediaType.pbFormat + mediaType.cbFormat);
        s.bytesPerSecond = wave.nAvgBytesPerSec;
        s.blockAlign = wave.nBlockAlign;
        SetName(s.name, kAudioName);
    } else if (mediaType.majortype == MEDIATYPE_Interleaved) {
        if (!FormatHolds(mediaType, sizeof(DVINFO)))
            return false;
        const auto dvInfo = ReadFormat<DVINFO>(mediaType);
        h.type = avi::kIavs;
        h.scale = (dvInfo.dwDVVAuxSrc & kDv50FieldsBit) ? 400000 : 330000;
        h.rate = static_cast<DWORD>(kUnitsPerSecond);
        s.format.assign(mediaType.pbFormat, mediaType.pbFormat + mediaType.cbFormat);
        SetName(s.name, kDvType1Name);
        setsMicroSecPerFrame = true;
        microSecPerFrame = h.scale / 10;
        dv = true;
    } else if (mediaType.majortype == MEDIATYPE_MPEG2_PES) {
        return true;
    } else {
        return false;
    }

    ULONGLONG headerBytes = avi::kHeaderFixedBytes + avi::kHeaderTrailerBytes;
    for (const auto& existing : streams)
        headerBytes += avi::kStreamListFixedBytes + existing->format.size();
    headerBytes += avi::kStreamListFixedBytes + s.format.size();
    if (headerBytes > kMaxHeaderBytes)
        return false;

    s.upstreamPin = upstreamPin;
    streams.push_back(std::move(added));
    if (setsMicroSecPerFrame)
        streamMicroSecPerFrame = microSecPerFrame;
    if (setsSize) {
        streamWidth = static_cast<DWORD>(h.frameRight);
        streamHeight = static_cast<DWORD>(h.frameBottom);
    }
    streamTrustChunkType = streamTrustChunkType || trustChunkType;
    dvFlagValue = dv;
    ApplyStreamFieldsToMainHeader();
    return true;
}

void TarnAviWriterThread::FreeStreams()
{
    streams.clear();
    queuedBytesValue = 0;
    spareBuffers.clear();
    streamMicroSecPerFrame = 0;
    streamWidth = 0;
    streamHeight = 0;
    streamTrustChunkType = false;
    dvFlagValue = false;
}

void TarnAviWriterThread::PrepareHeaderSpace()
{
    ULONGLONG n = streams.size();
    ULONGLONG reserve = (n + 1) / 2 * 2048;
    reserve -= reserve % sectorSizeValue;
    ULONGLONG needed = avi::kHeaderFixedBytes + avi::kHeaderTrailerBytes;
    for (const auto& s : streams)
        needed += avi::kStreamListFixedBytes + s->format.size();
    // No streams, large formats or a sector larger than the reserve: take the
    // fewest whole sectors that hold the header, so the header never spills
    // into the chunks and they still start on a sector boundary.
    if (reserve < needed)
        reserve = RoundUp(needed, sectorSizeValue);
    headerReserveValue = static_cast<DWORD>(reserve);

    try {
        file.SetFilePos(headerReserveValue);
    } catch (const File::Exception&) {
        ReportFileError();
    }
    mainHeaderValue.streams = static_cast<DWORD>(n);
    mainHeaderValue.flags |= avi::kHasIndex;
    ApplyStreamFieldsToMainHeader();
    for (auto& s : streams)
        s->header.length = 0;  // counts this file's chunks only
    audioRefreshed = false;
    lastTimeValue = 0;
    preparedStreams = static_cast<DWORD>(n);
    headerPrepared = true;
}

bool TarnAviWriterThread::StartWriter() { return start(ITarnThread::PriorityRaised); }

// ---- Chunks ----------------------------------------------------------------

void TarnAviWriterThread::WriteChunk(DWORD streamIndex, const BYTE* bytes, DWORD length, bool key,
                                     REFERENCE_TIME time)
{
    if (!file.IsValid() || !headerPrepared || streamIndex >= streams.size() || bytes == nullptr ||
        length < avi::kChunkHeaderBytes || length > kMaxChunkBytes)
        return;
    AviStream& s = *streams[streamIndex];
    DWORD written = EvenLength(length);
    s.header.suggestedBufferSize = std::max(s.header.suggestedBufferSize, written);
    if (s.header.type == avi::kVids || s.header.type == avi::kIavs) {
        ++mainHeaderValue.totalFrames;
        ++s.header.length;
    } else if (s.header.type == avi::kAuds && s.blockAlign != 0) {
        s.header.length += (written - avi::kChunkHeaderBytes) / s.blockAlign;
    }
    CacheAppend(bytes, length, key);
    moviBytesValue.store(moviBytesValue.load(std::memory_order_relaxed) + written, std::memory_order_relaxed);
    lastTimeValue = time;
}

void TarnAviWriterThread::CacheAppend(const BYTE* bytes, DWORD length, bool key)
{
    DWORD written = EvenLength(length);
    IndexEntry entry;
    entry.chunkId = ReadDword(bytes);
    entry.flags = key ? avi::kKeyFrame : 0;
    entry.offset = static_cast<DWORD>(moviBytes() + 4);
    entry.length = written - avi::kChunkHeaderBytes;
    index.push_back(entry);

    mainHeaderValue.suggestedBufferSize = std::max(mainHeaderValue.suggestedBufferSize, written);
    blockSizeValue.store(RoundBlockSize(std::max<ULONGLONG>(blockSize(), 8ull * written)));

    Place(bytes, length);
    // The pad byte is zero: the byte after the chunk in the caller's buffer
    // may not exist.
    if (length & 1u)
        Place(nullptr, 1);
}

DWORD TarnAviWriterThread::RoundBlockSize(ULONGLONG wanted) const
{
    ULONGLONG size = std::min(wanted, kMaxBlockSize);
    size -= size % sectorSizeValue;
    if (size < sectorSizeValue)
        size = sectorSizeValue;
    return static_cast<DWORD>(size);
}

void TarnAviWriterThread::Place(const BYTE* src, size_t n)
{
    while (n > 0) {
        CacheBlock& block = blocks[currentBlock];
        if (block.memory == nullptr && !AllocateBlock(block)) {
            WriteDirect(src, n);
            return;
        }
        size_t take = std::min<size_t>(n, block.size - block.used);
        if (src) {
            std::memcpy(block.memory + block.used, src, take);
            src += take;
        }
        // Without a source the bytes are already zero: blocks are zero when
        // allocated and after each write.
        block.used += static_cast<DWORD>(take);
        n -= take;
        if (block.used == block.size) {
            // A chunk larger than what is left goes on in the other block, as
            // many times as it takes.
            WaitWritten("Waiting for write finish (AVI Writer)");
            HandOver(false);
        }
    }
}

bool TarnAviWriterThread::AllocateBlock(CacheBlock& block)
{
    DWORD size = blockSize();
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr)
        return false;
    block.memory = static_cast<BYTE*>(memory);
    block.size = size;
    block.used = 0;
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void TarnAviWriterThread::ReleaseBlock(CacheBlock& block)
{
    if (block.memory) {
        VirtualFree(block.memory, block.size, MEM_DECOMMIT);
        VirtualFree(block.memory, 0, MEM_RELEASE);
        block.memory = nullptr;
        releaseCount.fetch_add(1, std::memory_order_relaxed);
    }
    block.size = 0;
    block.used = 0;
}

void TarnAviWriterThread::WaitWritten(const char* description)
{
    while (writingBlock != -1 && !blocks[writingBlock].done.load(std::memory_order_acquire))
        InfiniteWaitForSingleObject(blockWritten, description);
}

void TarnAviWriterThread::HandOver(bool last)
{
    writingBlock = currentBlock;
    CacheBlock& block = blocks[writingBlock];
    block.last = last;
    block.done.store(false, std::memory_order_relaxed);
    currentBlock = 1 - currentBlock;
    // The other block is done (WaitWritten came first): zeroed or released.
    blocks[currentBlock].used = 0;
    if (isRunning() || start(ITarnThread::PriorityRaised))
        SetEvent(blockReady);
    else
        WriteHandedBlock();  // no thread could be made: write it here
}

void TarnAviWriterThread::WriteDirect(const BYTE* src, size_t n)
{
    // No cache block could be allocated: once the block in flight is on disk
    // the file is ours alone, so write the bytes straight through.
    WaitWritten("Waiting for write finish (AVI Writer)");
    directWriteCount.fetch_add(1, std::memory_order_relaxed);
    static const BYTE zeros[512] = {};
    try {
        while (n > 0) {
            DWORD part = static_cast<DWORD>(std::min<size_t>(n, src ? kMaxChunkBytes : sizeof(zeros)));
            file.Write(src ? src : zeros, part);
            if (src)
                src += part;
            n -= part;
        }
    } catch (const File::Exception&) {
        ReportFileError();
    }
}

void TarnAviWriterThread::run()
{
    for (;;) {
        InfiniteWaitForSingleObject(blockReady, "Waiting for cache ready (AVI Writer)");
        if (stopRequested.load())
            return;
        if (writingBlock == -1 || blocks[writingBlock].done.load(std::memory_order_acquire))
            continue;
        if (WriteHandedBlock())
            return;
    }
}

bool TarnAviWriterThread::WriteHandedBlock()
{
    const int handed = writingBlock;
    CacheBlock& block = blocks[handed];
    if (block.memory != nullptr && block.used > 0) {
        try {
            file.Write(block.memory, block.used);
        } catch (const File::Exception&) {
            ReportFileError();  // the block counts as written all the same
        }
    }
    const bool last = block.last;
    if (last)
        WriteHeader();
    // Done only after the block is zeroed or released: the producer may take
    // it as its next block at once. The last block of a file is kept too, for
    // the next file of the recording.
    if (block.size != blockSize())
        ReleaseBlock(block);
    else if (block.memory != nullptr)
        std::memset(block.memory, 0, block.used);
    block.done.store(true, std::memory_order_release);
    SetEvent(blockWritten);
    return last;
}

void TarnAviWriterThread::WriteHeader()
{
    try {
        const DWORD reserve = headerReserveValue;
        const ULONGLONG movi = moviBytes();
        const size_t count = std::min<size_t>(preparedStreams, streams.size());
        DWORD streamBytes = 0;
        for (size_t i = 0; i < count; ++i)
            streamBytes += avi::kStreamListFixedBytes + static_cast<DWORD>(streams[i]->format.size());
        const DWORD junkAt = avi::kHeaderFixedBytes + streamBytes;

        std::vector<BYTE> header(reserve, 0);
        HeaderWriter w(header);
        w.Dword(avi::kRiff);
        w.Dword(static_cast<DWORD>(reserve + movi + indexChunkSizeValue - 8));
        w.Dword(avi::kAvi);
        w.Dword(avi::kList);
        w.Dword(68 + streamBytes);
        w.Dword(avi::kHdrl);
        w.Dword(avi::kAvih);
        w.Dword(sizeof(AviMainHeader));
        w.Bytes(&mainHeaderValue, sizeof(AviMainHeader));
        for (size_t i = 0; i < count; ++i) {
            const AviStream& s = *streams[i];
            const DWORD formatLength = static_cast<DWORD>(s.format.size());
            w.Dword(avi::kList);
            w.Dword(124 + formatLength);
            w.Dword(avi::kStrl);
            w.Dword(avi::kStrh);
            w.Dword(sizeof(AviStreamHeader));
            w.Bytes(&s.header, sizeof(AviStreamHeader));
            w.Dword(avi::kStrf);
            w.Dword(formatLength);
            w.Bytes(s.format.data(), formatLength);
            w.Dword(avi::kStrn);
            w.Dword(avi::kStreamNameBytes);
            w.Bytes(s.name, avi::kStreamNameBytes);
        }
        w.Dword(avi::kJunk);
        w.Dword(reserve - junkAt - avi::kHeaderTrailerBytes);
        w.Seek(reserve - 12);
        w.Dword(avi::kList);
        w.Dword(static_cast<DWORD>(movi + 4));
        w.Dword(avi::kMovi);

        try {
            file.SetFilePos(0);
            file.Write(header.data(), reserve);
        } catch (const File::Exception&) {
            ReportFileError();
        }
    } catch (const std::bad_alloc&) {
        ReportFileError();
    }
    try {
        file.Close();
    } catch (const File::Exception&) {
        ReportFileError();
    }
}

void TarnAviWriterThread::Finish()
{
    if (!fileActive)
        return;
    // Without a reserve the chunks would have gone to the start of the file;
    // prepare it now so even this file comes out whole (and empty).
    if (!headerPrepared)
        PrepareHeaderSpace();
    WriteAudioTails();

    // The index chunk: "idx1", its size, the entries in write order.
    const ULONGLONG entryBytes = static_cast<ULONGLONG>(index.size()) * sizeof(IndexEntry);
    std::vector<BYTE> indexChunk(entryBytes + 8);
    const DWORD idx1 = avi::kIdx1;
    const DWORD idx1Size = static_cast<DWORD>(entryBytes);
    std::memcpy(indexChunk.data(), &idx1, 4);
    std::memcpy(indexChunk.data() + 4, &idx1Size, 4);
    if (!index.empty())
        std::memcpy(indexChunk.data() + 8, index.data(), entryBytes);
    index.clear();
    index.shrink_to_fit();
    indexChunkSizeValue = static_cast<DWORD>(entryBytes + 8);

    // An index larger than a block is handed over block by block, like any
    // other large chunk.
    Place(indexChunk.data(), indexChunk.size());
    std::vector<BYTE>().swap(indexChunk);

    CacheBlock& tail = blocks[currentBlock];
    if (tail.memory != nullptr)
        tail.used = static_cast<DWORD>(std::min<ULONGLONG>(RoundUp(tail.used, sectorSizeValue), tail.size));

    WaitWritten("Wait for write finish on close (2, AVI Writer)");
    HandOver(true);
    WaitWritten("Wait for write finish on close (3, AVI Writer)");
    waitForEnd(INFINITE);

    writingBlock = -1;
    currentBlock = 0;
    fileActive = false;
    headerPrepared = false;
}

// ---- Interleaver -----------------------------------------------------------

std::vector<BYTE> TarnAviWriterThread::TakeSpareBuffer(size_t length)
{
    // The smallest spare that holds the chunk, else the largest: a buffer
    // that must grow costs fresh memory.
    if (spareBuffers.empty())
        return {};
    size_t best = 0;
    for (size_t i = 1; i < spareBuffers.size(); ++i) {
        size_t have = spareBuffers[i].capacity(), chosen = spareBuffers[best].capacity();
        bool fits = have >= length, chosenFits = chosen >= length;
        if ((fits && (!chosenFits || have < chosen)) || (!fits && !chosenFits && have > chosen))
            best = i;
    }
    // A spare far larger than the chunk would keep that memory for as long as
    // the chunk waits, and the queue bound counts chunk lengths: a small audio
    // chunk must not hold a video-sized buffer.
    if (spareBuffers[best].capacity() > 2 * length + 4096)
        return {};
    std::vector<BYTE> buffer = std::move(spareBuffers[best]);
    spareBuffers[best] = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return buffer;
}

void TarnAviWriterThread::KeepSpareBuffer(std::vector<BYTE>&& buffer)
{
    if (spareBuffers.size() < kMaxSpareBuffers)
        spareBuffers.push_back(std::move(buffer));
}

void TarnAviWriterThread::QueueChunk(DWORD streamIndex, const BYTE* bytes, DWORD length, LONGLONG position, bool key)
{
    if (!file.IsValid() || streamIndex >= streams.size() || bytes == nullptr || length < avi::kChunkHeaderBytes ||
        length > kMaxChunkBytes)
        return;
    AviStream& s = *streams[streamIndex];
    QueuedChunk chunk;
    chunk.bytes = TakeSpareBuffer(EvenLength(length));
    chunk.bytes.assign(bytes, bytes + length);
    if (length & 1u)
        chunk.bytes.push_back(0);  // zero pad: nothing is read past the caller's chunk
    chunk.length = EvenLength(length);

    REFERENCE_TIME duration = 0;
    if (s.header.type == avi::kAuds)
        duration = static_cast<REFERENCE_TIME>(static_cast<ULONGLONG>(chunk.length - avi::kChunkHeaderBytes) *
                                               kUnitsPerSecond / s.bytesPerSecond);
    else if (s.header.type == avi::kVids)
        duration = s.frameDuration;
    chunk.start = s.clock;
    chunk.end = chunk.start + duration;
    chunk.key = key;
    chunk.position = position;
    s.clock = chunk.end;
    REFERENCE_TIME end = chunk.end;
    queuedBytesValue += chunk.length;
    s.queue.push_back(std::move(chunk));

    ReleaseDue(end);
    EnforceQueueLimit();
}

void TarnAviWriterThread::WriteQueuedFront(DWORD streamIndex)
{
    AviStream& s = *streams[streamIndex];
    QueuedChunk& front = s.queue.front();
    WriteChunk(streamIndex, front.bytes.data(), front.length, front.key, front.end);
    queuedBytesValue -= front.length;
    KeepSpareBuffer(std::move(front.bytes));
    s.queue.pop_front();
}

void TarnAviWriterThread::ReleaseDue(REFERENCE_TIME newEnd)
{
    // Every stream must have delivered up to a chunk's end before it goes.
    REFERENCE_TIME t = newEnd;
    for (const auto& s : streams) {
        t = std::min(t, s->clock);
        if (!s->queue.empty())
            t = std::min(t, s->queue.back().end);
    }
    for (DWORD i = 0; i < streams.size(); ++i) {
        AviStream& s = *streams[i];
        while (!s.queue.empty() && s.queue.front().end <= t)
            WriteQueuedFront(i);
    }
}

int TarnAviWriterThread::EarliestFront() const
{
    int best = -1;
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto& q = streams[i]->queue;
        if (!q.empty() && (best < 0 || q.front().end < streams[best]->queue.front().end))
            best = static_cast<int>(i);
    }
    return best;
}

void TarnAviWriterThread::EnforceQueueLimit()
{
    // A stream that stopped delivering would hold every other stream in
    // memory until the recording runs out of it: past the limit, write the
    // oldest chunks as if it had caught up. When it delivers again its chunks
    // are due at once and the normal rule takes over.
    while (queuedBytesValue > queueLimit) {
        int first = EarliestFront();
        if (first < 0)
            break;
        WriteQueuedFront(static_cast<DWORD>(first));
    }
}

void TarnAviWriterThread::SetQueueLimit(ULONGLONG bytes)
{
    queueLimit = bytes;
    EnforceQueueLimit();
}

void TarnAviWriterThread::FlushQueues()
{
    for (int first = EarliestFront(); first >= 0; first = EarliestFront())
        WriteQueuedFront(static_cast<DWORD>(first));
}

void TarnAviWriterThread::ParseIndex(const BYTE* bytes, DWORD length)
{
    if (bytes == nullptr || length < 4 || ReadDword(bytes) != avi::kIx00)
        return;
    // Entries are read only inside the chunk, whatever its count says.
    ULONGLONG own = length;
    if (length >= 8)
        own = std::min<ULONGLONG>(own, static_cast<ULONGLONG>(ReadDword(bytes + 4)) + 8);
    if (own >= 32) {
        LONG inUse = static_cast<LONG>(ReadDword(bytes + 12));
        ULONGLONG base;
        std::memcpy(&base, bytes + 20, sizeof(base));
        ULONGLONG fit = (own - 32) / 8;
        ULONGLONG entries = inUse > 0 ? std::min<ULONGLONG>(static_cast<ULONGLONG>(inUse), fit) : 0;
        for (ULONGLONG e = 0; e < entries; ++e) {
            const BYTE* entry = bytes + 32 + e * 8;
            DWORD offset = ReadDword(entry);
            DWORD size = ReadDword(entry + 4);
            if (size & 0x80000000u)
                continue;  // not a key frame
            // The entry points at the chunk's data, 8 bytes past its header.
            LONGLONG pos = static_cast<LONGLONG>(base + offset - 8);
            bool marked = false;
            for (auto& s : streams) {
                for (QueuedChunk& chunk : s->queue) {
                    if (chunk.position == pos) {
                        chunk.key = true;
                        marked = true;
                        break;
                    }
                }
                if (marked)
                    break;
            }
        }
    }
    for (DWORD i = 0; i < streams.size(); ++i)
        while (!streams[i]->queue.empty())
            WriteQueuedFront(i);
}

void TarnAviWriterThread::WriteAudioTails()
{
    for (DWORD i = 0; i < streams.size(); ++i) {
        AviStream& s = *streams[i];
        if (s.header.type != avi::kAuds || s.queue.empty() || s.bytesPerSecond == 0 || s.blockAlign == 0)
            continue;
        QueuedChunk& p = s.queue.front();
        REFERENCE_TIME d = lastTimeValue - p.start;
        if (lastTimeValue == 0 || d <= 0)
            continue;
        DWORD sizeField = ReadDword(p.bytes.data() + 4);
        DWORD payload = std::min<DWORD>(sizeField, p.length - avi::kChunkHeaderBytes);
        // In 128 bits and bounded by the payload before it narrows: a long
        // gap must not wrap round to a short piece.
        unsigned __int128 due =
            static_cast<unsigned __int128>(d) * s.bytesPerSecond / static_cast<ULONGLONG>(kUnitsPerSecond);
        due -= due % s.blockAlign;
        const ULONGLONG cut = due < payload ? static_cast<ULONGLONG>(due) : payload;
        if (cut == 0)
            continue;
        if (cut == payload) {
            // The whole chunk falls before the end of the file.
            p.key = true;
            REFERENCE_TIME keep = lastTimeValue;
            WriteQueuedFront(i);
            lastTimeValue = keep;
            continue;
        }
        const DWORD head = static_cast<DWORD>(cut);
        std::memcpy(p.bytes.data() + 4, &head, 4);
        WriteChunk(i, p.bytes.data(), head + avi::kChunkHeaderBytes, true, lastTimeValue);
        const DWORD rest = sizeField - head;
        std::memcpy(p.bytes.data() + 4, &rest, 4);
        std::memmove(p.bytes.data() + avi::kChunkHeaderBytes, p.bytes.data() + avi::kChunkHeaderBytes + head,
                     p.length - avi::kChunkHeaderBytes - head);
        p.length -= head;
        p.bytes.resize(p.length);
        p.start = lastTimeValue;
        queuedBytesValue -= head;
    }
}

void TarnAviWriterThread::RefreshAudioRates()
{
    if (audioRefreshed || streams.size() < 2)
        return;
    audioRefreshed = true;
    for (auto& s : streams) {
        if (s->header.type == avi::kAuds && s->upstreamPin) {
            AM_MEDIA_TYPE mediaType{};
            if (SUCCEEDED(s->upstreamPin->ConnectionMediaType(&mediaType))) {
                if (FormatHolds(mediaType, sizeof(WAVEFORMATEX))) {
                    const auto wave = ReadFormat<WAVEFORMATEX>(mediaType);
                    // A zero rate would leave the queue's durations undefined.
                    if (wave.nAvgBytesPerSec != 0) {
                        s->header.rate = wave.nAvgBytesPerSec;
                        s->bytesPerSecond = wave.nAvgBytesPerSec;
                    }
                }
                FreeMediaType(mediaType);
            }
        }
        s->upstreamPin.Reset();
    }
}

TarnAviWriterThread::CacheCounters TarnAviWriterThread::cacheCounters() const
{
    return CacheCounters{allocationCount.load(), releaseCount.load(), directWriteCount.load()};
}
