// The stock file writer and tee between the harness neighbours: where the
// writer puts each sample, its IStream and file lifetime, its refusals and
// failures; the tee's pins, and how it hands every sample to each output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Stream.h"
#include "platform/stock/FileWriter.h"
#include "platform/stock/StockFilters.h"
#include "platform/stock/Tee.h"
#include "platform/win32/Files.h"
#include "platform/win32/Unicode.h"
#include "tests/support/FilterHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using tarntest::FilterHarness;
using tarntest::MakeMediaType;
using tarntest::PushedSample;

// Failures are reported with EXPECT because ASSERT needs a void function; the fixtures test the
// returned pointer themselves and stop there if it is empty.
template <typename T>
ComPtr<T> Create(REFCLSID clsid)
{
    ComPtr<T> object;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<T>::value(),
                                     reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())));
    return object;
}

// The length comes from the string, so no terminating zero is pushed: "HELLO" becomes five bytes.
std::vector<BYTE> Bytes(const std::string& text)
{
    return std::vector<BYTE>(text.begin(), text.end());
}

// Built from the byte range rather than a C string, so zero bytes inside a file survive into the
// comparison.
std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

ComPtr<IPin> PinNamed(IBaseFilter* filter, const char16_t* id)
{
    ComPtr<IPin> pin;
    EXPECT_EQ(S_OK, filter->FindPin(id, pin.ReleaseAndGetAddressOf()));
    return pin;
}

// Lists the names from PIN_INFO in enumeration order, while PinNamed looks pins up by id; the tee
// tests use the same strings for both.
std::vector<std::u16string> PinNames(IBaseFilter* filter)
{
    std::vector<std::u16string> names;
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.ReleaseAndGetAddressOf());
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK) {
        PIN_INFO info{};
        pin->QueryPinInfo(&info);
        // QueryPinInfo hands out a counted reference to the filter. Without this release the leak
        // check in TearDown would see the filter still alive.
        info.pFilter->Release();
        names.emplace_back(info.achName);
        pin->Release();
    }
    return names;
}

// ---- File writer ------------------------------------------------------------------

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the filter exists, so TearDown can demand the same count once every
        // reference is gone.
        stockBefore = TarnStockFiltersActive();
        writer = Create<IBaseFilter>(CLSID_FileWriter);
        ASSERT_TRUE(writer);
        sinkFile = writer.As<IFileSinkFilter>();
        ASSERT_TRUE(sinkFile);
        input = PinNamed(writer.Get(), u"in");
        ASSERT_TRUE(input);
        // The stream is asked of the pin, as the filter itself does not expose IStream.
        stream = input.As<IStream>();
        ASSERT_TRUE(stream);
        h.Join(writer.Get(), u"writer");
        path = dir / "out.bin";
    }
    // gtest runs this even when an assertion in SetUp failed, hence the check that there is a
    // writer to take down.
    void TearDown() override
    {
        // The limit is set through a free function and not on the writer, so it is lifted here
        // whatever the test did with it.
        TarnSetWriteLimitForTesting(nullptr, 0);
        if (writer) {
            writer->Stop();
            h.source->Stop();
            FilterHarness::Disconnect(input.Get());
            writer->JoinFilterGraph(nullptr, nullptr);
        }
        // The fixture's members live on until after TearDown, so each pointer into the filter is
        // dropped by hand before the count is compared.
        stream.Reset();
        input.Reset();
        sinkFile.Reset();
        writer.Reset();
        EXPECT_EQ(stockBefore, TarnStockFiltersActive()) << "the file writer leaked";
    }

    HRESULT Name(const std::filesystem::path& p)
    {
        return sinkFile->SetFileName(TarnFromUtf8(p.string()).c_str(), nullptr);
    }
    // Offers one fixed byte-stream type; the name may be set before or after, as the writer needs
    // it at Pause and not at the connection.
    HRESULT ConnectSource()
    {
        CMediaType type = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_WAVE, FORMAT_None);
        return h.ConnectUpstream(input.Get(), &type);
    }
    // Starts the writer ahead of the source, so that it is ready before samples can arrive. If the
    // writer fails, its error is returned and the source is left alone.
    HRESULT Run()
    {
        HRESULT hr = writer->Run(0);
        return SUCCEEDED(hr) ? h.source->Run(0) : hr;
    }
    // Downstream first again. The result is the writer's; that of the source is dropped.
    HRESULT Stop()
    {
        HRESULT hr = writer->Stop();
        h.source->Stop();
        return hr;
    }
    // Reads the file by its path and not through the pin's stream, so it shows what has reached
    // the file while the writer may still hold it open.
    std::string FileText() { return Text(tarntest::ReadFileBytes(path)); }
    // Writes at the stream's current position; a test that cares where the bytes land calls SeekTo
    // first.
    HRESULT WriteText(const std::string& text, ULONG* written = nullptr)
    {
        return stream->Write(text.data(), static_cast<ULONG>(text.size()), written);
    }
    // `at` is filled in even when the seek fails, so its value means something only together with
    // S_OK.
    HRESULT SeekTo(LONGLONG offset, DWORD origin, ULONGLONG* at = nullptr)
    {
        LARGE_INTEGER move{};
        move.QuadPart = offset;
        ULARGE_INTEGER now{};
        HRESULT hr = stream->Seek(move, origin, &now);
        if (at)
            *at = now.QuadPart;
        return hr;
    }

    // Members are destroyed in reverse order: the directory object is declared first and so
    // outlives the harness and the interface pointers.
    tarntest::TempDir dir;
    FilterHarness h;
    ComPtr<IBaseFilter> writer;
    ComPtr<IFileSinkFilter> sinkFile;
    ComPtr<IPin> input;
    ComPtr<IStream> stream;
    std::filesystem::path path;
    LONG stockBefore = 0;
};

