// Base types of the filter-graph platform: times, media types, allocator
// properties, pin and filter descriptions, quality messages and sample
// properties. Names, layouts and values are the platform's own.
#pragma once

#include "platform/com/ComBase.h"

// Times in 100-nanosecond units.
typedef LONGLONG REFERENCE_TIME;
typedef REFERENCE_TIME* LPREFERENCE_TIME;
// Seconds, as the automation interfaces carry them.
typedef double REFTIME;

#define UNITS 10000000LL
#define MILLISECONDS 10000LL
#define MAX_TIME 0x7FFFFFFFFFFFFFFFLL

// Automation-style types used by the control interfaces.
typedef LONG OAFilterState;
typedef LONG_PTR OAEVENT;
typedef LONG OABool;
#define OATRUE (-1)
#define OAFALSE (0)

// Clock advise handles are carried as pointer-sized integers.
typedef DWORD_PTR HEVENT;
typedef DWORD_PTR HSEMAPHORE;

typedef struct _AMMediaType {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
} AM_MEDIA_TYPE;

typedef struct _AllocatorProperties {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
} ALLOCATOR_PROPERTIES;

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;

#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct IBaseFilter;
struct IFilterGraph;

typedef struct _PinInfo {
    IBaseFilter* pFilter;  // holds a reference the caller releases
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // holds a reference the caller releases, or null
} FILTER_INFO;

typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

typedef enum { Famine = 0, Flood = 1 } QualityMessageType;

typedef struct {
    QualityMessageType Type;
    LONG Proportion;  // 1000 = the rate as it should be
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
} Quality;

// Stream identifiers carried on a sample: media data, or a control sample
// that transform filters pass on without transforming.
#define AM_STREAM_MEDIA 0
#define AM_STREAM_CONTROL 1

// Sample flags of AM_SAMPLE2_PROPERTIES::dwSampleFlags.
#define AM_SAMPLE_SPLICEPOINT 0x01
#define AM_SAMPLE_PREROLL 0x02
#define AM_SAMPLE_DATADISCONTINUITY 0x04
#define AM_SAMPLE_TYPECHANGED 0x08
#define AM_SAMPLE_TIMEVALID 0x10
#define AM_SAMPLE_TIMEDISCONTINUITY 0x40
#define AM_SAMPLE_FLUSH_ON_PAUSE 0x80
#define AM_SAMPLE_STOPVALID 0x100
#define AM_SAMPLE_ENDOFSTREAM 0x200

typedef struct tagAM_SAMPLE2_PROPERTIES {
    DWORD cbData;  // size of the structure the caller passes, may be shorter
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;
    LONG lActual;
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    AM_MEDIA_TYPE* pMediaType;
    BYTE* pbBuffer;
    LONG cbBuffer;
} AM_SAMPLE2_PROPERTIES;

// IMemAllocator::GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
#define AM_GBF_NOWAIT 4

// IMediaSeeking capabilities.
enum AM_SEEKING_SEEKING_CAPABILITIES {
    AM_SEEKING_CanSeekAbsolute = 0x1,
    AM_SEEKING_CanSeekForwards = 0x2,
    AM_SEEKING_CanSeekBackwards = 0x4,
    AM_SEEKING_CanGetCurrentPos = 0x8,
    AM_SEEKING_CanGetStopPos = 0x10,
    AM_SEEKING_CanGetDuration = 0x20,
    AM_SEEKING_CanPlayBackwards = 0x40,
    AM_SEEKING_CanDoSegments = 0x80,
    AM_SEEKING_Source = 0x100
};

// IMediaSeeking::SetPositions flags.
enum AM_SEEKING_SEEKING_FLAGS {
    AM_SEEKING_NoPositioning = 0x0,
    AM_SEEKING_AbsolutePositioning = 0x1,
    AM_SEEKING_RelativePositioning = 0x2,
    AM_SEEKING_IncrementalPositioning = 0x3,
    AM_SEEKING_PositioningBitsMask = 0x3,
    AM_SEEKING_SeekToKeyFrame = 0x4,
    AM_SEEKING_ReturnTime = 0x8,
    AM_SEEKING_Segment = 0x10,
    AM_SEEKING_NoFlush = 0x20
};

// IConfigInterleaving modes.
typedef enum _InterleavingMode {
    INTERLEAVE_NONE = 0,
    INTERLEAVE_CAPTURE = 1,
    INTERLEAVE_FULL = 2,
    INTERLEAVE_NONE_BUFFERED = 3
} InterleavingMode;

// IFilterGraph2::RenderEx flag.
#define AM_RENDEREX_RENDERTOEXISTINGRENDERERS 0x01

static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16, "four 32-bit fields");
