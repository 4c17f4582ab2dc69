// SPDX-License-Identifier: MIT
#include "driver/number.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <fast_float/fast_float.h>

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

constexpr uint64_t ExactIntegerLimit = uint64_t{1} << 53;

// Whether one multiplication or division of doubles rounds once, to 53 bits.
// x87 arithmetic (FLT_EVAL_METHOD 2) rounds to 64 bits first and then again
// to 53, which can miss the nearest double by one unit.
constexpr bool DoubleOperationsRoundOnce = FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1;

// A nonnegative integer of up to 1024 bits in little-endian 32-bit limbs:
// wide enough for 2^64 x 2^776 and for (2^54 - 1) x 5^400.
using WideInteger = std::array<uint32_t, 32>;

void MultiplyBy(WideInteger& x, uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& limb : x) {
        const uint64_t product = uint64_t{limb} * factor + carry;
        limb = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
}

void MultiplyByPower(WideInteger& x, uint32_t base, int32_t count) {
    uint32_t chunk = 1;
    int32_t chunkCount = 0;
    for (; chunk <= UINT32_MAX / base; chunk *= base) ++chunkCount;
    for (; count >= chunkCount; count -= chunkCount) MultiplyBy(x, chunk);
    for (; count > 0; --count) MultiplyBy(x, base);
}

WideInteger Widen(uint64_t value) {
    return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Whether accumulator x 10^exponent, for a negative exponent, reaches
// 2^-1022 x (1 - 2^-54), the least value that rounds to 2^-1022 at 53 bits.
// With n = -exponent that is accumulator x 2^(1076 - n) >= (2^54 - 1) x 5^n,
// decided on integers.
bool RoundsUpToSmallestNormal(uint64_t accumulator, int32_t exponent) {
    const int32_t n = -exponent;
    // A nonzero accumulator below 2^64 puts anything outside this range far
    // from the bound, and the integers below stay within 1024 bits.
    if (n < 300) return true;
    if (n > 400) return false;
    WideInteger value = Widen(accumulator);
    MultiplyByPower(value, 2, 1076 - n);
    WideInteger bound = Widen((uint64_t{1} << 54) - 1);
    MultiplyByPower(bound, 5, n);
    return !std::lexicographical_compare(value.rbegin(), value.rend(), bound.rbegin(), bound.rend());
}

// accumulator x 10^exponent, correctly rounded, for a nonzero accumulator;
// 0 when that is below 2^-1022.
double ScaleDecimal(uint64_t accumulator, int32_t exponent) {
    // The conversion of an integer rounds once on every target.
    if (exponent == 0) return static_cast<double>(accumulator);
    if (DoubleOperationsRoundOnce) {
        if (accumulator < ExactIntegerLimit && exponent >= -22 && exponent <= 22) {
            // Both operands are exact, so the one operation rounds correctly
            // (and cannot come near 2^-1022).
            const auto value = static_cast<double>(accumulator);
            return exponent > 0 ? value * ExactPowersOfTen[static_cast<std::size_t>(exponent)]
                                : value / ExactPowersOfTen[static_cast<std::size_t>(-exponent)];
        }
    } else {
        // The same value with more than 53 bits of digits: no converter can
        // take a floating-point shortcut with it, so fast_float keeps to its
        // integer arithmetic, which rounds once on every target.
        while (accumulator <= ExactIntegerLimit) {
            accumulator *= 10;
            --exponent;
        }
    }
    // At most 20 digits, the letter, a sign and 10 digits.
    std::array<char, 40> written{};
    char* const first = written.data();
    char* end = std::to_chars(first, first + 20, accumulator).ptr;
    *end++ = 'e';
    end = std::to_chars(end, first + written.size(), exponent).ptr;
    double value = 0;
    const auto result = fast_float::from_chars(first, end, value);
    // The accumulator is at least 1 and below 2^64, so only the sign of the
    // exponent tells overflow from underflow.
    if (std::isinf(value) || (result.ec == std::errc::result_out_of_range && exponent > 0)) throw FormatError{};
    // fast_float rounds values just below 2^-1022 as subnormals, which can
    // reach 2^-1022 itself; rounded to 53 bits they stay below it unless they
    // reach the bound.
    if (value == DBL_MIN) return RoundsUpToSmallestNormal(accumulator, exponent) ? value : 0;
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
    // Within that bound whole is an exact int32_t, so its parity is one
    // integer test, with no call into the maths library.
    const bool odd = static_cast<int32_t>(whole) % 2 != 0;
    if (fraction > 0.5 || (fraction == 0.5 && odd)) whole += 1;
    if (whole < -32768.0 || whole > 32767.0) throw FormatError{};
    return static_cast<int16_t>(whole);
}
