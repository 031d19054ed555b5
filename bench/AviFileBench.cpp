// Throughput of the AVI file object into a file on the local disk, against a
// plain sequential write of the same bytes with the same write-through flag,
// and the delivering thread's cost per chunk against one memcpy of it.
//
// 25 fps PAL YUY2 video (829,448-byte chunks) with 48 kHz stereo PCM
// (7,688-byte chunks, 0.04 s each) interleaved. The summary at the end gives
// the two ratios. Files go to $TARN_BENCH_DIR, else the temp directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "TarnCapture/Capture/TarnAviWriterThread.h"
#include "bench/BenchDir.h"
#include "platform/dshow/Guids.h"
#include "platform/win32/Files.h"

namespace {

constexpr DWORD kVideoChunk = 829448;  // 720 x 576 x 2 + 8
constexpr DWORD kAudioChunk = 7688;    // 7,680 bytes of 192,000 a second + 8
constexpr int kFramesPerFile = 120;    // 4.8 s, about 100 MB
// AVI creation flags: read/write, share read, always create, write-through.
constexpr DWORD kAccess = 0xC0000000;
constexpr DWORD kAttributes = 0x80002080;

struct Results {
    double aviMBps = 0;
    double plainMBps = 0;  // of the run just before
    double interleavedRatio = 0;
    double singleMBps = 0;
    double singleRatio = 0;
    double deliverMicros = 0;
    double queueMicros = 0;
    double memcpyMicros = 0;
    double memcpyBlocksMicros = 0;
} results;

class NullOwner final : public IAviFileOwner {
public:
    void OnFileError() override { ++errors; }
    int errors = 0;
} owner;

String FilePath(const char* name) { return String((BenchDir() / name).u16string()); }

std::vector<BYTE> Chunk(const char* id, DWORD length)
{
    std::vector<BYTE> chunk(length);
    std::memcpy(chunk.data(), id, 4);
    DWORD size = length - 8;
    std::memcpy(chunk.data() + 4, &size, 4);
    for (DWORD i = 8; i < length; ++i)
        chunk[i] = static_cast<BYTE>(i * 13);
    return chunk;
}

const std::vector<BYTE>& Video()
{
    static const std::vector<BYTE> chunk = Chunk("00dc", kVideoChunk);
    return chunk;
}

const std::vector<BYTE>& Audio()
{
    static const std::vector<BYTE> chunk = Chunk("01wb", kAudioChunk);
    return chunk;
}

struct Types {
    VIDEOINFOHEADER video{};
    WAVEFORMATEX wave{};
    AM_MEDIA_TYPE videoType{};
    AM_MEDIA_TYPE audioType{};
    Types()
    {
        video.AvgTimePerFrame = 400000;
        video.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        video.bmiHeader.biWidth = 720;
        video.bmiHeader.biHeight = 576;
        video.bmiHeader.biPlanes = 1;
        video.bmiHeader.biBitCount = 16;
        video.bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
        video.bmiHeader.biSizeImage = kVideoChunk - 8;
        videoType.majortype = MEDIATYPE_Video;
        videoType.subtype = MEDIASUBTYPE_YUY2;
        videoType.formattype = FORMAT_VideoInfo;
        videoType.cbFormat = sizeof(video);
        videoType.pbFormat = reinterpret_cast<BYTE*>(&video);
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = 2;
        wave.nSamplesPerSec = 48000;
        wave.nBlockAlign = 4;
        wave.nAvgBytesPerSec = 192000;
        wave.wBitsPerSample = 16;
        audioType.majortype = MEDIATYPE_Audio;
        audioType.subtype = MEDIASUBTYPE_PCM;
        audioType.formattype = FORMAT_WaveFormatEx;
        audioType.cbFormat = sizeof(wave);
        audioType.pbFormat = reinterpret_cast<BYTE*>(&wave);
    }
};

const Types& MediaTypes()
{
    static const Types types;
    return types;
}

void OpenFile(TarnAviWriterThread& file, const char* name, bool withAudio)
{
    file.Open(FilePath(name), &owner);
    file.ResetMainHeader();
    file.AddStream(MediaTypes().videoType, nullptr);
    if (withAudio)
        file.AddStream(MediaTypes().audioType, nullptr);
    file.PrepareHeaderSpace();
    file.StartWriter();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuMicros()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

const uint64_t kInterleavedBytes = static_cast<uint64_t>(kFramesPerFile) * (kVideoChunk + kAudioChunk);
const uint64_t kSingleBytes = static_cast<uint64_t>(kFramesPerFile) * kVideoChunk;

// The bytes of a file: the reserve, the chunks, the index, sector padding.
uint64_t FileBytes(uint64_t chunkBytes, uint64_t chunks) { return (2048 + chunkBytes + 16 * chunks + 8 + 511) / 512 * 512; }

// The same number of bytes written sequentially from memory already touched,
// in runs of the cache's block size, with the same flags.
double PlainWriteSeconds(uint64_t total)
{
    static std::vector<BYTE> buffer(8u * kVideoChunk / 512 * 512, 0x5A);
    auto start = std::chrono::steady_clock::now();
    {
        File file;
        DeleteFileW(FilePath("plain.bin").c_str());
        file.Create(FilePath("plain.bin"), kAccess, 1, false, 2, kAttributes);
        for (uint64_t done = 0; done < total; done += buffer.size())
            file.Write(buffer.data(), static_cast<DWORD>(std::min<uint64_t>(buffer.size(), total - done)));
        file.Close();
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// Files of one recording (the object, its streams and its cache blocks kept
// from file to file), each followed by a plain write of the same size, so
// that both see the same disk at the same moment.
void AviAgainstPlain(benchmark::State& state, bool interleaved, double* aviMBps)
{
    Video();
    Audio();
    TarnAviWriterThread file;
    bool first = true;
    double aviSeconds = 0, plainSeconds = 0;
    const uint64_t chunkBytes = interleaved ? kInterleavedBytes : kSingleBytes;
    const uint64_t chunks = interleaved ? 2 * kFramesPerFile : kFramesPerFile;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        file.Open(FilePath("take.avi"), &owner);
        file.ResetMainHeader();
        if (first) {
            file.AddStream(MediaTypes().videoType, nullptr);
            if (interleaved)
                file.AddStream(MediaTypes().audioType, nullptr);
            first = false;
        }
        file.PrepareHeaderSpace();
        file.StartWriter();
        for (int k = 0; k < kFramesPerFile; ++k) {
            if (interleaved) {
                file.QueueChunk(0, Video().data(), kVideoChunk, 0, true);
                file.QueueChunk(1, Audio().data(), kAudioChunk, 0, true);
            } else {
                file.WriteChunk(0, Video().data(), kVideoChunk, true, 0);
            }
        }
        file.FlushQueues();
        file.Finish();
        aviSeconds += Seconds(std::chrono::steady_clock::now() - start);
        plainSeconds += PlainWriteSeconds(FileBytes(chunkBytes, chunks));
    }
    const double bytes = static_cast<double>(state.iterations()) * chunkBytes;
    *aviMBps = bytes / aviSeconds / 1e6;
    results.plainMBps = bytes / plainSeconds / 1e6;
    state.counters["avi_MBps"] = *aviMBps;
    state.counters["plain_MBps"] = results.plainMBps;
    state.counters["ratio"] = *aviMBps / results.plainMBps;
}

void BM_AviFileInterleaved(benchmark::State& state)
{
    AviAgainstPlain(state, true, &results.aviMBps);
    results.interleavedRatio = results.aviMBps / results.plainMBps;
}
BENCHMARK(BM_AviFileInterleaved)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

void BM_AviFileSingleStream(benchmark::State& state)
{
    AviAgainstPlain(state, false, &results.singleMBps);
    results.singleRatio = results.singleMBps / results.plainMBps;
}
BENCHMARK(BM_AviFileSingleStream)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

// The delivering thread's CPU time for one video chunk (a wait for the disk
// costs it no CPU, so this is what the chunk itself costs it).
void DeliverCost(benchmark::State& state, bool interleaved, double* micros)
{
    Video();
    Audio();
    TarnAviWriterThread file;
    OpenFile(file, interleaved ? "deliver2.avi" : "deliver1.avi", interleaved);
    // Both cache blocks once through, so that what is measured is the steady
    // state and not the first touch of their fresh memory.
    for (int k = 0; k < 24; ++k) {
        if (interleaved)
            file.QueueChunk(0, Video().data(), kVideoChunk, 0, true);
        else
            file.WriteChunk(0, Video().data(), kVideoChunk, true, 0);
        if (interleaved)
            file.QueueChunk(1, Audio().data(), kAudioChunk, 0, true);
    }
    double total = 0;
    for (auto _ : state) {
        double before = ThreadCpuMicros();
        if (interleaved)
            file.QueueChunk(0, Video().data(), kVideoChunk, 0, true);
        else
            file.WriteChunk(0, Video().data(), kVideoChunk, true, 0);
        double spent = ThreadCpuMicros() - before;
        total += spent;
        state.SetIterationTime(spent / 1e6);
        if (interleaved)
            file.QueueChunk(1, Audio().data(), kAudioChunk, 0, true);
    }
    file.FlushQueues();
    file.Finish();
    *micros = total / state.iterations();
}

void BM_DeliverWriteChunk(benchmark::State& state) { DeliverCost(state, false, &results.deliverMicros); }
BENCHMARK(BM_DeliverWriteChunk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_DeliverQueueChunk(benchmark::State& state) { DeliverCost(state, true, &results.queueMicros); }
BENCHMARK(BM_DeliverQueueChunk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// One copy of a video chunk into memory already touched: into the same
// place each time (it stays in the processor's cache), and into successive
// places of a region as large as the two cache blocks (as the cache fills).
void MemcpyCost(benchmark::State& state, size_t region, double* micros)
{
    const size_t slots = region / kVideoChunk;
    std::vector<BYTE> target(slots * kVideoChunk, 1);
    double total = 0;
    size_t slot = 0;
    for (auto _ : state) {
        double before = ThreadCpuMicros();
        std::memcpy(target.data() + slot * kVideoChunk, Video().data(), kVideoChunk);
        benchmark::ClobberMemory();
        double spent = ThreadCpuMicros() - before;
        total += spent;
        state.SetIterationTime(spent / 1e6);
        slot = (slot + 1) % slots;
    }
    *micros = total / state.iterations();
}

void BM_MemcpyChunk(benchmark::State& state) { MemcpyCost(state, kVideoChunk, &results.memcpyMicros); }
BENCHMARK(BM_MemcpyChunk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_MemcpyChunkAcrossBlocks(benchmark::State& state)
{
    MemcpyCost(state, 2 * 8 * static_cast<size_t>(kVideoChunk), &results.memcpyBlocksMicros);
}
BENCHMARK(BM_MemcpyChunkAcrossBlocks)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(BenchDir(), ec);

    std::printf("\nAVI file object, %d frames a file, write-through, in %s\n", kFramesPerFile,
                BenchDir().parent_path().string().c_str());
    if (results.interleavedRatio > 0)
        std::printf("  interleaved %.1f MB/s: ratio %.2f to a plain write of the same bytes\n", results.aviMBps,
                    results.interleavedRatio);
    if (results.singleRatio > 0)
        std::printf("  single stream %.1f MB/s: ratio %.2f to a plain write of the same bytes\n", results.singleMBps,
                    results.singleRatio);
    if (results.memcpyMicros > 0) {
        if (results.deliverMicros > 0)
            std::printf("  WriteChunk %.1f us a video chunk, memcpy %.1f us: ratio %.2f\n", results.deliverMicros,
                        results.memcpyMicros, results.deliverMicros / results.memcpyMicros);
        if (results.deliverMicros > 0 && results.memcpyBlocksMicros > 0)
            std::printf("  memcpy across two blocks' worth of memory %.1f us: WriteChunk ratio %.2f\n",
                        results.memcpyBlocksMicros, results.deliverMicros / results.memcpyBlocksMicros);
        if (results.queueMicros > 0)
            std::printf("  QueueChunk (queue copy + cache copy) %.1f us: ratio %.2f\n", results.queueMicros,
                        results.queueMicros / results.memcpyMicros);
    }
    if (owner.errors)
        std::printf("  %d file errors\n", owner.errors);
    return 0;
}
