// Makes the graph manager and the system clock creatable through
// CoCreateInstance, as the platform's own classes, when the runtime loads.
#include "platform/com/Com.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/SystemClock.h"

namespace {

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_registered = [] {
    TarnRegisterBuiltinClass(CLSID_FilterGraph, &FilterGraph::Create);
    TarnRegisterBuiltinClass(CLSID_SystemClock, &SystemClock::Create);
    return true;
}();

}  // namespace
