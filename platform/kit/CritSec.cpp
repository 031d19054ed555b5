#include "platform/kit/CritSec.h"

CCritSec::CCritSec() { InitializeCriticalSection(&m_CritSec); }

CCritSec::~CCritSec() { DeleteCriticalSection(&m_CritSec); }
