// The one reference count of the platform's own COM objects (class factories,
// enumerators, the graph, the clock): AddRef and Release written once for a
// class that implements one or more interfaces. The class writes only its
// QueryInterface; the last Release deletes it.
//
// Threads: any; the count is atomic.
#pragma once

#include <atomic>

#include "platform/com/ComBase.h"

template <typename... Interfaces>
class TarnRefCounted : public Interfaces... {
public:
    TarnRefCounted(const TarnRefCounted&) = delete;
    TarnRefCounted& operator=(const TarnRefCounted&) = delete;

    // Any thread. One method serves every interface's IUnknown.
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    // The creator holds the first reference.
    TarnRefCounted() = default;
    // Virtual: Release deletes the most derived object through this base.
    virtual ~TarnRefCounted() = default;

private:
    std::atomic<ULONG> refs_{1};
};
