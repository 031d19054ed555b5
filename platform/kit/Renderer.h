// The renderer kit: a filter with one input pin that ends a stream. Each
// sample is held on the upstream streaming thread until the graph's clock
// reaches its start time (stream time + the run's start), then handed to
// DoRenderSample and released; end of the stream is reported to the graph as
// EC_COMPLETE once the last sample's stop time has come. Seeking and
// position queries on the renderer pass upstream through a
// CRendererPosPassThru that learns the times of the samples rendered.
//
//   CBaseRenderer      the filter; derived renderers supply CheckMediaType
//                      and DoRenderSample;
//   CRendererInputPin  its input pin "In".
//
// Scheduling: a sample without a start time, or any sample when the filter
// has no clock, is rendered at once. While paused a sample waits (the filter
// is then cued: GetState answers S_OK rather than VFW_S_STATE_INTERMEDIATE);
// Run schedules it. A waiting sample is dropped by Stop (VFW_E_WRONG_STATE),
// by a flush or by its pin being disconnected (S_FALSE). Late samples are
// rendered, not dropped: this kit does no quality management.
//
// Threads: Receive and EndOfStream on the upstream streaming thread; state
// changes, connections and flushes on the graph thread; GetState and the
// position queries on any thread.
//
// Lock order: m_InterfaceLock (the filter lock: state, connection) →
// m_RendererLock (the pending sample and the end-of-stream flags; held while
// a sample is rendered) → the position object's own lock. The streaming
// thread never waits for the clock holding either lock. m_ObjectCreationLock
// guards making the pin and the position object; nothing else is locked
// under it.
#pragma once

#include <atomic>

#include "platform/kit/Filter.h"
#include "platform/kit/Pins.h"
#include "platform/kit/PosPassThru.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
public:
    CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR Name);
    ~CRendererInputPin() override;

    // ---- IPin ---------------------------------------------------------------
    // Streaming thread: the base checks, then the renderer's EndOfStream.
    STDMETHODIMP EndOfStream() override;
    // Graph thread: the waiting sample is dropped; nothing renders until
    // EndFlush.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // Any thread: "In".
    STDMETHODIMP QueryId(LPWSTR* Id) override;

    // ---- IMemInputPin ---------------------------------------------------------
    // Streaming thread: the base checks (and a type carried by the sample),
    // then the renderer's Receive, which returns once the sample is rendered
    // or dropped.
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    // ---- CBasePin (graph thread, pin lock held) -------------------------------
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

