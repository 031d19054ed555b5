// CCritSec, the kit's re-entrant lock on a platform critical section, and
// CAutoLock, its scoped holder. CAutoLock is a registered lock: it is taken
// with the file and line of the place that takes it, so a hung graph can say
// who holds what:
//     CAutoLock lock(&m_csFilter, __FILE__, __LINE__);
//
// Threads: any.
#pragma once

#include "core/RegisteredLock.h"
#include "platform/win32/Kernel.h"

class CCritSec {
public:
    CCritSec();
    ~CCritSec();
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    // Re-entrant: the owner may lock again and unlocks as often.
    void Lock() { EnterCriticalSection(&m_CritSec); }
    void Unlock() { LeaveCriticalSection(&m_CritSec); }

    // True when the calling thread holds the lock.
    bool IsOwnedByCurrentThread() { return TarnCriticalSectionIsOwned(&m_CritSec); }

private:
    CRITICAL_SECTION m_CritSec;
};

class CAutoLock : public TarnRegisteredLock {
public:
    CAutoLock(CCritSec* plock, const char* file, int line) : TarnRegisteredLock(file, line), m_pLock(plock)
    {
        registerAcquiring(m_pLock);
        m_pLock->Lock();
        registerAcquired(m_pLock);
    }
    // Leaves the lock; the base then records the release.
    ~CAutoLock() { m_pLock->Unlock(); }

private:
    CCritSec* m_pLock;
};

// For assertions about locking: whether the calling thread holds the lock.
inline BOOL CritCheckIn(CCritSec* pcCrit) { return pcCrit && pcCrit->IsOwnedByCurrentThread() ? TRUE : FALSE; }
inline BOOL CritCheckIn(const CCritSec* pcCrit) { return CritCheckIn(const_cast<CCritSec*>(pcCrit)); }
inline BOOL CritCheckOut(CCritSec* pcCrit) { return CritCheckIn(pcCrit) ? FALSE : TRUE; }
