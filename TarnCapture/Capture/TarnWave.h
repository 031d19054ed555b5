// TarnWaveFilter: the wave multiplexer. It takes an audio stream whose
// format block is a WAVEFORMATEX and turns it into the byte stream of a RIFF
// WAVE file for a file writer downstream: each payload is copied once into
// an output sample stamped with its byte position in the file (start and
// stop times are byte offsets), and when the graph stops the header is
// written at offset 0 through the IStream of the downstream pin.
//
// The file, with F the length of the input connection's format block:
//   0       "RIFF", dataBytes + F + 20
//   8       "WAVE"
//   12      "fmt ", F, the format block byte for byte (no pad byte after an
//           odd length)
//   20 + F  "data", dataBytes
//   28 + F  the payloads in delivery order, without gaps
//
// Threads: connection and state changes on the graph thread; Receive and
// Transform on the upstream streaming thread, inside the input pin's Receive,
// which holds the receive lock. StartStreaming and StopStreaming run with the
// filter lock and the receive lock held, so dataBytes, headerSize and the
// format snapshot are only touched under the receive lock.
//
// Lock order: the transform kit's (filter lock, then receive lock); the
// header write calls out to the downstream pin's IStream with both held.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kit/Transform.h"

class TarnWaveFilter;

class TarnWaveOutputPin : public CTransformOutputPin {
public:
    // Host thread, from the filter's constructor: the output pin "Out".
    TarnWaveOutputPin(TarnWaveFilter* pFilter, HRESULT* phr);

    // Graph thread: MEDIATYPE_Stream with MEDIASUBTYPE_WAVE, whatever the
    // input; S_FALSE (refused) for anything else.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
};

class TarnWaveFilter : public CTransformFilter {
public:
    // Host thread (the catalogue's create function). E_OUTOFMEMORY in *phr
    // when the filter or a pin cannot be allocated.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* phr);

    TarnWaveFilter(LPUNKNOWN outer, HRESULT* phr);
    ~TarnWaveFilter() override;

    // Streaming thread, receive lock held. Copies the payload, stamps its
    // byte position. VFW_E_BUFFER_OVERFLOW for a payload larger than the
    // output buffer, E_FAIL for one that would carry the file past 4 GiB;
    // neither is delivered.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    // Graph thread: S_OK for FORMAT_WaveFormatEx with a format block at least
    // as long as the PCM part of a WAVEFORMATEX (16 bytes), whatever the
    // major type and subtype; S_FALSE otherwise.
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Graph thread: CheckInputType of the input type; the output pin judges
    // the output type.
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    // Graph thread: one buffer, as large as the input allocator's buffers.
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProp) override;
    // Graph thread: position 0 is stream/WAVE without a format block.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Graph thread, both locks held: a new file begins.
    HRESULT StartStreaming() override;
    // Graph thread, both locks held: writes the header. A failure is the
    // stop's, and the filter stays unstopped, so a later stop writes again.
    HRESULT StopStreaming() override;
    // Streaming thread, receive lock held: a sample that is not delivered
    // (a failure, or S_FALSE from downstream) leaves dataBytes as it was.
    HRESULT Receive(IMediaSample* pSample) override;

    // For tests, while no sample streams: the payload count so far, and a
    // count to start from (so a test can reach the 4 GiB limit without
    // sending 4 GiB).
    uint32_t DataBytesForTesting() { return dataBytes; }
    void SetDataBytesForTesting(uint32_t bytes) { dataBytes = bytes; }

private:
    // Streaming thread: a type attached to a sample must keep the format the
    // header describes.
    bool KeepsFormatLocked(IMediaSample* pSample);

    uint32_t dataBytes = 0;   // payload bytes delivered in this recording
    uint32_t headerSize = 0;  // format length + 28
    // The input format at streaming start: the header describes it whatever
    // happens to the connection later, so headerSize and the header agree.
    std::vector<BYTE> format;
};
