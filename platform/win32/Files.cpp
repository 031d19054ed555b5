// Files of the Win32 stand-in on Linux file descriptors.
//
// A file handle is a FileObject (a KernelObject of Kind::File) that owns one
// descriptor. Share modes: every open of this process is listed by device and
// inode in the open-file table, and a new open is refused with
// ERROR_SHARING_VIOLATION when it and an open already listed do not admit each
// other, as the real platform does. Other processes are kept out, best effort,
// by an advisory flock (LOCK_EX for an exclusive open, LOCK_SH otherwise).
//
// Lock order: the open-file table's mutex and the seams' mutex are leaves and
// are never held together.
#include "platform/win32/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/Kernel.h"
#include "platform/win32/KernelObject.h"
#include "platform/win32/Unicode.h"

namespace {

// ---------------------------------------------------------------------------
// Paths

bool IsSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

std::u16string CurrentDirectory()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()))
            return TarnFromUtf8(buffer.data());
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return std::u16string();
        buffer.resize(buffer.size() * 2);
    }
}

using tarnwin32::IsInside;
using tarnwin32::ParentOf;
using tarnwin32::WithoutTrailingSeparator;

bool HasPrefix(const std::string& path, const std::string& prefix)
{
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The UTF-8 full path of a caller's path, or false with the last error set.
bool FullPathUtf8(LPCWSTR path, std::string* out)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string full;
    DWORD error = 0;
    if (!tarnwin32::FullPath(path, &full, &error)) {
        SetLastError(error);
        return false;
    }
    *out = TarnToUtf8(full);
    return true;
}

// ENOENT names either the file or a directory on its way.
DWORD NotFoundError(const std::string& fullPath)
{
    struct stat st;
    std::string parent = ParentOf(WithoutTrailingSeparator(fullPath));
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD ErrorForPath(int error, const std::string& fullPath)
{
    if (error == ENOENT)
        return NotFoundError(fullPath);
    return TarnErrorFromErrno(error);
}

// ---------------------------------------------------------------------------
// Test seams

struct FaultSeam {
    std::string prefix;
    DWORD operations;
    DWORD error;
};

struct LimitSeam {
    std::string prefix;
    ULONGLONG limit;
    ULONGLONG used;
};

struct Seams {
    std::mutex mutex;
    std::map<std::string, DWORD> sectorSizes;  // directory -> bytes per sector
    std::vector<FaultSeam> faults;
    std::vector<LimitSeam> limits;
};

// Set while any seam is set, so that untested runs never take the seams'
// mutex on the data path.
std::atomic<bool> g_seamsActive{false};

Seams& TheSeams()
{
    static Seams* seams = new Seams;  // never destroyed: files may close at exit
    return *seams;
}

void UpdateSeamsActiveLocked(Seams& seams)
{
    g_seamsActive.store(!seams.sectorSizes.empty() || !seams.faults.empty() || !seams.limits.empty(),
                        std::memory_order_release);
}

// The error a fault seam injects for this operation on this file, or 0.
DWORD FaultFor(const std::string& path, DWORD operation)
{
    if (!g_seamsActive.load(std::memory_order_acquire))
        return 0;
    Seams& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    for (const FaultSeam& fault : seams.faults)
        if ((fault.operations & operation) && HasPrefix(path, fault.prefix))
            return fault.error;
    return 0;
}

// Reserves growth bytes for a file that grows; returns how many of them fit
// under every limit that covers the file (all of them when none does).
ULONGLONG ReserveGrowth(const std::string& path, ULONGLONG growth)
{
    if (growth == 0 || !g_seamsActive.load(std::memory_order_acquire))
        return growth;
    Seams& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    ULONGLONG fits = growth;
    for (const LimitSeam& limit : seams.limits)
        if (HasPrefix(path, limit.prefix))
            fits = std::min(fits, limit.used >= limit.limit ? 0 : limit.limit - limit.used);
    for (LimitSeam& limit : seams.limits)
        if (HasPrefix(path, limit.prefix))
            limit.used += fits;
    return fits;
}

// Gives back bytes a file no longer holds (it shrank or went away).
void ReleaseGrowth(const std::string& path, ULONGLONG bytes)
{
    if (bytes == 0 || !g_seamsActive.load(std::memory_order_acquire))
        return;
    Seams& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    for (LimitSeam& limit : seams.limits)
        if (HasPrefix(path, limit.prefix))
            limit.used -= std::min(limit.used, bytes);
}

// Under the seams' mutex. Without a prefix every seam of the list goes;
// with one, the seam of that prefix is replaced by `seam`, or only removed
// when not `set`.
template <typename Seam>
void ReplaceSeamLocked(std::vector<Seam>& list, bool forPrefix, bool set, Seam seam)
{
    if (!forPrefix) {
        list.clear();
        return;
    }
    list.erase(std::remove_if(list.begin(), list.end(), [&seam](const Seam& s) { return s.prefix == seam.prefix; }),
               list.end());
    if (set)
        list.push_back(std::move(seam));
}

// A seam prefix in the form file paths are compared in: full, normalised,
// with a trailing separator kept as given.
bool SeamPrefix(LPCWSTR pathPrefix, std::string* out)
{
    std::u16string full;
    DWORD error = 0;
    if (!tarnwin32::FullPath(pathPrefix, &full, &error))
        return false;
    *out = TarnToUtf8(full);
    return true;
}

// ---------------------------------------------------------------------------
// Open files

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& other) const
    {
        return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
};

