// SPDX-License-Identifier: MIT
#include "calendar/calendar.h"
#include "calendar/calendar_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Checks the month table, the leap-year rule, the month-start calculation and the banner. The
// tests that use this fixture load the month table first, so each can run alone or in any order.
// The table and leap-year tests compare with values written out by hand. The month-start test
// takes its expected values from std::chrono instead, which lets it cover the whole year range.
class CalendarTest : public ::testing::Test {
protected:
    void SetUp() override { LoadMonthTable(); }
};

TEST_F(CalendarTest, LoadsTwelveNamesAndLengthsFromTheList) {
    const std::pair<const char*, int16_t> expected[] = {
        {"January  ", 31}, {"February ", 28}, {"March    ", 31}, {"April    ", 30},
        {"May      ", 31}, {"June     ", 30}, {"July     ", 31}, {"August   ", 31},
        {"September", 30}, {"October  ", 31}, {"November ", 30}, {"December ", 31},
    };
    // The table is indexed by month number, so January is entry 1, while the expected list starts
    // at 0.
    const MonthTable& table = LoadedMonthTable();
    for (std::size_t month = 1; month <= 12; ++month) {
        // Nine characters are taken by count, so the padding blanks are compared as well.
        EXPECT_EQ(std::string(table[month].name.data(), 9), expected[month - 1].first);
        EXPECT_EQ(table[month].days, expected[month - 1].second);
    }
}

TEST_F(CalendarTest, KnowsTheGregorianLeapYears) {
    const std::pair<int16_t, bool> cases[] = {
        {1900, false}, {1996, true}, {2000, true}, {2100, false}, {2400, true}, {2999, false},
        {1899, false}, {2800, true}, {2900, false}, {2004, true},
    };
    for (const auto& [year, leap] : cases) EXPECT_EQ(IsLeapYear(year), leap) << year;
}

// Every month of the accepted range against the standard library's calendar.
TEST_F(CalendarTest, AgreesWithTheStandardCalendarFrom1899To2999) {
    using namespace std::chrono;
    for (int16_t year = EpochYear; year <= LastYear; ++year) {
        for (int16_t month = 1; month <= 12; ++month) {
            const year_month ym{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)}};
            const weekday first{sys_days{ym / 1}};
            const unsigned length = static_cast<unsigned>((ym / last).day());
            // Neither result can be -1, so an output that ComputeMonthStart left unset fails the
            // comparison below: cast to unsigned, -1 is a huge number.
            int16_t weekdayIndex = -1;
            int16_t monthLength = -1;
            ComputeMonthStart(year, month, weekdayIndex, monthLength);
            // c_encoding counts from Sunday as 0. ASSERT rather than EXPECT ends the test at the
            // first wrong month, as one error in the calculation could otherwise report thousands.
            ASSERT_EQ(static_cast<unsigned>(weekdayIndex), first.c_encoding()) << year << '-' << month;
            ASSERT_EQ(static_cast<unsigned>(monthLength), length) << year << '-' << month;
        }
    }
}

TEST(Banner, IsThirtyTwoPrintableCharacters) {
    const std::string banner = BannerLine;
    EXPECT_EQ(banner.size(), 32u);
    for (const char c : banner) EXPECT_TRUE(c >= 32 && c <= 126);
}

}  // namespace
