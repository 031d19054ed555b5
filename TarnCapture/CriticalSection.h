// The module's own lock: a platform critical section (re-entrant for its
// owner), and the scoped lock that takes it with the file and line.
#pragma once

#include "core/NotCopyable.h"
#include "core/RegisteredLock.h"
#include "platform/win32/Kernel.h"

class CriticalSection : NotCopyable {
public:
    CriticalSection();
    ~CriticalSection();

    // Any thread. Enter may be repeated by the owner; each Enter needs a Leave.
    void Enter();
    void Leave();

private:
    CRITICAL_SECTION section;
};

// Holds a CriticalSection for its lifetime: CriticalSectionLock lock(cs, TARN_HERE);
class CriticalSectionLock : public TarnRegisteredLock, NotCopyable {
public:
    CriticalSectionLock(CriticalSection& section, const char* file, int line);
    ~CriticalSectionLock();

private:
    CriticalSection& held;
};
