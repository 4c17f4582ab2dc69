// SPDX-License-Identifier: MIT
#include "driver/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "number_results.h"

namespace {

constexpr std::nullopt_t Fails = std::nullopt;

struct ReaderCase {
    std::string text;
    std::optional<double> parsed;   // Fails: ParseNumber throws
    std::optional<int16_t> rounded; // Fails: RoundToInt16 throws (unused when parsing fails)
};

// Every row: the text, what ParseNumber gives, what RoundToInt16 makes of it.
const ReaderCase ReaderCases[] = {
    {"12", 12, 12},          {"0012", 12, 12},        {"", 0, 0},
    {"ABC", 0, 0},           {"12AB", 12, 12},        {"1,000", 1, 1},
    {"0.5", 0.5, 0},         {"1.5", 1.5, 2},         {"2.5", 2.5, 2},
    {"11.5", 11.5, 12},      {"12.5", 12.5, 12},      {"1992.5", 1992.5, 1992},
    {"1993.5", 1993.5, 1994}, {"-0.5", -0.5, 0},      {"-2.5", -2.5, -2},
    {".5", 0.5, 0},          {"5.", 5, 5},            {"1.2.3", 1.2, 1},
    {"1 2", 12, 12},         {"19\t93", 1993, 1993},  {"- 5", -5, -5},
    {"--5", 0, 0},           {"+5", 5, 5},            {"1E3", 1000, 1000},
    {"1e3", 1000, 1000},     {"1D3", 1000, 1000},     {"1.5E1", 15, 15},
    {"1E", 1, 1},            {"E5", 0, 0},            {"1+5", 1, 1},
    {"&H7C9", 1993, 1993},   {"&h7c9", 1993, 1993},   {"&O3711", 1993, 1993},
    {"&3711", 1993, 1993},   {"&H", 0, 0},            {"&H-1F", -31, -31},
    {"&HFFFF", -1, -1},      {"&H8000", -32768, -32768}, {"&H10000", 65536, Fails},
    {"&HFFFFFFFF", -1, -1},  {"&HFFFF&", 65535, Fails}, {"&O8", 0, 0},
    {"&18", 1, 1},           {"&H 10", 0, 0},         {"&H-", 0, 0},
    {"&H-%", Fails, Fails},  {"12%", 12, 12},         {"12 %", 12, 12},
    {"1.5%", Fails, Fails},  {"40000%", Fails, Fails}, {"40000&", 40000, Fails},
    {"1.5#", 1.5, 2},        {"32767", 32767, 32767}, {"32767.4", 32767.4, 32767},
    {"32768", 32768, Fails}, {"-32768", -32768, -32768}, {"-32769", -32769, Fails},
    {"1E308", 1e308, Fails}, {"1E309", Fails, Fails}, {"1E-400", 0, 0},
    {"0E400", 0, 0},         {"0E401", Fails, Fails}, {"0.0E401", 0, 0},
    // Lower case, signs before prefixes, prefixes after numbers.
    {"&o17", 15, 15},        {"1d2", 100, 100},       {"-&H1F", 0, 0},
    {"12&H5", 12, 12},       {"&HFFFF#", -1, -1},     {"&HFFFF%", -1, -1},
    {"&H10000%", Fails, Fails}, {"1E:", 1, 1},        {"&H1G", 1, 1},
    // Leading blanks: blank, tab and LF are skipped, CR is not, but a decimal
    // number passes over it.
    {" \t\n12", 12, 12},     {"\r12", 12, 12},        {"\r&H10", 0, 0},
    // Blanks everywhere inside a decimal number, the type mark included.
    {" 1 9 . 5 E + 1 #", 195, 195}, {"1 e 3", 1000, 1000}, {"1E-\t2", 0.01, 0},
    {"-\r\n7", -7, -7},
    // Exponent magnitudes: up to 32767 count, larger ones count as 16383.
    {"1E-32767", 0, 0},      {"0.1E32768", Fails, Fails}, {"1E-99999", 0, 0},
    {"0E99999", Fails, Fails},
    // Marks and integers of 16 and 32 bits.
    {"-32768%", -32768, -32768}, {"32768%", Fails, Fails}, {"2147483647&", 2147483647, Fails},
    {"2147483648&", Fails, Fails}, {"-2147483648&", -2147483648.0, Fails}, {"1E1%", Fails, Fails},
    {"%", 0, 0},             {"&H%", 0, 0},           {"&H+%", Fails, Fails},
    {"&H7FFFFFFF&", 2147483647, Fails}, {"&H80000000&", Fails, Fails}, {"&H-80000000&", -2147483648.0, Fails},
    {"&H80000000", -2147483648.0, Fails}, {"&H-FFFFFFFF", -4294967295.0, Fails}, {"&H8000&", 32768, Fails},
    {"&H8000!", -32768, -32768}, {"&H1 %", 1, 1},     {"&177777", -1, -1},
    // More than 32 bits of base digits: no failure, an out-of-range value, and
    // the marks count the number as no integer.
    {"&H100000000", 4294967296.0, Fails}, {"&H100000000%", Fails, Fails}, {"&H1000000001", 4294967296.0, Fails},
    {"&H000000000001", 1, 1},
    // Negative zero never comes out.
    {"-0", 0, 0},            {"-1E-400", 0, 0},       {"&H-0", 0, 0},
};

// Parses the case's text and checks the value; what it parsed, if anything.
std::optional<double> ExpectParsed(const ReaderCase& c) {
    const std::optional<double> parsed = Parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed || !c.parsed) return std::nullopt;
    EXPECT_EQ(*parsed, *c.parsed);
    EXPECT_FALSE(std::signbit(*parsed) && *parsed == 0) << "negative zero";
    return parsed;
}

