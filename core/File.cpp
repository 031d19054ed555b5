// File: CreateFileW and friends behind exceptions.
#include "core/File.h"

#include <vector>

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"

namespace {

// A path with a NUL inside would be cut short by the platform and name some
// other file; refuse it instead.
bool HasEmbeddedNul(const String& path)
{
    return path.find(u'\0') != String::npos;
}

}  // namespace

File::~File()
{
    // Calls CloseHandle directly rather than Close, which can throw; an exception leaving a
    // destructor would end the program.
    if (IsValid()) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// Any thread (the file's user).
void File::Create(const String& path, DWORD access, DWORD share, bool inheritHandle, DWORD disposition,
                  DWORD attributes)
{
    // The old file goes first, so a refused path or failed open below leaves the object with no
    // file at all. If this close throws, the new path is never tried.
    if (IsValid())
        Close();
    if (HasEmbeddedNul(path))
        Throw(ERROR_INVALID_NAME);
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = NULL;
    security.bInheritHandle = inheritHandle ? TRUE : FALSE;
    HANDLE opened = CreateFileW(path.c_str(), access, share, &security, disposition, attributes, NULL);
    if (opened == INVALID_HANDLE_VALUE || opened == NULL)
        ThrowException();
    // Stored only once the open has succeeded, so a throw above leaves handle invalid and the
    // destructor with nothing to close.
    handle = opened;
}

bool File::IsValid() const
{
    return handle != INVALID_HANDLE_VALUE && handle != NULL;
}

// Any thread (the file's user).
void File::Write(const void* data, DWORD length)
{
    if (!IsValid())
        Throw(ERROR_INVALID_HANDLE);
    // Tested before the pointer, so a null pointer with length 0 is accepted, though the file must
    // still be open.
    if (length == 0)
        return;
    if (!data)
        Throw(ERROR_INVALID_PARAMETER);
    const BYTE* bytes = static_cast<const BYTE*>(data);
    DWORD left = length;
    // One WriteFile may take only part of the data. With 10 bytes to write and 4 taken, bytes
    // moves on by 4, left becomes 6 and the rest is tried again.
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, left, &written, NULL))
            ThrowException();
        // Zero progress would repeat this loop forever, and a count above left would wrap the
        // unsigned subtraction below.
        if (written == 0 || written > left)
            Throw(ERROR_WRITE_FAULT);
        bytes += written;
        left -= written;
    }
}

// Any thread (the file's user).
DWORD File::Read(void* destination, DWORD length)
{
    if (!IsValid())
        Throw(ERROR_INVALID_HANDLE);
    if (length == 0)
        return 0;
    if (!destination)
        Throw(ERROR_INVALID_PARAMETER);
    BYTE* bytes = static_cast<BYTE*>(destination);
    DWORD total = 0;
    while (total < length) {
        DWORD got = 0;
        if (!ReadFile(handle, bytes + total, length - total, &got, NULL))
            ThrowException();
        if (got == 0)
            break;  // end of file
        if (got > length - total)
            Throw(ERROR_READ_FAULT);
        total += got;
    }
    return total;
}

// Any thread (the file's user).
void File::SetFilePos(LONGLONG offset)
{
    if (!IsValid())
        Throw(ERROR_INVALID_HANDLE);
    if (offset < 0)
        Throw(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(handle, distance, NULL, FILE_BEGIN))
        ThrowException();
}

// Any thread (the file's user).
void File::Close()
{
    if (!IsValid())
        return;
    // The member is cleared before the close is attempted, so if ThrowException runs, neither the
    // destructor nor a second Close touches the same handle again.
    HANDLE closing = handle;
    handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(closing))
        ThrowException();
}

// Any thread.
String File::GetFullPath(const String& path)
{
    if (HasEmbeddedNul(path))
        Throw(ERROR_INVALID_NAME);
    std::vector<WCHAR> buffer(MAX_PATH);
    // The answer can grow between calls (the current directory may change),
    // so ask until the buffer holds it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD needed = GetFullPathNameW(path.c_str(), size, buffer.data(), NULL);
        if (needed == 0)
            Throw(GetLastError() ? GetLastError() : ERROR_BAD_PATHNAME);
        // On success the result excludes the terminating NUL and is below size; when the buffer is
        // too small it is the size required, NUL included. A result of 300 against 260 therefore
        // retries with 301 elements.
        if (needed < size)
            return String(buffer.data(), needed);
        buffer.assign(static_cast<size_t>(needed) + 1, 0);
    }
    Throw(ERROR_FILENAME_EXCED_RANGE);
}

// Any thread.
bool File::IsDriveRoot(const String& path)
{
    return !path.empty() && path[0] == u'/';
}

// Any thread.
String File::CutExtension(const String& path, const String& extension)
{
    size_t nameStart = path.find_last_of(u"/\\");
    nameStart = nameStart == String::npos ? 0 : nameStart + 1;
    size_t dot = path.rfind(u'.');
    // A dot counts only inside the file name. In "/rec/take.avi" nameStart is 5 and dot is 9, so
    // nine characters stay; in "/r.d/take" the dot at 2 lies before nameStart 5 and the path is
    // kept.
    String result = (dot != String::npos && dot >= nameStart) ? path.Left(dot) : path;
    if (!extension.empty()) {
        if (extension[0] != u'.')
            result.push_back(u'.');
        result += extension;
    }
    return result;
}

void File::ThrowException()
{
    // Read first, since any later system call could overwrite the thread's last error.
    DWORD code = GetLastError();
    Throw(code != 0 ? code : ERROR_BAD_PATHNAME);
}

void File::Throw(DWORD code)
{
    throw Exception(code);
}

HRESULT HResultFromFileException(const File::Exception& exception)
{
    // The signed view sorts the codes: 2 gives 0x80070002, while a value with the top bit set,
    // such as 0x80070005, turns negative and passes through unchanged.
    LONG code = static_cast<LONG>(exception.GetCode());
    if (code > 0)
        return static_cast<HRESULT>((static_cast<DWORD>(code) & 0xFFFFu) | 0x80070000u);
    return static_cast<HRESULT>(code);
}
