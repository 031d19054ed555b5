// A count of the graph area's live objects (graph managers, clocks, filter
// enumerators), so tests can tell that a run of graphs leaked none.
#pragma once

#include "platform/win32/WinTypes.h"

// Any thread: live graph-area objects in this process.
TARN_API LONG TarnGraphObjectsActive();

// Any thread: kept by the constructors and destructors of those objects.
void TarnGraphObjectCreated();
void TarnGraphObjectDestroyed();
