// TarnAviWriter: recording state, file naming and splitting, the sample path
// and the chunk stream parser.
//
// Lock order: receiveLock, then filterLock, then nameLock (a leaf). Helpers
// named ...Locked() expect the filter lock held (and, on the streaming
// paths, the receive lock before it).
#include "TarnCapture/Capture/TarnAviWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "TarnCapture/Capture/TarnAviWriterFilter.h"
#include "platform/com/Com.h"
#include "platform/kit/MediaType.h"
#include "platform/win32/Kernel.h"

namespace {

constexpr DWORD kHeaderBytes = 8;
constexpr DWORD kListHeaderBytes = 12;
// Lists and JUNK the parser steps over whole, and index chunks it has no use
// for, are at most this large; a larger size field is no chunk start.
constexpr ULONGLONG kMaxSkippedList = 16u << 20;
constexpr ULONGLONG kMaxSkippedIndex = 256u << 20;
// An "ix00" chunk is buffered whole (its entries mark key frames) up to this.
constexpr DWORD kMaxBufferedIndex = 64u << 20;

DWORD ReadDword(const BYTE* p)
{
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

bool IsDigit(BYTE b) { return b >= '0' && b <= '9'; }

bool Is(const BYTE* p, const char (&fourcc)[5]) { return std::memcmp(p, fourcc, 4) == 0; }

ULONGLONG EvenLength(ULONGLONG n) { return n + (n & 1u); }

// A positive Win32 error code as an HRESULT; a failure with no code left
// behind is still a failure.
HRESULT LastErrorResult()
{
    DWORD code = GetLastError();
    if (code == 0)
        return E_FAIL;
    HRESULT hr = static_cast<HRESULT>(code);
    if (hr > 0)
        return HRESULT_FROM_WIN32(static_cast<long>(code));
    return hr;
}

}  // namespace

ChunkClass ChunkClass::Of(const BYTE* id, DWORD streamCount)
{
    if (id[0] == 'i' && (id[1] == 'x' || id[1] == 'd'))
        return {Index, 0};
    if (Is(id, "RIFF"))
        return {RiffHeader, 0};
    bool streamType = (id[2] == 'w' && id[3] == 'b') || (id[2] == 'd' && id[3] == 'b') ||
                      (id[2] == 'd' && id[3] == 'c') || (id[2] == '_' && id[3] == '_');
    if (streamType && IsDigit(id[0]) && IsDigit(id[1])) {
        DWORD n = static_cast<DWORD>(id[0] - '0') * 10 + static_cast<DWORD>(id[1] - '0');
        if (n < streamCount)
            return {Stream, n};
    }
    return {Other, 0};
}

// ---- Construction ---------------------------------------------------------------

// Host thread.
CUnknown* WINAPI TarnAviWriter::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* writer = new (std::nothrow) TarnAviWriter(outer, &hr);
    if (!writer) {
        if (phr)
            *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (phr)
        *phr = hr;
    return writer;
}

// Host thread.
TarnAviWriter::TarnAviWriter(LPUNKNOWN outer, HRESULT* phr) : CUnknown(NAME("TarnAviWriter"), outer)
{
    HRESULT hr = S_OK;
    filter.reset(new (std::nothrow) TarnAviWriterFilter(this, &hr));
    if (!filter || FAILED(hr)) {
        filter.reset();
        if (phr)
            *phr = E_OUTOFMEMORY;
        return;
    }
    pin.reset(new (std::nothrow) TarnAviWriterInputPin(this, filter.get(), &hr));
    if (!pin || FAILED(hr)) {
        pin.reset();
        if (phr)
            *phr = E_OUTOFMEMORY;
    }
}

// Host thread, last release.
TarnAviWriter::~TarnAviWriter()
{
    CloseFile();
    position.reset();
    pin.reset();
    filter.reset();
}

// Any thread.
STDMETHODIMP TarnAviWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_ITarnAviWriter)
        return GetInterface(static_cast<ITarnAviWriter*>(this), ppv);
    if (riid == IID_IFileSinkFilter)
        return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
        if (!filter)
            return E_NOINTERFACE;
        return filter->NonDelegatingQueryInterface(riid, ppv);
    }
    if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking) {
        if (!pin)
            return E_NOINTERFACE;
        CAutoLock lock(&filterLock, __FILE__, __LINE__);
        if (!position) {
            HRESULT hr = S_OK;
            std::unique_ptr<CPosPassThru> made(
                new (std::nothrow) CPosPassThru(nullptr, GetOwner(), &hr, static_cast<IPin*>(pin.get())));
            if (!made)
                return E_OUTOFMEMORY;
            if (FAILED(hr))
                return hr;
            position = std::move(made);
        }
        return position->NonDelegatingQueryInterface(riid, ppv);
    }
    if (riid == IID_ITarnGraphNotify)
        return GetInterface(static_cast<ITarnGraphNotify*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Control interfaces ----------------------------------------------------------

// Host thread.
STDMETHODIMP TarnAviWriter::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*)
{
    if (!pszFileName)
        return E_POINTER;
    String name(pszFileName);
    std::lock_guard<std::mutex> lock(nameLock);
    baseName = name;
    if (name.size() > MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    baseName = File::CutExtension(baseName, String());
    maxFileSize.store(kMinSplitSize);
    splitFloor.store(kMinSplitSize);
    return baseName.empty() ? E_INVALIDARG : S_OK;
}

// Host thread.
STDMETHODIMP TarnAviWriter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    String name = BaseName();
    if (!name.empty()) {
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(WCHAR) * (name.size() + 1)));
        if (copy) {
            std::memcpy(copy, name.c_str(), sizeof(WCHAR) * (name.size() + 1));
            *ppszFileName = copy;
        }
    }
    if (pmt)
        std::memset(pmt, 0, sizeof(*pmt));
    return S_OK;
}

