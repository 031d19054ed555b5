// The object behind every HANDLE, and the table of live objects that lets a
// handle be checked before it is used.
//
// Lock order: the table's mutex is a leaf; nothing else is taken under it.
#include "platform/win32/KernelObject.h"

#include <mutex>
#include <unordered_set>

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_set<const KernelObject*> live;
};

// Never destroyed: objects may still be released while the process exits.
HandleTable& Table()
{
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

// Any thread.
KernelObject::KernelObject(Kind kind) : magic_(kAlive), refs_(1), kind_(kind)
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.live.insert(this);
}

// Any thread; runs from the last Release.
KernelObject::~KernelObject()
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.live.erase(this);
    magic_.store(kDead, std::memory_order_relaxed);
}

// Any thread.
void KernelObject::AddRef()
{
    refs_.fetch_add(1, std::memory_order_relaxed);
}

// Any thread.
void KernelObject::Release()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Any thread.
KernelObject* KernelObject::FromHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto* object = static_cast<KernelObject*>(handle);
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.live.count(object) == 0)
        return nullptr;
    // An object whose last reference is gone is being destroyed: it names
    // nothing any more.
    if (object->magic_.load(std::memory_order_relaxed) != kAlive ||
        object->refs_.load(std::memory_order_acquire) <= 0)
        return nullptr;
    return object;
}

// Any thread.
KernelObject* KernelObject::Acquire(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto* object = static_cast<KernelObject*>(handle);
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.live.count(object) == 0 || object->magic_.load(std::memory_order_relaxed) != kAlive)
        return nullptr;
    // Take a reference only while one is still held: once the count has
    // reached zero the destructor is on its way and waits for this mutex.
    int32_t refs = object->refs_.load(std::memory_order_relaxed);
    while (refs > 0) {
        if (object->refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel))
            return object;
    }
    return nullptr;
}