protected:
    // Plain pointer: the renderer owns this pin.
    CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter {
public:
    CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CBaseRenderer() override;

    // IMediaSeeking and IMediaPosition through GetMediaPositionInterface,
    // then the base filter's. Any thread.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // Any thread, under m_ObjectCreationLock: the position object (a
    // CRendererPosPassThru on the input pin), made on the first call.
    virtual HRESULT GetMediaPositionInterface(REFIID riid, void** ppv);

    // ---- IMediaFilter (graph thread) -------------------------------------------
    // Releases a waiting sample and an end of stream that waits for its time,
    // then waits for a sample being rendered to finish.
    STDMETHODIMP Stop() override;
    // From running: a scheduled sample goes back to waiting. S_FALSE when the
    // input is connected and neither a sample nor the end of the stream has
    // arrived yet (the filter is not cued).
    STDMETHODIMP Pause() override;
    // Schedules a waiting sample against the new start; an end of stream that
    // came while paused is reported now.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Any thread. While paused and not cued, waits up to dwMSecs to become so;
    // VFW_S_STATE_INTERMEDIATE if it does not.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* pState) override;

    // Any thread. One pin, made on the first call (under m_ObjectCreationLock).
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // ---- What derived renderers provide ------------------------------------------
    // Graph or streaming thread: S_OK accepts the type.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Streaming thread, m_RendererLock held: the sample's time has come.
    virtual HRESULT DoRenderSample(IMediaSample* pMediaSample) = 0;

    // ---- Hooks (defaults do nothing) -----------------------------------------------
    // Graph thread (connection) or streaming thread (a type a sample carried).
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // Graph thread, pin lock held.
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    virtual HRESULT BreakConnect();
    // Graph thread, as the filter leaves and enters the stopped state
    // (filter lock held).
    virtual HRESULT OnStartStreaming();
    virtual HRESULT OnStopStreaming();
    // Streaming thread, m_RendererLock held: around DoRenderSample.
    virtual void OnRenderStart(IMediaSample* pMediaSample);
    virtual void OnRenderEnd(IMediaSample* pMediaSample);
    // Streaming thread: the sample's times. S_OK schedules it at *pStartTime;
    // S_FALSE renders it at once; a failure drops it (returned upstream).
    virtual HRESULT GetSampleTimes(IMediaSample* pMediaSample, REFERENCE_TIME* pStartTime,
                                   REFERENCE_TIME* pEndTime);

    // ---- Streaming and flushing, from the pin ---------------------------------------
    // Streaming thread, no lock held.
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();
    // Graph thread, filter lock held.
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    // Graph thread, filter lock held: the pin becomes active or inactive
    // (state changes, and connections made or broken while not stopped).
    virtual HRESULT Active();
    virtual HRESULT Inactive();

    // Sends EC_COMPLETE unless sent since the last activation or flush.
    // m_RendererLock held.
    void SendEndOfStreamLocked();

    // Any thread.
    bool IsEndOfStream() const { return m_bEOS; }
    bool IsStreaming() const { return !IsStopped(); }
    CRendererInputPin* InputPin() const { return m_pInputPin; }
    CCritSec* RendererLock() { return &m_RendererLock; }

protected:
    // How a wait for a stream time ended.
    enum class WaitResult { Due, Paused, Dropped, Stopped };
    // Streaming thread, no lock held. Waits until the stream time reaches
    // time (at once when there is no clock, or !hasTime), or until the wait
    // is cut short: by a stop, flush or deactivation now or since generation
    // was read from m_abortGeneration. While paused: keeps waiting, or
    // returns Paused when returnWhenPaused.
    WaitResult WaitForStreamTime(REFERENCE_TIME time, bool hasTime, bool returnWhenPaused, unsigned generation);
    // Wakes the streaming thread's wait so it looks at the state again.
    void WakeStreamingThread();
    // Whether a stopped, flushing or deactivated pin cuts a wait short, or
    // one of them happened since generation was read (a flush that has
    // already ended still drops the sample that waited across it).
    bool IsAbortedLocked(unsigned generation) const;
    // Sets or clears the cued flag (and the event GetState waits on).
    void SetCuedLocked(bool cued);

    CCritSec m_InterfaceLock;
    CCritSec m_RendererLock;
    CCritSec m_ObjectCreationLock;

    // Owned; made on first use. Derived renderers may make their own kinds.
    CRendererInputPin* m_pInputPin = nullptr;
    CRendererPosPassThru* m_pPosition = nullptr;

    // Guarded by m_RendererLock.
    IMediaSample* m_pMediaSample = nullptr;  // the waiting sample (a reference held)
    bool m_bEOSDelivered = false;            // EC_COMPLETE sent
    bool m_bCued = false;
    REFERENCE_TIME m_tLastStop = 0;          // stop time of the last sample rendered
    bool m_bHaveLastStop = false;

    // Read by the streaming thread without a lock.
    std::atomic<bool> m_bEOS{false};
    std::atomic<bool> m_bAbort{true};  // the pin is not active
    // Moves on at every deactivation and BeginFlush.
    std::atomic<unsigned> m_abortGeneration{0};

private:
    HANDLE m_RenderEvent = nullptr;  // auto reset: the clock's advise
    HANDLE m_WakeEvent = nullptr;    // auto reset: state changed, look again
    HANDLE m_CuedEvent = nullptr;    // manual reset: set while cued
};