TEST_F(FileWriterTest, TheFileNameIsSetWhileStoppedAndReadBack)
{
    // A non-null start value shows that the failing call clears the pointer itself.
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(E_FAIL, sinkFile->GetCurFile(&name, nullptr)) << "no name yet";
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(E_POINTER, sinkFile->SetFileName(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, sinkFile->SetFileName(u"", nullptr));

    CMediaType type = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi);
    ASSERT_EQ(S_OK, sinkFile->SetFileName(u"some/file.avi", &type));
    AM_MEDIA_TYPE back{};
    ASSERT_EQ(S_OK, sinkFile->GetCurFile(&name, &back));
    EXPECT_EQ(std::u16string(u"some/file.avi"), std::u16string(name));
    EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_Avi, back.subtype));
    // Both the name and the type's format block are the caller's to free.
    CoTaskMemFree(name);
    FreeMediaType(back);

    ASSERT_EQ(S_OK, Name(path));
    ASSERT_EQ(S_OK, ConnectSource());
    // Pausing is enough to lock the name; the filter need not be running.
    ASSERT_EQ(S_OK, writer->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, Name(dir / "other.bin"));
}

TEST_F(FileWriterTest, ItTakesByteStreamsAndOffersIStreamOnThePin)
{
    // The major type decides here: two different subtypes and none at all pass under
    // MEDIATYPE_Stream, while audio gets S_FALSE, a refusal and not an error.
    const struct {
        CMediaType type;
        HRESULT expected;
    } cases[] = {
        {MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_WAVE), S_OK},
        {MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_Avi, FORMAT_None), S_OK},
        {MakeMediaType(MEDIATYPE_Stream), S_OK},
        {MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, {1, 2}), S_FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, input->QueryAccept(&c.type));
    EXPECT_TRUE(input.As<ISequentialStream>());
    EXPECT_FALSE(writer.As<IStream>()) << "IStream is the pin's, not the filter's";
    // No file is open before the first run.
    EXPECT_EQ(E_UNEXPECTED, WriteText("x"));
    EXPECT_EQ(E_UNEXPECTED, SeekTo(0, STREAM_SEEK_SET));
}