// Any thread.
STDMETHODIMP TarnAviWriter::SetMaxFileSize(LONGLONG bytes)
{
    if (bytes < kMinSplitSize)
        return E_INVALIDARG;
    maxFileSize.store(bytes);
    splitFloor.store(kMinSplitSize);
    return S_OK;
}

// Any thread.
STDMETHODIMP TarnAviWriter::GetStatus(LONGLONG* received, LONGLONG* written)
{
    if (received)
        *received = static_cast<LONGLONG>(bytesReceived.load());
    if (written)
        *written = static_cast<LONGLONG>(file.moviBytes());
    return S_OK;
}

// Host thread.
STDMETHODIMP TarnAviWriter::SetFileCallback(IAviFileCallback* newCallback)
{
    if (!newCallback)
        return E_INVALIDARG;
    callback.store(newCallback);
    return S_OK;
}

void TarnAviWriter::SetSplitSizeForTesting(LONGLONG bytes)
{
    maxFileSize.store(bytes);
    splitFloor.store(bytes > 0 ? 1 : kMinSplitSize);
}

void TarnAviWriter::SetFileLimitForTesting(ULONGLONG bytes) { fileLimit.store(bytes); }

String TarnAviWriter::BaseName() const
{
    std::lock_guard<std::mutex> lock(nameLock);
    return baseName;
}

// Writer thread or the delivering thread: a failed file operation.
void TarnAviWriter::OnFileError()
{
    if (filter)
        filter->NotifyEvent(EC_ERRORABORT, 0, 0);
}

// ---- Recording ---------------------------------------------------------------------

// Graph thread. The upstream multiplexer is asked for its streams before the
// filter lock is taken: its pins take its own lock, which it holds while it
// connects to our pin (and so takes ours), so asking under our lock would
// take the two in the opposite order.
HRESULT TarnAviWriter::OpenFile()
{
    Upstream upstream;
    if (!recordingStarted.load())
        GatherUpstream(&upstream);
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    return OpenFileLocked(upstream);
}

