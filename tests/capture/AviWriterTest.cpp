// The AVI writer object, its filter and its input pin: control interfaces,
// COM identity, the sample path and the IStream surface, driven through a
// stand-in multiplexer and read back from the files written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TarnCapture/Catalogue.h"
#include "TarnCapture/ITarnAviWriter.h"
#include "platform/kit/MediaType.h"
#include "tests/capture/AviWriterRig.h"
#include "tests/support/AviReader.h"

using namespace aviwritertest;
using avitest::MakeChunk;
using tarntest::AviFile;

namespace {

// 64 * 48 * 2 = 6144 payload bytes, one frame of the Yuy2Type(64, 48) input that the rigs connect,
// at two bytes a pixel.
constexpr size_t kFrameBytes = 64 * 48 * 2;

// The seed goes on to MakeChunk, so FramePayload with the same seed rebuilds the bytes that a
// chunk read back from the file must hold.
std::vector<BYTE> Frame(uint32_t seed) { return MakeChunk("00dc", kFrameBytes, seed); }
std::vector<uint8_t> FramePayload(uint32_t seed)
{
    // The first 8 bytes are the chunk header, a four-character id and a 32-bit size. The reader's
    // payload() leaves them out, so they are cut here too.
    std::vector<BYTE> chunk = Frame(seed);
    return std::vector<uint8_t>(chunk.begin() + 8, chunk.end());
}

AviFile Load(const std::filesystem::path& path)
{
    // Load is called once rig.Close() has finished the file. It uses EXPECT because the ASSERT
    // macros cannot be used in a function that returns a value; a failed load therefore still
    // returns an AviFile, and callers assert the number of chunks before they index into it.
    AviFile avi;
    std::string error;
    EXPECT_TRUE(avi.Load(path, &error)) << path << ": " << error;
    return avi;
}

// A writer made on its own, without any graph around it.
struct LoneWriter {
    // With no outer object the writer is its own identity. The query for IUnknown takes the one
    // reference this struct owns; `writer` is a plain pointer that lives only as long as that
    // reference.
    LoneWriter()
    {
        HRESULT hr = E_FAIL;
        writer = static_cast<TarnAviWriter*>(TarnAviWriter::CreateInstance(nullptr, &hr));
        EXPECT_EQ(hr, S_OK);
        writer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    }
    // Gives back the struct's only reference. Interface pointers declared after a LoneWriter in a
    // test are destroyed before it, so they let go while the writer still exists.
    ~LoneWriter() { identity->Release(); }
    // A copy would release the same reference a second time.
    LoneWriter(const LoneWriter&) = delete;
    LoneWriter& operator=(const LoneWriter&) = delete;
    TarnAviWriter* writer = nullptr;
    IUnknown* identity = nullptr;
};

// ---- Names, sizes, status ----------------------------------------------------------

struct NameCase {
    std::u16string given;
    HRESULT result;
    std::u16string current;  // what GetCurFile gives back (empty: null)
};

class SetFileNameTest : public ::testing::TestWithParam<NameCase> {};

// The name is read back whatever SetFileName returned, because a refused name can still replace
// the stored one, as the row with 261 characters shows.
TEST_P(SetFileNameTest, CutsTheExtensionAndChecksTheLength)
{
    const NameCase& c = GetParam();
    LoneWriter w;
    EXPECT_EQ(w.writer->SetFileName(c.given.c_str(), nullptr), c.result);
    // A non-null start value, so that a null afterwards proves GetCurFile wrote to the pointer.
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    ASSERT_EQ(w.writer->GetCurFile(&name, nullptr), S_OK);
    if (c.current.empty()) {
        EXPECT_EQ(name, nullptr);
    } else {
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name), c.current);
    }
    // The caller owns the returned string. CoTaskMemFree accepts null, so one call serves both
    // branches.
    CoTaskMemFree(name);
}

