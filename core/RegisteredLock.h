// Base of every scoped lock: records, per thread, which locks are being
// taken and held and where (file and line), so a hung graph can be described.
// The records are a few stores into the calling thread's own slots, with no
// lock and no allocation, so taking a lock costs nothing measurable more.
//
// A derived lock builds this base first, then calls registerAcquiring just
// before it enters and registerAcquired once it holds the lock; it leaves the
// lock in its own destructor, and this base's destructor, which runs after,
// records the release.
#pragma once

#include "platform/win32/Diagnostics.h"

// File and line of the place a lock is taken.
#define TARN_HERE __FILE__, __LINE__

class TarnRegisteredLock {
public:
    TarnRegisteredLock(const TarnRegisteredLock&) = delete;
    TarnRegisteredLock& operator=(const TarnRegisteredLock&) = delete;

protected:
    // file is kept by pointer: pass __FILE__ (TARN_HERE).
    TarnRegisteredLock(const char* sourceFile, int sourceLine) : registeredFile(sourceFile), registeredLine(sourceLine) {}
    ~TarnRegisteredLock()
    {
        if (registeredLock)
            TarnDiagLockReleased(registeredLock);
    }

    // The thread is about to block on lockAddress.
    void registerAcquiring(const void* lockAddress)
    {
        registeredLock = lockAddress;
        TarnDiagLockAcquiring(lockAddress, registeredFile, registeredLine);
    }

    // The thread now holds lockAddress (records the attempt too when the
    // derived lock did not announce it).
    void registerAcquired(const void* lockAddress)
    {
        if (registeredLock != lockAddress)
            registerAcquiring(lockAddress);
        TarnDiagLockAcquired(lockAddress);
    }

private:
    const char* registeredFile;
    int registeredLine;
    const void* registeredLock = nullptr;
};
