// scree under faults and hostile input: the real binary, a real server, and for every case
// where the file went, what the log said, and that the partitions already in the archive kept
// every row exactly as it was.
//
// Each test gets a database of its own on the shared stand-in (tests that stop the server get
// a stand-in of their own) and a folder of its own to watch. Waits poll with a deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/http_get.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/tests/metrics_probe.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::eventually;
using scree_testing::exists;
using scree_testing::expect_promtool_clean;
using scree_testing::files_in;
using scree_testing::metrics_address;
using scree_testing::NotifySocket;
using scree_testing::occurrences;
using scree_testing::read_file;
using scree_testing::sample;
using scree_testing::ScreeProcess;
using scree_testing::source_path;
using scree_testing::SqlRow;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::watching;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value,payload\n";

// The columns of most tests: the archive's two key columns, a bounded name, a nullable double
// and a nullable text with a TOAST relation, so that a huge field has somewhere to go.
std::string tarn_yaml(const std::string& more_fields = "", int threads = 2, int chunk_size = 3) {
  return scree_testing::tarn_yaml(
      {.threads = threads, .chunk_size = chunk_size, .payload = true, .more_fields = more_fields});
}

// Data records of one instance, one a second from 10:00:00 + first_second on 2024-01-31 (on
// into February for long files).
std::string metrics_rows(int instance, int rows, int first_second = 0, const std::string& eol = "\n") {
  std::string text;
  for (int i = 0; i < rows; ++i) {
    const int s = 10 * 3600 + first_second + i;
    const int day = s / 86400;
    const std::string date = day == 0 ? "2024-01-31" : fmt::format("2024-02-{:02}", day);
    text += fmt::format("{},{} {:02}:{:02}:{:02},m{},{},{}{}", instance, date, s % 86400 / 3600, s / 60 % 60, s % 60,
                        i % 7, i % 5 == 4 ? std::string() : fmt::format("{}", i * 1.5), i % 3 == 0 ? "p" : "", eol);
  }
  return text;
}
std::string metrics_csv(int instance, int rows, int first_second = 0) {
  return kHeader + metrics_rows(instance, rows, first_second);
}

// The md5 of a file's bytes, as md5sum prints it.
std::string md5_of_file(const std::string& path) {
  std::string digest;
  FILE* pipe = ::popen(("md5sum " + path).c_str(), "r");
  if (pipe == nullptr) return digest;
  char buffer[64] = {};
  if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) digest.assign(buffer, 32);
  ::pclose(pipe);
  return digest;
}

// Opens the file for writing and closes it: a close-after-write event without a change.
void close_after_write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(watched_.c_str(), 0755), 0);
    scree_testing::give_to_scree_user(watched_);
  }

  static Standin& shared() { return Standin::shared(); }

  // A fresh database on `server` with what the stand-in installs into its own; used by the
  // fixture's queries from then on.
  void use_new_database(Standin& server) {
    static int counter = 0;
    server_ = &server;
    db_ = fmt::format("faults_{}", ++counter);
    server.query("CREATE DATABASE " + db_);
    server.query(read_file(source_path("standin/marl_standin.sql")), db_);
  }

  std::string conninfo() const { return server_->conninfo() + " dbname=" + db_; }
  std::vector<SqlRow> query(const std::string& sql) const { return server_->query(sql, db_); }
  std::string value(const std::string& sql) const { return server_->value(sql, db_); }

  // `extra` lines end the tool configuration.
  void configure(const std::string& tarn = tarn_yaml(), const std::string& data_dir = "",
                 const std::string& extra = "") {
    write_file(dir_.file("tarn.yml"), tarn);
    write_file(dir_.file("config.yml"),
               fmt::format("max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
                           "marl_data: {}\n{}",
                           watched_, conninfo(), dir_.file("tarn.yml"),
                           data_dir.empty() ? server_->data_dir() : data_dir, extra));
  }

  std::unique_ptr<ScreeProcess> start(const scree_testing::EnvChanges& env = {},
                                      std::optional<rlim_t> file_size_limit = std::nullopt) {
    return std::make_unique<ScreeProcess>(std::vector<std::string>{"load", "-c", dir_.file("config.yml"), "-v"}, env,
                                          scree_testing::kScreeUser, file_size_limit);
  }

  // Starts scree on a folder holding one sound file, and waits until that file is attached
  // and scree waits for events. What the archive holds then is the baseline the test's fault
  // must not touch.
  // `extra_columns` name columns after the usual five, for wider tables: the header row names
  // them, and an empty field for each ends every record.
  std::unique_ptr<ScreeProcess> start_with_baseline(const std::vector<std::string>& extra_columns = {},
                                                    const scree_testing::EnvChanges& env = {},
                                                    std::optional<rlim_t> file_size_limit = std::nullopt) {
    std::string header_end;
    for (const std::string& column : extra_columns) header_end += "," + column;
    std::string csv;
    bool header = true;
    for (const char c : metrics_csv(1, 40)) {
      if (c != '\n') {
        csv += c;
        continue;
      }
      csv += (header ? header_end : std::string(extra_columns.size(), ',')) + "\n";
      header = false;
    }
    write_file(in("baseline.csv"), csv);
    auto scree = start(env, file_size_limit);
    EXPECT_TRUE(eventually([&] { return exists(swapped("baseline.csv")) && watching(scree->pid()); })) << scree->err();
    baseline_ = archive_digest();
    EXPECT_EQ(baseline_.size(), 1u);
    return scree;
  }

  // Per attached partition: its name, row count and the md5 of its rows in a fixed order.
  std::vector<SqlRow> archive_digest() const {
    return query(
        "SELECT tableoid::regclass::text, count(*)::text, md5(string_agg(a::text, '|' ORDER BY a::text)) "
        "FROM metric_archive a GROUP BY 1 ORDER BY 1");
  }

  // Every partition of the baseline is still there with the same rows.
  void expect_baseline_kept() const {
    const std::vector<SqlRow> now = archive_digest();
    for (const SqlRow& partition : baseline_) {
      EXPECT_NE(std::find(now.begin(), now.end(), partition), now.end())
          << "partition " << partition[0].value_or("?") << " lost or changed a row";
    }
  }

  size_t attached() const { return std::stoul(value("SELECT count(*) FROM pg_inherits")); }

  std::string in(const std::string& name) const { return watched_ + "/" + name; }
  std::string swapped(const std::string& name) const { return watched_ + "/scree_swap/" + name; }
  std::string failed(const std::string& name) const { return watched_ + "/scree_error/" + name; }

  // Waits until `count` files have been moved into the two folders together.
  bool settled(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return eventually([&] { return files_in(in("scree_swap")).size() + files_in(in("scree_error")).size() >= count; },
                      timeout);
  }

  TempDir dir_{"fa"};
  const std::string watched_ = dir_.file("in");
  Standin* server_ = nullptr;
  std::string db_;
  std::vector<SqlRow> baseline_;
};

