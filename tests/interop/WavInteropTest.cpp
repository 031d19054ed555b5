// WAV files written by `tarncap wav`, read by tools nobody here wrote: soxi
// and sox, and Python's wave module, for the rate, channels, sample width and
// frame count, and for samples equal to what the source sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using tarntest::ShellQuote;

namespace {

using Bytes = std::vector<unsigned char>;

std::string Trim(std::string text)
{
    // The empty test must come before back(), which is undefined on an empty string. Only newlines
    // and spaces at the end go, so a tool that prints nothing yields "" and inner spaces, as in
    // "8000 2 1 4000", stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The stock test audio source's tone: frame f is round(8000 sin(2 pi 440 f /
// rate)) for 16 bits, 128 + round(64 sin(...)) for 8, in every channel.
Bytes ExpectedTone(int64_t frames, int rate, int channels, int bits)
{
    Bytes out;
    for (int64_t f = 0; f < frames; ++f) {
        // Taking the product modulo the rate before dividing keeps the phase in [0, 1), so the
        // sine's argument does not grow with the frame number. At 8000 Hz, frame 20 gives 8800 mod
        // 8000 = 800, a phase of 0.1.
        double phase = std::fmod(440.0 * static_cast<double>(f), static_cast<double>(rate)) / rate;
        double v = std::sin(2.0 * 3.14159265358979323846 * phase);
        for (int c = 0; c < channels; ++c) {
            if (bits == 16) {
                auto s = static_cast<int16_t>(std::lround(8000.0 * v));
                // WAV holds 16-bit samples low byte first, whatever the byte order of the machine:
                // -2 is pushed as FE, then FF.
                out.push_back(static_cast<unsigned char>(s & 0xFF));
                out.push_back(static_cast<unsigned char>((s >> 8) & 0xFF));
            } else {
                // 8-bit WAV samples are unsigned with silence at 128, so this tone runs from 64 to
                // 192 and fits a byte.
                out.push_back(static_cast<unsigned char>(128 + std::lround(64.0 * v)));
            }
        }
    }
    return out;
}

// Whether the tool in this build knows the command (it is wired into the
// tool's command table separately).
bool ToolHasWav()
{
    std::string help;
    tarntest::RunCommand(ShellQuote(tarntest::ToolPath()) + " --help", &help);
    // The leading newline and two spaces tie the match to the start of an indented help line, so
    // the word "wav" inside some other command's description does not count.
    return help.find("\n  wav") != std::string::npos;
}

// What Python's wave module reads: "rate channels width frames"; the frames
// themselves go to raw.
std::string PythonWave(const std::filesystem::path& wav, const std::filesystem::path& raw)
{
    const std::string script =
        "import sys, wave\n"
        "w = wave.open(sys.argv[1], 'rb')\n"
        "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())\n"
        "open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\n";
    std::string out;
    // The script holds newlines, quotes and parentheses, so it passes through ShellQuote like the
    // paths. With stderr joined to stdout, a Python traceback lands in out.
    int status = tarntest::RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(wav.string()) + " " + ShellQuote(raw.string()) + " 2>&1", &out);
    // A failure comes back as text that cannot equal the expected numbers, so the caller's
    // comparison fails and prints the reason.
    return status == 0 ? Trim(out) : "python3 failed: " + out;
}

// The exit status is not looked at: an error message is returned in place of the value and shows
// up in the caller's failed comparison.
std::string Soxi(const std::string& flag, const std::filesystem::path& wav)
{
    std::string out;
    tarntest::RunCommand("soxi " + flag + " " + ShellQuote(wav.string()) + " 2>&1", &out);
    return Trim(out);
}

struct WavCase {
    int rate;
    int channels;
    int bits;
    double seconds;
};

class WavInteropTest : public ::testing::TestWithParam<WavCase> {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so a build without the command
        // reports skipped tests rather than failures.
        if (!ToolHasWav())
            GTEST_SKIP() << "this tarncap has no wav command";
    }
    tarntest::TempDir dir;
};

