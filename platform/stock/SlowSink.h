// The platform's slow test sink: a renderer that takes samples no faster than
// a set rate, and can stop taking them altogether for a while, so that a
// buffering filter upstream has a slow consumer to buffer for. It records
// what it took (times, length, a payload checksum) and reports end of stream
// to the graph as EC_COMPLETE, like the stock test sink.
//
// Created with CoCreateInstance(CLSID_TarnSlowSink) and controlled through
// ISlowSink, from any thread at any time (rates and pausing apply at once).
#pragma once

#include "platform/dshow/DShow.h"

// {C0F4A37E-2D0B-4E56-9A3B-6F1D2C8E7B41}
DEFINE_GUID(CLSID_TarnSlowSink, 0xC0F4A37E, 0x2D0B, 0x4E56, 0x9A, 0x3B, 0x6F, 0x1D, 0x2C, 0x8E, 0x7B, 0x41);
// {7B9E1C52-8A64-4F0D-B3E7-2C5A9D14F6E8}
DEFINE_GUID(IID_ISlowSink, 0x7B9E1C52, 0x8A64, 0x4F0D, 0xB3, 0xE7, 0x2C, 0x5A, 0x9D, 0x14, 0xF6, 0xE8);

// What the sink saw of one sample it took.
struct SlowSinkRecord {
    HRESULT timeResult;         // what GetTime answered
    REFERENCE_TIME start, stop; // 0 when not set
    HRESULT mediaTimeResult;
    LONGLONG mediaStart, mediaStop;
    LONG actualLength;
    ULONGLONG checksum;         // 64-bit FNV-1a of the payload bytes
    BOOL syncPoint, discontinuity, preroll;
    BOOL typeChanged;           // a media type was attached
};

struct ISlowSink : public IUnknown {
    // Any thread. The most samples, and the most payload bytes, taken per
    // second of wall-clock time, counted from the moment the rate is set;
    // 0 leaves that side unlimited. Both may be set: the slower one wins.
    // Negative: E_INVALIDARG.
    STDMETHOD(SetRate)(LONG samplesPerSecond, LONGLONG bytesPerSecond) = 0;
    // Any thread. TRUE: Receive holds each sample (the upstream thread waits)
    // until unpaused or stopped; FALSE takes them again, and the rate counts
    // from then on.
    STDMETHOD(SetPaused)(BOOL paused) = 0;
    // Any thread: samples taken and their payload bytes, since the sink was
    // made or last cleared.
    STDMETHOD(GetReceivedCount)(LONGLONG* count) = 0;
    STDMETHOD(GetReceivedBytes)(LONGLONG* bytes) = 0;
    // Any thread: a Receive is waiting (paused or held back by the rate).
    STDMETHOD(IsHolding)(BOOL* holding) = 0;
    // Any thread: the record of the index-th sample taken since the sink was
    // made or last cleared. E_INVALIDARG for an index out of range.
    STDMETHOD(GetRecord)(LONGLONG index, SlowSinkRecord* record) = 0;
    // Any thread: ends of stream received.
    STDMETHOD(GetEndOfStreamCount)(LONG* count) = 0;
    // Any thread. Waits until the sink holds at least count records or has
    // received an end of stream: S_OK, or S_FALSE at the time limit.
    STDMETHOD(WaitForSamples)(LONGLONG count, DWORD milliseconds) = 0;
    // Any thread: forgets the records, the counts and the ends of stream.
    STDMETHOD(Clear)() = 0;

protected:
    ~ISlowSink() = default;
};
TARN_INTERFACE_IID(ISlowSink, IID_ISlowSink);
