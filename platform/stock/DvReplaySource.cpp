// The raw DV stream parser of the DV replay source, and the DV frame helpers
// both replay sources use.
//
// A DV frame is 10 (525/60) or 12 (625/50) DIF sequences of 150 blocks of 80
// bytes. Each block starts with a 3-byte id: the section type in the top
// three bits of byte 0 (0 header, 1 subcode, 2 VAUX, 3 audio, 4 video), the
// sequence number in the top four bits of byte 1, the block number in byte
// 2. The header block of each sequence carries the system in bit 7 of byte 3
// (DSF: 1 for 625/50). VAUX blocks hold 15 packs of 5 bytes after the id;
// audio blocks hold one AAUX pack in bytes 3..7. A pack is a type byte and
// four data bytes, which the DVINFO keeps as one little-endian word.
//
// Threads: host (Load). No locks.
#include <cstring>
#include <new>

#include "platform/stock/DvReplaySource.h"
#include "platform/stock/ReplaySource.h"

namespace {

constexpr DWORD kSequenceBytes = 150 * kDvBlockBytes;
constexpr BYTE kPackAAuxSource = 0x50;
constexpr BYTE kPackAAuxControl = 0x51;
constexpr BYTE kPackVAuxSource = 0x60;
constexpr BYTE kPackVAuxControl = 0x61;
constexpr DWORD kNoPack = 0xFFFFFFFF;

int SectionType(const BYTE* block) { return block[0] >> 5; }
int SequenceNumber(const BYTE* block) { return block[1] >> 4; }
bool ChannelBit(const BYTE* block) { return (block[1] & 0x08) != 0; }

DWORD PackWord(const BYTE* pack)
{
    return DWORD(pack[1]) | DWORD(pack[2]) << 8 | DWORD(pack[3]) << 16 | DWORD(pack[4]) << 24;
}

// Every sequence of the frame begins with its own header block.
bool SequencesLineUp(const BYTE* data, DWORD frameBytes)
{
    for (DWORD s = 0; s < frameBytes / kSequenceBytes; ++s) {
        const BYTE* block = data + s * kSequenceBytes;
        if (SectionType(block) != 0 || SequenceNumber(block) != static_cast<int>(s) || block[2] != 0)
            return false;
    }
    return true;
}

}  // namespace

// Host.
DWORD DvFrameBytes(const BYTE* data, size_t length)
{
    if (!data || length < kDvBlockBytes)
        return 0;
    if (SectionType(data) != 0 || SequenceNumber(data) != 0 || data[2] != 0)
        return 0;
    return (data[3] & 0x80) ? kDvFrameBytes625 : kDvFrameBytes525;
}

// Host.
bool ReadDvInfo(const BYTE* data, size_t length, DVINFO* info)
{
    const DWORD frameBytes = DvFrameBytes(data, length);
    if (!info || frameBytes == 0 || length < frameBytes || !SequencesLineUp(data, frameBytes))
        return false;
    const int sequences = static_cast<int>(frameBytes / kSequenceBytes);
    DWORD audioSource[2] = {kNoPack, kNoPack};
    DWORD audioControl[2] = {kNoPack, kNoPack};
    DWORD videoSource = kNoPack;
    DWORD videoControl = kNoPack;
    for (DWORD offset = 0; offset + kDvBlockBytes <= frameBytes; offset += kDvBlockBytes) {
        const BYTE* block = data + offset;
        if (ChannelBit(block))
            continue;  // a second channel pair (50 Mb/s material): the first describes the stream
        if (SectionType(block) == 2) {
            for (int p = 0; p < 15; ++p) {
                const BYTE* pack = block + 3 + p * 5;
                if (pack[0] == kPackVAuxSource && videoSource == kNoPack)
                    videoSource = PackWord(pack);
                else if (pack[0] == kPackVAuxControl && videoControl == kNoPack)
                    videoControl = PackWord(pack);
            }
        } else if (SectionType(block) == 3) {
            // The first half of the sequences holds the first audio block,
            // the second half the second.
            const int half = SequenceNumber(block) < sequences / 2 ? 0 : 1;
            const BYTE* pack = block + 3;
            if (pack[0] == kPackAAuxSource && audioSource[half] == kNoPack)
                audioSource[half] = PackWord(pack);
            else if (pack[0] == kPackAAuxControl && audioControl[half] == kNoPack)
                audioControl[half] = PackWord(pack);
        }
    }
    // A downstream multiplexer times the stream by this bit, so it follows
    // the frame's system even when the pack is missing or says otherwise.
    if (frameBytes == kDvFrameBytes625)
        videoSource |= kDvInfo50Hz;
    else
        videoSource &= ~kDvInfo50Hz;
    std::memset(info, 0, sizeof(*info));
    info->dwDVAAuxSrc = audioSource[0];
    info->dwDVAAuxCtl = audioControl[0];
    info->dwDVAAuxSrc1 = audioSource[1];
    info->dwDVAAuxCtl1 = audioControl[1];
    info->dwDVVAuxSrc = videoSource;
    info->dwDVVAuxCtl = videoControl;
    return true;
}

void DvFrameTime(bool is625, ULONGLONG* num, ULONGLONG* den)
{
    if (is625) {
        *num = UNITS;
        *den = 25;
    } else {
        *num = ULONGLONG(UNITS) * 1001;
        *den = 30000;
    }
}

// Host. One interleaved stream of whole frames; bytes after the last whole
// frame (a cut recording) are not a frame and are left out.
HRESULT ParseDvReplayFile(ReplayFile& file, ReplayLayout* layout)
{
    const ULONGLONG size = file.Size();
    BYTE head[kDvBlockBytes];
    if (size < sizeof(head))
        return VFW_E_UNKNOWN_FILE_TYPE;
    HRESULT hr = file.ReadAt(0, head, sizeof(head));
    if (FAILED(hr))
        return hr;
    const DWORD frameBytes = DvFrameBytes(head, sizeof(head));
    if (frameBytes == 0)
        return VFW_E_UNKNOWN_FILE_TYPE;
    if (size < frameBytes)
        return VFW_E_INVALID_FILE_FORMAT;

    std::vector<BYTE> frame(frameBytes);
    hr = file.ReadAt(0, frame.data(), frameBytes);
    if (FAILED(hr))
        return hr;
    DVINFO info{};
    if (!ReadDvInfo(frame.data(), frame.size(), &info))
        return VFW_E_INVALID_FILE_FORMAT;

    ReplayStreamLayout stream;
    stream.kind = ReplayKind::Interleaved;
    stream.fileStream = 0;
    stream.majortype = MEDIATYPE_Interleaved;
    stream.subtype = MEDIASUBTYPE_dvsd;
    stream.formattype = FORMAT_DvInfo;
    stream.format.resize(sizeof(DVINFO));
    std::memcpy(stream.format.data(), &info, sizeof(DVINFO));
    stream.fixedSize = true;
    stream.sampleSize = frameBytes;
    DvFrameTime(frameBytes == kDvFrameBytes625, &stream.frameTimeNum, &stream.frameTimeDen);
    const ULONGLONG frames = size / frameBytes;
    try {
        stream.chunks.reserve(static_cast<size_t>(frames));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (ULONGLONG i = 0; i < frames; ++i)
        stream.chunks.push_back(ReplayChunk{i * frameBytes, frameBytes, 0, true});
    stream.bytes = frames * frameBytes;
    stream.largest = frameBytes;
    stream.dataEnd = frames * frameBytes;

    layout->streams.clear();
    layout->streams.push_back(std::move(stream));
    layout->skipped = 0;
    return S_OK;
}
