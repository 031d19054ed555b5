// The AVI writer's control and callback interfaces, for hosts. The writer is
// created by class identifier (CLSID_TarnAviWriter, TarnCaptureIds.h) and
// answers IFileSinkFilter for the file name, ITarnAviWriter for the file size
// limit and progress, and ITarnGraphNotify for the finished-file callback.
#pragma once

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/dshow/Interfaces.h"

// The host's object that hears of each finished file of a recording. It has
// no IUnknown part: the writer neither counts references on it nor queries
// it, so the host keeps it alive for as long as the writer lives.
struct IAviFileCallback {
    // Called on the thread that finished the file (the upstream streaming
    // thread at a split, the host's thread at the release of the writer),
    // with the writer's locks held; name is the file's full name, in a BSTR
    // that the callee owns (free it with SysFreeString). The result is not
    // used.
    STDMETHOD(FileFinished)(BSTR name) = 0;

protected:
    ~IAviFileCallback() = default;
};

struct ITarnAviWriter : public IUnknown {
    // Any thread. Splits the recording into files of at most about this many
    // chunk bytes each; below 1,500,000,000 (negative values included):
    // E_INVALIDARG. SetFileName resets it to 1,500,000,000, so call this after.
    STDMETHOD(SetMaxFileSize)(LONGLONG bytes) = 0;
    // Any thread. Bytes received since the writer was made (each chunk with
    // its 8-byte header), and chunk bytes written into the current file.
    // Either pointer may be null.
    STDMETHOD(GetStatus)(LONGLONG* received, LONGLONG* written) = 0;

protected:
    ~ITarnAviWriter() = default;
};
TARN_INTERFACE_IID(ITarnAviWriter, IID_ITarnAviWriter);

struct ITarnGraphNotify : public IUnknown {
    // Any thread. Registers the finished-file callback, replacing an earlier
    // one; NULL: E_INVALIDARG (the earlier one stays).
    STDMETHOD(SetFileCallback)(IAviFileCallback* callback) = 0;

protected:
    ~ITarnGraphNotify() = default;
};
TARN_INTERFACE_IID(ITarnGraphNotify, IID_ITarnGraphNotify);