struct OpenEntry {
    uint64_t ticket;  // names the open, for its removal
    bool read;
    bool write;
    bool remove;  // opened with delete-on-close: holds delete access
    DWORD share;
};

struct OpenTable {
    std::mutex mutex;
    std::map<FileId, std::vector<OpenEntry>> files;
};

OpenTable& TheOpenTable()
{
    static OpenTable* table = new OpenTable;  // never destroyed: files may close at exit
    return *table;
}

// Whether two opens of one file admit each other. An open without data
// access (attributes only) takes part in no share check, as on the real
// platform.
bool Compatible(const OpenEntry& a, const OpenEntry& b)
{
    auto usesData = [](const OpenEntry& e) { return e.read || e.write || e.remove; };
    if (!usesData(a) || !usesData(b))
        return true;
    auto admits = [](const OpenEntry& holder, const OpenEntry& other) {
        if (other.read && !(holder.share & FILE_SHARE_READ))
            return false;
        if (other.write && !(holder.share & FILE_SHARE_WRITE))
            return false;
        if (other.remove && !(holder.share & FILE_SHARE_DELETE))
            return false;
        return true;
    };
    return admits(a, b) && admits(b, a);
}

// Takes an open off the table; closes fd (when given) in the same step.
void RemoveOpenEntry(const FileId& id, uint64_t ticket, int fd = -1)
{
    OpenTable& table = TheOpenTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (fd >= 0)
        close(fd);
    auto it = table.files.find(id);
    if (it == table.files.end())
        return;
    auto& entries = it->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [ticket](const OpenEntry& e) { return e.ticket == ticket; }),
                  entries.end());
    if (entries.empty())
        table.files.erase(it);
}

// Unlinks path only while it still names the file we hold, so a file made
// under the same name by someone else meanwhile is left alone.
void UnlinkIfSame(const std::string& path, const FileId& id)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino)
        unlink(path.c_str());
}

