// The live-object count of the graph area.
#include "platform/graph/GraphObjects.h"

#include <atomic>

namespace {
std::atomic<LONG> g_liveObjects{0};
}

// Any thread.
LONG TarnGraphObjectsActive()
{
    return g_liveObjects.load(std::memory_order_acquire);
}

// Any thread.
void TarnGraphObjectCreated()
{
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

// Any thread.
void TarnGraphObjectDestroyed()
{
    g_liveObjects.fetch_sub(1, std::memory_order_acq_rel);
}
