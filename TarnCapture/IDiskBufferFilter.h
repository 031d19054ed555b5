// The disk buffer's control and callback interfaces, for hosts.
//
// The disk buffer (catalogue entry "DiskBuffer", CLSID_DiskBuffer) joins an
// upstream part of a graph to a downstream part that consumes at its own
// pace. It keeps a bounded number of samples in memory and spills the payload
// of the newest surplus to self-deleting temporary files ("cpf..." in the
// configured directory), reading them back ahead of delivery.
//
// Defaults: directory ".", 20 samples in memory, 8 ready, spill level 6 with
// hysteresis 1, automatic output start.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "core/String.h"
#include "platform/com/ComBase.h"

struct IDiskBufferFilter;

// Implemented by the host, which keeps it valid while it is set. No reference
// counting. Calls come from the filter's threads: QueueChanged from the
// queue's worker after every pass, OutputCanStart from the upstream streaming
// thread; neither may call back into the filter's state changes.
struct IDiskBufferFilterCallback {
    // The queued count or the disk use may have changed.
    STDMETHOD_(void, QueueChanged)(IDiskBufferFilter* sender) = 0;
    // Manual-start mode: the input is predicted to finish in time (or has
    // ended); the host may now call StartOutput. Once per run.
    STDMETHOD_(void, OutputCanStart)(IDiskBufferFilter* sender) = 0;

protected:
    ~IDiskBufferFilterCallback() = default;
};

struct IDiskBufferFilter : public IUnknown {
    // Host thread, while the input pin is unconnected (else
    // VFW_E_ALREADY_CONNECTED and nothing changes). directory must exist and
    // take new files; maxMemorySamples above 0; spillLevel below 0 means
    // maxMemorySamples / 3; spillHysteresis 0 or more; the delivery slots are
    // maxReadySamples / 2, at most 16. E_INVALIDARG for values that can never
    // work; the system's error for a directory that cannot be used.
    STDMETHOD(Configure)(const String& directory, LONG maxMemorySamples, ULONG maxReadySamples, LONG spillLevel,
                         LONG spillHysteresis, bool manualStart) = 0;
    // Any thread: later samples are dropped; end of stream still passes.
    STDMETHOD_(void, StopInput)() = 0;
    // Any thread, manual-start mode only: starts the output once per run.
    STDMETHOD_(void, StartOutput)() = 0;
    // Any thread: samples queued (0 after a disk error).
    STDMETHOD_(ULONG, GetQueuedCount)() = 0;
    // Any thread: kibibytes of payload spilled to disk and not yet read back.
    STDMETHOD_(LONG, GetDiskUsage)() = 0;
    // Any thread: input and output positions against the upstream duration,
    // 0.0 to 1.0 (0.0 when the duration is not known).
    STDMETHOD_(float, GetProgress)() = 0;
    // Any thread. Null removes the callback; once this returns, no call to
    // the old one is still running.
    STDMETHOD_(void, SetCallback)(IDiskBufferFilterCallback* callback) = 0;

protected:
    ~IDiskBufferFilter() = default;
};
TARN_INTERFACE_IID(IDiskBufferFilter, IID_IDiskBufferFilter);