// ---------------------------------------------------------------------------------------------
// Bad input through the binary.

struct BadInput {
  std::string name;
  std::string content;
  bool loads;             // into scree_swap (else scree_error)
  std::string log;        // a piece of scree's log for this file
  int instance = 0;       // when it loads: its instance_id ...
  std::string rows = {};  // ... and the number of rows it has
};

std::string with_field_count(size_t count, const std::string& first_fields) {
  std::string text = first_fields;
  for (size_t i = std::count(first_fields.begin(), first_fields.end(), ',') + 1; i < count; ++i) text += ",f";
  return text + "\n";
}

TEST_F(Faults, BadInputGoesToTheErrorFolderOrLoadsExactly) {
  use_new_database(shared());
  configure();
  const std::string bom = "\xEF\xBB\xBF";
  std::string wide_header = "instance_id,metric_dt,metric_name,metric_value,payload";
  for (int i = 5; i < 10000; ++i) wide_header += fmt::format(",c{}", i);
  const std::vector<BadInput> cases = {
      {"utf8.csv", std::string(kHeader) + "2,2024-01-31 10:00:00,caf\xE9,1,\n", false,
       "Failed csv validation: Total errors in csv file: '1'"},
      {"utf8-overlong.csv", std::string(kHeader) + "3,2024-01-31 10:00:00,a,1,\xC0\xAF\n", false,
       "Failed csv validation: Total errors in csv file: '1'"},
      // The server's text ends at a NUL: such a value would read back cut short.
      {"nul.csv", std::string(kHeader) + std::string("4,2024-01-31 10:00:00,a\0b,1,\n", 29), false,
       "Failed csv validation: Total errors in csv file: '1'"},
      {"unterminated.csv", std::string(kHeader) + "5,2024-01-31 10:00:00,\"open,1,\n5,2024-01-31 10:00:01,x,1,\n",
       false, "Failed csv validation: Total errors in csv file: '1'"},
      {"cr-only.csv", "instance_id,metric_dt,metric_name,metric_value,payload\r" + metrics_rows(6, 5, 0, "\r"), true,
       "Partition attached metric_archive_", 6, "5"},
      {"bom.csv", bom + metrics_csv(7, 4), true, "Partition attached metric_archive_", 7, "4"},
      // Under header: match an empty file has no header row to match.
      {"empty.csv", "", false, "Failed csv validation: File \""},
      {"wide-record.csv", std::string(kHeader) + with_field_count(10000, "8,2024-01-31 10:00:00,a,1,p"), false,
       "Failed csv validation: Total errors in csv file: '1'"},
      // Its header row names 10000 columns, not the table's five: refused whole.
      {"wide-table.csv", wide_header + "\n" + with_field_count(10000, "9,2024-01-31 10:00:00,a,1,p"), false,
       "Failed csv validation: The header row of \""},
  };
  auto scree = start_with_baseline();
  for (const BadInput& c : cases) write_file(in(c.name), c.content);
  ASSERT_TRUE(settled(cases.size() + 1)) << scree->err();

  const std::string err = scree->err();
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(exists(c.loads ? swapped(c.name) : failed(c.name)));
    // The log piece stands between the pass's first mention of the file and its move.
    const size_t moved =
        err.find("Trying to swap away a " + std::string(c.loads ? "processed" : "faulty") + " file: `\"" + c.name);
    ASSERT_NE(moved, std::string::npos) << err;
    const size_t previous = err.rfind("Trying to swap away a ", moved - 1);
    const size_t piece = err.rfind(c.log, moved);
    EXPECT_TRUE(piece != std::string::npos && (previous == std::string::npos || piece > previous)) << err;
    if (c.loads) {
      EXPECT_EQ(value(fmt::format("SELECT count(*) FROM metric_archive WHERE instance_id = {}", c.instance)), c.rows);
    }
  }
  expect_baseline_kept();
}

