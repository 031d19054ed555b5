// ffprobe's reading of a file, for the tests that check our files with a tool
// nobody here wrote: each stream as the key=value fields of ffprobe's compact
// output ("N/A" where ffprobe knows no value).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tarntest {

using ProbeFields = std::map<std::string, std::string>;

// Runs "ffprobe -v error <options> -of compact" on path, expecting it to
// succeed; options choose what is counted and shown ("-count_frames
// -show_entries stream=codec_type,nb_read_frames").
inline std::vector<ProbeFields> ProbeStreams(const std::filesystem::path& path, const std::string& options)
{
    std::string out;
    const int status = RunCommand("ffprobe -v error " + options + " -of compact '" + path.string() + "' 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<ProbeFields> streams;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("stream|", 0) != 0)
            continue;
        ProbeFields fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                fields[field.substr(0, eq)] = field.substr(eq + 1);
        }
        streams.push_back(std::move(fields));
    }
    return streams;
}

// A field's text, empty when ffprobe did not give it.
inline std::string ProbeText(const ProbeFields& fields, const std::string& key)
{
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// A field's number, or `unknown` when it is missing or no number ("N/A").
inline double ProbeNumber(const ProbeFields& fields, const std::string& key, double unknown = -1)
{
    const std::string text = ProbeText(fields, key);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return text.empty() || *end != '\0' ? unknown : value;
}

}  // namespace tarntest
