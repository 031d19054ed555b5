// The filter-graph interfaces: filters, pins, allocators, samples, clocks,
// seeking and the graph's own control interfaces. Method order is the
// platform's slot order.
//
// Interface identifiers carry the platform's well-known values. Every object
// that answers them lives in this process and is ours, so what matters is
// that each identifier stays the same everywhere it is used.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/dshow/Types.h"

// Declares the contracts through which a graph, its filters and their pins work together; there is
// no implementation here. The graph adds filters, connects an output pin to an input pin and
// drives the filters' state. The connected pins agree on a media type and an allocator, after
// which samples travel from the allocator through the input pin's Receive and return to the
// allocator on their last release. Filters report back through the event sink, and the host reads
// the queued events. Callers reach methods by slot, so inserting or reordering one shifts the
// slots of those after it, including those of derived interfaces.
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IMediaSample;
struct IMemAllocator;
struct IReferenceClock;
struct IFilterGraph;
struct IBaseFilter;

DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPin, 0x56A86891, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumPins, 0x56A86892, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumFilters, 0x56A86893, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IBaseFilter, 0x56A86895, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IReferenceClock, 0x56A86897, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaFilter, 0x56A86899, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaSample, 0x56A8689A, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMemAllocator, 0x56A8689C, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMemInputPin, 0x56A8689D, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IFilterGraph, 0x56A8689F, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaEventSink, 0x56A868A2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IQualityControl, 0x56A868A5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IGraphBuilder, 0x56A868A9, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaControl, 0x56A868B1, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaPosition, 0x56A868B2, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IMediaEvent, 0x56A868B6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumMediaTypes, 0x89C31040, 0x846B, 0x11CE, 0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(IID_IMediaSeeking, 0x36B73880, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IFilterGraph2, 0x36B73882, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IMediaSample2, 0x36B73884, 0xC2C8, 0x11CF, 0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60);
DEFINE_GUID(IID_IMemAllocatorCallbackTemp, 0x379A0CF0, 0xC1DE, 0x11D2, 0xAB, 0xF5, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
DEFINE_GUID(IID_IMemAllocatorNotifyCallbackTemp, 0x92980B30, 0xC1DE, 0x11D2, 0xAB, 0xF5, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
DEFINE_GUID(IID_IPinConnection, 0x4A9A62D3, 0x27D4, 0x403D, 0x91, 0xE9, 0x89, 0xF5, 0x40, 0xE5, 0x58, 0x33);
DEFINE_GUID(IID_IFileSinkFilter, 0xA2104830, 0x7C70, 0x11CF, 0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6);
DEFINE_GUID(IID_IConfigInterleaving, 0xBEE3D220, 0x157B, 0x11D0, 0xBD, 0x23, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_IAMovieSetup, 0xA3D8CEC0, 0x7E5A, 0x11CF, 0xBB, 0xC5, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x20);

// ---- Objects and filters -------------------------------------------------

struct IPersist : public IUnknown {
    STDMETHOD(GetClassID)(CLSID* pClassID) = 0;

protected:
    // Protected and non-virtual: deleting through an interface pointer does not compile, so
    // lifetime goes through Release, and the destructor takes no slot in the method table. The
    // other interfaces here follow the same pattern.
    ~IPersist() = default;
};
TARN_INTERFACE_IID(IPersist, IID_IPersist);

struct IMediaFilter : public IPersist {
    STDMETHOD(Stop)() = 0;
    STDMETHOD(Pause)() = 0;
    // tStart is the clock time at which stream time is zero. With tStart 50,000,000, a sample
    // stamped 10,000,000 is due when the clock reads 60,000,000.
    STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
    // A state change may still be under way, since a renderer finishes pausing once data reaches
    // it. The timeout bounds the wait, and a success code other than S_OK can report that the
    // change has not finished.
    STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    // A null clock is valid and means running without one, so samples are not held back until
    // their time stamps.
    STDMETHOD(SetSyncSource)(IReferenceClock* pClock) = 0;
    STDMETHOD(GetSyncSource)(IReferenceClock** pClock) = 0;

protected:
    ~IMediaFilter() = default;
};
TARN_INTERFACE_IID(IMediaFilter, IID_IMediaFilter);

struct IBaseFilter : public IMediaFilter {
    STDMETHOD(EnumPins)(IEnumPins** ppEnum) = 0;
    // Id is the text that the pin's own QueryId gives, which lets a saved graph find the same pin
    // again.
    STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) = 0;
    // The graph pointer in the result carries a reference when it is not null, and the caller must
    // release it.
    STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) = 0;
    // Called with a null graph when the filter leaves. The filter keeps pGraph without adding a
    // reference: the graph already holds the filter, and a reference back would form a cycle that
    // keeps both alive.
    STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) = 0;
    STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) = 0;

