// The platform's AVI multiplexer (CLSID_AviDest): turns the streams of its
// inputs into the chunks of an AVI file for a file writer downstream.
//
// Pins, in enumeration order: the output pin "AVI Out" (MEDIATYPE_Stream,
// MEDIASUBTYPE_Avi), then the inputs "Input 01", "Input 02"... A new free
// input appears whenever the last one connects, so there is always one to
// connect (up to 100 inputs: chunk ids carry two decimal digits). Stream n
// is the n-th connected input in enumeration order, counted when the graph
// leaves the stopped state.
//
// Inputs take
//   MEDIATYPE_Video with FORMAT_VideoInfo or FORMAT_VideoInfo2 (a whole
//     header, AvgTimePerFrame > 0, biWidth > 0, biHeight != 0);
//   MEDIATYPE_Audio with FORMAT_WaveFormatEx (a whole WAVEFORMATEX with its
//     cbSize extra bytes, nChannels, nBlockAlign and nAvgBytesPerSec > 0);
//   MEDIATYPE_Interleaved with FORMAT_DvInfo (a whole DVINFO).
// Chunk ids: "NNdb" for uncompressed video (BI_RGB, BI_BITFIELDS or YUY2),
// "NNdc" for other video, "NNwb" for audio, "NN__" for interleaved DV.
//
// IConfigInterleaving chooses how the chunks leave (set while stopped):
//   INTERLEAVE_NONE, INTERLEAVE_CAPTURE (the default), INTERLEAVE_NONE_BUFFERED:
//     every input sample becomes one output sample holding one chunk: the
//     id, the 32-bit payload size, the payload and, for an odd size, a zero
//     pad byte. Its actual data length is the payload size (the chunk header
//     and pad are in the buffer but not counted); sync point, discontinuity
//     and times are the input sample's. Chunks go out in arrival order.
//   INTERLEAVE_FULL: a whole AVI file written through the downstream pin's
//     IStream (Seek, then Write): the RIFF and hdrl headers, a movi list with
//     the chunks of all streams in time order, an OpenDML standard index
//     chunk "ixNN" for every so many chunks of stream NN (and for the rest at
//     the end), "idx1" at the end and, last, the headers rewritten at offset
//     0 with the final sizes. The bytes are buffered and written in blocks of
//     a fixed size, so writes end wherever the block ends, inside a chunk
//     header or payload as often as not; only the block holding an index
//     chunk is written early, ending just behind it. Stopping the graph
//     finishes the file as the end of every stream does.
// End of stream goes downstream once every connected input has ended.
//
// Threads: configuration on the host thread; connection and state changes on
// the graph thread; samples and end of stream on each upstream filter's
// streaming thread. Samples of different inputs may arrive at once; they
// are delivered or written one at a time.
#pragma once

#include "platform/dshow/DShow.h"

// {E2510970-F137-11CE-8B67-00AA00A3F1A6}
DEFINE_GUID(CLSID_AviDest, 0xE2510970, 0xF137, 0x11CE, 0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
// {97148BED-CED6-4EE7-A30A-15B45A332048}
DEFINE_GUID(IID_IAviMuxConfig, 0x97148BED, 0xCED6, 0x4EE7, 0xA3, 0x0A, 0x15, 0xB4, 0x5A, 0x33, 0x20, 0x48);

// Limits and defaults of the full-interleaving byte stream.
constexpr ULONG kAviMuxDefaultWriteSize = 4000;
constexpr ULONG kAviMuxMinWriteSize = 16;
constexpr ULONG kAviMuxMaxWriteSize = 16u << 20;
constexpr ULONG kAviMuxDefaultIndexInterval = 32;
constexpr ULONG kAviMuxMaxIndexInterval = 16384;
// The 32-bit RIFF size field: the file never grows past this.
constexpr ULONGLONG kAviMuxMaxFileSize = 0xFFFFFFFFULL;

// Settings of the multiplexer beyond IConfigInterleaving. Each one only
// while the filter is stopped (VFW_E_NOT_STOPPED otherwise).
struct IAviMuxConfig : public IUnknown {
    // Host. Bytes per IStream write in full interleaving, kAviMuxMinWriteSize
    // to kAviMuxMaxWriteSize; else E_INVALIDARG.
    STDMETHOD(SetWriteSize)(ULONG bytes) = 0;
    // Host. Chunks of one stream per standard index chunk, 1 to
    // kAviMuxMaxIndexInterval; else E_INVALIDARG.
    STDMETHOD(SetIndexInterval)(ULONG chunks) = 0;
    // Host, for tests: the largest file full interleaving writes, from 4096
    // bytes up to kAviMuxMaxFileSize (the default); else E_INVALIDARG. A
    // chunk that would carry the finished file past it is not written: the
    // filter sends EC_ERRORABORT with STG_E_MEDIUMFULL once, refuses further
    // samples with S_FALSE and still finishes the file.
    STDMETHOD(SetMaxFileSizeForTesting)(ULONGLONG bytes) = 0;

protected:
    ~IAviMuxConfig() = default;
};
TARN_INTERFACE_IID(IAviMuxConfig, IID_IAviMuxConfig);
