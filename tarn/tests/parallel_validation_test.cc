// The validation pass on several threads logs and returns exactly what the pass on one thread
// does, however the records are cut into chunks or file ranges and whichever worker finishes
// first: the same fault records in the same order, the same count and total record, the same
// summary. A regular file goes to the workers as ranges they read again; a pipe as chunks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/log/log.h"
#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

// ThreadSanitizer does not model the standalone fences through which moodycamel's lock-free
// queue orders a slot's reuse, and reports every recycled slot as a race. Races of this code
// outside the queue are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:moodycamel::ConcurrentQueue\n"; }

namespace tarn::csv_file {
namespace {

using scree_testing::TempDir;
using scree_testing::write_file;

// Threads of this process that a validation pass starts.
size_t validator_thread_count() { return scree_testing::threads_named({"validator_"}); }

// Everything one pass gives: the log without its time stamps, and the result.
struct Outcome {
  std::string log;
  uint64_t faults = 0;  // 0: the pass succeeded
  uint64_t records = 0;
  std::optional<KeyBounds> key;
  std::string instance_text;
  ContentDigest digest;
};

Outcome run(const std::string& path, const TupleDescription& columns, uint64_t limit, ValidationThreads threads) {
  Outcome outcome;
  testing::internal::CaptureStderr();
  auto result = validate(path, columns, &outcome.digest, KeyColumns{0, 1}, limit, threads);
  outcome.log = std::regex_replace(testing::internal::GetCapturedStderr(),
                                   std::regex(R"(^\[\d{8}_\d{6}\])", std::regex::multiline), "");
  if (!result) {
    EXPECT_TRUE(std::holds_alternative<Error>(result.error()));
    if (std::holds_alternative<Error>(result.error())) outcome.faults = std::get<Error>(result.error()).faults();
    return outcome;
  }
  outcome.records = result->records;
  outcome.key = result->key;
  outcome.instance_text = result->instance_text;
  return outcome;
}

// Rows "<instance>,<time>,<n>" for n = 1..count, one second apart and not in time order, with
// `fault(n)` replacing the row where it gives one.
template <class Fault>
std::string rows(int count, Fault fault) {
  std::string text = "instance_id,metric_dt,n\n";
  for (int n = 1; n <= count; ++n) {
    std::string row = fault(n);
    if (row.empty()) row = fmt::format("5,2024-01-31 10:{:02}:{:02},{}", (n * 7) % 60, n % 60, n);
    text += row + "\n";
  }
  return text;
}

class ParallelValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::reset_for_testing();
    support::log::install(false);
  }
  void TearDown() override { support::log::reset_for_testing(); }

  TempDir dir_{"pv"};
};

