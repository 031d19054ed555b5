// Volume roots, code-page conversion, the module loader and the version query
// of the Win32 stand-in.
//
// Lock order: the loader lock (recursive) is the only lock here. It is held
// while a library's DllMain runs, so a DllMain may call back into the loader;
// nothing it guards is touched without it.
#include "platform/win32/Shell.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"
#include "platform/win32/Unicode.h"

namespace {

// Records the error and hands back the failure result in one return expression. T is named
// explicitly where a plain 0 or nullptr would deduce the wrong type.
template <typename T>
T FailWith(DWORD error, T result)
{
    SetLastError(error);
    return result;
}

using tarnwin32::IsInside;
using tarnwin32::ParentOf;

}  // namespace

// ---------------------------------------------------------------------------
// PathStripToRootW

// Any thread.
BOOL PathStripToRootW(LPWSTR path)
{
    if (!path || path[0] == 0)
        return FALSE;
    const std::u16string given = path;
    std::u16string full16;
    DWORD error = 0;
    if (!tarnwin32::FullPath(given, &full16, &error))
        return FALSE;
    const std::string full = tarnwin32::WithoutTrailingSeparator(TarnToUtf8(full16));

    // Up from the longest prefix that exists, while the device stays the same.
    std::string root = full;
    struct stat st;
    // The loop leaves st describing the deepest prefix that exists, so the device below is that of
    // the nearest real directory. For /mnt/usb/new/file with nothing below /mnt/usb, root ends as
    // /mnt/usb.
    while (stat(root.c_str(), &st) != 0) {
        if (root == "/")
            return FALSE;
        root = ParentOf(root);
    }
    const dev_t device = st.st_dev;
    // A parent on another device means root is the mount point. With /mnt/usb on its own device,
    // /mnt/usb/a climbs one step and stops, because /mnt reports a different st_dev.
    while (root != "/") {
        std::string parent = ParentOf(root);
        struct stat up;
        if (stat(parent.c_str(), &up) != 0 || up.st_dev != device)
            break;
        root = parent;
    }
    // A directory with a test sector size is a volume of its own.
    std::string seam;
    // The seam wins just when it lies within the root found, so a real mount point below the seam
    // keeps its place as the root.
    if (tarnwin32::SectorSeamFor(full, &seam, nullptr) && IsInside(seam, root))
        root = seam;

    std::u16string result = TarnFromUtf8(root);
    // The buffer's size is not passed in, so the given string's own length is all the room known
    // to exist. A relative "a" on a volume rooted at /mnt/usb would need 8 characters where 1 is
    // known, and fails with path untouched.
    if (result.size() > given.size())
        return FALSE;
    std::copy(result.begin(), result.end(), path);
    path[result.size()] = 0;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Code pages

namespace {

bool KnownCodePage(UINT codePage)
{
    // The ANSI, OEM and thread code pages are all UTF-8 here.
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == 3 || codePage == CP_UTF8;
}

// UTF-16 to UTF-8 with a chosen replacement for unpaired surrogates.
std::string ToUtf8With(const WCHAR* s, size_t length, const std::string& replacement, bool* replaced)
{
    std::string out;
    *replaced = false;
    // start marks the first unit not yet written out. For 'a', 0xD800, 'b' with replacement "?",
    // the run before index 1 is flushed, "?" is added, start becomes 2 and the tail gives "a?b".
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        char16_t c = s[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool low = c >= 0xDC00 && c <= 0xDFFF;
        // A valid pair is stepped over whole and stays in the current run, so the converter sees
        // both halves together. A high surrogate as the last unit has no partner and is replaced.
        if (high && i + 1 < length && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (high || low) {
            out += TarnToUtf8(s + start, i - start, nullptr);
            out += replacement;
            *replaced = true;
            start = i + 1;
        }
    }
    out += TarnToUtf8(s + start, length - start, nullptr);
    return out;
}

}  // namespace

// Any thread.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByteStr, int multiByte, LPWSTR wideCharStr,
                        int wideChar)
{
    // A null output buffer is accepted with size 0, which asks for the length. A length of -1
    // means null-terminated input; 0 and other negatives are errors.
    if (!KnownCodePage(codePage) || !multiByteStr || multiByte == 0 || multiByte < -1 || wideChar < 0 ||
        (!wideCharStr && wideChar > 0))
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    // Other flags are refused for CP_UTF8 and ignored for the remaining code pages, although all
    // of them convert as UTF-8. MB_ERR_INVALID_CHARS is honoured for every accepted page.
    if (codePage == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS) != 0)
        return FailWith(ERROR_INVALID_FLAGS, 0);
    // With -1 the terminator is converted and counted: "ab" returns 3. With an explicit length of
    // 2 it returns 2 and writes no terminator.
    size_t length = multiByte == -1 ? std::strlen(multiByteStr) + 1 : static_cast<size_t>(multiByte);
    bool replaced = false;
    std::u16string out = TarnFromUtf8(multiByteStr, length, &replaced);
    if (replaced && (flags & MB_ERR_INVALID_CHARS))
        return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
    if (out.size() > static_cast<size_t>(INT_MAX))
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    // The size query is answered after the checks above, so invalid input is already reported by
    // the sizing call.
    if (wideChar == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(wideChar))
        return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
    std::copy(out.begin(), out.end(), wideCharStr);
    return static_cast<int>(out.size());
}

