// The dummy source's control interface. Public: hosts include this (with
// TarnCaptureIds.h for the identifiers) to size the frames of a
// "DummySource" filter.
//
// The dummy source has one video output pin, "Dummy output", offering one
// type: MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo with the set
// width and height (320 by 240 unless set), an image size of 0 and variable
// sample sizes. It delivers buffers as fast as downstream takes them, never
// writes into them, and stamps every one with the times 0 to 1000 and the
// sync-point flag.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/ComBase.h"

struct IDummySource : public IUnknown {
    // Host thread. Stores the frame size for the next time the pin builds its
    // type (enumeration or connection); an existing connection keeps its
    // type. No value is refused. S_OK; E_FAIL when the filter has no stream.
    STDMETHOD(SetSize)(LONG width, LONG height) = 0;

protected:
    ~IDummySource() = default;
};
TARN_INTERFACE_IID(IDummySource, IID_IDummySource);
