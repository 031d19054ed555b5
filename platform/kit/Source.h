// The source filter kit: CAMThread (a worker thread that takes commands from
// its owner one at a time), CSourceStream (an output pin with such a worker
// that fills and delivers buffers) and CSource (a filter made of such pins).
//
// A source derives a stream from CSourceStream, supplies FillBuffer, its
// types and DecideBufferSize, and creates its streams in the constructor of
// a filter derived from CSource, which then owns and deletes them.
//
// Life of a stream's worker: it exists while the filter is paused or
// running. Pause from stopped commits the allocator, starts the thread and
// sends it CMD_INIT and CMD_PAUSE; the thread then loops get buffer →
// FillBuffer → Deliver until a command comes, FillBuffer reports the end of
// the stream (S_FALSE: end of stream downstream) or fails (EC_ERRORABORT), or
// delivery stops. Stop decommits the allocator first, so a worker waiting for
// a buffer is released, then sends CMD_STOP and CMD_EXIT and waits for the
// thread to end.
//
// Lock order: the filter's state lock (CSource::m_cStateLock) → a thread's
// m_AccessLock. Stop holds the state lock while it waits for the worker, so
// FillBuffer and the other worker-side hooks must not take the state lock.
#pragma once

#include <vector>

#include "platform/kit/Filter.h"
#include "platform/kit/Pins.h"

class CAMThread {
public:
    // *phr gets E_OUTOFMEMORY when the command events cannot be made.
    explicit CAMThread(HRESULT* phr = nullptr);
    // Waits for a thread that still runs (Close): the owner must have told
    // it to exit first.
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // ---- The owner's side (host or graph thread) ---------------------------
    // Starts the worker. FALSE when it exists already or cannot be made.
    BOOL Create();
    // Hands dwParam to the worker and waits for its Reply, whose value is
    // returned. One call at a time (m_AccessLock). (DWORD)E_FAIL when there
    // is no worker, or when it ends without replying.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the worker to end and closes its handle. Not from the worker.
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }

    // ---- The worker's side -----------------------------------------------
    // Waits for the next request and answers its parameter. The request
    // stays pending until Reply.
    DWORD GetRequest();
    // TRUE, with the parameter, when a request is pending; never waits.
    BOOL CheckRequest(DWORD* pParam);
    // Answers the pending request; the owner's CallWorker returns dw.
    void Reply(DWORD dw);
    // Signalled while a request is pending, for workers that wait on more.
    HANDLE GetRequestHandle() const { return m_EventSend; }
    DWORD GetRequestParam() const { return m_dwParam; }

    // The COM runtime for the calling thread.
    static HRESULT CoInitializeHelper();

    // Serialises the owners' calls.
    CCritSec m_AccessLock;
    // Free for the worker's own use.
    CCritSec m_WorkerLock;

protected:
    // The worker's body; its result is the thread's exit code.
    virtual DWORD ThreadProc() = 0;

    HANDLE m_hThread = nullptr;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    HANDLE m_EventSend = nullptr;      // manual reset: set while a request is pending
    HANDLE m_EventComplete = nullptr;  // auto reset: the worker has replied
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
};

class CSource;

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    // Adds itself to pms, which owns it from then on (deletes it in its
    // destructor). A failure of the thread's events is written to *phr and
    // the stream still belongs to the filter; when the addition itself fails
    // (E_OUTOFMEMORY in *phr, CSource::FindPinNumber -1) the creator
    // deletes the stream.
    CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    // Takes itself out of its filter.
    ~CSourceStream() override;

    // Graph thread, from the filter's Pause (stopped → paused): commits the
    // allocator and starts the worker delivering. S_FALSE when the filter is
    // active already.
    HRESULT Active() override;
    // Graph thread, from the filter's Stop: decommits, then ends the worker.
    HRESULT Inactive() override;

    enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    // Graph thread: the commands, through CallWorker.
    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
    using CBaseOutputPin::Run;

    CSource* SourceFilter() const { return m_pSource; }

    // ---- Types (graph thread, state lock held by the defaults) -------------
    // The defaults serve a stream of one type, given by GetMediaType(pmt):
    // position 0 is that type, the type check accepts exactly it
    // (E_INVALIDARG otherwise).
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // E_UNEXPECTED unless overridden.
    virtual HRESULT GetMediaType(CMediaType* pMediaType);

protected:
    // ---- What derived streams provide (worker thread) ----------------------
    // Fills one buffer: S_OK delivers it, S_FALSE ends the stream (end of
    // stream downstream), a failure ends it with EC_ERRORABORT.
    virtual HRESULT FillBuffer(IMediaSample* pSamp) = 0;
    // Worker thread: as it starts (a failure fails the Pause), as it ends,
    // and each time the delivery loop begins.
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

    // ---- The worker ---------------------------------------------------------
    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command* pCom);
    // The command loop: CMD_INIT first, then CMD_PAUSE / CMD_RUN start the
    // delivery loop, CMD_STOP is answered, CMD_EXIT ends the thread.
    DWORD ThreadProc() override;
    // Delivers until a command other than CMD_PAUSE / CMD_RUN is pending
    // (left pending for ThreadProc), or the stream ends or fails. S_FALSE
    // when a command ended it, S_OK at the end of the stream or of delivery,
    // the failure of FillBuffer.
    virtual HRESULT DoBufferProcessingLoop();

private:
    // Graph thread: ends a worker and lets the buffers go.
    void EndWorker();

    // Plain pointer: the filter owns this stream.
    CSource* m_pSource;
};

class CSource : public CBaseFilter {
public:
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    // Stops the streams' workers if still active, then deletes the streams.
    ~CSource() override;

    // Any thread.
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // The index of a stream pin, or -1.
    int FindPinNumber(IPin* iPin);

    // From the streams' constructors and destructors (host thread).
    // E_OUTOFMEMORY when the list cannot grow; S_FALSE for a stream not
    // in the list.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);

protected:
    // Guards the filter's state and the stream list.
    CCritSec m_cStateLock;
    // Owned.
    std::vector<CSourceStream*> m_paStreams;
};
