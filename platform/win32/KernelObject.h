// The object behind every HANDLE of the stand-in: events, semaphores, threads
// and files all derive from KernelObject. A handle is the object's address;
// CloseHandle drops the handle's reference, and the object dies with its last
// reference (a wait in progress holds one, so closing a handle that another
// thread waits on is safe, as on the real platform).
#pragma once

#include <atomic>

#include "platform/win32/WinTypes.h"

class TARN_API KernelObject {
public:
    enum class Kind { Event, Semaphore, Thread, File, Other };

    explicit KernelObject(Kind kind);
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    Kind kind() const { return kind_; }
    void AddRef();
    // Drops one reference; destroys the object at the last one.
    void Release();

    // The object named by a handle, or null when the handle names none
    // (NULL, INVALID_HANDLE_VALUE, or a value that is not a live object).
    // Live objects are kept in a table, so a stale or made-up handle is
    // recognised without touching the memory it points at.
    static KernelObject* FromHandle(HANDLE handle);
    // As FromHandle, with a reference added for the caller (who releases it);
    // use it whenever another thread might close the handle meanwhile.
    static KernelObject* Acquire(HANDLE handle);
    HANDLE ToHandle() { return static_cast<HANDLE>(this); }
    // Any thread, for CloseHandle: true the first time only. The handle's
    // reference may be dropped once; a second close of the same handle while
    // a wait or an advise still holds the object must not drop theirs.
    bool MarkHandleClosed() { return !handleClosed_.exchange(true, std::memory_order_acq_rel); }

protected:
    virtual ~KernelObject();

private:
    static constexpr uint32_t kAlive = 0x4B4F424Au;
    static constexpr uint32_t kDead = 0xDEADDEADu;
    std::atomic<uint32_t> magic_;
    std::atomic<int32_t> refs_;
    std::atomic<bool> handleClosed_{false};
    const Kind kind_;
};
