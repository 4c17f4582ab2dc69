// SPDX-License-Identifier: MIT
#include "calendar/calendar.h"
#include "calendar/calendar_testing.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "calendar/text.h"
#include "console/console.h"

namespace {

// Name and day count for each month, in order. Items are separated by commas
// and by line ends; blanks around them do not matter.
constexpr std::array<std::string_view, 3> MonthDataList = {
    " January, 31, February, 28,  March, 31",
    " April, 30,   May, 31, June, 30, July, 31, August, 31",
    " September,   30, October, 31, November, 30, December, 31",
};

constexpr std::string_view WeekdayHeader = "Su    M   Tu    W   Th    F   Sa";
constexpr std::string_view EmptyCell = "     ";
constexpr int16_t CellsPerRow = 7;
constexpr int16_t RowWidth = 35;

MonthTable monthTable;
int16_t cellColumn = 0;  // cells already written in the current grid row

// A forward-only read position in MonthDataList.
struct ListReader {
    std::size_t line = 0;
    std::size_t position = 0;

    constexpr std::string_view Current() const { return MonthDataList[line]; }

    // The next item, without the blanks around it; moves past its comma, or to
    // the next line when the item ends its line.
    constexpr std::string_view NextItem() {
        const std::string_view text = Current();
        while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n')) {
            ++position;
        }
        const std::size_t comma = text.find(',', position);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string_view item = text.substr(position, end - position);
        item = item.substr(0, item.find_last_not_of(' ') + 1);
        if (comma == std::string_view::npos) {
            ++line;
            position = 0;
        } else {
            position = comma + 1;
        }
        return item;
    }
};

constexpr int16_t ReadDayCount(std::string_view item) {
    return std::accumulate(item.begin(), item.end(), int16_t{0},
                           [](int16_t days, char c) { return static_cast<int16_t>(days * 10 + (c - '0')); });
}

// The leap years from year 1 to year, by the rule of IsLeapYear.
constexpr int LeapYearsThrough(int year) { return year / 4 - year / 100 + year / 400; }

void WriteGridLineEnd() {
    cellColumn = 0;
    WriteLine("");
}

// The table as the reading rules take it from MonthDataList.
constexpr MonthTable ReadMonthTable() {
    MonthTable table{};
    ListReader reader;
    for (std::size_t month = 1; month <= 12; ++month) {
        const std::string_view name = reader.NextItem();
        MonthEntry& entry = table[month];
        entry.name.fill(' ');
        std::copy_n(name.begin(), std::min(name.size(), entry.name.size()), entry.name.begin());
        entry.days = ReadDayCount(reader.NextItem());
    }
    return table;
}

// The list is constant, so the compiler reads it, and loading the table at
// run time is one copy.
constexpr MonthTable ListedMonthTable = ReadMonthTable();

}  // namespace

void LoadMonthTable() { monthTable = ListedMonthTable; }

const MonthTable& LoadedMonthTable() { return monthTable; }

bool IsLeapYear(int16_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void ComputeMonthStart(int16_t year, int16_t month, int16_t& weekdayIndex, int16_t& monthLength) {
    // A common year moves the weekday on by one and a leap year by two: the
    // years before this one add their count and their leap years' count, taken
    // at once, so that 2999 costs no more than 1899.
    auto total = static_cast<int16_t>(year - EpochYear + LeapYearsThrough(year - 1) - LeapYearsThrough(EpochYear - 1));
    for (int16_t m = 1; m < month; ++m) total = static_cast<int16_t>(total + monthTable[static_cast<std::size_t>(m)].days);
    monthLength = monthTable[static_cast<std::size_t>(month)].days;
    if (IsLeapYear(year)) {
        if (month > 2) {
            ++total;
        } else if (month == 2) {
            ++monthLength;
        }
    }
    weekdayIndex = static_cast<int16_t>(total % 7);
}

void PrintMonthPage(int16_t year, int16_t month) {
    int16_t weekdayIndex = 0;
    int16_t monthLength = 0;
    ComputeMonthStart(year, month, weekdayIndex, monthLength);
    ClearScreen();

    const MonthEntry& entry = monthTable[static_cast<std::size_t>(month)];
    const std::string_view name = RightTrim(std::string_view(entry.name.data(), entry.name.size()));
    const std::string title = JoinText(JoinText(name, ","), SignedNumberText(year).View());
    WriteText(Blanks(static_cast<int16_t>((RowWidth - static_cast<int16_t>(title.size())) / 2)));
    WriteLine(title);
    WriteLine("");
    WriteLine(WeekdayHeader);

    for (int16_t i = 0; i < weekdayIndex; ++i) {
        if (++cellColumn >= CellsPerRow) WriteGridLineEnd();
        WriteText(EmptyCell);
    }
    for (int16_t day = 1; day <= monthLength; ++day) {
        WriteText(DayCellText(day).View());
        if (++cellColumn >= CellsPerRow) WriteGridLineEnd();
    }
    // Ends the last row (or, after a full one, leaves an empty line); the
    // count starts over so that a later page would begin at its first cell.
    WriteGridLineEnd();
    WriteLine(BannerLine);
}
