// Win32 kernel services of the stand-in: events, semaphores, waits,
// CloseHandle, critical sections, interlocked operations, threads and their
// priorities, Sleep, tick counts, the per-thread last error, virtual memory.
//
// Names, signatures, result codes and the behaviour callers rely on are the
// real platform's; where its exact behaviour is not needed the simplest sound
// one is chosen and said so next to the declaration. Every failing call sets
// the calling thread's last error.
#pragma once

#include "platform/win32/WinTypes.h"

// ---- Waits ---------------------------------------------------------------

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 WAIT_OBJECT_0

// ---- Threads -------------------------------------------------------------

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// ---- Virtual memory ------------------------------------------------------

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_TOP_DOWN 0x00100000u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

// ---- Critical sections ---------------------------------------------------

// Opaque to callers. The lock itself is built in place inside Lock; the owner
// and recursion count are kept beside it so diagnostics and tests can ask who
// holds a section (TarnCriticalSectionIsOwned).
typedef struct _RTL_CRITICAL_SECTION {
    alignas(16) unsigned char Lock[64];
    DWORD Magic;           // set while the section is initialised
    DWORD OwningThread;    // thread id of the owner, 0 when free
    LONG RecursionCount;   // entries by the owner not yet left
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// Every entry point below may be called on any thread (host, graph,
// streaming, worker) unless its comment says otherwise.

// ---- Last error ----------------------------------------------------------

TARN_API DWORD GetLastError();
TARN_API void SetLastError(DWORD error);

// ---- Handles -------------------------------------------------------------

// Drops the handle's reference; the object goes with its last reference (a
// thread waiting on it holds one). FALSE with ERROR_INVALID_HANDLE for a
// handle that names no object.
TARN_API BOOL CloseHandle(HANDLE object);

// ---- Events --------------------------------------------------------------

// The name is ignored: objects are never shared by name here.
TARN_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                             LPCWSTR name);
TARN_API BOOL SetEvent(HANDLE event);
TARN_API BOOL ResetEvent(HANDLE event);
// Releases the waiters present now (all, or one for auto-reset) and leaves
// the event unsignalled.
TARN_API BOOL PulseEvent(HANDLE event);

// ---- Semaphores ----------------------------------------------------------

// ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum and maximum > 0.
TARN_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                                 LPCWSTR name);
// Fails with ERROR_TOO_MANY_POSTS, changing nothing, when the count would pass
// the maximum; ERROR_INVALID_PARAMETER for a count below 1.
TARN_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// ---- Waits ---------------------------------------------------------------

TARN_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any answers the lowest signalled index; wait-all takes every object at
// once or none. At most MAXIMUM_WAIT_OBJECTS handles, no handle twice in a
// wait-all (ERROR_INVALID_PARAMETER).
TARN_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---- Critical sections ---------------------------------------------------

TARN_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
TARN_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
TARN_API void EnterCriticalSection(LPCRITICAL_SECTION section);
TARN_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
TARN_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
TARN_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
// True when the calling thread holds the section (a debug aid, no lock).
TARN_API bool TarnCriticalSectionIsOwned(LPCRITICAL_SECTION section);

// ---- Interlocked operations (sequentially consistent) -------------------

TARN_API LONG InterlockedIncrement(LONG volatile* addend);
TARN_API LONG InterlockedDecrement(LONG volatile* addend);
TARN_API LONG InterlockedExchange(LONG volatile* target, LONG value);
TARN_API LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
TARN_API LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
TARN_API PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
TARN_API PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand);
TARN_API LONGLONG InterlockedIncrement64(LONGLONG volatile* addend);
TARN_API LONGLONG InterlockedDecrement64(LONGLONG volatile* addend);

// ---- Threads -------------------------------------------------------------

// flags: 0 or CREATE_SUSPENDED (STACK_SIZE_PARAM_IS_A_RESERVATION is
// accepted). The handle is signalled when the thread ends and keeps its exit
// code; the thread itself never needs joining.
TARN_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                             LPVOID parameter, DWORD flags, LPDWORD threadId);
// Answers the previous suspend count (0: the thread was running), or
// (DWORD)-1 on failure.
TARN_API DWORD ResumeThread(HANDLE thread);
TARN_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
TARN_API DWORD GetCurrentThreadId();
TARN_API DWORD GetThreadId(HANDLE thread);
// A pseudo handle naming the calling thread, for the priority calls; it needs
// no closing.
TARN_API HANDLE GetCurrentThread();
TARN_API BOOL SetThreadPriority(HANDLE thread, int priority);
TARN_API int GetThreadPriority(HANDLE thread);

// ---- Time ----------------------------------------------------------------

TARN_API void Sleep(DWORD milliseconds);
// Milliseconds since an arbitrary start; monotonic; wraps at 2^32.
TARN_API DWORD GetTickCount();
TARN_API ULONGLONG GetTickCount64();
// Ticks of a monotonic nanosecond clock; the frequency is 10^9 per second.
TARN_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
TARN_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// ---- Virtual memory ------------------------------------------------------

// Zero-filled, page-aligned memory. MEM_RESERVE alone gives inaccessible
// address space; MEM_COMMIT (with or without MEM_RESERVE, addr NULL) gives
// usable pages; MEM_COMMIT with an address commits pages inside an existing
// reservation.
TARN_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_DECOMMIT drops (and so zeroes) the pages of a range, keeping the
// reservation; MEM_RELEASE with size 0 unmaps the whole allocation.
TARN_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
