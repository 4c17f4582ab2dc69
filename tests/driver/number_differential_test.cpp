// SPDX-License-Identifier: MIT
// ParseNumber against an independent exact conversion: std::from_chars of
// the same number written without the blanks. With at most 19 significant
// digits every digit is accumulated, so both must agree to the last bit.

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "driver/number.h"
#include "format_error.h"

namespace {

struct Generated {
    std::string text;   // what ParseNumber reads, blanks and all
    std::string plain;  // the same number for from_chars
};

class DecimalTexts {
public:
    explicit DecimalTexts(uint64_t seed) : random_(seed) {}

    Generated Next() {
        Generated g;
        if (Chance(4)) {
            const bool negative = Chance(2);
            Add(g, negative ? "-" : "+", negative ? "-" : "");  // from_chars takes no '+'
        }
        const int leadingZeros = Uniform(0, 3);
        const int digits = Uniform(1, 19);
        const int pointAt = Chance(2) ? Uniform(0, digits) : -1;
        for (int i = 0; i < leadingZeros; ++i) AddDigit(g, '0');
        for (int i = 0; i < digits; ++i) {
            if (i == pointAt) AddBoth(g, ".");
            AddDigit(g, static_cast<char>('0' + Uniform(i == 0 ? 1 : 0, 9)));
        }
        if (pointAt == digits) AddBoth(g, ".");
        if (Chance(2)) {
            Add(g, Chance(2) ? "E" : (Chance(2) ? "d" : "e"), "e");
            const int exponent = Uniform(-330, 330);
            if (exponent < 0) {
                AddBoth(g, "-");
            } else if (Chance(2)) {
                Add(g, "+", "");
            }
            for (const char c : std::to_string(std::abs(exponent))) AddDigit(g, c);
        }
        if (Chance(4)) g.text += Chance(2) ? "#" : "!";
        return g;
    }

private:
    bool Chance(int oneIn) { return Uniform(1, oneIn) == 1; }
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    void Blanks(Generated& g) {
        static constexpr char Fillers[] = {' ', '\t', '\r', '\n'};
        while (Chance(5)) g.text += Fillers[Uniform(0, 3)];
    }
    void Add(Generated& g, const std::string& text, const std::string& plain) {
        Blanks(g);
        g.text += text;
        g.plain += plain;
    }
    void AddBoth(Generated& g, const std::string& text) { Add(g, text, text); }
    void AddDigit(Generated& g, char digit) { AddBoth(g, std::string(1, digit)); }

    std::mt19937_64 random_;
};

TEST(ParseNumberDifferential, AgreesWithFromCharsToTheLastBit) {
    DecimalTexts texts(20261222);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        const Generated g = texts.Next();
        double expected = 0;
        const auto result = std::from_chars(g.plain.data(), g.plain.data() + g.plain.size(), expected);
        ASSERT_EQ(result.ptr, g.plain.data() + g.plain.size()) << g.plain;
        const bool outOfRange = result.ec == std::errc::result_out_of_range;
        if (outOfRange && g.plain.find("e-") == std::string::npos) {
            EXPECT_THROW(ParseNumber(g.text), FormatError) << '"' << g.text << '"';
            continue;
        }
        // No subnormals and no negative zero: anything that small is +0.
        if (outOfRange || std::fabs(expected) < DBL_MIN) expected = 0.0;
        const double got = ParseNumber(g.text);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << '"' << g.text << "\" gave " << got << ", from_chars of \"" << g.plain << "\" " << expected;
        ++compared;
    }
    EXPECT_GT(compared, 190000);
}

}  // namespace
