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

void ParseNumberDecimal(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : DecimalTexts) benchmark::DoNotOptimize(ParseNumber(text));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(DecimalTexts.size()));
}

void FromCharsDecimal(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : DecimalTexts) {
            double value = 0;
            std::from_chars(text.data(), text.data() + text.size(), value);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(DecimalTexts.size()));
}

void StrtodDecimal(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : DecimalTexts) benchmark::DoNotOptimize(std::strtod(text.c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(DecimalTexts.size()));
}

void ParseNumberHex(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : HexTexts) benchmark::DoNotOptimize(ParseNumber(text));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(HexTexts.size()));
}

void StrtodHex(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : CHexTexts) benchmark::DoNotOptimize(std::strtod(text.c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(CHexTexts.size()));
}

BENCHMARK(ParseNumberDecimal);
BENCHMARK(FromCharsDecimal);
BENCHMARK(StrtodDecimal);
BENCHMARK(ParseNumberHex);
BENCHMARK(StrtodHex);

}  // namespace

BENCHMARK_MAIN();