// Test thread.
HRESULT TarnAviWriter::OpenFileWithStreamsForTesting(const AM_MEDIA_TYPE* const* types, int count, LONG mode)
{
    Upstream upstream;
    upstream.result = S_OK;
    upstream.mode = mode;
    for (int i = 0; i < count; ++i)
        if (types && types[i])
            upstream.streams.push_back({CMediaType(*types[i]), nullptr});
    CAutoLock receive(&receiveLock, __FILE__, __LINE__);
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    return OpenFileLocked(upstream);
}

HRESULT TarnAviWriter::OpenFileLocked(const Upstream& upstream)
{
    // Once a recording has begun, a new pause or run goes on with it, even
    // when a split file could not be created: opening the first name again
    // would delete a finished file of this recording.
    if (file.IsValid() || recordingStarted.load())
        return S_OK;
    String base = BaseName();
    // A writer that was never named has nowhere to write; ".avi" in the
    // working directory is no file anybody asked for.
    if (base.empty())
        return E_INVALIDARG;
    String name = base + u".avi";
    {
        std::lock_guard<std::mutex> names(nameLock);
        currentName = name;
    }
    SetLastError(0);
    if (!file.Open(name, this))
        return LastErrorResult();
    splitCounter = 0;
    file.ResetMainHeader();

    HRESULT result = upstream.result;
    interleaveMode = upstream.mode;
    for (const Upstream::Stream& s : upstream.streams)
        if (file.AddStream(s.type, s.pin.Get()))
            result = S_OK;

    keySeen = false;
    file.PrepareHeaderSpace();
    file.StartWriter();
    recordingStarted.store(true);
    isOpen.store(true);
    ResetParserLocked();
    streamPos = 0;
    seekedSinceWrite = false;
    return result;
}

// Graph thread, no lock of ours held.
void TarnAviWriter::GatherUpstream(Upstream* upstream)
{
    upstream->result = E_FAIL;
    ComPtr<IPin> peer;
    if (!pin || FAILED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) || !peer) {
        upstream->result = S_OK;
        return;
    }
    PIN_INFO info{};
    if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter)
        return;
    ComPtr<IBaseFilter> filterUp = ComPtr<IBaseFilter>::Adopt(info.pFilter);

    ComPtr<IConfigInterleaving> interleaving;
    if (SUCCEEDED(filterUp->QueryInterface(IID_IConfigInterleaving,
                                           reinterpret_cast<void**>(interleaving.ReleaseAndGetAddressOf()))) &&
        interleaving) {
        InterleavingMode m = INTERLEAVE_NONE;
        if (SUCCEEDED(interleaving->get_Mode(&m)))
            upstream->mode = static_cast<LONG>(m);
    }

    ComPtr<IEnumPins> pins;
    if (FAILED(filterUp->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins)
        return;
    for (;;) {
        IPin* raw = nullptr;
        ULONG fetched = 0;
        if (pins->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw)
            break;
        ComPtr<IPin> candidate = ComPtr<IPin>::Adopt(raw);
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        if (FAILED(candidate->QueryDirection(&direction)) || direction != PINDIR_INPUT)
            continue;
        ComPtr<IPin> connected;
        if (FAILED(candidate->ConnectedTo(connected.ReleaseAndGetAddressOf())) || !connected)
            continue;
        AM_MEDIA_TYPE type{};
        if (FAILED(candidate->ConnectionMediaType(&type)))
            continue;
        upstream->streams.push_back({CMediaType(type), candidate});
        FreeMediaType(type);
    }
}

// Host thread.
void TarnAviWriter::CloseFile()
{
    isOpen.store(false);
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    if (!file.IsValid())
        return;
    // Chunks still waiting for a slower stream were received: they belong in
    // the recording, in time order, not in the bin.
    file.FlushQueues();
    file.Finish();
    file.FreeStreams();
    NotifyFinishedLocked();
}

void TarnAviWriter::NotifyFinishedLocked()
{
    IAviFileCallback* cb = callback.load();
    if (!cb || file.moviBytes() == 0)
        return;
    String name;
    {
        std::lock_guard<std::mutex> names(nameLock);
        name = currentName;
    }
    cb->FileFinished(SysAllocString(name.c_str()));
}

