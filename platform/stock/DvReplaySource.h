// Inside the stock area: what the replay sources deliver from. A parser
// (AVI or raw DV) turns a file into a ReplayLayout: per stream its media
// type, its timing and where each of its chunks lies. The replay filter's
// pins read the chunks from the shared ReplayFile on their own threads.
//
// Also the raw DV parser and the DV frame helpers it shares with the AVI
// parser (an 'iavs' stream without a DVINFO takes it from its first frame).
//
// Threads: parsing on the host thread (Load); ReplayFile::ReadAt on any.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/DShow.h"

// The loaded file, kept open from Load until the next Load or the filter's
// end, shared by the pins' streaming threads.
class ReplayFile {
public:
    ~ReplayFile();
    ReplayFile(const ReplayFile&) = delete;
    ReplayFile& operator=(const ReplayFile&) = delete;

    // Host. The open error as an HRESULT (0x80070002 for a missing file...).
    static HRESULT Open(LPCOLESTR fileName, std::shared_ptr<ReplayFile>* file);

    ULONGLONG Size() const { return size_; }
    // Any thread: exactly length bytes at offset. VFW_E_INVALID_FILE_FORMAT
    // when the file ends first (it was cut after Load), else the read error.
    HRESULT ReadAt(ULONGLONG offset, void* buffer, DWORD length);

private:
    ReplayFile(HANDLE handle, ULONGLONG size) : handle_(handle), size_(size) {}

    HANDLE handle_;
    ULONGLONG size_;
    std::mutex mutex_;  // a seek and its read go together
};

enum class ReplayKind { Video, Audio, Interleaved };

struct ReplayChunk {
    ULONGLONG offset;  // of the chunk's 8-byte header, or of the payload when id is 0
    DWORD length;      // payload bytes as the index gives them (may count a pad byte)
    DWORD id;          // the FOURCC the chunk header must carry; 0: no header (raw DV)
    bool key;
};

struct ReplayStreamLayout {
    ReplayKind kind = ReplayKind::Video;
    LONG fileStream = 0;
    GUID majortype{}, subtype{}, formattype{};
    std::vector<BYTE> format;
    bool fixedSize = false;
    ULONG sampleSize = 0;
    bool temporalCompression = false;
    // Frames (video, DV): slot n starts at n * frameTimeNum / frameTimeDen.
    ULONGLONG frameTimeNum = 0, frameTimeDen = 1;
    // Audio: times from the byte position.
    DWORD avgBytesPerSec = 0;
    WORD blockAlign = 1;

    std::vector<ReplayChunk> chunks;  // in file (index) order
    ULONGLONG bytes = 0;              // sum of the chunk lengths
    DWORD largest = 0;                // the largest chunk length
    ULONGLONG dataEnd = 0;            // every chunk, header and payload, ends by here
};

struct ReplayLayout {
    std::vector<ReplayStreamLayout> streams;
    LONG skipped = 0;  // streams of the file no pin delivers
};

// No chunk of a replayed file may be larger: it bounds the buffers a pin asks
// for, whatever a damaged index says.
constexpr DWORD kReplayMaxChunkBytes = 256u << 20;

// Host. Results as IReplaySource::Load gives them.
HRESULT ParseAviReplayFile(ReplayFile& file, ReplayLayout* layout);
HRESULT ParseDvReplayFile(ReplayFile& file, ReplayLayout* layout);

// ---- DV frames ---------------------------------------------------------------

constexpr DWORD kDvFrameBytes525 = 120000;  // 10 DIF sequences of 150 blocks of 80 bytes
constexpr DWORD kDvFrameBytes625 = 144000;  // 12 sequences
constexpr DWORD kDvBlockBytes = 80;
// The 50/60 bit of the VAUX source pack, as it sits in dwDVVAuxSrc.
constexpr DWORD kDvInfo50Hz = 0x200000;

// The frame size that the DIF header block at data announces (its DSF bit),
// or 0 when data does not start with a header block of sequence 0.
DWORD DvFrameBytes(const BYTE* data, size_t length);
// The DVINFO of one whole frame from its AAUX source and source-control packs
// (first and second half of the sequences) and its VAUX source and
// source-control packs; a pack the frame lacks stays 0xFFFFFFFF. The 50/60
// bit always follows the frame's system. False when data is not a whole
// frame.
bool ReadDvInfo(const BYTE* data, size_t length, DVINFO* info);
// The frame times of a DV system: 40 ms, or 1001/30 ms.
void DvFrameTime(bool is625, ULONGLONG* num, ULONGLONG* den);
