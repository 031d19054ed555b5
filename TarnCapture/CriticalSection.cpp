// CriticalSection and CriticalSectionLock.
#include "TarnCapture/CriticalSection.h"

CriticalSection::CriticalSection()
{
    InitializeCriticalSection(&section);
}

CriticalSection::~CriticalSection()
{
    DeleteCriticalSection(&section);
}

void CriticalSection::Enter()
{
    EnterCriticalSection(&section);
}

void CriticalSection::Leave()
{
    LeaveCriticalSection(&section);
}

CriticalSectionLock::CriticalSectionLock(CriticalSection& section, const char* file, int line)
    : TarnRegisteredLock(file, line), held(section)
{
    // Enter can block, so the acquiring call comes before the wait and the acquired call runs only
    // once this thread owns the section.
    registerAcquiring(&held);
    held.Enter();
    registerAcquired(&held);
}

CriticalSectionLock::~CriticalSectionLock()
{
    // Runs before the base destructor, so the section is left first.
    held.Leave();
}
