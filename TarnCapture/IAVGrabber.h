// The AV grabber's control and callback interfaces, for hosts.
//
// The AV grabber (catalogue entry "AVGrabber", CLSID_AVGrabber) is a gate on
// a stream, video by default: every sample waits on the upstream streaming
// thread until the host asks for a frame, then goes to the host's callback
// and on downstream unchanged. One GrabFrame lets one sample through;
// GrabFrames(n, notify) lets a run of n through one after another and, with
// notify, raises EC_AVGRABBER_RUN_COMPLETE (parameters n, 0) once the n-th
// has passed. Stopping or flushing the graph ends a waiting sample's wait.
//
// The input accepts, and offers, types that match the accepted type (by its
// set fields; a format block must be equal) or that type with the alternate
// subtype. Its input pin supports a change of type while the graph runs
// (IPinConnection), which it carries downstream.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/ComBase.h"
#include "platform/dshow/DShow.h"

// The graph event at the end of a run of frames asked for with notify.
#define EC_AVGRABBER_RUN_COMPLETE (EC_USER + 43)

// Implemented by the host; the grabber holds a reference while it is set.
// OnSample runs on the upstream streaming thread before the sample goes on
// downstream: a callback that blocks holds the stream up. The sample is the
// stream's own (valid during the call; AddRef it to keep it). The result is
// ignored. OnSample may call the grabber's IAVGrabber methods, but not stop
// the graph (the stop would wait for this very call).
struct IAVGrabberCallback : public IUnknown {
    STDMETHOD(OnSample)(IMediaSample* pSample) = 0;

protected:
    ~IAVGrabberCallback() = default;
};

struct IAVGrabber : public IUnknown {
    // Host thread. The type the input accepts and offers, from the next type
    // check on; pAlternateSubtype (or none) is a second subtype taken as well.
    // E_POINTER without a type; E_OUTOFMEMORY or E_POINTER when the type's
    // format block cannot be copied (nothing changes then).
    STDMETHOD(SetAcceptedType)(const AM_MEDIA_TYPE* pType, const GUID* pAlternateSubtype) = 0;
    // Any thread (OnSample included). Frees what *pType holds, then copies the
    // input's connection type into it; VFW_E_NOT_CONNECTED before the input
    // is connected.
    STDMETHOD(GetConnectionType)(AM_MEDIA_TYPE* pType) = 0;
    // Any thread: one waiting (or the next) sample goes through. Requests do
    // not add up: several before a sample comes let one through.
    STDMETHOD(GrabFrame)() = 0;
    // Any thread: a run of count samples, one after another; notify raises
    // EC_AVGRABBER_RUN_COMPLETE once the count is reached. A run asked for
    // while stopped starts as the graph starts; count 0 lets one sample
    // through and raises nothing.
    STDMETHOD(GrabFrames)(DWORD count, BYTE notify) = 0;
    // Any thread: ends a run after the sample already let through.
    STDMETHOD(StopGrabbing)() = 0;
    // Any thread. Replaces the callback (null: none); the old one is released
    // once no OnSample call uses it.
    STDMETHOD(SetCallback)(IAVGrabberCallback* pCallback) = 0;

protected:
    ~IAVGrabber() = default;
};
TARN_INTERFACE_IID(IAVGrabber, IID_IAVGrabber);
