// Described waits.
#include "core/Waits.h"

#include "platform/win32/Diagnostics.h"
#include "platform/win32/Kernel.h"

namespace {

// Ties the diagnostic record to a scope: entered on construction, left on destruction, whichever
// way the wait returns.
class DescribedWait {
public:
    explicit DescribedWait(const char* description) { TarnDiagEnterWait(description ? description : "(wait)"); }
    ~DescribedWait() { TarnDiagLeaveWait(); }
    DescribedWait(const DescribedWait&) = delete;
    DescribedWait& operator=(const DescribedWait&) = delete;
};

}  // namespace

DWORD InfiniteWaitForSingleObject(HANDLE handle, const char* description)
{
    // Needs to be a named local: an unnamed temporary would be destroyed at the semicolon, ending
    // the record before the wait begins.
    DescribedWait described(description);
    return WaitForSingleObject(handle, INFINITE);
}

DWORD InfiniteWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, const char* description)
{
    DescribedWait described(description);
    return WaitForMultipleObjects(count, handles, waitAll, INFINITE);
}