// Given samples stamped with byte positions out of order, one without a
// time and a control sample, each data sample lands where it says.
TEST_F(FileWriterTest, SamplesAreWrittenAtTheBytePositionsTheirTimesGive)
{
    ASSERT_EQ(S_OK, Name(path));
    ASSERT_EQ(S_OK, ConnectSource());
    ASSERT_EQ(S_OK, Run());
    // The later position is written first, which leaves a hole at the start of the file for the
    // next sample to fill.
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("HELLO")).Times(10, 15)));
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("ABCDE")).Times(0, 5)));
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("xyz"))));  // where the last write ended
    // The control sample is accepted but its bytes are dropped; written at 20 to 23 they would
    // have made the file 23 bytes long.
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("ctl")).Times(20, 23).StreamId(AM_STREAM_CONTROL)));
    EXPECT_EQ(E_INVALIDARG, h.source->Push(PushedSample{}.Data(Bytes("neg")).Times(-3, 0)));
    ASSERT_EQ(S_OK, Stop());
    // ABCDE fills 0 to 4, xyz follows at 5 to 7, bytes 8 and 9 were not written and read as zero,
    // and HELLO starts at 10: 15 bytes. The length is given because the literal would otherwise
    // end at its first zero.
    EXPECT_EQ(std::string("ABCDExyz\0\0HELLO", 15), FileText());
}

// The upstream filter stops after the writer and patches its header then;
// the file stays open for that until the next run starts a new one.
TEST_F(FileWriterTest, TheStreamSeeksAndWritesAnywhereAlsoAfterTheStop)
{
    ASSERT_EQ(S_OK, Name(path));
    ASSERT_EQ(S_OK, ConnectSource());
    ASSERT_EQ(S_OK, Run());
    // Four placeholder bytes and seven of payload, 11 in all; the seeks below count from that
    // size.
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("....payload")).Times(0, 11)));
    ASSERT_EQ(S_OK, Stop());

    ULONGLONG at = 99;
    ASSERT_EQ(S_OK, SeekTo(0, STREAM_SEEK_SET, &at));
    EXPECT_EQ(0u, at);
    ULONG written = 0;
    ASSERT_EQ(S_OK, WriteText("HEAD", &written));
    EXPECT_EQ(4u, written);
    EXPECT_EQ("HEADpayload", FileText());

    // 11 - 7 = 4, the first byte after the header.
    ASSERT_EQ(S_OK, SeekTo(-7, STREAM_SEEK_END, &at));
    EXPECT_EQ(4u, at);
    char back[8] = {};
    ULONG read = 0;
    EXPECT_EQ(S_OK, stream->Read(back, 3, &read));
    EXPECT_EQ(std::string("pay"), std::string(back, read));
    // The read of three bytes moved the position from 4 to 7, and two more make 9. Bytes 9 and 10
    // are then all that is left for the read of eight.
    ASSERT_EQ(S_OK, SeekTo(2, STREAM_SEEK_CUR, &at));
    EXPECT_EQ(9u, at);
    EXPECT_EQ(S_FALSE, stream->Read(back, 8, &read)) << "fewer bytes than asked: the end of the file";
    EXPECT_EQ(2u, read);
    EXPECT_EQ(STG_E_INVALIDFUNCTION, SeekTo(-1, STREAM_SEEK_SET));
    // 11 - 12 would be position -1, refused just like a negative offset from the start. The 7 in
    // the next call is none of the three seek origins.
    EXPECT_EQ(STG_E_INVALIDFUNCTION, SeekTo(-12, STREAM_SEEK_END));
    EXPECT_EQ(STG_E_INVALIDFUNCTION, SeekTo(0, 7));

    ULARGE_INTEGER size{};
    size.QuadPart = 6;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    STATSTG stat{};
    ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_DEFAULT));
    EXPECT_EQ(6u, stat.cbSize.QuadPart);
    EXPECT_EQ(static_cast<DWORD>(STGTY_STREAM), stat.type);
    EXPECT_EQ(path.string(), TarnToUtf8(stat.pwcsName));
    // STATFLAG_DEFAULT asks for the name as well, which the caller must free.
    CoTaskMemFree(stat.pwcsName);
    EXPECT_EQ(S_OK, stream->Commit(STGC_DEFAULT));
    EXPECT_EQ("HEADpa", FileText());

    // The next run starts the file anew.
    ASSERT_EQ(S_OK, writer->Pause());
    EXPECT_EQ("", FileText());
}

