// TarnAviWriter: the COM object behind the catalogue entry "TarnAviWriter".
//
// It is the AVI writer's identity: it owns the filter (TarnAviWriterFilter),
// its one input pin (TarnAviWriterInputPin), the AVI file object
// (TarnAviWriterThread) and the state of one recording, and answers the
// host's control interfaces (IFileSinkFilter, ITarnAviWriter,
// ITarnGraphNotify). The recording opens when the graph first pauses or runs,
// with one stream per connected input pin of the upstream AVI multiplexer,
// goes on across stops, is split into numbered files of bounded size, and
// ends when the object is released.
//
// Chunks come two ways: as media samples, each holding one RIFF chunk
// (Receive), or as the multiplexer's byte stream written through the pin's
// IStream (WriteStream, the chunk stream parser), which cuts the stream into
// chunks again whatever the boundaries of the writes.
//
// Threads: host (control interfaces, creation, release), graph (OpenFile
// from Pause and Run), streaming (Receive, WriteStream, SeekStream), worker
// (the file object's writer thread, which reports file errors through
// OnFileError).
//
// Lock order: receive lock, then filter lock, then nameLock. The receive lock
// is held for each sample, end of stream and byte-stream call; the filter
// lock for each sample, OpenFile, CloseFile and the filter's state changes;
// nameLock (a leaf) guards the names, which the host may change while a
// recording runs. The control interfaces take no other lock: the values they
// touch are atomics. The upstream filter is never asked anything under the
// filter lock: its pins take its own lock, which it holds while it connects
// to our pin and so takes ours.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriterThread.h"
#include "TarnCapture/ITarnAviWriter.h"
#include "core/String.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/MediaType.h"
#include "platform/kit/Object.h"
#include "platform/kit/PosPassThru.h"

class TarnAviWriterFilter;
class TarnAviWriterInputPin;

// What four bytes read as a chunk id are, for a file of a given number of
// streams.
struct ChunkClass {
    enum Kind { Index, RiffHeader, Stream, Other };
    Kind kind;
    DWORD stream;  // for Stream: the stream number

    static ChunkClass Of(const BYTE* id, DWORD streamCount);
};

