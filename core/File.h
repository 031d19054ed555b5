// A file opened through the platform's CreateFileW, with failures raised as
// File::Exception so that a chain of writes needs no result checks.
//
// Any thread may use a File; one File is used by one thread at a time (the
// owner serialises, e.g. the AVI writer's producer and writer thread never
// touch the file at once).
#pragma once

#include "core/NotCopyable.h"
#include "core/String.h"
#include "platform/win32/WinTypes.h"

class File : public NotCopyable {
public:
    // A failed file operation: the Win32 error code and an optional text.
    class Exception {
    public:
        explicit Exception(DWORD errorCode, const String& text = String()) : code(errorCode), message(text) {}
        DWORD GetCode() const { return code; }
        const String& GetMessageText() const { return message; }

        DWORD code;
        String message;
    };

    File() = default;
    // Closes the file; a failing close is not reported from here.
    virtual ~File();

    // Opens or creates path with CreateFileW's numbers. inheritHandle fills
    // the security attributes' inherit flag. An open file is closed first.
    void Create(const String& path, DWORD access, DWORD share, bool inheritHandle, DWORD disposition,
                DWORD attributes);
    bool IsValid() const;
    // Writes every byte or throws; a short write that makes no progress
    // counts as a failure.
    void Write(const void* data, DWORD length);
    // Reads up to length bytes; fewer only at the end of the file.
    DWORD Read(void* destination, DWORD length);
    // Moves to offset bytes from the start of the file.
    void SetFilePos(LONGLONG offset);
    // Closes the file if open; the file is invalid afterwards even when the
    // close reported a failure.
    void Close();

    // The absolute form of path (GetFullPathNameW).
    static String GetFullPath(const String& path);
    // Callers pass the first three characters of a full path and ask whether
    // they name the root of a volume. Here every full path starts at the one
    // file-system root "/", so a root is anything that starts with it.
    static bool IsDriveRoot(const String& path);
    // path without the extension of its file-name part ("C:\rec\take.avi" ->
    // "C:\rec\take"; "/rec/take" and "/r.d/take" are unchanged). A non-empty
    // extension replaces the one removed (a missing leading dot is added).
    static String CutExtension(const String& path, const String& extension);

protected:
    // Throws File::Exception for the calling thread's last error (161,
    // ERROR_BAD_PATHNAME, when the system left none).
    [[noreturn]] void ThrowException();

private:
    [[noreturn]] static void Throw(DWORD code);

    HANDLE handle = INVALID_HANDLE_VALUE;
};

// The HRESULT that reports a File::Exception through COM: a positive code n
// becomes 0x80070000 | (n & 0xFFFF), any other code is returned as it is.
HRESULT HResultFromFileException(const File::Exception& exception);
