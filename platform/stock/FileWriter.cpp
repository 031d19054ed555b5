// The stock file writer: writes MEDIATYPE_Stream samples at the byte
// positions their times give, and offers IStream on its pin for upstream
// multiplexers that write their files themselves. FileWriter.h gives the
// behaviour a host sees.
//
// Threads: configuration on the host thread; state changes on the graph
// thread; Receive, EndOfStream and IStream on the upstream streaming thread,
// IStream also on the graph thread (an upstream filter's Stop patching its
// header after this filter has stopped).
//
// Lock order: filterLock_ → fileLock_ → (nothing); completionMutex_ → the
// graph's event lock (NotifyEvent). State changes take filterLock_, then
// fileLock_ (opening the file) or completionMutex_. The streaming path never
// takes filterLock_, so a Stop cannot wait on it.
#include "platform/stock/FileWriter.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/StockObjects.h"
#include "platform/win32/Files.h"

namespace {

constexpr ULONGLONG kMaxPosition = static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max());

// Runs from the runtime's static initialisers (host thread, at load).
const bool g_registered = [] {
    TarnRegisterBuiltinClass(CLSID_FileWriter, &CreateFileWriter);
    return true;
}();

// The failure of the file call just made, as a stream reports it.
HRESULT LastFileError()
{
    DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
        return STG_E_MEDIUMFULL;
    HRESULT hr = HRESULT_FROM_WIN32(static_cast<long>(error));
    return FAILED(hr) ? hr : E_FAIL;
}

class FileWriter;

class FileWriterInputPin final : public CBaseInputPin, public IStream {
public:
    FileWriterInputPin(FileWriter* writer, CCritSec* lock, HRESULT* phr);

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Graph thread: any byte stream.
    HRESULT CheckMediaType(const CMediaType* pmt) override;

    // Streaming thread.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Writes at once: never waits for anything but the disk.
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    // ---- IStream (streaming or graph thread) -----------------------------
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override;
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD commitFlags) override;
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* statstg, DWORD statFlag) override;
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    FileWriter* writer_;  // owns this pin
};

class FileWriter final : public CBaseFilter, public IFileSinkFilter {
public:
    FileWriter(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter(NAME("file writer"), outer, &filterLock_, CLSID_FileWriter, phr), pin_(this, &filterLock_, phr)
    {
        TarnStockFilterCreated();
    }
    ~FileWriter() override
    {
        CAutoLock lock(&fileLock_, __FILE__, __LINE__);
        CloseFileLocked();
        TarnStockFilterDestroyed();
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IFileSinkFilter)
            return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

    // ---- States (graph thread) -------------------------------------------------

    // Leaving stopped with the pin connected starts a new file.
    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (IsStopped() && pin_.IsConnected()) {
            HRESULT hr = StartFile();
            if (FAILED(hr))
                return hr;
        }
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> completion(completionMutex_);
        running_ = false;
        return S_OK;
    }