// Streaming thread (or the host's, through CloseFile's callers), filter lock
// held.
void TarnAviWriter::NextFileLocked()
{
    file.Finish();
    NotifyFinishedLocked();
    ++splitCounter;
    String name = BaseName();
    String suffix;
    suffix.Format(u"-%02d", static_cast<int>(splitCounter));
    name += suffix;
    name += u".avi";
    {
        std::lock_guard<std::mutex> names(nameLock);
        currentName = name;
    }
    file.Open(name, this);
    file.ResetMainHeader();
    file.PrepareHeaderSpace();
    if (file.IsValid())
        file.StartWriter();
}

bool TarnAviWriter::WouldPassFileLimitLocked(DWORD length) const
{
    // Everything this file may still take before it is finished: the chunk,
    // whatever the queues hold (written at the end of the recording, or an
    // audio head at a split), their index entries, the index header and the
    // sector padding. Chunks are at least 8 bytes, so queued / 8 bounds their
    // number.
    const ULONGLONG queued = file.queuedBytes();
    const ULONGLONG entries = file.indexEntryCount() + 2 + queued / kHeaderBytes;
    const ULONGLONG projected = static_cast<ULONGLONG>(file.headerReserve()) + file.moviBytes() +
                                EvenLength(length) + queued + entries * sizeof(IndexEntry) + kHeaderBytes +
                                file.sectorSize();
    return projected > fileLimit.load();
}

bool TarnAviWriter::SplitDueLocked(DWORD length, bool samplePath, bool key) const
{
    if (!file.IsValid() || file.moviBytes() == 0)
        return false;
    const LONGLONG limit = maxFileSize.load();
    if (limit > 0 && limit >= splitFloor.load() && file.moviBytes() > static_cast<ULONGLONG>(limit) &&
        (!samplePath || !keySeen || key))
        return true;
    // The 32-bit sizes and offsets of the file must never wrap, whatever the
    // limit allows: split before this chunk could carry the file past them.
    return WouldPassFileLimitLocked(length);
}

// ---- Sample path -------------------------------------------------------------------

// Streaming thread, receive lock held.
HRESULT TarnAviWriter::Receive(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    // Before the filter lock: the upstream pins take the multiplexer's lock,
    // which it holds while it connects to us (see OpenFile). It acts once
    // per file, and only with two streams or more; the streams are complete
    // once the recording is open.
    if (isOpen.load())
        file.RefreshAudioRates();
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    BYTE* p = nullptr;
    const LONG len = sample->GetActualDataLength();
    const LONG size = sample->GetSize();
    if (len < 0)
        return S_OK;  // no chunk at all
    const ULONGLONG chunkBytes = static_cast<ULONGLONG>(len) + kHeaderBytes;
    bytesReceived.fetch_add(chunkBytes);
    // The chunk is actual length + 8 bytes from the start of the buffer; a
    // buffer that does not hold them has no chunk we could read.
    if (FAILED(sample->GetPointer(&p)) || !p || size < 0 || chunkBytes > static_cast<ULONGLONG>(size))
        return S_OK;

    const ChunkClass c = ChunkClass::Of(p, file.streamCount());
    const bool key = sample->IsSyncPoint() == S_OK || file.dvFlag();
    if (key)
        keySeen = true;
    if (c.kind != ChunkClass::Stream)
        return S_OK;

    // The size field must describe the chunk we write, or every reader of the
    // file would lose its way in the movi list. A multiplexer that counts the
    // header in the actual length gives size + 8; anything else is no chunk.
    DWORD length = static_cast<DWORD>(chunkBytes);
    const DWORD sizeField = ReadDword(p + 4);
    if (sizeField != static_cast<DWORD>(len)) {
        if (len >= static_cast<LONG>(kHeaderBytes) && sizeField == static_cast<DWORD>(len) - kHeaderBytes)
            length = static_cast<DWORD>(len);
        else
            return S_OK;
    }

    if (SplitDueLocked(length, true, key))
        NextFileLocked();
    if (file.streamCount() == 1) {
        if (file.IsValid())
            file.WriteChunk(0, p, length, key, 0);
    } else {
        // The sample's own key mark goes with the chunk: a multiplexer in
        // capture mode writes no index chunks that could mark it later.
        file.QueueChunk(c.stream, p, length, 0, key);
    }
    return S_OK;
}

