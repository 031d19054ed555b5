// Host-side graph building for the tarncap commands: a filter graph, filters
// made through COM and added to it, pins found by direction, connections,
// and running until completion with the graph's events.
#pragma once

#include <string>

#include "platform/com/ComPtr.h"
#include "platform/dshow/DShow.h"
#include "tools/tarncap/Host.h"

namespace tarncap {

class Graph {
public:
    // Host thread. Creates the filter-graph manager; check ok() after.
    Graph();
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    bool ok() const { return static_cast<bool>(builder_); }
    HRESULT error() const { return error_; }

    // Creates a platform class (stock filters) through CoCreateInstance and
    // adds it under name.
    HRESULT AddPlatformFilter(REFCLSID clsid, const char16_t* name, ComPtr<IBaseFilter>* filter);
    // Creates a module class through the module's class factory (see
    // GetFactory) and adds it under name.
    HRESULT AddModuleFilter(const Options& options, REFCLSID clsid, const char16_t* name,
                            ComPtr<IBaseFilter>* filter);

    // Connects the first unconnected output pin of from to the first
    // unconnected input pin of to.
    HRESULT Connect(IBaseFilter* from, IBaseFilter* to);

    HRESULT Run();
    HRESULT Stop();
    // Waits up to milliseconds (INFINITE: no limit) for the graph to complete;
    // *code receives EC_COMPLETE, EC_ERRORABORT (with *param the HRESULT), or
    // 0 at the time limit. Other events are passed to onEvent when given.
    HRESULT WaitForCompletion(DWORD milliseconds, LONG* code, LONG_PTR* param);

    IGraphBuilder* builder() const { return builder_.Get(); }
    IMediaControl* control() const { return control_.Get(); }
    IMediaEvent* events() const { return events_.Get(); }

private:
    ComPtr<IGraphBuilder> builder_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaEvent> events_;
    HRESULT error_ = S_OK;
};

// The first pin of filter with this direction that is not connected, or null.
ComPtr<IPin> FindFreePin(IBaseFilter* filter, PIN_DIRECTION direction);

// The first output pin of filter whose first offered type has this major
// type, or null.
ComPtr<IPin> FindOutputOfMajorType(IBaseFilter* filter, REFGUID majortype);

// Frees a type's format block and releases its object, leaving the structure
// (the kit's type helpers are not in the tool).
void FreeTypeParts(AM_MEDIA_TYPE& type);

}  // namespace tarncap
