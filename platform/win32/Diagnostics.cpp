// Per-thread records of described waits and registered locks.
//
// The owning thread writes its record without a lock; every field is atomic
// so that a describing thread may read it at any moment (it sees a state at
// most a moment old). The list of records is locked only when a thread
// registers, leaves, or when the records are described.
//
// Lock order: the record list's mutex is a leaf.
#include "platform/win32/Diagnostics.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/Kernel.h"

namespace {

enum EntryKind : int { kWait = 0, kLockTaking = 1, kLockHeld = 2 };

struct Entry {
    std::atomic<int> kind{kWait};
    std::atomic<const void*> lock{nullptr};
    std::atomic<const char*> text{nullptr};  // wait description, or lock file
    std::atomic<int> line{0};
    std::atomic<uint64_t> sinceMs{0};
};

constexpr int kCapacity = 32;

struct Record {
    std::atomic<const char*> name{nullptr};
    DWORD threadId = 0;
    // May exceed kCapacity: entries past the capacity are counted, not kept.
    std::atomic<int> depth{0};
    Entry entries[kCapacity];
    Record* prev = nullptr;
    Record* next = nullptr;
};

struct RecordList {
    std::mutex mutex;
    Record* head = nullptr;
};

RecordList& Records()
{
    // Never destroyed: threads may end while the process exits.
    static RecordList* list = new RecordList;
    return *list;
}

uint64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Plain pointer: no initialisation guard on the hot path.
thread_local Record* t_record = nullptr;

void Unregister()
{
    Record* record = t_record;
    if (record == nullptr)
        return;
    t_record = nullptr;
    RecordList& list = Records();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (record->prev != nullptr)
            record->prev->next = record->next;
        else
            list.head = record->next;
        if (record->next != nullptr)
            record->next->prev = record->prev;
    }
    delete record;
}

// Its destructor takes the record off the list when a thread that used it
// ends without going through CreateThread's own exit path.
struct ThreadExit {
    ~ThreadExit() { Unregister(); }
};

Record& Current()
{
    if (t_record != nullptr)
        return *t_record;
    thread_local ThreadExit exitHook;
    (void)exitHook;
    auto* record = new Record;
    record->threadId = GetCurrentThreadId();
    RecordList& list = Records();
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        record->next = list.head;
        if (list.head != nullptr)
            list.head->prev = record;
        list.head = record;
    }
    t_record = record;
    return *record;
}

void Push(int kind, const void* lockAddress, const char* text, int line)
{
    Record& record = Current();
    const int depth = record.depth.load(std::memory_order_relaxed);
    if (depth < kCapacity) {
        Entry& entry = record.entries[depth];
        entry.kind.store(kind, std::memory_order_relaxed);
        entry.lock.store(lockAddress, std::memory_order_relaxed);
        entry.text.store(text, std::memory_order_relaxed);
        entry.line.store(line, std::memory_order_relaxed);
        entry.sinceMs.store(NowMs(), std::memory_order_relaxed);
    }
    record.depth.store(depth + 1, std::memory_order_release);
}

