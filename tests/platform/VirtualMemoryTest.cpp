// VirtualAlloc / VirtualFree: zeroed, page-aligned memory; decommit drops the
// pages and keeps the range; release gives the whole allocation back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/win32/Kernel.h"

namespace {

const SIZE_T kPage = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));

bool AllZero(const void* memory, SIZE_T size)
{
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (SIZE_T i = 0; i < size; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// True when every page of the range is mapped in this process.
bool Mapped(const void* memory, SIZE_T size)
{
    std::vector<unsigned char> pages((size + kPage - 1) / kPage);
    return mincore(const_cast<void*>(memory), size, pages.data()) == 0;
}

// The cache's own use: commit, fill, decommit, release.
TEST(VirtualMemory, CommittedMemoryIsZeroedWritableAndFreed)
{
    const SIZE_T size = 799744;  // not a whole number of pages
    auto* memory = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % kPage, 0u);
    EXPECT_TRUE(AllZero(memory, size));
    std::memset(memory, 0xAB, size);
    EXPECT_EQ(memory[size - 1], 0xAB);

    ASSERT_TRUE(VirtualFree(memory, size, MEM_DECOMMIT));
    EXPECT_TRUE(Mapped(memory, size)) << "decommit must keep the reservation";
    ASSERT_EQ(VirtualAlloc(memory, size, MEM_COMMIT, PAGE_READWRITE), memory);
    EXPECT_TRUE(AllZero(memory, size)) << "decommitted pages must come back zero";

    ASSERT_TRUE(VirtualFree(memory, 0, MEM_RELEASE));
    EXPECT_FALSE(Mapped(memory, size));
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(memory, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

// Committing again keeps what committed pages hold; a decommit of part of an
// allocation drops only those pages.
TEST(VirtualMemory, PartialCommitAndDecommitInsideAReservation)
{
    auto* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8 * kPage, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(VirtualAlloc(base + 2 * kPage, 3 * kPage, MEM_COMMIT, PAGE_READWRITE), base + 2 * kPage);
    std::memset(base + 2 * kPage, 0x5A, 3 * kPage);
    // Recommitting a committed range keeps its bytes.
    ASSERT_NE(VirtualAlloc(base + 2 * kPage, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(base[2 * kPage], 0x5A);

    ASSERT_TRUE(VirtualFree(base + 3 * kPage, kPage, MEM_DECOMMIT));
    ASSERT_NE(VirtualAlloc(base + 3 * kPage, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_TRUE(AllZero(base + 3 * kPage, kPage));
    EXPECT_EQ(base[2 * kPage + kPage - 1], 0x5A);
    EXPECT_EQ(base[4 * kPage], 0x5A);

    // Size 0 decommits the whole allocation from its base.
    ASSERT_TRUE(VirtualFree(base, 0, MEM_DECOMMIT));
    ASSERT_NE(VirtualAlloc(base, 8 * kPage, MEM_COMMIT, PAGE_READONLY), nullptr);
    EXPECT_TRUE(AllZero(base, 8 * kPage));
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

struct AllocCase {
    const char* name;
    SIZE_T size;
    DWORD type;
    DWORD protect;
    DWORD error;
};

class VirtualAllocRefuses : public ::testing::TestWithParam<AllocCase> {};

TEST_P(VirtualAllocRefuses, WithTheRightError)
{
    const AllocCase& c = GetParam();
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(nullptr, c.size, c.type, c.protect), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
}

const AllocCase kAllocCases[] = {
    {"ZeroSize", 0, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
    {"NoType", 4096, 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
    {"FreeTypeAsAllocType", 4096, MEM_COMMIT | MEM_RELEASE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
    {"UnknownProtection", 4096, MEM_COMMIT, 0x40, ERROR_INVALID_PARAMETER},
    {"NoProtection", 4096, MEM_COMMIT, 0, ERROR_INVALID_PARAMETER},
    {"TooLargeToRound", SIZE_MAX - 10, MEM_COMMIT, PAGE_READWRITE, ERROR_NOT_ENOUGH_MEMORY},
    {"MoreThanTheAddressSpace", SIZE_MAX / 2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ERROR_NOT_ENOUGH_MEMORY},
};

INSTANTIATE_TEST_SUITE_P(Cases, VirtualAllocRefuses, ::testing::ValuesIn(kAllocCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Frees that name the wrong range fail and leave the allocation usable.
TEST(VirtualMemory, BadFreesFailAndKeepTheAllocation)
{
    auto* memory = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4 * kPage, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(memory, nullptr);
    memory[0] = 1;
    int notAllocated = 0;
    const struct {
        void* address;
        SIZE_T size;
        DWORD type;
        DWORD error;
    } kBad[] = {
        {memory, 4 * kPage, MEM_RELEASE, ERROR_INVALID_PARAMETER},          // release takes size 0
        {memory + kPage, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},            // not the base
        {memory, 0, MEM_RELEASE | MEM_DECOMMIT, ERROR_INVALID_PARAMETER},   // both
        {memory, 0, 0, ERROR_INVALID_PARAMETER},                            // neither
        {nullptr, 0, MEM_RELEASE, ERROR_INVALID_PARAMETER},
        {&notAllocated, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},
        {memory + kPage, 0, MEM_DECOMMIT, ERROR_INVALID_ADDRESS},           // size 0 needs the base
        {memory + 3 * kPage, 2 * kPage, MEM_DECOMMIT, ERROR_INVALID_ADDRESS},  // runs past the end
        {memory, SIZE_MAX, MEM_DECOMMIT, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : kBad) {
        SetLastError(0);
        EXPECT_FALSE(VirtualFree(c.address, c.size, c.type)) << c.address << " " << c.size << " " << c.type;
        EXPECT_EQ(GetLastError(), c.error) << c.address << " " << c.size << " " << c.type;
    }
    EXPECT_EQ(memory[0], 1);
    memory[4 * kPage - 1] = 2;

    // Committing outside any allocation is refused too.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(memory + 4 * kPage, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    ASSERT_TRUE(VirtualFree(memory, 0, MEM_RELEASE));
}

// Reserving at a chosen address works when it is free and fails when taken.
TEST(VirtualMemory, ReserveAtAnAddress)
{
    void* first = VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(first, kPage, MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    ASSERT_TRUE(VirtualFree(first, 0, MEM_RELEASE));
    // The range is free again now.
    void* again = VirtualAlloc(first, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(again, first);
    EXPECT_TRUE(AllZero(again, 2 * kPage));
    ASSERT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
}

}  // namespace
