// SPDX-License-Identifier: MIT
// Runs a scripted sequence of console operations on the real terminal, for
// the terminal tests. Each argument is one step:
//   c          ClearScreen
//   m:R,C      MoveCursor(R, C)
//   t:TEXT     WriteText(TEXT)        TEXT may be X*N: N copies of X
//   l:TEXT     WriteLine(TEXT)
//   p:FILE     writes this process's id to FILE, then waits for a signal
// Exit code 2 when a step throws FormatError.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/platform.h"
#include "format_error.h"

namespace {

std::string Expand(const std::string& text) {
    const std::size_t star = text.find('*');
    if (star != 1) return text;
    return std::string(static_cast<std::size_t>(std::atoi(text.c_str() + 2)), text[0]);
}

void WaitForSignal(const std::string& file) {
    platform::FlushTerminal();  // so the terminal shows the steps before
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fprintf(out, "%d\n", static_cast<int>(getpid()));
        std::fclose(out);
    }
    for (;;) pause();
}

void RunStep(const std::string& step) {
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
        case 'p': WaitForSignal(argument); break;
        default: std::exit(64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenConsole();
    int exitCode = 0;
    try {
        for (int i = 1; i < argc; ++i) RunStep(argv[i]);
    } catch (const FormatError&) {
        exitCode = 2;
    }
    CloseConsole();
    return exitCode;
}
