// Field text to value: throughput per column type, through parse_into with one reused object
// per column as a worker does. Each benchmark reports items (fields) per second and the heap
// allocations per field, counted through a replaced global operator new.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tarn/src/types/parsable_primitive.h"
#include "testing/counting_new/counting_new.h"

namespace tarn::parsable_primitive {
namespace {

using Kind = PgType::Kind;

// Size of each corpus. run() cycles through all 4096 texts, so a benchmark with more iterations
// parses the same texts again.
constexpr size_t kCorpus = 4096;

// Parses the corpus round and round; checks every result before timing starts.
void run(benchmark::State& state, const PgType& type, const std::vector<std::string>& texts) {
  const ColumnDescription column{"c", type, true};
  // One object is reused for every call, as a worker keeps one per column. Allocations counted
  // below therefore show what a parse into an already-filled object costs.
  std::optional<PgObject> out;
  // Every text is parsed once before timing, and the first failure stops the benchmark with that
  // text in the error. The timed loop then never measures a rejected field.
  for (const auto& text : texts) {
    if (!parse_into(text, false, column, out)) {
      state.SkipWithError(("does not parse: " + text).c_str());
      return;
    }
  }
  // Total corpus length. Bytes processed come from the average text length: with 1000 iterations
  // over a corpus averaging 10 bytes, iterations * bytes / texts.size() gives 10000.
  size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  // The snapshot is taken after the check pass, so the check pass's allocations, including first
  // filling `out`, are left out of the ratio.
  const size_t allocations_before = scree_testing::allocations_so_far();
  size_t i = 0;
  for (auto _ : state) {
    auto done = parse_into(texts[i], false, column, out);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out);
    // Wraps from 4095 back to 0 to repeat the corpus.
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / texts.size()));
  const size_t allocations = scree_testing::allocations_so_far() - allocations_before;
  // For example, 4096 allocations over 4096 iterations report 1.0 per field.
  state.counters["allocs/field"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

template <class F>
std::vector<std::string> corpus(F make) {
  // The fixed seed gives every run and every benchmark binary the same corpus.
  std::mt19937_64 random(42);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kCorpus; ++i) texts.push_back(make(random));
  return texts;
}

void BM_Integer(benchmark::State& state) {
  // Metric-like values: mostly short, some up to the full width, some negative.
  static const auto texts = corpus([](std::mt19937_64& r) {
    // r() % 2147483647 gives 0 to 2147483646, and the shift of 0 to 30 bits shortens it: a shift
    // of 30 leaves only 0 or 1. Every value, negated or not, fits a 32-bit integer.
    const int64_t magnitude = static_cast<int64_t>(r() % 2147483647 >> (r() % 31));
    return std::to_string(r() % 4 == 0 ? -magnitude : magnitude);
  });
  run(state, PgType::simple(Kind::kInteger), texts);
}
BENCHMARK(BM_Integer);

void BM_BigInt(benchmark::State& state) {
  // All 64 random bits taken as signed, so both signs appear with up to 19 digits.
  static const auto texts = corpus([](std::mt19937_64& r) { return std::to_string(static_cast<int64_t>(r())); });
  run(state, PgType::simple(Kind::kBigInt), texts);
}
BENCHMARK(BM_BigInt);

void BM_Bool(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    static const char* words[] = {"t", "f", "true", "false", "1", "0"};
    return std::string(words[r() % 6]);
  });
  run(state, PgType::simple(Kind::kBool), texts);
}
BENCHMARK(BM_Bool);

void BM_DoublePrecision(benchmark::State& state) {
  static const auto texts =
      corpus([](std::mt19937_64& r) { return fmt::format("{}", static_cast<double>(r() % 100000000) / 1000.0); });
  run(state, PgType::simple(Kind::kDoublePrecision), texts);
}
BENCHMARK(BM_DoublePrecision);

void BM_Real(benchmark::State& state) {
  // Always three fraction digits; the integer part reaches 142857.
  static const auto texts = corpus([](std::mt19937_64& r) { return fmt::format("{:.3f}", (r() % 1000000) / 7.0); });
  run(state, PgType::simple(Kind::kReal), texts);
}
BENCHMARK(BM_Real);

