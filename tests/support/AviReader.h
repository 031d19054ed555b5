// A small reader of RIFF AVI files for tests, written apart from the writer so
// that a test checks the writer's bytes against an independent reading of the
// layout: header fields, stream lists, movi chunks and idx1 entries, with the
// file offset of every part. It reads only what it is given and reports a
// malformed file as an error text instead of reading past the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarntest {

// The 56-byte avih body.
struct AviMainHeaderInfo {
    uint32_t microSecPerFrame = 0;
    uint32_t maxBytesPerSec = 0;
    uint32_t paddingGranularity = 0;
    uint32_t flags = 0;
    uint32_t totalFrames = 0;
    uint32_t initialFrames = 0;
    uint32_t streams = 0;
    uint32_t suggestedBufferSize = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t reserved[4] = {};
};

// One strl list: the 64-byte strh body, the strf block and the strn text.
struct AviStreamInfo {
    uint64_t listOffset = 0;  // file offset of the "LIST" of this strl
    uint32_t listSize = 0;
    uint32_t strhSize = 0;
    std::string type;     // "vids", "auds", ...
    uint32_t handler = 0;  // stored as is
    uint32_t flags = 0;
    uint16_t priority = 0;
    uint16_t language = 0;
    uint32_t initialFrames = 0;
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t suggestedBufferSize = 0;
    uint32_t quality = 0;
    uint32_t sampleSize = 0;
    int32_t frameLeft = 0;
    int32_t frameTop = 0;
    int32_t frameRight = 0;
    int32_t frameBottom = 0;
    bool hasFormat = false;
    std::vector<uint8_t> format;  // the strf body, exactly its size
    bool hasName = false;
    uint32_t nameSize = 0;
    std::vector<uint8_t> name;  // the strn body with its zero bytes
    // The strn text up to its first zero byte.
    std::string nameText() const;
};

// A chunk inside the movi list.
struct AviChunkInfo {
    std::string id;
    uint32_t size = 0;    // its size field
    uint64_t offset = 0;  // file offset of its header
    // Offset of the header from the "movi" code, as idx1 counts it.
    uint64_t moviOffset = 0;
};

struct AviIndexEntryInfo {
    std::string id;
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Any chunk or list at the top of the RIFF, or inside hdrl, in file order.
struct AviTopChunk {
    std::string id;  // for a list: "LIST" and listType set
    std::string listType;
    uint32_t size = 0;
    uint64_t offset = 0;
};

class AviFile {
public:
    // Parses bytes; false with *error set when the file is not a RIFF AVI
    // laid out as expected (a chunk running past the end, a missing list...).
    bool Parse(std::vector<uint8_t> bytes, std::string* error);
    bool Load(const std::filesystem::path& path, std::string* error);

    const std::vector<uint8_t>& bytes() const { return data; }
    // Payload of a movi chunk: its size field's bytes (clamped to the file).
    std::vector<uint8_t> payload(const AviChunkInfo& chunk) const;
    // Little-endian reads at a file offset; 0 past the end.
    uint32_t u32(uint64_t offset) const;
    uint16_t u16(uint64_t offset) const;
    std::string fourcc(uint64_t offset) const;

    uint32_t riffSize = 0;
    std::string riffType;
    uint64_t hdrlOffset = 0;  // of its "LIST"
    uint32_t hdrlSize = 0;
    uint32_t avihSize = 0;
    AviMainHeaderInfo main;
    std::vector<AviStreamInfo> streams;
    bool hasJunk = false;
    uint64_t junkOffset = 0;  // of the "JUNK" header
    uint32_t junkSize = 0;
    uint64_t moviListOffset = 0;  // of the movi "LIST"
    uint32_t moviSize = 0;
    std::vector<AviChunkInfo> chunks;
    bool hasIndex = false;
    uint64_t indexOffset = 0;  // of the "idx1" header
    uint32_t indexSize = 0;
    std::vector<AviIndexEntryInfo> index;
    std::vector<AviTopChunk> topChunks;

    // The first stream of that four-character type, or -1.
    int streamOfType(const std::string& type) const;
    // Chunks whose id names stream n ("00dc", "01wb", ...).
    std::vector<AviChunkInfo> chunksOfStream(int n) const;

private:
    // The header of the chunk at pos; false with *error set when its body
    // runs past end (named `within` in the message).
    bool ChunkAt(uint64_t pos, uint64_t end, const char* within, std::string* id, uint32_t* size, uint64_t* bodyEnd,
                 std::string* error) const;
    uint64_t NextChunk(uint64_t bodyEnd, uint64_t limit) const;
    bool ParseHeaderList(uint64_t begin, uint64_t end, std::string* error);
    bool ParseStreamList(uint64_t begin, uint64_t end, AviStreamInfo* stream, std::string* error);
    bool ParseMovi(uint64_t begin, uint64_t end, std::string* error);
    bool ParseIndex(uint64_t begin, uint32_t size, std::string* error);

    std::vector<uint8_t> data;
};

}  // namespace tarntest
