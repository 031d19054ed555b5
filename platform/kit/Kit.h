// The whole filter kit in one include.
#pragma once

#include "platform/kit/Allocator.h"
#include "platform/kit/ClassFactory.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/Enumerators.h"
#include "platform/kit/Filter.h"
#include "platform/kit/MediaSample.h"
#include "platform/kit/MediaType.h"
#include "platform/kit/Object.h"
#include "platform/kit/OutputQueue.h"
#include "platform/kit/Pins.h"
#include "platform/kit/PosPassThru.h"
#include "platform/kit/RenderedInputPin.h"
#include "platform/kit/Renderer.h"
#include "platform/kit/Source.h"
#include "platform/kit/TransInPlace.h"
#include "platform/kit/Transform.h"
