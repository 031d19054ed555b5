#include "TarnCapture/Capture/FrameTimeCorrector.h"

#include <new>

#include "TarnCapture/TarnCaptureIds.h"

namespace {

// Two's-complement sums: absurd time stamps from upstream wrap as the
// hardware would instead of overflowing.
int64_t WrapAdd(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrapSub(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

CUnknown* WINAPI FrameTimeCorrector::CreateInstance(LPUNKNOWN outer, HRESULT* phr)
{
    auto* filter = new (std::nothrow) FrameTimeCorrector(outer, phr);
    if (!filter && phr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

// The filter only rewrites times, never data: read-only upstream buffers pass
// without a copy.
FrameTimeCorrector::FrameTimeCorrector(LPUNKNOWN outer, HRESULT* phr)
    : CTransInPlaceFilter(nullptr, outer, CLSID_FrameTimeCorrector, phr, false)
{
}

FrameTimeCorrector::~FrameTimeCorrector() = default;

HRESULT FrameTimeCorrector::CheckInputType(const CMediaType* /*mtIn*/)
{
    return S_OK;
}

HRESULT FrameTimeCorrector::Transform(IMediaSample* pSample)
{
    // 1. No time stamp: drop the sample, change nothing.
    REFERENCE_TIME start = 0;
    REFERENCE_TIME end = 0;
    if (pSample->GetTime(&start, &end) == VFW_E_SAMPLE_TIME_NOT_SET)
        return S_FALSE;

    // 2. No media times: pass it on as it is.
    LONGLONG frameStart = 0;
    LONGLONG frameEnd = 0;
    if (pSample->GetMediaTime(&frameStart, &frameEnd) != S_OK)
        return S_OK;

    // 3. The step from the largest frame number seen, as a 32-bit number.
    auto step = static_cast<int32_t>(static_cast<uint32_t>(WrapSub(frameStart, lastInputFrame)));

    // 4. Repeats earn a credit; gaps spend it.
    int64_t frame;
    if (step <= 0) {
        frameCredit = static_cast<int32_t>(static_cast<uint32_t>(frameCredit) + 1u);
        frame = WrapAdd(lastOutputFrame, 1);
    } else {
        if (step > 1 && frameCredit > 0) {
            int32_t reduced = step - frameCredit;
            if (reduced < 1)
                reduced = 1;
            frameCredit -= step - reduced;
            step = reduced;
        }
        frame = WrapAdd(lastOutputFrame, step);
    }

    // 5. A start that does not advance moves to just after the previous one,
    // keeping the sample's duration.
    if (start <= lastOutputStart) {
        REFERENCE_TIME duration = WrapSub(end, start);
        start = WrapAdd(lastOutputStart, duration);
        end = WrapAdd(start, duration);
    }

    // 6. Write both; a sample that refuses them goes on as it is.
    LONGLONG frameNext = WrapAdd(frame, 1);
    pSample->SetMediaTime(&frame, &frameNext);
    pSample->SetTime(&start, &end);

    // 7. The next sample is measured against this one.
    if (frameStart > lastInputFrame)
        lastInputFrame = frameStart;
    lastOutputFrame = frame;
    lastOutputStart = start;
    return S_OK;
}
