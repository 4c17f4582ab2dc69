// SPDX-License-Identifier: MIT
// RunProgram on arbitrary argument bytes, with standard output not a terminal.
// The output must be exactly one of: nothing (the refusal), one of the three
// message groups, or a page whose title and grid agree with std::chrono's
// calendar. The page is rebuilt here from the title it names.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/console_testing.h"
#include "driver/program.h"
#include "expected_output.h"
#include "fake_screen.h"

namespace {

constexpr std::string_view MonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};

std::string ExpectedPage(unsigned monthNumber, int yearNumber) {
    using namespace std::chrono;
    const year_month ym{year{yearNumber}, month{monthNumber}};
    const unsigned first = weekday{sys_days{ym / 1}}.c_encoding();
    const unsigned length = static_cast<unsigned>((ym / last).day());

    const std::string title = std::string(MonthNames[monthNumber - 1]) + ", " + std::to_string(yearNumber);
    std::string page = std::string((35 - title.size()) / 2, ' ') + title + "\r\n\r\n";
    page += "Su    M   Tu    W   Th    F   Sa\r\n";
    page += std::string(5 * first, ' ');
    for (unsigned day = 1; day <= length; ++day) {
        page += (day < 10 ? " " : "") + std::to_string(day) + "   ";
        if ((first + day) % 7 == 0) page += "\r\n";
    }
    page += "\r\n" + expected::Banner + "\r\n";
    return page;
}

bool IsPage(const std::string& output) {
    for (unsigned month = 1; month <= 12; ++month) {
        const std::string_view name = MonthNames[month - 1];
        const std::size_t at = output.find(name);
        if (at == std::string::npos || at > 13 || output.compare(at + name.size(), 2, ", ") != 0) continue;
        const int year = std::atoi(output.c_str() + at + name.size() + 2);
        return year >= 1899 && year <= 2999 && output == ExpectedPage(month, year);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fake::ResetScreen(25, 80, true, 12, 1);
    OpenConsole();
    if (RunProgram(std::string_view(reinterpret_cast<const char*>(data), size)) != 0) std::abort();
    CloseConsole();
    const std::string& output = fake::TheScreen().output;
    if (!(output.empty() || output == expected::BadYear || output == expected::BadMonth ||
          output == expected::BadFormat || IsPage(output))) {
        std::abort();
    }
    // Every path but the refusal parks the cursor on the bottom row.
    if (!output.empty() && CurrentConsole().row != 25) std::abort();
    return 0;
}
