// The registry of the Win32 stand-in, kept in one text file.
//
// The file is named by the environment variable TARN_REGISTRY (read at every
// call), else $XDG_CONFIG_HOME/tarncapture/registry (default
// ~/.config/tarncapture/registry). Every change locks a sibling lock file
// exclusively, reads the current file, applies the change and renames a new
// file into place, so processes that write at the same time never lose one
// another's keys; reads take the lock shared. A file that cannot be parsed is
// reported by every call (ERROR_REGISTRY_CORRUPT) and never overwritten.
//
// An open HKEY names a path: when someone else deletes the key, later calls
// through the handle fail with ERROR_KEY_DELETED. Key and value names compare
// case-insensitively (ASCII) and keep the case they were created with;
// subkeys enumerate in name order, values in the order they were first set.
// HKEY_CLASSES_ROOT is a root of its own here (no merged view).
//
// Every function may be called from any thread.
#pragma once

#include "platform/win32/WinTypes.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define MAXIMUM_ALLOWED 0x02000000u

#define REG_OPTION_NON_VOLATILE 0x00000000u

#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Creates subKey (and the keys above it) under key, or opens it when it
// exists; NULL or empty subKey opens key itself again.
TARN_API LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, HKEY* result);
TARN_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                              DWORD options, REGSAM samDesired,
                              LPSECURITY_ATTRIBUTES securityAttributes, HKEY* result,
                              LPDWORD disposition);
// ERROR_FILE_NOT_FOUND for a key that does not exist.
TARN_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired,
                            HKEY* result);
// name NULL or empty: the key's default value. REG_SZ data is UTF-16 bytes
// including the terminator; data is stored exactly as given.
TARN_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                             const BYTE* data, DWORD dataSize);
// data NULL: only *type and *dataSize are set. Too small a buffer:
// ERROR_MORE_DATA with *dataSize set to the size needed.
TARN_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                               LPBYTE data, LPDWORD dataSize);
// The index-th subkey; *nameLength is the buffer's size in characters on
// entry, the name's length without the terminator on return. ERROR_MORE_DATA
// when it does not fit, ERROR_NO_MORE_ITEMS past the last subkey. Keys have
// no class here (an empty one is returned) and no write time.
TARN_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                            LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                            void* lastWriteTime);
TARN_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                            LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
// Deletes subKey (empty: the key itself) with its values; ERROR_ACCESS_DENIED
// while it still has subkeys.
TARN_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
TARN_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
TARN_API LONG RegCloseKey(HKEY key);

// Test seam: once failAfterWrites more changes have succeeded, the next change
// (create, set, delete) fails with error and the seam clears itself.
// -1 clears it. Changes nothing unless a test sets it.
TARN_API void TarnSetRegistryFaultForTesting(int failAfterWrites, LONG error);