// Any thread.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideCharStr, int wideChar, LPSTR multiByteStr,
                        int multiByte, LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    if (!KnownCodePage(codePage) || !wideCharStr || wideChar == 0 || wideChar < -1 || multiByte < 0 ||
        (!multiByteStr && multiByte > 0))
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    if (codePage == CP_UTF8) {
        // UTF-8 can encode every valid character, so the Win32 contract refuses both
        // default-character arguments for it.
        if (defaultChar || usedDefaultChar)
            return FailWith(ERROR_INVALID_PARAMETER, 0);
        if ((flags & ~WC_ERR_INVALID_CHARS) != 0)
            return FailWith(ERROR_INVALID_FLAGS, 0);
    }
    size_t length = wideChar == -1 ? std::char_traits<WCHAR>::length(wideCharStr) + 1 : static_cast<size_t>(wideChar);
    bool replaced = false;
    // Without a default character, each unpaired surrogate becomes U+FFFD, three bytes in UTF-8.
    // From defaultChar just the first byte is used.
    std::string replacement = defaultChar ? std::string(1, *defaultChar) : std::string("\xEF\xBF\xBD");
    std::string out = ToUtf8With(wideCharStr, length, replacement, &replaced);
    if (replaced && (flags & WC_ERR_INVALID_CHARS))
        return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
    if (out.size() > static_cast<size_t>(INT_MAX))
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    // Set ahead of the size query and the buffer check, so the caller gets it from a sizing call
    // and also when the buffer proves too small.
    if (usedDefaultChar)
        *usedDefaultChar = replaced ? TRUE : FALSE;
    if (multiByte == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(multiByte))
        return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
    std::memcpy(multiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

// ---------------------------------------------------------------------------
// Module loading

namespace {

// An entry owns a single dlopen reference however many times callers load the library; loads does
// the counting for them.
struct Library {
    void* dl;              // the one dlopen handle we keep for it
    HMODULE handle;        // what LoadLibraryW returns
    const void* base;      // dladdr's base of the mapping, to match any inner address
    int loads;             // LoadLibraryW calls not yet freed
    TarnDllMainProc main;  // its DllMain, or null
};

// The mutex is recursive because a DllMain runs under it and may load or free other libraries on
// the same thread. Such calls can move the vector's elements, so a Library pointer must not be
// kept across a DllMain call.
struct Loader {
    std::recursive_mutex lock;
    std::vector<Library> libraries;
};

Loader& TheLoader()
{
    static Loader* loader = new Loader;  // never destroyed: libraries may be freed at exit
    return *loader;
}

// Any two addresses in the same loaded object give the same base, which makes it usable as an
// identity. Null means no object holds the address, so callers must not treat two null results as
// a match.
const void* BaseOf(const void* address)
{
    Dl_info info;
    if (!address || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

// An address inside the main program: its program headers.
const void* MainProgramAddress()
{
    return reinterpret_cast<const void*>(getauxval(AT_PHDR));
}

std::string ExecutablePath()
{
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may have been cut, so the buffer is doubled and the link read again.
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// An address inside the library behind a dlopen handle.
HMODULE AddressInside(void* dl)
{
    struct link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    // l_addr is the load bias, which for a shared library is normally the start of its mapping.
    // When it is zero or lies in no loaded object, the dynamic section's address serves instead.
    if (map->l_addr != 0 && BaseOf(reinterpret_cast<const void*>(map->l_addr)))
        return reinterpret_cast<HMODULE>(map->l_addr);
    return reinterpret_cast<HMODULE>(map->l_ld);
}

// The library of ours that module names (its handle or any address in it).
Library* FindLibraryLocked(Loader& loader, HMODULE module)
{
    // Exact handles are tried first; the second pass accepts any address that shares a library's
    // base. The result is valid while the lock is held and the list is unchanged.
    for (Library& library : loader.libraries)
        if (library.handle == module)
            return &library;
    const void* base = BaseOf(module);
    if (!base)
        return nullptr;
    for (Library& library : loader.libraries)
        if (library.base == base)
            return &library;
    return nullptr;
}

// The path of the library that holds address (the executable for the main
// program), or empty.
std::string PathOf(HMODULE module)
{
    if (!module)
        return ExecutablePath();
    Dl_info info;
    if (dladdr(module, &info) == 0)
        return std::string();
    // For the main program dladdr may report the name it was started with, which need not be a
    // full path, so /proc/self/exe is asked instead.
    if (info.dli_fbase == BaseOf(MainProgramAddress()) || !info.dli_fname || !info.dli_fname[0])
        return ExecutablePath();
    std::string path = info.dli_fname;
    // A library opened by a relative name can be reported by that name. If it cannot be resolved,
    // the reported name is returned as it is.
    if (path[0] != '/') {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved))
            path = resolved;
    }
    return path;
}

// size counts characters including the terminator, and a return value equal to size signals
// truncation. "/a/b" in a buffer of 5 returns 4; in a buffer of 4 it stores "/a/" and returns 4
// with ERROR_INSUFFICIENT_BUFFER. The zero check also keeps size - 1 from wrapping.
template <typename Char>
DWORD CopyTruncated(const std::basic_string<Char>& name, Char* out, DWORD size)
{
    if (size == 0)
        return FailWith<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
    if (name.size() < size) {
        std::copy(name.begin(), name.end(), out);
        out[name.size()] = 0;
        return static_cast<DWORD>(name.size());
    }
    std::copy(name.begin(), name.begin() + (size - 1), out);
    out[size - 1] = 0;
    return FailWith<DWORD>(ERROR_INSUFFICIENT_BUFFER, size);
}

}  // namespace

// Any thread (host, COM runtime).
HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (!fileName || !fileName[0])
        return FailWith<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> lock(loader.lock);
    // RTLD_NOW makes unresolved functions fail here rather than at their first call. RTLD_LOCAL
    // keeps the library's symbols out of the lookups of libraries loaded later.
    void* dl = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        // Reading dlerror clears the pending message, so a later dl call's error check does not
        // pick up this one.
        dlerror();
        return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    for (Library& library : loader.libraries) {
        // dlopen returns the same handle for a library that is already loaded, so this comparison
        // also catches a second load under a different path.
        if (library.dl == dl) {
            // Already ours: one more load, and the extra dlopen reference
            // is given back.
            ++library.loads;
            dlclose(dl);
            return library.handle;
        }
    }
    auto main = reinterpret_cast<TarnDllMainProc>(dlsym(dl, "DllMain"));
    dlerror();
    // The handle is an address inside the library, not the dlopen handle, so dladdr can later
    // trace it back to its object.
    HMODULE handle = main ? reinterpret_cast<HMODULE>(main) : AddressInside(dl);
    if (!handle) {
        dlclose(dl);
        return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    // The library joins the list after a successful attach, so a refusal leaves no entry to undo.
    // While its DllMain runs, lookups of its own handle go through dladdr instead of the list.
    if (main && !main(handle, DLL_PROCESS_ATTACH, nullptr)) {
        // As the real loader does: a refused attach is followed by a detach.
        main(handle, DLL_PROCESS_DETACH, nullptr);
        dlclose(dl);
        return FailWith<HMODULE>(ERROR_DLL_INIT_FAILED, nullptr);
    }
    loader.libraries.push_back(Library{dl, handle, BaseOf(handle), 1, main});
    return handle;
}

// Any thread (host, COM runtime).
HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (!fileName || !fileName[0])
        return FailWith<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    // The temporary string lives until the call returns, so the pointer stays valid throughout the
    // load.
    return LoadLibraryA(TarnToUtf8(fileName).c_str());
}

// Any thread.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    // Small values are ordinals, which are not supported; never dereference.
    if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000)
        return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    void* symbol = nullptr;
    if (!module) {
        // This handle covers the executable, its startup dependencies and globally opened
        // libraries. Those loaded by LoadLibraryA are RTLD_LOCAL, so their exports need the module
        // handle.
        void* self = dlopen(nullptr, RTLD_NOW);
        if (self) {
            symbol = dlsym(self, procName);
            dlclose(self);
        }
    } else {
        Loader& loader = TheLoader();
        std::lock_guard<std::recursive_mutex> lock(loader.lock);
        if (Library* library = FindLibraryLocked(loader, module)) {
            symbol = dlsym(library->dl, procName);
        } else {
            Dl_info info;
            if (dladdr(module, &info) == 0)
                return FailWith<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
            bool mainProgram = info.dli_fbase == BaseOf(MainProgramAddress());
            // RTLD_NOLOAD yields a handle just for an object already in memory. It still adds a
            // reference, which the dlclose after the lookup gives back.
            void* dl = dlopen(mainProgram ? nullptr : info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
            if (!dl) {
                dlerror();
                return FailWith<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
            }
            symbol = dlsym(dl, procName);
            dlclose(dl);
        }
    }
    dlerror();
    if (!symbol)
        return FailWith<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    return reinterpret_cast<FARPROC>(symbol);
}

