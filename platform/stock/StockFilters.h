// The platform's stock test filters, for hosts and tests: a test video
// capture source, a test audio capture source and a test sink that records
// every sample it receives. Created with CoCreateInstance of the class
// identifiers below and configured through their interfaces while stopped.
#pragma once

#include "platform/dshow/DShow.h"

// {5D3DF0C0-F530-413E-83A7-308A08A31111}
DEFINE_GUID(CLSID_TarnTestVideoSource, 0x5D3DF0C0, 0xF530, 0x413E, 0x83, 0xA7, 0x30, 0x8A, 0x08, 0xA3, 0x11, 0x11);
// {4752AB42-5787-429F-AC16-0CC5C3BB0C0F}
DEFINE_GUID(CLSID_TarnTestAudioSource, 0x4752AB42, 0x5787, 0x429F, 0xAC, 0x16, 0x0C, 0xC5, 0xC3, 0xBB, 0x0C, 0x0F);
// {8FC58C24-D66B-4D5C-9B42-12F5F5EB4958}
DEFINE_GUID(CLSID_TarnTestSink, 0x8FC58C24, 0xD66B, 0x4D5C, 0x9B, 0x42, 0x12, 0xF5, 0xF5, 0xEB, 0x49, 0x58);
// {22CFC878-F941-4DDC-AD10-52A188AC512D}
DEFINE_GUID(IID_ITestVideoSource, 0x22CFC878, 0xF941, 0x4DDC, 0xAD, 0x10, 0x52, 0xA1, 0x88, 0xAC, 0x51, 0x2D);
// {E382A4EF-1987-4E4B-8520-F094A79CD1F6}
DEFINE_GUID(IID_ITestAudioSource, 0xE382A4EF, 0x1987, 0x4E4B, 0x85, 0x20, 0xF0, 0x94, 0xA7, 0x9C, 0xD1, 0xF6);
// {6A2E9F35-A86F-4F4F-AC22-3208FB72DD92}
DEFINE_GUID(IID_ITestSink, 0x6A2E9F35, 0xA86F, 0x4F4F, 0xAC, 0x22, 0x32, 0x08, 0xFB, 0x72, 0xDD, 0x92);

// ---- Test video capture source --------------------------------------------
//
// One output pin "Output" offering one type: MEDIATYPE_Video, subtype RGB24
// (bottom-up rows, each padded to 4 bytes) or YUY2 (top-down, 2 bytes a
// pixel), FORMAT_VideoInfo with AvgTimePerFrame, fixed-size samples.
// Default: RGB24, 320 x 240, 333333 (30 frames a second).
//
// Sample i of a run (counted from 0 each time the graph leaves the stopped
// state) has the times [i*T, (i+1)*T), where T is AvgTimePerFrame, and is a
// sync point. Its frame number n, written as the media times [n, n+1) and
// into the picture, is i unless a fault below changes it.
//
// The picture of frame n, at image column x and row y (row 0 at the top),
// with width w:
//   row 0, x < 32:   bit x of n (its low 32 bits): white if set, else black;
//   otherwise, when (x + w - (4n mod w)) mod w < max(1, w/8): white (the bar
//                    moves 4 pixels a frame to the right);
//   otherwise:       the background.
// RGB24 bytes are B, G, R: white 255,255,255, black 0,0,0, background
// (x mod 256, y mod 256, 0x80); padding bytes at the end of a row are 0.
// YUY2 pixels have U = V = 128 and Y = 235 for white, 16 for black, and
// 16 + ((x + y) mod 128) for the background.
//
// A streaming thread of the filter's own delivers from the downstream
// allocator while the graph is paused or running; in real-time mode it
// waits until the stream time reaches each sample's start time and holds
// its samples while paused, as a live capture does.

// Faults of capture drivers, for the frame time corrector to mend. A fault
// with period k acts on the samples i = k, 2k, 3k... (i > 0); 0 switches it
// off. When several act on one sample, repeat wins over skip.
struct TestVideoFaults {
    LONG repeatEvery;  // the sample carries the previous frame number (and so the same picture)
    LONG skipEvery;    // the frame number advances by 1 + skipCount instead of 1
    LONG skipCount;
    LONG stallEvery;   // the sample's start time is the previous sample's; its end time start + T
};