// One field of 100 MB, far larger than a page, a TOAST chunk series of its own: it loads whole.
TEST_F(Faults, AHugeFieldLoadsWhole) {
  use_new_database(shared());
  configure();
  constexpr size_t kSize = 100u << 20;
  std::string payload(kSize, 'a');
  uint32_t state = 12345;
  for (char& c : payload) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  write_file(dir_.file("payload"), payload);
  auto scree = start_with_baseline();
  write_file(in("huge.csv"), std::string(kHeader) + "2,2024-01-31 10:00:00,m,1," + payload + "\n");
  payload.clear();
  payload.shrink_to_fit();
  ASSERT_TRUE(settled(2, std::chrono::seconds(120))) << scree->err();
  ASSERT_TRUE(exists(swapped("huge.csv"))) << scree->err();
  EXPECT_EQ(value("SELECT length(payload) || ' ' || md5(payload) FROM metric_archive WHERE instance_id = 2"),
            fmt::format("{} {}", kSize, md5_of_file(dir_.file("payload"))));
  expect_baseline_kept();
}

// Values at and just beyond the limits of their column types. A value at a limit loads and reads
// back as the server prints it; one beyond is a validation fault, and its file goes to the
// error folder without leaving anything on the server.
struct Limit {
  std::string column;
  std::string text;
  std::string reads_back;  // empty: refused
};

