// The number formatters run for every number of every log line; these
// compare them with the C library's printf on the same values.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/text/number_format.h"

namespace {

const std::vector<double>& SampleDoubles() {
  // Built on the first call and shared afterwards, so both double benchmarks format the same 12
  // values.
  static const std::vector<double> values = {0.0,   1.5,   -0.25,  1.0 / 3, 60.0,  123456.789,
                                             1e-7,  2.675, 1e15,   -3.75,   0.1,   98.6};
  return values;
}

void BM_FormatDouble(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (double value : SampleDoubles()) {
      // Clearing normally keeps the string's storage, so later values can reuse it instead of
      // allocating.
      out.clear();
      FormatDouble(value, 1, 6, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Counts numbers, not passes: 12 items for each pass.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SampleDoubles().size()));
}
BENCHMARK(BM_FormatDouble);

void BM_SnprintfDouble(benchmark::State& state) {
  // The longest text here is 1e15 with six decimals, 23 characters plus the terminator.
  char buffer[64];
  for (auto _ : state) {
    for (double value : SampleDoubles()) {
      std::snprintf(buffer, sizeof buffer, "%.6f", value);
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SampleDoubles().size()));
}
BENCHMARK(BM_SnprintfDouble);

void BM_FormatDoubleTiny(benchmark::State& state) {
  // Many decimals on a tiny value take the wide-integer path.
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The literal rounds to the smallest positive double, 2^-1074, whose exact decimal expansion
    // ends at the 1074th place.
    FormatDouble(4.9e-324, 0, 1074, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatDoubleTiny);

void BM_FormatInteger(benchmark::State& state) {
  std::string out;
  uint32_t value = 1;
  for (auto _ : state) {
    out.clear();
    FormatInteger(0, 0, value, 10, 0, out);
    benchmark::DoNotOptimize(out.data());
    // Wraps modulo 2^32 and reaches every 32-bit value before repeating, so the digit count
    // varies. The snprintf counterpart must keep the same start and step to format the same
    // sequence.
    value = value * 2654435761u + 1;
  }
}
BENCHMARK(BM_FormatInteger);

void BM_SnprintfInteger(benchmark::State& state) {
  char buffer[32];
  uint32_t value = 1;
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "%u", value);
    benchmark::DoNotOptimize(buffer);
    value = value * 2654435761u + 1;
  }
}
BENCHMARK(BM_SnprintfInteger);

}  // namespace
