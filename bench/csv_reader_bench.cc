// Throughput of the CSV reader over a metrics-like file: an integer id, a timestamp, a double and
// a text of 12 to 30 characters per record (every fourth text quoted, some with a delimiter or a
// quote inside), in the validation dialect (comma, header, equal counts) and in the loader's
// default dialect (semicolon, backslash escape, '#' comments, flexible).
//
// BM_ReadFile reads a file from the page cache as the validation pass and the load do; BM_ReadText
// reads the same bytes from memory, which leaves out the read calls. The argument selects the
// scanning kernels (0 scalar, 1 SSE2, 2 AVX2); the second argument of BM_ReadFile the buffer size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "csv/reader.h"

namespace {

constexpr size_t kTargetBytes = 64 << 20;

std::string make_metrics(char delimiter) {
  std::mt19937_64 rng(42);
  const char* letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  std::string out = fmt::format("instance_id{0}metric_dt{0}value{0}label\n", delimiter);
  out.reserve(kTargetBytes + 256);
  for (uint64_t i = 0; out.size() < kTargetBytes; ++i) {
    std::string text;
    const size_t len = 12 + rng() % 19;
    for (size_t k = 0; k < len; ++k) text += letters[rng() % 64];
    const bool quoted = i % 4 == 0;
    if (quoted && i % 16 == 0) text[len / 2] = delimiter;
    if (quoted && i % 32 == 0) text.insert(len / 3, delimiter == ',' ? "\"\"" : "\\\"");
    const double value = static_cast<double>(rng() % 10000000) / 1000.0;
    fmt::format_to(std::back_inserter(out), "{1}{0}2024-01-{2:02} {3:02}:{4:02}:{5:02}.{6:03}{0}{7}{0}{8}{9}{8}\n",
                   delimiter, 1000000 + i, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 1000, value,
                   quoted ? "\"" : "", text);
  }
  return out;
}

csv::Dialect dialect_for(int which) {
  return which == 0 ? csv::Dialect::validation() : csv::Dialect::from_settings(';', false, '\\', '#');
}

const std::string& metrics(int which) {
  static const std::string comma = make_metrics(',');
  static const std::string semicolon = make_metrics(';');
  return which == 0 ? comma : semicolon;
}

// The file of the dialect, written once into the temporary folder.
const std::string& metrics_file(int which) {
  static std::string paths[2];
  if (paths[which].empty()) {
    paths[which] = fmt::format("/tmp/csv_reader_bench.{}.{}.csv", ::getpid(), which);
    std::FILE* f = std::fopen(paths[which].c_str(), "wb");
    std::fwrite(metrics(which).data(), 1, metrics(which).size(), f);
    std::fclose(f);
    std::atexit([] {
      for (const auto& p : paths) {
        if (!p.empty()) std::remove(p.c_str());
      }
    });
  }
  return paths[which];
}

bool select(benchmark::State& state, csv::Reader& reader) {
  const auto simd = static_cast<csv::Simd>(state.range(0));
  if (!csv::simd_supported(simd)) {
    state.SkipWithError("instruction set not supported");
    return false;
  }
  reader.use_simd(simd);
  return true;
}

void drain(benchmark::State& state, csv::Reader& reader) {
  csv::Record record;
  size_t records = 0;
  for (;;) {
    auto got = reader.read_record(record);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    if (!*got) break;
    ++records;
  }
  benchmark::DoNotOptimize(records);
}

template <int kDialect>
void BM_ReadText(benchmark::State& state) {
  const std::string& text = metrics(kDialect);
  for (auto _ : state) {
    csv::Reader reader = csv::Reader::from_text(text, dialect_for(kDialect), csv::Reader::kValidationBufferSize);
    if (!select(state, reader)) return;
    drain(state, reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <int kDialect>
void BM_ReadFile(benchmark::State& state) {
  const std::string& path = metrics_file(kDialect);
  for (auto _ : state) {
    auto reader = csv::Reader::open(path, dialect_for(kDialect), static_cast<size_t>(state.range(1)));
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    if (!select(state, *reader)) return;
    drain(state, *reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * metrics(kDialect).size()));
}

BENCHMARK(BM_ReadText<0>)->Name("BM_ReadText/validation")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText<1>)->Name("BM_ReadText/load")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile<0>)
    ->Name("BM_ReadFile/validation")
    ->ArgsProduct({{0, 2}, {csv::Reader::kLoadBufferSize, csv::Reader::kValidationBufferSize}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile<1>)
    ->Name("BM_ReadFile/load")
    ->ArgsProduct({{0, 2}, {csv::Reader::kLoadBufferSize}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
