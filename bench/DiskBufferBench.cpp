// The disk buffer under a consumer that takes nothing for a while and then
// everything: 829,440-byte samples (720 x 576 YUY2), put as fast as the queue
// takes them while the output side is full, then all taken out.
//
//   BM_PlainWriteRead     the baseline: the same bytes written sequentially
//                         to one file in the same directory, then read back.
//   BM_SpillAndRestore    the queue with its default settings: MB/s of the
//                         whole put-then-take cycle, its ratio to the
//                         baseline, the upstream thread's PutSample time
//                         (median, 99th percentile), the most output buffers
//                         in use against maxMemory + maxReady + slots + 1,
//                         and the page files alive at the peak and the end.
//   BM_GraphSoak          a real graph, test video → disk buffer → slow sink
//                         paused until the source is done: hundreds of MB
//                         spilled, every frame checked against a run without
//                         the buffer, and no "cpf" file left afterwards.
//
// Files go to $TARN_BENCH_DIR, else the temp directory; TARN_BENCH_SAMPLES
// sets the samples of a cycle (default 300: 10 s at 30 frames a second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "TarnCapture/Capture/DiskBuffer.h"
#include "TarnCapture/Capture/DiskBufferQueue.h"
#include "TarnCapture/Catalogue.h"
#include "bench/BenchDir.h"
#include "platform/com/Com.h"
#include "platform/kit/Kit.h"
#include "platform/stock/SlowSink.h"
#include "platform/stock/StockFilters.h"
#include "platform/win32/Files.h"
#include "tests/support/PageFiles.h"

namespace {

// Measures a disk-backed sample queue against plain file I/O and one memory copy, then runs the
// whole filter in a graph and compares frame checksums with a run that lacks it. Each benchmark
// leaves its figures in the shared results object, and main prints them once all have run. The
// throughput benchmarks move the same number of bytes through the same scratch directory, so their
// MB/s can be divided by one another. One sample is 720 x 576 x 2 = 829,440 bytes, exactly 1,620
// blocks of 512.
constexpr LONG kSampleBytes = 829440;

// The values set here are what the summary shows for a benchmark that was filtered out on the
// command line or gave up early.
struct Results {
    double plainMBps = 0;
    double spillMBps = 0;
    double putMedianMicros = 0;
    double memcpyMedianMicros = 0;
    double putP99Micros = 0;
    LONG peakBuffersInUse = 0;
    LONG bufferLimit = 0;
    size_t peakPageFiles = 0;
    size_t pageFilesAtEnd = 0;
    double soakMB = 0;
    double soakMBps = 0;
    // -1 marks a soak that has not run, as 0 already means that every frame matched.
    long soakMismatches = -1;
    bool soakLeftFiles = false;
} results;

// atoi gives 0 for text that is no number, so such text falls back to 300, as does any count up to
// 20: "20" gives 300, "21" gives 21. A cycle therefore always has more samples than the 20 that
// BM_SpillAndRestore lets the queue keep in memory.
int SamplesPerCycle()
{
    const char* text = std::getenv("TARN_BENCH_SAMPLES");
    int n = text ? std::atoi(text) : 300;
    return n > 20 ? n : 300;
}

ComPtr<IMemAllocator> MakeAllocator(LONG buffers, LONG size)
{
    HRESULT hr = S_OK;
    CUnknown* made = CMemAllocator::CreateInstance(nullptr, &hr);
    ComPtr<IMemAllocator> allocator;
    // A new object starts without a reference; this query takes the first one, and the ComPtr owns
    // it.
    made->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf()));
    // The fields are buffer count, buffer size, alignment and prefix: buffers aligned to 512
    // bytes, with no prefix.
    ALLOCATOR_PROPERTIES request{buffers, size, 512, 0}, actual{};
    allocator->SetProperties(&request, &actual);
    // GetBuffer fails on an allocator that is not committed, so it is handed out ready for use.
    allocator->Commit();
    return allocator;
}