// Only the last dot of the last path component counts: "/data/v1.2/take" keeps its dot and
// "take.tar.avi" loses just ".avi". A name that is nothing but an extension becomes empty and is
// refused like the empty one. The length limit is inclusive: 260 characters pass, 261 do not.
const NameCase kNameCases[] = {
    {u"C:\\rec\\take.avi", S_OK, u"C:\\rec\\take"},
    {u"C:\\rec\\take", S_OK, u"C:\\rec\\take"},
    {u"/data/v1.2/take", S_OK, u"/data/v1.2/take"},
    {u"/data/take.tar.avi", S_OK, u"/data/take.tar"},
    {u"", E_INVALIDARG, u""},
    {u".avi", E_INVALIDARG, u""},
    {std::u16string(260, u'a'), S_OK, std::u16string(260, u'a')},
    // Too long: refused, and the long name is what the writer keeps.
    {std::u16string(261, u'a'), static_cast<HRESULT>(0x800700CE), std::u16string(261, u'a')},
};
INSTANTIATE_TEST_SUITE_P(Names, SetFileNameTest, ::testing::ValuesIn(kNameCases));

TEST(AviWriterControl, GetCurFileChecksItsPointerAndZeroesTheType)
{
    LoneWriter w;
    EXPECT_EQ(w.writer->GetCurFile(nullptr, nullptr), E_POINTER);
    AM_MEDIA_TYPE mt;
    // Filled with a non-zero pattern, so the zero fields checked below must have been written by
    // GetCurFile.
    std::memset(&mt, 0xAB, sizeof(mt));
    LPOLESTR name = nullptr;
    ASSERT_EQ(w.writer->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(name, nullptr);  // never named
    EXPECT_EQ(mt.majortype, GUID_NULL);
    EXPECT_EQ(mt.subtype, GUID_NULL);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(mt.pbFormat, nullptr);
    // A null name gives E_POINTER, whereas an empty one gives E_INVALIDARG in the table above.
    EXPECT_EQ(w.writer->SetFileName(nullptr, nullptr), E_POINTER);
}

// The minimum of 1500000000 is itself allowed and one byte less is not. The negative rows guard
// the signed comparison: read as unsigned, -1 would be a huge size and would pass.
TEST(AviWriterControl, SetMaxFileSizeRefusesLessThanTheMinimum)
{
    LoneWriter w;
    const struct {
        LONGLONG bytes;
        HRESULT result;
    } cases[] = {{1499999999, E_INVALIDARG}, {-1, E_INVALIDARG}, {0, E_INVALIDARG},
                 {LLONG_MIN, E_INVALIDARG}, {1500000000, S_OK},      {LLONG_MAX, S_OK}};
    for (const auto& c : cases)
        EXPECT_EQ(w.writer->SetMaxFileSize(c.bytes), c.result) << c.bytes;
}

TEST(AviWriterControl, GetStatusTakesNullPointers)
{
    LoneWriter w;
    EXPECT_EQ(w.writer->GetStatus(nullptr, nullptr), S_OK);
    // Starting from -1 shows that the zero was stored by GetStatus. Each pointer is optional on
    // its own, so either count can be asked for alone.
    LONGLONG received = -1;
    EXPECT_EQ(w.writer->GetStatus(&received, nullptr), S_OK);
    EXPECT_EQ(received, 0);
    LONGLONG written = -1;
    EXPECT_EQ(w.writer->GetStatus(nullptr, &written), S_OK);
    EXPECT_EQ(written, 0);
}

TEST(AviWriterControl, SetFileCallbackRefusesNullAndKeepsTheEarlierOne)
{
    tarntest::TempDir dir;
    // Declared outside the block because the callback belongs to the rig and goes away with it;
    // the names are copied out after Close and before the closing brace.
    std::vector<std::filesystem::path> names;
    {
        AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
        // The rig has already installed its callback. If the refused null cleared it, the list of
        // names would be empty at the end.
        EXPECT_EQ(rig.writer->SetFileCallback(nullptr), E_INVALIDARG);
        ASSERT_EQ(rig.Run(), S_OK);
        ASSERT_EQ(rig.Push(Frame(1), true), S_OK);
        rig.Close();
        names = rig.callback.Names();
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], dir / "take.avi");
}

// ---- COM identity ---------------------------------------------------------------------

