// Loads through the whole pipeline (reading loop, workers, writers) into a temporary folder,
// without a server: what lands in the segment files, and the exact failure texts. Every load
// must leave no thread of its own behind, whatever its outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/load.h"
#include "tarn/src/csv_file.h"
#include "tarn/src/pipeline/input_file.h"
#include "tarn/src/pipeline/worker.h"
#include "testing/relation_files.h"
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

// Threads of this process that a load starts ("worker_<n>", "writer"). Counting them by name
// keeps runtime helpers (a sanitizer's background thread, say) out of the count.
size_t load_thread_count() { return scree_testing::threads_named({"writer", "worker_"}); }

config::Config make_config(const std::string& general, const std::string& fields = "id: integer",
                           const std::string& output = "") {
  const std::string text = fmt::format(
      "general: {{{}}}\n"
      "table:\n  name: t\n  fields:\n    {}\n"
      "output: {{oid: 42{}}}\n"
      "data_source:\n  csv:\n    delimiter: \",\"\n",
      general, fields, output);
  auto config = config::parse_config(text);
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  return *config;
}

// Nothing was written into the folder: it holds at most the empty segment 0 files it was given.
bool nothing_written(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.file_size() != 0) return false;
  }
  return true;
}

// The int4 of the first column of every tuple in the relation's segment files, in file order.
std::vector<int32_t> first_ints(const std::string& dir, uint32_t oid = 42) {
  std::vector<int32_t> values;
  for (uint64_t segment = 0;; ++segment) {
    const std::string path = dir + "/" + std::to_string(oid) + (segment ? "." + std::to_string(segment) : "");
    std::ifstream in(path, std::ios::binary);
    if (!in) break;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t p = 0; p + 8192 <= bytes.size(); p += 8192) {
      const char* page = bytes.data() + p;
      uint16_t lower;
      std::memcpy(&lower, page + 12, 2);
      for (size_t lp = 24; lp + 4 <= lower; lp += 4) {
        uint32_t word;
        std::memcpy(&word, page + lp, 4);
        const size_t offset = word & 0x7FFF;
        const auto hoff = static_cast<uint8_t>(page[offset + 22]);
        int32_t v;
        std::memcpy(&v, page + offset + hoff, 4);
        values.push_back(v);
      }
    }
  }
  return values;
}

std::string csv_of_ints(int first, int count) {
  std::string text = "id\n";
  for (int i = 0; i < count; ++i) text += std::to_string(first + i) + "\n";
  return text;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(load_thread_count(), 0u); }
  void TearDown() override { EXPECT_EQ(load_thread_count(), 0u) << "a thread outlived its load"; }

  // Loads `csv` (written to a file first) into `dir`; returns "success" or the error chain.
  std::string load(const config::Config& config, const std::string& csv, const std::string& dir) {
    write_file(dir_.file("in.csv"), csv);
    return load_path(config, dir_.file("in.csv"), dir);
  }
  std::string load_path(const config::Config& config, const std::string& path, const std::string& dir) {
    scree_testing::reset_relations(config, dir);
    auto result = insert_values(config, path, dir, messages_);
    return result ? "success" : support::error_chain(result.error());
  }

  TempDir dir_{"pl"};
  TempDir out_{"pl"};
  std::shared_ptr<delayed_messages::DelayedMessages> messages_ = std::make_shared<delayed_messages::DelayedMessages>();
};

// Every record arrives exactly once, whatever the chunking and the number of workers, and
// rows are cut into segments of densely numbered pages.
TEST_F(PipelineTest, EveryRecordIsLoadedOnce) {
  struct Case {
    int threads, chunk_size, rows, segment_size;
  } cases[] = {
      {1, 80, 161, 131072},                                                                 // chunks of 80, 80 and 1
      {2, 80, 161, 131072}, {4, 7, 5000, 131072}, {3, 1, 300, 131072}, {2, 100, 20000, 3},  // many segment files
      {4, 80, 0, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, chunks of {}, {} rows", c.threads, c.chunk_size, c.rows));
    TempDir out("pl");
    const auto config = make_config(fmt::format("threads: {}, chunk_size: {}", c.threads, c.chunk_size), "id: integer",
                                    fmt::format(", segment_size: {}", c.segment_size));
    ASSERT_EQ(load(config, csv_of_ints(1, c.rows), out.path()), "success");
    std::vector<int32_t> got = first_ints(out.path());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), static_cast<size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(got[i], i + 1);
    if (c.rows == 0) {
      EXPECT_TRUE(nothing_written(out.path())) << "no rows, no page";
    }
  }
}

