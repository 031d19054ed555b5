// What every tarncap command shares: finding the module, getting its class
// factories through COM, and reporting failures.
#pragma once

#include <string>
#include <vector>

#include "platform/com/ComBase.h"
#include "platform/com/ComPtr.h"

namespace tarncap {

// Exit statuses of the tool.
enum ExitStatus { kSuccess = 0, kFailure = 1, kUsage = 2 };

struct Options {
    std::string modulePath;  // --module; empty: registered class, else the module beside the tool
    std::vector<std::string> args;
};

// The module beside the running tool (bin/libTarnCapture.so).
std::string DefaultModulePath();

// A class factory for a module class: from the module named with --module, or
// through the registry when the class is registered, else from the module
// beside the tool.
HRESULT GetFactory(const Options& options, REFCLSID clsid, ComPtr<IClassFactory>* factory);

// "0x8004022A (VFW_E_TYPE_NOT_ACCEPTED)"-style text for an HRESULT.
std::string DescribeResult(HRESULT hr);

std::string GuidText(REFGUID guid);
std::string Narrow(const char16_t* text);
// text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

int Fail(const std::string& reason);
int UsageError(const std::string& reason);

int ListCommand(const Options& options);
int CorrectCommand(const Options& options);
int WavCommand(const Options& options);
int BufferCommand(const Options& options);
int GrabCommand(const Options& options);
int RegisterCommand(const Options& options, bool unregister);

}  // namespace tarncap
