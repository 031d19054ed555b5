// The platform's replay capture sources, for hosts and tests: they play an
// existing media file into a graph as a capture device would deliver it, so
// that material made by other tools can be recorded.
//
//   CLSID_TarnAviReplaySource  an AVI file (RIFF "AVI " with an "idx1"
//                              index): one output pin per stream of video
//                              (any FOURCC, or uncompressed RGB), PCM audio
//                              or interleaved DV ('iavs').
//   CLSID_TarnDvReplaySource   a raw DV stream file (.dv: DIF frames of
//                              120,000 bytes, 525/60, or 144,000 bytes,
//                              625/50): one output pin of interleaved DV.
//
// Both are configured through IReplaySource while stopped. Pins are named
// "Video", "Audio" and "DV" (with a number after the first of a kind:
// "Audio 2"), in the file's stream order; each offers exactly one type:
//   video        MEDIATYPE_Video, the FOURCC subtype (RGB24/RGB32 for
//                uncompressed bitmaps), FORMAT_VideoInfo whose bitmap header
//                is the file's, AvgTimePerFrame from the stream's rate;
//   audio        MEDIATYPE_Audio, MEDIASUBTYPE_PCM (or the float/extensible
//                subtype), FORMAT_WaveFormatEx as in the file;
//   interleaved  MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo,
//                the DVINFO from the file's header or read from the source
//                packs of the first frame; bit 0x200000 of dwDVVAuxSrc (the
//                50/60 bit) is set exactly for 625/50 material.
//
// Samples of a run (counted from 0 each time the graph leaves stopped):
//   video and DV  frame slot n (the n-th index entry of the stream) has the
//                 times [t(n), t(n+1)) with t(n) = n * 10^7 * scale / rate
//                 (rounded down; raw DV: 40 ms, or 1001/30 ms), the media
//                 times [n, n+1) and is a sync point when the index marks it
//                 as a key frame (DV frames always are). An empty chunk (a
//                 dropped frame in the file) delivers nothing but keeps its
//                 slot, so the numbers after it stay true.
//   audio         one sample per chunk; a chunk that starts at byte b of the
//                 stream's data and holds len bytes has the times
//                 [b * 10^7 / nAvgBytesPerSec, (b + len) * 10^7 /
//                 nAvgBytesPerSec) and the media times [b / nBlockAlign,
//                 (b + len) / nBlockAlign); it is a sync point.
// Every stream starts at time 0: a stream header's start field is not
// applied. Only the first RIFF of a file is read (its "idx1" covers it), so
// the extension parts of a very long OpenDML file are not replayed.
// The first sample of a pin's run is a discontinuity. Each pin sends end of
// stream after its last sample. Each pin delivers on a streaming thread of
// its own, from the downstream allocator, with buffers as large as the
// stream's largest chunk. In real-time mode a video frame goes out when the
// stream time reaches its start time and an audio chunk when it reaches its
// end time (when a device would have filled it); samples are held while
// paused. Otherwise they go as fast as downstream takes them.
//
// A file is outside input: every size and offset in it is checked against
// the file before it is used. Load refuses a malformed file with a clear
// result and keeps what was loaded before; a chunk found damaged while
// streaming (its header does not match the index) ends that pin's stream
// with EC_ERRORABORT(VFW_E_INVALID_FILE_FORMAT).
#pragma once

#include "platform/dshow/DShow.h"

// {F67F09CA-C782-49B5-BF17-85E78D1F05E2}
DEFINE_GUID(CLSID_TarnAviReplaySource, 0xF67F09CA, 0xC782, 0x49B5, 0xBF, 0x17, 0x85, 0xE7, 0x8D, 0x1F, 0x05, 0xE2);
// {8BD1CD87-15E5-40E7-AB12-EAEE56D9BA79}
DEFINE_GUID(CLSID_TarnDvReplaySource, 0x8BD1CD87, 0x15E5, 0x40E7, 0xAB, 0x12, 0xEA, 0xEE, 0x56, 0xD9, 0xBA, 0x79);
// {6643C0F8-A05F-4F1C-A2F3-E3756D06594A}
DEFINE_GUID(IID_IReplaySource, 0x6643C0F8, 0xA05F, 0x4F1C, 0xA2, 0xF3, 0xE3, 0x75, 0x6D, 0x06, 0x59, 0x4A);