class FileObject final : public KernelObject {
public:
    FileObject(int fd, std::string path, FileId id, uint64_t ticket, bool read, bool write,
               bool deleteOnClose, bool unlinked)
        : KernelObject(Kind::File),
          fd_(fd),
          path_(std::move(path)),
          id_(id),
          ticket_(ticket),
          read_(read),
          write_(write),
          deleteOnClose_(deleteOnClose),
          unlinked_(unlinked)
    {
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool canRead() const { return read_; }
    bool canWrite() const { return write_; }

private:
    // Runs from the last Release (CloseHandle), on any thread.
    ~FileObject() override
    {
        if (deleteOnClose_) {
            struct stat st;
            if (fstat(fd_, &st) == 0)
                ReleaseGrowth(path_, static_cast<ULONGLONG>(st.st_size));
            if (!unlinked_)
                UnlinkIfSame(path_, id_);
        }
        // Closed while the table is locked: once the descriptor is gone the
        // inode may be reused by a new file, whose opens must not meet this
        // entry.
        RemoveOpenEntry(id_, ticket_, fd_);
    }

    const int fd_;
    const std::string path_;
    const FileId id_;
    const uint64_t ticket_;
    const bool read_;
    const bool write_;
    const bool deleteOnClose_;
    const bool unlinked_;
};

// A reference to the file a handle names, held for the length of one call so
// that another thread closing the handle meanwhile cannot free it under us.
class FileRef {
public:
    explicit FileRef(HANDLE handle)
    {
        KernelObject* object = KernelObject::Acquire(handle);
        if (object && object->kind() != KernelObject::Kind::File) {
            object->Release();
            object = nullptr;
        }
        file_ = static_cast<FileObject*>(object);
        if (!file_)
            SetLastError(ERROR_INVALID_HANDLE);
    }
    ~FileRef()
    {
        if (file_)
            file_->Release();
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    FileObject* operator->() const { return file_; }
    FileObject& operator*() const { return *file_; }

private:
    FileObject* file_ = nullptr;
};

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Why the file cannot be read (or written) now: no such access, or an
// injected fault; 0 when it can.
DWORD AccessError(const FileObject& file, bool write)
{
    if (!(write ? file.canWrite() : file.canRead()))
        return ERROR_ACCESS_DENIED;
    return FaultFor(file.path(), write ? TARN_FAULT_WRITE : TARN_FAULT_READ);
}

// Opens path per the disposition. *created tells whether this call made the
// file, *existed whether it was there before.
int OpenForDisposition(const std::string& path, int accessFlags, DWORD disposition, mode_t mode,
                       bool* created, bool* existed)
{
    *created = false;
    *existed = false;
    const int base = accessFlags | O_CLOEXEC | O_NONBLOCK;
    switch (disposition) {
    case CREATE_NEW: {
        int fd = open(path.c_str(), base | O_CREAT | O_EXCL, mode);
        *created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            *existed = true;
        return fd;
    }
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Create exclusively first, so that we know whether the file was
        // there; retry when it vanishes between the two attempts.
        for (int attempt = 0; attempt < 16; ++attempt) {
            int fd = open(path.c_str(), base | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (errno != EEXIST)
                return -1;
            fd = open(path.c_str(), base);
            if (fd >= 0) {
                *existed = true;
                return fd;
            }
            if (errno != ENOENT)
                return -1;
        }
        errno = EBUSY;
        return -1;
    default: {
        int fd = open(path.c_str(), base);
        *existed = fd >= 0;
        return fd;
    }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers for the rest of platform/win32

namespace tarnwin32 {

std::string ParentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string WithoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool IsInside(const std::string& path, const std::string& dir)
{
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool FullPath(const std::u16string& path, std::u16string* full, DWORD* error)
{
    if (path.empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    std::u16string input = path;
    if (!IsSeparator(input[0])) {
        std::u16string cwd = CurrentDirectory();
        if (cwd.empty()) {
            *error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        input = cwd + u"/" + input;
    }
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i < input.size()) {
        while (i < input.size() && IsSeparator(input[i]))
            ++i;
        size_t start = i;
        while (i < input.size() && !IsSeparator(input[i]))
            ++i;
        std::u16string part = input.substr(start, i - start);
        if (part.empty() || part == u".")
            continue;
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::u16string out;
    for (const auto& part : parts)
        out += u"/" + part;
    if (out.empty())
        out = u"/";
    else if (IsSeparator(path.back()))
        out += u"/";
    *full = std::move(out);
    return true;
}

bool SectorSeamFor(const std::string& fullPath, std::string* directory, DWORD* bytesPerSector)
{
    if (!g_seamsActive.load(std::memory_order_acquire))
        return false;
    std::string path = WithoutTrailingSeparator(fullPath);
    Seams& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    const std::pair<const std::string, DWORD>* best = nullptr;
    for (const auto& seam : seams.sectorSizes)
        if (IsInside(path, seam.first) && (!best || seam.first.size() > best->first.size()))
            best = &seam;
    if (!best)
        return false;
    if (directory)
        *directory = best->first;
    if (bytesPerSector)
        *bytesPerSector = best->second;
    return true;
}

}  // namespace tarnwin32

// ---------------------------------------------------------------------------
// Errors

// Any thread.
DWORD TarnErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case EBUSY:
        return ERROR_BUSY;
    case EINVAL:
    case EOVERFLOW:
        return ERROR_INVALID_PARAMETER;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case EIO:
        return ERROR_WRITE_FAULT;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// ---------------------------------------------------------------------------
// CreateFileW

// Any thread.
//
// FILE_FLAG_WRITE_THROUGH opens the descriptor O_DSYNC. Measured on our
// machines, 100 MB in 64 KiB writes takes about 0.5 s that way (1 MiB writes:
// 0.16 s) against 0.03 s buffered: slower, but the AVI writer writes from its
// own thread in blocks of 64 KiB and more, so the real guarantee is kept.
//
// FILE_FLAG_DELETE_ON_CLOSE: the file must never outlive its handle, also
// when the process is killed. An exclusive open (share 0) can have no other
// opener, so its name is unlinked as soon as the file is open and the data
// lives only as long as the descriptor. A shared open keeps its name for the
// other openers and unlinks it when this handle closes.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    if (!fileName || fileName[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool all = (desiredAccess & GENERIC_ALL) != 0;
    const bool read = all || (desiredAccess & GENERIC_READ) != 0;
    const bool write = all || (desiredAccess & GENERIC_WRITE) != 0;
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (creationDisposition == TRUNCATE_EXISTING && !write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    std::string path;
    if (!FullPathUtf8(fileName, &path))
        return INVALID_HANDLE_VALUE;
    if (path.back() == '/') {
        // A name that ends with a separator names a directory.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD fault = FaultFor(path, TARN_FAULT_CREATE)) {
        SetLastError(fault);
        return INVALID_HANDLE_VALUE;
    }

    int accessFlags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        accessFlags |= O_DSYNC;
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool created = false;
    bool existed = false;
    int fd = OpenForDisposition(path, accessFlags, creationDisposition, mode, &created, &existed);
    if (fd < 0) {
        int error = errno;
        DWORD code = ErrorForPath(error, path);
        if (error == ENOENT && (creationDisposition == CREATE_NEW || creationDisposition == CREATE_ALWAYS ||
                                creationDisposition == OPEN_ALWAYS))
            code = ERROR_PATH_NOT_FOUND;
        if (error == EEXIST && creationDisposition == CREATE_NEW)
            code = ERROR_FILE_EXISTS;
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }

    // A file this call created goes again on failure, unless another opener
    // may have found it meanwhile (a sharing violation).
    auto fail = [&](DWORD code) {
        close(fd);
        if (created && code != ERROR_SHARING_VIOLATION)
            unlink(path.c_str());
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };

    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(TarnErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    // The descriptor was opened non-blocking only so that opening a FIFO
    // cannot hang; reads and writes block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const FileId id{st.st_dev, st.st_ino};

    const bool truncate = existed && (creationDisposition == CREATE_ALWAYS ||
                                      creationDisposition == TRUNCATE_EXISTING);
    const bool unlinkNow = deleteOnClose && shareMode == 0;
    static std::atomic<uint64_t> nextTicket{1};
    const OpenEntry entry{nextTicket.fetch_add(1, std::memory_order_relaxed), read, write, deleteOnClose,
                          shareMode};
    {
        // Checked and listed in one step, so two opens racing for one file
        // cannot both pass. The flock is non-blocking.
        OpenTable& table = TheOpenTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.files.find(id);
        if (it != table.files.end())
            for (const OpenEntry& other : it->second)
                if (!Compatible(other, entry))
                    return fail(ERROR_SHARING_VIOLATION);
        if ((read || write || deleteOnClose) &&
            flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return fail(ERROR_SHARING_VIOLATION);
        table.files[id].push_back(entry);
    }
    auto* file = new (std::nothrow) FileObject(fd, path, id, entry.ticket, read, write, deleteOnClose, unlinkNow);
    if (!file) {
        RemoveOpenEntry(id, entry.ticket);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }

    if (unlinkNow)
        UnlinkIfSame(path, id);
    if (truncate) {
        if (ftruncate(fd, 0) != 0) {
            DWORD code = TarnErrorFromErrno(errno);
            file->Release();
            SetLastError(code);
            return INVALID_HANDLE_VALUE;
        }
        ReleaseGrowth(path, static_cast<ULONGLONG>(st.st_size));
    }
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    SetLastError(existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return file->ToHandle();
}

// ---------------------------------------------------------------------------
// Reading, writing, positions

// Any thread.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read)
        *read = 0;
    FileRef file(handle);
    if (!file)
        return FALSE;
    if (overlapped || (!buffer && toRead > 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD error = AccessError(*file, false))
        return Fail(error);
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD total = 0;
    while (total < toRead) {
        ssize_t n = ::read(file->fd(), out + total, toRead - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            if (read)
                *read = total;
            return Fail(error == EIO ? ERROR_READ_FAULT : TarnErrorFromErrno(error));
        }
        if (n == 0)
            break;
        total += static_cast<DWORD>(n);
    }
    if (read)
        *read = total;
    return TRUE;
}

// Any thread.
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written)
        *written = 0;
    FileRef file(handle);
    if (!file)
        return FALSE;
    if (overlapped || (!buffer && toWrite > 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD error = AccessError(*file, true))
        return Fail(error);
    if (toWrite == 0)
        return TRUE;

    // A write limit lets only the bytes that fit reach the file.
    DWORD allowed = toWrite;
    ULONGLONG reserved = 0;
    if (g_seamsActive.load(std::memory_order_acquire)) {
        struct stat st;
        off_t position = lseek(file->fd(), 0, SEEK_CUR);
        if (position >= 0 && fstat(file->fd(), &st) == 0) {
            ULONGLONG end = static_cast<ULONGLONG>(position) + toWrite;
            ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
            ULONGLONG growth = end > size ? end - size : 0;
            reserved = ReserveGrowth(file->path(), growth);
            if (reserved < growth)
                allowed = static_cast<DWORD>(toWrite - (growth - reserved));
        }
    }

    const auto* in = static_cast<const unsigned char*>(buffer);
    DWORD total = 0;
    DWORD error = 0;
    while (total < allowed) {
        ssize_t n = ::write(file->fd(), in + total, allowed - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno == EIO ? ERROR_WRITE_FAULT : TarnErrorFromErrno(errno);
            break;
        }
        if (n == 0) {
            error = ERROR_DISK_FULL;
            break;
        }
        total += static_cast<DWORD>(n);
    }
    if (written)
        *written = total;
    if (error == 0 && allowed < toWrite)
        error = ERROR_DISK_FULL;
    if (error != 0) {
        if (reserved > 0 && total < allowed)
            ReleaseGrowth(file->path(), std::min<ULONGLONG>(reserved, allowed - total));
        return Fail(error);
    }
    return TRUE;
}

namespace {

// Moves the file position, checking the target first so that a failed move
// leaves the position where it was.
BOOL MovePointer(FileObject* file, LONGLONG distance, DWORD method, LONGLONG* newPosition,
                 bool fitIn32Bits)
{
    if (DWORD fault = FaultFor(file->path(), TARN_FAULT_SEEK))
        return Fail(fault);
    LONGLONG base = 0;
    if (method == FILE_CURRENT) {
        off_t current = lseek(file->fd(), 0, SEEK_CUR);
        if (current < 0)
            return Fail(TarnErrorFromErrno(errno));
        base = current;
    } else if (method == FILE_END) {
        struct stat st;
        if (fstat(file->fd(), &st) != 0)
            return Fail(TarnErrorFromErrno(errno));
        base = st.st_size;
    } else if (method != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, distance, &target))
        return Fail(ERROR_INVALID_PARAMETER);
    if (target < 0)
        return Fail(ERROR_NEGATIVE_SEEK);
    if (fitIn32Bits && target > 0xFFFFFFFFLL)
        return Fail(ERROR_INVALID_PARAMETER);
    if (lseek(file->fd(), static_cast<off_t>(target), SEEK_SET) < 0)
        return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : TarnErrorFromErrno(errno));
    *newPosition = target;
    return TRUE;
}

}  // namespace

// Any thread.
BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod)
{
    FileRef file(handle);
    if (!file)
        return FALSE;
    LONGLONG position = 0;
    if (!MovePointer(&*file, distance.QuadPart, moveMethod, &position, false))
        return FALSE;
    if (newPosition)
        newPosition->QuadPart = position;
    return TRUE;
}

// Any thread.
DWORD SetFilePointer(HANDLE handle, LONG distance, LPLONG distanceHigh, DWORD moveMethod)
{
    FileRef file(handle);
    if (!file)
        return INVALID_SET_FILE_POINTER;
    LONGLONG move = distanceHigh
                        ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                static_cast<DWORD>(distance))
                        : static_cast<LONGLONG>(distance);
    LONGLONG position = 0;
    if (!MovePointer(&*file, move, moveMethod, &position, distanceHigh == nullptr))
        return INVALID_SET_FILE_POINTER;
    if (distanceHigh)
        *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(position) >> 32);
    DWORD low = static_cast<DWORD>(position & 0xFFFFFFFF);
    if (low == INVALID_SET_FILE_POINTER)
        SetLastError(ERROR_SUCCESS);
    return low;
}

// Any thread.
BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size)
{
    FileRef file(handle);
    if (!file)
        return FALSE;
    if (!size)
        return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(file->fd(), &st) != 0)
        return Fail(TarnErrorFromErrno(errno));
    size->QuadPart = st.st_size;
    return TRUE;
}

// Any thread.
DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size))
        return INVALID_FILE_SIZE;
    if (sizeHigh)
        *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    DWORD low = static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
    if (low == INVALID_FILE_SIZE)
        SetLastError(ERROR_SUCCESS);
    return low;
}