    STDMETHODIMP Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Run(tStart);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> completion(completionMutex_);
        running_ = true;
        // An end of stream that came while paused completes now.
        if (completePending_) {
            completePending_ = false;
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        }
        return S_OK;
    }

    // The file stays open: an upstream filter stops after this one and may
    // still write its header through the pin's IStream.
    STDMETHODIMP Stop() override
    {
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard<std::mutex> completion(completionMutex_);
        running_ = false;
        completePending_ = false;
        return hr;
    }

    // ---- IFileSinkFilter (host) ------------------------------------------------

    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pszFileName)
            return E_POINTER;
        if (!*pszFileName)
            return E_INVALIDARG;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        CMediaType type;
        if (pmt) {
            HRESULT hr = type.Set(*pmt);
            if (FAILED(hr))
                return hr;
        }
        try {
            fileName_ = pszFileName;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        fileType_ = type;
        hasFileType_ = pmt != nullptr;
        // A new name is a new file: the last one is finished.
        CAutoLock file(&fileLock_, __FILE__, __LINE__);
        CloseFileLocked();
        return S_OK;
    }

    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override
    {
        if (!ppszFileName)
            return E_POINTER;
        *ppszFileName = nullptr;
        CAutoLock lock(&filterLock_, __FILE__, __LINE__);
        if (pmt)
            std::memset(pmt, 0, sizeof(*pmt));
        if (fileName_.empty())
            return E_FAIL;
        size_t bytes = (fileName_.size() + 1) * sizeof(WCHAR);
        auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!name)
            return E_OUTOFMEMORY;
        std::memcpy(name, fileName_.c_str(), bytes);
        if (pmt && hasFileType_) {
            HRESULT hr = CopyMediaType(pmt, &fileType_);
            if (FAILED(hr)) {
                CoTaskMemFree(name);
                return hr;
            }
        }
        *ppszFileName = name;
        return S_OK;
    }

    // ---- Streaming side ----------------------------------------------------------

    // Streaming thread.
    void EndOfStreamReached()
    {
        std::lock_guard<std::mutex> completion(completionMutex_);
        if (running_)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        else
            completePending_ = true;
    }

    // The file, for the pin. Each call holds fileLock_ for its whole
    // operation, so samples and stream calls never interleave inside one.
    CCritSec* FileLock() { return &fileLock_; }
    bool IsOpenLocked() const { return file_ != INVALID_HANDLE_VALUE; }
    ULONGLONG PositionLocked() const { return position_; }
    void SetPositionLocked(ULONGLONG position) { position_ = position; }

    // Writes length bytes at position; the position moves past what reached
    // the file, all of it or not.
    HRESULT WriteAtLocked(ULONGLONG position, const BYTE* data, ULONG length, ULONG* written)
    {
        *written = 0;
        if (!IsOpenLocked())
            return E_UNEXPECTED;
        if (position > kMaxPosition - length)
            return STG_E_INVALIDFUNCTION;
        HRESULT hr = MoveToLocked(position);
        if (FAILED(hr))
            return hr;
        DWORD done = 0;
        BOOL ok = WriteFile(file_, data, length, &done, nullptr);
        *written = done;
        position_ = position + done;
        return ok ? S_OK : LastFileError();
    }

    HRESULT ReadAtLocked(ULONGLONG position, BYTE* data, ULONG length, ULONG* read)
    {
        *read = 0;
        if (!IsOpenLocked())
            return E_UNEXPECTED;
        HRESULT hr = MoveToLocked(position);
        if (FAILED(hr))
            return hr;
        while (*read < length) {
            DWORD got = 0;
            if (!ReadFile(file_, data + *read, length - *read, &got, nullptr)) {
                position_ = position + *read;
                return LastFileError();
            }
            if (got == 0)
                break;  // the end of the file
            *read += got;
        }
        position_ = position + *read;
        return *read == length ? S_OK : S_FALSE;
    }

    HRESULT SizeLocked(ULONGLONG* size)
    {
        if (!IsOpenLocked())
            return E_UNEXPECTED;
        LARGE_INTEGER s{};
        if (!GetFileSizeEx(file_, &s))
            return LastFileError();
        *size = static_cast<ULONGLONG>(s.QuadPart);
        return S_OK;
    }

    HRESULT SetSizeLocked(ULONGLONG size)
    {
        if (!IsOpenLocked())
            return E_UNEXPECTED;
        if (size > kMaxPosition)
            return STG_E_INVALIDFUNCTION;
        HRESULT hr = MoveToLocked(size);
        if (FAILED(hr))
            return hr;
        return SetEndOfFile(file_) ? S_OK : LastFileError();
    }

    HRESULT FlushLocked()
    {
        if (!IsOpenLocked())
            return E_UNEXPECTED;
        return FlushFileBuffers(file_) ? S_OK : LastFileError();
    }

    // Task memory for Stat.
    LPOLESTR CopyNameLocked()
    {
        size_t bytes = (openName_.size() + 1) * sizeof(WCHAR);
        auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (name)
            std::memcpy(name, openName_.c_str(), bytes);
        return name;
    }

private:
    // Graph thread, filter lock held: a new, empty file under the name.
    HRESULT StartFile()
    {
        if (fileName_.empty())
            return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
        CAutoLock lock(&fileLock_, __FILE__, __LINE__);
        CloseFileLocked();
        HANDLE file = CreateFileW(fileName_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return LastFileError();
        file_ = file;
        openName_ = fileName_;
        position_ = 0;
        return S_OK;
    }

    void CloseFileLocked()
    {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        position_ = 0;
    }

    HRESULT MoveToLocked(ULONGLONG position)
    {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(position);
        return SetFilePointerEx(file_, to, nullptr, FILE_BEGIN) ? S_OK : LastFileError();
    }

    CCritSec filterLock_;
    FileWriterInputPin pin_;

    // Configuration: changed while stopped, under filterLock_.
    std::u16string fileName_;
    CMediaType fileType_;
    bool hasFileType_ = false;

    // The open file, under fileLock_.
    CCritSec fileLock_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::u16string openName_;
    ULONGLONG position_ = 0;

    std::mutex completionMutex_;
    bool running_ = false;
    bool completePending_ = false;
};

// ---- The pin ---------------------------------------------------------------------

