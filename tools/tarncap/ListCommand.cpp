// tarncap list: every catalogue class with its identifier and, for the classes
// that can be created, their pins and the interfaces they answer.

#include <cstdio>
#include <string>

#include "TarnCapture/TarnCaptureIds.h"
#include "platform/com/Com.h"
#include "platform/com/Stream.h"
#include "platform/dshow/DShow.h"
#include "tools/tarncap/Host.h"

namespace tarncap {
namespace {

struct NamedInterface {
    const IID* iid;
    const char* name;
};

// Tables of interfaces to probe for. Adding a row is enough to have it tried, and names are
// printed in table order.
const NamedInterface kFilterInterfaces[] = {
    {&IID_IBaseFilter, "IBaseFilter"},
    {&IID_IMediaFilter, "IMediaFilter"},
    {&IID_IPersist, "IPersist"},
    {&IID_IAMovieSetup, "IAMovieSetup"},
    {&IID_IMediaSeeking, "IMediaSeeking"},
    {&IID_IMediaPosition, "IMediaPosition"},
    {&IID_IFileSinkFilter, "IFileSinkFilter"},
    {&IID_ITarnAviWriter, "ITarnAviWriter"},
    {&IID_ITarnGraphNotify, "ITarnGraphNotify"},
    {&IID_IDiskBufferFilter, "IDiskBufferFilter"},
    {&IID_ITarnSampleQueue, "ITarnSampleQueue"},
    {&IID_IAVGrabber, "IAVGrabber"},
    {&IID_IAudioBuffer, "IAudioBuffer"},
    {&IID_IDummySource, "IDummySource"},
};

const NamedInterface kPinInterfaces[] = {
    {&IID_IMemInputPin, "IMemInputPin"},
    {&IID_IPinConnection, "IPinConnection"},
    {&IID_IQualityControl, "IQualityControl"},
    {&IID_IMediaSeeking, "IMediaSeeking"},
    {&IID_IStream, "IStream"},
};

// Asks the object for each interface in turn and joins the names of those it answers with commas,
// or returns "none". Nothing is kept: a successful QueryInterface hands over a reference, which is
// released at once because the answer alone matters.
std::string Answered(IUnknown* object, const NamedInterface* table, size_t count)
{
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        IUnknown* answer = nullptr;
        if (SUCCEEDED(object->QueryInterface(*table[i].iid, reinterpret_cast<void**>(&answer))) && answer) {
            answer->Release();
            if (!list.empty())
                list += ", ";
            list += table[i].name;
        }
    }
    return list.empty() ? "none" : list;
}

void DescribePins(IBaseFilter* filter)
{
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins) {
        std::printf("    pins: cannot be listed\n");
        return;
    }
    ComPtr<IPin> pin;
    ULONG fetched = 0;
    int count = 0;
    // ReleaseAndGetAddressOf drops the previous pin before Next stores the following one, so one
    // pin is held at a time. Any result other than S_OK with one pin fetched ends the walk.
    while (pins->Next(1, pin.ReleaseAndGetAddressOf(), &fetched) == S_OK && fetched == 1) {
        // Zeroed first, so that the pFilter test below never reads an unset pointer.
        PIN_INFO info = {};
        pin->QueryPinInfo(&info);
        // QueryPinInfo returns the owning filter with a reference added. Without this Release each
        // listed pin would keep its filter alive.
        if (info.pFilter)
            info.pFilter->Release();
        std::printf("    pin %d: \"%s\" (%s); %s\n", count++, Narrow(info.achName).c_str(),
                    info.dir == PINDIR_INPUT ? "input" : "output",
                    Answered(pin.Get(), kPinInterfaces, std::size(kPinInterfaces)).c_str());
    }
    if (count == 0)
        std::printf("    pins: none\n");
}

}  // namespace

// Walks the catalogue and goes as far with each class as it allows: factory, object, interfaces,
// pins. A class that fails at one stage gets a line with the reason and the loop moves on, so the
// exit status is success even when some classes cannot be created.
int ListCommand(const Options& options)
{
    if (!options.args.empty())
        return UsageError("list takes no arguments");
    for (const TarnFilterClass& cls : kTarnFilterClasses) {
        std::printf("%-22s %s\n", Narrow(cls.name).c_str(), GuidText(*cls.clsid).c_str());
        ComPtr<IClassFactory> factory;
        HRESULT hr = GetFactory(options, *cls.clsid, &factory);
        if (FAILED(hr)) {
            std::printf("    no class factory: %s\n", DescribeResult(hr).c_str());
            continue;
        }
        // Declared inside the loop, so the object and its factory are released before the next
        // class is tried.
        ComPtr<IUnknown> object;
        hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) {
            std::printf("    cannot be created: %s\n", DescribeResult(hr).c_str());
            continue;
        }
        std::printf("    interfaces: %s\n",
                    Answered(object.Get(), kFilterInterfaces, std::size(kFilterInterfaces)).c_str());
        // Pins are described just for objects that answer IBaseFilter; for others the interface
        // line is the last one.
        ComPtr<IBaseFilter> filter;
        if (SUCCEEDED(object.As(&filter)))
            DescribePins(filter.Get());
    }
    return kSuccess;
}

}  // namespace tarncap