TEST(ParseNumber, ReadsEveryFormOfNumber) {
    for (const ReaderCase& c : ReaderCases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        if (const std::optional<double> parsed = ExpectParsed(c)) {
            EXPECT_EQ(Round(*parsed), c.rounded);
        }
    }
}

TEST(ParseNumber, LooksAtNoMoreThan255CharactersAfterTheBlanks) {
    const std::string ones(300, '1');
    const double value = *Parse(ones);
    EXPECT_NEAR(value / 1.1111111111111111e254, 1.0, 1e-15);
    EXPECT_EQ(*Parse("   " + ones), value);

    // A mark or an exponent past the window is not seen.
    const std::string digits = std::string(254, '0') + "7";
    EXPECT_EQ(*Parse(digits + "E2"), 7);
    EXPECT_EQ(*Parse(std::string(254, '0') + "7%"), 7);
    EXPECT_EQ(*Parse(std::string(252, '0') + "7E2"), 700);
    // The window starts after a base prefix.
    EXPECT_EQ(*Parse("&H" + std::string(254, '0') + "1F"), 1);
}

TEST(ParseNumber, KeepsTheStickyBitOfDigitsPastTheAccumulator) {
    // 20 digits: the last one is not accumulated but still rounds the result.
    EXPECT_EQ(*Parse("18446744073709551616"), 18446744073709551616.0);
    EXPECT_EQ(*Parse("9007199254740993"), 9007199254740992.0);           // tie, to even
    // Halfway between 2^64 and the next double: the nonzero 20th digit sets the
    // sticky bit and pushes the value up; a zero there leaves it below.
    EXPECT_EQ(*Parse("18446744073709553664"), 18446744073709555712.0);
    EXPECT_EQ(*Parse("18446744073709553660"), 18446744073709551616.0);
    // An accumulator already odd keeps no trace of a nonzero digit dropped:
    // ...000.125 is a tie, to even, though the text lies above it.
    EXPECT_EQ(*Parse("1875000000000000.1251"), 1875000000000000.0);
    EXPECT_EQ(*Parse("1875000000000000.1261"), 1875000000000000.25);
    EXPECT_EQ(*Parse("0.000000000000000000000000000001"), 1e-30);
    EXPECT_EQ(*Parse(std::string(100, '0') + "12"), 12);
}

