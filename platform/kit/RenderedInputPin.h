// CRenderedInputPin: the input pin of a filter that renders its stream (it
// has no output pin). Such a filter is where a stream ends, so it tells the
// graph when it has received the end of the stream: EC_COMPLETE, once, at
// once when the filter runs, else when it next runs. A flush or a new
// activation starts over.
//
// Threads: EndOfStream on the upstream streaming thread; Active, Run and the
// flushes on the graph thread. The flags are guarded by the pin lock (the
// filter's lock), which also orders the end of the stream against a state
// change: the filter's Run calls the pin's Run under that same lock before it
// marks itself running, so the event is neither lost nor sent twice.
#pragma once

#include "platform/kit/Pins.h"

class CRenderedInputPin : public CBaseInputPin {
public:
    CRenderedInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    ~CRenderedInputPin() override;

    // Streaming thread. The base checks (stopped, flushing, runtime error),
    // then EC_COMPLETE when the filter runs; otherwise the end is kept for
    // the next Run. Takes the pin lock.
    STDMETHODIMP EndOfStream() override;
    // Graph thread: the end of the stream is forgotten.
    STDMETHODIMP EndFlush() override;

    // Graph thread, pin lock held by the filter.
    HRESULT Active() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

    bool IsAtEndOfStream() const { return m_bAtEndOfStream; }

protected:
    // Sends EC_COMPLETE unless it was sent since the last activation or
    // flush. Pin lock held.
    void DoCompleteHandlingLocked();

    bool m_bAtEndOfStream = false;
    bool m_bCompleteNotified = false;
};