TEST_F(ParallelValidationTest, SameLogAndSummaryAsOneThread) {
  auto config = config::parse_config(
      "general: {}\ntable:\n  name: t\n  fields:\n    instance_id: integer\n    metric_dt: timestamp [nullable]\n    "
      "n: integer\n"
      "output: {oid: 42}\ndata_source: {csv: {delimiter: \",\"}}\n");
  ASSERT_TRUE(config) << config.error().message();
  const TupleDescription columns = config->table.fields;
  auto none = [](int) { return std::string(); };
  struct Case {
    const char* name;
    std::string csv;
    uint64_t limit;
    std::string logged;  // a record the pass on one thread logs
  } cases[] = {
      {"valid", rows(200, none), 100, "[INFO] CSV file is valid."},
      {"faults of every kind spread over the file, past the limit",
       rows(300,
            [](int n) -> std::string {
              if (n % 29 == 0) return fmt::format("5,2024-01-31 10:00:00,{},extra", n);  // reader: field count
              if (n % 31 == 0) return "5,2024-01-31 10:00:00,\xff";                      // reader: UTF-8
              if (n % 13 == 0) return fmt::format("x{},2024-01-31 10:00:00,y", n);       // two parse faults
              if (n % 17 == 0) return fmt::format("5,,{}", n);                           // NULL time
              return "";
            }),
       12, "faults in total, "},
      {"the same faults, all logged",
       rows(300,
            [](int n) -> std::string {
              if (n % 29 == 0) return fmt::format("5,2024-01-31 10:00:00,{},extra", n);
              if (n % 31 == 0) return "5,2024-01-31 10:00:00,\xff";
              if (n % 13 == 0) return fmt::format("x{},2024-01-31 10:00:00,y", n);
              if (n % 17 == 0) return fmt::format("5,,{}", n);
              return "";
            }),
       1000, "Invalid UTF-8 in field 3 of the record on line 32"},
      {"a second instance late in the file, a fault in its own record and after it",
       rows(250,
            [](int n) -> std::string {
              if (n == 200) return "6,2024-01-31 09:00:00,z";  // after the parse fault of its n
              if (n > 200 && n % 3 == 0) return fmt::format("7,2024-01-31 11:00:00,{}", n);
              if (n % 41 == 0) return fmt::format("5,2024-01-31 10:00:00,q{}", n);
              return "";
            }),
       100, "Record on line 201 has instance identifier \"6\", but the first record has \"5\""},
      {"no key in the first records, a second instance in each chunk after",
       rows(120,
            [](int n) -> std::string {
              if (n <= 9) return fmt::format("i{},2024-01-31 10:00:00,{}", n, n);
              if (n % 4 == 0) return fmt::format("{},2024-01-31 10:00:00,{}", n, n);
              return "";
            }),
       100, "Record on line 13 has instance identifier \"12\", but the first record has \"5\""},
      {"a reader fault on every line, far past the limit",
       rows(200, [](int n) { return fmt::format("5;2024-01-31 10:00:00;{}", n); }), 5,
       "200 faults in total, 195 of them not logged"},
      {"more records than a range holds, faults here and there",
       rows(10000,
            [](int n) -> std::string {
              if (n % 2999 == 0) return fmt::format("5,2024-01-31 10:00:00,{},extra", n);
              if (n % 4001 == 0) return fmt::format("5,2024-01-31 10:00:00,q{}", n);
              return "";
            }),
       100, "Failed parsing of field n"},
      {"a quote left open ends the pass",
       rows(80,
            [](int n) -> std::string { return n == 80       ? "5,\"2024-01-31 10:00:00,1"
                                              : n % 23 == 0 ? "5,x,1"
                                                            : ""; }),
       100, "is not closed at the end of the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("p.csv");
    write_file(path, c.csv);
    const Outcome alone = run(path, columns, c.limit, {});
    EXPECT_NE(alone.log.find(c.logged), std::string::npos) << alone.log;
    const std::string fifo = dir_.file("p.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const uint64_t workers : {1, 2, 3}) {
      for (const uint64_t chunk_size : {0, 1, 3, 7, 64}) {
        // Chunk size 0 stands for the regular file, read again in ranges; the others for the
        // pipe, handed over in chunks of that size.
        SCOPED_TRACE(fmt::format("{} workers, chunks of {}", workers, chunk_size));
        Outcome shared;
        if (chunk_size == 0) {
          shared = run(path, columns, c.limit, {workers, 64});
        } else {
          std::thread feeder([&] { write_file(fifo, c.csv); });
          shared = run(fifo, columns, c.limit, {workers, chunk_size});
          feeder.join();
          // The records name the file they came from.
          shared.log = std::regex_replace(shared.log, std::regex("p\\.fifo"), "p.csv");
        }
        EXPECT_EQ(shared.log, alone.log);
        EXPECT_EQ(shared.faults, alone.faults);
        EXPECT_EQ(shared.records, alone.records);
        ASSERT_EQ(shared.key.has_value(), alone.key.has_value());
        if (alone.key) {
          EXPECT_TRUE(same_key_value(shared.key->instance, alone.key->instance));
          EXPECT_EQ(shared.key->min_time, alone.key->min_time);
          EXPECT_EQ(shared.key->max_time, alone.key->max_time);
          EXPECT_EQ(shared.key->records, alone.key->records);
        }
        EXPECT_EQ(shared.instance_text, alone.instance_text);
        EXPECT_EQ(shared.digest, alone.digest);
        EXPECT_EQ(validator_thread_count(), 0u) << "a thread outlived the pass";
      }
    }
    std::filesystem::remove(fifo);
  }
}

}  // namespace
}  // namespace tarn::csv_file
