// The AVI writer in a real graph: the stock test video and audio sources →
// the stock AVI multiplexer → TarnAviWriter, on the platform's graph manager
// and threads. The same material recorded through the sample path (capture
// interleaving) and the byte-stream path (full interleaving) must give the
// same chunks per stream, and both files must play.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TarnCapture/Catalogue.h"
#include "TarnCapture/ITarnAviWriter.h"
#include "platform/com/Com.h"
#include "platform/dshow/DShow.h"
#include "platform/stock/AviMux.h"
#include "platform/stock/StockFilters.h"
#include "tests/capture/AviWriterRig.h"
#include "tests/support/AviReader.h"
#include "tests/support/TestSupport.h"

using namespace aviwritertest;

namespace {

// Records the same generated material through a real filter graph under different multiplexer
// modes, then judges the files left on disk. Each call to Record builds its own graph, runs it to
// completion, tears it down and only then returns the file names reported to the callback, because
// the writer finishes its file on release. The tests read those files back with the project's AVI
// reader, then with ffprobe, so structure and playability are checked separately. The frame limit
// also sets the audio length, which keeps both streams equally long.
constexpr LONGLONG kFrames = 50;  // 2 s at 25 frames a second

// completion stays 0 when Record gives up early, which differs from EC_COMPLETE, so the callers'
// checks fail.
struct Recording {
    std::vector<std::filesystem::path> finished;
    LONG completion = 0;
};

// A failed creation is noted as a non-fatal failure and yields a null pointer, so the caller has
// to test the result before using it.
template <typename T>
ComPtr<T> Create(REFCLSID clsid)
{
    ComPtr<T> p;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<T>::value(),
                                     reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())));
    return p;
}