TEST_F(Faults, ValuesAtTheirLimitsLoadAndBeyondThemAreRefused) {
  use_new_database(shared());
  configure(
      tarn_yaml("    s: smallint [nullable]\n    i: integer [nullable]\n    b: bigint [nullable]\n"
                "    n: numeric(5,2) [nullable]\n    r: real [nullable]\n    d: date [nullable]\n"));
  const std::vector<Limit> cases = {
      {"s", "32767", "32767"},
      {"s", "-32768", "-32768"},
      {"s", "32768", ""},
      {"s", "-32769", ""},
      {"i", "2147483647", "2147483647"},
      {"i", "-2147483648", "-2147483648"},
      {"i", "2147483648", ""},
      {"i", "-2147483649", ""},
      {"b", "9223372036854775807", "9223372036854775807"},
      {"b", "-9223372036854775808", "-9223372036854775808"},
      {"b", "9223372036854775808", ""},
      {"b", "-9223372036854775809", ""},
      {"n", "999.99", "999.99"},
      {"n", "-999.99", "-999.99"},
      {"n", "999.994", "999.99"},
      {"n", "0.005", "0.01"},
      {"n", "999.995", ""},
      {"n", "1000", ""},
      {"r", "3.4028235e38", "3.4028235e+38"},
      // Beyond the range of a float the nearest value is taken, where the server refuses.
      {"r", "3.5e38", "Infinity"},
      {"r", "1e-46", "0"},
      {"metric_value", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"metric_value", "-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {"metric_value", "4.9e-324", "5e-324"},
      {"metric_value", "1e309", "Infinity"},
      {"metric_value", "1e-400", "0"},
      {"d", "5874897-12-31", "5874897-12-31"},
      {"d", "5874898-01-01", ""},
      {"d", "0001-01-01", "0001-01-01"},
      {"d", "2024-02-29", "2024-02-29"},
      {"d", "2023-02-29", ""},
      // Bounds beyond year 9999 and before year 1 in the form the server reads.
      {"metric_dt", "9999-12-31 23:59:59", "9999-12-31 23:59:59"},
      {"metric_dt", "12345-06-01 00:00:00", "12345-06-01 00:00:00"},
      {"metric_dt", "-0001-06-01 00:00:00", "0002-06-01 00:00:00 BC"},
      // The last microsecond there is: no partition bound lies above it, so the file fails before
      // its table exists. A second before it leaves room for the bound.
      {"metric_dt", "294276-12-31 23:59:59", "294276-12-31 23:59:59"},
      {"metric_dt", "294276-12-31 23:59:59.999999", ""},
      {"metric_dt", "294277-01-01 00:00:00", ""},
      // The server reads 24:00:00 as the next midnight; the pattern reader takes hours to 23.
      {"metric_dt", "2024-01-31 24:00:00", ""},
      // A leap second is the first second of the next minute, as on the server.
      {"metric_dt", "2024-01-31 23:59:60", "2024-02-01 00:00:00"},
  };
  auto scree = start_with_baseline({"s", "i", "b", "n", "r", "d"});
  for (size_t k = 0; k < cases.size(); ++k) {
    const Limit& c = cases[k];
    std::string record = fmt::format("{},", 100 + k);
    record += c.column == "metric_dt" ? c.text : "2024-01-31 10:00:00";
    record += ",m,";
    if (c.column == "metric_value") record += c.text;
    record += ",";
    for (const char* column : {"s", "i", "b", "n", "r", "d"}) record += "," + (c.column == column ? c.text : "");
    write_file(in(fmt::format("{:03}.csv", k)),
               "instance_id,metric_dt,metric_name,metric_value,payload,s,i,b,n,r,d\n" + record + "\n");
  }
  ASSERT_TRUE(settled(cases.size() + 1)) << scree->err();

  for (size_t k = 0; k < cases.size(); ++k) {
    const Limit& c = cases[k];
    SCOPED_TRACE(c.column + " " + c.text);
    const std::string name = fmt::format("{:03}.csv", k);
    const bool loads = !c.reads_back.empty();
    EXPECT_TRUE(exists(loads ? swapped(name) : failed(name)));
    EXPECT_EQ(value(fmt::format("SELECT {}::text FROM metric_archive WHERE instance_id = {}", c.column, 100 + k)),
              c.reads_back);
  }
  expect_baseline_kept();
}

// ---------------------------------------------------------------------------------------------
// Faults of the machine, the server and the process.

// The relation file a load wrote into, as its log names it (the table is dropped by then).
std::string relation_of_last_load(const std::string& log) {
  const std::string mark = "Got relation filepath \"";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const size_t begin = at + mark.size();
  return log.substr(begin, log.find('"', begin) - begin);
}

// The new table's relation file cannot be opened, or its pages cannot be made durable: a fault
// of the disk, not of the file. Its table is dropped, the file stays in the folder and loading
// pauses; once the disk takes files again the same file loads, once. The system calls fail
// through the preload library for every relation file under the data directory; the baseline,
// loaded before, needs none. The load syncs the relation files only where the takeover writes
// no WAL images of them, so the faults are those of a server at wal_level minimal.
TEST_F(Faults, RelationFilesThatCannotBeOpenedOrSyncedKeepTheFileForARetryAndDropItsTable) {
  Standin minimal(Standin::Options{.wal_level = "minimal"});
  struct Case {
    std::string name;
    std::string call;
    int error;
    std::string csv;  // a file of its own, so that each case has its own table
    std::string message;
    std::string os_error;
    std::string cause;
  } cases[] = {
      {"open refused", "open", EACCES, "a.csv", "Failed to create file", "Permission denied (os error 13)",
       "scree lacks a permission"},
      {"write-back failed", "fdatasync", EIO, "b.csv", "Failed to sync file", "Input/output error (os error 5)",
       "a device reported an input/output error"},
  };
  use_new_database(minimal);
  configure();
  const std::string relations = minimal.data_dir() + "/base/";
  start_with_baseline().reset();
  size_t partitions = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An instance of its own per case: the two partitions must not overlap.
    write_file(in(c.csv), metrics_csv(static_cast<int>(partitions) + 1, 10));
    auto scree = start(scree_testing::failing_call(c.call, relations, c.error));
    ASSERT_TRUE(scree->wait_for_err("[scree][WARN] Loading paused: " + c.cause + " (attempt 1)")) << scree->err();
    const std::string output = scree->err();
    scree.reset();

    const std::string relation = relation_of_last_load(output);
    EXPECT_THAT(output, HasSubstr("[scree][ERROR] Failed csv upload: TARN unable to insert data\nCaused by:\n"
                                  "  -> Direct loader terminated with error\n"));
    EXPECT_THAT(output, HasSubstr(c.message + " \"" + minimal.data_dir() + "/" + relation + "\""));
    EXPECT_THAT(output, HasSubstr(c.os_error));
    EXPECT_THAT(output, HasSubstr(" of the failed load of \"" + in(c.csv) + "\"\n"));
    EXPECT_THAT(output, HasSubstr("[scree][WARN] File \"" + in(c.csv) + "\" stays in the folder: " + c.cause +
                                  "; it is loaded again after a pause\n"));
    EXPECT_TRUE(exists(in(c.csv)));
    EXPECT_FALSE(exists(in("scree_error")));
    EXPECT_EQ(attached(), partitions) << "nothing of this file is attached";

    auto healthy = start();
    ASSERT_TRUE(eventually([&] { return exists(swapped(c.csv)); })) << healthy->err();
    EXPECT_EQ(attached(), ++partitions);
  }
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id IN (2, 3)"), "20");
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname LIKE 'metric\\_archive\\_%' AND relkind = 'r' "
                  "AND NOT relispartition"),
            "0");
  expect_baseline_kept();
}

// At wal_level replica (the stand-in's default) the takeover's WAL images make the pages durable:
// the load syncs no relation file, so a write-back fault there never reaches it, and the file
// loads as any other.
TEST_F(Faults, AtWalLevelReplicaTheLoadSyncsNoRelationFile) {
  use_new_database(shared());
  configure();
  ASSERT_EQ(value("SHOW wal_level"), "replica");
  start_with_baseline().reset();
  write_file(in("a.csv"), metrics_csv(2, 10));
  auto scree = start(scree_testing::failing_call("fdatasync", shared().data_dir() + "/base/", EIO));
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();
  EXPECT_THAT(scree->err(), Not(HasSubstr("Failed to sync file")));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id = 2"), "10");
  expect_baseline_kept();
}

