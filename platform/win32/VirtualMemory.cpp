// VirtualAlloc / VirtualFree over anonymous mappings.
//
// Every allocation (reservation) is remembered with its size, because
// MEM_RELEASE names only the base address and must unmap exactly what was
// mapped, and because a commit or decommit must stay inside its allocation.
//
// Lock order: the allocation table's mutex is a leaf.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/win32/Kernel.h"

namespace {

struct AllocationTable {
    std::mutex mutex;
    std::map<uintptr_t, SIZE_T> sizes;  // base -> mapped length
};

AllocationTable& Allocations()
{
    // Never destroyed: memory may be freed while the process exits.
    static AllocationTable* table = new AllocationTable;
    return *table;
}

SIZE_T PageSize()
{
    static const SIZE_T size = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    return size;
}

bool ProtectionFor(DWORD protect, int* prot)
{
    switch (protect) {
    case PAGE_NOACCESS: *prot = PROT_NONE; return true;
    case PAGE_READONLY: *prot = PROT_READ; return true;
    case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
    default: return false;
    }
}

// Under the table's mutex: the allocation holding [begin, end), or end().
std::map<uintptr_t, SIZE_T>::iterator FindAllocationLocked(AllocationTable& table, uintptr_t begin, uintptr_t end)
{
    auto it = table.sizes.upper_bound(begin);
    if (it == table.sizes.begin())
        return table.sizes.end();
    --it;
    if (end < begin || end - it->first > it->second)
        return table.sizes.end();
    return it;
}

// Rounds [address, address + size) out to whole pages; false on overflow.
bool PageRange(uintptr_t address, SIZE_T size, uintptr_t* begin, uintptr_t* end)
{
    const uintptr_t mask = PageSize() - 1;
    if (size > UINTPTR_MAX - address || address + size > UINTPTR_MAX - mask)
        return false;
    *begin = address & ~mask;
    *end = (address + size + mask) & ~mask;
    return true;
}

}  // namespace

// Any thread.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect)
{
    const DWORD known = MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN;
    int prot = PROT_NONE;
    if (size == 0 || (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0 || (allocationType & ~known) != 0 ||
        !ProtectionFor(protect, &prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    AllocationTable& table = Allocations();
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);

    // Committing pages of an existing reservation.
    if (address != nullptr && (allocationType & MEM_RESERVE) == 0) {
        uintptr_t begin = 0, end = 0;
        if (!PageRange(wanted, size, &begin, &end)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(table.mutex);
        if (FindAllocationLocked(table, begin, end) == table.sizes.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        // Pages already committed keep their contents; decommitted ones were
        // dropped and come back zero.
        if (mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return reinterpret_cast<LPVOID>(begin);
    }

    // A new allocation, anywhere or at the address asked for.
    uintptr_t begin = 0, end = 0;
    if (!PageRange(wanted, size, &begin, &end)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const SIZE_T length = end - begin;
    const bool commit = (allocationType & MEM_COMMIT) != 0;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!commit)
        flags |= MAP_NORESERVE;
    if (address != nullptr)
        flags |= MAP_FIXED_NOREPLACE;
    void* mapped = mmap(address != nullptr ? reinterpret_cast<void*>(begin) : nullptr, length,
                        commit ? prot : PROT_NONE, flags, -1, 0);
    if (mapped == MAP_FAILED) {
        SetLastError(address != nullptr && errno == EEXIST ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (address != nullptr && reinterpret_cast<uintptr_t>(mapped) != begin) {
        // An older kernel took the flag as a hint only.
        munmap(mapped, length);
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(table.mutex);
    table.sizes[reinterpret_cast<uintptr_t>(mapped)] = length;
    return mapped;
}

// Any thread.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType)
{
    if (address == nullptr || (freeType != MEM_DECOMMIT && freeType != MEM_RELEASE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    AllocationTable& table = Allocations();
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> lock(table.mutex);

    if (freeType == MEM_RELEASE) {
        // As on the real platform: the whole allocation, named by its base,
        // with size 0.
        if (size != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto it = table.sizes.find(at);
        if (it == table.sizes.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        if (munmap(address, it->second) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        table.sizes.erase(it);
        return TRUE;
    }

    uintptr_t begin = 0, end = 0;
    auto it = table.sizes.end();
    if (size == 0) {
        // Size 0 decommits the whole allocation, named by its base.
        it = table.sizes.find(at);
        if (it == table.sizes.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        begin = it->first;
        end = it->first + it->second;
    } else {
        if (!PageRange(at, size, &begin, &end)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        it = FindAllocationLocked(table, begin, end);
        if (it == table.sizes.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
    }
    // A fresh inaccessible mapping over the range drops the pages (they come
    // back zero when committed again) and keeps the address space reserved.
    void* remapped = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (remapped == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