// Joins two pins found by name and returns the first failure. ConnectDirect puts no converter in
// between, so the graph holds only the filters added by hand.
HRESULT Connect(IGraphBuilder* graph, IBaseFilter* from, const char16_t* out, IBaseFilter* to, const char16_t* in)
{
    ComPtr<IPin> o, i;
    HRESULT hr = from->FindPin(out, o.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    hr = to->FindPin(in, i.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        return hr;
    return graph->ConnectDirect(o.Get(), i.Get(), nullptr);
}

// Records test video (and audio unless frames only) into path.
Recording Record(const std::filesystem::path& path, InterleavingMode mode, bool withAudio = true)
{
    Recording result;
    // Declared outside the inner block so that it outlives the writer, which still reports to it
    // while the block's locals are being released.
    RecordingCallback callback;
    {
        ComPtr<IGraphBuilder> graph = Create<IGraphBuilder>(CLSID_FilterGraph);
        ComPtr<IBaseFilter> video = Create<IBaseFilter>(CLSID_TarnTestVideoSource);
        ComPtr<IBaseFilter> audio = Create<IBaseFilter>(CLSID_TarnTestAudioSource);
        ComPtr<IBaseFilter> mux = Create<IBaseFilter>(CLSID_AviDest);
        if (!graph || !video || !audio || !mux)
            return result;
        HRESULT hr = S_OK;
        CUnknown* object = CreateCatalogueObject(CLSID_TarnAviWriter, nullptr, &hr);
        EXPECT_EQ(hr, S_OK);
        // This temporary reference keeps the object alive during the query. Once it is dropped,
        // the writer pointer holds the object.
        object->NonDelegatingAddRef();
        ComPtr<IBaseFilter> writer;
        object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
        object->NonDelegatingRelease();

        ComPtr<IFileSinkFilter> sink = writer.As<IFileSinkFilter>();
        EXPECT_EQ(sink->SetFileName(path.u16string().c_str(), nullptr), S_OK);
        EXPECT_EQ(writer.As<ITarnGraphNotify>()->SetFileCallback(&callback), S_OK);
        ComPtr<ITestVideoSource> v = video.As<ITestVideoSource>();
        EXPECT_EQ(v->SetFormat(&MEDIASUBTYPE_YUY2, 64, 48, 400000), S_OK);
        EXPECT_EQ(v->SetFrameLimit(kFrames), S_OK);
        ComPtr<ITestAudioSource> a = audio.As<ITestAudioSource>();
        EXPECT_EQ(a->SetFormat(48000, 2, 16), S_OK);
        // Limits are in 100 ns units: 50 frames * 400000 = 20000000, which is 2 s.
        EXPECT_EQ(a->SetDurationLimit(kFrames * 400000), S_OK);
        EXPECT_EQ(mux.As<IConfigInterleaving>()->put_Mode(mode), S_OK);

        EXPECT_EQ(graph->AddFilter(video.Get(), u"video"), S_OK);
        // Without audio the source is still created and set up, but it never joins the graph and
        // the multiplexer's second input stays unconnected.
        if (withAudio) {
            EXPECT_EQ(graph->AddFilter(audio.Get(), u"audio"), S_OK);
        }
        EXPECT_EQ(graph->AddFilter(mux.Get(), u"mux"), S_OK);
        EXPECT_EQ(graph->AddFilter(writer.Get(), u"writer"), S_OK);
        EXPECT_EQ(Connect(graph.Get(), video.Get(), u"Output", mux.Get(), u"Input 01"), S_OK);
        if (withAudio) {
            EXPECT_EQ(Connect(graph.Get(), audio.Get(), u"Output", mux.Get(), u"Input 02"), S_OK);
        }
        EXPECT_EQ(Connect(graph.Get(), mux.Get(), u"AVI Out", writer.Get(), u"Input"), S_OK);

        ComPtr<IMediaControl> control = graph.As<IMediaControl>();
        ComPtr<IMediaEvent> events = graph.As<IMediaEvent>();
        EXPECT_EQ(control->Run(), S_OK);
        EXPECT_EQ(events->WaitForCompletion(20000, &result.completion), S_OK);
        EXPECT_EQ(control->Stop(), S_OK);
        EXPECT_TRUE(callback.Names().empty()) << "stopping leaves the recording open";
        // Releasing the graph and the writer ends the recording.
    }
    // Read only after the block has closed. The graph was declared first, so it is released last,
    // and its references to the filters go with it.
    result.finished = callback.Names();
    return result;
}

class AviWriterGraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running.
        if (!tarntest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffprobe not installed";
    }
    tarntest::TempDir dir;
};

TEST_F(AviWriterGraphTest, SamplePathAndByteStreamPathGiveTheSameChunks)
{
    const std::filesystem::path samples = dir / "capture.avi", bytes = dir / "full.avi";
    Recording a = Record(samples, INTERLEAVE_CAPTURE);
    Recording b = Record(bytes, INTERLEAVE_FULL);
    EXPECT_EQ(a.completion, EC_COMPLETE);
    EXPECT_EQ(b.completion, EC_COMPLETE);
    EXPECT_EQ(a.finished, std::vector<std::filesystem::path>{samples});
    EXPECT_EQ(b.finished, std::vector<std::filesystem::path>{bytes});

    tarntest::AviFile x, y;
    std::string error;
    ASSERT_TRUE(x.Load(samples, &error)) << error;
    ASSERT_TRUE(y.Load(bytes, &error)) << error;
    ASSERT_EQ(x.streams.size(), 2u);
    ASSERT_EQ(y.streams.size(), 2u);
    // Compared stream by stream, since the two modes may interleave video and audio differently
    // within the file.
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        std::vector<std::vector<uint8_t>> px = Payloads(x, s), py = Payloads(y, s);
        EXPECT_EQ(px.size(), py.size());
        // A plain truth check keeps a mismatch from printing whole frames.
        EXPECT_TRUE(px == py) << "the same payloads in the same order";
    }
    EXPECT_EQ(Payloads(x, 0).size(), static_cast<size_t>(kFrames));
    // Key marks: from the sync points on the sample path, from the standard
    // index chunks (found by their positions) on the byte-stream path.
    for (const tarntest::AviFile* f : {&x, &y}) {
        size_t marked = 0;
        // 0x10 is the AVI index's key frame flag. Uncompressed frames each stand alone, so all 50
        // must carry it.
        for (const auto& e : f->index)
            marked += e.id == "00db" && e.flags == 0x10u;
        EXPECT_EQ(marked, static_cast<size_t>(kFrames)) << (f == &x ? "capture" : "full");
    }
    size_t audioBytes = 0;
    for (const auto& p : Payloads(x, 1))
        audioBytes += p.size();
    // 20000000 / 10000000.0 = 2 s, times 192000 bytes a second (48000 samples * 2 channels * 2
    // bytes) = 384000 bytes.
    EXPECT_EQ(audioBytes, static_cast<size_t>(kFrames * 400000 / 10000000.0 * 192000));

    for (const auto& path : {samples, bytes}) {
        Probed p = Probe(path);
        EXPECT_EQ(p.status, 0) << p.output;
        ASSERT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.output;
        EXPECT_EQ(p.frames[0], kFrames) << path;
        std::string decode;
        // Decodes the whole file and discards the result. Only errors are printed, and 2>&1 brings
        // them into the captured text, so an empty string means none were reported.
        tarntest::RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1", &decode);
        EXPECT_EQ(decode, "") << path;
    }
}

TEST_F(AviWriterGraphTest, AVideoOnlyRecordingIsWrittenAtOnceWithKeyFrames)
{
    const std::filesystem::path path = dir / "video.avi";
    Recording r = Record(path, INTERLEAVE_CAPTURE, false);
    EXPECT_EQ(r.completion, EC_COMPLETE);
    tarntest::AviFile avi;
    std::string error;
    ASSERT_TRUE(avi.Load(path, &error)) << error;
    // Counts the entries of the whole index, so an entry for any other stream would fail here too.
    ASSERT_EQ(avi.index.size(), static_cast<size_t>(kFrames));
    for (const auto& e : avi.index)
        EXPECT_EQ(e.flags, 0x10u);
    Probed p = Probe(path);
    // One frame count means one stream, and the assertion guards the access to element 0 below.
    ASSERT_EQ(p.frames.size(), 1u) << p.output;
    EXPECT_EQ(p.frames[0], kFrames);
}

}  // namespace
