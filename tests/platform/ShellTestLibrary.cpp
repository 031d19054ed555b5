// A tiny library for the loader tests. Its DllMain appends "attach" or
// "detach" and whether it was given its own address as HINSTANCE to the file
// named by TARN_SHELLTEST_LOG, and refuses the attach when
// TARN_SHELLTEST_REFUSE is set. Built a second time with
// TARN_SHELLTEST_NO_DLLMAIN, as a library that has no DllMain at all.
#include <cstdio>
#include <cstdlib>

#include "platform/win32/Shell.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
HINSTANCE g_instance = nullptr;
}

#ifndef TARN_SHELLTEST_NO_DLLMAIN
EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID);

// Loader thread, under the loader lock.
EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    const char* what = reason == DLL_PROCESS_ATTACH ? "attach" : reason == DLL_PROCESS_DETACH ? "detach" : "other";
    bool own = instance == reinterpret_cast<HINSTANCE>(&DllMain);
    if (const char* log = std::getenv("TARN_SHELLTEST_LOG")) {
        if (FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%s %s\n", what, own ? "own" : "foreign");
            std::fclose(file);
        }
    }
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
        if (std::getenv("TARN_SHELLTEST_REFUSE"))
            return FALSE;
    }
    return TRUE;
}
#endif

EXPORT int ShellTestAdd(int a, int b)
{
    return a + b;
}

EXPORT HINSTANCE ShellTestInstance()
{
    return g_instance;
}
