// Throughput of the load pipeline's parts on a metrics file (integer instance id, timestamp,
// double precision, 12-30 character text): the channels alone, the validation pass on one
// thread and with 1 and 2 workers, and insert_values into a temporary folder with 1 and 2
// workers. The file is generated once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "tarn/src/pipeline/channel.h"
#include "testing/relation_files.h"

namespace {

// Timestamps advance one second every ten rows, so 500000 rows span 50000 seconds.
constexpr int kRows = 500'000;

// A temporary folder holding the generated CSV file, with the parsed configuration of its table.
// fixture() builds it once, and its destructor removes the folder at exit.
struct Fixture {
  std::string dir;
  std::string csv;
  uint64_t bytes = 0;
  tarn::config::Config config;

  Fixture() {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable array rather than a
    // literal.
    char pattern[] = "/tmp/pb.XXXXXX";
    dir = mkdtemp(pattern);
    csv = dir + "/metrics.csv";
    std::string text = "instance_id,metric_dt,value,label\n";
    uint64_t state = 42;
    // A 64-bit linear congruential step. Callers use its high bits only (>> 11, >> 44, >> 58, >>
    // 59).
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    for (int i = 0; i < kRows; ++i) {
      // Hours start at 10: row 36000 gives second 3600 and the time 11:00:00.
      const int second = i / 10;
      fmt::format_to(std::back_inserter(text), "42,2024-01-31 {:02}:{:02}:{:02}.{:06},{:.6f},",
                     (10 + second / 3600) % 24, second / 60 % 60, second % 60, next() >> 44,
                     static_cast<double>(next() >> 11) / (1ull << 53) * 2000 - 1000);
      // next() >> 59 is 0 to 31, and % 19 makes it 0 to 18, for labels of 12 to 30 characters.
      const int length = 12 + static_cast<int>(next() >> 59) % 19;
      // next() >> 58 is 0 to 63, and % 63 picks one of the 63 letters, skipping the terminating
      // NUL.
      for (int c = 0; c < length; ++c) text += kLetters[(next() >> 58) % 63];
      text += '\n';
    }
    std::ofstream(csv, std::ios::binary) << text;
    bytes = text.size();
    auto parsed = tarn::config::parse_config(
        "general: {threads: 2}\n"
        "output: {oid: 16384}\n"
        "table:\n  name: metrics\n  fields:\n"
        "    instance_id: integer\n    metric_dt: timestamp\n    value: double precision\n    label: text\n"
        "data_source:\n  csv: {delimiter: \",\"}\n");
    // No benchmark here can run without the configuration.
    if (!parsed) std::abort();
    config = *parsed;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  // Built on the first call, before the timed loop of the first benchmark that uses it.
  static Fixture f;
  return f;
}

void BM_ChannelThroughput(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  constexpr int kItems = 100'000;
  for (auto _ : state) {
    // A fresh channel each iteration. The sender lives only in the producer thread, and the
    // receive loop runs until recv yields nothing.
    auto [tx, rx] = tarn::sync::bounded<int>(capacity);
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kItems; ++i) (void)tx.send(i);
    });
    int64_t sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(2)->Arg(80)->Arg(1000)->UseRealTime();

// The validation pass as the tool runs it (the bytes hashed, the partition key followed), on
// the calling thread alone (0) or with that many workers and chunks of at most that many
// records.
void BM_Validate(benchmark::State& state) {
  Fixture& f = fixture();
  // Zero workers means the calling thread does all the work.
  const tarn::csv_file::ValidationThreads threads{.workers = static_cast<uint64_t>(state.range(0)),
                                                  .chunk_size = static_cast<uint64_t>(state.range(1))};
  for (auto _ : state) {
    tarn::csv_file::ContentDigest digest;
    auto result = tarn::csv_file::validate(f.csv, f.config.table.fields, &digest, tarn::KeyColumns{0, 1},
                                           f.config.general.max_logged_faults, threads);
    if (!result) state.SkipWithError("validation failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Validate)
    ->Args({0, 1024})
    ->Args({1, 1024})
    ->Args({2, 1024})
    ->Args({2, 80})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InsertValues(benchmark::State& state) {
  Fixture& f = fixture();
  // A copy, so the thread and chunk settings never change the shared fixture.
  tarn::config::Config config = f.config;
  config.general.threads = static_cast<uint64_t>(state.range(0));
  config.general.chunk_size = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    // The relation files are reset outside the timing, so every timed load writes into fresh
    // files.
    state.PauseTiming();
    scree_testing::reset_relations(config, f.dir);
    state.ResumeTiming();
    auto result = tarn::csv_file::insert_values(config, f.csv, f.dir, nullptr);
    if (!result) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertValues)->Args({1, 80})->Args({2, 80})->Args({2, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