protected:
    ~IBaseFilter() = default;
};
TARN_INTERFACE_IID(IBaseFilter, IID_IBaseFilter);

struct IEnumPins : public IUnknown {
    // Follows the COM enumerator rule: S_OK when the full count was delivered, S_FALSE when fewer
    // were left. The pins handed out carry references that the caller releases.
    STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cPins) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumPins** ppEnum) = 0;

protected:
    ~IEnumPins() = default;
};
TARN_INTERFACE_IID(IEnumPins, IID_IEnumPins);

struct IEnumMediaTypes : public IUnknown {
    // Delivers separately allocated structures. The caller frees the format block of a type first
    // and then the structure, both as task memory; freeing just the structure leaks the block.
    STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) = 0;

protected:
    ~IEnumMediaTypes() = default;
};
TARN_INTERFACE_IID(IEnumMediaTypes, IID_IEnumMediaTypes);

struct IEnumFilters : public IUnknown {
    STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cFilters) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumFilters** ppEnum) = 0;

protected:
    ~IEnumFilters() = default;
};
TARN_INTERFACE_IID(IEnumFilters, IID_IEnumFilters);

// ---- Pins ------------------------------------------------------------------

struct IPin : public IUnknown {
    // Called on the output pin, which proposes a type to the other pin through ReceiveConnection.
    // A null pmt leaves the choice of type to the pins.
    STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    // Breaks just this end of the connection. The peer needs its own call, or it goes on believing
    // that it is connected.
    STDMETHOD(Disconnect)() = 0;
    STDMETHOD(ConnectedTo)(IPin** pPin) = 0;
    // Fills the caller's structure with a copy whose format block the caller must free.
    STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) = 0;
    // The filter pointer in the result carries a reference when it is not null; forgetting to
    // release it keeps the filter alive.
    STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) = 0;
    STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) = 0;
    STDMETHOD(QueryId)(LPWSTR* Id) = 0;
    // Refusal is S_FALSE, which is also a success code, so callers must compare with S_OK instead
    // of testing for success.
    STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) = 0;
    // nPin goes in as the capacity of apPin and comes out as the count. E_NOTIMPL is a meaningful
    // answer: every input of the filter is taken to feed every output.
    STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) = 0;
    // Travels in order with the samples, so it must be serialised with Receive and passed on after
    // the data already delivered.
    STDMETHOD(EndOfStream)() = 0;
    // Arrives outside the streaming order and has to free a thread blocked in Receive. Waiting
    // here for a lock that Receive holds would therefore deadlock. Samples are refused from this
    // call until EndFlush.
    STDMETHOD(BeginFlush)() = 0;
    STDMETHOD(EndFlush)() = 0;
    // Sent before the samples it applies to. Their time stamps count from tStart, so a sample
    // stamped 0 in a segment starting at 20,000,000 holds data for media position 20,000,000.
    STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;

protected:
    ~IPin() = default;
};
TARN_INTERFACE_IID(IPin, IID_IPin);

struct IMemInputPin : public IUnknown {
    STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) = 0;
    // Ends the negotiation: the output pin may take the allocator offered by GetAllocator or bring
    // its own, and tells the input pin which one was chosen. With bReadOnly set the receiver must
    // not change the buffers in place.
    STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) = 0;
    // The sample belongs to the caller. A receiver that keeps it after returning must add a
    // reference, which also holds that buffer back from the allocator. S_FALSE asks the sender to
    // stop sending.
    STDMETHOD(Receive)(IMediaSample* pSample) = 0;
    STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
    // Answers through the result code: S_OK when Receive might block, S_FALSE when it will not. A
    // sender can use this to decide whether it needs a thread of its own.
    STDMETHOD(ReceiveCanBlock)() = 0;

protected:
    ~IMemInputPin() = default;
};
TARN_INTERFACE_IID(IMemInputPin, IID_IMemInputPin);

