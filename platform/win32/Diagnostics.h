// Which described waits and registered locks each thread is in: the debug aid
// behind TarnCore's registered locks and described waits, for finding out
// where a hung graph stands.
//
// Each thread keeps a small fixed stack of what it is doing (a wait with its
// description, a lock it is taking or holds, with file and line). Pushing and
// popping touch only the calling thread's own record: no lock, no allocation.
// The record is put on a process-wide list once, on the thread's first use,
// and taken off when the thread ends. Describing takes the list's lock and
// reads the records of running threads as they stand (a snapshot that may be
// a moment old, which is all a debug aid needs).
//
// Strings are kept by pointer, not copied: pass literals (or strings that
// live as long as the thread).
//
// To see the description of a hung process: call TarnDiagPrintThreads from a
// test or a debugger, or start the process with TARN_DIAG_SIGNAL set to a
// signal number (for example 3, SIGQUIT) and send it that signal; the threads
// are then printed to standard error.
#pragma once

#include <string>

#include "platform/win32/WinTypes.h"

// All of these are called on the thread whose record they change (any role).

// Names the calling thread in descriptions.
TARN_API void TarnDiagSetThreadName(const char* name);

// A wait without a time limit begins / ends on the calling thread.
TARN_API void TarnDiagEnterWait(const char* description);
TARN_API void TarnDiagLeaveWait();

// The calling thread is about to take a registered lock, has taken it, and
// has let it go. Released removes the newest entry for that lock whether it
// was taken or only being taken.
TARN_API void TarnDiagLockAcquiring(const void* lock, const char* file, int line);
TARN_API void TarnDiagLockAcquired(const void* lock);
TARN_API void TarnDiagLockReleased(const void* lock);

// Any thread. One line per thread that has used the record: its name and id,
// then each wait and lock from the oldest to the newest, for example
//   thread 4242 "AVI writer": wait "Waiting for cache ready (AVI Writer)" for 1200 ms
//   thread 4240 "main": holds lock 0x5581... (TarnAviWriter.cpp:120); wait "..." for 3 ms
TARN_API std::string TarnDiagDescribeThreads();

// Any thread. Writes TarnDiagDescribeThreads() to a file descriptor (2 for
// standard error).
TARN_API void TarnDiagPrintThreads(int fd);

// The calling thread's own entries, as TarnDiagDescribeThreads shows them
// (its own line without the thread prefix); handy in tests.
TARN_API std::string TarnDiagDescribeCurrentThread();
