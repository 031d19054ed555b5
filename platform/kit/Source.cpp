// Lock order: the filter's state lock (m_cStateLock) → a thread's
// m_AccessLock. The worker takes neither: it talks to its owner only through
// the request events, so an owner holding the state lock can wait for it.
#include "platform/kit/Source.h"

#include <algorithm>
#include <new>

#include "core/Waits.h"
#include "platform/com/Com.h"

// ============================================================================
// CAMThread
// ============================================================================

CAMThread::CAMThread(HRESULT* phr)
{
    m_EventSend = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_EventComplete = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if ((!m_EventSend || !m_EventComplete) && phr)
        *phr = E_OUTOFMEMORY;
}

CAMThread::~CAMThread()
{
    Close();
    if (m_EventSend)
        CloseHandle(m_EventSend);
    if (m_EventComplete)
        CloseHandle(m_EventComplete);
}

HRESULT CAMThread::CoInitializeHelper()
{
    return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

// Worker thread: the body, inside the COM runtime.
DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv)
{
    auto* thread = static_cast<CAMThread*>(pv);
    HRESULT hrCo = CoInitializeHelper();
    DWORD result = thread->ThreadProc();
    if (SUCCEEDED(hrCo))
        CoUninitialize();
    return result;
}

// Owner thread.
BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock, __FILE__, __LINE__);
    if (ThreadExists() || !m_EventSend || !m_EventComplete)
        return FALSE;
    ResetEvent(m_EventSend);
    ResetEvent(m_EventComplete);
    DWORD id = 0;
    m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &id);
    return m_hThread ? TRUE : FALSE;
}

// Owner thread.
DWORD CAMThread::CallWorker(DWORD dwParam)
{
    CAutoLock lock(&m_AccessLock, __FILE__, __LINE__);
    if (!ThreadExists())
        return static_cast<DWORD>(E_FAIL);
    m_dwParam = dwParam;
    SetEvent(m_EventSend);
    // A worker that ends without replying must not leave its owner waiting:
    // the thread's handle is signalled when it ends.
    HANDLE waits[2] = {m_EventComplete, m_hThread};
    DWORD which = InfiniteWaitForMultipleObjects(2, waits, FALSE, "Waiting for the worker's reply (source stream)");
    if (which != WAIT_OBJECT_0) {
        ResetEvent(m_EventSend);
        return static_cast<DWORD>(E_FAIL);
    }
    return m_dwReturnVal;
}

// Owner thread.
void CAMThread::Close()
{
    HANDLE thread = nullptr;
    {
        CAutoLock lock(&m_AccessLock, __FILE__, __LINE__);
        thread = m_hThread;
        if (!thread || GetThreadId(thread) == GetCurrentThreadId())
            return;  // none, or the worker itself: it cannot wait for its own end
        m_hThread = nullptr;
    }
    InfiniteWaitForSingleObject(thread, "Waiting for a worker thread to end (source stream)");
    CloseHandle(thread);
}

// Worker thread.
DWORD CAMThread::GetRequest()
{
    InfiniteWaitForSingleObject(m_EventSend, "Waiting for a command (source stream)");
    return m_dwParam;
}

// Worker thread.
BOOL CAMThread::CheckRequest(DWORD* pParam)
{
    if (WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0)
        return FALSE;
    if (pParam)
        *pParam = m_dwParam;
    return TRUE;
}

// Worker thread.
void CAMThread::Reply(DWORD dw)
{
    m_dwReturnVal = dw;
    ResetEvent(m_EventSend);
    SetEvent(m_EventComplete);
}

// ============================================================================
// CSourceStream
// ============================================================================

namespace {

// Results a delivery gets because the graph is stopping (downstream stopped
// first, buffers decommitted): the end of a run, not a failure to report.
bool StopsWithTheGraph(HRESULT hr)
{
    return hr == VFW_E_WRONG_STATE || hr == VFW_E_NOT_COMMITTED || hr == VFW_E_NOT_CONNECTED;
}

}  // namespace

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pSource(pms)
{
    HRESULT hr = pms->AddPin(this);
    if (FAILED(hr) && phr)
        *phr = hr;
}

CSourceStream::~CSourceStream()
{
    m_pSource->RemovePin(this);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    CMediaType mine;
    HRESULT hr = GetMediaType(&mine);
    if (FAILED(hr))
        return hr;
    return mine == *pMediaType ? S_OK : E_INVALIDARG;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::GetMediaType(CMediaType* /*pMediaType*/)
{
    return E_UNEXPECTED;
}

// Graph thread, from CBaseFilter::Pause with the state lock held.
HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    if (m_pFilter->IsActive())
        return S_FALSE;
    if (!IsConnected())
        return S_OK;
    if (ThreadExists())
        return E_UNEXPECTED;

    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    hr = Init();
    if (FAILED(hr)) {
        // The worker has ended on its own (OnThreadCreate failed).
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    hr = Pause();
    if (FAILED(hr)) {
        // The filter undoes only the pins before this one: undo this one here.
        EndWorker();
        return hr;
    }
    return S_OK;
}

// Graph thread, from CBaseFilter::Stop with the state lock held.
HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock(), __FILE__, __LINE__);
    if (!IsConnected())
        return S_OK;
    // 1. Decommit: a worker waiting for a free buffer wakes and finds none.
    HRESULT hr = CBaseOutputPin::Inactive();
    // 2. Then the worker, which is now between buffers or waiting for a command.
    if (ThreadExists()) {
        Stop();
        Exit();
        Close();
    }
    return hr;
}