TEST(ParseNumber, HasNoSubnormalsAndOverflowsAt2To1024) {
    // Just below 2^-1022 a subnormal rounding would give 2^-1022 from
    // 2^-1022 - 2^-1075 on; rounded to 53 bits the value reaches it only from
    // 2^-1022 x (1 - 2^-54) = 2.2250738585072012595738...E-308 on.
    const ReaderCase cases[] = {
        {"2.2250738585072011E-308", 0, 0},        {"2.2250738585072012E-308", 0, 0},
        {"2.2250738585072013E-308", DBL_MIN, 0},  {"2.2250738585072014E-308", DBL_MIN, 0},
        {"2.22507385850720125E-308", 0, 0},       {"2.225073858507201259E-308", 0, 0},
        {"2.22507385850720126E-308", DBL_MIN, 0}, {"-2.22507385850720126E-308", -DBL_MIN, 0},
        {"-2.2250738585072012E-308", 0, 0},       {"22250738585072012E-324", 0, 0},
        {"0.000022250738585072013E-303", DBL_MIN, 0}, {"2.2250738585072E-308", 0, 0},
        {"2.2250738585072009E-308", 0, 0},        {"4.9E-324", 0, 0},
        {"-4E-320", 0, 0},                        {"1E-400", 0, 0},
        // 2^1024 - 2^970 and up round to 2^1024.
        {"1.7976931348623157E308", DBL_MAX, Fails}, {"1.7976931348623158E308", DBL_MAX, Fails},
        {"1.797693134862315807E308", DBL_MAX, Fails}, {"1.797693134862315808E308", Fails, Fails},
        {"1.797693134862316E308", Fails, Fails},
        {"-1.797693134862316E308", Fails, Fails},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        ExpectParsed(c);
    }
}

TEST(ParseNumber, RoundsTheProductOnceOnEveryTarget) {
    // Rounded twice (to 64 bits, as x87 arithmetic does, then to 53) these
    // come out one unit too high or low.
    EXPECT_EQ(*Parse("3627761919826638E15"), 0x1.6e4f729dc67d7p+101);
    EXPECT_EQ(*Parse("5.82E-11"), 0x1.ffeebfc8b81b5p-35);
}

#ifdef _WIN32
// A locale whose decimal point is a comma; Windows has them built in.
bool UseDecimalCommaLocale() {
    return std::setlocale(LC_ALL, "German_Germany.1252") != nullptr &&
           std::string(std::localeconv()->decimal_point) == ",";
}

void DropDecimalCommaLocale() { std::setlocale(LC_ALL, "C"); }
#else
// A locale whose decimal point is a comma, built into a folder of this
// process's own so that nothing needs installing (suites of several builds
// may run at once).
std::string LocaleFolder() { return testing::TempDir() + "calpage_locales_" + std::to_string(getpid()); }

bool UseDecimalCommaLocale() {
    const std::string folder = LocaleFolder();
    // In this program's byte order, which under an emulator is not the host's.
    const std::string order = std::endian::native == std::endian::big ? "--big-endian" : "--little-endian";
    const std::string build = "mkdir -p " + folder + " && localedef " + order + " -i de_DE -f UTF-8 " + folder +
                              "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) return false;
    setenv("LOCPATH", folder.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && std::string(std::localeconv()->decimal_point) == ",";
}

void DropDecimalCommaLocale() {
    std::setlocale(LC_ALL, "C");
    std::filesystem::remove_all(LocaleFolder());
}
#endif

TEST(ParseNumber, IgnoresALocaleWithADecimalComma) {
    if (!UseDecimalCommaLocale()) {
        DropDecimalCommaLocale();
        GTEST_SKIP() << "no decimal-comma locale to be had";
    }
    EXPECT_EQ(std::strtod("1,5", nullptr), 1.5);  // the C library does follow it
    EXPECT_EQ(*Parse("1,5"), 1);
    EXPECT_EQ(*Parse("1.5"), 1.5);
    EXPECT_EQ(*Parse("1 234.5E1"), 12345);
    EXPECT_EQ(*Parse("3.14159265358979311599796346854"), 3.141592653589793);
    DropDecimalCommaLocale();
}

struct RoundCase {
    double value;
    std::optional<int16_t> rounded;
};

TEST(RoundToInt16, RoundsHalvesToEvenOnTheExactValue) {
    const RoundCase cases[] = {
        {-32768.5, -32768}, {-32768.51, Fails}, {32767.49, 32767}, {32767.5, Fails},
        {3.5, 4},           {-2.6, -3},         {0.5000001, 1},    {0.49999999999999994, 0},
        {-0.0, 0},          {-1.5, -2},         {1e300, Fails},    {-1e300, Fails},
        {65535.5, Fails},   {4.5, 4},           {-4.5, -4},        {0.5, 0},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Round(c.value), c.rounded);
    }
}

}  // namespace