FileWriterInputPin::FileWriterInputPin(FileWriter* writer, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("file writer input"), writer, lock, phr, u"in"), writer_(writer)
{
}

STDMETHODIMP FileWriterInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IStream)
        return GetInterface(static_cast<IStream*>(this), ppv);
    if (riid == IID_ISequentialStream)
        return GetInterface(static_cast<ISequentialStream*>(this), ppv);
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT FileWriterInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) ? S_OK : S_FALSE;
}

// Streaming thread.
STDMETHODIMP FileWriterInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if (SampleProps()->dwStreamId != AM_STREAM_MEDIA)
        return S_OK;  // control data: no bytes of the file

    BYTE* data = nullptr;
    hr = pSample->GetPointer(&data);
    if (FAILED(hr))
        return hr;
    const LONG length = pSample->GetActualDataLength();
    if (length < 0 || length > pSample->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (length > 0 && !data)
        return E_POINTER;

    REFERENCE_TIME start = 0, stop = 0;
    const bool positioned = SUCCEEDED(pSample->GetTime(&start, &stop));
    if (positioned && start < 0)
        return E_INVALIDARG;  // no byte lies before the file

    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    const ULONGLONG at = positioned ? static_cast<ULONGLONG>(start) : writer_->PositionLocked();
    ULONG written = 0;
    return writer_->WriteAtLocked(at, data, static_cast<ULONG>(length), &written);
}

// Streaming thread.
STDMETHODIMP FileWriterInputPin::EndOfStream()
{
    HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK)
        return hr;
    writer_->EndOfStreamReached();
    return S_OK;
}

STDMETHODIMP FileWriterInputPin::Read(void* pv, ULONG cb, ULONG* read)
{
    ULONG got = 0;
    if (read)
        *read = 0;
    if (!pv && cb)
        return E_POINTER;
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    HRESULT hr = writer_->ReadAtLocked(writer_->PositionLocked(), static_cast<BYTE*>(pv), cb, &got);
    if (read)
        *read = got;
    return hr;
}

STDMETHODIMP FileWriterInputPin::Write(const void* pv, ULONG cb, ULONG* written)
{
    ULONG done = 0;
    if (written)
        *written = 0;
    if (!pv && cb)
        return E_POINTER;
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    HRESULT hr = writer_->WriteAtLocked(writer_->PositionLocked(), static_cast<const BYTE*>(pv), cb, &done);
    if (written)
        *written = done;
    return hr;
}

STDMETHODIMP FileWriterInputPin::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition)
{
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    if (!writer_->IsOpenLocked())
        return E_UNEXPECTED;
    LONGLONG base = 0;
    switch (origin) {
    case STREAM_SEEK_SET:
        base = 0;
        break;
    case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(writer_->PositionLocked());
        break;
    case STREAM_SEEK_END: {
        ULONGLONG size = 0;
        HRESULT hr = writer_->SizeLocked(&size);
        if (FAILED(hr))
            return hr;
        base = static_cast<LONGLONG>(size);
        break;
    }
    default:
        return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
        return STG_E_INVALIDFUNCTION;
    writer_->SetPositionLocked(static_cast<ULONGLONG>(target));
    if (newPosition)
        newPosition->QuadPart = static_cast<ULONGLONG>(target);
    return S_OK;
}

STDMETHODIMP FileWriterInputPin::SetSize(ULARGE_INTEGER newSize)
{
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    ULONGLONG position = writer_->PositionLocked();
    HRESULT hr = writer_->SetSizeLocked(newSize.QuadPart);
    writer_->SetPositionLocked(position);  // the stream position does not move
    return hr;
}

STDMETHODIMP FileWriterInputPin::Commit(DWORD /*commitFlags*/)
{
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    return writer_->FlushLocked();
}

STDMETHODIMP FileWriterInputPin::Stat(STATSTG* statstg, DWORD statFlag)
{
    if (!statstg)
        return E_POINTER;
    std::memset(statstg, 0, sizeof(*statstg));
    CAutoLock lock(writer_->FileLock(), __FILE__, __LINE__);
    ULONGLONG size = 0;
    HRESULT hr = writer_->SizeLocked(&size);
    if (FAILED(hr))
        return hr;
    if (!(statFlag & STATFLAG_NONAME)) {
        statstg->pwcsName = writer_->CopyNameLocked();
        if (!statstg->pwcsName)
            return E_OUTOFMEMORY;
    }
    statstg->type = STGTY_STREAM;
    statstg->cbSize.QuadPart = size;
    return S_OK;
}

}  // namespace

// Host.
HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateStockObject<FileWriter>(outer, riid, ppv);
}