TEST(AviWriterIdentity, OneObjectAnswersEveryInterface)
{
    LoneWriter w;
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(w.identity->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(unknown.Get(), w.identity);
    // COM requires that a query for IUnknown through any interface of an object gives the same
    // pointer, so each of these is asked for the way back.
    const IID* ids[] = {&IID_ITarnAviWriter, &IID_IFileSinkFilter, &IID_IBaseFilter, &IID_IMediaFilter,
                        &IID_IPersist,       &IID_IMediaPosition,  &IID_IMediaSeeking, &IID_ITarnGraphNotify};
    for (const IID* iid : ids) {
        IUnknown* p = nullptr;
        ASSERT_EQ(w.identity->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
        ComPtr<IUnknown> back;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(back.ReleaseAndGetAddressOf()));
        EXPECT_EQ(back.Get(), w.identity) << "every interface leads back to the one identity";
        // Both references must go before the count is taken. If a helper object behind one of the
        // interfaces kept its own reference to the writer, the count would stay above 2.
        back.Reset();
        p->Release();
        EXPECT_EQ(tarntest::RefCount(w.identity), 2u) << "the writer and `unknown` only";
    }
    // A failed query must also set the output to null, hence the non-null start value. IStream
    // belongs to the input pin, not to the filter, as the next test shows.
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(w.identity->QueryInterface(IID_IStream, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(w.writer->NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);

    ComPtr<IPersist> persist;
    w.identity->QueryInterface(IID_IPersist, reinterpret_cast<void**>(persist.ReleaseAndGetAddressOf()));
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarnAviWriter);
    // With these two released only the LoneWriter's own reference is left, so a count above 1
    // means that some call in this test leaked one.
    persist.Reset();
    unknown.Reset();
    // Everything handed out above was given back.
    EXPECT_EQ(tarntest::RefCount(w.identity), 1u);
}

TEST(AviWriterIdentity, SeekingIsMadeOnceAndThePinOffersIStream)
{
    LoneWriter w;
    ComPtr<IMediaSeeking> a, b;
    ASSERT_EQ(w.identity->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(a.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(w.identity->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(b.ReleaseAndGetAddressOf())),
              S_OK);
    // Both queries must reach the same seeking object; one made per query would give two different
    // pointers.
    EXPECT_EQ(a.Get(), b.Get());
    // Nothing upstream to seek.
    DWORD caps = 0;
    EXPECT_EQ(a->GetCapabilities(&caps), VFW_E_NOT_CONNECTED);

    IPin* pin = w.writer->Pin();
    ComPtr<IStream> stream;
    ASSERT_EQ(pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf())), S_OK);
    ComPtr<ISequentialStream> sequential;
    ASSERT_EQ(pin->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(sequential.ReleaseAndGetAddressOf())),
              S_OK);
    // IStream derives from ISequentialStream, so the cast makes the two pointers comparable;
    // equality shows that one object serves both.
    EXPECT_EQ(static_cast<ISequentialStream*>(stream.Get()), sequential.Get());
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Input");
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    // QueryPinInfo adds a reference to the filter it reports, and the caller must release it. The
    // pointer is still good for the comparison below because the LoneWriter keeps the filter
    // alive.
    info.pFilter->Release();
    ComPtr<IBaseFilter> filter;
    w.identity->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
    EXPECT_EQ(info.pFilter, filter.Get());
}

