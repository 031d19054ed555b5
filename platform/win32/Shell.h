// Shell, code-page, module-loading and version services of the Win32 stand-in.
//
// Any thread may call these. The loader keeps a lock of its own (the "loader
// lock"), held while a library's DllMain runs, as on the real platform.
#pragma once

#include "platform/win32/WinTypes.h"

// ---- Paths ----

// Reduces path, in place, to the root of the volume that holds it. The root
// here is the mount point of the file system that holds the path (found by
// walking up from the longest existing prefix until the device changes), or a
// directory given a sector size of its own by TarnSetSectorSizeForTesting. It
// is written in the path's own spelling, normalised, with '/' separators and
// no trailing separator ("/" itself excepted); relative paths are taken from
// the current directory. Returns TRUE when the buffer now holds a root; FALSE
// (buffer untouched) for an empty path or when the root would be longer than
// the path given (the buffer is never written past its terminator).
TARN_API BOOL PathStripToRootW(LPWSTR path);

// ---- Code pages: the ANSI code page is UTF-8 here ----

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u

#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

// Length -1: the input is zero-terminated and the terminator is converted
// too. Output length 0: nothing is written and the size needed is returned.
// Too small an output: 0 with ERROR_INSUFFICIENT_BUFFER. Invalid input
// becomes U+FFFD unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given
// (then 0 with ERROR_NO_UNICODE_TRANSLATION).
TARN_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int multiByte,
                                 LPWSTR wideCharStr, int wideChar);
// For CP_UTF8 defaultChar and usedDefaultChar must be NULL. For CP_ACP an
// unpaired surrogate becomes *defaultChar when given (else U+FFFD) and sets
// *usedDefaultChar.
TARN_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideCharStr, int wideChar,
                                 LPSTR multiByteStr, int multiByte, LPCSTR defaultChar,
                                 LPBOOL usedDefaultChar);

// ---- Module loading ----

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

typedef INT_PTR(WINAPI* FARPROC)();

// The entry point a library may export (extern "C"); it is called with
// DLL_PROCESS_ATTACH on the library's first load and DLL_PROCESS_DETACH before
// its last FreeLibrary unloads it. The HINSTANCE it gets is the address of
// that DllMain, which is also the handle LoadLibraryW returns for the library.
typedef BOOL(WINAPI* TarnDllMainProc)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Loads a shared library (dlopen), counting loads per library. NULL with
// ERROR_MOD_NOT_FOUND when it cannot be loaded, ERROR_DLL_INIT_FAILED when its
// DllMain refuses the attach (the library is then unloaded again).
TARN_API HMODULE LoadLibraryW(LPCWSTR fileName);
TARN_API HMODULE LoadLibraryA(LPCSTR fileName);
// A module handle is any address inside the library; NULL names the main
// program. Ordinals are not supported (ERROR_PROC_NOT_FOUND).
TARN_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
TARN_API BOOL FreeLibrary(HMODULE module);
// NULL: the main program. Otherwise a library already loaded, by file name or
// path; NULL with ERROR_MOD_NOT_FOUND when none is.
TARN_API HMODULE GetModuleHandleW(LPCWSTR moduleName);
TARN_API HMODULE GetModuleHandleA(LPCSTR moduleName);
// The path of the shared library that contains the address module (NULL: the
// executable). Returns the length without the terminator; when size is too
// small the name is cut to size - 1 characters plus a terminator, size is
// returned and the last error is ERROR_INSUFFICIENT_BUFFER.
TARN_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
TARN_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// Thread notifications are never sent here, so there is nothing to disable.
TARN_API BOOL DisableThreadLibraryCalls(HMODULE module);

// ---- Version ----

#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

// dwOSVersionInfoSize must be sizeof(OSVERSIONINFOW). Major, minor and build
// numbers come from the kernel release (uname), the platform is
// VER_PLATFORM_WIN32_NT, szCSDVersion is empty.
TARN_API BOOL GetVersionExW(LPOSVERSIONINFOW versionInfo);
