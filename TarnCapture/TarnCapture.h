// Everything a host needs to use the TarnCapture module: the class and
// interface identifiers and the control and callback interfaces of the
// filters. The module itself is reached through COM only.
#pragma once

#include "TarnCapture/IAVGrabber.h"
#include "TarnCapture/IAudioBuffer.h"
#include "TarnCapture/IDiskBufferFilter.h"
#include "TarnCapture/IDummySource.h"
#include "TarnCapture/ITarnAviWriter.h"
#include "TarnCapture/ITarnSampleQueue.h"
#include "TarnCapture/TarnCaptureIds.h"
