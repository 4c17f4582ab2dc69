// SPDX-License-Identifier: MIT
// ParseNumber on generated decimal texts, each checked exactly: its result
// must be the value of the digits rounded to 53 bits (ties to even), 0 below
// 2^-1022 and FormatError from 2^1024 on, decided by comparing the digits with
// the rounding bounds of the result as big integers. With at most 19
// significant digits every digit is accumulated, so there is no slack.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/number.h"
#include "number_results.h"

namespace {

struct Generated {
    std::string text;   // what ParseNumber reads, blanks and all
    std::string plain;  // the same number without blanks, '+' or 'D'
};

class DecimalTexts {
public:
    explicit DecimalTexts(uint64_t seed) : random_(seed) {}

    Generated Next() {
        Generated g;
        if (Chance(4)) {
            const bool negative = Chance(2);
            Add(g, negative ? "-" : "+", negative ? "-" : "");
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

// A nonnegative integer in little-endian 32-bit limbs, as wide as needed.
using BigInteger = std::vector<uint32_t>;

BigInteger Big(uint64_t value) { return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}; }

BigInteger Multiply(const BigInteger& a, const BigInteger& b) {
    BigInteger product(a.size() + b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const uint64_t sum = uint64_t{a[i]} * b[j] + product[i + j] + carry;
            product[i + j] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        product[i + b.size()] = static_cast<uint32_t>(carry);
    }
    return product;
}

const BigInteger& PowerOfFive(int n) {
    static std::vector<BigInteger> powers{{1}};
    while (static_cast<int>(powers.size()) <= n) powers.push_back(Multiply(powers.back(), {5}));
    return powers[static_cast<std::size_t>(n)];
}

void ShiftLeft(BigInteger& x, int bits) {
    x.insert(x.begin(), static_cast<std::size_t>(bits / 32), 0);
    const int part = bits % 32;
    if (part == 0) return;
    uint32_t carry = 0;
    for (uint32_t& limb : x) {
        const uint32_t next = limb >> (32 - part);
        limb = (limb << part) | carry;
        carry = next;
    }
    x.push_back(carry);
}

int Compare(BigInteger a, BigInteger b) {
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// The sign of digits x 10^exponent - c x 2^power, exactly.
int CompareExactly(uint64_t digits, int exponent, uint64_t c, int power) {
    BigInteger left = Big(digits);
    BigInteger right = Big(c);
    // 10^exponent = 5^exponent x 2^exponent; move every factor to where it
    // makes an integer.
    BigInteger& fives = exponent >= 0 ? left : right;
    fives = Multiply(fives, PowerOfFive(std::abs(exponent)));
    const int twos = exponent - power;
    ShiftLeft(twos >= 0 ? left : right, std::abs(twos));
    return Compare(left, right);
}

struct Decimal {
    bool negative = false;
    uint64_t digits = 0;  // at most 19 significant digits
    int exponent = 0;
};

Decimal ReadPlain(const std::string& plain) {
    Decimal d;
    std::size_t i = 0;
    if (plain[i] == '-') {
        d.negative = true;
        ++i;
    }
    bool point = false;
    for (; i < plain.size() && plain[i] != 'e'; ++i) {
        if (plain[i] == '.') {
            point = true;
            continue;
        }
        d.digits = d.digits * 10 + static_cast<uint64_t>(plain[i] - '0');
        if (point) --d.exponent;
    }
    if (i < plain.size()) d.exponent += std::stoi(plain.substr(i + 1));
    return d;
}

// Whether ParseNumber's result (nullopt: FormatError) is the one for d.
bool IsExact(const Decimal& d, const std::optional<double>& got) {
    constexpr uint64_t Lowest54 = (uint64_t{1} << 54) - 1;
    // From 2^1024 - 2^970 on, the value rounds to 2^1024.
    if (!got) return CompareExactly(d.digits, d.exponent, Lowest54, 970) >= 0;
    if (std::signbit(*got) != (d.negative && *got != 0)) return false;
    const double magnitude = std::fabs(*got);
    // Below 2^-1022 x (1 - 2^-54) it rounds below 2^-1022.
    if (magnitude == 0) return CompareExactly(d.digits, d.exponent, Lowest54, -1076) < 0;
    if (!(magnitude >= DBL_MIN && magnitude <= DBL_MAX)) return false;
    int power = 0;
    const auto m = static_cast<uint64_t>(std::ldexp(std::frexp(magnitude, &power), 53));
    power -= 53;  // magnitude = m x 2^power, 2^52 <= m < 2^53
    const bool even = m % 2 == 0;
    // The halfway points to the neighbours; below a power of two the lower
    // neighbour is half as far.
    const int lower = m == (uint64_t{1} << 52) ? CompareExactly(d.digits, d.exponent, 4 * m - 1, power - 2)
                                                : CompareExactly(d.digits, d.exponent, 2 * m - 1, power - 1);
    const int upper = CompareExactly(d.digits, d.exponent, 2 * m + 1, power - 1);
    return (lower > 0 || (lower == 0 && even)) && (upper < 0 || (upper == 0 && even));
}

TEST(ParseNumberDifferential, IsExactToTheLastBit) {
    DecimalTexts texts(20261222);
    int zeros = 0;
    int failures = 0;
    for (int i = 0; i < 200000; ++i) {
        const Generated g = texts.Next();
        const Decimal d = ReadPlain(g.plain);
        const std::optional<double> got = Parse(g.text);
        if (got == 0.0) ++zeros;
        if (!got) ++failures;
        ASSERT_TRUE(IsExact(d, got)) << '"' << g.text << "\" (" << g.plain << ") gave "
                                     << (got ? std::to_string(*got) : "FormatError");
    }
    // The texts reach far beyond both ends of the double range, but most of
    // them lie within it.
    EXPECT_GT(zeros, 1000);
    EXPECT_GT(failures, 1000);
    EXPECT_LT(zeros + failures, 100000);
}

// The checker itself, on values whose answers are known.
TEST(ParseNumberDifferential, CheckerKnowsTheRightAnswers) {
    const Decimal tenth{false, 1, -1};
    EXPECT_TRUE(IsExact(tenth, 0.1));
    EXPECT_FALSE(IsExact(tenth, std::nextafter(0.1, 1.0)));
    EXPECT_FALSE(IsExact(tenth, std::nextafter(0.1, 0.0)));
    EXPECT_FALSE(IsExact(tenth, -0.1));
    EXPECT_TRUE(IsExact({false, 9007199254740993, 0}, 9007199254740992.0));  // tie, to even
    EXPECT_FALSE(IsExact({false, 9007199254740993, 0}, 9007199254740994.0));
    // Rounded twice (to 64 bits, then 53), these come out one unit too high.
    EXPECT_TRUE(IsExact({true, 3627761919826638, 15}, -0x1.6e4f729dc67d7p+101));
    EXPECT_FALSE(IsExact({true, 3627761919826638, 15}, -0x1.6e4f729dc67d8p+101));
    EXPECT_TRUE(IsExact({false, 582, -13}, 0x1.ffeebfc8b81b5p-35));
    EXPECT_FALSE(IsExact({false, 582, -13}, 0x1.ffeebfc8b81b6p-35));
    EXPECT_TRUE(IsExact({false, 1, 309}, std::nullopt));
    EXPECT_FALSE(IsExact({false, 1, 308}, std::nullopt));
    EXPECT_TRUE(IsExact({false, 22250738585072012, -324}, 0.0));
    EXPECT_TRUE(IsExact({false, 22250738585072013, -324}, DBL_MIN));
    EXPECT_FALSE(IsExact({false, 22250738585072013, -324}, 0.0));
}

}  // namespace