// Any thread.
BOOL SetEndOfFile(HANDLE handle)
{
    FileRef file(handle);
    if (!file)
        return FALSE;
    if (DWORD error = AccessError(*file, true))
        return Fail(error);
    off_t position = lseek(file->fd(), 0, SEEK_CUR);
    struct stat st;
    if (position < 0 || fstat(file->fd(), &st) != 0)
        return Fail(TarnErrorFromErrno(errno));
    ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    ULONGLONG target = static_cast<ULONGLONG>(position);
    if (target > size) {
        ULONGLONG growth = target - size;
        ULONGLONG reserved = ReserveGrowth(file->path(), growth);
        if (reserved < growth) {
            ReleaseGrowth(file->path(), reserved);
            return Fail(ERROR_DISK_FULL);
        }
    }
    if (ftruncate(file->fd(), position) != 0) {
        int error = errno;
        if (target > size)
            ReleaseGrowth(file->path(), target - size);
        return Fail(TarnErrorFromErrno(error));
    }
    if (target < size)
        ReleaseGrowth(file->path(), size - target);
    return TRUE;
}

// Any thread.
BOOL FlushFileBuffers(HANDLE handle)
{
    FileRef file(handle);
    if (!file)
        return FALSE;
    if (DWORD error = AccessError(*file, true))
        return Fail(error);
    if (fdatasync(file->fd()) != 0)
        return Fail(errno == EIO ? ERROR_WRITE_FAULT : TarnErrorFromErrno(errno));
    return TRUE;
}

