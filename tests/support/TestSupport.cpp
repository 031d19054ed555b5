/*
 * Gives tests a scratch directory and a way to run shell commands and collect their exit status
 * and output. The directory object can redirect TARN_REGISTRY, which belongs to the whole process
 * and is inherited by the commands run meanwhile. Its destructor puts the earlier value back, so
 * overlapping objects must be destroyed in reverse order of creation.
 */
#include "tests/support/TestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tarntest {

TempDir::TempDir(bool isolateRegistry) : isolated_(isolateRegistry)
{
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarntest-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (isolated_) {
        // The old value is copied before setenv can invalidate the pointer. The flag tells a
        // variable that was unset from one that was set but empty.
        if (const char* old = std::getenv("TARN_REGISTRY")) {
            hadRegistry_ = true;
            savedRegistry_ = old;
        }
        setenv("TARN_REGISTRY", registryFile().c_str(), 1);
    }
}

TempDir::~TempDir()
{
    if (isolated_) {
        if (hadRegistry_)
            setenv("TARN_REGISTRY", savedRegistry_.c_str(), 1);
        else
            unsetenv("TARN_REGISTRY");
    }
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The build's own paths, unless the environment names others.
static std::string FromEnv(const char* name, const char* built)
{
    const char* value = std::getenv(name);
    return value ? value : built;
}

std::string ModulePath() { return FromEnv("TARN_MODULE_PATH", TARN_BUILT_MODULE); }
std::string ToolPath() { return FromEnv("TARN_TOOL_PATH", TARN_BUILT_TOOL); }
std::string BinDir() { return FromEnv("TARN_BIN_DIR", TARN_BUILT_BIN_DIR); }

int RunCommand(const std::string& command, std::string* out)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer;
    size_t n;
    // The pipe is drained even when out is null, so the command cannot block on a full pipe while
    // pclose waits for it.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        if (out)
            out->append(buffer.data(), n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name)
{
    return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // A single-quoted string cannot contain a quote, so the string is closed, an escaped quote
        // added and a new string opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace tarntest
