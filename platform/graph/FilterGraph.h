// The filter-graph manager (CLSID_FilterGraph): holds the filters of one
// graph, connects their pins, changes their states from the renderers
// upstream, gives them the reference clock and keeps the event queue that
// filters fill and the host reads.
//
// Interfaces: IFilterGraph, IGraphBuilder, IFilterGraph2, IMediaControl,
// IMediaEvent, IMediaEventSink, IMediaFilter (IPersist). The host gets the
// graph's clock through IMediaFilter::GetSyncSource.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/RefCounted.h"
#include "platform/dshow/DShow.h"
#include "platform/kit/CritSec.h"

class FilterGraph final
    : public TarnRefCounted<IFilterGraph2, IMediaControl, IMediaEvent, IMediaEventSink, IMediaFilter> {
public:
    FilterGraph(const FilterGraph&) = delete;
    FilterGraph& operator=(const FilterGraph&) = delete;

    // Host: builds a graph for CoCreateInstance.
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);

    // IUnknown, shared by every interface (any thread); AddRef and Release
    // come from TarnRefCounted.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph (host; Reconnect also graph or streaming: a filter asking
    // for its own reconnection).
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Reconnect(IPin* ppin) override;
    STDMETHODIMP Disconnect(IPin* ppin) override;
    STDMETHODIMP SetDefaultSyncSource() override;

    // IGraphBuilder (host).
    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override;
    STDMETHODIMP Render(IPin* ppinOut) override;
    STDMETHODIMP RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
    STDMETHODIMP AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                 IBaseFilter** ppFilter) override;
    STDMETHODIMP SetLogFile(DWORD_PTR hFile) override;
    STDMETHODIMP Abort() override;
    STDMETHODIMP ShouldOperationContinue() override;

    // IFilterGraph2 (host; ReconnectEx also graph or streaming).
    STDMETHODIMP AddSourceFilterForMoniker(IUnknown* pMoniker, IUnknown* pCtx, LPCWSTR lpcwstrFilterName,
                                           IBaseFilter** ppFilter) override;
    STDMETHODIMP ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP RenderEx(IPin* pPinOut, DWORD dwFlags, DWORD* pvContext) override;

    // IMediaControl (host, any thread). Pause and Stop serve IMediaFilter too.
    STDMETHODIMP Run() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override;
    STDMETHODIMP StopWhenReady() override;

    // IMediaEvent (host, any thread).
    STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override;
    STDMETHODIMP GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override;
    STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;

    // IMediaEventSink (any thread: filters' streaming and worker threads).
    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // IMediaFilter (host).
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

private:
    FilterGraph();
    ~FilterGraph() override;

    struct Entry {
        ComPtr<IBaseFilter> filter;
        ComPtr<IUnknown> identity;
        std::u16string name;
    };
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };

    // Any thread: copies taken under listLock_, to call out without it.
    std::vector<Entry> SnapshotFilters();
    ComPtr<IReferenceClock> CurrentClock();
    bool InGraph(IPin* pin);
    std::vector<ComPtr<IBaseFilter>> OrderedFiltersLocked();
    void CountRenderersLocked();
    HRESULT PauseLocked();
    HRESULT RunLocked(REFERENCE_TIME start);
    HRESULT StartRunningLocked(const REFERENCE_TIME* start);
    HRESULT StopLocked();
    REFERENCE_TIME ChooseStartTimeLocked();
    void PostEventLocked(LONG code, LONG_PTR param1, LONG_PTR param2);
    void CheckCompletionLocked();
    void RemoveAllFiltersLocked();

    // Serialises state changes, filter list edits and connections made by
    // the host. Re-entrant: a pin may ask the graph for a reconnection while
    // the graph is connecting it.
    CCritSec graphLock_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
    REFERENCE_TIME startTime_ = 0;         // of the current or last run
    REFERENCE_TIME pausedStreamTime_ = 0;  // stream time reached when a run paused
    bool resumeStreamTime_ = false;        // the next Run continues that stream time

    // A leaf: the filter list and the clock, never held while calling out.
    std::mutex listLock_;
    std::vector<Entry> filters_;
    ComPtr<IReferenceClock> clock_;

    // A leaf: the event queue and the completion count.
    std::mutex eventLock_;
    std::condition_variable eventsChanged_;
    std::deque<Event> events_;
    HANDLE eventHandle_ = nullptr;  // manual reset, set while events_ is not empty
    bool active_ = false;           // the graph has left the stopped state
    bool defaultCompleteHandling_ = true;
    struct Sender {
        LONG_PTR filter;    // the IBaseFilter pointer the graph holds
        LONG_PTR identity;  // its IUnknown
        bool Matches(LONG_PTR sender) const { return sender == filter || sender == identity; }
    };
    std::vector<Sender> renderers_;     // whose EC_COMPLETE is counted
    std::vector<bool> rendererDone_;    // one per renderer
    std::vector<Sender> nonRenderers_;  // other filters: their EC_COMPLETE passes through
    LONG anonymousCompleted_ = 0;       // EC_COMPLETE that named no filter of the graph
    bool completeSent_ = false;
    LONG completionCode_ = 0;
};