TEST(AviWriterIdentity, TheCatalogueMakesTheWriter)
{
    HRESULT hr = E_FAIL;
    CUnknown* object = CreateCatalogueObject(CLSID_TarnAviWriter, nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(object, nullptr);
    // Takes a first reference before any interface is asked for, so that releasing the queried
    // interface below does not destroy the object. The last NonDelegatingRelease does that.
    object->NonDelegatingAddRef();
    void* p = nullptr;
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_ITarnAviWriter, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    object->NonDelegatingRelease();
}

struct TypeCase {
    GUID major;
    GUID subtype;
    HRESULT result;
};

class AcceptedTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Exact values are compared because S_FALSE, the answer for a refused type, is itself a success
// code and would pass a SUCCEEDED check.
TEST_P(AcceptedTypeTest, OnlyAnAviStreamOrAnOpenType)
{
    LoneWriter w;
    CMediaType mt = tarntest::MakeMediaType(GetParam().major, GetParam().subtype);
    EXPECT_EQ(w.writer->Pin()->CheckMediaType(&mt), GetParam().result);
}

// An open subtype is accepted under the stream major type, and a fully open type is accepted too.
// An AVI subtype under an open major type is refused, so the subtype alone is not enough.
const TypeCase kTypeCases[] = {
    {MEDIATYPE_Stream, MEDIASUBTYPE_Avi, S_OK}, {MEDIATYPE_Stream, GUID_NULL, S_OK},
    {GUID_NULL, GUID_NULL, S_OK},               {MEDIATYPE_Video, GUID_NULL, S_FALSE},
    {MEDIATYPE_Video, MEDIASUBTYPE_Avi, S_FALSE}, {MEDIATYPE_Stream, MEDIASUBTYPE_PCM, S_FALSE},
    {GUID_NULL, MEDIASUBTYPE_Avi, S_FALSE},
};
INSTANTIATE_TEST_SUITE_P(Types, AcceptedTypeTest, ::testing::ValuesIn(kTypeCases));

// ---- Opening and the sample path ---------------------------------------------------

TEST(AviWriterOpen, AnUnconnectedPinOpensAFileWithNoStreams)
{
    tarntest::TempDir dir;
    // The empty list gives the multiplexer no inputs, and the last argument leaves the writer's
    // pin unconnected. OpenFile is therefore called directly.
    AviWriterRig rig(dir / "take.avi", {}, INTERLEAVE_CAPTURE, 0, false);
    EXPECT_EQ(rig.writer->OpenFile(), S_OK);
    EXPECT_TRUE(rig.writer->IsOpen());
    EXPECT_TRUE(std::filesystem::exists(dir / "take.avi"));
    EXPECT_EQ(rig.writer->FileForTesting().streamCount(), 0u);
    rig.Close();
    EXPECT_TRUE(rig.callback.Names().empty()) << "a file without chunks is not reported";
}

TEST(AviWriterOpen, AWriterWithoutANameOpensNothing)
{
    LoneWriter w;
    EXPECT_EQ(w.writer->OpenFile(), E_INVALIDARG);
    EXPECT_FALSE(w.writer->IsOpen());
}

// The parent directory is missing, so the first attempts fail. Once it exists, the next Run passes
// through pause again and opens the file under the name set at the start.
TEST(AviWriterOpen, AFileThatCannotBeCreatedIsTriedAgainAtTheNextPause)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "missing" / "take.avi", {avitest::Yuy2Type(64, 48)});
    HRESULT hr = rig.writer->OpenFile();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    // Only the facility is checked: the error has to come from the system, but its exact code is
    // left open.
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
    EXPECT_FALSE(rig.writer->IsOpen());
    // The graph runs all the same; chunks go nowhere.
    ASSERT_EQ(rig.Run(), S_OK);
    // The sample is accepted although no file is open, so a failed open does not break the flow of
    // samples.
    EXPECT_EQ(rig.Push(Frame(0), true), S_OK);
    ASSERT_EQ(rig.Stop(), S_OK);
    std::filesystem::create_directory(dir / "missing");
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_TRUE(rig.writer->IsOpen());
    EXPECT_EQ(rig.writer->FileForTesting().streamCount(), 1u);
    ASSERT_EQ(rig.Push(Frame(1), true), S_OK);
    rig.Close();
    AviFile avi = Load(dir / "missing" / "take.avi");
    ASSERT_EQ(avi.chunks.size(), 1u);
    // The single chunk is Frame(1). Frame(0), pushed while no file was open, was dropped and not
    // kept for later.
    EXPECT_EQ(avi.payload(avi.chunks[0]), FramePayload(1));
}

TEST(AviWriterOpen, StopAndRunAgainContinueTheSameFile)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(rig.Push(Frame(i), true), S_OK);
    // Stop leaves the file open; rig.Close() is what finishes it. Frames 0 to 2 before the stop
    // and 3 to 4 after it must end up in one file, in that order.
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_TRUE(rig.writer->IsOpen());
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    for (uint32_t i = 3; i < 5; ++i)
        ASSERT_EQ(rig.Push(Frame(i), true), S_OK);
    rig.Close();
    // A second file would have been given this name.
    EXPECT_FALSE(std::filesystem::exists(dir / "take-01.avi"));
    AviFile avi = Load(dir / "take.avi");
    ASSERT_EQ(avi.chunks.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(avi.payload(avi.chunks[i]), FramePayload(i)) << i;
    EXPECT_EQ(avi.main.totalFrames, 5u);
    ASSERT_EQ(rig.callback.Names().size(), 1u);
}

TEST(AviWriterOpen, StreamsComeFromTheConnectedMultiplexerInputsInOrder)
{
    tarntest::TempDir dir;
    // Three inputs, the last left unconnected.
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48), avitest::PcmType()}, INTERLEAVE_CAPTURE, 1);
    ASSERT_EQ(rig.Pause(), S_OK);
    const TarnAviWriterThread& file = rig.writer->FileForTesting();
    ASSERT_EQ(file.streamCount(), 2u);
    // The order matters because chunk ids carry the stream number: the first connected input is
    // stream 0, with ids such as "00dc", and the second is stream 1, with ids such as "01wb".
    EXPECT_EQ(file.stream(0).header.type, MAKEFOURCC('v', 'i', 'd', 's'));
    EXPECT_EQ(file.stream(1).header.type, MAKEFOURCC('a', 'u', 'd', 's'));
}

