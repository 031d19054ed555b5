// Byte-stream interfaces: ISequentialStream and IStream, in the real
// platform's slot order. A file writer's input pin offers IStream so that an
// upstream multiplexer can write and patch its file directly.
#pragma once

#include "platform/com/ComBase.h"

// Seek origins.
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

// Storage element types (STATSTG::type).
#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STGTY_PROPERTY 4

// Stat flags: whether pwcsName is filled in (task memory, caller frees).
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1

// Commit flags.
#define STGC_DEFAULT 0

// Region lock kinds.
#define LOCK_WRITE 1
#define LOCK_EXCLUSIVE 2
#define LOCK_ONLYONCE 4

// What Stat reports. Minimal: the time stamps of the real structure are left
// out, since nothing here reads them.
typedef struct tagSTATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
} STATSTG;

DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct ISequentialStream : public IUnknown {
    // Reads up to cb bytes; *read (may be null) gets the count. S_FALSE when
    // fewer than cb bytes were read.
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* read) = 0;
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};
TARN_INTERFACE_IID(ISequentialStream, IID_ISequentialStream);

struct IStream : public ISequentialStream {
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    STDMETHOD(SetSize)(ULARGE_INTEGER newSize) = 0;
    STDMETHOD(CopyTo)(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
    STDMETHOD(Commit)(DWORD commitFlags) = 0;
    STDMETHOD(Revert)() = 0;
    STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    STDMETHOD(Stat)(STATSTG* statstg, DWORD statFlag) = 0;
    STDMETHOD(Clone)(IStream** stream) = 0;

protected:
    ~IStream() = default;
};
TARN_INTERFACE_IID(IStream, IID_IStream);
typedef IStream* LPSTREAM;
