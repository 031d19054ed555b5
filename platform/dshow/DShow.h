// Everything of the filter-graph platform in one include: types, formats,
// GUIDs, result and event codes, and the interfaces.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/ComPtr.h"
#include "platform/com/FilterMapper.h"
#include "platform/com/Stream.h"
#include "platform/dshow/Errors.h"
#include "platform/dshow/Events.h"
#include "platform/dshow/Formats.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Types.h"