void CSourceStream::EndWorker()
{
    CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        Stop();
        Exit();
        Close();
    }
}

BOOL CSourceStream::CheckRequest(Command* pCom)
{
    DWORD param = 0;
    if (!CAMThread::CheckRequest(&param))
        return FALSE;
    if (pCom)
        *pCom = static_cast<Command>(param);
    return TRUE;
}

// Worker thread.
DWORD CSourceStream::ThreadProc()
{
    // Nothing before CMD_INIT (an owner may still tell the thread to leave).
    for (;;) {
        Command com = GetRequest();
        if (com == CMD_INIT)
            break;
        if (com == CMD_EXIT) {
            Reply(S_OK);
            return 0;
        }
        Reply(static_cast<DWORD>(E_UNEXPECTED));
    }
    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(S_OK);

    for (;;) {
        Command com = GetRequest();
        switch (com) {
        case CMD_EXIT:
            OnThreadDestroy();
            Reply(S_OK);
            return 0;
        case CMD_PAUSE:
        case CMD_RUN:
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        case CMD_STOP:
            Reply(S_OK);
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    }
}

// Worker thread.
HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    for (;;) {
        Command com = CMD_STOP;
        while (!CheckRequest(&com)) {
            ComPtr<IMediaSample> sample;
            HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
            if (FAILED(hr) || !sample) {
                // Decommitted means a stop is on its way; anything else is
                // reported. Either way there is nothing to deliver until the
                // next command, so wait for it rather than spin.
                if (!StopsWithTheGraph(hr))
                    m_pFilter->NotifyEvent(EC_ERRORABORT, FAILED(hr) ? hr : E_UNEXPECTED, 0);
                com = GetRequest();
                break;
            }

            hr = FillBuffer(sample.Get());
            if (hr == S_OK) {
                hr = Deliver(sample.Get());
                sample.Reset();
                if (hr != S_OK) {
                    // Downstream wants no more (S_FALSE) or failed. A failure
                    // that is not the graph stopping under us is reported, so
                    // the host does not wait for an end that never comes.
                    if (FAILED(hr) && !StopsWithTheGraph(hr) && !CheckRequest(nullptr))
                        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                    return S_OK;
                }
            } else if (hr == S_FALSE) {
                sample.Reset();
                DeliverEndOfStream();
                return S_OK;
            } else {
                // The abort goes first: a renderer completes on the end of
                // stream, and the host must not take that for success.
                sample.Reset();
                hr = FAILED(hr) ? hr : E_UNEXPECTED;
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                DeliverEndOfStream();
                return hr;
            }
        }
        if (com == CMD_RUN || com == CMD_PAUSE) {
            Reply(S_OK);
            continue;
        }
        // CMD_STOP, CMD_EXIT and the rest are the command loop's.
        return S_FALSE;
    }
}

// ============================================================================
// CSource
// ============================================================================

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, phr)
{
}

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid) : CBaseFilter(pName, lpunk, &m_cStateLock, clsid)
{
}

CSource::~CSource()
{
    // A filter released while active (outside a graph's care): its workers
    // call into the streams, so they end before the streams go.
    if (!IsStopped())
        CBaseFilter::Stop();
    while (!m_paStreams.empty())
        delete m_paStreams.back();  // its destructor takes it out of the list
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_cStateLock, __FILE__, __LINE__);
    return static_cast<int>(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock, __FILE__, __LINE__);
    if (n < 0 || n >= static_cast<int>(m_paStreams.size()))
        return nullptr;
    return m_paStreams[static_cast<size_t>(n)];
}

int CSource::FindPinNumber(IPin* iPin)
{
    CAutoLock lock(&m_cStateLock, __FILE__, __LINE__);
    for (size_t i = 0; i < m_paStreams.size(); ++i)
        if (static_cast<IPin*>(m_paStreams[i]) == iPin)
            return static_cast<int>(i);
    return -1;
}

HRESULT CSource::AddPin(CSourceStream* pStream)
{
    if (!pStream)
        return E_POINTER;
    CAutoLock lock(&m_cStateLock, __FILE__, __LINE__);
    try {
        m_paStreams.push_back(pStream);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream)
{
    CAutoLock lock(&m_cStateLock, __FILE__, __LINE__);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pStream);
    if (it == m_paStreams.end())
        return S_FALSE;
    m_paStreams.erase(it);
    IncrementPinVersion();
    return S_OK;
}