// A claimed file whose reads fail (a failing disk under the watched folder) has not been judged:
// the validation pass ends with the read error, the file stays in the folder and loading pauses;
// once the file can be read it loads, once. Nothing goes to scree_error.
TEST_F(Faults, AFileThatCannotBeReadStaysForARetry) {
  use_new_database(shared());
  configure();
  write_file(in("a.csv"), metrics_csv(2, 10));
  {
    auto scree = start(scree_testing::failing_call("read", in("a.csv"), EIO));
    ASSERT_TRUE(
        scree->wait_for_err("[scree][WARN] Loading paused: a device reported an input/output error (attempt 1)"))
        << scree->err();
    const std::string output = scree->err();
    EXPECT_THAT(output, HasSubstr("[scree][ERROR] Failed to read csv: Cannot read CSV input after line "));
    EXPECT_THAT(output, HasSubstr("Input/output error (os error 5) (file \"" + in("a.csv") + "\")"));
    EXPECT_THAT(output, HasSubstr("[scree][WARN] File \"" + in("a.csv") +
                                  "\" stays in the folder: a device reported an input/output error; it is loaded "
                                  "again after a pause\n"));
    EXPECT_THAT(output, Not(HasSubstr("Failed csv validation")));
  }
  EXPECT_TRUE(exists(in("a.csv")));
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(attached(), 0u);

  auto healthy = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << healthy->err();
  EXPECT_EQ(attached(), 1u);
  EXPECT_FALSE(exists(in("scree_error")));
}

// A moved file's folders are synced, so that after a crash it is in exactly one of them; a
// sync that fails is reported with the folder (the file itself has been loaded and moved).
TEST_F(Faults, AFolderSyncFailingAfterAMoveIsReported) {
  use_new_database(shared());
  configure();
  write_file(in("a.csv"), metrics_csv(2, 10));
  auto scree = start(scree_testing::failing_call("fsync", in("scree_swap"), EIO));
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();
  EXPECT_TRUE(eventually([&] { return scree->err().find("may not survive a crash") != std::string::npos; }));
  EXPECT_THAT(scree->err(), HasSubstr("[scree][ERROR] File \"a.csv\" moved, but the move may not survive a crash: "
                                      "Unable to sync directory \"" +
                                      in("scree_swap") + "\"\nCaused by:\n  -> Input/output error (os error 5)"));
  EXPECT_EQ(attached(), 1u);
}

// A write that fails part of the way through a page (the process's file size limit is not a
// multiple of the page size): the file fails, and the same file written anew loads once files
// may grow again.
TEST_F(Faults, AWriteFailingPartWayFailsTheFileAndTheSameFileLoadsOnceTheDiskTakesIt) {
  use_new_database(shared());
  configure();
  auto scree = start_with_baseline({}, {}, 5 * 8192 + 100);

  const std::string csv = metrics_csv(2, 3000);
  write_file(in("big.csv"), csv);
  ASSERT_TRUE(eventually([&] { return exists(failed("big.csv")); })) << scree->err();
  const std::string relation = relation_of_last_load(scree->err());
  EXPECT_THAT(scree->err(), HasSubstr("Failed to write page in file \"" + shared().data_dir() + "/" + relation + "\""));
  EXPECT_THAT(scree->err(), HasSubstr("File too large (os error 27)"));
  EXPECT_EQ(attached(), 1u);
  expect_baseline_kept();

  // A scree without the limit loads the same file written anew as a new partition: a failed
  // load is no reason to refuse the content.
  scree.reset();
  write_file(in("big.csv"), csv);
  scree = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("big.csv")); })) << scree->err();
  EXPECT_EQ(value("SELECT tableoid::regclass::text || ' ' || count(*) FROM metric_archive WHERE instance_id = 2 "
                  "GROUP BY tableoid"),
            "metric_archive_3 3000");
  EXPECT_EQ(value("SELECT string_agg(chunk || ' ' || state, ',' ORDER BY chunk) FROM scree_load_history"),
            "1 attached,2 failed,3 attached");
  expect_baseline_kept();
}

// A row with a value of 1 GiB or more cannot be stored (the server cannot return a value of
// exactly 1 GiB), so the loader skips it with a delayed message. A load that skipped a row is
// a failed load: each message is logged with the file's name, nothing is attached, the table
// is dropped and the file goes to the error folder. The smallest such value: 1 GiB with its
// 4-byte header.
// The file is 1 GiB and the value passes through memory several times (about 90 s in the plain
// build), so the sanitizer builds, which cover the same code in the plain build's tests, skip it.
TEST_F(Faults, AFileWithASkippedRowGoesToTheErrorFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a 1 GiB value under a sanitizer";
#endif
  use_new_database(shared());
  configure();
  auto scree = start_with_baseline();
  {
    const std::string path = dir_.file("skipped.csv");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const std::string head = std::string(kHeader) + "2,2024-01-31 10:00:00,m,1,small\n2,2024-01-31 10:00:01,m,2,";
    std::fwrite(head.data(), 1, head.size(), file);
    const std::string piece(1 << 20, 'x');
    const size_t size = (size_t{1} << 30) - 4;
    for (size_t written = 0; written < size; written += piece.size()) {
      std::fwrite(piece.data(), 1, std::min(piece.size(), size - written), file);
    }
    std::fputs("\n2,2024-01-31 10:00:02,m,3,\n", file);
    ASSERT_EQ(std::fclose(file), 0);
    scree_testing::give_to_scree_user(path);
    // Moved in whole: a file written in place would have its event before its end.
    ASSERT_EQ(::rename(path.c_str(), in("skipped.csv").c_str()), 0);
    close_after_write(in("skipped.csv"));
  }
  ASSERT_TRUE(eventually([&] { return exists(failed("skipped.csv")); }, std::chrono::seconds(180))) << scree->err();
  const std::string err = scree->err();
  EXPECT_THAT(err, HasSubstr("[scree][WARN] Load of \"" + in("skipped.csv") +
                             "\": Too large field #4 (text, 1073741824 bytes) of a tuple {\n"));
  EXPECT_THAT(err, HasSubstr("[scree][ERROR] Failed csv upload: The load skipped rows or cut data short (1 delayed "
                             "message)\n"));
  EXPECT_THAT(err, HasSubstr("[scree][WARN] Dropped table metric_archive_2 of the failed load of \"" +
                             in("skipped.csv") + "\"\n"));
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname = 'metric_archive_2'"), "0");
  EXPECT_EQ(attached(), 1u);
  expect_baseline_kept();
}

