// SPDX-License-Identifier: MIT
// ParseNumber against std::from_chars and strtod on one fixed mix of texts.
// The decimal mix is given to all three; the base-16 texts only to ParseNumber
// and strtod (as 0x...), since from_chars reads no prefix.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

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
double WithStrtod(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
double WithFromChars(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void ParseNumberDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithParseNumber); }
void FromCharsDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithFromChars); }
void StrtodDecimal(benchmark::State& state) { ReadAll(state, DecimalTexts, WithStrtod); }
void ParseNumberHex(benchmark::State& state) { ReadAll(state, HexTexts, WithParseNumber); }
void StrtodHex(benchmark::State& state) { ReadAll(state, CHexTexts, WithStrtod); }

BENCHMARK(ParseNumberDecimal);
BENCHMARK(FromCharsDecimal);
BENCHMARK(StrtodDecimal);
BENCHMARK(ParseNumberHex);
BENCHMARK(StrtodHex);

}  // namespace

BENCHMARK_MAIN();