// File results of the platform that Errors.h does not carry yet.
#ifndef VFW_E_INVALID_FILE_FORMAT
#define VFW_E_INVALID_FILE_FORMAT ((HRESULT)0x8004022FL)
#endif
#ifndef VFW_E_UNKNOWN_FILE_TYPE
#define VFW_E_UNKNOWN_FILE_TYPE ((HRESULT)0x80040240L)
#endif
#ifndef VFW_E_UNSUPPORTED_STREAM
#define VFW_E_UNSUPPORTED_STREAM ((HRESULT)0x80040265L)
#endif

// One output stream of a loaded file.
struct ReplayStreamInfo {
    GUID majortype;           // MEDIATYPE_Video, MEDIATYPE_Audio or MEDIATYPE_Interleaved
    GUID subtype;
    LONG fileStream;          // its stream number in the file (0 for raw DV)
    LONGLONG samples;         // frame slots (video, DV) or chunks (audio) in the file
    LONGLONG bytes;           // payload bytes as the index gives them
    REFERENCE_TIME duration;  // of the whole stream, from its rate
    LONG largestSample;       // bytes of the largest chunk: the buffer size the pin asks for
};

struct IReplaySource : public IUnknown {
    // Host, stopped and with no pin connected (VFW_E_NOT_STOPPED,
    // VFW_E_ALREADY_CONNECTED). Reads the file's headers and index and makes
    // one pin per stream. S_OK; S_FALSE when the file also holds streams this
    // source cannot deliver (MIDI, text, compressed audio...), which get no
    // pin. Errors leave the earlier file and pins as they were:
    //   E_POINTER / E_INVALIDARG   no name / an empty one;
    //   0x8007xxxx                 the file cannot be opened (not found...);
    //   VFW_E_UNKNOWN_FILE_TYPE    not an AVI file (not a DV stream);
    //   VFW_E_INVALID_FILE_FORMAT  malformed: sizes or offsets outside the
    //                              file, no index, zero rates, formats
    //                              shorter than their structure...;
    //   VFW_E_UNSUPPORTED_STREAM   no stream this source can deliver.
    STDMETHOD(Load)(LPCOLESTR fileName) = 0;
    // Any thread: streams (pins) of the loaded file; 0 before a Load.
    STDMETHOD(GetStreamCount)(LONG* count) = 0;
    // Any thread. E_INVALIDARG for an index out of range.
    STDMETHOD(GetStreamInfo)(LONG index, ReplayStreamInfo* info) = 0;
    // Host, stopped only. Each run ends after that many frame slots of every
    // video and DV stream, and the audio ends where the first video stream's
    // frames end; 0 for the whole file. Negative: E_INVALIDARG.
    STDMETHOD(SetFrameLimit)(LONGLONG frames) = 0;
    // Host, stopped only. Each run ends at that stream time: frames that
    // start before it are delivered, audio is cut to floor(duration *
    // nAvgBytesPerSec / 10^7) bytes, rounded down to whole blocks (the last
    // chunk may be shorter); 0 for the whole file. Negative: E_INVALIDARG.
    STDMETHOD(SetDurationLimit)(REFERENCE_TIME duration) = 0;
    // Host, stopped only. TRUE paces samples to the graph's clock; FALSE (the
    // default) delivers as fast as downstream takes them.
    STDMETHOD(SetRealTime)(BOOL realTime) = 0;
    // Any thread: samples the stream's pin delivered since the graph last
    // left stopped. E_INVALIDARG for an index out of range.
    STDMETHOD(GetDeliveredCount)(LONG index, LONGLONG* count) = 0;

protected:
    ~IReplaySource() = default;
};
TARN_INTERFACE_IID(IReplaySource, IID_IReplaySource);
