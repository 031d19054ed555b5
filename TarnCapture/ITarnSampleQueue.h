// The sample queue's control interface and its host callback. Public: hosts
// include this (with TarnCaptureIds.h for the identifiers) to steer a
// "TarnSampleQueue" filter.
//
// The queue hands every sample from its input to its output through a
// delivery thread of its own, so the upstream filter never waits for the
// downstream one while buffers are free. At least the minimum buffer count
// lies between the two: samples pass by reference when the upstream
// allocator has that many buffers, else each is copied once into a buffer
// of the filter's own allocator.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/ComBase.h"

// Supplied by the host. The filter holds a counted reference while it is
// registered and asks it for no interface.
struct ISampleQueueCallback : public IUnknown {
    // Streaming thread, once for every sample that reaches the queue
    // (including samples that the queue discards after a failed delivery):
    // the buffer count in use and the number of entries waiting in the
    // queue. The result is ignored. The filter's receive lock is held: do not
    // call the filter's control methods from here.
    STDMETHOD(QueueLevel)(LONG bufferCount, LONG queuedCount) = 0;

protected:
    ~ISampleQueueCallback() = default;
};

struct ITarnSampleQueue : public IUnknown {
    // Host thread. The least number of buffers that must lie between the
    // upstream and the downstream filter (20 unless set). It applies from the
    // next allocator negotiation on; buffers that exist are not changed. The
    // first argument is not used. S_OK.
    STDMETHOD(SetBufferCount)(LONG unused, LONG count) = 0;
    // Host thread: received samples go downstream again, from the next one on.
    STDMETHOD_(void, StartDelivery)() = 0;
    // Host thread: received samples are accepted and dropped from now on, and
    // an end of stream goes downstream behind the samples already queued.
    STDMETHOD_(void, StopDelivery)() = 0;
    // Host thread: replaces the callback (null: none). The previous one is
    // released; the filter keeps a reference of its own to the new one. Never
    // replaced while it is being called.
    STDMETHOD_(void, SetCallback)(ISampleQueueCallback* callback) = 0;

protected:
    ~ITarnSampleQueue() = default;
};
TARN_INTERFACE_IID(ITarnSampleQueue, IID_ITarnSampleQueue);