void BM_PlainWriteRead(benchmark::State& state)
{
    const int samples = SamplesPerCycle();
    // Filling the buffer touches its memory before the clock starts.
    std::vector<BYTE> buffer(kSampleBytes, 0x5A);
    const String path = tarntest::WidePath(BenchDir() / "plain.bin");
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Neither write-through nor unbuffered access is asked for, so the system's file cache
        // takes part in the baseline. Creating and deleting the file are inside the timed span as
        // well.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            state.SkipWithError("cannot create the baseline file");
            return;
        }
        DWORD done = 0;
        for (int i = 0; i < samples; ++i)
            WriteFile(file, buffer.data(), kSampleBytes, &done, nullptr);
        LARGE_INTEGER zero{};
        // The writes leave the file position at the end; without the rewind the reads would return
        // no data.
        SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
        for (int i = 0; i < samples; ++i)
            ReadFile(file, buffer.data(), kSampleBytes, &done, nullptr);
        CloseHandle(file);
        DeleteFileW(path.c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Each byte counts once although it is written and read: 300 samples are 248.8 MB, so a cycle
    // of 0.5 s gives about 498 MB/s. BM_SpillAndRestore counts the same way, which the ratio in
    // main relies on.
    results.plainMBps = static_cast<double>(samples) * kSampleBytes * state.iterations() / seconds / 1e6;
    state.counters["MBps"] = results.plainMBps;
}
BENCHMARK(BM_PlainWriteRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One thread plays both the upstream and the downstream side, so every put has to return without
// waiting for a take. The queue's own worker does the disk work meanwhile.
void BM_SpillAndRestore(benchmark::State& state)
{
    const int samples = SamplesPerCycle();
    DiskBufferQueue queue;
    if (FAILED(queue.Configure(tarntest::WidePath(BenchDir()), 20, 8, 5, 6, 1))) {
        state.SkipWithError("cannot configure the queue");
        return;
    }
    ComPtr<IMemAllocator> input = MakeAllocator(4, kSampleBytes);
    queue.SetInputAllocator(input.Get());
    ComPtr<IMemAllocator> output;
    queue.GetOutputAllocator(output.ReleaseAndGetAddressOf());
    ALLOCATOR_PROPERTIES own{};
    queue.GetAllocatorRequirements(&own);
    // The queue's own buffer requirement serves as the limit that the observed peak is printed
    // against.
    results.bufferLimit = own.cBuffers;
    // The upstream buffers are filled once: a put is then the queue's own
    // cost (copy, and the spill it may cause), not the test's.
    for (int b = 0; b < 4; ++b) {
        ComPtr<IMediaSample> s;
        input->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        std::memset(p, 0x40 + b, kSampleBytes);
    }
    std::vector<double> putMicros;
    double seconds = 0;
    double putSeconds = 0;
    // One cycle: the consumer takes nothing while every sample is put (all
    // past memory spills), then takes everything. false when a sample came
    // back wrong.
    auto cycle = [&](bool measured) {
        // The output allocator is committed before the queue starts, and at the end the queue is
        // stopped and emptied before the decommit, so that each cycle begins with an empty queue.
        output->Commit();
        queue.Start(nullptr);
        const auto start = std::chrono::steady_clock::now();
        bool right = true;
        for (int i = 0; i < samples; ++i) {
            ComPtr<IMediaSample> s;
            input->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
            BYTE* p = nullptr;
            s->GetPointer(&p);
            // The index in the first four bytes lets the take phase detect a lost, repeated or
            // reordered sample. The rest of the payload is not compared here; the graph soak does
            // that through checksums.
            std::memcpy(p, &i, sizeof i);
            s->SetActualDataLength(kSampleBytes);
            // Only PutSample lies between the two clock readings. Getting the buffer and stamping
            // it count towards the cycle's time but not towards the put times.
            const auto before = std::chrono::steady_clock::now();
            queue.PutSample(s.Get());
            if (measured)
                putMicros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
            // Peaks are read after each call, so a higher value that came and went in between is
            // not seen. The unmeasured first cycle contributes to them too.
            results.peakBuffersInUse = std::max(results.peakBuffersInUse, queue.GetOutputBuffersInUse());
            results.peakPageFiles = std::max(results.peakPageFiles, queue.GetLivePageFiles());
        }
        const auto putDone = std::chrono::steady_clock::now();
        for (int i = 0; i < samples && right; ++i) {
            ComPtr<IMediaSample> got = ComPtr<IMediaSample>::Adopt(queue.GetSample());
            BYTE* p = nullptr;
            // -1 matches no index, so a null sample or a failed GetPointer counts as wrong and
            // ends the loop.
            int stamp = -1;
            if (got && SUCCEEDED(got->GetPointer(&p)))
                std::memcpy(&stamp, p, sizeof stamp);
            right = stamp == i;
            results.peakBuffersInUse = std::max(results.peakBuffersInUse, queue.GetOutputBuffersInUse());
        }
        // The time is taken before the wait below, so deleting the last files is not charged to
        // the queue.
        if (measured) {
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            putSeconds += std::chrono::duration<double>(putDone - start).count();
        }
        // The worker may still be deleting the last drained file.
        for (int wait = 0; wait < 1000 && queue.GetLivePageFiles() != 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait lasts for at most 1,000 sleeps of a millisecond; files still alive after that
        // show up here, and the worst cycle is kept.
        results.pageFilesAtEnd = std::max(results.pageFilesAtEnd, queue.GetLivePageFiles());
        queue.Stop();
        queue.Clear();
        output->Decommit();
        return right;
    };
    // A first cycle touches the output buffers once, as any run after the
    // first finds them; it is not measured.
    if (!cycle(false)) {
        state.SkipWithError("a sample came back wrong");
        return;
    }
    for (auto _ : state) {
        if (!cycle(true)) {
            // Returning here skips the calculations below, so the summary shows zero for the put
            // times and the spill throughput.
            state.SkipWithError("a sample came back wrong");
            return;
        }
    }
    // Both figures are picked by position, which needs sorted times. Three cycles of 300 give 900
    // times: the median is element 450 and the 99th percentile element 891, with eight slower ones
    // above it.
    std::sort(putMicros.begin(), putMicros.end());
    results.putMedianMicros = putMicros[putMicros.size() / 2];
    results.putP99Micros = putMicros[putMicros.size() * 99 / 100];
    results.spillMBps = static_cast<double>(samples) * kSampleBytes * state.iterations() / seconds / 1e6;
    state.counters["MBps"] = results.spillMBps;
    // The average length of a whole put phase, including the stamping and any wait for an input
    // buffer.
    state.counters["put_phase_ms"] = putSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["put_median_us"] = results.putMedianMicros;
    state.counters["put_p99_us"] = results.putP99Micros;
    state.counters["peak_buffers"] = results.peakBuffersInUse;
    state.counters["buffer_limit"] = results.bufferLimit;
}
BENCHMARK(BM_SpillAndRestore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor of a put: one copy of a sample between buffers already touched.
void BM_MemcpySample(benchmark::State& state)
{
    std::vector<BYTE> from(kSampleBytes, 1), to(kSampleBytes, 2);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto before = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), kSampleBytes);
        // Makes the compiler treat the copy's target as used, so that it cannot drop the copy.
        benchmark::DoNotOptimize(to.data());
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    std::sort(micros.begin(), micros.end());
    results.memcpyMedianMicros = micros[micros.size() / 2];
    state.counters["median_us"] = results.memcpyMedianMicros;
}
BENCHMARK(BM_MemcpySample)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// One graph run; the frames' checksums in order.
std::vector<ULONGLONG> RunGraph(bool withBuffer, int frames, double* seconds)
{
    std::vector<ULONGLONG> checksums;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, sink, buffer;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(graph.ReleaseAndGetAddressOf()));
    CoCreateInstance(CLSID_TarnTestVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(source.ReleaseAndGetAddressOf()));
    CoCreateInstance(CLSID_TarnSlowSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()));
    // An empty list tells the caller that the graph could not be built; *seconds is then left as
    // it was.
    if (!graph || !source || !sink)
        return checksums;
    ComPtr<ITestVideoSource> video = source.As<ITestVideoSource>();
    ComPtr<ISlowSink> slow = sink.As<ISlowSink>();
    // 400,000 units of 100 ns are 40 ms a frame, or 25 frames a second.
    video->SetFormat(&MEDIASUBTYPE_YUY2, 720, 576, 400000);
    video->SetFrameLimit(frames);
    graph->AddFilter(source.Get(), u"source");
    graph->AddFilter(sink.Get(), u"sink");
    auto connect = [&](IBaseFilter* from, IBaseFilter* to, const char16_t* out, const char16_t* in) {
        ComPtr<IPin> o, i;
        from->FindPin(out, o.ReleaseAndGetAddressOf());
        to->FindPin(in, i.ReleaseAndGetAddressOf());
        // ConnectDirect puts no other filter in between, and the null type leaves the choice of
        // format to the two pins.
        graph->ConnectDirect(o.Get(), i.Get(), nullptr);
    };
    ComPtr<IDiskBufferFilter> control;
    if (withBuffer) {
        HRESULT hr = S_OK;
        CUnknown* made = CreateCatalogueObject(CLSID_DiskBuffer, nullptr, &hr);
        // The new object has no reference yet. Holding one across the query means that a failed
        // query destroys the object and a successful one leaves buffer as its only owner.
        made->NonDelegatingAddRef();
        made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(buffer.ReleaseAndGetAddressOf()));
        made->NonDelegatingRelease();
        control = buffer.As<IDiskBufferFilter>();
        // This must come before the connections, since Configure refuses once the input pin is
        // connected. The spill level of -1 selects 20 / 3 = 6, the documented default.
        control->Configure(tarntest::WidePath(BenchDir()), 20, 8, -1, 1, false);
        graph->AddFilter(buffer.Get(), u"disk buffer");
        connect(source.Get(), buffer.Get(), u"Output", u"input");
        connect(buffer.Get(), sink.Get(), u"output", u"Input");
        // Paused before the graph runs, so that the buffer has to absorb the clip from its first
        // frames.
        slow->SetPaused(TRUE);
    } else {
        connect(source.Get(), sink.Get(), u"Output", u"Input");
    }
    ComPtr<IMediaControl> media = graph.As<IMediaControl>();
    ComPtr<IMediaEvent> events = graph.As<IMediaEvent>();
    const auto start = std::chrono::steady_clock::now();
    media->Run();
    if (withBuffer) {
        LONGLONG delivered = 0;
        // The sink resumes only when the source has delivered every frame, or when the count can
        // no longer be read.
        while (video->GetDeliveredCount(&delivered) == S_OK && delivered < frames)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        slow->SetPaused(FALSE);
    }
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The limit of 120,000 ms applies to each wait for an event, not to the whole run. A timeout
    // ends the loop just as completion or an abort does. Parameters are freed for every event
    // because some carry allocated data.
    while (events->GetEvent(&code, &p1, &p2, 120000) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT)
            break;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The graph is stopped before the records are read, so the sink's count no longer changes
    // during the loop.
    media->Stop();
    LONGLONG count = 0;
    slow->GetReceivedCount(&count);
    for (LONGLONG i = 0; i < count; ++i) {
        SlowSinkRecord r{};
        slow->GetRecord(i, &r);
        checksums.push_back(r.checksum);
    }
    return checksums;
}