// While paused, scree stays alive (/healthz) but not ready (/ready answers 503 with the cause),
// scree_paused is 1 and the file's wait shows in the metrics and the service manager's status.
TEST_F(Faults, ServerStoppedWhileWaitingPausesLoadingAndItsReturnLoadsTheFile) {
  Standin own;
  use_new_database(own);
  configure(tarn_yaml(), "", "metrics_listen: 127.0.0.1:0\n");
  NotifySocket manager(dir_.file("notify"));
  auto scree = start_with_baseline({}, {{"NOTIFY_SOCKET", dir_.file("notify")}});
  const std::optional<std::string> address = metrics_address(scree->err());
  ASSERT_TRUE(address) << scree->err();
  const auto get = [&](const std::string& path) {
    const auto answer = scree_testing::http_request(*address, "GET", path);
    EXPECT_TRUE(answer) << path;
    return answer.value_or("");
  };
  EXPECT_THAT(get("/ready"), StartsWith("HTTP/1.1 200 OK\r\n"));

  own.stop();
  write_file(in("a.csv"), metrics_csv(2, 10));
  ASSERT_TRUE(scree->wait_for_err("[scree][WARN] Loading paused: the server cannot be reached (attempt 1)"))
      << scree->err();
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"a.csv", "scree_swap"}));
  ASSERT_TRUE(manager.wait_for("STATUS=paused: the server cannot be reached (attempt 1); loaded 1 file"))
      << scree->err();
  const std::string healthz = get("/healthz");
  EXPECT_THAT(healthz, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(scree_testing::http_body(healthz), "ok\n");
  const std::string ready = get("/ready");
  EXPECT_THAT(ready, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(scree_testing::http_body(ready), StartsWith("paused: the server cannot be reached (attempt "));
  const std::string paused = scree_testing::http_body(get("/metrics"));
  expect_promtool_clean(paused);
  EXPECT_EQ(sample(paused, "scree_paused"), 1);
  EXPECT_GE(sample(paused, "scree_retries_total{cause=\"connection\"}"), 1);
  EXPECT_EQ(sample(paused, "scree_files_waiting"), 1);
  EXPECT_GE(sample(paused, "scree_oldest_waiting_file_age_seconds"), 0);

  own.start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); }, std::chrono::seconds(30))) << scree->err();
  EXPECT_TRUE(scree->running());
  EXPECT_THAT(get("/ready"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(sample(scree_testing::http_body(get("/metrics")), "scree_paused"), 0);
  ASSERT_TRUE(manager.wait_for("STATUS=loaded 2 files")) << scree->err();
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id = 2"), "10");
  EXPECT_EQ(attached(), 2u);
  expect_baseline_kept();
}

// The server goes down while a pass works through many files, and comes back. Every file ends
// up attached once with all its rows and in the swap folder: the load the stop broke leaves its
// file in the folder, its table is dropped when the server is back, and the file loads again.
TEST_F(Faults, ServerStoppedInTheMiddleOfAPassLoadsEveryFileWholeOnceItIsBack) {
  Standin own;
  use_new_database(own);
  configure();
  auto scree = start_with_baseline();
  const int files = 40;
  for (int i = 0; i < files; ++i) write_file(in(fmt::format("m{:02}.csv", i)), metrics_csv(10 + i, 300));
  ASSERT_TRUE(eventually([&] { return files_in(in("scree_swap")).size() >= 4; })) << scree->err();
  own.stop();
  ASSERT_TRUE(scree->wait_for_err("Loading paused: the server cannot be reached")) << scree->err();
  const size_t loaded_before_the_stop = files_in(in("scree_swap")).size();
  EXPECT_LT(loaded_before_the_stop, static_cast<size_t>(files) + 1) << "the server went down after the last file";

  own.start();
  ASSERT_TRUE(eventually([&] { return files_in(in("scree_swap")).size() == static_cast<size_t>(files) + 1; },
                         std::chrono::seconds(120)))
      << scree->err();
  EXPECT_TRUE(scree->running());
  for (int i = 0; i < files; ++i) {
    const std::string name = fmt::format("m{:02}.csv", i);
    SCOPED_TRACE(name);
    EXPECT_TRUE(exists(swapped(name)));
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM metric_archive WHERE instance_id = {}", 10 + i)), "300");
  }
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(attached(), static_cast<size_t>(files) + 1);
  // No table is left of the broken load.
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname LIKE 'metric\\_archive\\_%' AND relkind = 'r' "
                  "AND NOT relispartition"),
            "0");
  expect_baseline_kept();
}