TEST_F(FileWriterTest, APauseWithoutAFileToWriteFailsAndLeavesTheFilterStopped)
{
    ASSERT_EQ(S_OK, ConnectSource());
    // The order matters: a name stays set once given, so the case without one has to come first.
    const struct {
        const char* what;
        bool name;
        std::filesystem::path where;
        HRESULT expected;
    } cases[] = {
        {"no name", false, {}, HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
        {"a missing directory", true, dir / "missing" / "out.bin", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.name) {
            // Naming a file in a missing directory succeeds, because the file is not opened until
            // Pause.
            ASSERT_EQ(S_OK, Name(c.where));
        }
        EXPECT_EQ(c.expected, writer->Pause());
        // Preset to another state, so an untouched variable cannot pass for a stopped filter. The
        // next case also relies on the stop, since a name is refused otherwise.
        FILTER_STATE state = State_Running;
        writer->GetState(0, &state);
        EXPECT_EQ(State_Stopped, state);
    }
}

TEST_F(FileWriterTest, AFullDiskFailsTheWriteThatDoesNotFit)
{
    ASSERT_EQ(S_OK, Name(path));
    ASSERT_EQ(S_OK, ConnectSource());
    ASSERT_EQ(S_OK, Run());
    // Ten bytes may be written under the directory. The first sample takes eight, so of the second
    // one's six just "ab" fits.
    TarnSetWriteLimitForTesting(TarnFromUtf8(dir.str()).c_str(), 10);
    ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data(Bytes("12345678")).Times(0, 8)));
    EXPECT_EQ(STG_E_MEDIUMFULL, h.source->Push(PushedSample{}.Data(Bytes("abcdef")).Times(8, 14)));
    // Preset to 99 to show that a failed write reports zero bytes. The file already stands at the
    // limit, so none of "more" fits.
    ULONG written = 99;
    ASSERT_EQ(S_OK, SeekTo(0, STREAM_SEEK_END));
    EXPECT_EQ(STG_E_MEDIUMFULL, WriteText("more", &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ("12345678ab", FileText()) << "what fitted reached the file";
}

TEST_F(FileWriterTest, TheEndOfTheStreamCompletesWhenRunning)
{
    ASSERT_EQ(S_OK, Name(path));
    ASSERT_EQ(S_OK, ConnectSource());
    ASSERT_EQ(S_OK, writer->Pause());
    ASSERT_EQ(S_OK, h.source->Pause());
    // Called on the pin directly; the end is remembered while paused and reported once the writer
    // runs.
    ASSERT_EQ(S_OK, input->EndOfStream());
    EXPECT_EQ(0, h.graph.CountEvents(EC_COMPLETE)) << "paused: not yet";
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ(1, h.graph.CountEvents(EC_COMPLETE));
    // When already running, the event goes out at once. The count adds up over the test, hence 2.
    ASSERT_EQ(S_OK, input->EndOfStream());
    EXPECT_EQ(2, h.graph.CountEvents(EC_COMPLETE));
    ASSERT_EQ(S_OK, Stop());
    EXPECT_EQ(VFW_E_WRONG_STATE, input->EndOfStream());
}

// ---- Tee ----------------------------------------------------------------------------

class TeeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stockBefore = TarnStockFiltersActive();
        tee = Create<IBaseFilter>(CLSID_InfTee);
        ASSERT_TRUE(tee);
        h.Join(tee.Get(), u"tee");
        // The sink is reference counted and held by a raw pointer: the AddRef is the fixture's own
        // reference, given back in TearDown.
        second = new tarntest::HarnessSink;
        second->AddRef();
        second->JoinFilterGraph(&h.graph, u"second sink");
        // An 18-byte format block filled with ones; the tests build a differing type by changing
        // just the fill.
        type = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, std::vector<BYTE>(18, 1));
        h.source->pin.offered = {type};
    }
    void TearDown() override
    {
        // Everything is stopped before the pins are disconnected, also when a test ended early on
        // a failed assertion.
        Stop();
        {
            ComPtr<IEnumPins> pins;  // holds the tee while it lives
            tee->EnumPins(pins.ReleaseAndGetAddressOf());
            IPin* pin = nullptr;
            ULONG fetched = 0;
            // Each pin comes with a reference, released after it has been disconnected.
            while (pins->Next(1, &pin, &fetched) == S_OK) {
                FilterHarness::Disconnect(pin);
                pin->Release();
            }
        }
        tee->JoinFilterGraph(nullptr, nullptr);
        second->JoinFilterGraph(nullptr, nullptr);
        second->Release();
        tee.Reset();
        EXPECT_EQ(stockBefore, TarnStockFiltersActive()) << "the tee leaked";
    }

    // Source → tee → the harness sink and the second sink.
    HRESULT ConnectBoth()
    {
        // The input goes first because an output refuses to connect without one, and Output2 does
        // not exist until Output1 is connected.
        HRESULT hr = h.ConnectUpstream(PinNamed(tee.Get(), u"Input").Get(), &type);
        if (SUCCEEDED(hr))
            hr = PinNamed(tee.Get(), u"Output1")->Connect(&h.sink->pin, nullptr);
        if (SUCCEEDED(hr))
            hr = PinNamed(tee.Get(), u"Output2")->Connect(&second->pin, nullptr);
        return hr;
    }
    // Runs from the sinks back to the source, so each filter finds the one below it ready when the
    // first sample comes.
    HRESULT Run()
    {
        HRESULT hr = h.sink->Run(0);
        if (SUCCEEDED(hr))
            hr = second->Run(0);
        if (SUCCEEDED(hr))
            hr = tee->Run(0);
        if (SUCCEEDED(hr))
            hr = h.source->Run(0);
        return hr;
    }
    // Results are ignored: TearDown calls this whatever state the test left the filters in.
    void Stop()
    {
        h.sink->Stop();
        second->Stop();
        tee->Stop();
        h.source->Stop();
    }

    FilterHarness h;
    tarntest::HarnessSink* second = nullptr;
    ComPtr<IBaseFilter> tee;
    CMediaType type;
    LONG stockBefore = 0;
};

