// Helpers for the tests and benchmarks of the page file and the disk buffer:
// a directory as the wide path the filters take, and the page files ("cpf"
// names) left in a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/String.h"

namespace tarntest {

// The path byte for byte as WCHARs: the tests' directories are plain ASCII.
inline String WidePath(const std::filesystem::path& path)
{
    std::u16string out;
    for (char c : path.string())
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return String(out);
}

// Names in dir that start with "cpf".
inline std::vector<std::string> PageFileNamesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("cpf", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

inline bool NoPageFilesIn(const std::filesystem::path& dir)
{
    return PageFileNamesIn(dir).empty();
}

}  // namespace tarntest