// Any thread; CloseHandle asks it before it drops a file handle.
DWORD TarnFileCloseError(HANDLE handle)
{
    KernelObject* object = KernelObject::Acquire(handle);
    if (!object)
        return 0;
    DWORD error = 0;
    if (object->kind() == KernelObject::Kind::File)
        error = FaultFor(static_cast<FileObject*>(object)->path(), TARN_FAULT_CLOSE);
    object->Release();
    return error;
}

// ---------------------------------------------------------------------------
// Names and directories

// Any thread.
BOOL DeleteFileW(LPCWSTR fileName)
{
    std::string path;
    if (!FullPathUtf8(fileName, &path))
        return FALSE;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return Fail(ErrorForPath(errno, path));
    if (S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    {
        // Checked and unlinked in one step, so no open can slip in between.
        OpenTable& table = TheOpenTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.files.find(FileId{st.st_dev, st.st_ino});
        if (it != table.files.end())
            for (const OpenEntry& entry : it->second)
                if (!(entry.share & FILE_SHARE_DELETE))
                    return Fail(ERROR_SHARING_VIOLATION);
        if (unlink(path.c_str()) != 0)
            return Fail(ErrorForPath(errno, path));
    }
    if (S_ISREG(st.st_mode) && st.st_nlink <= 1)
        ReleaseGrowth(path, static_cast<ULONGLONG>(st.st_size));
    return TRUE;
}

// Any thread.
DWORD GetFileAttributesW(LPCWSTR fileName)
{
    std::string path;
    if (!FullPathUtf8(fileName, &path))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(ErrorForPath(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Any thread.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    std::string path;
    if (!FullPathUtf8(pathName, &path))
        return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        int error = errno;
        return Fail(error == EEXIST ? ERROR_ALREADY_EXISTS
                    : error == ENOENT ? ERROR_PATH_NOT_FOUND
                                      : TarnErrorFromErrno(error));
    }
    return TRUE;
}

// Any thread.
BOOL RemoveDirectoryW(LPCWSTR pathName)
{
    std::string path;
    if (!FullPathUtf8(pathName, &path))
        return FALSE;
    if (rmdir(path.c_str()) != 0) {
        int error = errno;
        return Fail(error == ENOTDIR ? ERROR_DIRECTORY : ErrorForPath(error, path));
    }
    return TRUE;
}

// Any thread.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName)
{
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base = pathName;
    if (base.empty())
        base = u".";
    if (!IsSeparator(base.back()))
        base += u"/";
    if (prefixString)
        for (size_t i = 0; i < 3 && prefixString[i] != 0; ++i)
            base += prefixString[i];
    // Room for four hexadecimal digits, ".tmp" and the terminator.
    if (base.size() + 4 + 4 + 1 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    auto nameFor = [&base](UINT number) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%X", number & 0xFFFF);
        std::u16string name = base;
        for (const char* d = digits; *d; ++d)
            name += static_cast<char16_t>(*d);
        name += u".tmp";
        return name;
    };
    auto publish = [tempFileName](const std::u16string& name) {
        std::copy(name.begin(), name.end(), tempFileName);
        tempFileName[name.size()] = 0;
    };
    if (unique != 0) {
        publish(nameFor(unique));
        return unique;
    }

    // Start somewhere different in each process and each call, then walk the
    // 16-bit numbers until one names no file; O_EXCL makes the claim atomic.
    static std::atomic<UINT> counter{static_cast<UINT>(getpid()) * 7919u + static_cast<UINT>(time(nullptr))};
    UINT start = counter.fetch_add(1, std::memory_order_relaxed);
    for (UINT step = 0; step < 0x10000; ++step) {
        UINT number = (start + step) & 0xFFFF;
        if (number == 0)
            continue;
        std::u16string name = nameFor(number);
        std::string path;
        if (!FullPathUtf8(name.c_str(), &path))
            return 0;
        if (DWORD fault = FaultFor(path, TARN_FAULT_CREATE)) {
            SetLastError(fault);
            return 0;
        }
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            counter.fetch_add(step, std::memory_order_relaxed);
            publish(name);
            return number;
        }
        if (errno != EEXIST) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : TarnErrorFromErrno(errno));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// Any thread.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    if (!fileName || (!buffer && bufferLength > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full;
    DWORD error = 0;
    if (!tarnwin32::FullPath(fileName, &full, &error)) {
        SetLastError(error);
        return 0;
    }
    if (full.size() + 1 > bufferLength)
        return static_cast<DWORD>(full.size() + 1);
    std::copy(full.begin(), full.end(), buffer);
    buffer[full.size()] = 0;
    if (filePart) {
        size_t slash = full.find_last_of(u'/');
        *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(full.size());
}

// ---------------------------------------------------------------------------
// Disk geometry

namespace {

// The logical block size of the block device dev, or 0 when it cannot be
// read (a file system without a device, such as tmpfs or overlay).
DWORD DeviceSectorSize(dev_t device)
{
    char base[64];
    std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(device), minor(device));
    // A partition has no queue of its own: its disk is the parent directory.
    for (const char* suffix : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        std::string path = std::string(base) + suffix;
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file)
            continue;
        unsigned long value = 0;
        int got = std::fscanf(file, "%lu", &value);
        std::fclose(file);
        // Only a power of two is believed: callers round with masks.
        if (got == 1 && value >= 512 && value <= 65536 && (value & (value - 1)) == 0)
            return static_cast<DWORD>(value);
    }
    return 0;
}

DWORD Cap32(ULONGLONG value)
{
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value);
}

}  // namespace

