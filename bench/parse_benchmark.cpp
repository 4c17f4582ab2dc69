// SPDX-License-Identifier: MIT
// ParseNumber against the two locale-free converters it could have been built
// on, fast_float's from_chars (what libstdc++'s std::from_chars uses) and the C
// library's strtod_l in the C locale, on one fixed mix of texts. The decimal
// mix is given to all three; the base-16 texts only to ParseNumber and
// strtod_l (as 0x...), since from_chars reads no prefix.

#include <benchmark/benchmark.h>
#include <fast_float/fast_float.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <locale.h>

#include "driver/number.h"

namespace {

const std::vector<std::string> DecimalTexts = {
    "12", "1993", "7", "2999", "1", "1899",                    // months and years
    "3.14159265358979", "0.000123456789012345", "2718281828.4590452",  // long decimals
    "1E3", "6.02214076E23", "1.602176634E-19", "9.999E307",   // exponents
};
const std::vector<std::string> HexTexts = {"&H7C9", "&HFFFF", "&H1F"};
const std::vector<std::string> CHexTexts = {"0x7C9", "0xFFFF", "0x1F"};

// Reads every text of the mix once per iteration.
template <typename Reader>
void ReadAll(benchmark::State& state, const std::vector<std::string>& texts, Reader read) {
    for (auto _ : state) {
        for (const std::string& text : texts) benchmark::DoNotOptimize(read(text));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

double WithParseNumber(const std::string& text) { return ParseNumber(text); }
double WithStrtodL(const std::string& text) {
    static const locale_t C = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, C);
}
double WithFastFloat(const std::string& text) {
    double value = 0;
    fast_float::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void ParseNumberDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithParseNumber); }
void FastFloatDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithFastFloat); }
void StrtodLDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithStrtodL); }
void ParseNumberHex(benchmark::State& state) { ReadAll(state, HexTexts, WithParseNumber); }
void StrtodLHex(benchmark::State& state) { ReadAll(state, CHexTexts, WithStrtodL); }

BENCHMARK(ParseNumberDecimal);
BENCHMARK(FastFloatDecimal);
BENCHMARK(StrtodLDecimal);
BENCHMARK(ParseNumberHex);
BENCHMARK(StrtodLHex);

}  // namespace

BENCHMARK_MAIN();
