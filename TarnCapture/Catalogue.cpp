/*
 * Maps class identifiers to the create functions of the module's filters through one constant
 * table. Creation looks the identifier up by a linear scan, then hands over to the matched entry's
 * create function; the init walk visits the same table. Nothing here modifies the table, so calls
 * share no changing state.
 */
#include "TarnCapture/Catalogue.h"

#include "TarnCapture/TarnCaptureIds.h"
#include "TarnCapture/Capture/AVGrabber.h"
#include "TarnCapture/Capture/AudioBuffer.h"
#include "TarnCapture/Capture/DiskBuffer.h"
#include "TarnCapture/Capture/DummySource.h"
#include "TarnCapture/Capture/DynamicNullRenderer.h"
#include "TarnCapture/Capture/FrameTimeCorrector.h"
#include "TarnCapture/Capture/TarnAviWriter.h"
#include "TarnCapture/Capture/TarnSampleQueue.h"
#include "TarnCapture/Capture/TarnWave.h"

// The initialisers are positional (name, clsid, create, init, setupData), so they must follow the
// field order of CatalogueEntry.
const CatalogueEntry g_Catalogue[] = {
    {u"DummySource", &CLSID_DummySource, DummySource::CreateInstance, nullptr, nullptr},
    {u"AVGrabber", &CLSID_AVGrabber, AVGrabber::CreateInstance, nullptr, nullptr},
    {u"TarnAviWriter", &CLSID_TarnAviWriter, TarnAviWriter::CreateInstance, nullptr, nullptr},
    {u"TarnWave", &CLSID_TarnWave, TarnWaveFilter::CreateInstance, nullptr, nullptr},
    {u"TarnSampleQueue", &CLSID_TarnSampleQueue, TarnSampleQueue::CreateInstance, nullptr, nullptr},
    {u"AudioBuffer", &CLSID_AudioBuffer, AudioBuffer::CreateInstance, nullptr, nullptr},
    {u"Frame Time Corrector", &CLSID_FrameTimeCorrector, FrameTimeCorrector::CreateInstance, nullptr, nullptr},
    {u"DiskBuffer", &CLSID_DiskBuffer, DiskBufferFilter::CreateInstance, nullptr, nullptr},
    {u"DynamicNullRenderer", &CLSID_DynamicNullRenderer, DynamicNullRenderer::CreateInstance, nullptr, nullptr},
};
// Computed from the array, so an added row is counted by itself; the nine rows give 9.
const int g_CatalogueCount = sizeof(g_Catalogue) / sizeof(g_Catalogue[0]);

const CatalogueEntry* FindCatalogueEntry(REFCLSID clsid)
{
    for (int i = 0; i < g_CatalogueCount; ++i)
        if (IsEqualCLSID(*g_Catalogue[i].clsid, clsid))
            return &g_Catalogue[i];
    return nullptr;
}

// phr must not be null: both paths write through it.
CUnknown* CreateCatalogueObject(REFCLSID clsid, LPUNKNOWN outer, HRESULT* phr)
{
    const CatalogueEntry* entry = FindCatalogueEntry(clsid);
    if (!entry) {
        *phr = CLASS_E_CLASSNOTAVAILABLE;
        return nullptr;
    }
    *phr = S_OK;
    // S_OK has to be stored beforehand, because a create function such as
    // TarnWaveFilter::CreateInstance writes *phr only on failure.
    return entry->create(outer, phr);
}

void InitCatalogue(BOOL loading)
{
    for (int i = 0; i < g_CatalogueCount; ++i)
        if (g_Catalogue[i].init)
            g_Catalogue[i].init(loading, g_Catalogue[i].clsid);
}
