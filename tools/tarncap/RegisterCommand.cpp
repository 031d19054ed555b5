// tarncap register / unregister: runs the module's own registration entry
// point, which writes into (or removes from) the registry.

#include <cstdio>

#include "platform/win32/Kernel.h"
#include "platform/win32/Shell.h"
#include "platform/win32/Unicode.h"
#include "tools/tarncap/Host.h"

namespace tarncap {

// Loads the module into this process, finds the entry point by name, calls it and unloads the
// module again. Each early return goes through UsageError or Fail, so kSuccess means the entry
// point itself reported success.
int RegisterCommand(const Options& options, bool unregister)
{
    if (!options.args.empty())
        return UsageError(std::string(unregister ? "unregister" : "register") + " takes no arguments");
    const std::string path = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    HMODULE module = LoadLibraryW(TarnFromUtf8(path).c_str());
    if (!module)
        return Fail("cannot load the module " + path + " (error " + std::to_string(GetLastError()) + ")");
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // GetProcAddress matches the name alone, so the signature in this cast must agree with the
    // module's export.
    auto function = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
    if (!function) {
        FreeLibrary(module);
        return Fail(path + " has no " + entry);
    }
    HRESULT hr = function();
    // From here on function dangles if this was the last reference; hr is a plain number and stays
    // valid.
    FreeLibrary(module);
    // FAILED is true just for negative codes, so S_FALSE (1) still counts as success.
    if (FAILED(hr))
        return Fail(std::string(unregister ? "unregistration" : "registration") + " failed: " + DescribeResult(hr));
    std::printf("%s %s\n", unregister ? "unregistered" : "registered", path.c_str());
    return kSuccess;
}

}  // namespace tarncap
