// FrameTimeCorrector: an in-place filter that lets every sample through with
// its data untouched and rewrites two things on it. The media time, read as
// a frame number, becomes a running sequence that absorbs repeated numbers
// and short gaps (repeats earn credit that later gaps spend); the
// presentation time is pushed forward whenever it fails to advance.
//
// Threads: Transform runs on the upstream streaming thread inside the base
// input pin's Receive, which holds the filter's receive lock; the four
// counters are touched nowhere else, so the filter takes no lock of its own.
// The constructor runs on the host thread before any streaming.
//
// The counters survive stop, pause, flush and reconnection: a stopped and
// restarted graph continues the numbering.
#pragma once

#include <cstdint>

#include "platform/kit/TransInPlace.h"

class FrameTimeCorrector : public CTransInPlaceFilter {
public:
    // Host thread (the catalogue's create function). E_OUTOFMEMORY in *phr
    // when the filter cannot be allocated.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    FrameTimeCorrector(LPUNKNOWN outer, HRESULT* phr);
    ~FrameTimeCorrector() override;

    // Graph thread: every type is taken and passed through unchanged.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread, receive lock held. S_FALSE (drop) for a sample with no
    // time stamp; S_OK otherwise.
    HRESULT Transform(IMediaSample* pSample) override;

private:
    int64_t lastInputFrame = -1;   // largest input frame number seen
    int64_t lastOutputFrame = -1;  // frame number written on the previous sample
    REFERENCE_TIME lastOutputStart = 0;  // start time written on the previous sample
    int32_t frameCredit = 1;       // frame numbers in reserve for closing gaps
};
