// SPDX-License-Identifier: MIT
// calpage MONTH YEAR: the month's calendar page on the terminal.

#include <new>

#include "console/console.h"
#include "driver/program.h"

int main(int argc, char** argv) {
    try {
        const std::string argumentText = JoinArguments(argc, argv);
        OpenConsole();
        const int exitCode = RunProgram(argumentText);
        CloseConsole();
        // Rejected input is reported on the screen and exits 0, but a page that
        // never reached its reader is a failure.
        return ReportConsoleFailures() ? 1 : exitCode;
    } catch (const std::bad_alloc&) {
        CloseConsole();  // gives the terminal back; it allocates nothing
        ReportOutOfMemory();
        return 1;
    }
}
