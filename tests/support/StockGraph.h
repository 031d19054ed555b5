// A fixture for tests that build graphs of platform filters through the real
// graph manager: a graph with its control and event interfaces, filters made
// with CoCreateInstance and held until the end, and a check at the end that
// no stock filter, kit object or graph object was left alive. Also the small
// COM helpers such tests need to find filters and pins and read the test
// sink's records.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com/Com.h"
#include "platform/dshow/DShow.h"
#include "platform/graph/GraphObjects.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockFilters.h"

namespace tarntest {

// Host thread: an object of class clsid answering T, expecting success.
template <typename T>
ComPtr<T> Create(REFCLSID clsid)
{
    ComPtr<T> object;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<T>::value(),
                                  reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
    EXPECT_EQ(S_OK, hr);
    return object;
}

inline ComPtr<IBaseFilter> FilterOf(IUnknown* object)
{
    ComPtr<IBaseFilter> filter;
    object->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    return filter;
}

// A filter built in this binary with a kit create function (made as
// create(nullptr, &hr)), as its IBaseFilter, expecting success.
template <typename F>
ComPtr<IBaseFilter> CreateKitFilter(F create)
{
    HRESULT hr = S_OK;
    CUnknown* made = create(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IBaseFilter> filter;
    if (made)
        made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    return filter;
}

// The filter's pins of one direction, in pin order.
inline std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    std::vector<ComPtr<IPin>> found;
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(S_OK, filter->EnumPins(pins.ReleaseAndGetAddressOf()));
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK) {
        ComPtr<IPin> held = ComPtr<IPin>::Adopt(pin);
        PIN_DIRECTION dir;
        if (SUCCEEDED(held->QueryDirection(&dir)) && dir == wanted)
            found.push_back(held);
    }
    return found;
}

// The first pin of one direction, or null.
inline ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION wanted)
{
    std::vector<ComPtr<IPin>> pins = PinsOf(filter, wanted);
    return pins.empty() ? ComPtr<IPin>() : pins.front();
}

// 64-bit FNV-1a: the checksum the test sink records of each payload.
inline ULONGLONG Fnv1a(const uint8_t* data, size_t length)
{
    ULONGLONG hash = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001B3ULL;
    }
    return hash;
}
inline ULONGLONG Fnv1a(const std::vector<uint8_t>& bytes)
{
    return Fnv1a(bytes.data(), bytes.size());
}

// Everything the test sink has recorded so far.
inline std::vector<TestSampleRecord> SinkRecords(ITestSink* sink)
{
    LONG count = 0;
    EXPECT_EQ(S_OK, sink->GetSampleCount(&count));
    std::vector<TestSampleRecord> records(count);
    for (LONG i = 0; i < count; ++i)
        EXPECT_EQ(S_OK, sink->GetSample(i, &records[i]));
    return records;
}

class StockGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stockBefore_ = TarnStockFiltersActive();
        kitBefore_ = TarnPlatformKitObjectsActive();
        graphBefore_ = TarnGraphObjectsActive();
        graph = Create<IFilterGraph2>(CLSID_FilterGraph);
        ASSERT_TRUE(graph);
        ASSERT_EQ(S_OK, graph.As(&control));
        ASSERT_EQ(S_OK, graph.As(&events));
    }
    void TearDown() override
    {
        if (control)
            control->Stop();
        control.Reset();
        events.Reset();
        graph.Reset();
        held_.clear();
        EXPECT_EQ(stockBefore_, TarnStockFiltersActive()) << "a stock filter leaked";
        EXPECT_EQ(kitBefore_, TarnPlatformKitObjectsActive()) << "a kit object leaked";
        EXPECT_EQ(graphBefore_, TarnGraphObjectsActive()) << "a graph object leaked";
    }

    // Makes a filter, adds it to the graph and answers its interface.
    template <typename T>
    ComPtr<T> Add(REFCLSID clsid, const char16_t* name)
    {
        ComPtr<IBaseFilter> filter = Create<IBaseFilter>(clsid);
        EXPECT_TRUE(SUCCEEDED(graph->AddFilter(filter.Get(), name)));
        held_.push_back(filter);
        return filter.As<T>();
    }

    ComPtr<IFilterGraph2> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;

private:
    std::vector<ComPtr<IBaseFilter>> held_;
    LONG stockBefore_ = 0, kitBefore_ = 0, graphBefore_ = 0;
};

}  // namespace tarntest
