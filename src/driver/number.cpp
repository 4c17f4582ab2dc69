// SPDX-License-Identifier: MIT
#include "driver/number.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "format_error.h"

namespace {

constexpr std::size_t WindowLength = 255;
constexpr uint64_t AccumulatorBound = uint64_t{0x1999} << 48;
constexpr int32_t ZeroExponentLimit = 400;
constexpr int32_t WrittenExponentMax = 32767;
constexpr int32_t WrittenExponentClamp = 16383;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Passed over anywhere inside a decimal number.
bool IsDecimalFiller(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the characters that may take part in the number.
struct Reader {
    std::string_view text;
    std::size_t position = 0;

    bool AtEnd() const { return position >= text.size(); }
    char Peek() const { return AtEnd() ? '\0' : Upper(text[position]); }
    void SkipFiller() {
        while (!AtEnd() && IsDecimalFiller(text[position])) ++position;
    }
    bool Take(char wanted) {
        if (AtEnd() || Peek() != wanted) return false;
        ++position;
        return true;
    }
};

// One "+" or "-", if there is one.
struct Sign {
    bool present = false;
    bool negative = false;
};

Sign TakeSign(Reader& reader) {
    if (reader.Take('-')) return {true, true};
    return {reader.Take('+'), false};
}

enum class Mark { None, Single, Double, Integer16, Integer32 };

Mark TakeMark(Reader& reader) {
    if (reader.Take('!')) return Mark::Single;
    if (reader.Take('#')) return Mark::Double;
    if (reader.Take('%')) return Mark::Integer16;
    if (reader.Take('&')) return Mark::Integer32;
    return Mark::None;
}

// Exact powers of ten that a double holds: 10^22 is the largest.
constexpr std::array<double, 23> ExactPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// accumulator x 10^exponent, correctly rounded, for a nonzero accumulator;
// 0 when that is below 2^-1022. Both operands of the fast path are exact, so
// its one multiplication or division rounds correctly (and cannot come near
// 2^-1022); anything else goes through from_chars, which is correctly rounded
// and locale-free.
double ScaleDecimal(uint64_t accumulator, int32_t exponent) {
    constexpr uint64_t ExactIntegerLimit = uint64_t{1} << 53;
    if (accumulator < ExactIntegerLimit && exponent >= -22 && exponent <= 22) {
        const auto value = static_cast<double>(accumulator);
        return exponent >= 0 ? value * ExactPowersOfTen[static_cast<std::size_t>(exponent)]
                             : value / ExactPowersOfTen[static_cast<std::size_t>(-exponent)];
    }
    // At most 20 digits, the letter, a sign and 10 digits.
    std::array<char, 40> written{};
    char* const first = written.data();
    char* const digitsEnd = std::to_chars(first, first + 20, accumulator).ptr;
    std::array<char, 12> exponentText{'e'};
    char* const exponentEnd = std::to_chars(exponentText.data() + 1, exponentText.data() + exponentText.size(), exponent).ptr;
    char* const end = std::copy(exponentText.data(), exponentEnd, digitsEnd);
    double value = 0;
    const auto result = std::from_chars(first, end, value);
    if (result.ec == std::errc::result_out_of_range) {
        // The accumulator is at least 1 and below 2^64, so only the sign of the
        // exponent tells overflow from underflow.
        if (exponent > 0) throw FormatError{};
        return 0;
    }
    // from_chars rounds values just below 2^-1022 as subnormals, which can
    // reach 2^-1022 itself; rounded to 53 bits they stay below it unless they
    // are at least 2^-1022 x (1 - 2^-54). Long double holds that bound exactly.
    // strtold, since MinGW's from_chars rounds a long double to double; the
    // text has no point, so no locale changes it, and the zeroed array ends it.
    if (value == DBL_MIN) {
        const long double wide = std::strtold(first, nullptr);
        constexpr long double LowestRoundingUp = DBL_MIN * (1.0L - 0x1p-54L);
        if (wide < LowestRoundingUp) return 0;
    }
    return value < DBL_MIN ? 0 : value;  // no subnormals
}

double ReadDecimal(Reader& reader) {
    reader.SkipFiller();
    const bool negative = TakeSign(reader).negative;

    uint64_t accumulator = 0;
    int32_t decimalExponent = 0;
    bool point = false;
    for (;;) {
        reader.SkipFiller();
        const char c = reader.Peek();
        if (IsDigit(c)) {
            ++reader.position;
            const auto digit = static_cast<uint64_t>(c - '0');
            if (accumulator < AccumulatorBound) {
                accumulator = accumulator * 10 + digit;
            } else {
                ++decimalExponent;
                if (digit != 0) accumulator |= 1;
            }
            if (point) --decimalExponent;
        } else if (c == '.' && !point) {
            ++reader.position;
            point = true;
        } else {
            break;
        }
    }

    bool exponentLetter = false;
    int32_t writtenExponent = 0;
    reader.SkipFiller();
    if (reader.Take('E') || reader.Take('D')) {
        exponentLetter = true;
        reader.SkipFiller();
        const bool negativeExponent = TakeSign(reader).negative;
        int32_t magnitude = 0;
        for (;;) {
            reader.SkipFiller();
            const char c = reader.Peek();
            if (!IsDigit(c)) break;
            ++reader.position;
            const int32_t next = magnitude * 10 + (c - '0');
            magnitude = (magnitude <= 3276 && next <= WrittenExponentMax) ? next : WrittenExponentClamp;
        }
        writtenExponent = negativeExponent ? -magnitude : magnitude;
    }

    const int32_t exponent = writtenExponent + decimalExponent;
    double value = 0;
    if (accumulator == 0) {
        if (exponent > ZeroExponentLimit) throw FormatError{};
    } else {
        value = ScaleDecimal(accumulator, exponent);
        if (negative && value != 0) value = -value;
    }

    reader.SkipFiller();
    const Mark mark = TakeMark(reader);
    const bool whole = !point && !exponentLetter;
    if (mark == Mark::Integer16 && !(whole && value >= -32768.0 && value <= 32767.0)) throw FormatError{};
    if (mark == Mark::Integer32 && !(whole && value >= -2147483648.0 && value <= 2147483647.0)) {
        throw FormatError{};
    }
    return value;
}

int DigitValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Whole numbers after "&H" (base 16) or "&O"/"&" (base 8). Nothing is passed
// over here: the first character that is not a digit of the base ends it.
double ReadBased(Reader& reader, unsigned base) {
    const Sign sign = TakeSign(reader);
    const bool negative = sign.negative;

    constexpr uint64_t Limit32 = uint64_t{1} << 32;
    uint64_t u = 0;
    bool anyDigit = false;
    bool tooWide = false;
    while (!reader.AtEnd()) {
        const int digit = DigitValue(reader.Peek());
        if (digit >= static_cast<int>(base)) break;
        ++reader.position;
        anyDigit = true;
        u = u * base + static_cast<uint64_t>(digit);
        if (u >= Limit32) {
            tooWide = true;
            break;
        }
    }

    // Past 32 bits the digits read so far stand as they are: far outside any
    // 16-bit range, so RoundToInt16 turns them away.
    double value = 0;
    if (tooWide) {
        value = negative ? -static_cast<double>(u) : static_cast<double>(u);
    } else if (anyDigit) {
        const auto wide = static_cast<int64_t>(u);
        if (negative) {
            value = static_cast<double>(-wide);
        } else {
            value = static_cast<double>(u < (Limit32 >> 1) ? wide : wide - static_cast<int64_t>(Limit32));
        }
    }

    const Mark mark = TakeMark(reader);
    if (mark != Mark::Integer32 && value >= 0 && value <= 65535) {
        value = static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(value)));
    }
    if (mark == Mark::Integer16 || mark == Mark::Integer32) {
        const bool integer = !tooWide && (anyDigit || !sign.present);
        if (!integer) throw FormatError{};
        if (mark == Mark::Integer16 && !(value >= -32768 && value <= 32767)) throw FormatError{};
        if (mark == Mark::Integer32 && !(negative ? u <= (Limit32 >> 1) : u < (Limit32 >> 1))) throw FormatError{};
    }
    return value == 0 ? 0.0 : value;
}

}  // namespace

double ParseNumber(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n')) ++start;

    unsigned base = 10;
    if (start < text.size() && text[start] == '&') {
        ++start;
        const char next = start < text.size() ? Upper(text[start]) : '\0';
        if (next == 'H') {
            base = 16;
            ++start;
        } else if (next == 'O') {
            base = 8;
            ++start;
        } else {
            base = 8;
        }
    }

    Reader reader{text.substr(start, WindowLength)};
    return base == 10 ? ReadDecimal(reader) : ReadBased(reader, base);
}

int16_t RoundToInt16(double value) {
    // Anything this far out cannot round into range, and the subtraction
    // below stays exact for everything nearer.
    if (!(std::fabs(value) < 65536.0)) throw FormatError{};
    double whole = std::floor(value);
    const double fraction = value - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    if (whole < -32768.0 || whole > 32767.0) throw FormatError{};
    return static_cast<int16_t>(whole);
}
