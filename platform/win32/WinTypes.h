// Basic types, constants and result codes of the Win32 stand-in.
//
// Everything above this layer is written against the platform's own names, so
// these mirror the Win32 headers' names and values. WCHAR is 16-bit here
// (char16_t); wide literals are written u"...".
#pragma once

#include <cstddef>
#include <cstdint>

// Keeps a symbol exported even when the library is built with hidden visibility as the default.
#define TARN_API __attribute__((visibility("default")))
#define WINAPI
#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// Adds virtual but no "= 0"; an interface declaration has to write that itself.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method

// An integer, not bool: any nonzero value means true, so test against FALSE or zero rather than
// for equality with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Fixed at 32 bits, because long has 64 on 64-bit Linux and would change structure layouts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t DWORD64;
// The _PTR types are as wide as a pointer and can carry one; a DWORD would cut it in a 64-bit
// build.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
typedef char16_t WCHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
// Signed, so that the failure bit (bit 31) makes the value negative, which SUCCEEDED and FAILED
// test.
typedef int32_t HRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// A handle names a kernel object (KernelObject.h) or a file; NULL and
// INVALID_HANDLE_VALUE name none.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// All bits set, and so different from NULL: a check for one does not catch the other.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// A module handle is the address of something inside the shared library.
typedef void* HMODULE;
// HANDLE, HMODULE and HINSTANCE are all void*, so the compiler does not notice when they are mixed
// up.
typedef HMODULE HINSTANCE;

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as HighPart 1, LowPart 2.
// HighPart is signed because it holds the sign of the whole.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define MAX_PATH 260
// The largest DWORD. Test for it before doing arithmetic on a timeout, or it becomes a finite
// wait.
#define INFINITE 0xFFFFFFFFu

// Win32 error codes (GetLastError).
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NOT_FOUND 1168L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_KEY_DELETED 1018L
#define ERROR_TIMEOUT 1460L

// HRESULT codes and helpers.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// The cast matters: where long has 64 bits, a bare 0x80004005L is positive and would look like
// success.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// The shifts are unsigned so that bit 31 can be set. Fields are not masked, so code must fit 16
// bits. Example: (1, 7, 5) gives 0x80070005, which is E_ACCESSDENIED.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask also drops the sign bits the shift brings in: 0x80070005 gives 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)

// A positive Win32 error code c becomes 0x80070000 | (c & 0xFFFF); zero and
// negative values (already HRESULTs) pass unchanged.
inline HRESULT HRESULT_FROM_WIN32(long code)
{
    // ERROR_SUCCESS becomes S_OK, so a failure path must not pass 0. An HRESULT must arrive
    // sign-extended: held in a DWORD it is positive here, and E_FAIL would turn into 0x80074005.
    return code <= 0 ? (HRESULT)code : (HRESULT)(((uint32_t)code & 0x0000FFFFu) | 0x80070000u);
}

#define S_OK ((HRESULT)0x00000000L)
// Passes SUCCEEDED; callers that must tell it from S_OK have to compare.
#define S_FALSE ((HRESULT)0x00000001L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_NOTIMPL ((HRESULT)0x80004001L)
// Equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), whereas ERROR_NOT_ENOUGH_MEMORY maps to
// 0x80070008.
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_PENDING ((HRESULT)0x8000000AL)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x8004018AL)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
// The STG_E codes have facility 3, not FACILITY_WIN32. STG_E_MEDIUMFULL shares its low word, 112,
// with ERROR_DISK_FULL, yet HRESULT_FROM_WIN32 gives 0x80070070 for that, so the two do not
// compare equal.
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001L)
#define STG_E_SEEKERROR ((HRESULT)0x80030019L)
#define STG_E_WRITEFAULT ((HRESULT)0x8003001DL)
#define STG_E_READFAULT ((HRESULT)0x8003001EL)
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070L)
