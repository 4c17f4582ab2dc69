// calpage MONTH YEAR: the month's calendar page on the terminal.

#include "console/console.h"
#include "console/platform.h"
#include "driver/program.h"

int main(int argc, char** argv) {
    const std::string argumentText = JoinArguments(argc, argv);
    OpenConsole();
    const int exitCode = RunProgram(argumentText);
    CloseConsole();
    // Rejected input is reported on the screen and exits 0, but a page that
    // never reached its reader is a failure.
    if (const int error = platform::OutputError(); error != 0) {
        platform::ReportWriteError(error);
        return 1;
    }
    return exitCode;
}