// Any thread (host, COM runtime).
BOOL FreeLibrary(HMODULE module)
{
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> lock(loader.lock);
    Library* library = FindLibraryLocked(loader, module);
    if (!library)
        return FailWith<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    // Two loads need two frees: the first takes loads from 2 to 1 and returns, the second reaches
    // 0 and unloads. Modules that did not come from LoadLibrary fail above.
    if (--library->loads > 0)
        return TRUE;
    // Copied and erased before the detach call, because DllMain may re-enter the loader and move
    // the list, and must not find the departing library there.
    Library gone = *library;
    loader.libraries.erase(loader.libraries.begin() + (library - loader.libraries.data()));
    if (gone.main)
        gone.main(gone.handle, DLL_PROCESS_DETACH, nullptr);
    // Closing comes after the detach, since DllMain's own code lies in the mapping this may
    // remove.
    dlclose(gone.dl);
    return TRUE;
}

// Any thread.
HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    // This address is in no list entry; PathOf and GetProcAddress recognise it by the main
    // program's base.
    if (!moduleName)
        return const_cast<HMODULE>(MainProgramAddress());
    Loader& loader = TheLoader();
    std::lock_guard<std::recursive_mutex> lock(loader.lock);
    void* dl = dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
    if (!dl) {
        dlerror();
        return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    HMODULE handle = nullptr;
    // A library from LoadLibrary must give the same handle here as it gave there, so the list is
    // searched before an address is derived.
    for (const Library& library : loader.libraries)
        if (library.dl == dl)
            handle = library.handle;
    if (!handle)
        handle = AddressInside(dl);
    // The lookup leaves the reference count as it was, so the returned handle does not keep the
    // library loaded.
    dlclose(dl);
    if (!handle)
        return FailWith<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    return handle;
}