struct ClassCase {
    const char* id;
    bool written;
};

class ChunkClassTest : public ::testing::TestWithParam<ClassCase> {};

// Given a one-stream file, a sample holding a chunk of this id is written
// only when it names stream 0; bytesReceived counts it either way.
TEST_P(ChunkClassTest, OnlyChunksOfKnownStreamsAreWritten)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_EQ(rig.Push(MakeChunk(GetParam().id, 100), true), S_OK);
    LONGLONG received = 0, written = 0;
    rig.writer->GetStatus(&received, &written);
    // 100 payload bytes and the 8-byte header make 108. The written count is already up to date
    // here, before the file is closed.
    EXPECT_EQ(received, 108);
    EXPECT_EQ(written, GetParam().written ? 108 : 0);
    rig.Close();
    EXPECT_EQ(Load(dir / "take.avi").chunks.size(), GetParam().written ? 1u : 0u);
}

// A stream chunk needs two decimal digits below the stream count and then a known two-character
// code. With one stream "01wb" is out of range, "0adc" has a letter among its digits and "00xx"
// ends in an unknown code. Index and list ids are not written as chunks either.
const ClassCase kClassCases[] = {
    {"00dc", true}, {"00db", true}, {"00wb", true}, {"00__", true}, {"01wb", false}, {"01dc", false},
    {"idx1", false}, {"ix00", false}, {"RIFF", false}, {"LIST", false}, {"0adc", false}, {"00xx", false},
};
INSTANTIATE_TEST_SUITE_P(Ids, ChunkClassTest, ::testing::ValuesIn(kClassCases));

TEST(AviWriterSamples, TheClassOfAnIdFollowsItsBytes)
{
    // Calls the classifier directly with a stream count, which allows cases that the one-stream
    // files above cannot reach.
    auto of = [](const char* id, DWORD streams) { return ChunkClass::Of(reinterpret_cast<const BYTE*>(id), streams); };
    EXPECT_EQ(of("ix01", 2).kind, ChunkClass::Index);
    EXPECT_EQ(of("idx1", 0).kind, ChunkClass::Index);
    EXPECT_EQ(of("RIFF", 2).kind, ChunkClass::RiffHeader);
    // The digits are read as a decimal number and must be less than the stream count: "12wb" is
    // stream 12 when there are 13 streams, and Other when there are 12. Index ids are recognised
    // even with no streams, and case matters, so "riff" is Other.
    EXPECT_EQ(of("12wb", 13).kind, ChunkClass::Stream);
    EXPECT_EQ(of("12wb", 13).stream, 12u);
    EXPECT_EQ(of("12wb", 12).kind, ChunkClass::Other);
    EXPECT_EQ(of("riff", 2).kind, ChunkClass::Other);
}

struct KeyCase {
    bool dv;
    bool sync;
    // The flags expected in the file's index entry; 0x10 is the key-frame bit.
    uint32_t flags;
};

class KeyMarkTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyMarkTest, ASyncPointOrADvStreamMarksTheChunk)
{
    tarntest::TempDir dir;
    const KeyCase& c = GetParam();
    AviWriterRig rig(dir / "take.avi", {c.dv ? avitest::DvVideoType() : avitest::Yuy2Type(64, 48)});
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_EQ(rig.Push(MakeChunk("00dc", 1000), c.sync), S_OK);
    rig.Close();
    AviFile avi = Load(dir / "take.avi");
    ASSERT_EQ(avi.index.size(), 1u);
    EXPECT_EQ(avi.index[0].flags, c.flags);
}

// Only a chunk that is neither a sync point nor from a DV stream goes unmarked. For DV the
// sample's own sync flag makes no difference, since each DV frame can be decoded by itself.
const KeyCase kKeyCases[] = {
    {false, true, 0x10}, {false, false, 0}, {true, false, 0x10}, {true, true, 0x10}};
INSTANTIATE_TEST_SUITE_P(Marks, KeyMarkTest, ::testing::ValuesIn(kKeyCases));

