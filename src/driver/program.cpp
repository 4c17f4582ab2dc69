// SPDX-License-Identifier: MIT
#include "driver/program.h"

#include <algorithm>

#include "calendar/calendar.h"
#include "console/console.h"
#include "driver/number.h"
#include "format_error.h"

namespace {

constexpr std::string_view BadYearLines[] = {
    "Sorry, Year must be after 1898 or before 3000",
    "Format is Month Year",
    "Year must be ####",
};
constexpr std::string_view BadMonthLines[] = {
    "Sorry Month is invalid",
    "Format is Month Year",
};
constexpr std::string_view FormatLine = "Sorry, Format is Month Year";
constexpr std::size_t MaxMonthTextLength = 2;

template <std::size_t N>
void WriteLines(const std::string_view (&lines)[N]) {
    for (const std::string_view line : lines) WriteLine(line);
}

// One pass over the characters: find_first_of would search the set once for
// each of them.
bool IsRefused(std::string_view commandTail) {
    return std::any_of(commandTail.begin(), commandTail.end(), [](char c) { return c == '|' || c == '>'; });
}

// The conversions, the checks, and the messages or the page.
void ConvertAndReport(std::string_view commandTail) {
    const SplitText split = SplitTail(commandTail);
    const int16_t month = RoundToInt16(ParseNumber(split.monthText));
    const int16_t year = RoundToInt16(ParseNumber(split.yearText));
    if (year < EpochYear || year > LastYear) {
        WriteLines(BadYearLines);
    } else if (split.monthText.size() > MaxMonthTextLength || month < 1 || month > 12) {
        WriteLines(BadMonthLines);
    } else {
        LoadMonthTable();
        ClearScreen();
        PrintMonthPage(year, month);
    }
}

// The common ending: the cursor goes to the start of row 25, where the shell's
// prompt follows, or further down when the run's own row is (a tall terminal),
// so that the prompt never lands on text the run has just written.
void FinishRun() { MoveCursor(std::max(FinalRow, ActivateAndGetRow()), 1); }

}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

std::string ReadCommandTail(std::string_view argumentText) {
    const std::size_t start = std::min(argumentText.find_first_not_of(' '), argumentText.size());
    // One copy, cut and upper-cased in place, so that a megabyte of argument
    // text is copied once.
    std::string tail(argumentText.substr(start));
    tail.erase(std::find_if(tail.begin(), tail.end(), [](char c) { return c == '\r' || c == '\0'; }), tail.end());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return tail;
}

SplitText SplitTail(std::string_view commandTail) {
    const std::size_t blank = std::min(commandTail.find(' '), commandTail.size());
    SplitText split{std::string(commandTail.substr(0, blank)), std::string(commandTail.substr(blank))};
    std::erase(split.yearText, ' ');
    return split;
}

int RunProgram(std::string_view argumentText) {
    const std::string commandTail = ReadCommandTail(argumentText);
    if (IsRefused(commandTail)) return 0;
    try {
        ConvertAndReport(commandTail);
    } catch (const FormatError&) {
        WriteLine(FormatLine);
    }
    FinishRun();
    return 0;
}