// Dynamic reconnection of a running pin.
struct IPinConnection : public IUnknown {
    STDMETHOD(DynamicQueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
    // The event is signalled when the end of the stream reaches this pin; a null handle cancels an
    // earlier request.
    STDMETHOD(NotifyEndOfStream)(HANDLE hNotifyEvent) = 0;
    STDMETHOD(IsEndPin)() = 0;
    STDMETHOD(DynamicDisconnect)() = 0;

protected:
    ~IPinConnection() = default;
};
TARN_INTERFACE_IID(IPinConnection, IID_IPinConnection);

// ---- Samples and allocators -----------------------------------------------

struct IMediaSample : public IUnknown {
    STDMETHOD(GetPointer)(BYTE** ppBuffer) = 0;
    // The capacity of the buffer, returned directly and not as an HRESULT. GetActualDataLength
    // tells how much of it holds valid data and must not exceed it.
    STDMETHOD_(LONG, GetSize)() = 0;
    STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // Null pointers clear the time stamps, after which GetTime fails instead of reporting zero.
    STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // The flag getters answer S_OK for yes and S_FALSE for no. Both pass a success test, so
    // compare with S_OK.
    STDMETHOD(IsSyncPoint)() = 0;
    STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
    STDMETHOD(IsPreroll)() = 0;
    STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
    STDMETHOD_(LONG, GetActualDataLength)() = 0;
    STDMETHOD(SetActualDataLength)(LONG length) = 0;
    // S_FALSE with a null pointer means that the type has not changed since the previous sample.
    // Otherwise the caller gets a copy to free, and must switch to that type before reading this
    // sample's data.
    STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) = 0;
    STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) = 0;
    STDMETHOD(IsDiscontinuity)() = 0;
    STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
    // Media times are positions in the source, such as frame numbers, and are independent of the
    // stream times that GetTime gives.
    STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;

protected:
    ~IMediaSample() = default;
};
TARN_INTERFACE_IID(IMediaSample, IID_IMediaSample);

// All properties of a sample at once, as an AM_SAMPLE2_PROPERTIES of
// cbProperties bytes (a prefix of the structure is allowed).
struct IMediaSample2 : public IMediaSample {
    STDMETHOD(GetProperties)(DWORD cbProperties, BYTE* pbProperties) = 0;
    STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE* pbProperties) = 0;

protected:
    ~IMediaSample2() = default;
};
TARN_INTERFACE_IID(IMediaSample2, IID_IMediaSample2);

struct IMemAllocator : public IUnknown {
    // Must come before Commit and while no buffers are outstanding. The allocator may settle on
    // other figures than those requested, so the caller has to check pActual.
    STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
    STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) = 0;
    STDMETHOD(Commit)() = 0;
    // Makes waiting GetBuffer calls fail, which lets a streaming thread leave when the filter
    // stops. Samples still held elsewhere stay valid, and their memory is freed after they come
    // back.
    STDMETHOD(Decommit)() = 0;
    // Blocks while no buffer is free unless dwFlags asks not to wait. The sample comes with a
    // reference that the caller releases.
    STDMETHOD(GetBuffer)(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) = 0;
    // Called by a sample when its last reference goes, not by the code that used the sample.
    STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) = 0;

protected:
    ~IMemAllocator() = default;
};
TARN_INTERFACE_IID(IMemAllocator, IID_IMemAllocator);

// Told each time a sample returns to an allocator.
struct IMemAllocatorNotifyCallbackTemp : public IUnknown {
    STDMETHOD(NotifyRelease)() = 0;

protected:
    ~IMemAllocatorNotifyCallbackTemp() = default;
};
TARN_INTERFACE_IID(IMemAllocatorNotifyCallbackTemp, IID_IMemAllocatorNotifyCallbackTemp);

struct IMemAllocatorCallbackTemp : public IMemAllocator {
    STDMETHOD(SetNotify)(IMemAllocatorNotifyCallbackTemp* pNotify) = 0;
    STDMETHOD(GetFreeCount)(LONG* plBuffersFree) = 0;

protected:
    ~IMemAllocatorCallbackTemp() = default;
};
TARN_INTERFACE_IID(IMemAllocatorCallbackTemp, IID_IMemAllocatorCallbackTemp);

// ---- Clock, quality, seeking ----------------------------------------------

struct IReferenceClock : public IUnknown {
    STDMETHOD(GetTime)(REFERENCE_TIME* pTime) = 0;
    // Fires once, at baseTime plus streamTime: 50,000,000 and 10,000,000 signal the event when the
    // clock reads 60,000,000. The cookie is what Unadvise needs to cancel the request.
    STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) = 0;
    // Uses a semaphore where AdviseTime uses an event: periods that pass before the waiter wakes
    // add up in its count, while an event would merge them. It repeats until Unadvise.
    STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR* pdwAdviseCookie) = 0;
    STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;

