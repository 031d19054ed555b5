// The AVI writer as the graph sees it: TarnAviWriterFilter, a renderer with
// one input pin, and TarnAviWriterInputPin, which takes the byte stream of an
// AVI multiplexer upstream either as media samples holding one RIFF chunk
// each or as IStream writes at stream positions. Both are thin: what they
// receive goes to the writer object (TarnAviWriter), which owns them.
//
// Threads: Pause, Run and Stop on the graph thread; Receive, EndOfStream and
// the IStream calls on the upstream streaming thread; connection calls on the
// graph thread.
//
// Lock order: the writer's receive lock, then its filter lock (which is also
// the filter's state lock and the pin lock).
#pragma once

#include "TarnCapture/Capture/TarnAviWriter.h"
#include "platform/com/Stream.h"
#include "platform/kit/Filter.h"
#include "platform/kit/RenderedInputPin.h"

class TarnAviWriterFilter : public CBaseFilter {
public:
    // Host thread, from the writer's constructor. The filter is aggregated in
    // the writer: its IUnknown calls go to the writer's owner.
    TarnAviWriterFilter(TarnAviWriter* writer, HRESULT* phr);
    ~TarnAviWriterFilter() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Graph thread. Waits for an OpenFile or a sample in progress; the file
    // stays open and its writer thread keeps running.
    STDMETHODIMP Stop() override;
    // Graph thread. Open the recording (once), then change state.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

private:
    // Plain pointer: the writer owns this filter.
    TarnAviWriter* writer;
};

class TarnAviWriterInputPin : public CRenderedInputPin, public IStream {
public:
    // Host thread, from the writer's constructor.
    TarnAviWriterInputPin(TarnAviWriter* writer, TarnAviWriterFilter* filter, HRESULT* phr);
    ~TarnAviWriterInputPin() override;

    DECLARE_IUNKNOWN

    // Any thread: IStream and ISequentialStream, then the base pin's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph thread: an AVI byte stream (or a type that leaves it open).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Graph thread, pin lock held.
    HRESULT BreakConnect() override;

    // Streaming thread. Under the receive lock: the writer's Receive; the
    // base class's checks are not made (a recording takes what it is given).
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Never blocks on the graph: S_FALSE.
    STDMETHODIMP ReceiveCanBlock() override;
    // Streaming thread, under the receive lock. The file is not touched.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // ---- ISequentialStream / IStream (streaming thread) ----------------------
    // Nothing can be read back: S_OK with *read = 0.
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override;
    // Under the receive lock: the bytes go to the chunk stream parser. All of
    // them count as written; null data with a count: E_POINTER.
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override;
    // STREAM_SEEK_SET moves the stream position; other origins leave it.
    // *newPosition, when asked for, gets the position.
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override;
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
    STDMETHODIMP Commit(DWORD commitFlags) override;
    STDMETHODIMP Revert() override;
    STDMETHODIMP LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    STDMETHODIMP Stat(STATSTG* statstg, DWORD statFlag) override;
    STDMETHODIMP Clone(IStream** stream) override;

private:
    // Plain pointer: the writer owns this pin.
    TarnAviWriter* writer;
};