struct ITestVideoSource : public IUnknown {
    // Stopped and unconnected only (VFW_E_NOT_STOPPED, VFW_E_ALREADY_CONNECTED).
    // subtype MEDIASUBTYPE_RGB24 or MEDIASUBTYPE_YUY2; width 1..16384 (even
    // for YUY2), height 1..16384, a frame of at most 64 MiB, avgTimePerFrame
    // 1..10^10; else E_INVALIDARG.
    STDMETHOD(SetFormat)(const GUID* subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame) = 0;
    // Stopped only. After that many samples the stream ends (end of stream
    // downstream); 0 for no end. Negative: E_INVALIDARG.
    STDMETHOD(SetFrameLimit)(LONGLONG frames) = 0;
    // Stopped only. TRUE paces samples to the graph's clock; FALSE (the
    // default) delivers as fast as downstream takes them.
    STDMETHOD(SetRealTime)(BOOL realTime) = 0;
    // Stopped only. Null switches every fault off; negative values, or a
    // skipCount over 1,000,000: E_INVALIDARG.
    STDMETHOD(SetFaults)(const TestVideoFaults* faults) = 0;
    // Any thread: samples delivered since the graph last left stopped.
    STDMETHOD(GetDeliveredCount)(LONGLONG* count) = 0;
    // Any thread, while paused or running and connected (else
    // VFW_E_WRONG_STATE, VFW_E_NOT_CONNECTED): a new frame size, as a capture
    // device changes its format. Sizes as for SetFormat (E_INVALIDARG). Before
    // its next sample the streaming thread grows its buffers if need be and
    // offers the new type to the connected pin (ReceiveConnection while
    // active). If that pin takes it, the next sample carries the type and it
    // and those after it have the new size; if not, the stream goes on as it
    // was. A later request replaces one not yet tried; Stop drops it.
    STDMETHOD(ChangeFrameSize)(LONG width, LONG height) = 0;
    // Any thread. Waits until the last requested size change has been tried:
    // S_OK with its outcome in *result (S_OK, the connected pin's refusal, or
    // VFW_E_WRONG_STATE when a stop dropped it); S_FALSE at the time limit;
    // E_UNEXPECTED when no change was ever asked for.
    STDMETHOD(WaitForFrameSizeChange)(DWORD milliseconds, HRESULT* result) = 0;

protected:
    ~ITestVideoSource() = default;
};
TARN_INTERFACE_IID(ITestVideoSource, IID_ITestVideoSource);

// ---- Test audio capture source --------------------------------------------
//
// One output pin "Output" offering MEDIATYPE_Audio, MEDIASUBTYPE_PCM,
// FORMAT_WaveFormatEx (WAVE_FORMAT_PCM). Default: 44100 Hz, 2 channels,
// 16 bits, buffers of 100 ms, no end, as fast as downstream takes them.
//
// The payload is a 440 Hz tone, the same in every channel: sample frame f
// (counted from 0 in each run) is round(A * sin(2 pi 440 f / rate)), with
// A = 8000 for 16 bits, and 128 + round(64 * sin(...)) for 8 bits.
//
// A buffer that starts at byte b of the run and holds len bytes has the
// times [b * 10^7 / avgBytes, (b + len) * 10^7 / avgBytes) and the media
// times [b / blockAlign, (b + len) / blockAlign) (sample frames); it is a
// sync point. In real-time mode a buffer goes out when the stream time
// reaches its end time (when a capture device would have filled it).