// Any thread.
BOOL GetDiskFreeSpaceW(LPCWSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters)
{
    std::string path;
    if (!FullPathUtf8(rootPathName ? rootPathName : u".", &path))
        return FALSE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int error = errno;
        return Fail(error == ENOENT ? ERROR_PATH_NOT_FOUND : TarnErrorFromErrno(error));
    }
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0)
        return Fail(TarnErrorFromErrno(errno));

    DWORD sector = 0;
    if (!tarnwin32::SectorSeamFor(path, nullptr, &sector))
        sector = DeviceSectorSize(st.st_dev);
    if (sector == 0)
        sector = 512;
    const ULONGLONG fragment = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const DWORD perCluster = std::max<ULONGLONG>(1, fragment / sector) > 0xFFFF
                                 ? 0xFFFFu
                                 : static_cast<DWORD>(std::max<ULONGLONG>(1, fragment / sector));
    const ULONGLONG cluster = static_cast<ULONGLONG>(perCluster) * sector;
    if (sectorsPerCluster)
        *sectorsPerCluster = perCluster;
    if (bytesPerSector)
        *bytesPerSector = sector;
    if (numberOfFreeClusters)
        *numberOfFreeClusters = Cap32(static_cast<ULONGLONG>(vfs.f_bavail) * fragment / cluster);
    if (totalNumberOfClusters)
        *totalNumberOfClusters = Cap32(static_cast<ULONGLONG>(vfs.f_blocks) * fragment / cluster);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Test seams