TEST_P(WavInteropTest, SoxAndPythonReadTheFileAndItsSamplesAreTheSources)
{
    const WavCase c = GetParam();
    const std::filesystem::path wav = dir / "tone.wav";
    std::ostringstream command;
    command << ShellQuote(tarntest::ToolPath()) << " wav " << ShellQuote(wav.string()) << " --duration " << c.seconds << " --rate "
            << c.rate << " --channels " << c.channels << " --bits " << c.bits << " --json";
    std::string json;
    ASSERT_EQ(0, tarntest::RunCommand(command.str(), &json)) << json;
    // The duration is rounded to units of 100 ns first, and then integer division drops any part
    // of a frame. For 0.55 s at 22050 Hz that is 5500000 * 22050 / 10000000 = 12127.5, so 12127
    // frames are expected.
    const int64_t frames = static_cast<int64_t>(std::llround(c.seconds * 1e7)) * c.rate / 10000000;
    EXPECT_NE(std::string::npos, json.find("\"frames\": " + std::to_string(frames))) << json;

    const Bytes expected = ExpectedTone(frames, c.rate, c.channels, c.bits);
    std::ostringstream wanted;
    // Python reports the sample width in bytes, hence bits / 8. The 8-bit case expects "8000 2 1
    // 4000".
    wanted << c.rate << " " << c.channels << " " << c.bits / 8 << " " << frames;
    const std::filesystem::path pyRaw = dir / "python.raw";
    // This call also writes python.raw, which the next line reads, so a mismatch ends the test
    // here.
    ASSERT_EQ(wanted.str(), PythonWave(wav, pyRaw));
    EXPECT_TRUE(tarntest::ReadFileBytes(pyRaw) == expected) << "Python's samples differ from the source's";

    if (tarntest::HaveProgram("ffprobe")) {
        std::string probe;
        // For a WAV file duration_ts counts in units of one sample period, so it must equal the
        // frame count. The option p=0 leaves out the section name that would otherwise start the
        // line.
        tarntest::RunCommand("ffprobe -v error -show_entries stream=codec_type,sample_rate,channels,duration_ts -of csv=p=0 " +
                                 ShellQuote(wav.string()) + " 2>&1",
                             &probe);
        std::ostringstream stream;
        stream << "audio," << c.rate << "," << c.channels << "," << frames;
        EXPECT_EQ(stream.str(), Trim(probe));
    }
    // The skip stands after the Python and ffprobe checks, so those have run even where sox is
    // missing, and a failure they recorded still fails the test.
    if (!tarntest::HaveProgram("soxi") || !tarntest::HaveProgram("sox"))
        GTEST_SKIP() << "sox is not installed";
    EXPECT_EQ(std::to_string(c.rate), Soxi("-r", wav));
    EXPECT_EQ(std::to_string(c.channels), Soxi("-c", wav));
    EXPECT_EQ(std::to_string(c.bits), Soxi("-b", wav));
    EXPECT_EQ(std::to_string(frames), Soxi("-s", wav));
    const std::filesystem::path soxRaw = dir / "sox.raw";
    // Raw output has no header to name its encoding, so it is spelled out to match the bytes of
    // ExpectedTone: signed little-endian for 16 bits, unsigned for 8.
    const std::string encoding = c.bits == 16 ? "-e signed-integer -b 16 -L" : "-e unsigned-integer -b 8";
    std::string soxOut;
    ASSERT_EQ(0, tarntest::RunCommand("sox " + ShellQuote(wav.string()) + " -t raw " + encoding + " " + ShellQuote(soxRaw.string()) + " 2>&1", &soxOut)) << soxOut;
    EXPECT_TRUE(tarntest::ReadFileBytes(soxRaw) == expected) << "sox's samples differ from the source's";
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique. The
// fractional seconds are left out, and the rate alone tells the cases apart, as in
// "44100Hz2ch16bit".
std::string WavCaseName(const ::testing::TestParamInfo<WavCase>& param)
{
    const WavCase& c = param.param;
    return std::to_string(c.rate) + "Hz" + std::to_string(c.channels) + "ch" + std::to_string(c.bits) + "bit";
}

INSTANTIATE_TEST_SUITE_P(Formats, WavInteropTest,
                         ::testing::Values(WavCase{44100, 2, 16, 1.0}, WavCase{22050, 1, 16, 0.55}, WavCase{8000, 2, 8, 0.5},
                                           WavCase{48000, 6, 16, 0.25}),
                         WavCaseName);

class WavToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolHasWav())
            GTEST_SKIP() << "this tarncap has no wav command";
    }
    tarntest::TempDir dir;
};