struct ITestAudioSource : public IUnknown {
    // Stopped and unconnected only. rate 1..384000, channels 1..8, bits 8 or
    // 16; else E_INVALIDARG.
    STDMETHOD(SetFormat)(DWORD samplesPerSec, WORD channels, WORD bitsPerSample) = 0;
    // Stopped only. The duration of one buffer, rounded down to whole sample
    // frames but at least one; not above 0 or a buffer over 16 MiB:
    // E_INVALIDARG.
    STDMETHOD(SetBufferDuration)(REFERENCE_TIME duration) = 0;
    // Stopped only. The stream ends after floor(duration * rate / 10^7)
    // sample frames (the last buffer may be shorter); 0 for no end.
    // Negative, or over 10^13 (about 11 days): E_INVALIDARG.
    STDMETHOD(SetDurationLimit)(REFERENCE_TIME duration) = 0;
    // Stopped only. As for the video source.
    STDMETHOD(SetRealTime)(BOOL realTime) = 0;
    // Any thread: payload bytes delivered since the graph last left stopped.
    STDMETHOD(GetDeliveredBytes)(LONGLONG* bytes) = 0;

protected:
    ~ITestAudioSource() = default;
};
TARN_INTERFACE_IID(ITestAudioSource, IID_ITestAudioSource);

// ---- Test sink ---------------------------------------------------------------
//
// A renderer with one input pin "Input" that accepts any fully specified
// type (major type and format type set), or only types matching the one the
// host chose. It records every sample it receives, at once on the upstream
// thread: it does no scheduling against the clock. End of stream sends
// EC_COMPLETE to the graph at once when running, else at the next Run.

// What the sink saw of one sample.
struct TestSampleRecord {
    LONG runIndex;                     // 1 for the first run of the sink, 2 for the next...
    HRESULT timeResult;                // what GetTime answered
    REFERENCE_TIME start, stop;        // as GetTime gave them (0 when not set)
    HRESULT mediaTimeResult;           // what GetMediaTime answered
    LONGLONG mediaStart, mediaStop;
    BOOL syncPoint, discontinuity, preroll;
    LONG actualLength;
    ULONGLONG checksum;                // 64-bit FNV-1a of the actualLength payload bytes
    BOOL typeChanged;                  // a media type was attached (GetSampleMediaType)
    REFERENCE_TIME streamTime;         // the sink's stream time on arrival; 0 without a clock
    HRESULT streamTimeResult;          // S_OK, or VFW_E_NO_CLOCK
};

struct ITestSink : public IUnknown {
    // Stopped and unconnected only. The type is a pattern: its GUID_NULL
    // fields match anything, and with a format type set the format block must
    // be equal; a fully specified pattern is also the type the pin offers.
    // Null goes back to any fully specified type.
    STDMETHOD(SetAcceptedType)(const AM_MEDIA_TYPE* pmt) = 0;
    // Any thread.
    STDMETHOD(GetSampleCount)(LONG* count) = 0;
    // Any thread. E_INVALIDARG for an index out of range.
    STDMETHOD(GetSample)(LONG index, TestSampleRecord* record) = 0;
    // Any thread. A copy of the type attached to the sample, in task memory
    // (free it with DeleteMediaType), or S_FALSE and null when none was.
    STDMETHOD(GetSampleMediaType)(LONG index, AM_MEDIA_TYPE** ppmt) = 0;
    // Any thread: ends of stream received.
    STDMETHOD(GetEndOfStreamCount)(LONG* count) = 0;
    // Any thread. Waits until the sink holds at least count records or has
    // received an end of stream since the last Clear: S_OK, or S_FALSE at
    // the time limit.
    STDMETHOD(WaitForSamples)(LONG count, DWORD milliseconds) = 0;
    // Any thread: forgets the records and the end-of-stream count.
    STDMETHOD(Clear)() = 0;

protected:
    ~ITestSink() = default;
};
TARN_INTERFACE_IID(ITestSink, IID_ITestSink);

// ---- Live objects --------------------------------------------------------------

// Any thread: stock filters alive now, by their own count.
TARN_API LONG TarnStockFiltersActive();
// Any thread: kit objects (filters, pins, allocators, samples, enumerators)
// alive in the platform runtime: every stock filter's parts count here.
TARN_API LONG TarnPlatformKitObjectsActive();