TEST_F(TeeTest, ThereIsAlwaysOneFreeOutputAndOutputsFollowTheInputType)
{
    EXPECT_EQ((std::vector<std::u16string>{u"Input", u"Output1"}), PinNames(tee.Get()));
    ComPtr<IPin> out1 = PinNamed(tee.Get(), u"Output1");
    EXPECT_EQ(E_UNEXPECTED, out1->Connect(&h.sink->pin, &type)) << "no input yet";

    ASSERT_EQ(S_OK, h.ConnectUpstream(PinNamed(tee.Get(), u"Input").Get(), &type));
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, out1->EnumMediaTypes(types.ReleaseAndGetAddressOf()));
    // Room for two entries, so that fetching one proves the list holds nothing but the input's
    // type.
    AM_MEDIA_TYPE* listed[2] = {};
    ULONG fetched = 0;
    types->Next(2, listed, &fetched);
    ASSERT_EQ(1u, fetched);
    EXPECT_TRUE(CMediaType(*listed[0]) == type);
    DeleteMediaType(listed[0]);
    // Same GUIDs and length as `type`, different bytes: the refusal shows that the format block is
    // compared too.
    CMediaType other = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, std::vector<BYTE>(18, 2));
    EXPECT_EQ(S_FALSE, out1->QueryAccept(&other));

    ASSERT_EQ(S_OK, out1->Connect(&h.sink->pin, nullptr));
    EXPECT_EQ((std::vector<std::u16string>{u"Input", u"Output1", u"Output2"}), PinNames(tee.Get()));
    EXPECT_TRUE(h.sink->pin.notifiedReadOnly) << "the branches share the input's buffers";
    // The output passes on the source's own allocator, which is why the buffers are announced as
    // read-only.
    EXPECT_EQ(h.source->pin.PeekAllocator(), h.sink->pin.notifiedAllocator);

    // With an output connected the input keeps its type.
    FilterHarness::Disconnect(PinNamed(tee.Get(), u"Input").Get());
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, h.ConnectUpstream(PinNamed(tee.Get(), u"Input").Get(), &other));
    EXPECT_EQ(S_OK, h.ConnectUpstream(PinNamed(tee.Get(), u"Input").Get(), &type));
}

