// SPDX-License-Identifier: MIT
// Runs a scripted sequence of console operations on the real terminal (or
// the Windows console, under Wine), for the terminal tests. Each argument is
// one step:
//   c          ClearScreen
//   m:R,C      MoveCursor(R, C)
//   t:TEXT     WriteText(TEXT)        TEXT may be X*N: N copies of X
//   l:TEXT     WriteLine(TEXT)
//   p:FILE     writes this process's id to FILE, then waits for a signal
//              (on Windows for Ctrl-C, 10 s at the most)
// Exit code 2 when a step throws FormatError, 3 when the wait for Ctrl-C ran
// out: the Ctrl-C did not end the process.

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/platform.h"
#include "console/platform_testing.h"
#include "format_error.h"

namespace {

std::string Expand(const std::string& text) {
    const std::size_t star = text.find('*');
    if (star != 1) return text;
    return std::string(static_cast<std::size_t>(std::atoi(text.c_str() + 2)), text[0]);
}

// False when the wait ran out.
bool WaitForSignal(const std::string& file) {
    platform::FlushTerminal();  // so the terminal shows the steps before
#ifdef _WIN32
    const auto id = static_cast<unsigned long>(GetCurrentProcessId());
#else
    const auto id = static_cast<unsigned long>(getpid());
#endif
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fprintf(out, "%lu\n", id);
        std::fclose(out);
    }
#ifdef _WIN32
    Sleep(10000);  // a Ctrl-C that is not swallowed ends the process long before
    return false;
#else
    for (;;) pause();
#endif
}

// The exit code the steps give; 0 when none fails.
int RunStep(const std::string& step) {
    const std::string argument = step.size() > 2 ? step.substr(2) : "";
    switch (step[0]) {
        case 'c': ClearScreen(); break;
        case 'm': {
            const std::size_t comma = argument.find(',');
            MoveCursor(static_cast<int16_t>(std::atoi(argument.c_str())),
                       static_cast<int16_t>(std::atoi(argument.c_str() + comma + 1)));
            break;
        }
        case 't': WriteText(Expand(argument)); break;
        case 'l': WriteLine(Expand(argument)); break;
        case 'p': return WaitForSignal(argument) ? 0 : 3;
        default: std::exit(64);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    OpenConsole();
    int exitCode = 0;
    try {
        for (int i = 1; i < argc && exitCode == 0; ++i) exitCode = RunStep(argv[i]);
    } catch (const FormatError&) {
        exitCode = 2;
    }
    CloseConsole();
    return exitCode;
}
