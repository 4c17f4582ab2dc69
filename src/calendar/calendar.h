// SPDX-License-Identifier: MIT
// The month table, the day arithmetic and the calendar page.
#pragma once

#include <array>
#include <cstdint>

constexpr int16_t EpochYear = 1899;  // 1 January 1899 was a Sunday
constexpr int16_t LastYear = 2999;

struct MonthEntry {
    int16_t days = 0;             // length in a common year
    std::array<char, 9> name{};   // left-aligned, blank-padded, no terminator
};

// Rows 1 to 12 are the months; row 0 is unused so that a month number indexes
// its own row.
using MonthTable = std::array<MonthEntry, 13>;

// Fills the month table from its data list. Called once per run, before
// ComputeMonthStart or PrintMonthPage.
void LoadMonthTable();

bool IsLeapYear(int16_t year);

// For a year from EpochYear to LastYear and a month from 1 to 12: the weekday
// the month begins on (0 = Sunday .. 6 = Saturday) and its length in days.
void ComputeMonthStart(int16_t year, int16_t month, int16_t& weekdayIndex, int16_t& monthLength);

// Draws the page of a validated year and month from the top of a cleared
// screen and leaves the cursor at the start of the line after the banner.
void PrintMonthPage(int16_t year, int16_t month);

// The fixed last line of every page; exactly 32 characters.
constexpr const char* BannerLine = "calpage: the month calendar page";
