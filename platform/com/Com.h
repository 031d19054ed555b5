// The COM runtime of the stand-in: BSTRs, task memory, GUID text, per-thread
// initialisation, and class-object resolution (CoGetClassObject,
// CoCreateInstance) through the platform's built-in classes and the
// registry's InprocServer32 keys, with the loaded-module table that
// CoFreeUnusedLibraries trims.
//
// Names, signatures and result codes are the real platform's. Every function
// here may be called on any thread (host, graph, streaming, worker) unless its
// comment says otherwise; all of them are thread-safe.
#pragma once

#include "platform/com/ComBase.h"

// ---- Result codes ----------------------------------------------------------

#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#endif
#ifndef CO_E_OBJISREG
#define CO_E_OBJISREG ((HRESULT)0x800401FBL)
#endif
#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#endif
#ifndef NOERROR
#define NOERROR S_OK
#endif

// ---- BSTR ------------------------------------------------------------------

// A BSTR points at the characters; the 32-bit byte count (terminator not
// included) sits in the four bytes before them, and a zero character follows.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;

// A copy of a zero-terminated string; null for a null string or no memory.
TARN_API BSTR SysAllocString(const OLECHAR* text);
// length characters copied from text, or left zeroed when text is null.
TARN_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// length bytes copied from text (zeroed when null), plus a zero character.
TARN_API BSTR SysAllocStringByteLen(LPCSTR text, UINT length);
// Null is allowed and does nothing.
TARN_API void SysFreeString(BSTR text);
// Length in characters / bytes, terminator not included; 0 for null.
TARN_API UINT SysStringLen(BSTR text);
TARN_API UINT SysStringByteLen(BSTR text);

// ---- Task memory -----------------------------------------------------------

// Memory that crosses interface boundaries (media type format blocks, strings
// handed to callers). A zero-byte request still gives a unique pointer.
TARN_API LPVOID CoTaskMemAlloc(SIZE_T size);
// Null block: allocates. Zero size: frees and returns null. On failure the
// old block is left as it was and null is returned.
TARN_API LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
TARN_API void CoTaskMemFree(LPVOID block);

// ---- GUIDs -----------------------------------------------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal: 38
// characters and a terminator.
#define CHARS_IN_GUID 39

// Writes the text form; returns the characters written including the
// terminator, or 0 (buffer untouched) when it does not fit.
TARN_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int cchMax);
// The text form in task memory (free with CoTaskMemFree).
TARN_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
TARN_API HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// Parses the braced text form (either case). Malformed text gives
// CO_E_CLASSSTRING (CLSIDFromString) or E_INVALIDARG (IIDFromString) and
// leaves *result untouched. Program identifiers are not looked up.
TARN_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID result);
TARN_API HRESULT IIDFromString(LPCOLESTR text, LPGUID result);
// A new random (version 4) GUID.
TARN_API HRESULT CoCreateGuid(GUID* guid);

// ---- Initialisation --------------------------------------------------------

typedef enum tagCOINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

// Counted per thread: the first call on a thread gives S_OK, later ones
// S_FALSE, and each needs its CoUninitialize. Asking for the other threading
// model than the thread already has gives RPC_E_CHANGED_MODE and counts
// nothing. Objects here are free-threaded whatever the model, and the other
// functions do not require initialisation (every class is "Both").
TARN_API HRESULT CoInitialize(LPVOID reserved);
TARN_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Undoes one successful CoInitialize(Ex) on this thread; an extra call does
// nothing.
TARN_API void CoUninitialize();

// ---- Class objects ---------------------------------------------------------

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// The exports a module serves its classes through.
typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();

// Only in-process servers exist here; a context without
// CLSCTX_INPROC_SERVER finds no class (REGDB_E_CLASSNOTREG).
//
// A class is looked up first among the platform's built-in classes, then in
// the registry: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names the
// module, which is loaded once (its DllMain attach runs) and asked through its
// DllGetClassObject. No such key: REGDB_E_CLASSNOTREG. Module that cannot be
// loaded: the load error as an HRESULT (CO_E_DLLNOTFOUND when there is none).
// Module without DllGetClassObject: CO_E_ERRORINDLL. The module's own result
// otherwise. *ppv is null on every failure. The reserved argument (a remote
// server description) is ignored.
TARN_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID reserved, REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance; the factory is
// released before returning.
TARN_API HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv);
// Asks every loaded module that is not being called into right now its
// DllCanUnloadNow; those answering S_OK are freed (their DllMain detach runs
// inside FreeLibrary). A module without DllCanUnloadNow stays loaded. As on
// the real platform, call it when no other thread may still be returning
// from the last Release of a module's object.
TARN_API void CoFreeUnusedLibraries();

// ---- Platform extensions ---------------------------------------------------

// Makes a class of the platform itself creatable through CoGetClassObject and
// CoCreateInstance ahead of the registry. create builds one object: with an
// outer object it is asked for IID_IUnknown only (the runtime refuses other
// interfaces with CLASS_E_NOAGGREGATION before calling it). Registering a
// class twice gives CO_E_OBJISREG and keeps the first; E_INVALIDARG for a
// null function. Safe to call from static initialisers.
typedef HRESULT (*TarnCreateFunction)(IUnknown* outer, REFIID riid, void** ppv);
TARN_API HRESULT TarnRegisterBuiltinClass(REFCLSID clsid, TarnCreateFunction create);

// For a host that uses a module without registering it: loads the module by
// path into the same loaded-module table (so CoFreeUnusedLibraries manages
// it) and asks its DllGetClassObject. Failures as for CoGetClassObject;
// E_INVALIDARG for a null or empty path.
TARN_API HRESULT TarnGetClassObjectFromModule(LPCWSTR modulePath, REFCLSID clsid, REFIID riid, void** ppv);
