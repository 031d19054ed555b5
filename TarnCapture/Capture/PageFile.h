// Where the disk buffer keeps spilled payloads: PageFile, a temporary file cut
// into fixed-size pages, and PageStore, a growing set of page files that hands
// out one global page number per payload and gives the payload back for it.
//
// A page holds payload bytes only, from its start; the length, times and flags
// of the sample stay with the queue entry in memory, so a page file means
// nothing without the process that wrote it and is never reopened. A file is
// removed as soon as every page written to it has been read back, so disk use
// follows the data outstanding.
//
// Threads: neither class locks. Only the disk buffer queue's worker thread
// stores and loads pages; the queue clears the store only while that thread
// is not running, under its own lock.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "core/File.h"
#include "core/String.h"

class PageFile : public File {
public:
    // The largest page file, and so the largest page: 128 MiB.
    static constexpr DWORD kMaxFileBytes = 0x8000000;

    // Worker thread. Creates a new file named "cpf..." in directory, opened
    // exclusively for reading and writing, whose name is gone from the
    // directory once it is open (it never outlives its handle, even when the
    // process is killed). Throws File::Exception when it cannot be made, and
    // for a page size of 0 or above kMaxFileBytes (ERROR_INVALID_PARAMETER).
    PageFile(const String& directory, DWORD pageSize);
    ~PageFile() override;

    // Worker thread. Writes length bytes at the start of the next free page
    // and returns its number. Needs HasFreePage(); a length above the page
    // size is refused (ERROR_INVALID_PARAMETER) rather than spill into the
    // next page.
    DWORD WritePage(const void* data, DWORD length);
    // Worker thread. Reads length bytes from the start of a page written and
    // not yet read, and marks it read. A page number that was never handed
    // out is refused (ERROR_INVALID_PARAMETER); a read that comes back short
    // throws ERROR_HANDLE_EOF, so a caller never takes stale bytes for data.
    void ReadPage(DWORD page, void* destination, DWORD length);

    bool HasFreePage() const { return !freeBlocks.empty(); }
    bool IsEmpty() const { return pagesInUse == 0; }

    DWORD PageSize() const { return pageSize; }
    DWORD PagesPerBlock() const { return pagesPerBlock; }
    LONG PagesInUse() const { return pagesInUse; }

    // 0x8000000 / pageSize (0 for a page size of 0).
    static DWORD PagesPerFile(DWORD pageSize) { return pageSize == 0 ? 0 : kMaxFileBytes / pageSize; }

private:
    static constexpr int blockCount = 1;
    struct Block {
        LONG readCount = 0;   // pages read back since the block was last emptied
        LONG writeCount = 0;  // pages written since then
    };

    DWORD pageSize;
    DWORD pagesPerBlock;
    LONG pagesInUse = 0;
    Block blocks[blockCount];
    // Blocks that still have unwritten pages.
    std::list<DWORD> freeBlocks;
};

class PageStore {
public:
    PageStore() = default;
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // Host or graph thread, while the store is empty. The page size applies
    // to files made from then on.
    void SetDirectory(const String& directoryPath) { directory = directoryPath; }
    void SetPageSize(DWORD size) { pageSize = size; }
    const String& Directory() const { return directory; }
    DWORD PageSize() const { return pageSize; }

    // Worker thread. Writes the payload into the file that is taking pages
    // (making a new one when none is) and returns its global page number:
    // file index x pages per file + the page in the file. Every number stays
    // below 0xFFFFFFFF; a file whose numbers would reach it is never made
    // (ERROR_ARITHMETIC_OVERFLOW), so a page is never overwritten by a
    // number that wrapped. File failures throw File::Exception.
    DWORD StorePage(const void* data, DWORD length);
    // Worker thread. Reads the payload of a global page back; the file goes
    // as soon as its last outstanding page is read. A number that names no
    // live file is refused (ERROR_INVALID_PARAMETER).
    void LoadPage(DWORD global, void* destination, DWORD length);
    // Worker thread not running. Deletes every page file.
    void Clear();

    // Worker thread, or any thread while it is not running: files made since
    // the last Clear (deleted ones included).
    size_t FileSlots() const { return pageFiles.size(); }
    // Any thread: files alive now.
    size_t LiveFiles() const { return liveFiles.load(); }
    // The index of the file that takes the next page, or -1 when the next
    // StorePage makes a new file.
    LONG FileTakingPages() const;

    // Test seam: the next file made gets an index count places further on,
    // as if that many files had come and gone.
    void SkipFileIndexesForTesting(size_t count) { pageFiles.resize(pageFiles.size() + count); }

private:
    std::vector<std::unique_ptr<PageFile>> pageFiles;
    // Files that may still take pages; may name files already deleted.
    std::list<LONG> filesWithSpace;
    String directory = u".";
    DWORD pageSize = 4;
    std::atomic<size_t> liveFiles{0};
};