// Any thread.
HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (!moduleName)
        return GetModuleHandleA(nullptr);
    return GetModuleHandleA(TarnToUtf8(moduleName).c_str());
}

// Any thread (the module's registration).
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    if (!fileName && size > 0)
        return FailWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
    std::string path = PathOf(module);
    if (path.empty())
        return FailWith<DWORD>(ERROR_MOD_NOT_FOUND, 0);
    return CopyTruncated(path, fileName, size);
}

// Any thread.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    if (!fileName && size > 0)
        return FailWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
    std::string path = PathOf(module);
    if (path.empty())
        return FailWith<DWORD>(ERROR_MOD_NOT_FOUND, 0);
    // Converted before copying, so size and the returned length count UTF-16 units here, and bytes
    // in the A form.
    return CopyTruncated(TarnFromUtf8(path), fileName, size);
}

// Any thread (a DllMain).
BOOL DisableThreadLibraryCalls(HMODULE module)
{
    // There is nothing to switch off: the loader calls DllMain for process attach and detach, not
    // for threads.
    if (!module)
        return FailWith<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Version

// Any thread (a DllMain).
BOOL GetVersionExW(LPOSVERSIONINFOW versionInfo)
{
    if (!versionInfo)
        return FailWith<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    // The caller must fill in the size first, and it must match exactly; the larger
    // OSVERSIONINFOEXW is refused.
    if (versionInfo->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
    struct utsname name;
    unsigned major = 0, minor = 0, build = 0;
    // A kernel release of "5.15.0-91-generic" gives 5, 15 and 0. Parts that are missing stay 0,
    // and so do all three if uname fails; the call still succeeds.
    if (uname(&name) == 0)
        std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    versionInfo->dwMajorVersion = major;
    versionInfo->dwMinorVersion = minor;
    versionInfo->dwBuildNumber = build;
    versionInfo->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::fill(std::begin(versionInfo->szCSDVersion), std::end(versionInfo->szCSDVersion), u'\0');
    return TRUE;
}
