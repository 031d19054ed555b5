// Files of the Win32 stand-in: CreateFileW and the calls on its handles,
// temporary names, full paths and disk geometry, plus the seams that tests use
// to give a directory a sector size of its own or to make file operations fail.
//
// A file handle is a KernelObject of Kind::File (CloseHandle in Kernel.h
// closes it). Paths may use '/' or '\' as separators: both separate
// components here, so paths built the Win32 way still work. Names are UTF-8
// on disk.
//
// Share modes are enforced between the opens of this process (a table of open
// files by device and inode) and, best effort, against other processes
// through an advisory flock: an exclusive open (share 0) holds LOCK_EX, any
// other open LOCK_SH.
//
// Every function may be called from any thread; each says so again only where
// it matters.
#pragma once

#include "platform/win32/WinTypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// Asynchronous I/O is not supported: every OVERLAPPED* parameter takes NULL.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Opens or creates a file. Returns INVALID_HANDLE_VALUE with the last error
// set on failure (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS, ERROR_SHARING_VIOLATION, ...).
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with the last
// error ERROR_ALREADY_EXISTS (0 otherwise).
// FILE_FLAG_WRITE_THROUGH: every write reaches the device before it returns.
// FILE_FLAG_DELETE_ON_CLOSE: the file never outlives its handle; see Files.cpp.
TARN_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                            LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                            DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to toRead bytes at the file position; *read is 0 at the end of the
// file (and the call succeeds).
TARN_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                       LPOVERLAPPED overlapped);
// Writes all bytes or fails; on failure *written holds what did reach the file
// (a full disk gives ERROR_DISK_FULL).
TARN_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                        LPOVERLAPPED overlapped);

TARN_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                               DWORD moveMethod);
// The low 32 bits of the new position, or INVALID_SET_FILE_POINTER with the
// last error set (a successful move to a position whose low part is
// 0xFFFFFFFF sets the last error to 0). Without distanceHigh the distance is
// a signed 32-bit value and the result must fit in 32 bits.
TARN_API DWORD SetFilePointer(HANDLE file, LONG distance, LPLONG distanceHigh, DWORD moveMethod);
TARN_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
TARN_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// Truncates or extends the file to the current position.
TARN_API BOOL SetEndOfFile(HANDLE file);
TARN_API BOOL FlushFileBuffers(HANDLE file);

// Fails with ERROR_SHARING_VIOLATION while the file is open in this process
// without FILE_SHARE_DELETE.
TARN_API BOOL DeleteFileW(LPCWSTR fileName);
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL or FILE_ATTRIBUTE_READONLY;
// INVALID_FILE_ATTRIBUTES with the last error when the path does not exist.
TARN_API DWORD GetFileAttributesW(LPCWSTR fileName);
TARN_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
TARN_API BOOL RemoveDirectoryW(LPCWSTR pathName);

// Makes a name path/PPPHHHH.tmp (up to 3 prefix characters, a hexadecimal
// number) in tempFileName (MAX_PATH characters). unique 0: the number is
// chosen so that the name is new, the file is created empty and the number is
// returned. unique != 0: only the name is made, and unique is returned.
// 0 on failure (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
TARN_API UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique,
                               LPWSTR tempFileName);

// The absolute, lexically normalised form of fileName (relative names are
// taken from the current directory; "." and ".." resolved; '/' separators).
// Returns the length without the terminator, or, when the buffer is too small,
// the size needed including it; 0 on failure. *filePart, when given, points at
// the last component in buffer (NULL when the path ends with a separator).
TARN_API DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer,
                                LPWSTR* filePart);

// Geometry of the volume that holds rootPathName (any existing path on it;
// NULL: the current directory). Bytes per sector come from the block device
// (512 when it cannot be read); free and total clusters from statvfs, capped
// at 0xFFFFFFFF. Any output may be NULL. Fails when the path does not exist.
TARN_API BOOL GetDiskFreeSpaceW(LPCWSTR rootPathName, LPDWORD sectorsPerCluster,
                                LPDWORD bytesPerSector, LPDWORD numberOfFreeClusters,
                                LPDWORD totalNumberOfClusters);

// The Win32 error for an errno value (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
TARN_API DWORD TarnErrorFromErrno(int error);

// For CloseHandle on a file handle (Kind::File): the error the close fault
// seam injects for this file, or 0. The handle is closed either way.
TARN_API DWORD TarnFileCloseError(HANDLE file);

// ---- Test seams: change nothing unless a test sets them. Thread-safe. ----

// The directory behaves as a volume of its own with that sector size:
// PathStripToRootW of any path inside it gives the directory, and
// GetDiskFreeSpaceW on it reports bytesPerSector. 0 removes the directory;
// directory NULL removes every one.
TARN_API void TarnSetSectorSizeForTesting(LPCWSTR directory, DWORD bytesPerSector);

enum : DWORD {
    TARN_FAULT_CREATE = 1,  // CreateFileW, GetTempFileNameW
    TARN_FAULT_WRITE = 2,   // WriteFile, SetEndOfFile, FlushFileBuffers
    TARN_FAULT_READ = 4,    // ReadFile
    TARN_FAULT_SEEK = 8,    // SetFilePointerEx, SetFilePointer
    TARN_FAULT_CLOSE = 16,  // CloseHandle (the handle still closes)
};

// Operations on files whose full path starts with pathPrefix fail with
// errorCode. Setting a prefix again replaces its entry; operations 0 removes
// it; pathPrefix NULL clears every fault.
TARN_API void TarnSetFileFaultForTesting(LPCWSTR pathPrefix, DWORD operations, DWORD errorCode);

// Writes that would make the files under pathPrefix grow past bytes in total
// (counted from the moment the limit is set; deleting or truncating such a
// file gives its bytes back) write what fits and fail with ERROR_DISK_FULL.
// bytes 0 clears the limit for that prefix.
TARN_API void TarnSetWriteLimitForTesting(LPCWSTR pathPrefix, ULONGLONG bytes);

// ---- For the rest of platform/win32 only (not exported) ----
#include <string>

namespace tarnwin32 {

// Normalised full UTF-8 paths: the parent ("/" is its own parent), the path
// without its trailing separator ("/" stays), and whether path is dir or lies
// inside it (both without a trailing '/').
std::string ParentOf(const std::string& path);
std::string WithoutTrailingSeparator(std::string path);
bool IsInside(const std::string& path, const std::string& dir);

// The absolute, lexically normalised form of path, with '/' separators; a
// trailing separator is kept. false (with *error) for an empty path or when
// the current directory cannot be read.
bool FullPath(const std::u16string& path, std::u16string* full, DWORD* error);

// The deepest directory given a sector size by TarnSetSectorSizeForTesting
// that holds fullPath (UTF-8, as FullPath gives it), with that size.
bool SectorSeamFor(const std::string& fullPath, std::string* directory, DWORD* bytesPerSector);

}  // namespace tarnwin32