// SIGKILL in the middle of a direct load: the table being written stays, marked loading in the
// history, and the file stays in the watched folder. The next start drops that table (and no
// other: a partition the operator detached meanwhile stays) and loads the file once, into a
// new table.
TEST_F(Faults, KilledInTheMiddleOfALoadTheNextStartDropsItsTableAndLoadsTheFileOnce) {
  use_new_database(shared());
  configure(tarn_yaml("", 2, 1000));
  auto scree = start_with_baseline();
  write_file(in("big.csv"), metrics_csv(2, 200000));
  // Killed once the first pages of the new table's file are on disk.
  ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), "Got relation filepath") == 2; })) << scree->err();
  const std::string relation = shared().data_dir() + "/" + value("SELECT pg_relation_filepath('metric_archive_2')");
  struct stat written = {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((::stat(relation.c_str(), &written) != 0 || written.st_size == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(::kill(scree->pid(), SIGKILL), 0);
  ASSERT_TRUE(scree->wait_for_exit());
  ASSERT_GT(written.st_size, 0);
  ASSERT_THAT(scree->err(), Not(HasSubstr("Partition attached metric_archive_2"))) << "the load was over already";
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"big.csv", "scree_swap"}));
  ASSERT_EQ(::stat(relation.c_str(), &written), 0);
  EXPECT_LT(written.st_size, 200000 / 100 * 8192) << "the whole file was written";
  EXPECT_EQ(value("SELECT state FROM scree_load_history WHERE chunk = 2"), "loading");

  // The operator archives the baseline partition: detached, it is no load of scree's to end.
  const std::string bounds = value(
      "SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = "
      "'metric_archive_1'");
  query("ALTER TABLE metric_archive DETACH PARTITION metric_archive_1");

  auto again = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("big.csv")); })) << again->err();
  EXPECT_THAT(again->err(), HasSubstr("[scree][WARN] Dropped table metric_archive_2 left by an unfinished load of "
                                      "file \"big.csv\"\n"));
  EXPECT_EQ(occurrences(again->err(), "Dropped table"), 1u) << again->err();
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname = 'metric_archive_2'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive_1"), "40") << "the detached partition stays";
  EXPECT_EQ(value("SELECT string_agg(DISTINCT tableoid::regclass::text, ',') || ' ' || count(*) FROM metric_archive "
                  "WHERE instance_id = 2"),
            "metric_archive_3 200000");
  EXPECT_EQ(value("SELECT string_agg(chunk || ' ' || state, ',' ORDER BY chunk) FROM scree_load_history"),
            "1 attached,2 abandoned,3 attached");
  query("ALTER TABLE metric_archive ATTACH PARTITION metric_archive_1 " + bounds);
  EXPECT_EQ(attached(), 2u);
  expect_baseline_kept();
}

TEST_F(Faults, RemovingTheWatchedFolderEndsTheProcessAndKeepsTheArchive) {
  use_new_database(shared());
  configure();
  auto scree = start_with_baseline();
  std::filesystem::remove_all(watched_);
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 1);
  EXPECT_THAT(scree->err(), HasSubstr("Terminating with error:\nUnable to examine directory \"" + watched_ +
                                      "\"\nCaused by:\n  -> No such file or directory (os error 2)\n"));
  expect_baseline_kept();
}

// A file closed and removed while a pass is busy with another one: the next pass gets its name
// from the event, finds nothing and goes on without a word.
TEST_F(Faults, AFileRemovedBeforeItsPassIsPassedOverSilently) {
  use_new_database(shared());
  // Without a settle time the pass gets the name of the removed file; with one, the watch
  // would forget it before any pass.
  configure(tarn_yaml("", 2, 1000), "", "settle_time: 0\n");
  auto scree = start_with_baseline();
  write_file(in("busy.csv"), metrics_csv(2, 100000));
  ASSERT_TRUE(scree->wait_for_err("Processing file \"" + in("busy.csv") + "\"")) << scree->err();
  write_file(in("gone.csv"), metrics_csv(3, 3));
  ASSERT_EQ(::unlink(in("gone.csv").c_str()), 0);
  ASSERT_FALSE(exists(swapped("busy.csv"))) << "the pass of busy.csv was over before gone.csv went";
  ASSERT_TRUE(scree->wait_for_err("with the named files [\"gone.csv\"]")) << scree->err();
  write_file(in("after.csv"), metrics_csv(4, 3));
  ASSERT_TRUE(eventually([&] { return exists(swapped("after.csv")); })) << scree->err();

  EXPECT_EQ(occurrences(scree->err(), "gone.csv"), 1u) << scree->err();
  EXPECT_THAT(scree->err(), Not(HasSubstr("][ERROR]")));
  EXPECT_TRUE(scree->running());
  EXPECT_EQ(attached(), 3u);
  expect_baseline_kept();
}

