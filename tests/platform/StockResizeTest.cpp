// The stock test video source growing its buffers for a new frame size while
// the graph stops: a sink of our own hands the source an allocator that
// holds the resize until the test lets it go, so the stop lands inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/Com.h"
#include "platform/com/RefCounted.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockFilters.h"
#include "tests/support/TestSupport.h"

namespace {

// The kit's memory allocator behind a wrapper that keeps its commit state
// and, while held, stops SetProperties until released.
class HoldingAllocator final : public TarnRefCounted<IMemAllocator> {
public:
    HoldingAllocator()
    {
        HRESULT hr = S_OK;
        inner_ = new CMemAllocator(NAME("held allocator"), nullptr, &hr);
        inner_->NonDelegatingAddRef();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Streaming thread (the source's resize) or graph thread (connection).
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (hold_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
        }
        lock.unlock();
        return inner_->SetProperties(request, actual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override { return inner_->GetProperties(props); }
    STDMETHODIMP Commit() override
    {
        HRESULT hr = inner_->Commit();
        std::lock_guard<std::mutex> lock(mutex_);
        committed_ = SUCCEEDED(hr);
        return hr;
    }
    STDMETHODIMP Decommit() override
    {
        HRESULT hr = inner_->Decommit();
        std::lock_guard<std::mutex> lock(mutex_);
        committed_ = false;
        return hr;
    }
    STDMETHODIMP GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override
    {
        return inner_->GetBuffer(sample, start, stop, flags);
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample* sample) override { return inner_->ReleaseBuffer(sample); }

    // Test thread.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
        entered_ = false;
    }
    void WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }
    bool Committed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return committed_;
    }

private:
    ~HoldingAllocator() override { inner_->NonDelegatingRelease(); }

    CMemAllocator* inner_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool entered_ = false;
    bool committed_ = false;
};

// Takes any type, also a new one from its connected source while running,
// and offers the holding allocator.
class ResizeSinkPin final : public CBaseInputPin {
public:
    ResizeSinkPin(CBaseFilter* filter, CCritSec* lock, HoldingAllocator* allocator)
        : CBaseInputPin(NAME("resize sink input"), filter, lock, nullptr, u"In"), allocator_(allocator)
    {
    }

    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    STDMETHODIMP GetAllocator(IMemAllocator** allocator) override
    {
        *allocator = allocator_;
        allocator_->AddRef();
        return S_OK;
    }
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override
    {
        if (connector && pmt && connector == GetConnected()) {
            CMediaType type(*pmt);
            return SetMediaType(&type);
        }
        return CBaseInputPin::ReceiveConnection(connector, pmt);
    }

private:
    HoldingAllocator* allocator_;  // the test owns it
};

class ResizeSink final : public CBaseFilter {
public:
    explicit ResizeSink(HoldingAllocator* allocator)
        : CBaseFilter(NAME("resize sink"), nullptr, &lock_, GUID_NULL), pin_(this, &lock_, allocator)
    {
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

private:
    CCritSec lock_;
    ResizeSinkPin pin_;
};

template <typename T>
ComPtr<T> Create(REFCLSID clsid)
{
    ComPtr<T> object;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<T>::value(),
                                     reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())));
    return object;
}

ComPtr<IPin> FirstPin(IBaseFilter* filter)
{
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(S_OK, filter->EnumPins(pins.ReleaseAndGetAddressOf()));
    IPin* pin = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(S_OK, pins->Next(1, &pin, &fetched));
    return ComPtr<IPin>::Adopt(pin);
}

// Given a running source whose buffers must grow for a frame-size change,
// when the graph stops while the resize is under way, expect the buffers
// decommitted once the stop returns.
TEST(StockResizeTest, StopDuringABufferResizeLeavesTheBuffersDecommitted)
{
    auto* allocator = new HoldingAllocator;
    {
        ComPtr<IGraphBuilder> graph = Create<IGraphBuilder>(CLSID_FilterGraph);
        ComPtr<IMediaControl> control;
        ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaControl,
                                              reinterpret_cast<void**>(control.ReleaseAndGetAddressOf())));
        ComPtr<IBaseFilter> source = Create<IBaseFilter>(CLSID_TarnTestVideoSource);
        ComPtr<ITestVideoSource> video;
        ASSERT_EQ(S_OK, source->QueryInterface(IID_ITestVideoSource,
                                               reinterpret_cast<void**>(video.ReleaseAndGetAddressOf())));
        ASSERT_EQ(S_OK, video->SetFormat(&MEDIASUBTYPE_RGB24, 16, 16, 400000));
        auto* sink = new ResizeSink(allocator);
        ComPtr<IBaseFilter> sinkFilter(sink);
        ASSERT_EQ(S_OK, graph->AddFilter(source.Get(), u"source"));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), u"sink"));
        ASSERT_EQ(S_OK, graph->ConnectDirect(FirstPin(source.Get()).Get(), FirstPin(sinkFilter.Get()).Get(), nullptr));

        ASSERT_EQ(S_OK, control->Run());
        allocator->Hold();
        ASSERT_EQ(S_OK, video->ChangeFrameSize(64, 64));
        allocator->WaitUntilHeld();
        HRESULT stopped = E_FAIL;
        std::thread stopper([&] { stopped = control->Stop(); });
        // Only a chance for the stop to reach the buffers before the resize
        // goes on; the outcome asked for is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        allocator->LetGo();
        stopper.join();
        EXPECT_EQ(S_OK, stopped);
        EXPECT_FALSE(allocator->Committed());
        ASSERT_EQ(S_OK, graph->RemoveFilter(source.Get()));
        ASSERT_EQ(S_OK, graph->RemoveFilter(sinkFilter.Get()));
    }
    allocator->Release();
}

}  // namespace
