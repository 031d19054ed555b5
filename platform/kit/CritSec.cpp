#include "platform/kit/CritSec.h"

// Filter and allocator locks are held for a few instructions at a time by a
// streaming thread and a worker; spinning briefly before sleeping keeps a
// hand-over out of the kernel.
CCritSec::CCritSec() { InitializeCriticalSectionAndSpinCount(&m_CritSec, 4000); }

CCritSec::~CCritSec() { DeleteCriticalSection(&m_CritSec); }