// Removes entry index from the stack, moving the newer ones down.
void RemoveAt(Record& record, int index, int depth)
{
    for (int i = index; i + 1 < depth; ++i) {
        Entry& to = record.entries[i];
        Entry& from = record.entries[i + 1];
        to.kind.store(from.kind.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.lock.store(from.lock.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.text.store(from.text.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.line.store(from.line.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.sinceMs.store(from.sinceMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    record.depth.store(depth - 1, std::memory_order_release);
}

// The newest kept entry that matches, or -1.
template <typename Match>
int FindNewest(Record& record, int depth, Match match)
{
    for (int i = depth - 1; i >= 0; --i) {
        if (match(record.entries[i]))
            return i;
    }
    return -1;
}

void Pop(bool isWait, const void* lockAddress)
{
    Record* record = t_record;
    if (record == nullptr)
        return;
    const int depth = record->depth.load(std::memory_order_relaxed);
    if (depth == 0)
        return;
    // Past the capacity the newest entries were only counted.
    if (depth > kCapacity) {
        record->depth.store(depth - 1, std::memory_order_release);
        return;
    }
    const int index = FindNewest(*record, depth, [&](const Entry& entry) {
        const int kind = entry.kind.load(std::memory_order_relaxed);
        return isWait ? kind == kWait
                      : kind != kWait && entry.lock.load(std::memory_order_relaxed) == lockAddress;
    });
    if (index >= 0)
        RemoveAt(*record, index, depth);
}

const char* BaseName(const char* path)
{
    if (path == nullptr)
        return "?";
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Under the list's mutex.
void DescribeEntriesLocked(const Record& record, uint64_t now, std::string* out)
{
    const int depth = record.depth.load(std::memory_order_acquire);
    const int kept = depth < kCapacity ? depth : kCapacity;
    if (depth == 0) {
        *out += "idle";
        return;
    }
    char buffer[512];
    for (int i = 0; i < kept; ++i) {
        const Entry& entry = record.entries[i];
        const int kind = entry.kind.load(std::memory_order_relaxed);
        const char* text = entry.text.load(std::memory_order_relaxed);
        const uint64_t since = entry.sinceMs.load(std::memory_order_relaxed);
        const unsigned long long elapsed = now > since ? now - since : 0;
        if (kind == kWait) {
            std::snprintf(buffer, sizeof buffer, "wait \"%s\" for %llu ms", text != nullptr ? text : "", elapsed);
        } else {
            std::snprintf(buffer, sizeof buffer, "%s lock %p (%s:%d) for %llu ms",
                          kind == kLockHeld ? "holds" : "taking", entry.lock.load(std::memory_order_relaxed),
                          BaseName(text), entry.line.load(std::memory_order_relaxed), elapsed);
        }
        if (i > 0)
            *out += "; ";
        *out += buffer;
    }
    if (depth > kept) {
        std::snprintf(buffer, sizeof buffer, "; and %d more", depth - kept);
        *out += buffer;
    }
}

// Printing on a signal: the handler only writes a byte to a pipe; a helper
// thread reads it and does the formatting, which a handler may not.
int g_signalPipe[2] = {-1, -1};

void OnDiagSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

struct SignalSetup {
    SignalSetup()
    {
        const char* value = std::getenv("TARN_DIAG_SIGNAL");
        if (value == nullptr || *value == '\0')
            return;
        char* endp = nullptr;
        const long number = std::strtol(value, &endp, 10);
        if (*endp != '\0' || number <= 0 || number >= NSIG || number == SIGKILL || number == SIGSTOP)
            return;
        if (pipe(g_signalPipe) != 0)
            return;
        std::thread([] {
            char byte;
            for (;;) {
                const ssize_t got = read(g_signalPipe[0], &byte, 1);
                if (got == 1)
                    TarnDiagPrintThreads(2);
                else if (got < 0 && errno != EINTR)
                    return;
            }
        }).detach();
        struct sigaction action {};
        action.sa_handler = &OnDiagSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(static_cast<int>(number), &action, nullptr);
    }
};

const SignalSetup g_signalSetup;

}  // namespace

// CreateThread's exit path, on the ending thread, before its handle is
// signalled.
void TarnDiagThreadEndedInternal()
{
    Unregister();
}

// The calling thread.
void TarnDiagSetThreadName(const char* name)
{
    Current().name.store(name, std::memory_order_relaxed);
}

// The calling thread.
void TarnDiagEnterWait(const char* description)
{
    Push(kWait, nullptr, description, 0);
}

// The calling thread.
void TarnDiagLeaveWait()
{
    Pop(true, nullptr);
}

// The calling thread.
void TarnDiagLockAcquiring(const void* lock, const char* file, int line)
{
    Push(kLockTaking, lock, file, line);
}

// The calling thread.
void TarnDiagLockAcquired(const void* lock)
{
    Record* record = t_record;
    if (record == nullptr)
        return;
    const int depth = record->depth.load(std::memory_order_relaxed);
    const int kept = depth < kCapacity ? depth : kCapacity;
    const int index = FindNewest(*record, kept, [&](const Entry& entry) {
        return entry.kind.load(std::memory_order_relaxed) == kLockTaking &&
               entry.lock.load(std::memory_order_relaxed) == lock;
    });
    if (index >= 0)
        record->entries[index].kind.store(kLockHeld, std::memory_order_release);
}

// The calling thread.
void TarnDiagLockReleased(const void* lock)
{
    Pop(false, lock);
}

// Any thread.
std::string TarnDiagDescribeThreads()
{
    std::string out;
    const uint64_t now = NowMs();
    RecordList& list = Records();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const Record* record = list.head; record != nullptr; record = record->next) {
        char prefix[128];
        const char* name = record->name.load(std::memory_order_relaxed);
        std::snprintf(prefix, sizeof prefix, "thread %u \"%s\": ", static_cast<unsigned>(record->threadId),
                      name != nullptr ? name : "");
        out += prefix;
        DescribeEntriesLocked(*record, now, &out);
        out += '\n';
    }
    return out;
}

// Any thread.
std::string TarnDiagDescribeCurrentThread()
{
    std::string out;
    const Record* record = t_record;
    if (record == nullptr)
        return "idle";
    RecordList& list = Records();
    std::lock_guard<std::mutex> lock(list.mutex);
    DescribeEntriesLocked(*record, NowMs(), &out);
    return out;
}

// Any thread.
void TarnDiagPrintThreads(int fd)
{
    const std::string text = "-- threads --\n" + TarnDiagDescribeThreads();
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}
