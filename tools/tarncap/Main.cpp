// tarncap: a command-line host for the TarnCapture module. It builds real
// graphs from the module's filters and the platform's stock filters, reaching
// the module only through COM.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/Com.h"
#include "tools/tarncap/Host.h"
#include "tools/tarncap/RecordGraph.h"

namespace {

// Plain text that nothing generates from the parsers, so a new or changed option has to be edited
// here as well as in its command. The exit statuses in the last line mirror the ExitStatus values
// 0, 1 and 2 in Host.h.
const char kUsageText[] =
    "usage: tarncap [--module PATH] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  record [OUTPUT.avi]  the main job: capture into AVI files (default: a few seconds of\n"
    "                       test video and audio into out/take.avi)\n"
    "                       [--duration SECONDS | --frames N] [--video WxH@FPS]\n"
    "                       [--format rgb24|yuy2] [--audio RATE:CHANNELS | --no-audio]\n"
    "                       [--replay FILE.avi|FILE.dv] [--real-time] [--split-size BYTES]\n"
    "                       [--interleave none|capture|full|buffered] [--disk-buffer DIR]\n"
    "                       [--wav FILE.wav] [--source test|dummy] [--no-queue]\n"
    "                       [--snapshot-every SECONDS DIR] [--json] [--quiet] [--verbose]\n"
    "  correct              test video with driver faults through the frame time corrector\n"
    "                       [--frames N] [--video WxH@FPS] [--repeat-every K] [--skip-every K]\n"
    "                       [--stall-every K] [--json] [--quiet]\n"
    "  wav OUTPUT.wav       record test (or replayed PCM) audio into a WAV file\n"
    "                       [--duration SECONDS] [--rate HZ] [--channels N] [--bits 8|16]\n"
    "                       [--replay FILE.avi] [--json] [--quiet]\n"
    "  buffer               source through the disk buffer into a slowed sink\n"
    "                       [--duration SECONDS] [--video WxH@FPS | --replay FILE] [--dir DIR]\n"
    "                       [--memory N] [--ready N] [--spill-level N] [--hysteresis N]\n"
    "                       [--manual-start] [--consumer-rate SAMPLES_PER_SECOND]\n"
    "                       [--consumer-delay SECONDS] [--fast] [--json] [--quiet]\n"
    "  grab OUTDIR          take frames out of a running video graph as image files\n"
    "                       [--count N] [--every SECONDS] [--format bmp|ppm] [--video WxH@FPS]\n"
    "                       [--subtype rgb24|yuy2] [--replay FILE.avi] [--quiet]\n"
    "  list                 the module's catalogue: names, class identifiers, pins and interfaces\n"
    "  register             write the module's classes into the registry\n"
    "  unregister           remove the module's classes from the registry\n"
    "\n"
    "options:\n"
    "  --module PATH        use this module file (default: a registered class, else\n"
    "                       the module beside tarncap)\n"
    "  --help               this text\n"
    "  --version            the tool's version\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

}  // namespace

// Splits the command line into options for the tool, the command word and the command's own
// arguments, then runs that command between CoInitialize and CoUninitialize. Each command parses
// its own arguments and returns the exit status.
int main(int argc, char** argv)
{
    using namespace tarncap;
    Options options;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Recognised just ahead of the command word. In "tarncap list --help" the option lands in
        // the command's arguments and is judged there.
        if (command.empty() && std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsageText, stdout);
            return kSuccess;
        }
        if (command.empty() && std::strcmp(arg, "--version") == 0) {
            std::printf("tarncap 0.1.0\n");
            return kSuccess;
        }
        // Accepted on either side of the command word and removed here, so "tarncap list --module
        // x.so" still reaches ListCommand with no arguments. If it is repeated, the last path
        // wins.
        if (std::strcmp(arg, "--module") == 0) {
            if (i + 1 >= argc)
                return UsageError("--module needs a path");
            options.modulePath = argv[++i];
            continue;
        }
        if (command.empty()) {
            // A leading dash cannot start a command, so a misspelt tool option is reported as an
            // option, not as an unknown command.
            if (arg[0] == '-')
                return UsageError(std::string("unknown option ") + arg);
            command = arg;
            continue;
        }
        // Kept in their original order and not interpreted, since a value must stay right behind
        // its option.
        options.args.push_back(arg);
    }
    if (command.empty())
        return UsageError("no command given");

    // The returns above all come before this call, so they owe no CoUninitialize. From here on
    // there is one way out, at the end, which keeps the pair balanced.
    CoInitialize(nullptr);
    int status;
    if (command == "record")
        status = RecordCommand(options);
    else if (command == "correct")
        status = CorrectCommand(options);
    else if (command == "wav")
        status = WavCommand(options);
    else if (command == "buffer")
        status = BufferCommand(options);
    else if (command == "grab")
        status = GrabCommand(options);
    else if (command == "list")
        status = ListCommand(options);
    else if (command == "register")
        status = RegisterCommand(options, false);
    else if (command == "unregister")
        status = RegisterCommand(options, true);
    else
        status = UsageError("unknown command " + command);
    // The order matters: the command has returned, so the COM pointers it held in locals are gone
    // and modules may be unloaded. That has to happen while COM is still initialised.
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
