// The stock area's live-object counts and its registration with the COM
// runtime.
#include "platform/stock/StockObjects.h"

#include <atomic>

#include "platform/com/Com.h"
#include "platform/kit/Object.h"
#include "platform/stock/StockFilters.h"

namespace {

std::atomic<LONG> g_liveFilters{0};

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_registered = [] {
    TarnRegisterBuiltinClass(CLSID_TarnTestVideoSource, &CreateTestVideoSource);
    TarnRegisterBuiltinClass(CLSID_TarnTestAudioSource, &CreateTestAudioSource);
    TarnRegisterBuiltinClass(CLSID_TarnTestSink, &CreateTestSink);
    return true;
}();

}  // namespace

// Any thread.
void TarnStockFilterCreated()
{
    g_liveFilters.fetch_add(1, std::memory_order_relaxed);
}

// Any thread.
void TarnStockFilterDestroyed()
{
    g_liveFilters.fetch_sub(1, std::memory_order_acq_rel);
}

// Any thread.
LONG TarnStockFiltersActive()
{
    return g_liveFilters.load(std::memory_order_acquire);
}

// Any thread.
LONG TarnPlatformKitObjectsActive()
{
    return CBaseObject::ObjectsActive();
}
