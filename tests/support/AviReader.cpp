/*
 * Reads an AVI file into memory and walks its RIFF chunks, recording header fields, offsets and
 * sizes for tests to inspect. Load fetches the bytes and hands them to Parse, which clears the
 * object, walks the top level and passes the hdrl, movi and idx1 bodies to their own parsers. They
 * all work on the one buffer `data` with absolute offsets, stepping from chunk to chunk with
 * ChunkAt. A parser that fails returns false with a message in `error`, and what was read up to
 * then stays in the object.
 */
#include "tests/support/AviReader.h"

#include <algorithm>
#include <fstream>

namespace tarntest {

namespace {

// Rounds up to the next even number: 7 becomes 8, 8 stays 8.
uint64_t Even(uint64_t n) { return n + (n & 1); }

// Printable ASCII including the space, which pads short ids such as "AVI ".
bool IsFourccByte(uint8_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

// Stops at the first zero byte, or at the end when there is none; `name` itself keeps every stored
// byte, terminator and padding included.
std::string AviStreamInfo::nameText() const
{
    std::string text;
    for (uint8_t c : name) {
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Little-endian, independent of the host: bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300. Past
// the end of the data it returns 0, which looks like a stored zero, so the parsers check sizes
// before they read fields.
uint32_t AviFile::u32(uint64_t offset) const
{
    if (offset + 4 > data.size())
        return 0;
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

uint16_t AviFile::u16(uint64_t offset) const
{
    if (offset + 2 > data.size())
        return 0;
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

// Too few bytes left give an empty string, which matches no chunk id.
std::string AviFile::fourcc(uint64_t offset) const
{
    if (offset + 4 > data.size())
        return std::string();
    return std::string(reinterpret_cast<const char*>(&data[offset]), 4);
}

// Skips the 8-byte chunk header and leaves out the pad byte: a chunk at 100 of size 20 yields
// bytes 108 to 127. Both ends are clamped to the data, so a record that does not fit gives a
// shorter or empty result.
std::vector<uint8_t> AviFile::payload(const AviChunkInfo& chunk) const
{
    uint64_t begin = std::min<uint64_t>(chunk.offset + 8, data.size());
    uint64_t end = std::min<uint64_t>(begin + chunk.size, data.size());
    return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(begin),
                                data.begin() + static_cast<std::ptrdiff_t>(end));
}

uint64_t AviFile::NextChunk(uint64_t bodyEnd, uint64_t limit) const
{
    // RIFF pads odd chunks to even, but header chunks of odd length (a strf
    // with an odd format) are also met unpadded: take the unpadded position
    // when a chunk id starts there and not one byte later.
    if ((bodyEnd & 1) == 0 || bodyEnd + 4 > limit)
        return Even(bodyEnd);
    // Reads without a bounds check: the caller must know that four bytes from `at` lie below
    // `limit`, and `limit` must not exceed the data.
    auto looksLikeId = [this](uint64_t at) {
        for (int i = 0; i < 4; ++i)
            if (!IsFourccByte(data[at + i]))
                return false;
        return true;
    };
    if (looksLikeId(bodyEnd) && !(bodyEnd + 5 <= limit && looksLikeId(bodyEnd + 1) && data[bodyEnd] == 0))
        return bodyEnd;
    // The byte at the odd position is padding. A body ending at 127 with a zero there puts the
    // next chunk at 128; had "strn" started at 127, that position would have been returned above.
    return bodyEnd + 1;
}

// Callers make sure that the 8-byte header fits before `end`. The sum is 64-bit, so a huge size
// cannot wrap round and pass the check. The outputs are filled in on failure too.
bool AviFile::ChunkAt(uint64_t pos, uint64_t end, const char* within, std::string* id, uint32_t* size,
                      uint64_t* bodyEnd, std::string* error) const
{
    *id = fourcc(pos);
    *size = u32(pos + 4);
    *bodyEnd = pos + 8 + *size;
    // A body may end exactly at `end`; the pad byte is not part of it and is not demanded.
    if (*bodyEnd <= end)
        return true;
    *error = "chunk '" + *id + "' at " + std::to_string(pos) + " runs past " + within;
    return false;
}

// Gives the first match, or -1. The index follows the order of the strl lists and is the number
// chunksOfStream expects.
int AviFile::streamOfType(const std::string& type) const
{
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].type == type)
            return static_cast<int>(i);
    return -1;
}

// The first two characters of an id are the stream number in decimal: "01wb" gives 0 * 10 + 1 = 1.
// Ids that do not start with two digits belong to no stream and are skipped.
std::vector<AviChunkInfo> AviFile::chunksOfStream(int n) const
{
    std::vector<AviChunkInfo> result;
    for (const AviChunkInfo& chunk : chunks) {
        if (chunk.id.size() != 4 || chunk.id[0] < '0' || chunk.id[0] > '9' || chunk.id[1] < '0' ||
            chunk.id[1] > '9')
            continue;
        if ((chunk.id[0] - '0') * 10 + (chunk.id[1] - '0') == n)
            result.push_back(chunk);
    }
    return result;
}

bool AviFile::Load(const std::filesystem::path& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path.string();
        return false;
    }
    in.seekg(0, std::ios::end);
    // An empty file gives 0 here, passes the read and is then turned down by Parse for its missing
    // header.
    const std::streamoff length = in.tellg();
    if (length < 0) {
        *error = "cannot size " + path.string();  // a directory, for one
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        *error = "cannot read " + path.string();
        return false;
    }
    return Parse(std::move(bytes), error);
}

bool AviFile::Parse(std::vector<uint8_t> bytes, std::string* error)
{
    // Starting from a fresh object keeps streams, chunks and index entries of an earlier file from
    // mixing with the new ones.
    AviFile fresh;
    fresh.data = std::move(bytes);
    *this = std::move(fresh);
    if (data.size() < 12 || fourcc(0) != "RIFF") {
        *error = "no RIFF header";
        return false;
    }
    riffSize = u32(4);
    riffType = fourcc(8);
    if (riffType != "AVI ") {
        *error = "RIFF type is not 'AVI '";
        return false;
    }
    // The RIFF size does not count the 8 bytes of id and size before it. The sum is made in 64
    // bits so that a size near 4 GB does not wrap, and a truncated file is walked as far as it
    // goes.
    uint64_t end = std::min<uint64_t>(8 + static_cast<uint64_t>(riffSize), data.size());
    uint64_t pos = 12;
    bool sawHeader = false;
    bool sawMovi = false;
    while (pos + 8 <= end) {
        AviTopChunk top;
        top.offset = pos;
        uint64_t bodyEnd = 0;
        // Checked against the data and not against `end`, so a chunk may run past the stated RIFF
        // size as long as the file holds it.
        if (!ChunkAt(pos, data.size(), "the end of the file", &top.id, &top.size, &bodyEnd, error))
            return false;
        if (top.id == "LIST") {
            // A list's size includes its 4-byte type, which is why its children begin at pos + 12.
            if (top.size < 4) {
                *error = "list too short at " + std::to_string(pos);
                return false;
            }
            top.listType = fourcc(pos + 8);
            if (top.listType == "hdrl") {
                hdrlOffset = pos;
                hdrlSize = top.size;
                if (!ParseHeaderList(pos + 12, bodyEnd, error))
                    return false;
                sawHeader = true;
            } else if (top.listType == "movi") {
                // Must be set before ParseMovi runs, which works out the chunk offsets from it.
                moviListOffset = pos;
                moviSize = top.size;
                if (!ParseMovi(pos + 12, bodyEnd, error))
                    return false;
                sawMovi = true;
            }
        } else if (top.id == "JUNK") {
            // Later JUNK chunks appear in topChunks but do not replace the first one here.
            if (!hasJunk) {
                hasJunk = true;
                junkOffset = pos;
                junkSize = top.size;
            }
        } else if (top.id == "idx1") {
            if (!ParseIndex(pos, top.size, error))
                return false;
        }
        topChunks.push_back(top);
        pos = NextChunk(bodyEnd, end);
    }
    // Checked after the walk, so the two lists may come in either order.
    if (!sawHeader) {
        *error = "no hdrl list";
        return false;
    }
    if (!sawMovi) {
        *error = "no movi list";
        return false;
    }
    return true;
}

bool AviFile::ParseHeaderList(uint64_t begin, uint64_t end, std::string* error)
{
    uint64_t pos = begin;
    bool sawMain = false;
    while (pos + 8 <= end) {
        std::string id;
        uint32_t size = 0;
        uint64_t bodyEnd = 0;
        if (!ChunkAt(pos, end, "the hdrl list", &id, &size, &bodyEnd, error))
            return false;
        if (id == "avih") {
            // Ten fields and four reserved ones of 4 bytes each make 56, the last of them read at
            // b + 52.
            if (size < 56) {
                *error = "avih shorter than 56 bytes";
                return false;
            }
            avihSize = size;
            uint64_t b = pos + 8;
            main.microSecPerFrame = u32(b);
            main.maxBytesPerSec = u32(b + 4);
            main.paddingGranularity = u32(b + 8);
            main.flags = u32(b + 12);
            main.totalFrames = u32(b + 16);
            main.initialFrames = u32(b + 20);
            main.streams = u32(b + 24);
            main.suggestedBufferSize = u32(b + 28);
            main.width = u32(b + 32);
            main.height = u32(b + 36);
            for (int i = 0; i < 4; ++i)
                main.reserved[i] = u32(b + 40 + 4 * i);
            sawMain = true;
        } else if (id == "LIST" && size >= 4 && fourcc(pos + 8) == "strl") {
            AviStreamInfo stream;
            stream.listOffset = pos;
            stream.listSize = size;
            if (!ParseStreamList(pos + 12, bodyEnd, &stream, error))
                return false;
            // Added once its list has parsed, so a broken stream does not show up in `streams`.
            streams.push_back(std::move(stream));
        }
        pos = NextChunk(bodyEnd, end);
    }
    if (!sawMain) {
        *error = "no avih chunk";
        return false;
    }
    return true;
}

bool AviFile::ParseStreamList(uint64_t begin, uint64_t end, AviStreamInfo* stream, std::string* error)
{
    uint64_t pos = begin;
    bool sawHeader = false;
    while (pos + 8 <= end) {
        std::string id;
        uint32_t size = 0;
        uint64_t bodyEnd = 0;
        if (!ChunkAt(pos, end, "its strl list", &id, &size, &bodyEnd, error))
            return false;
        uint64_t b = pos + 8;
        if (id == "strh") {
            if (size < 56) {
                *error = "strh shorter than 56 bytes";
                return false;
            }
            stream->strhSize = size;
            stream->type = fourcc(b);
            stream->handler = u32(b + 4);
            stream->flags = u32(b + 8);
            stream->priority = u16(b + 12);
            stream->language = u16(b + 14);
            stream->initialFrames = u32(b + 16);
            stream->scale = u32(b + 20);
            stream->rate = u32(b + 24);
            stream->start = u32(b + 28);
            stream->length = u32(b + 32);
            stream->suggestedBufferSize = u32(b + 36);
            stream->quality = u32(b + 40);
            stream->sampleSize = u32(b + 44);
            // The frame rectangle is read as four 32-bit values, which end at byte 64. With a
            // shorter header the frame fields are left as they were.
            if (size >= 64) {
                stream->frameLeft = static_cast<int32_t>(u32(b + 48));
                stream->frameTop = static_cast<int32_t>(u32(b + 52));
                stream->frameRight = static_cast<int32_t>(u32(b + 56));
                stream->frameBottom = static_cast<int32_t>(u32(b + 60));
            }
            sawHeader = true;
        } else if (id == "strf") {
            stream->hasFormat = true;
            // ChunkAt has already confirmed that bodyEnd lies within the list, so the range stays
            // inside the data.
            stream->format.assign(data.begin() + static_cast<std::ptrdiff_t>(b),
                                  data.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
        } else if (id == "strn") {
            stream->hasName = true;
            stream->nameSize = size;
            stream->name.assign(data.begin() + static_cast<std::ptrdiff_t>(b),
                                data.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
        }
        pos = NextChunk(bodyEnd, end);
    }
    if (!sawHeader) {
        *error = "strl without strh";
        return false;
    }
    return true;
}

bool AviFile::ParseMovi(uint64_t begin, uint64_t end, std::string* error)
{
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        AviChunkInfo chunk;
        chunk.offset = pos;
        // Counted from the "movi" type and not from the list header: with the list at 200 the type
        // is at 208, and the first chunk at 212 gets offset 4.
        chunk.moviOffset = pos - (moviListOffset + 8);
        uint64_t bodyEnd = 0;
        if (!ChunkAt(pos, end, "the movi list", &chunk.id, &chunk.size, &bodyEnd, error))
            return false;
        chunks.push_back(chunk);
        // Padding is strict here, unlike in the header lists. A nested LIST is recorded as one
        // chunk and not entered.
        pos = Even(bodyEnd);
    }
    // An odd last chunk whose pad byte lies outside the list ends one past it: a body ending at
    // 301 moves `pos` to 302. Other positions mean that one to seven stray bytes are left, too few
    // for a header.
    if (pos != end && pos != end + 1) {
        *error = "movi list ends inside a chunk header";
        return false;
    }
    return true;
}

// `begin` is the chunk's header, so the entries start 8 bytes later. A size of 48 gives three
// entries; size 0 is accepted and leaves an index without entries.
bool AviFile::ParseIndex(uint64_t begin, uint32_t size, std::string* error)
{
    if (size % 16 != 0) {
        *error = "idx1 size is not a multiple of 16";
        return false;
    }
    hasIndex = true;
    indexOffset = begin;
    indexSize = size;
    for (uint64_t p = begin + 8; p + 16 <= begin + 8 + size; p += 16) {
        AviIndexEntryInfo entry;
        entry.id = fourcc(p);
        entry.flags = u32(p + 4);
        // Kept as stored, without deciding what it is relative to or matching it to a chunk.
        entry.offset = u32(p + 8);
        entry.length = u32(p + 12);
        index.push_back(entry);
    }
    return true;
}

}  // namespace tarntest
