// The filter mapper: the registry of filters that graph builders search by
// media type. Both of its interfaces, IFilterMapper2 and the older
// IFilterMapper, in the real platform's slot order, are answered by one
// built-in class (CLSID_FilterMapper2 and CLSID_FilterMapper create it).
//
// Registrations persist in the registry under HKEY_CLASSES_ROOT\FilterMapper:
// one key per category, one subkey per filter instance in it, one subkey per
// pin below that. Filters registered without a category (and everything the
// older interface registers) go to CLSID_LegacyAmFilterCategory.
//
// Simplified from the real platform, since nothing here uses them: monikers
// do not exist, so RegisterFilter's moniker argument is an IUnknown** that
// always receives null, and IFilterMapper2::EnumMatchingFilters hands out the
// same IEnumRegFilters as IFilterMapper (class identifier and name of each
// match, which is what a moniker would lead to).
//
// Every method may be called on any thread (host, graph); calls are
// serialised inside the mapper.
#pragma once

#include "platform/com/ComBase.h"

DEFINE_GUID(CLSID_FilterMapper2, 0xCDA42200, 0xBD88, 0x11D0, 0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_IFilterMapper2, 0xB79BB0B0, 0x33C1, 0x11D1, 0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75);
DEFINE_GUID(CLSID_FilterMapper, 0xCDBD8D00, 0xC193, 0x11D0, 0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);
DEFINE_GUID(IID_IFilterMapper, 0x56A868A3, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IEnumRegFilters, 0x56A868A4, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(CLSID_LegacyAmFilterCategory, 0x083863F1, 0x70DE, 0x11D0, 0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);

// Merit: graph builders try filters of higher merit first.
#define MERIT_PREFERRED 0x800000
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
#define MERIT_DO_NOT_USE 0x200000
#define MERIT_SW_COMPRESSOR 0x100000
#define MERIT_HW_COMPRESSOR 0x100050

// REGFILTERPINS2::dwFlags.
#define REG_PINFLAG_B_ZERO 0x1
#define REG_PINFLAG_B_RENDERER 0x2
#define REG_PINFLAG_B_MANY 0x4
#define REG_PINFLAG_B_OUTPUT 0x8

// A null type pointer, or GUID_NULL, is a wildcard.
typedef struct {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
} REGPINTYPES;

// A pin as REGFILTER2 version 1 describes it.
typedef struct {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
} REGFILTERPINS;

typedef struct {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
} REGPINMEDIUM;

// A pin as REGFILTER2 version 2 describes it.
typedef struct {
    DWORD dwFlags;
    UINT cInstances;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
    UINT nMediums;
    const REGPINMEDIUM* lpMedium;
    const CLSID* clsPinCategory;
} REGFILTERPINS2;

typedef struct {
    DWORD dwVersion;  // 1: cPins/rgPins, 2: cPins2/rgPins2
    DWORD dwMerit;
    union {
        struct {
            ULONG cPins;
            const REGFILTERPINS* rgPins;
        };
        struct {
            ULONG cPins2;
            const REGFILTERPINS2* rgPins2;
        };
    };
} REGFILTER2;

// One match of EnumMatchingFilters. Each is one block of task memory (the
// name lives in the same block); the caller frees it with CoTaskMemFree.
typedef struct {
    CLSID Clsid;
    LPWSTR Name;
} REGFILTER;

struct IEnumRegFilters : public IUnknown {
    // S_FALSE when fewer than count filters were left.
    STDMETHOD(Next)(ULONG count, REGFILTER** filters, ULONG* fetched) = 0;
    STDMETHOD(Skip)(ULONG count) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumRegFilters** clone) = 0;

protected:
    ~IEnumRegFilters() = default;
};
TARN_INTERFACE_IID(IEnumRegFilters, IID_IEnumRegFilters);

struct IFilterMapper2 : public IUnknown {
    // Creates the category, or updates its merit and description. Categories
    // are kept for callers that list them; matching goes by each filter's
    // own merit.
    STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
    // Null category: the legacy category; null instance: the filter's class
    // identifier as text.
    STDMETHOD(UnregisterFilter)(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
    // Registers (or replaces) one instance of a filter in a category, with
    // its merit and pins. Category and instance default as above.
    STDMETHOD(RegisterFilter)(REFCLSID clsidFilter, LPCWSTR Name, IUnknown** ppMoniker,
                              const CLSID* pclsidCategory, LPCOLESTR szInstance, const REGFILTER2* prf2) = 0;
    // Filters of at least dwMerit whose pins match, highest merit first, each filter once. pInputTypes and
    // pOutputTypes hold cInputTypes / cOutputTypes pairs of major type and
    // subtype. An input pin is required when bInputNeeded is set or any input
    // criterion (types, medium, pin category, bRender) is given; likewise for
    // outputs. GUID_NULL in a query matches anything; in a registration it
    // matches anything unless bExactMatch. dwFlags must be 0.
    STDMETHOD(EnumMatchingFilters)(IEnumRegFilters** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                   BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                   const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                   BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                   const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;

protected:
    ~IFilterMapper2() = default;
};
TARN_INTERFACE_IID(IFilterMapper2, IID_IFilterMapper2);

// The older interface: one instance per filter (named by its class
// identifier) in the legacy category, pins added one at a time.
struct IFilterMapper : public IUnknown {
    STDMETHOD(RegisterFilter)(CLSID clsid, LPCWSTR Name, DWORD dwMerit) = 0;
    // Another instance of a filter, named by a new identifier (*MRId).
    STDMETHOD(RegisterFilterInstance)(CLSID clsid, LPCWSTR Name, CLSID* MRId) = 0;
    STDMETHOD(RegisterPin)(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                           CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) = 0;
    STDMETHOD(RegisterPinType)(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) = 0;
    STDMETHOD(UnregisterFilter)(CLSID Filter) = 0;
    STDMETHOD(UnregisterFilterInstance)(CLSID MRId) = 0;
    STDMETHOD(UnregisterPin)(CLSID Filter, LPCWSTR Name) = 0;
    STDMETHOD(EnumMatchingFilters)(IEnumRegFilters** ppEnum, DWORD dwMerit, BOOL bInputNeeded, CLSID clsInMaj,
                                   CLSID clsInSub, BOOL bRender, BOOL bOututNeeded, CLSID clsOutMaj,
                                   CLSID clsOutSub) = 0;

protected:
    ~IFilterMapper() = default;
};
TARN_INTERFACE_IID(IFilterMapper, IID_IFilterMapper);