class TarnAviWriter : public CUnknown,
                      public IFileSinkFilter,
                      public ITarnAviWriter,
                      public ITarnGraphNotify,
                      private IAviFileOwner {
public:
    // Splitting is on only from this size up (SetMaxFileSize refuses less).
    static constexpr LONGLONG kMinSplitSize = 1500000000;
    // The largest file the 32-bit fields of a RIFF AVI can describe.
    static constexpr ULONGLONG kMaxFileBytes = 0xFFFFFFFFull;
    // A size field in the byte stream above this is no chunk start: nothing
    // larger is ever buffered for one chunk.
    static constexpr DWORD kMaxStreamChunkPayload = 64u << 20;

    // Host thread (the catalogue's create function). E_OUTOFMEMORY in *phr
    // when the object, its filter or its pin cannot be made.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    TarnAviWriter(LPUNKNOWN outer, HRESULT* phr);
    // Host thread, at the last release: ends the recording (CloseFile).
    ~TarnAviWriter() override;

    DECLARE_IUNKNOWN

    // Any thread.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IFileSinkFilter (host thread) ---------------------------------------
    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // ---- ITarnAviWriter (any thread) ----------------------------------------
    STDMETHODIMP SetMaxFileSize(LONGLONG bytes) override;
    STDMETHODIMP GetStatus(LONGLONG* received, LONGLONG* written) override;

    // ---- ITarnGraphNotify (host thread) ----------------------------------------
    STDMETHODIMP SetFileCallback(IAviFileCallback* callback) override;

    // ---- For the filter and the pin ------------------------------------------
    // Graph thread (Pause, Run), no lock of ours held. Opens the recording's
    // first file with the upstream multiplexer's streams, unless a recording
    // is already going.
    HRESULT OpenFile();
    // Host thread (release). Writes what is still queued, finishes the file,
    // drops the streams and tells the callback.
    void CloseFile();
    // Streaming thread, receive lock held: one sample holding one chunk.
    HRESULT Receive(IMediaSample* sample);
    // Streaming thread, receive lock held: bytes of the multiplexer's file.
    void WriteStream(const BYTE* data, ULONG count);
    // Streaming thread, receive lock held. Only STREAM_SEEK_SET moves the
    // stream position; returns the position.
    LONGLONG SeekStream(LONGLONG move, DWORD origin);

    bool IsOpen() const { return isOpen.load(); }
    CCritSec* FilterLock() { return &filterLock; }
    CCritSec* ReceiveLock() { return &receiveLock; }
    TarnAviWriterFilter* Filter() const { return filter.get(); }
    TarnAviWriterInputPin* Pin() const { return pin.get(); }
    // Graph thread, filter lock held: the position pass-through, or null when
    // nobody asked for one yet.
    CPosPassThru* PositionLocked() const { return position.get(); }

    // ---- Test seams ----------------------------------------------------------
    // Splits at a size below the minimum, so a test can make a chain of
    // files without writing gigabytes. 0 switches splitting off.
    void SetSplitSizeForTesting(LONGLONG bytes);
    // Stands in for the 4 GiB - 1 bound of the 32-bit fields.
    void SetFileLimitForTesting(ULONGLONG bytes);
    // Opens the recording as OpenFile does, with these types in place of the
    // upstream multiplexer's pins and this interleaving mode.
    HRESULT OpenFileWithStreamsForTesting(const AM_MEDIA_TYPE* const* types, int count, LONG mode);
    // The file object, for tests to inspect.
    const TarnAviWriterThread& FileForTesting() const { return file; }

private:
    // Where the chunk stream parser stands between writes.
    struct ParserState {
        enum Mode { Idle, Carry, Pending, Skip };
        Mode mode = Idle;
        // Carry: the last bytes of a write too short to tell what they start
        // (at most a list header).
        BYTE carry[12] = {};
        DWORD carryLength = 0;
        // Pending: one chunk whose bytes run on in the next write, buffered.
        std::vector<BYTE> buffer;  // kept between chunks, so no fresh memory per chunk
        DWORD held = 0;
        DWORD length = 0;  // even, header included
        ChunkClass::Kind kind = ChunkClass::Other;
        DWORD stream = 0;
        // Skip: the rest of a chunk the writer has no use for.
        ULONGLONG skipRemaining = 0;
        // Byte-stream position of the first byte held (carry, pending) and
        // where the next byte of the state is expected.
        LONGLONG start = 0;
        LONGLONG expected = 0;
    };
    // What a candidate chunk start is, once enough bytes are known.
    struct ChunkStart {
        enum Action { None, NeedMore, Stream, Index, SkipAll, SkipHeader };
        Action action = None;
        DWORD stream = 0;
        ULONGLONG length = 0;  // bytes the action covers, header included
    };

    void OnFileError() override;

    // What the upstream multiplexer offers: its interleaving mode and one
    // type (with its pin) per connected input, in its enumeration order.
    struct Upstream {
        struct Stream {
            CMediaType type;
            ComPtr<IPin> pin;
        };
        HRESULT result = S_OK;
        LONG mode = 0;
        std::vector<Stream> streams;
    };
    HRESULT OpenFileLocked(const Upstream& upstream);
    void GatherUpstream(Upstream* upstream);
    // Split test before a stream chunk of this length is written or queued.
    bool SplitDueLocked(DWORD length, bool samplePath, bool key) const;
    bool WouldPassFileLimitLocked(DWORD length) const;
    void NextFileLocked();
    void NotifyFinishedLocked();
    String BaseName() const;

    // The chunk stream parser's pieces (receive and filter locks held).
    ChunkStart ClassifyStartLocked(const BYTE* bytes, size_t available) const;
    void HandStreamChunkLocked(DWORD stream, const BYTE* bytes, DWORD length, LONGLONG chunkPos);
    void HandIndexChunkLocked(const BYTE* bytes, DWORD length);
    void ParseBytesLocked(const BYTE* data, ULONG count, ULONG offset, LONGLONG writePos);
    void ResetParserLocked();

    std::atomic<ULONGLONG> bytesReceived{0};
    std::atomic<LONGLONG> maxFileSize{0};
    std::atomic<LONGLONG> splitFloor{kMinSplitSize};
    std::atomic<ULONGLONG> fileLimit{kMaxFileBytes};
    DWORD splitCounter = 0;
    std::atomic<bool> isOpen{false};
    std::atomic<bool> recordingStarted{false};  // a first file was opened; never reset

    // The locks come before the filter and the pin, which keep pointers to
    // them, and so outlive both.
    CCritSec filterLock;
    CCritSec receiveLock;
    std::unique_ptr<TarnAviWriterFilter> filter;
    std::unique_ptr<TarnAviWriterInputPin> pin;
    std::unique_ptr<CPosPassThru> position;

    mutable std::mutex nameLock;
    String baseName;
    String currentName;
    // Plain pointer: the host keeps its callback alive while the writer lives.
    std::atomic<IAviFileCallback*> callback{nullptr};
    bool keySeen = false;

    TarnAviWriterThread file;
    LONG interleaveMode = 0;
    LONGLONG streamPos = 0;
    bool seekedSinceWrite = false;
    ParserState parser;
};
