/*
 * Helpers that locate the capture module, get class factories from it, and turn results into text
 * or exit statuses. A named module path goes straight to TarnGetClassObjectFromModule. Without
 * one, GetFactory asks COM first and then tries the path that DefaultModulePath builds. Fail and
 * UsageError print to stderr and return the status, so a command can end with a single return
 * statement.
 */
#include "tools/tarncap/Host.h"

#include <cstdio>
#include <unistd.h>

#include "platform/com/Com.h"
#include "platform/win32/Unicode.h"

namespace tarncap {

std::string DefaultModulePath()
{
    char self[4096];
    // readlink writes no terminator, so one byte is held back for the null added below. A failed
    // or empty read falls back to the bare file name.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "libTarnCapture.so";
    self[n] = '\0';
    std::string path(self);
    // "/opt/bin/tarncap" has its last slash at 8, which gives "/opt/bin/libTarnCapture.so".
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libTarnCapture.so";
}

HRESULT GetFactory(const Options& options, REFCLSID clsid, ComPtr<IClassFactory>* factory)
{
    // Whatever way COM fails, the module beside the tool is tried next, and the caller then sees
    // the result of that second attempt. A named module skips this block, so a registered class
    // cannot stand in for the requested file.
    if (options.modulePath.empty()) {
        HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(factory->ReleaseAndGetAddressOf()));
        if (SUCCEEDED(hr))
            return hr;
    }
    const std::string path = options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
    return TarnGetClassObjectFromModule(TarnFromUtf8(path).c_str(), clsid, IID_IClassFactory,
                                        reinterpret_cast<void**>(factory->ReleaseAndGetAddressOf()));
}

std::string DescribeResult(HRESULT hr)
{
    struct Known {
        HRESULT hr;
        const char* name;
    };
    static const Known known[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND: the module could not be loaded"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
    };
    char text[96];
    for (const Known& k : known)
        if (k.hr == hr) {
            std::snprintf(text, sizeof(text), "0x%08X (%s)", static_cast<unsigned>(hr), k.name);
            return text;
        }
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string GuidText(REFGUID guid)
{
    // Braces, digits and hyphens make 38 characters, 39 with the null.
    WCHAR text[40];
    StringFromGUID2(guid, text, 40);
    return TarnToUtf8(text);
}

std::string Narrow(const char16_t* text) { return TarnToUtf8(text); }

int Fail(const std::string& reason)
{
    std::fprintf(stderr, "tarncap: %s\n", reason.c_str());
    return kFailure;
}

int UsageError(const std::string& reason)
{
    std::fprintf(stderr, "tarncap: %s (see tarncap --help)\n", reason.c_str());
    return kUsage;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace tarncap