TEST(AviWriterSamples, InTwoStreamFilesTheSampleMarkTravelsThroughTheQueue)
{
    tarntest::TempDir dir;
    // With two streams, chunks wait in a queue before they are written, so the sync mark has to be
    // stored with each chunk. Frame(0) is marked and Frame(1) is not; a mark taken from the wrong
    // sample would change the flags checked below.
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48), avitest::PcmType()});
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_EQ(rig.Push(Frame(0), true), S_OK);
    ASSERT_EQ(rig.Push(Frame(1), false), S_OK);
    ASSERT_EQ(rig.Push(MakeChunk("01wb", 19200), true), S_OK);
    rig.Close();
    AviFile avi = Load(dir / "take.avi");
    ASSERT_EQ(avi.index.size(), 3u);
    EXPECT_EQ(avi.index[0].id, "00dc");
    EXPECT_EQ(avi.index[0].flags, 0x10u);
    EXPECT_EQ(avi.index[1].flags, 0u);
}

TEST(AviWriterSamples, ASampleWhoseChunkRunsPastItsBufferIsDropped)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    // The buffer size is settled when pins connect, so it must be set before ReconnectWriter;
    // changed later, it would not affect the buffers in use.
    rig.mux->output.bufferSize = 4096;
    ASSERT_EQ(rig.ReconnectWriter(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    // Actual length + 8 is 4 bytes more than the buffer holds.
    ASSERT_EQ(rig.Push(MakeChunk("00dc", 4092), true, 4092), S_OK);
    // Exactly the buffer: taken.
    ASSERT_EQ(rig.Push(MakeChunk("00dc", 4088), true, 4088), S_OK);
    LONGLONG received = 0, written = 0;
    rig.writer->GetStatus(&received, &written);
    // Both samples count as received, 4100 + 4096 = 8196 bytes, but only the one that fits counts
    // as written.
    EXPECT_EQ(received, 4100 + 4096);
    EXPECT_EQ(written, 4096);
    rig.Close();
    AviFile avi = Load(dir / "take.avi");
    ASSERT_EQ(avi.chunks.size(), 1u);
    EXPECT_EQ(avi.chunks[0].size, 4088u);
}

// The size field must match the actual length (or the actual length less
// the header, for a multiplexer that counts it); anything else would leave
// the movi list unreadable.
TEST(AviWriterSamples, TheChunkSizeFieldMustAgreeWithTheSample)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    ASSERT_EQ(rig.Run(), S_OK);
    // The size field of this chunk says 200, and with its header it is 208 bytes long. The same
    // bytes are pushed four times and only the actual length changes.
    std::vector<BYTE> chunk = MakeChunk("00dc", 200, 7);
    ASSERT_EQ(rig.Push(chunk, true, 200), S_OK);  // payload length
    ASSERT_EQ(rig.Push(chunk, true, 208), S_OK);  // header counted
    // Neither 150 nor 150 - 8 = 142 equals the 200 in the size field. The sample is left out of
    // the file, but Push still reports success.
    ASSERT_EQ(rig.Push(chunk, true, 150), S_OK);  // disagrees: dropped
    ASSERT_EQ(rig.Push(chunk, true, 0), S_OK);    // disagrees: dropped
    rig.Close();
    AviFile avi = Load(dir / "take.avi");
    ASSERT_EQ(avi.chunks.size(), 2u);
    for (const auto& c : avi.chunks) {
        // Both accepted forms must give the same chunk: in the sample pushed with 208, the header
        // must not be counted as payload.
        EXPECT_EQ(c.size, 200u);
        EXPECT_EQ(avi.payload(c), std::vector<uint8_t>(chunk.begin() + 8, chunk.end()));
    }
}

