// Waits without a time limit. Each names what it waits for (for example
// "Running disk buffer queue"), and the name is on record for the
// diagnostics while the thread waits, so a hang can be read off directly.
#pragma once

#include "platform/win32/WinTypes.h"

// Any thread. Results as WaitForSingleObject / WaitForMultipleObjects with
// INFINITE. description is kept by pointer while waiting: pass a literal.
DWORD InfiniteWaitForSingleObject(HANDLE handle, const char* description);
DWORD InfiniteWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, const char* description);
