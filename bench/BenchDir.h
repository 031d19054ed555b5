// The benchmarks' scratch directory: a fresh tarnbench-XXXXXX directory made
// once per run, under TARN_BENCH_DIR when set (to measure a chosen disk),
// else under the system's temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::filesystem::path& BenchDir()
{
    static std::filesystem::path dir = [] {
        const char* base = std::getenv("TARN_BENCH_DIR");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path().string();
        std::string pattern = (root / "tarnbench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}
