// SPDX-License-Identifier: MIT
// Console steps on the Windows console, for the tests under Wine. Each
// argument is one step:
//   m:R,C    MoveCursor(R, C)
//   t:TEXT   WriteText(TEXT)
//   l:TEXT   WriteLine(TEXT)
//   w:FILE   writes "ready" to FILE, then waits 20 s for Ctrl-C
// (tests/console/console_script.cpp is the Linux one; it waits with POSIX
// signals.)

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/platform.h"

namespace {

void WaitForControlC(const std::string& file) {
    platform::FlushTerminal();
    if (FILE* ready = std::fopen(file.c_str(), "w")) {
        std::fputs("ready\n", ready);
        std::fclose(ready);
    }
    Sleep(20000);
}

void RunStep(const std::string& step) {
    const std::string argument = step.size() > 2 ? step.substr(2) : "";
    switch (step[0]) {
        case 'm':
            MoveCursor(static_cast<int16_t>(std::atoi(argument.c_str())),
                       static_cast<int16_t>(std::atoi(argument.c_str() + argument.find(',') + 1)));
            break;
        case 't': WriteText(argument); break;
        case 'l': WriteLine(argument); break;
        case 'w': WaitForControlC(argument); break;
        default: std::exit(64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenConsole();
    for (int i = 1; i < argc; ++i) RunStep(argv[i]);
    CloseConsole();
    return 0;
}