void BM_GraphSoak(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    double seconds = 0;
    // The buffered run overwrites this run's time, so only the buffered time is reported.
    const std::vector<ULONGLONG> reference = RunGraph(false, frames, &seconds);
    for (auto _ : state) {
        const std::vector<ULONGLONG> buffered = RunGraph(true, frames, &seconds);
        // Missing or surplus frames count as mismatches first: 398 against 400 starts at 2. The
        // common part is then compared by position, so one frame lost early also makes the later
        // ones differ.
        long mismatches = static_cast<long>(std::max(buffered.size(), reference.size()) - std::min(buffered.size(), reference.size()));
        for (size_t i = 0; i < std::min(buffered.size(), reference.size()); ++i)
            mismatches += buffered[i] != reference[i];
        results.soakMismatches = mismatches;
        state.SetIterationTime(seconds);
    }
    results.soakMB = static_cast<double>(frames) * kSampleBytes / 1e6;
    // The time includes the phase in which the sink was paused, so this is the rate of filling and
    // draining together. 400 frames are 331.8 MB.
    results.soakMBps = results.soakMB / seconds;
    // RunGraph has let go of its graph and filters by now, so a page file still found here has
    // outlived the run.
    results.soakLeftFiles = !tarntest::NoPageFilesIn(BenchDir());
    state.counters["MB"] = results.soakMB;
    state.counters["mismatches"] = static_cast<double>(results.soakMismatches);
    state.counters["cpf_left"] = results.soakLeftFiles ? 1 : 0;
}
BENCHMARK(BM_GraphSoak)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    // The soak creates its graph and filters through COM on this thread, so COM is initialised
    // before any benchmark runs and released after the last one.
    CoInitialize(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio is printed as 0 when the baseline did not run, which avoids a division by zero.
    std::printf("\nspill and restore: %.0f MB/s, plain write + read: %.0f MB/s, ratio %.2f (goal 0.8)\n",
                results.spillMBps, results.plainMBps, results.plainMBps > 0 ? results.spillMBps / results.plainMBps : 0.0);
    std::printf("upstream PutSample while spilling: median %.0f us, 99th percentile %.0f us (goal below 1000); "
                "one copy of a sample: median %.0f us\n",
                results.putMedianMicros, results.putP99Micros, results.memcpyMedianMicros);
    std::printf("output buffers in use at most %ld of %ld; page files alive at most %zu, at the end %zu\n",
                static_cast<long>(results.peakBuffersInUse), static_cast<long>(results.bufferLimit), results.peakPageFiles,
                results.pageFilesAtEnd);
    std::printf("graph soak: %.0f MB through the buffer at %.0f MB/s, %ld frames differ, page files left: %s\n",
                results.soakMB, results.soakMBps, results.soakMismatches, results.soakLeftFiles ? "yes" : "no");
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing, so cleaning up does not
    // change the exit status.
    std::filesystem::remove_all(BenchDir(), ec);
    CoUninitialize();
    return 0;
}