// Given an AVI file with PCM audio made by ffmpeg, the replayed WAV holds
// the same samples as ffmpeg decodes from the AVI.
TEST_F(WavToolTest, AReplayedAviBecomesAWavWithTheSameSamples)
{
    if (!tarntest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::filesystem::path avi = dir / "in.avi", wav = dir / "out.wav";
    std::string out;
    ASSERT_EQ(0, tarntest::RunCommand("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=32000:duration=1 "
                                      "-c:a pcm_s16le -ac 1 " + ShellQuote(avi.string()) + " 2>&1", &out))
        << out;
    ASSERT_EQ(0, tarntest::RunCommand(ShellQuote(tarntest::ToolPath()) + " wav " + ShellQuote(wav.string()) + " --replay " +
                                          ShellQuote(avi.string()) + " --quiet 2>&1",
                                      &out))
        << out;
    const std::filesystem::path fromAvi = dir / "avi.raw", fromWav = dir / "wav.raw";
    ASSERT_EQ(0, tarntest::RunCommand("ffmpeg -v error -i " + ShellQuote(avi.string()) + " -f s16le -c:a pcm_s16le " + ShellQuote(fromAvi.string()) + " 2>&1", &out)) << out;
    // One second at 32000 Hz, mono, two bytes a sample. The call also fills wav.raw, so it must
    // come before the files are compared.
    ASSERT_EQ("32000 1 2 32000", PythonWave(wav, fromWav));
    const Bytes a = tarntest::ReadFileBytes(fromAvi), w = tarntest::ReadFileBytes(fromWav);
    // The sizes are compared on their own because the byte comparison below prints no numbers when
    // it fails.
    EXPECT_EQ(a.size(), w.size());
    EXPECT_TRUE(a == w) << "the WAV's samples differ from the AVI's";
}

TEST_F(WavToolTest, BadRequestsFailClearlyAndWriteNothing)
{
    // Status 2 goes with arguments the command refuses, status 1 with well-formed requests whose
    // directory or input file is not there. OUT and DIR are placeholders for paths known only at
    // run time.
    const struct {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "one output file name"},
        {"OUT --bits 12", 2, "--bits takes 8 or 16"},
        {"OUT --rate 0", 2, "--rate"},
        {"OUT --duration -1", 2, "--duration"},
        {"OUT --replay x.avi --rate 8000", 2, "keeps its own format"},
        {"DIR/missing/x.wav", 1, "no directory"},
        {"OUT --replay DIR/none.avi", 1, "cannot replay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"OUT", (dir / "x.wav").string()},
                                           {"DIR", dir.str()}}) {
            // Replaces each occurrence in turn until find reports none, so "OUT --replay
            // DIR/none.avi" gets both of its paths.
            for (size_t at; (at = args.find(token)) != std::string::npos;)
                args.replace(at, token.size(), value);
        }
        std::string out;
        EXPECT_EQ(c.status, tarntest::RunCommand(ShellQuote(tarntest::ToolPath()) + " wav " + args + " 2>&1", &out));
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
        // All rows share one directory, so a file left behind by one row would fail the rows after
        // it as well.
        EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
    }
}

}  // namespace
