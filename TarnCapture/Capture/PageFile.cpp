// Page files and the page store of the disk buffer. No locks here: the queue's
// worker thread is the only user (see the header).
#include "TarnCapture/Capture/PageFile.h"

#include "platform/win32/Files.h"
#include "platform/win32/Kernel.h"

#ifndef ERROR_ARITHMETIC_OVERFLOW
#define ERROR_ARITHMETIC_OVERFLOW 534L
#endif

namespace {

// Global page numbers are kept in a signed field where -1 (0xFFFFFFFF) means
// "no page", so every real number stays below it.
constexpr ULONGLONG kNoPage = 0xFFFFFFFFull;

}  // namespace

// ---- PageFile ------------------------------------------------------------------

PageFile::PageFile(const String& directory, DWORD size) : pageSize(size), pagesPerBlock(PagesPerFile(size))
{
    // A size of 0 or above 128 MiB leaves no page in a block; such a store
    // would hand out meaningless numbers.
    if (pagesPerBlock == 0)
        throw File::Exception(ERROR_INVALID_PARAMETER);

    WCHAR name[MAX_PATH] = {};
    if (GetTempFileNameW(directory.c_str(), u"cpf", 0, name) == 0)
        ThrowException();
    try {
        // Share mode 0 and delete-on-close: nobody else can open the file,
        // and its name leaves the directory as soon as it is open. The file
        // GetTempFileNameW made is new and empty, so it is opened as it is:
        // truncating it would gain nothing, and some file systems take a
        // truncation to 0 as a file being replaced and write all its data
        // out at close, which a page file drained back into memory never
        // needs.
        Create(String(name), GENERIC_READ | GENERIC_WRITE, 0, false, OPEN_EXISTING,
               FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    } catch (const File::Exception&) {
        // The empty file GetTempFileNameW made must not stay behind.
        DeleteFileW(name);
        throw;
    }
    for (DWORD b = 0; b < blockCount; ++b)
        freeBlocks.push_back(b);
}

// Closing the handle removes the file.
PageFile::~PageFile() = default;

DWORD PageFile::WritePage(const void* data, DWORD length)
{
    if (freeBlocks.empty() || length > pageSize)
        throw File::Exception(ERROR_INVALID_PARAMETER);
    const DWORD b = freeBlocks.front();
    const DWORD page = b * pagesPerBlock + static_cast<DWORD>(blocks[b].writeCount);
    SetFilePos(static_cast<LONGLONG>(page) * static_cast<LONGLONG>(pageSize));
    Write(data, length);
    // Counted only once the write went through: a failed write leaves the
    // page free.
    blocks[b].writeCount += 1;
    if (static_cast<DWORD>(blocks[b].writeCount) >= pagesPerBlock)
        freeBlocks.pop_front();
    pagesInUse += 1;
    return page;
}

void PageFile::ReadPage(DWORD page, void* destination, DWORD length)
{
    const DWORD b = page / pagesPerBlock;
    if (b >= static_cast<DWORD>(blockCount) || page % pagesPerBlock >= static_cast<DWORD>(blocks[b].writeCount) ||
        blocks[b].readCount >= blocks[b].writeCount || length > pageSize)
        throw File::Exception(ERROR_INVALID_PARAMETER);

    blocks[b].readCount += 1;
    if (blocks[b].readCount == blocks[b].writeCount) {
        if (static_cast<DWORD>(blocks[b].writeCount) == pagesPerBlock)
            freeBlocks.push_front(b);
        // Empty again: the block's next page is its first.
        blocks[b].readCount = 0;
        blocks[b].writeCount = 0;
    }
    SetFilePos(static_cast<LONGLONG>(page) * static_cast<LONGLONG>(pageSize));
    if (Read(destination, length) != length)
        throw File::Exception(ERROR_HANDLE_EOF);
    pagesInUse -= 1;
}

// ---- PageStore ------------------------------------------------------------------

LONG PageStore::FileTakingPages() const
{
    for (LONG index : filesWithSpace)
        if (pageFiles[static_cast<size_t>(index)])
            return index;
    return -1;
}

DWORD PageStore::StorePage(const void* data, DWORD length)
{
    while (!filesWithSpace.empty() && !pageFiles[static_cast<size_t>(filesWithSpace.front())])
        filesWithSpace.pop_front();

    const DWORD pagesPerFile = PageFile::PagesPerFile(pageSize);
    if (filesWithSpace.empty()) {
        const size_t index = pageFiles.size();
        // The new file's last page must still have a number.
        if (pagesPerFile == 0 || (static_cast<ULONGLONG>(index) + 1) * pagesPerFile > kNoPage)
            throw File::Exception(ERROR_ARITHMETIC_OVERFLOW);
        auto file = std::make_unique<PageFile>(directory, pageSize);
        pageFiles.push_back(std::move(file));
        ++liveFiles;
        filesWithSpace.push_front(static_cast<LONG>(index));
    }

    const LONG f = filesWithSpace.front();
    PageFile& file = *pageFiles[static_cast<size_t>(f)];
    const DWORD local = file.WritePage(data, length);
    if (!file.HasFreePage())
        filesWithSpace.pop_front();
    return local + static_cast<DWORD>(f) * pagesPerFile;
}

void PageStore::LoadPage(DWORD global, void* destination, DWORD length)
{
    const DWORD pagesPerFile = PageFile::PagesPerFile(pageSize);
    if (pagesPerFile == 0)
        throw File::Exception(ERROR_INVALID_PARAMETER);
    const size_t f = global / pagesPerFile;
    const DWORD local = global % pagesPerFile;
    if (f >= pageFiles.size() || !pageFiles[f])
        throw File::Exception(ERROR_INVALID_PARAMETER);

    PageFile& file = *pageFiles[f];
    const bool hadFreePage = file.HasFreePage();
    file.ReadPage(local, destination, length);
    if (file.IsEmpty()) {
        pageFiles[f].reset();
        --liveFiles;
    } else if (!hadFreePage && file.HasFreePage()) {
        filesWithSpace.push_front(static_cast<LONG>(f));
    }
}

void PageStore::Clear()
{
    pageFiles.clear();
    filesWithSpace.clear();
    liveFiles = 0;
}