// Every file costs a table, a takeover and an ATTACH, and the server's ATTACH grows slower with
// the number of partitions already there (it rebuilds the archive's partition bounds each
// time): ten thousand files take several minutes, so the suite runs 500 and
// SCREE_MANY_FILES=10000 runs the full size. The wait ends when no file has moved for two
// minutes, however long the whole pass takes.
TEST_F(Faults, ManySmallFilesInOnePassEachBecomeAPartition) {
  use_new_database(shared());
  configure(tarn_yaml("", 1, 3));
  const char* wanted = std::getenv("SCREE_MANY_FILES");
  const size_t count = wanted != nullptr ? std::stoul(wanted) : 500;
  for (size_t i = 0; i < count; ++i) {
    write_file(in(fmt::format("{:05}.csv", i)), metrics_csv(static_cast<int>(i) + 1, 1));
  }
  const auto begin = std::chrono::steady_clock::now();
  auto scree = start();
  size_t moved = 0;
  while (moved < count) {
    const size_t before = moved;
    const bool progressed = eventually(
        [&] {
          moved = files_in(in("scree_swap")).size();
          return moved == count || moved > before;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(progressed) << moved << " of " << count << " files moved\n" << scree->err();
  }
  RecordProperty(
      "seconds",
      fmt::format("{:.1f}", std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()));
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_swap"});
  EXPECT_EQ(attached(), static_cast<size_t>(count));
  EXPECT_EQ(value("SELECT count(DISTINCT tableoid) || ' ' || count(*) || ' ' || count(DISTINCT instance_id) FROM "
                  "metric_archive"),
            fmt::format("{0} {0} {0}", count));
  EXPECT_EQ(occurrences(scree->err(), "Pass over"), 1u);
}

// A file replaced by rename while it loads: the check before the ATTACH commits finds another
// file at the path, so the load is abandoned like a failed one (its table dropped) and nothing
// is moved; the file renamed in loads through its own event. The archive never holds the
// replaced content, and scree_swap holds the replacement under the name.
TEST_F(Faults, AFileReplacedDuringItsLoadIsNotAttachedAndTheReplacementLoadsByItsOwnEvent) {
  use_new_database(shared());
  configure();
  scree_testing::EnvChanges env = {{"LD_PRELOAD", SCREE_BINARY_DIR "/testing/libfailing_calls.so"},
                                   {"RENAME_ON_SYNC_PATH", shared().data_dir() + "/base/"},
                                   {"RENAME_ON_SYNC_FROM", in(".replacement")},
                                   {"RENAME_ON_SYNC_TO", in("a.csv")}};
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  // The baseline loads before the replacement exists: the rename waits for the next load.
  auto scree = start_with_baseline({}, env);
  // A hidden name is never loaded: the replacement waits in the folder itself.
  write_file(in(".replacement"), metrics_csv(3, 7));
  scree_testing::give_to_scree_user(in(".replacement"));
  write_file(in("a.csv"), metrics_csv(2, 10));
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();
  EXPECT_EQ(read_file(swapped("a.csv")), metrics_csv(3, 7));
  EXPECT_FALSE(exists(in("a.csv")));
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] File \"" + in("a.csv") +
                                      "\" changed during its load: it stays in the folder and is loaded when it is "
                                      "named again"));
  EXPECT_THAT(scree->err(),
              HasSubstr("[scree][WARN] Dropped table metric_archive_2 of the failed load of \"" + in("a.csv") + "\""));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id = 2"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id = 3"), "7");
  EXPECT_EQ(attached(), 2u) << "the baseline and the replacement";
}

// A symbolic link or a FIFO renamed into the folder is passed over as "not a file": the link's
// target is never read (nor quoted in the log), and the FIFO holds nothing up.
TEST_F(Faults, ALinkOrAFifoRenamedInIsPassedOverUnread) {
  use_new_database(shared());
  configure();
  auto scree = start_with_baseline();
  const std::string outside = dir_.file("outside.csv");
  write_file(outside, metrics_csv(5, 3) + "secret-line\n");
  scree_testing::give_to_scree_user(outside);
  ASSERT_EQ(::symlink(outside.c_str(), in(".link").c_str()), 0);
  ASSERT_EQ(::rename(in(".link").c_str(), in("link.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo(in(".fifo").c_str(), 0666), 0);
  ASSERT_EQ(::rename(in(".fifo").c_str(), in("fifo.csv").c_str()), 0);
  write_file(in("b.csv"), metrics_csv(2, 4));
  ASSERT_TRUE(eventually([&] { return exists(swapped("b.csv")); })) << scree->err();
  ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), "is not a file, skipping") >= 2; })) << scree->err();
  EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] \"" + in("link.csv") + "\" is not a file, skipping"));
  EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] \"" + in("fifo.csv") + "\" is not a file, skipping"));
  EXPECT_THAT(scree->err(), Not(HasSubstr("secret-line")));
  EXPECT_THAT(scree->err(), Not(HasSubstr("outside.csv")));
  EXPECT_TRUE(exists(in("link.csv")));
  EXPECT_TRUE(exists(in("fifo.csv")));
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive WHERE instance_id = 5"), "0");
  EXPECT_EQ(attached(), 2u);
}

}  // namespace
}  // namespace scree