void BM_Numeric(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    // Up to 11 integer digits and exactly four zero-padded fraction digits.
    return fmt::format("{}.{:04}", static_cast<int64_t>(r() % 100000000000), r() % 10000);
  });
  run(state, PgType::simple(Kind::kNumeric), texts);
}
BENCHMARK(BM_Numeric);

void BM_NumericPS(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    // The texts carry six fraction digits while the type is built with (18, 3). The check pass in
    // run() requires each of these texts to parse.
    return fmt::format("{}.{:06}", static_cast<int64_t>(r() % 1000000000), r() % 1000000);
  });
  run(state, PgType::numeric_ps(18, 3), texts);
}
BENCHMARK(BM_NumericPS);

std::string random_timestamp(std::mt19937_64& r, bool fraction) {
  // Years 1990 to 2029 and days only up to 28, so every generated date exists in every month.
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", 1990 + r() % 40, 1 + r() % 12, 1 + r() % 28,
                                 r() % 24, r() % 60, r() % 60);
  if (fraction) text += fmt::format(".{:06}", r() % 1000000);
  return text;
}

void BM_TimestampDefault(benchmark::State& state) {
  // About half of the texts carry a six-digit fraction.
  static const auto texts = corpus([](std::mt19937_64& r) { return random_timestamp(r, r() % 2 == 0); });
  run(state, PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat), texts);
}
BENCHMARK(BM_TimestampDefault);

// The same texts through the general pattern reader (a pattern other than the default).
void BM_TimestampPattern(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    std::string text = random_timestamp(r, r() % 2 == 0);
    // Index 10 is the space between date and time in "YYYY-MM-DD hh:mm:ss"; 'T' replaces it to
    // match the pattern.
    text[10] = 'T';
    return text;
  });
  run(state, PgType::with_format(Kind::kTimestamp, "%Y-%m-%dT%H:%M:%S%.f"), texts);
}
BENCHMARK(BM_TimestampPattern);

void BM_DateDefault(benchmark::State& state) {
  // The first ten characters are the date part.
  static const auto texts = corpus([](std::mt19937_64& r) { return random_timestamp(r, false).substr(0, 10); });
  run(state, PgType::with_format(Kind::kDate, kDefaultDateFormat), texts);
}
BENCHMARK(BM_DateDefault);

void BM_TimeTzDefault(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    // substr(11) keeps "hh:mm:ss". The offset adds a sign, 0 to 13 hours and minutes of 0, 15, 30
    // or 45.
    return random_timestamp(r, false).substr(11) +
           fmt::format("{}{:02}:{:02}", r() % 2 ? '+' : '-', r() % 14, (r() % 4) * 15);
  });
  run(state, PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat), texts);
}
BENCHMARK(BM_TimeTzDefault);

void BM_Text(benchmark::State& state) {
  // One letter repeated 8 to 63 times.
  static const auto texts = corpus([](std::mt19937_64& r) { return std::string(8 + r() % 56, 'a' + r() % 26); });
  run(state, PgType::simple(Kind::kText), texts);
}
BENCHMARK(BM_Text);

void BM_VarcharN(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    std::string text;
    const size_t chars = 8 + r() % 56;
    // About one character in eight is a two-byte UTF-8 sequence, so a text of up to 63 characters
    // can be longer than 64 bytes.
    for (size_t i = 0; i < chars; ++i) text += r() % 8 == 0 ? "\xC3\xA9" : "e";
    return text;
  });
  run(state, PgType::varchar_n(64), texts);
}
BENCHMARK(BM_VarcharN);

void BM_Uuid(benchmark::State& state) {
  static const auto texts = corpus([](std::mt19937_64& r) {
    // Hex groups of 8, 4, 4, 4 and 12 digits, the usual UUID text layout.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", r() & 0xFFFFFFFF, r() & 0xFFFF, r() & 0xFFFF,
                       r() & 0xFFFF, r() & 0xFFFFFFFFFFFF);
  });
  run(state, PgType::simple(Kind::kUUID), texts);
}
BENCHMARK(BM_Uuid);

}  // namespace
}  // namespace tarn::parsable_primitive