// Any thread (tests).
void TarnSetSectorSizeForTesting(LPCWSTR directory, DWORD bytesPerSector)
{
    Seams& seams = TheSeams();
    std::string dir;
    if (directory && !SeamPrefix(directory, &dir))
        return;
    std::lock_guard<std::mutex> lock(seams.mutex);
    if (!directory)
        seams.sectorSizes.clear();
    else if (bytesPerSector == 0)
        seams.sectorSizes.erase(WithoutTrailingSeparator(dir));
    else
        seams.sectorSizes[WithoutTrailingSeparator(dir)] = bytesPerSector;
    UpdateSeamsActiveLocked(seams);
}

// Any thread (tests).
void TarnSetFileFaultForTesting(LPCWSTR pathPrefix, DWORD operations, DWORD errorCode)
{
    Seams& seams = TheSeams();
    std::string prefix;
    if (pathPrefix && !SeamPrefix(pathPrefix, &prefix))
        return;
    std::lock_guard<std::mutex> lock(seams.mutex);
    ReplaceSeamLocked(seams.faults, pathPrefix != nullptr, operations != 0, FaultSeam{prefix, operations, errorCode});
    UpdateSeamsActiveLocked(seams);
}

// Any thread (tests).
void TarnSetWriteLimitForTesting(LPCWSTR pathPrefix, ULONGLONG bytes)
{
    Seams& seams = TheSeams();
    std::string prefix;
    if (pathPrefix && !SeamPrefix(pathPrefix, &prefix))
        return;
    std::lock_guard<std::mutex> lock(seams.mutex);
    ReplaceSeamLocked(seams.limits, pathPrefix != nullptr, bytes != 0, LimitSeam{prefix, bytes, 0});
    UpdateSeamsActiveLocked(seams);
}