// A regular file is handed to the workers as byte ranges that they read and cut again; a pipe,
// which cannot be read twice, as the records themselves. Both give the same pages, byte for
// byte, with one worker: a byte-order mark, line ends of every kind, quoted line ends and
// escapes, comments, a record too long for a range and more records than one range holds.
TEST_F(PipelineTest, RangesReadAgainAndRecordsHandedOverGiveTheSameBytes) {
  std::string many = "id,name\n";
  for (int i = 0; i < 9000; ++i) many += fmt::format("{},name {}\n", i, i % 97);
  struct Case {
    const char* name;
    std::string csv;
  } cases[] = {
      {"quoted", "id,name\n1,a\n2,\"b\nc\"\n3,\"d\\\"e\"\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "id,name\n1,a\n2,b\n"},
      {"line ends", "id,name\r\n1,a\r\n\r\n2,b\r3,c\n\n4,d"},
      {"comments", "id,name\n# one\n1,a\n#two\n2,b\n"},
      {"outsized record", "id,name\n1,a\n2," + std::string(3 << 20, 'x') + "\n3,c\n"},
      {"many ranges", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = make_config("threads: 1", "id: integer\n    name: text", ", toast_oid: 43");
    TempDir from_file("pl"), from_pipe("pl");
    ASSERT_EQ(load(config, c.csv, from_file.path()), "success");
    const std::string fifo = dir_.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder([&] { write_file(fifo, c.csv); });
    EXPECT_EQ(load_path(config, fifo, from_pipe.path()), "success");
    feeder.join();
    std::filesystem::remove(fifo);
    for (const char* relation : {"42", "43"}) {
      const std::string bytes = scree_testing::read_file(from_file.file(relation));
      EXPECT_TRUE(bytes == scree_testing::read_file(from_pipe.file(relation))) << relation;
    }
    EXPECT_FALSE(scree_testing::read_file(from_file.file("42")).empty());
  }
}

// A worker that reads a range again and finds other bytes there (the file was changed during
// the load) fails it rather than load other rows than the reading loop counted.
TEST_F(PipelineTest, RangeReadAgainFromAChangedFileFailsTheLoad) {
  write_file(dir_.file("in.csv"), "1\n2\n");
  auto config = make_config("threads: 1");
  const int fd = ::open(dir_.file("in.csv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = pipeline::InputFile::from_fd(fd, csv::Dialect::validation());
  ::close(fd);  // the input file reads through a descriptor of its own
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->rereadable());
  auto settings = std::make_shared<pipeline::WorkerSettings>();
  settings->columns = config.table.fields;
  settings->lob_map = LobMap(1, false);
  auto [records_sender, records] = sync::bounded<pipeline::RecordBatch>(1);
  auto [main, main_receiver] = sync::bounded<RawPage>(10);
  pipeline::PageProducerWorker worker({records, main, {}, {}},
                                      {settings, std::make_shared<pipeline::RecordManager>(1, 1),
                                       std::make_shared<pipeline::ToastValueIds>(), nullptr, messages_});
  struct Case {
    pipeline::FileRange range;
    std::string error;
  } cases[] = {
      {{0, 4, 1, 3},
       "Failed to load raw tuple\nCaused by:\n  -> bytes 0 to 4 of the input hold 2 records when read again, 3 when "
       "first read: the file was changed during the load"},
      {{2, 9, 1, 2},
       "Failed to load raw tuple\nCaused by:\n  -> reading bytes 2 to 9 of the input again: the file ends at byte 4: "
       "it was changed during the load"},
  };
  for (const Case& c : cases) {
    auto handled = worker.handle_range(**file, c.range);
    ASSERT_FALSE(handled);
    EXPECT_EQ(support::error_chain(handled.error()), c.error);
  }
  EXPECT_TRUE(worker.handle_range(**file, {2, 4, 2, 1}));
  // A range cut again counts its lines on from the line it starts on.
  write_file(dir_.file("in.csv"), "1\n\n\nx\n");
  auto handled = worker.handle_range(**file, {1, 5, 1, 1});
  ASSERT_FALSE(handled);
  EXPECT_NE(support::error_chain(handled.error()).find("row 4"), std::string::npos)
      << support::error_chain(handled.error());
}

TEST_F(PipelineTest, FewRowsGiveOnePagePerWorkerThatGotRecords) {
  // Three chunks of two rows among two workers: one or two pages, never more.
  const auto config = make_config("threads: 2, chunk_size: 2");
  ASSERT_EQ(load(config, csv_of_ints(1, 6), out_.path()), "success");
  const auto size = std::filesystem::file_size(out_.file("42"));
  EXPECT_TRUE(size == 8192 || size == 2 * 8192) << size;
}

TEST_F(PipelineTest, CommentLinesAreSkippedAndQuotedFieldsUnescaped) {
  const auto config = make_config("threads: 1", "id: integer\n    name: text");
  const std::string csv = "id,name\n1,plain\n# a comment line\n2,\"a\\\"b\"\n";
  ASSERT_EQ(load(config, csv, out_.path()), "success");
  EXPECT_EQ(first_ints(out_.path()), (std::vector<int32_t>{1, 2}));
  const std::string bytes = scree_testing::read_file(out_.file("42"));
  EXPECT_NE(bytes.find("a\"b"), std::string::npos);
  EXPECT_EQ(bytes.find("a\\\"b"), std::string::npos);
}

// One worker fails on the second field of line 3, nothing else fails.
TEST_F(PipelineTest, WorkerFailureOnAField) {
  const auto config = make_config("threads: 2", "a: integer\n    b: integer");
  const std::string e =
      "Failed to parse row\nCaused by:\n"
      "  -> Line 2, row 3\n"
      "  -> Failed parsing of field b\n"
      "  -> Cannot to parse \"x\" as integer\n"
      "  -> invalid digit found in string";
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  EXPECT_EQ(load(config, "a,b\n1,2\n3,x\n5,6\n", out_.path()),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
}

TEST_F(PipelineTest, RecordOfTheWrongLengthEndsItsWorker) {
  const auto config = make_config("threads: 1", "a: integer\n    b: integer");
  const std::string e = "Failed to parse row\nCaused by:\n  -> Source (\"3\") and tuple (\"2\") lengths mismatch.";
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  EXPECT_EQ(load(config, "a,b\n1,2\n3,4,5\n", out_.path()),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
}

// With key bounds the load writes only rows the table's CHECK constraint holds for: a row
// with another instance or a time outside the range, or a record count other than the
// validated one (the load's dialect read the file otherwise), fails the load.
TEST_F(PipelineTest, KeyBoundsRefuseRowsOutsideThem) {
  const auto config = make_config("threads: 2", "instance_id: integer\n    metric_dt: timestamp");
  const KeyBounds bounds{KeyColumns{0, 1}, PgObject::with_integer(PgType::Kind::kInteger, 5), 0, 1'000'000, 2};
  struct Case {
    const char* name;
    std::string rows;
    std::string error;  // empty: loads
  } cases[] = {
      {"inside, both ends", "5,2000-01-01 00:00:00\n5,2000-01-01 00:00:01\n", ""},
      {"another instance", "5,2000-01-01 00:00:00\n6,2000-01-01 00:00:01\n",
       "the record on line 3 has a key (instance [\"6\"], time field [\"2000-01-01 00:00:01\"]) outside the bounds"},
      {"after the maximum", "5,2000-01-01 00:00:00\n5,2000-01-01 00:00:01.000001\n", "outside the bounds"},
      {"before the minimum", "5,1999-12-31 23:59:59.999999\n5,2000-01-01 00:00:00\n", "outside the bounds"},
      {"a record more", "5,2000-01-01 00:00:00\n5,2000-01-01 00:00:00\n5,2000-01-01 00:00:00\n",
       "the load read 3 records, the validation pass 2: the file was read otherwise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("in.csv"), "instance_id,metric_dt\n" + c.rows);
    scree_testing::reset_relations(config, out_.path());
    auto result = insert_values(config, dir_.file("in.csv"), out_.path(), messages_, bounds);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << support::error_chain(result.error());
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(support::error_chain(result.error()).find(c.error), std::string::npos)
          << support::error_chain(result.error());
    }
  }
}

// One configuration loads files into the tables it is given: the target's file numbers decide
// where rows land, never the numbers written in the configuration, which stays as it was.
TEST_F(PipelineTest, LoadTargetNamesTheRelationFiles) {
  const auto config = make_config("threads: 2, chunk_size: 3", "id: integer\n    body: text", ", toast_oid: 43");
  const auto unchanged = config;
  write_file(dir_.file("a.csv"), "id,body\n1,a\n2," + std::string(9000, 'x') + "\n");
  write_file(dir_.file("b.csv"), "id,body\n10,b\n11,b\n12,b\n13,b\n");
  for (const auto* name : {"7001", "7002", "7101"}) write_file(out_.file(name), "");

  ASSERT_TRUE(tarn::load(config, LoadTarget{out_.path(), 7001, 7002, std::nullopt, "t_1", true}, dir_.file("a.csv")));
  ASSERT_TRUE(
      tarn::load(config, LoadTarget{out_.path(), 7101, std::nullopt, std::nullopt, "t_2", true}, dir_.file("b.csv")));
  EXPECT_EQ(config, unchanged);
  EXPECT_EQ(first_ints(out_.path(), 7001), (std::vector<int32_t>{1, 2}));
  EXPECT_GT(std::filesystem::file_size(out_.file("7002")), 0u) << "the long value's TOAST chunks";
  auto second = first_ints(out_.path(), 7101);  // two workers: pages in either order
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<int32_t>{10, 11, 12, 13}));
  EXPECT_FALSE(std::filesystem::exists(out_.file("42")));
  EXPECT_FALSE(std::filesystem::exists(out_.file("43")));
}

// The load reads the descriptor it is given from its first byte, whatever its offset, and
// leaves it open: the pages are those of a load of the file by its path. The header setting
// decides whether the first row is a record.
TEST_F(PipelineTest, DescriptorInputReadsFromTheStartAndHonoursTheHeaderMode) {
  const std::string csv = "id\n" + [] {
    std::string rows;
    for (int i = 1; i <= 3000; ++i) rows += std::to_string(i) + "\n";
    return rows;
  }();
  write_file(dir_.file("in.csv"), csv);
  // One worker: the pages come in file order, comparable byte for byte.
  auto config = make_config("threads: 1, chunk_size: 7");
  TempDir by_path{"pl"};
  scree_testing::reset_relations(config, by_path.path());
  ASSERT_TRUE(tarn::load(config, LoadTarget::from_config(config, by_path.path()), dir_.file("in.csv")));

  const int fd = ::open(dir_.file("in.csv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(csv.size()));  // as a validation pass leaves it
  struct Case {
    config::HeaderMode header;
    std::string first_row;
    std::vector<int32_t> first_ints;  // of the first three rows loaded
    size_t rows;
  } cases[] = {
      {config::HeaderMode::kMatch, "id", {1, 2, 3}, 3000},
      {config::HeaderMode::kSkip, "7777", {1, 2, 3}, 3000},
      {config::HeaderMode::kNone, "7777", {7777, 1, 2}, 3001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_row);
    config.header = c.header;
    write_file(dir_.file("in.csv"), c.first_row + csv.substr(2));
    scree_testing::reset_relations(config, out_.path());
    auto loaded =
        tarn::load(config, LoadTarget::from_config(config, out_.path()), LoadInput{fd, dir_.file("in.csv")}, messages_);
    ASSERT_TRUE(loaded) << support::error_chain(loaded.error());
    std::vector<int32_t> ints = first_ints(out_.path());
    EXPECT_EQ(ints.size(), c.rows);
    ASSERT_GE(ints.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(ints.begin(), ints.begin() + 3), c.first_ints);
    if (c.header != config::HeaderMode::kNone) {
      EXPECT_EQ(scree_testing::read_file(out_.file("42")), scree_testing::read_file(by_path.file("42")))
          << "the same pages as the load by path";
    }
  }
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";
  ::close(fd);
}

TEST_F(PipelineTest, RowThatNeedsToastWithoutToastRelation) {
  const auto config = make_config("threads: 1", "id: integer\n    body: text");
  const std::string e = "Toast required, but no toast table OID provided";
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  EXPECT_EQ(load(config, "id,body\n1," + std::string(9000, 'x') + "\n", out_.path()),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
}

// The main writer cannot create its first segment file while 4 workers run: the workers fail
// one by one on their next page, and then the reading loop finds no worker left.
TEST_F(PipelineTest, WriterFailureStopsWorkersAndReading) {
  const auto config = make_config("threads: 4");
  const std::string missing = out_.file("missing");
  const std::string threads =
      "Captured 2 error(s)\n"
      "#1: Failed to pass MARL RawPage in writer internal channel.\nCaused by:\n  -> sending on a closed channel\n"
      "#2: Failed to create file \"" +
      missing + "/42\"\nCaused by:\n  -> No such file or directory (os error 2)\n";
  EXPECT_EQ(load(config, csv_of_ints(1, 400000), missing),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 2 error(s)\n"
            "#1: Failed to pass `RecordChunk` in workers queue manager.\nCaused by:\n"
            "  -> sending on a disconnected channel\n"
            "#2: " +
                threads + "\n");
}

TEST_F(PipelineTest, NoWorkers) {
  const auto config = make_config("threads: 0");
  const std::string g =
      "Failed to pass `RecordChunk` in workers queue manager.\nCaused by:\n  -> sending on a disconnected channel";
  EXPECT_EQ(load(config, csv_of_ints(1, 3), out_.path()),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
  // Without data records nothing has to be handed over.
  EXPECT_EQ(load(config, "id\n", out_.path()), "success");
}

TEST_F(PipelineTest, StandardInputWithoutAPath) {
  write_file(dir_.file("stdin.csv"), csv_of_ints(1, 500));
  const int saved = dup(0);
  const int fd = open(dir_.file("stdin.csv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  const config::Config config = make_config("threads: 2");
  scree_testing::reset_relations(config, out_.path());
  auto result = insert_values(config, std::nullopt, out_.path(), messages_);
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(result) << support::error_chain(result.error());
  EXPECT_EQ(first_ints(out_.path()).size(), 500u);
}

TEST_F(PipelineTest, InputThatCannotBeOpened) {
  const auto config = make_config("threads: 4");
  EXPECT_EQ(load_path(config, dir_.file("absent.csv"), out_.path()),
            "Failed to open table file\nCaused by:\n  -> No such file or directory (os error 2)");
  EXPECT_TRUE(nothing_written(out_.path()));
}

// Invalid UTF-8 on line 150 of 300: reading stops there; the records sent before were loaded.
TEST_F(PipelineTest, InvalidUtf8InTheMiddle) {
  const auto config = make_config("threads: 2, chunk_size: 10", "id: integer\n    name: text");
  std::string csv = "id,name\n";
  for (int i = 1; i <= 299; ++i) csv += fmt::format("{},{}\n", i, i == 149 ? "bad\xff" : "ok");
  const std::string g = "Failed to load raw tuple\nCaused by:\n  -> Invalid UTF-8 in field 2 of the record on line 150";
  EXPECT_EQ(load(config, csv, out_.path()),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
  std::vector<int32_t> got = first_ints(out_.path());
  std::sort(got.begin(), got.end());
  // Every record before the bad one: a file is handed over in ranges that end at any record.
  ASSERT_EQ(got.size(), 148u);
  EXPECT_EQ(got.back(), 148);
}

TEST_F(PipelineTest, RefusedBeforeAnyThreadStarts) {
  struct Case {
    const char* name;
    config::Config config;
    std::string error;
  } cases[] = {
      {"chunk size 0", make_config("chunk_size: 0"),
       "Failed to create page\nCaused by:\n  -> general.chunk_size is 0: records cannot be handed to the workers"},
      {"no dialect",
       [] {
         auto c = make_config("");
         c.data_source.reset();
         return c;
       }(),
       "CSV settings not found, check configuration file"},
      {"free-OID file missing",
       [&] {
         auto c = make_config("");
         c.lob_free_oids = dir_.file("no-oids.yml");
         return c;
       }(),
       "Failed to create LOB oids generator\nCaused by:\n  -> Could not open Free LOB Oids file\n"
       "  -> No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.config, csv_of_ints(1, 3), out_.path()), c.error);
    EXPECT_TRUE(nothing_written(out_.path()));
  }
}

// Record buffers are reserved up front; a chunk size no memory can hold is a failed start, not
// a crash. (AddressSanitizer and ThreadSanitizer abort on such a request by design, so it is
// left out there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(PipelineTest, ChunkSizeBeyondMemory) {
  EXPECT_EQ(load(make_config("chunk_size: 1000000000000"), csv_of_ints(1, 3), out_.path()),
            "Failed to create page\nCaused by:\n"
            "  -> out of memory reserving record buffers of general.chunk_size 1000000000000 records");
}
#endif

// The validation pass: standard dialect, every field parsed, one log record per fault.
class ValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::reset_for_testing();
    support::log::install(false);
  }
  void TearDown() override { support::log::reset_for_testing(); }

  TempDir dir_{"va"};
};

TEST_F(ValidationTest, CountsAndLogsFaults) {
  TupleDescription columns = make_config("", "a: integer\n    b: integer").table.fields;
  const std::string file = " (file \"" + dir_.file("v.csv") + "\")";
  struct Case {
    const char* name;
    std::string csv;
    uint64_t faults;  // 0: valid
    std::vector<std::string> logged;
  } cases[] = {
      {"valid", "a,b\n1,2\n3,\"4\"\n", 0, {"[INFO] CSV file is valid."}},
      {"header only", "a,b\n", 0, {"[INFO] CSV file is valid."}},
      {"two records of a wrong field count",
       "a,b\n1,2\n1\n3,4\n1,2,3\n",
       2,
       {"Record on line 3 has 1 fields, but the first record has 2",
        "Record on line 5 has 3 fields, but the first record has 2"}},
      {"two bad fields in one record",
       "a,b\nx,y\n",
       2,
       {"Line 1, row 2" + file + "\nCaused by:\n  -> Failed parsing of field a",
        "Line 2, row 2" + file + "\nCaused by:\n  -> Failed parsing of field b"}},
      {"semicolons are no delimiter here",
       "a;b\n1;2\n3;4\n",
       4,
       {"Source (\"1\") and tuple (\"2\") lengths mismatch.", "Line 1, row 2"}},
      {"unterminated quote ends the pass", "a,b\n1,2\n\"3,4\n", 1, {"is not closed at the end of the input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("v.csv"), c.csv);
    testing::internal::CaptureStderr();
    auto result = validate(dir_.file("v.csv"), columns);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.faults == 0) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      ASSERT_TRUE(std::holds_alternative<Error>(result.error()));
      EXPECT_EQ(std::get<Error>(result.error()).faults(), c.faults);
      EXPECT_EQ(std::get<Error>(result.error()).message(), fmt::format("Total errors in csv file: '{}'", c.faults));
    }
    for (const auto& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << "\nin:\n" << log;
    EXPECT_NE(log.find("[tarn::data_source::csv]"), std::string::npos);
    size_t error_records = 0;
    for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1)) ++error_records;
    EXPECT_EQ(error_records, c.faults);
  }
}

// Every record of the pass names its file after its own text (before the causes of a fault).
// Past the limit faults are counted but not logged, and one record at the end says how many
// there were: a file in another dialect has a fault on every line.
TEST_F(ValidationTest, RecordsNameTheFileAndFaultsPastTheLimitAreOnlyCounted) {
  TupleDescription columns = make_config("", "a: integer\n    b: integer").table.fields;
  const std::string path = dir_.file("l.csv");
  const std::string file = " (file \"" + path + "\")";
  const std::string wrong_count = "a,b\n1\n2\n3\n4\n5\n";  // five faults
  struct Case {
    const char* name;
    std::string csv;
    uint64_t limit;
    uint64_t faults;                   // 0: valid
    std::vector<std::string> records;  // the whole log, without stamps, in order
  } cases[] = {
      {"valid", "a,b\n1,2\n", 100, 0, {"[tarn::data_source::csv][INFO] CSV file is valid." + file}},
      {"a fault with a cause",
       "a,b\nx,2\n",
       100,
       1,
       {"[tarn::data_source::csv][ERROR] Line 1, row 2" + file +
        "\nCaused by:\n  -> Failed parsing of field a\n  -> Cannot to parse \"x\" as integer\n"
        "  -> invalid digit found in string"}},
      {"exactly at the limit",
       "a,b\n1\n2\n",
       2,
       2,
       {"[ERROR] Record on line 2 has 1 fields, but the first record has 2" + file,
        "[ERROR] Record on line 3 has 1 fields, but the first record has 2" + file}},
      {"past the limit",
       wrong_count,
       2,
       5,
       {"[ERROR] Record on line 2 has 1 fields, but the first record has 2" + file,
        "[ERROR] Record on line 3 has 1 fields, but the first record has 2" + file,
        "[ERROR] 5 faults in total, 3 of them not logged (general.max_logged_faults is 2)" + file}},
      {"no fault logged one by one",
       wrong_count,
       0,
       5,
       {"[ERROR] 5 faults in total, 5 of them not logged (general.max_logged_faults is 0)" + file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.csv);
    testing::internal::CaptureStderr();
    auto result = validate(path, columns, nullptr, std::nullopt, c.limit);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.faults == 0) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(std::get<Error>(result.error()).faults(), c.faults) << "faults past the limit still count";
    }
    size_t expected_at = 0;
    for (const std::string& record : c.records) {
      const size_t found = log.find(record + "\n", expected_at);
      ASSERT_NE(found, std::string::npos) << record << "\nin:\n" << log;
      expected_at = found + record.size();
    }
    // Nothing else: every record starts a line with its stamp, a cause's line never does.
    size_t records = log.empty() ? 0 : 1;
    for (size_t at = log.find("\n["); at != std::string::npos; at = log.find("\n[", at + 1)) ++records;
    EXPECT_EQ(records, c.records.size()) << log;
  }
}

// The digest is the SHA-256 and size of the file's bytes as read (a byte-order mark
// included), and is given only for a file that passed.
TEST_F(ValidationTest, DigestIsTheContentsHashAndSize) {
  TupleDescription columns = make_config("", "a: integer\n    b: integer").table.fields;
  struct Case {
    const char* name;
    std::string csv;
    std::string sha256;  // empty: the file fails
  } cases[] = {
      {"valid", "a,b\n1,2\n", "492d5ea496056f1a6a6592241032fab764c321596317930b4fa0e1e8bc3b7470"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\n1,2\n",
       "4baf8d035fbc583379d998ac9ed3d18276d308ee43cf945ee88d0c54cca33992"},
      {"faulty", "a,b\nx,2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("d.csv"), c.csv);
    testing::internal::CaptureStderr();
    ContentDigest digest{99, "untouched"};
    auto result = validate(dir_.file("d.csv"), columns, &digest);
    testing::internal::GetCapturedStderr();
    if (c.sha256.empty()) {
      EXPECT_FALSE(result);
      EXPECT_EQ(digest, (ContentDigest{99, "untouched"}));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(digest, (ContentDigest{c.csv.size(), c.sha256}));
    }
  }
}

// With key columns the pass finds the file's partition key: the first record's instance value
// (its text too), the smallest and largest time and the record count. A second instance value
// is one fault for the file, naming the first such line and both texts; values equal as the
// server compares them are one instance.
TEST_F(ValidationTest, KeyColumnsGiveOneInstanceAndTheTimeRange) {
  struct Case {
    const char* name;
    const char* instance_type;
    std::string rows;
    uint64_t faults;
    std::string logged;  // with faults
    std::string instance_text = "";
    int64_t min_time = 0, max_time = 0;
  } cases[] = {
      {"one instance", "integer", "5,2000-01-01 00:00:01\n5,1999-12-31 23:59:59.5\n5,2000-01-01 00:00:00\n", 0, "", "5",
       -500'000, 1'000'000},
      {"numeric scale is no other value", "numeric", "1.0,2000-01-01 00:00:00\n1.00,2000-01-01 00:00:00\n", 0, "",
       "1.0", 0, 0},
      {"char(n) padding is no other value", "char(3)", "ab,2000-01-01 00:00:00\n\"ab \",2000-01-01 00:00:00\n", 0, "",
       "ab", 0, 0},
      {"second identifier", "integer",
       "5,2000-01-01 00:00:00\n5,2000-01-01 00:00:00\n6,2000-01-01 00:00:00\n7,2000-01-01 00:00:00\n", 1,
       "Record on line 4 has instance identifier \"6\", but the first record has \"5\": a file holds one instance"},
      {"texts compare byte by byte", "text", "a,2000-01-01 00:00:00\nA,2000-01-01 00:00:00\n", 1,
       "Record on line 3 has instance identifier \"A\", but the first record has \"a\""},
      {"NULL time in a nullable column", "integer", "5,2000-01-01 00:00:00\n5,\n", 1,
       "Record on line 3 has no value in key column 2: a partition holds no NULL key"},
      {"a bad key field is its parse fault only", "integer", "5,2000-01-01 00:00:00\nx,2000-01-01 00:00:00\n", 1,
       "Failed parsing of field instance_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TupleDescription columns =
        make_config("", fmt::format("instance_id: {}\n    metric_dt: timestamp [nullable]", c.instance_type))
            .table.fields;
    write_file(dir_.file("k.csv"), "instance_id,metric_dt\n" + c.rows);
    testing::internal::CaptureStderr();
    auto result = validate(dir_.file("k.csv"), columns, nullptr, KeyColumns{0, 1});
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.faults != 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(std::get<Error>(result.error()).faults(), c.faults);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(result) << log;
    ASSERT_TRUE(result->key);
    EXPECT_EQ(result->records, static_cast<uint64_t>(std::count(c.rows.begin(), c.rows.end(), '\n')));
    EXPECT_EQ(result->key->records, result->records);
    EXPECT_EQ(result->instance_text, c.instance_text);
    EXPECT_EQ(result->key->min_time, c.min_time);
    EXPECT_EQ(result->key->max_time, c.max_time);
  }
}

// Without key columns, or without a record, there is no key; the records are counted anyway.
TEST_F(ValidationTest, NoKeyWithoutKeyColumnsOrRecords) {
  TupleDescription columns = make_config("", "instance_id: integer\n    metric_dt: timestamp").table.fields;
  write_file(dir_.file("k.csv"), "instance_id,metric_dt\n5,2000-01-01 00:00:00\n6,2000-01-01 00:00:00\n");
  testing::internal::CaptureStderr();
  auto plain = validate(dir_.file("k.csv"), columns);
  write_file(dir_.file("h.csv"), "instance_id,metric_dt\n");
  auto header_only = validate(dir_.file("h.csv"), columns, nullptr, KeyColumns{0, 1});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->records, 2u);
  EXPECT_FALSE(plain->key) << "two instances are no fault without key columns";
  ASSERT_TRUE(header_only);
  EXPECT_EQ(header_only->records, 0u);
  EXPECT_FALSE(header_only->key);
}

TEST_F(ValidationTest, FileThatCannotBeOpened) {
  auto result = validate(dir_.file("absent.csv"), {});
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<::csv::Error>(result.error()));
  EXPECT_EQ(std::get<::csv::Error>(result.error()).kind(), ::csv::Error::Kind::kOpen);
}

}  // namespace
}  // namespace tarn::csv_file