// ---- Chunk stream parser ------------------------------------------------------------

// Streaming thread, receive lock held.
LONGLONG TarnAviWriter::SeekStream(LONGLONG move, DWORD origin)
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    if (origin == STREAM_SEEK_SET) {
        streamPos = move;
        seekedSinceWrite = true;
    }
    return streamPos;
}

void TarnAviWriter::ResetParserLocked()
{
    parser.mode = ParserState::Idle;
    parser.carryLength = 0;
    parser.held = 0;
    parser.length = 0;
    parser.skipRemaining = 0;
    // A buffer grown for one very large chunk is not kept for the rest of the
    // recording.
    if (parser.buffer.capacity() > (8u << 20))
        std::vector<BYTE>().swap(parser.buffer);
}

// What the bytes at a candidate position start, given how many are there.
TarnAviWriter::ChunkStart TarnAviWriter::ClassifyStartLocked(const BYTE* bytes, size_t available) const
{
    ChunkStart none;
    if (available < 4)
        return {ChunkStart::NeedMore, 0, 0};
    const ChunkClass c = ChunkClass::Of(bytes, file.streamCount());
    switch (c.kind) {
    case ChunkClass::Stream: {
        if (available < kHeaderBytes)
            return {ChunkStart::NeedMore, 0, 0};
        ULONGLONG limit = kMaxStreamChunkPayload;
        const LONGLONG split = maxFileSize.load();
        if (split > 0 && split >= splitFloor.load())
            limit = std::min<ULONGLONG>(limit, static_cast<ULONGLONG>(split));
        const DWORD size = ReadDword(bytes + 4);
        if (size > limit)
            return none;
        return {ChunkStart::Stream, c.stream, EvenLength(static_cast<ULONGLONG>(size) + kHeaderBytes)};
    }
    case ChunkClass::Index: {
        // Only real index ids: "video" in a stream name is no index chunk.
        const bool standard = bytes[1] == 'x' && IsDigit(bytes[2]) && IsDigit(bytes[3]);
        if (!standard && !Is(bytes, "idx1"))
            return none;
        if (available < kHeaderBytes)
            return {ChunkStart::NeedMore, 0, 0};
        const DWORD size = ReadDword(bytes + 4);
        const ULONGLONG length = EvenLength(static_cast<ULONGLONG>(size) + kHeaderBytes);
        if (Is(bytes, "ix00") && size <= kMaxBufferedIndex)
            return {ChunkStart::Index, 0, length};
        // idx1 and the other streams' index chunks are of no use here, but
        // their entries hold chunk ids: step over them whole.
        if (size <= kMaxSkippedIndex)
            return {ChunkStart::SkipAll, 0, length};
        return none;
    }
    case ChunkClass::RiffHeader:
        // "RIFF", size, form type: the size covers the multiplexer's whole
        // file (or an extension part), so only the header is passed over and
        // the chunks inside are read as they come.
        return {ChunkStart::SkipHeader, 0, kListHeaderBytes};
    case ChunkClass::Other:
        break;
    }
    if (Is(bytes, "LIST")) {
        if (available < kListHeaderBytes)
            return {ChunkStart::NeedMore, 0, 0};
        if (Is(bytes + 8, "movi") || Is(bytes + 8, "rec "))
            return {ChunkStart::SkipHeader, 0, kListHeaderBytes};
        // Header lists hold stream ids and index ids in their fields: step
        // over them whole.
        const DWORD size = ReadDword(bytes + 4);
        if (size >= 4 && size <= kMaxSkippedList)
            return {ChunkStart::SkipAll, 0, EvenLength(static_cast<ULONGLONG>(size) + kHeaderBytes)};
        return none;
    }
    if (Is(bytes, "JUNK")) {
        if (available < kHeaderBytes)
            return {ChunkStart::NeedMore, 0, 0};
        const DWORD size = ReadDword(bytes + 4);
        if (size <= kMaxSkippedList)
            return {ChunkStart::SkipAll, 0, EvenLength(static_cast<ULONGLONG>(size) + kHeaderBytes)};
    }
    return none;
}