TEST(AviWriterSamples, EndOfStreamCompletesWhenRunningOrAtTheNextRun)
{
    tarntest::TempDir dir;
    AviWriterRig rig(dir / "take.avi", {avitest::Yuy2Type(64, 48)});
    ASSERT_EQ(rig.Pause(), S_OK);
    // While paused the end of stream is accepted but only remembered; the event is sent by the Run
    // that follows.
    EXPECT_EQ(rig.WriterPin()->EndOfStream(), S_OK);
    EXPECT_EQ(rig.graph.CountEvents(EC_COMPLETE), 0);
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_EQ(rig.graph.CountEvents(EC_COMPLETE), 1);
    EXPECT_EQ(rig.WriterPin()->EndOfStream(), S_OK);
    EXPECT_EQ(rig.graph.CountEvents(EC_COMPLETE), 1) << "once per run";
    // Stopping ends the run, so the next one can report completion again and the count rises to 2.
    ASSERT_EQ(rig.Stop(), S_OK);
    // Just a result other than S_OK is required here; the test does not fix which one.
    EXPECT_NE(rig.WriterPin()->EndOfStream(), S_OK) << "stopped";
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_EQ(rig.WriterPin()->EndOfStream(), S_OK);
    EXPECT_EQ(rig.graph.CountEvents(EC_COMPLETE), 2);
    // The event list is read directly below, so the graph's mutex is held while doing so.
    std::lock_guard<std::mutex> lock(rig.graph.mutex);
    // The second parameter of EC_COMPLETE is the filter that finished, here the writer's own
    // IBaseFilter pointer.
    EXPECT_EQ(rig.graph.events.back().param2, reinterpret_cast<LONG_PTR>(rig.filter.Get()));
}

TEST(AviWriterSamples, TheStreamingCallsAnswerAsARendererDoes)
{
    LoneWriter w;
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(w.writer->Pin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.ReleaseAndGetAddressOf())),
              S_OK);
    // S_FALSE tells the upstream filter that Receive will not block.
    EXPECT_EQ(input->ReceiveCanBlock(), S_FALSE);
    EXPECT_EQ(input->Receive(nullptr), E_POINTER);
    EXPECT_EQ(w.writer->Pin()->NewSegment(0, 100, 1.0), S_OK);
}

// ---- IStream surface ---------------------------------------------------------------

TEST(AviWriterStream, SeekMovesOnlyForSetAndReportsThePosition)
{
    LoneWriter w;
    ComPtr<IStream> stream;
    w.writer->Pin()->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf()));
    LARGE_INTEGER move;
    ULARGE_INTEGER now;
    move.QuadPart = 100;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &now), S_OK);
    EXPECT_EQ(now.QuadPart, 100u);
    // A move of 50 from the current position would give 150 if it were honoured. The call succeeds
    // but the position stays at 100.
    move.QuadPart = 50;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_CUR, &now), S_OK);
    EXPECT_EQ(now.QuadPart, 100u);
    // The pointer for the new position is optional.
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, nullptr), S_OK);
    // Asks the writer itself, past the IStream interface, and shows that the seek from the end
    // moved nothing either.
    EXPECT_EQ(w.writer->SeekStream(0, STREAM_SEEK_CUR), 100);
}

TEST(AviWriterStream, WriteReportsTheCountAndTheRestIsNotImplemented)
{
    LoneWriter w;
    ComPtr<IStream> stream;
    w.writer->Pin()->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf()));
    BYTE bytes[16] = {};
    ULONG count = 12345;
    // This writer has no name and no open file, yet Write accepts the bytes and reports the full
    // count.
    EXPECT_EQ(stream->Write(bytes, sizeof(bytes), &count), S_OK);
    EXPECT_EQ(count, sizeof(bytes));
    EXPECT_EQ(stream->Write(bytes, sizeof(bytes), nullptr), S_OK);
    // A null buffer is an error only when there are bytes to write. The count is set to 0 on that
    // failure, and a length of 0 with a null buffer succeeds.
    EXPECT_EQ(stream->Write(nullptr, 4, &count), E_POINTER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream->Write(nullptr, 0, &count), S_OK);
    count = 99;
    // Read succeeds and delivers nothing, so a caller must look at the count and not just at the
    // result.
    EXPECT_EQ(stream->Read(bytes, sizeof(bytes), &count), S_OK);
    EXPECT_EQ(count, 0u);
    ULARGE_INTEGER size{};
    EXPECT_EQ(stream->SetSize(size), E_NOTIMPL);
    // The null target does not matter: E_NOTIMPL is the answer whatever the arguments are.
    EXPECT_EQ(stream->CopyTo(nullptr, size, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(stream->Commit(0), E_NOTIMPL);
    EXPECT_EQ(stream->Revert(), E_NOTIMPL);
    EXPECT_EQ(stream->LockRegion(size, size, 0), E_NOTIMPL);
    EXPECT_EQ(stream->UnlockRegion(size, size, 0), E_NOTIMPL);
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, 0), E_NOTIMPL);
    // Clone fails but must still set its output to null, so the pointer starts as something else.
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
}

}  // namespace
