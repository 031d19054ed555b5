// Helpers shared by the tests: a temporary directory per test, the paths of
// the built module and tool, running a program and reading its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarntest {

// A directory made for one test and removed with everything in it when the
// object goes. TARN_REGISTRY is pointed at a file inside it for the test's
// lifetime when isolateRegistry is true.
class TempDir {
public:
    explicit TempDir(bool isolateRegistry = true);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string registryFile() const { return (path_ / "registry.txt").string(); }

private:
    std::filesystem::path path_;
    bool isolated_;
    std::string savedRegistry_;
    bool hadRegistry_ = false;
};

// Path of the built module (libTarnCapture.so) and of tarncap.
std::string ModulePath();
std::string ToolPath();
// The build's bin directory (helper programs such as registry_dump).
std::string BinDir();

// text in single quotes for a shell command line, any quote in it escaped.
std::string ShellQuote(const std::string& text);
inline std::string ShellQuote(const std::filesystem::path& path) { return ShellQuote(path.string()); }

// Runs a shell command, returns its exit status; standard output into *out.
int RunCommand(const std::string& command, std::string* out = nullptr);

// True when a program is on PATH (ffprobe, ffmpeg, sox...).
bool HaveProgram(const std::string& name);

// Reads or writes a whole file.
std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

}  // namespace tarntest