void TarnAviWriter::HandStreamChunkLocked(DWORD stream, const BYTE* bytes, DWORD length, LONGLONG chunkPos)
{
    if (SplitDueLocked(length, false, false))
        NextFileLocked();
    // Uncompressed video ("db"), audio ("wb") and DV consist of key frames
    // only. Their marks are set here: the index chunk that would mark them
    // comes only after many chunks, when the interleaver has long written
    // them, and a file without a single key frame cannot be played from its
    // index. Compressed video ("dc") keeps the marks of the index chunks.
    const bool everyChunkKey = (bytes[2] == 'd' && bytes[3] == 'b') || (bytes[2] == 'w' && bytes[3] == 'b') ||
                               file.dvFlag();
    file.QueueChunk(stream, bytes, length, chunkPos, everyChunkKey);
}

void TarnAviWriter::HandIndexChunkLocked(const BYTE* bytes, DWORD length) { file.ParseIndex(bytes, length); }

// Streaming thread, receive lock held.
void TarnAviWriter::WriteStream(const BYTE* data, ULONG count)
{
    CAutoLock lock(&filterLock, __FILE__, __LINE__);
    if (interleaveMode != INTERLEAVE_FULL || !data || count == 0)
        return;
    const LONGLONG writePos = streamPos;
    const bool seeked = seekedSinceWrite;
    seekedSinceWrite = false;

    if (parser.mode != ParserState::Idle) {
        if (seeked && writePos != parser.expected) {
            // The multiplexer moved elsewhere: these bytes do not go on with
            // what was held.
            ResetParserLocked();
        } else if (!seeked && parser.mode != ParserState::Skip && count >= 4) {
            // Without a position to go by, a write that starts with a chunk
            // id starts a new chunk.
            const ChunkClass c = ChunkClass::Of(data, file.streamCount());
            if (c.kind != ChunkClass::Other)
                ResetParserLocked();
        }
    }
    // Whatever happens below, the next write that goes on with this one
    // starts here.
    parser.expected = writePos + static_cast<LONGLONG>(count);

    ULONG offset = 0;
    if (parser.mode == ParserState::Carry) {
        // The last bytes of the previous write, joined with the first of
        // this one, so a header split anywhere is read whole.
        BYTE join[sizeof(parser.carry) + kListHeaderBytes];
        const DWORD carried = parser.carryLength;
        const DWORD taken = std::min<DWORD>(count, kListHeaderBytes);
        std::memcpy(join, parser.carry, carried);
        std::memcpy(join + carried, data, taken);
        const DWORD joined = carried + taken;
        const LONGLONG carryStart = parser.start;
        parser.mode = ParserState::Idle;
        parser.carryLength = 0;
        DWORD i = 0;
        while (i < carried) {
            const ChunkStart cs = ClassifyStartLocked(join + i, joined - i);
            if (cs.action == ChunkStart::None) {
                ++i;
                continue;
            }
            if (cs.action == ChunkStart::NeedMore) {
                // Too few bytes even now (the write is that short): every
                // byte of it is in the join.
                parser.mode = ParserState::Carry;
                parser.carryLength = joined - i;
                std::memcpy(parser.carry, join + i, parser.carryLength);
                parser.start = carryStart + i;
                return;
            }
            const ULONGLONG inJoin = joined - i;
            if (cs.length <= inJoin) {
                // The whole chunk is in the join.
                if (cs.action == ChunkStart::Stream)
                    HandStreamChunkLocked(cs.stream, join + i, static_cast<DWORD>(cs.length), carryStart + i);
                else if (cs.action == ChunkStart::Index)
                    HandIndexChunkLocked(join + i, static_cast<DWORD>(cs.length));
                i += static_cast<DWORD>(cs.length);
                continue;
            }
            // The chunk runs on into this write beyond the joined bytes.
            if (cs.action == ChunkStart::Stream || cs.action == ChunkStart::Index) {
                parser.buffer.resize(cs.length);
                std::memcpy(parser.buffer.data(), join + i, inJoin);
                parser.mode = ParserState::Pending;
                parser.held = static_cast<DWORD>(inJoin);
                parser.length = static_cast<DWORD>(cs.length);
                parser.kind = cs.action == ChunkStart::Stream ? ChunkClass::Stream : ChunkClass::Index;
                parser.stream = cs.stream;
                parser.start = carryStart + i;
            } else {
                parser.mode = ParserState::Skip;
                parser.skipRemaining = cs.length - inJoin;
            }
            i = joined;
            break;
        }
        // Bytes of this write already used by the join.
        offset = i > carried ? i - carried : 0;
        if (parser.mode == ParserState::Idle) {
            ParseBytesLocked(data, count, offset, writePos);
            return;
        }
        offset = taken;
    }

    if (parser.mode == ParserState::Skip) {
        const ULONGLONG n = std::min<ULONGLONG>(parser.skipRemaining, count - offset);
        parser.skipRemaining -= n;
        offset += static_cast<ULONG>(n);
        if (parser.skipRemaining > 0)
            return;
        parser.mode = ParserState::Idle;
    } else if (parser.mode == ParserState::Pending) {
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(parser.length - parser.held, count - offset));
        std::memcpy(parser.buffer.data() + parser.held, data + offset, n);
        parser.held += n;
        offset += n;
        if (parser.held < parser.length)
            return;
        parser.mode = ParserState::Idle;
        parser.held = 0;
        if (parser.kind == ChunkClass::Stream)
            HandStreamChunkLocked(parser.stream, parser.buffer.data(), parser.length, parser.start);
        else
            HandIndexChunkLocked(parser.buffer.data(), parser.length);
    }
    ParseBytesLocked(data, count, offset, writePos);
}

