// The filter catalogue: the one table of everything the module can create.
// Lookup, creation, registration and unregistration all walk it from the first
// entry, so its order is part of the module's behaviour.
#pragma once

#include "platform/com/ComBase.h"

class CUnknown;

struct CatalogueEntry {
    const WCHAR* name;
    const CLSID* clsid;
    // Builds one object with the outer unknown; writes failures into *phr.
    CUnknown* (*create)(LPUNKNOWN outer, HRESULT* phr);
    // Called at module load (true) and unload (false); null in every entry.
    void (*init)(BOOL loading, const CLSID* clsid);
    // Filter-mapper registration record; null in every entry, so the filters
    // join no category and graph builders never pick them on their own.
    const void* setupData;
};

extern const CatalogueEntry g_Catalogue[];
extern const int g_CatalogueCount;

// The first entry with this class identifier, or null.
const CatalogueEntry* FindCatalogueEntry(REFCLSID clsid);

// For builds that run without COM (the unit tests): creates the object of the
// entry with this class identifier. Returns the object and its result code
// exactly as the entry's create function gave them; CLASS_E_CLASSNOTAVAILABLE
// when no entry matches.
CUnknown* CreateCatalogueObject(REFCLSID clsid, LPUNKNOWN outer, HRESULT* phr);

// Walks every entry's init function (module load and unload).
void InitCatalogue(BOOL loading);