TEST_F(TeeTest, EverySampleAndStreamCallReachesEachOutput)
{
    ASSERT_EQ(S_OK, ConnectBoth());
    ASSERT_EQ(S_OK, Run());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, h.source->Push(PushedSample{}.Data({BYTE(i), 2, 3}).Times(i, i + 1)));
        for (tarntest::FakeInputPin* pin : {&h.sink->pin, &second->pin}) {
            // Asserted before At(i) is used, as a missing sample would leave that index out of
            // range.
            ASSERT_EQ(static_cast<size_t>(i + 1), pin->Count());
            EXPECT_EQ(h.source->pin.lastPushed, pin->At(static_cast<size_t>(i)).identity) << "the same sample, uncopied";
            EXPECT_EQ(i, pin->At(static_cast<size_t>(i)).start);
        }
    }
    ComPtr<IPin> input = PinNamed(tee.Get(), u"Input");
    // These go straight to the tee's input, past the source, so each pin must count exactly one of
    // each call.
    ASSERT_EQ(S_OK, input->NewSegment(0, 100, 1.0));
    ASSERT_EQ(S_OK, input->BeginFlush());
    ASSERT_EQ(S_OK, input->EndFlush());
    ASSERT_EQ(S_OK, input->EndOfStream());
    for (tarntest::FakeInputPin* pin : {&h.sink->pin, &second->pin}) {
        EXPECT_EQ(1, pin->newSegmentCount);
        EXPECT_EQ(1, pin->beginFlushCount);
        EXPECT_EQ(1, pin->endFlushCount);
        EXPECT_EQ(1, pin->endOfStreamCount);
    }
}

TEST_F(TeeTest, AnOutputThatRefusesGetsNoMoreUntilTheNextRun)
{
    ASSERT_EQ(S_OK, ConnectBoth());
    ASSERT_EQ(S_OK, Run());
    // S_FALSE is a refusal and not an error: the sink counts the sample it turned down and is then
    // passed over.
    h.sink->pin.receiveResult = S_FALSE;
    EXPECT_EQ(S_OK, h.source->Push(PushedSample{}));
    EXPECT_EQ(S_OK, h.source->Push(PushedSample{})) << "the other branch still takes samples";
    EXPECT_EQ(1u, h.sink->pin.Count());
    EXPECT_EQ(2u, second->pin.Count());
    second->pin.receiveResult = S_FALSE;
    // The third push still reaches the second sink, raising its count to 3, and leaves no branch
    // open. The fourth is delivered to nobody.
    EXPECT_EQ(S_FALSE, h.source->Push(PushedSample{})) << "every branch has refused";
    EXPECT_EQ(S_FALSE, h.source->Push(PushedSample{}));
    EXPECT_EQ(3u, second->pin.Count());

    Stop();
    // The sinks must accept again before the new run, or the first sample would shut them off once
    // more. Their counts carry on from 1 and 3 to 2 and 4.
    h.sink->pin.receiveResult = S_OK;
    second->pin.receiveResult = S_OK;
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ(S_OK, h.source->Push(PushedSample{}));
    EXPECT_EQ(2u, h.sink->pin.Count());
    EXPECT_EQ(4u, second->pin.Count());
}

TEST_F(TeeTest, AFailingOutputFailsTheReceiveButTheOthersStillGetTheSample)
{
    ASSERT_EQ(S_OK, ConnectBoth());
    ASSERT_EQ(S_OK, Run());
    // The failing sink sits on Output1 and the healthy one on Output2, so the sample has to travel
    // on past the error.
    h.sink->pin.receiveResult = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, h.source->Push(PushedSample{}));
    EXPECT_EQ(1u, second->pin.Count());
    EXPECT_EQ(E_OUTOFMEMORY, h.source->Push(PushedSample{})) << "a failure is no refusal: it is tried again";
    EXPECT_EQ(2u, h.sink->pin.Count());
}

}  // namespace