protected:
    ~IReferenceClock() = default;
};
TARN_INTERFACE_IID(IReferenceClock, IID_IReferenceClock);

struct IQualityControl : public IUnknown {
    STDMETHOD(Notify)(IBaseFilter* pSelf, Quality q) = 0;
    STDMETHOD(SetSink)(IQualityControl* piqc) = 0;

protected:
    ~IQualityControl() = default;
};
TARN_INTERFACE_IID(IQualityControl, IID_IQualityControl);

struct IMediaSeeking : public IUnknown {
    STDMETHOD(GetCapabilities)(DWORD* pCapabilities) = 0;
    // pCapabilities goes in as the wanted flags and comes out as those available. S_FALSE means
    // that just some of them are, so a plain success test is not enough.
    STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) = 0;
    STDMETHOD(IsFormatSupported)(const GUID* pFormat) = 0;
    STDMETHOD(QueryPreferredFormat)(GUID* pFormat) = 0;
    STDMETHOD(GetTimeFormat)(GUID* pFormat) = 0;
    STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) = 0;
    STDMETHOD(SetTimeFormat)(const GUID* pFormat) = 0;
    STDMETHOD(GetDuration)(LONGLONG* pDuration) = 0;
    STDMETHOD(GetStopPosition)(LONGLONG* pStop) = 0;
    STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) = 0;
    // A null format pointer stands for the time format currently in use.
    STDMETHOD(ConvertTimeFormat)(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) = 0;
    // Each position has its own flags, which say whether it is absolute, relative or left alone;
    // one call can thus move the current position and keep the stop position.
    STDMETHOD(SetPositions)(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
    STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
    STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
    STDMETHOD(SetRate)(double dRate) = 0;
    STDMETHOD(GetRate)(double* pdRate) = 0;
    STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) = 0;

protected:
    ~IMediaSeeking() = default;
};
TARN_INTERFACE_IID(IMediaSeeking, IID_IMediaSeeking);

// Automation base. Nothing here is scripted, so the type-library and
// argument types are opaque pointers rather than ITypeInfo, DISPPARAMS,
// VARIANT and EXCEPINFO; implementations answer E_NOTIMPL.
typedef DWORD LCID;
typedef LONG DISPID;

// The four methods must stay although nothing is scripted: they hold the slots in front of the
// methods of IMediaPosition.
struct IDispatch : public IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) = 0;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, void** ppTInfo) = 0;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, void* pDispParams,
                      void* pVarResult, void* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};
TARN_INTERFACE_IID(IDispatch, IID_IDispatch);

// Positions in seconds.
struct IMediaPosition : public IDispatch {
    // REFTIME is a floating-point count of seconds, whereas REFERENCE_TIME counts units of 100 ns:
    // 2.5 here equals 25,000,000 there.
    STDMETHOD(get_Duration)(REFTIME* plength) = 0;
    STDMETHOD(put_CurrentPosition)(REFTIME llTime) = 0;
    STDMETHOD(get_CurrentPosition)(REFTIME* pllTime) = 0;
    STDMETHOD(get_StopTime)(REFTIME* pllTime) = 0;
    STDMETHOD(put_StopTime)(REFTIME llTime) = 0;
    STDMETHOD(get_PrerollTime)(REFTIME* pllTime) = 0;
    STDMETHOD(put_PrerollTime)(REFTIME llTime) = 0;
    STDMETHOD(put_Rate)(double dRate) = 0;
    STDMETHOD(get_Rate)(double* pdRate) = 0;
    STDMETHOD(CanSeekForward)(LONG* pCanSeekForward) = 0;
    STDMETHOD(CanSeekBackward)(LONG* pCanSeekBackward) = 0;

protected:
    ~IMediaPosition() = default;
};
TARN_INTERFACE_IID(IMediaPosition, IID_IMediaPosition);

// ---- Filter-specific control interfaces -----------------------------------

struct IFileSinkFilter : public IUnknown {
    STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
    // The name is returned as task memory that the caller frees, and so is the format block placed
    // in pmt.
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;

protected:
    ~IFileSinkFilter() = default;
};
TARN_INTERFACE_IID(IFileSinkFilter, IID_IFileSinkFilter);

struct IConfigInterleaving : public IUnknown {
    STDMETHOD(put_Mode)(InterleavingMode mode) = 0;
    STDMETHOD(get_Mode)(InterleavingMode* pMode) = 0;
    STDMETHOD(put_Interleaving)(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll) = 0;
    STDMETHOD(get_Interleaving)(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll) = 0;

protected:
    ~IConfigInterleaving() = default;
};
TARN_INTERFACE_IID(IConfigInterleaving, IID_IConfigInterleaving);