// Cuts the rest of one write, from offset, into chunks; writePos is the
// stream position of data[0]. Parser idle on entry.
void TarnAviWriter::ParseBytesLocked(const BYTE* data, ULONG count, ULONG offset, LONGLONG writePos)
{
    while (offset < count) {
        const ULONG remaining = count - offset;
        const ChunkStart cs = ClassifyStartLocked(data + offset, remaining);
        if (cs.action == ChunkStart::None) {
            ++offset;
            continue;
        }
        if (cs.action == ChunkStart::NeedMore) {
            parser.mode = ParserState::Carry;
            parser.carryLength = remaining;
            std::memcpy(parser.carry, data + offset, remaining);
            parser.start = writePos + offset;
            return;
        }
        if (cs.length <= remaining) {
            if (cs.action == ChunkStart::Stream)
                HandStreamChunkLocked(cs.stream, data + offset, static_cast<DWORD>(cs.length), writePos + offset);
            else if (cs.action == ChunkStart::Index)
                HandIndexChunkLocked(data + offset, static_cast<DWORD>(cs.length));
            offset += static_cast<ULONG>(cs.length);
            continue;
        }
        if (cs.action == ChunkStart::Stream || cs.action == ChunkStart::Index) {
            parser.buffer.resize(cs.length);
            std::memcpy(parser.buffer.data(), data + offset, remaining);
            parser.mode = ParserState::Pending;
            parser.held = remaining;
            parser.length = static_cast<DWORD>(cs.length);
            parser.kind = cs.action == ChunkStart::Stream ? ChunkClass::Stream : ChunkClass::Index;
            parser.stream = cs.stream;
            parser.start = writePos + offset;
        } else {
            parser.mode = ParserState::Skip;
            parser.skipRemaining = cs.length - remaining;
        }
        return;
    }
}