struct IAMovieSetup : public IUnknown {
    STDMETHOD(Register)() = 0;
    STDMETHOD(Unregister)() = 0;

protected:
    ~IAMovieSetup() = default;
};
TARN_INTERFACE_IID(IAMovieSetup, IID_IAMovieSetup);

// ---- The graph ------------------------------------------------------------

// How filters report events to the graph that holds them.
struct IMediaEventSink : public IUnknown {
    // May be called from a streaming thread. What the two parameters mean, and whether they carry
    // something to be freed, depends on the event code.
    STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;

protected:
    ~IMediaEventSink() = default;
};
TARN_INTERFACE_IID(IMediaEventSink, IID_IMediaEventSink);

struct IFilterGraph : public IUnknown {
    STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) = 0;
    STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) = 0;
    STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) = 0;
    STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
    // Connects just these two pins, without filters in between, unlike IGraphBuilder::Connect,
    // which may insert some.
    STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(Reconnect)(IPin* ppin) = 0;
    // Acts on the given pin alone, so breaking a connection through the graph takes one call for
    // each end.
    STDMETHOD(Disconnect)(IPin* ppin) = 0;
    STDMETHOD(SetDefaultSyncSource)() = 0;

protected:
    ~IFilterGraph() = default;
};
TARN_INTERFACE_IID(IFilterGraph, IID_IFilterGraph);

struct IGraphBuilder : public IFilterGraph {
    STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) = 0;
    STDMETHOD(Render)(IPin* ppinOut) = 0;
    STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
    STDMETHOD(AddSourceFilter)(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) = 0;
    STDMETHOD(SetLogFile)(DWORD_PTR hFile) = 0;
    STDMETHOD(Abort)() = 0;
    // S_FALSE after Abort has been called, S_OK otherwise; long graph-building work polls it in
    // order to stop early.
    STDMETHOD(ShouldOperationContinue)() = 0;

protected:
    ~IGraphBuilder() = default;
};
TARN_INTERFACE_IID(IGraphBuilder, IID_IGraphBuilder);

// The moniker and bind context of AddSourceFilterForMoniker are plain
// IUnknown pointers: this platform has no monikers.
struct IFilterGraph2 : public IGraphBuilder {
    STDMETHOD(AddSourceFilterForMoniker)(IUnknown* pMoniker, IUnknown* pCtx, LPCWSTR lpcwstrFilterName,
                                         IBaseFilter** ppFilter) = 0;
    STDMETHOD(ReconnectEx)(IPin* ppin, const AM_MEDIA_TYPE* pmt) = 0;
    STDMETHOD(RenderEx)(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) = 0;

protected:
    ~IFilterGraph2() = default;
};
TARN_INTERFACE_IID(IFilterGraph2, IID_IFilterGraph2);

// The graph's state control. Simplified: it derives from IUnknown rather than
// IDispatch and keeps only the state methods, since no host scripts it.
struct IMediaControl : public IUnknown {
    // S_FALSE means that the filters are still on their way to running; GetState can then wait for
    // the change to finish.
    STDMETHOD(Run)() = 0;
    STDMETHOD(Pause)() = 0;
    STDMETHOD(Stop)() = 0;
    STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) = 0;
    // Pauses the graph first, so that data queues up and a video renderer can show the new
    // position, and then stops it.
    STDMETHOD(StopWhenReady)() = 0;

protected:
    ~IMediaControl() = default;
};
TARN_INTERFACE_IID(IMediaControl, IID_IMediaControl);

// The graph's event queue as the host reads it. Simplified like
// IMediaControl: derives from IUnknown; GetEventHandle gives a manual-reset
// event HANDLE (as an OAEVENT) that is set while events are queued.
struct IMediaEvent : public IUnknown {
    // The handle still belongs to the graph: the host waits on it but must not close it.
    STDMETHOD(GetEventHandle)(OAEVENT* hEvent) = 0;
    // Pair each event received with FreeEventParams, passing the same code and parameters. As the
    // handle stays set while events are queued, take events with a zero timeout until the call
    // fails and then wait again.
    STDMETHOD(GetEvent)(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
    STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) = 0;
    // Hands the event to the host as it was raised. For EC_COMPLETE this means one event per
    // renderer, instead of a single one once all of them have finished.
    STDMETHOD(CancelDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;

protected:
    ~IMediaEvent() = default;
};
TARN_INTERFACE_IID(IMediaEvent, IID_IMediaEvent);
