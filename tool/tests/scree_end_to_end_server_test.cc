// scree end to end: the real binary watching a real folder, loading into a real server.
//
// Every test gets a database of its own (so its own archive, sequence and chunk numbers) on
// the shared stand-in, and a folder of its own to watch. scree runs until the test has seen
// what it waits for (files arriving in scree_swap or scree_error) and is then killed, which is
// how it always ends. Waits poll with a deadline; nothing sleeps for a fixed time.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "support/digest/sha256.h"
#include "testing/corrupt_page.h"
#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::corrupt_page;
using scree_testing::eventually;
using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::occurrences;
using scree_testing::read_file;
using scree_testing::ScreeProcess;
using scree_testing::source_path;
using scree_testing::SqlRow;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::watching;
using scree_testing::without_stamps;
using scree_testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value\n";

std::string tarn_yaml(const std::string& instance_type, const std::string& more_fields = "",
                      const std::string& more_output = "") {
  return scree_testing::tarn_yaml(
      {.instance_type = instance_type, .more_fields = more_fields, .more_output = more_output});
}

// A CSV field, quoted when it holds a delimiter or a quote.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Data records of one instance: one a second from 10:00:00 + first_second on 2024-01-31, every
// other one half a second later, names with quotes and commas, every fifth value NULL.
std::string metrics_rows(const std::string& instance, int rows, int first_second = 0) {
  static const char* const kNames[] = {"cpu.user", "net.rx \"eth0\"", "disk,read", "mem"};
  std::string text;
  for (int i = 0; i < rows; ++i) {
    const int s = first_second + i;
    text += fmt::format("{},2024-01-31 {:02}:{:02}:{:02}{},{},{}\n", csv_field(instance), 10 + s / 3600, s / 60 % 60,
                        s % 60, i % 2 == 1 ? ".5" : "", csv_field(kNames[i % 4]),
                        i % 5 == 4 ? std::string() : fmt::format("{}", i * 1.25 - 3));
  }
  return text;
}
std::string metrics_csv(const std::string& instance, int rows, int first_second = 0) {
  return kHeader + metrics_rows(instance, rows, first_second);
}

// Sets the file's modification time `age` before now (after now when negative).
void set_age(const std::string& path, std::chrono::seconds age) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {now, {now.tv_sec - age.count(), now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Opens the file for writing and closes it: a close-after-write event without a change.
void close_after_write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
}

// Each piece occurs in `text`, in the given order.
void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "missing (in this order): " << piece << "\nin:\n" << text;
      return;
    }
    at = found + piece.size();
  }
}

// The log with the times and rates of the loaded-file records written as "S" and "R", which
// keeps the rest of each record exact.
std::string without_durations(const std::string& text) {
  static const std::regex kDuration(" in [0-9]+\\.[0-9]{2} s \\([0-9]+\\.[0-9] MB/s\\)\n");
  return std::regex_replace(text, kDuration, " in S s (R MB/s)\n");
}

SqlRow row(std::initializer_list<const char*> values) {
  SqlRow r;
  for (const char* v : values) r.emplace_back(v == nullptr ? std::nullopt : std::optional<std::string>(v));
  return r;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(watched_.c_str(), 0755), 0);
    scree_testing::give_to_scree_user(watched_);
    db_ = new_database();
  }

  static Standin& server() { return Standin::shared(); }

  // A fresh database with what the stand-in installs into its own.
  static std::string new_database() {
    static int counter = 0;
    const std::string name = fmt::format("e2e_{}", ++counter);
    server().query("CREATE DATABASE " + name);
    server().query(read_file(source_path("standin/marl_standin.sql")), name);
    return name;
  }

  std::string conninfo() const { return server().conninfo() + " dbname=" + db_; }
  std::vector<SqlRow> query(const std::string& sql) const { return server().query(sql, db_); }
  std::string value(const std::string& sql) const { return server().value(sql, db_); }

  void configure(uint32_t max_rotation_age, const std::string& tarn = tarn_yaml("integer")) {
    configure_for(max_rotation_age, tarn, conninfo(), server().data_dir());
  }
  void configure_for(uint32_t max_rotation_age, const std::string& tarn, const std::string& connection,
                     const std::string& data_dir) {
    write_file(dir_.file("tarn.yml"), tarn);
    write_file(dir_.file("config.yml"),
               fmt::format("max_rotation_age: {}\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
                           "marl_data: {}\n{}",
                           max_rotation_age, watched_, connection, dir_.file("tarn.yml"), data_dir, more_config_));
  }

  std::unique_ptr<ScreeProcess> start(bool verbose = true) {
    std::vector<std::string> args = {"load", "-c", dir_.file("config.yml")};
    if (verbose) args.push_back("-v");
    return std::make_unique<ScreeProcess>(args);
  }

  // Lines added to the tool configuration by configure().
  std::string more_config_;

  std::string in(const std::string& name) const { return watched_ + "/" + name; }
  std::string swapped(const std::string& name) const { return watched_ + "/scree_swap/" + name; }
  std::string failed(const std::string& name) const { return watched_ + "/scree_error/" + name; }

  // Waits until `count` files have been moved into the two folders together.
  bool settled(size_t count) const {
    return eventually([&] {
      return files_in(watched_ + "/scree_swap").size() + files_in(watched_ + "/scree_error").size() >= count;
    });
  }

  // The table's rows equal those that COPY reads from `csv` (same multiset of rows).
  void expect_rows_equal_copy(const std::string& table, const std::string& csv) {
    const std::string reference = table + "_copy";
    server().query(fmt::format("CREATE TABLE {} (LIKE metric_archive)", reference), db_);
    PGconn* connection = PQconnectdb(conninfo().c_str());
    PGresult* result =
        PQexec(connection, fmt::format("COPY {} FROM STDIN (FORMAT csv, HEADER true)", reference).c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COPY_IN) << PQerrorMessage(connection);
    PQclear(result);
    PQputCopyData(connection, csv.data(), static_cast<int>(csv.size()));
    PQputCopyEnd(connection, nullptr);
    result = PQgetResult(connection);
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    while ((result = PQgetResult(connection)) != nullptr) PQclear(result);
    PQfinish(connection);

    EXPECT_EQ(value("SELECT count(*) FROM " + table), value("SELECT count(*) FROM " + reference)) << table;
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM ((TABLE {0} EXCEPT ALL TABLE {1}) UNION ALL "
                                "(TABLE {1} EXCEPT ALL TABLE {0})) differing",
                                table, reference)),
              "0")
        << table << " differs from a COPY of its file";
  }

  // Partitions of the archive with their bounds, by name.
  std::vector<SqlRow> partitions() const {
    return query(
        "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i JOIN pg_class c ON c.oid = "
        "i.inhrelid WHERE i.inhparent = 'metric_archive'::regclass ORDER BY c.relname");
  }

  TempDir dir_{"ee"};
  const std::string watched_ = dir_.file("in");
  std::string db_;
};

TEST_F(EndToEnd, WaitingFilesBecomePartitionsEqualToACopyOfTheFile) {
  configure(0);
  const std::string first = metrics_csv("1", 40);
  const std::string second = metrics_csv("2", 25, 100);
  write_file(in("h1.csv"), first);
  write_file(in("h2.csv"), second);
  auto scree = start();
  ASSERT_TRUE(settled(2)) << scree->err();

  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_swap"});
  EXPECT_EQ(files_in(watched_ + "/scree_swap"), (std::vector<std::string>{"h1.csv", "h2.csv"}));

  // The archive has the configured columns and is partitioned on (instance_id, metric_dt).
  EXPECT_THAT(query("SELECT column_name, data_type, character_maximum_length::text, is_nullable FROM "
                    "information_schema.columns WHERE table_name = 'metric_archive' ORDER BY ordinal_position"),
              ElementsAre(row({"instance_id", "integer", nullptr, "NO"}),
                          row({"metric_dt", "timestamp without time zone", nullptr, "NO"}),
                          row({"metric_name", "character varying", "64", "NO"}),
                          row({"metric_value", "double precision", nullptr, "YES"})));
  EXPECT_EQ(value("SELECT pg_get_partkeydef('metric_archive'::regclass)"), "RANGE (instance_id, metric_dt)");

  // Bounds: the first time, and the last one plus a microsecond (the exclusive upper bound
  // closest to it).
  EXPECT_THAT(partitions(),
              ElementsAre(row({"metric_archive_1",
                               "FOR VALUES FROM (1, '2024-01-31 10:00:00') TO (1, '2024-01-31 10:00:39.500001')"}),
                          row({"metric_archive_2",
                               "FOR VALUES FROM (2, '2024-01-31 10:01:40') TO (2, '2024-01-31 10:02:04.000001')"})));
  expect_rows_equal_copy("metric_archive_1", first);
  expect_rows_equal_copy("metric_archive_2", second);
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "65");
  // The server's takeover analyzed each partition: the planner knows the row counts.
  EXPECT_EQ(value("SELECT string_agg(reltuples::bigint::text, ',' ORDER BY relname) FROM pg_class WHERE relname "
                  "IN ('metric_archive_1', 'metric_archive_2')"),
            "40,25");

  // Each file gets one info record when it is attached: its rows, the bytes the validation pass
  // read, its table, and the time from validation to attachment with the rate.
  const std::string err = without_durations(scree->err());
  expect_in_order(err, {
                           "[tarn::data_source::csv][INFO] CSV file is valid. (file \"" + in("h1.csv") + "\")\n",
                           "[scree][INFO] Processing file \"" + in("h1.csv") + "\"\n",
                           "[scree::marl_client][DEBUG] Requesting value #0 from DB row\n",
                           "[scree][DEBUG] Got relation filepath \"base/",
                           "[scree][DEBUG] Partition attached metric_archive_1\n",
                           fmt::format("[scree][INFO] Loaded \"{}\": 40 rows, {} bytes into table metric_archive_1 in "
                                       "S s (R MB/s)\n",
                                       in("h1.csv"), first.size()),
                           "[scree][DEBUG] Trying to swap away a processed file: `\"h1.csv\"` to dir `\"" + watched_ +
                               "/scree_swap\"`\n",
                           "[tarn::data_source::csv][INFO] CSV file is valid. (file \"" + in("h2.csv") + "\")\n",
                           "[scree][INFO] Processing file \"" + in("h2.csv") + "\"\n",
                           "[scree][DEBUG] Partition attached metric_archive_2\n",
                           fmt::format("[scree][INFO] Loaded \"{}\": 25 rows, {} bytes into table metric_archive_2 in "
                                       "S s (R MB/s)\n",
                                       in("h2.csv"), second.size()),
                       });
  EXPECT_THAT(err, Not(HasSubstr("][ERROR]")));
  EXPECT_THAT(err, Not(HasSubstr("][WARN]")));

  // The pass is over and scree waits for events: its connection is closed.
  EXPECT_TRUE(eventually(
      [&] { return server().value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ + "'") == "0"; }));
}

// A move that fails leaves the file where it is and is logged with the file's name and the
// system's cause; loading pauses, and later passes retry the move alone, without reading the
// file again. A file attached but not moved is, once the folders are mended and scree starts
// again, found in the load history: it goes to the swap folder without a second load.
TEST_F(EndToEnd, AFileAttachedButNotMovedIsNotLoadedAgainAfterARestart) {
  configure(0);
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  // Once scree runs (its start-up checks would refuse it), the swap folder comes to belong to
  // root: scree cannot move a file into it.
  ASSERT_EQ(::mkdir(in("scree_swap").c_str(), 0755), 0);
  write_file(in("good.csv"), metrics_csv("1", 3));
  ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), "[scree][WARN] Loading paused: ") >= 3; }))
      << scree->err();

  const std::string err = scree->err();
  expect_in_order(err, {
                           "[scree][DEBUG] Partition attached metric_archive_1\n",
                           "[scree][DEBUG] Trying to swap away a processed file: `\"good.csv\"` to dir `\"" + watched_ +
                               "/scree_swap\"`\n",
                           "[scree][ERROR] Failed to swap away file \"good.csv\": Unable to swap a succsefully "
                           "processsed data file\nCaused by:\n  -> Permission denied (os error 13)\n",
                           "[scree][WARN] Loading paused: scree lacks a permission (attempt 1), next attempt in 1 s: "
                           "Loading must wait: scree lacks a permission\nCaused by:\n  -> Unable to swap a succsefully "
                           "processsed data file\n  -> Permission denied (os error 13)\n",
                           "[scree][ERROR] Failed to swap away file \"good.csv\" again: Unable to swap a succsefully "
                           "processsed data file\nCaused by:\n  -> Permission denied (os error 13)\n",
                           "[scree][WARN] Loading paused: scree lacks a permission (attempt 2), next attempt in 2 s",
                       });
  EXPECT_EQ(occurrences(err, "Processing file "), 1u) << "the file is not read again for its move";
  EXPECT_EQ(occurrences(err, "CSV file is valid."), 1u);
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"good.csv", "scree_swap"}));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "3");

  // Mended: the swap folder is scree's.
  scree.reset();
  scree_testing::give_to_scree_user(in("scree_swap"));
  auto again = start();
  ASSERT_TRUE(settled(1)) << again->err();
  EXPECT_EQ(files_in(in("scree_swap")), std::vector<std::string>{"good.csv"});
  EXPECT_THAT(again->err(), HasSubstr("[scree][INFO] File \"" + in("good.csv") +
                                      "\" is loaded already: partition metric_archive_1 holds its content (SHA-256 "));
  EXPECT_THAT(again->err(), Not(HasSubstr("Processing file \"" + in("good.csv"))));
  EXPECT_EQ(value("SELECT last_value FROM seq_metric_chunk"), "1") << "no second table";
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname ~ '^metric_archive_[0-9]+$'"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "3");
}

// The same content delivered again, under its own name or another, is loaded once: the load
// history knows it, and the copies go to the swap folder beside the first, none replaced.
TEST_F(EndToEnd, TheSameFileDeliveredTwiceIsLoadedOnce) {
  configure(0);
  const std::string csv = metrics_csv("1", 5);
  write_file(in("a.csv"), csv);
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")) && watching(scree->pid()); })) << scree->err();
  const struct {
    std::string name;
    std::string lands_as;
  } cases[] = {{"a.csv", "a.csv.1"}, {"b.csv", "b.csv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(in(c.name), csv);
    ASSERT_TRUE(eventually([&] { return exists(swapped(c.lands_as)); })) << scree->err();
    EXPECT_EQ(read_file(swapped(c.lands_as)), csv);
    EXPECT_THAT(scree->err(), HasSubstr("[scree][INFO] File \"" + in(c.name) +
                                        "\" is loaded already: partition metric_archive_1 holds its content"));
  }
  EXPECT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"a.csv", "a.csv.1", "b.csv"}));
  EXPECT_EQ(occurrences(scree->err(), "Processing file"), 1u) << scree->err();
  EXPECT_THAT(scree->err(), Not(HasSubstr("][ERROR]")));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "5");
  EXPECT_EQ(value("SELECT last_value FROM seq_metric_chunk"), "1");
  // The history holds the one load, with the file's size and the SHA-256 of its bytes.
  support::Sha256 hash;
  hash.update(csv);
  EXPECT_THAT(query("SELECT chunk::text, table_name, file_name, file_size::text, row_count::text, state, "
                    "content_sha256, folder, (attached_at >= created_at)::text FROM scree_load_history"),
              ElementsAre(row({"1", "metric_archive_1", "a.csv", std::to_string(csv.size()).c_str(), "5", "attached",
                               hash.finish().value().c_str(), watched_.c_str(), "true"})));
}

// Two bad files of one name: both are kept in the error folder, the second under a suffix.
TEST_F(EndToEnd, TwoBadFilesOfOneNameBothSurviveInTheErrorFolder) {
  configure(0);
  const std::string first = std::string(kHeader) + "1,not a time,x,1\n";
  const std::string second = std::string(kHeader) + "2,2024-01-31 10:00:00,y,not a number\n";
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  write_file(in("bad.csv"), first);
  ASSERT_TRUE(eventually([&] { return exists(failed("bad.csv")); })) << scree->err();
  write_file(in("bad.csv"), second);
  ASSERT_TRUE(eventually([&] { return exists(failed("bad.csv.1")); })) << scree->err();
  EXPECT_EQ(files_in(in("scree_error")), (std::vector<std::string>{"bad.csv", "bad.csv.1"}));
  EXPECT_EQ(read_file(failed("bad.csv")), first);
  EXPECT_EQ(read_file(failed("bad.csv.1")), second);
  EXPECT_TRUE(scree->wait_for_err("[scree][INFO] File \"bad.csv\" moved as \"bad.csv.1\": its name is taken in \"" +
                                  watched_ + "/scree_error\"\n"))
      << scree->err();
}

// One scree per folder: a second one refuses before it touches the server or the folder, with
// status 1 (the configuration is sound; the folder is busy), and the lock goes with its holder.
TEST_F(EndToEnd, ASecondScreeOnTheFolderRefusesToStart) {
  // There before the first one watches, and too young for its scans: it leaves the file alone.
  configure(60);
  write_file(in("waiting.csv"), metrics_csv("1", 3));
  auto first = start();
  ASSERT_TRUE(eventually([&] { return watching(first->pid()); })) << first->err();
  // The second one would load the file at once, and its server cannot be reached: it must
  // refuse before it tries either.
  write_file(dir_.file("second.yml"),
             fmt::format("max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: 'host=/nonexistent'\n"
                         "tarn_conf: {}\nmarl_data: {}\n",
                         watched_, dir_.file("tarn.yml"), server().data_dir()));
  const auto second = scree_testing::run_scree({"load", "-c", dir_.file("second.yml")});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(without_stamps(second.err),
            "[T][scree][ERROR] Terminating with error:\nRefusing to start: another "
            "scree is watching directory \"" +
                watched_ + "\" (it holds the directory's lock)\n");
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(exists(in("waiting.csv"))) << "the second one touched the folder";

  first.reset();  // killed: the kernel releases the lock
  configure(0);
  auto third = start();
  ASSERT_TRUE(eventually([&] { return watching(third->pid()); })) << third->err();
  EXPECT_TRUE(exists(swapped("waiting.csv"))) << third->err();
}

// Rows every 100 ms in consecutive files of one instance: each partition ends a microsecond
// after its last row, so the next file attaches, also one starting a microsecond later.
TEST_F(EndToEnd, ConsecutiveFilesOfRowsEvery100MillisecondsAllAttach) {
  configure(0);
  auto rows = [](int first_tenth, const std::string& micro = "") {
    std::string text = kHeader;
    for (int t = first_tenth; t < first_tenth + 10; ++t) {
      text += fmt::format("7,2024-01-31 10:00:{:02}.{}{},m,{}\n", t / 10, t % 10, t == first_tenth ? micro : "", t);
    }
    return text;
  };
  write_file(in("1.csv"), rows(0));
  write_file(in("2.csv"), rows(10));
  // Its first row lies one microsecond after the last row of 2.csv (10:00:01.9).
  write_file(in("3.csv"), rows(19, "00001"));
  auto scree = start();
  ASSERT_TRUE(settled(3)) << scree->err();
  EXPECT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"1.csv", "2.csv", "3.csv"})) << scree->err();
  EXPECT_THAT(
      partitions(),
      ElementsAre(
          row({"metric_archive_1", "FOR VALUES FROM (7, '2024-01-31 10:00:00') TO (7, '2024-01-31 10:00:00.900001')"}),
          row({"metric_archive_2", "FOR VALUES FROM (7, '2024-01-31 10:00:01') TO (7, '2024-01-31 10:00:01.900001')"}),
          row({"metric_archive_3",
               "FOR VALUES FROM (7, '2024-01-31 10:00:01.900001') TO (7, '2024-01-31 10:00:02.800001')"})));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "30");
}

// Files that fail before their table exists leave nothing on the server: fields that do not
// parse, a second instance identifier (a validation fault since the validation pass finds the
// partition key), no record to take the identifier from.
TEST_F(EndToEnd, FaultyFilesGoToTheErrorFolderAndLeaveNoTable) {
  configure(0);
  // Two fields that do not parse: two faults.
  write_file(in("1-invalid.csv"), std::string(kHeader) + "1,not a time,x,1\n1,2024-01-31 10:00:00,y,zz\n");
  // Passes validation, but has no record to take the instance from.
  write_file(in("2-header-only.csv"), kHeader);
  // Rows of instance 6 after three of instance 5: one fault, for the first of them (line 5).
  write_file(in("3-two-instances.csv"), metrics_csv("5", 3) + metrics_rows("6", 2, 10));
  auto scree = start();
  ASSERT_TRUE(settled(3)) << scree->err();

  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_error"});
  EXPECT_EQ(files_in(watched_ + "/scree_error"),
            (std::vector<std::string>{"1-invalid.csv", "2-header-only.csv", "3-two-instances.csv"}));
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname ~ '^metric_archive_[0-9]+$'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM pg_inherits"), "0") << "nothing attached";
  EXPECT_EQ(value("SELECT count(*) FROM scree_load_history"), "0");
  EXPECT_EQ(value("SELECT is_called::text FROM seq_metric_chunk"), "false") << "no chunk number drawn";

  const std::string err = scree->err();
  const std::string error_dir = "`\"" + watched_ + "/scree_error\"`\n";
  expect_in_order(
      err, {
               "[tarn::data_source::csv][ERROR] Line 2, row 2 (file \"" + in("1-invalid.csv") + "\")\n",
               "[tarn::data_source::csv][ERROR] Line 4, row 3 (file \"" + in("1-invalid.csv") + "\")\n",
               "[scree][ERROR] Failed csv validation: Total errors in csv file: '2' (file \"" + in("1-invalid.csv") +
                   "\")\n",
               "[scree][ERROR] Trying to swap away a faulty file: `\"1-invalid.csv\"` to dir " + error_dir,
               "[scree][INFO] Processing file \"" + in("2-header-only.csv") + "\"\n",
               "[scree][ERROR] Failed csv upload: Input CSV is empty\n",
               "[scree][ERROR] Trying to swap away a faulty file: `\"2-header-only.csv\"` to dir " + error_dir,
               "[tarn::data_source::csv][ERROR] Record on line 5 has instance identifier \"6\", but the first "
               "record has \"5\": a file holds one instance (file \"" +
                   in("3-two-instances.csv") + "\")\n",
               "[scree][ERROR] Failed csv validation: Total errors in csv file: '1' (file \"" +
                   in("3-two-instances.csv") + "\")\n",
               "[scree][ERROR] Trying to swap away a faulty file: `\"3-two-instances.csv\"` to dir " + error_dir,
           });
  EXPECT_THAT(err, Not(HasSubstr("Dropped table")));
  EXPECT_THAT(err, Not(HasSubstr("Processing file \"" + in("1-invalid.csv"))));
}

// The bounds come from the validation pass, not from a scan: for every shape of timestamp text
// each partition's bounds are the server's own min(metric_dt) and max(metric_dt) + 1 µs of the
// rows it holds. The table's CHECK constraint lets the ATTACH skip its validation scan (the
// server says so at DEBUG1) and stays on the partition. A time with no upper bound above it
// fails the file before its table exists.
TEST_F(EndToEnd, BoundsAreTheServersMinAndMaxAndAttachReadsNoRow) {
  server().query(fmt::format("ALTER DATABASE {} SET log_min_messages = debug1", db_));
  configure(0);
  const std::vector<std::vector<std::string>> loaded = {
      {"2000-01-01 00:00:01.5", "2000-01-01 00:00:00", "2000-01-01 00:00:01"},
      {"2024-02-29 23:59:59.999999", "1999-12-31 23:59:59.000001"},
      // Digits past the microsecond are cut, as the server rounds these down too.
      {"2000-01-01 00:00:00.1234564", "2000-01-01 00:00:00.123456499"},
      // Leap seconds are the next minute's first second.
      {"2016-12-31 23:59:60", "2000-06-30 12:30:60.5", "2000-06-30 12:30:60"},
      {"-4713-11-24 00:00:00", "0000-01-01 00:00:00", "-0001-12-31 23:59:59"},
      {"1000-01-01 00:00:00", "2000-1-1 1:2:3", "epoch"},
      {"294276-12-31 23:59:59", "12345-06-01 00:00:00"},
  };
  const std::vector<std::vector<std::string>> refused = {
      {"2000-01-01 00:00:00", "294276-12-31 23:59:59.999999"},
      {"infinity", "2000-01-01 00:00:00"},
      {"-infinity", "2000-01-01 00:00:00"},
  };
  const size_t log_start = read_file(server().folder() + "/server.log").size();
  auto write = [&](const std::string& name, int instance, const std::vector<std::string>& times) {
    std::string text = kHeader;
    for (const std::string& time : times) text += fmt::format("{},{},m,1\n", instance, time);
    write_file(in(name), text);
  };
  for (size_t i = 0; i < loaded.size(); ++i) write(fmt::format("l{}.csv", i), static_cast<int>(i + 1), loaded[i]);
  for (size_t i = 0; i < refused.size(); ++i) write(fmt::format("r{}.csv", i), static_cast<int>(i + 50), refused[i]);
  auto scree = start();
  ASSERT_TRUE(settled(loaded.size() + refused.size())) << scree->err();

  EXPECT_EQ(files_in(in("scree_swap")).size(), loaded.size()) << scree->err();
  EXPECT_EQ(files_in(in("scree_error")).size(), refused.size());
  const std::vector<SqlRow> bounds = partitions();
  ASSERT_EQ(bounds.size(), loaded.size());
  for (const SqlRow& partition : bounds) {
    SCOPED_TRACE(*partition[0]);
    EXPECT_EQ(*partition[1],
              value(fmt::format("SELECT format('FOR VALUES FROM (%s, %L) TO (%s, %L)', min(instance_id), "
                                "min(metric_dt), min(instance_id), max(metric_dt) + interval '1 microsecond') "
                                "FROM \"{}\"",
                                *partition[0])));
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM pg_constraint WHERE conrelid = '\"{}\"'::regclass AND "
                                "contype = 'c' AND conname = '{}_bounds'",
                                *partition[0], *partition[0])),
              "1");
  }
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname ~ '^metric_archive_[0-9]+$'"),
            std::to_string(loaded.size()))
      << "a refused file leaves no table";
  EXPECT_THAT(scree->err(), HasSubstr("Unable to bound the file's partition: metric_dt runs from 2000-01-01 00:00:00 "
                                      "to 294276-12-31 23:59:59.999999, and a range partition needs an upper bound "
                                      "above the largest value, below 294277-01-01 00:00:00"));

  const std::string log = read_file(server().folder() + "/server.log").substr(log_start);
  EXPECT_EQ(occurrences(log, "is implied by existing constraints"), loaded.size()) << log;
}

TEST_F(EndToEnd, ScanTakesOldEnoughFilesInByteOrderAndEventsTakeAnyAge) {
  configure(1);
  const std::vector<std::pair<std::string, std::chrono::seconds>> files = {
      {"b.csv", std::chrono::seconds(600)},          {"a.csv", std::chrono::seconds(600)},
      {"A.csv", std::chrono::seconds(600)},          {"c-young.csv", std::chrono::seconds(20)},
      {"d-future.csv", std::chrono::seconds(-3600)}, {"e-one-minute.csv", std::chrono::seconds(65)},
  };
  int instance = 0;
  std::map<std::string, std::string> instance_of;
  for (const auto& [name, age] : files) {
    instance_of[name] = std::to_string(++instance);
    write_file(in(name), metrics_csv(instance_of[name], 3));
    set_age(in(name), age);
  }
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("e-one-minute.csv")); })) << scree->err();
  // The scan went on in name order after the young and the future file, so it passed them over.
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"c-young.csv", "d-future.csv", "scree_swap"}));
  expect_in_order(scree->err(),
                  {"Processing file \"" + in("A.csv") + "\"", "Processing file \"" + in("a.csv") + "\"",
                   "Processing file \"" + in("b.csv") + "\"", "Processing file \"" + in("e-one-minute.csv") + "\""});
  EXPECT_THAT(query("SELECT tableoid::regclass::text, min(instance_id) FROM metric_archive GROUP BY 1 ORDER BY 1"),
              ElementsAre(row({"metric_archive_1", "3"}), row({"metric_archive_2", "2"}),
                          row({"metric_archive_3", "1"}), row({"metric_archive_4", "6"})));

  // Named by an event, both are loaded whatever their modification time says (once they have
  // settled: closed once, not again).
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  close_after_write(in("d-future.csv"));
  close_after_write(in("c-young.csv"));
  ASSERT_TRUE(eventually([&] { return exists(swapped("d-future.csv")) && exists(swapped("c-young.csv")); }))
      << scree->err();
  EXPECT_EQ(value("SELECT string_agg(DISTINCT instance_id::text, ',') FROM metric_archive"), "1,2,3,4,5,6");
  EXPECT_THAT(scree->err(), Not(HasSubstr("][ERROR]")));
}

TEST_F(EndToEnd, ScanReportsFoldersAndSymbolicLinksAndLeavesThem) {
  configure(0);
  write_file(dir_.file("target.csv"), metrics_csv("1", 3));
  ASSERT_EQ(::symlink(dir_.file("target.csv").c_str(), in("link.csv").c_str()), 0);
  ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
  write_file(in("sub/inner.csv"), metrics_csv("2", 3));
  write_file(in("z.csv"), metrics_csv("3", 3));
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("z.csv")); })) << scree->err();

  // A later pass finds the swap folder too, which it expects and does not report.
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  write_file(in("y.csv"), metrics_csv("4", 3));
  ASSERT_TRUE(eventually([&] { return exists(swapped("y.csv")); })) << scree->err();
  // The scan of that pass comes after the move.
  const std::string sub = "[scree][WARN] \"" + in("sub") + "\" is not a file, skipping\n";
  ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), sub) == 2; })) << scree->err();

  const std::string err = scree->err();
  expect_in_order(err, {"[scree][WARN] \"" + in("link.csv") + "\" is not a file, skipping\n", sub,
                        "[scree][WARN] \"" + in("link.csv") + "\" is not a file, skipping\n", sub});
  EXPECT_THAT(err, Not(HasSubstr(in("scree_swap") + "\" is not a file")));
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"link.csv", "scree_swap", "sub"}));
  EXPECT_EQ(files_in(in("sub")), std::vector<std::string>{"inner.csv"});
  EXPECT_TRUE(exists(dir_.file("target.csv")));
  EXPECT_EQ(value("SELECT string_agg(DISTINCT instance_id::text, ',') FROM metric_archive"), "3,4");
}

TEST_F(EndToEnd, FileNamedByTwoEventsIsLoadedOnce) {
  configure(0);
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  // Two events for twice.csv with another one between them, so the kernel cannot merge them.
  write_file(in("twice.csv"), metrics_csv("1", 3));
  write_file(in("other.csv"), metrics_csv("2", 3));
  close_after_write(in("twice.csv"));
  ASSERT_TRUE(eventually([&] { return exists(swapped("twice.csv")) && exists(swapped("other.csv")); })) << scree->err();
  // Passes run in event order: once the last file is through, so are all events before it.
  write_file(in("last.csv"), metrics_csv("3", 3));
  ASSERT_TRUE(eventually([&] { return exists(swapped("last.csv")); })) << scree->err();

  const std::string err = scree->err();
  EXPECT_EQ(occurrences(err, "Processing file \"" + in("twice.csv") + "\""), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("][ERROR]")));
  EXPECT_EQ(value("SELECT count(*) FROM pg_inherits"), "3");
}

// The watch loop with real passes: one pass per batch of closed files, each with the names of
// its events, and the end of the process when the watched directory goes.
TEST_F(EndToEnd, WatchLoopRunsAPassPerEventUntilTheDirectoryGoes) {
  configure(0);
  auto scree = start();
  const std::string pass = "[scree][DEBUG] Pass over \"" + watched_ + "\" with the named files ";
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  EXPECT_THAT(scree->err(), HasSubstr(pass + "[]\n"));

  write_file(in("a.csv"), metrics_csv("1", 3));
  ASSERT_TRUE(scree->wait_for_err(pass + "[\"a.csv\"]\n")) << scree->err();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();
  write_file(in("b.csv"), metrics_csv("2", 3));
  ASSERT_TRUE(scree->wait_for_err(pass + "[\"b.csv\"]\n")) << scree->err();
  ASSERT_TRUE(eventually([&] { return exists(swapped("b.csv")); })) << scree->err();
  EXPECT_TRUE(scree->running());
  EXPECT_EQ(value("SELECT count(*) FROM pg_inherits"), "2");

  std::filesystem::remove_all(watched_);
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 1);
  EXPECT_THAT(without_stamps(scree->err()),
              HasSubstr("[T][scree][ERROR] Terminating with error:\nUnable to examine directory \"" + watched_ +
                        "\"\nCaused by:\n  -> No such file or directory (os error 2)\n"));
}

// Without -v a run whose every step succeeds writes only the record of its start, its reports
// on files and directory entries, and at its end the one record of the error that ended it.
TEST_F(EndToEnd, QuietRunWritesOnlyItsReportsAndItsEnd) {
  configure(0);
  auto scree = start(/*verbose=*/false);
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  const std::string started = without_stamps(scree->err());
  EXPECT_EQ(started.rfind("[T][scree][INFO] Started scree 1.5.3, commit ", 0), 0u) << started;
  EXPECT_THAT(started, HasSubstr(": watching \"" + watched_ + "\", database \""));
  EXPECT_EQ(occurrences(started, "\n"), 1u) << "an empty directory gives nothing to report";

  ASSERT_EQ(::mkdir(in("scree_swap").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(in("zz").c_str(), 0755), 0);
  scree_testing::give_to_scree_user(in("scree_swap"));
  write_file(in("a.csv"), metrics_csv("1", 3));
  // The pass takes its entries in name order, so the report on the folder after a.csv comes once
  // a.csv's move and the syncs of both folders are done: the folder goes only after them. The
  // destination folder is expected there and not reported.
  ASSERT_TRUE(scree->wait_for_err("\" is not a file, skipping\n")) << scree->err();
  std::filesystem::remove_all(watched_);
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 1);
  EXPECT_EQ(without_durations(without_stamps(scree->err())),
            started + "[T][tarn::data_source::csv][INFO] CSV file is valid. (file \"" + in("a.csv") +
                "\")\n"
                "[T][scree][INFO] Processing file \"" +
                in("a.csv") +
                "\"\n"
                "[T][scree][INFO] Loaded \"" +
                in("a.csv") + "\": 3 rows, " + std::to_string(metrics_csv("1", 3).size()) +
                " bytes into table metric_archive_1 in S s (R MB/s)\n"
                "[T][scree][WARN] \"" +
                in("zz") +
                "\" is not a file, skipping\n"
                "[T][scree][ERROR] Terminating with error:\nUnable to examine directory \"" +
                watched_ + "\"\nCaused by:\n  -> No such file or directory (os error 2)\n");
}

// A watched folder that is not there ends the start when its lock is taken, before the server
// is touched, as a fault of the set-up (status 78: restarting cannot help).
TEST_F(EndToEnd, MissingWatchedDirectoryEndsTheStartBeforeTheServerIsTouched) {
  configure(0);
  ASSERT_EQ(::rmdir(watched_.c_str()), 0);
  auto scree = start(/*verbose=*/false);
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 78);
  EXPECT_EQ(without_stamps(scree->err()), "[T][scree][ERROR] Terminating with error:\nUnable to examine directory \"" +
                                              watched_ +
                                              "\"\nCaused by:\n  -> No such file or directory (os error 2)\n");
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname IN ('seq_metric_chunk', 'metric_archive')"), "0");
}

// A server that cannot be reached pauses loading: the file waits in the folder, the attempts
// are logged with growing pauses, and the file loads once the server is back, with no operator.
TEST_F(EndToEnd, ServerDownAtAPassPausesLoadingUntilItIsBack) {
  Standin own;  // stopped by this test; the shared one serves the others
  configure_for(0, tarn_yaml("integer"), own.conninfo(), own.data_dir());
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  own.stop();
  write_file(in("a.csv"), metrics_csv("1", 3));
  ASSERT_TRUE(
      scree->wait_for_err("(attempt 2), next attempt in 2 s: The server cannot be reached\n"
                          "Caused by:\n  -> Unable to connect to database\n"))
      << scree->err();
  EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] Loading paused: the server cannot be reached (attempt 1), next "
                                      "attempt in 1 s: The server cannot be reached\n"));
  EXPECT_TRUE(scree->running());
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"a.csv"});

  own.start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); }, std::chrono::seconds(30))) << scree->err();
  // Logged once the pass that moved the file has ended.
  EXPECT_TRUE(scree->wait_for_err("[scree][INFO] The server can be reached again after ")) << scree->err();
  EXPECT_EQ(own.value("SELECT count(*) FROM metric_archive"), "3");
  EXPECT_THAT(scree->err(), Not(HasSubstr("][ERROR]")));
}

// Which files a pass takes up: a file renamed into the folder is named by its event; temporary
// and hidden names are never loaded; a file too young for the first pass is loaded by a rescan
// that no event asked for.
TEST_F(EndToEnd, PickupOfMovedInFilesRescansAndIgnoredNames) {
  more_config_ = "rescan_interval: 1\n";
  configure(0);
  write_file(in(".x.csv"), metrics_csv("7", 3));
  write_file(in("a.tmp"), metrics_csv("8", 3));
  write_file(in("young.csv"), metrics_csv("2", 3));
  set_age(in("young.csv"), std::chrono::seconds(-4));  // not due before four seconds from now
  scree_testing::give_to_scree_user(watched_);
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  EXPECT_FALSE(exists(swapped("young.csv"))) << scree->err();

  write_file(dir_.file("moved.csv"), metrics_csv("1", 3));
  scree_testing::give_to_scree_user(dir_.file("moved.csv"));
  ASSERT_EQ(std::rename(dir_.file("moved.csv").c_str(), in("moved.csv").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return exists(swapped("moved.csv")); })) << scree->err();
  EXPECT_THAT(scree->err(),
              HasSubstr("[scree][DEBUG] Pass over \"" + watched_ + "\" with the named files [\"moved.csv\"]\n"));
  ASSERT_TRUE(eventually([&] { return exists(swapped("young.csv")); }, std::chrono::seconds(20))) << scree->err();

  EXPECT_TRUE(exists(in(".x.csv")));
  EXPECT_TRUE(exists(in("a.tmp")));
  EXPECT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"moved.csv", "young.csv"}));
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(value("SELECT string_agg(DISTINCT instance_id::text, ',' ORDER BY instance_id::text) FROM metric_archive"),
            "1,2");
  EXPECT_THAT(scree->err(), Not(HasSubstr("is not a file")));
}

// With the header check on, a file whose first row is data fails validation and keeps that row
// (in scree_error, whole); a file with the right header loads.
TEST_F(EndToEnd, HeaderCheckSendsAFileWithoutItsHeaderToTheErrorFolder) {
  more_config_ = "header_check: true\n";
  configure(0);
  write_file(in("a.csv"), metrics_csv("1", 3));
  write_file(in("b.csv"), metrics_rows("2", 3));
  auto scree = start();
  ASSERT_TRUE(settled(2)) << scree->err();
  EXPECT_TRUE(exists(swapped("a.csv")));
  ASSERT_TRUE(exists(failed("b.csv")));
  EXPECT_EQ(read_file(failed("b.csv")), metrics_rows("2", 3));
  EXPECT_THAT(scree->err(), HasSubstr("[scree][ERROR] Failed csv validation: The header row of \"" + in("b.csv") +
                                      "\" does not name the configured columns in order: expected \"instance_id\", "
                                      "\"metric_dt\", \"metric_name\", \"metric_value\", found \"2\""));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "3");
}

TEST_F(EndToEnd, FailedSetUpStatementEndsTheProcessWithTheStatementAndTheServerText) {
  // No metric_dt column: the archive cannot be partitioned on it.
  configure(0,
            "general:\n  threads: 1\ntable:\n  name: t\n  fields:\n    instance_id: integer\n    ts: "
            "timestamp\noutput:\n  oid: 1\n"
            "input:\n  delimiter: \",\"\n");
  write_file(in("a.csv"), "instance_id,ts\n1,2024-01-31 10:00:00\n");
  auto scree = start();
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 1);
  EXPECT_THAT(scree->err(),
              HasSubstr("[scree][ERROR] Terminating with error:\nMARL unable to execute query\n"
                        "CREATE TABLE IF NOT EXISTS metric_archive(\"instance_id\" integer NOT NULL, \"ts\" timestamp "
                        "NOT NULL) PARTITION BY RANGE (instance_id, metric_dt)\n"
                        "Caused by:\n"
                        "  -> db error: ERROR: column \"metric_dt\" named in partition key does not exist "
                        "(SQLSTATE 42703)\n"));
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"a.csv"});
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname = 'seq_metric_chunk'"), "1");
}

// A load history that cannot be asked whether a file's content is attached (its hash column
// made an integer under scree: SQLSTATE 42883 for every file, none of them at fault) says nothing
// of the file: the process ends as after a failed set-up statement, and the file waits in the
// folder for the run after the history is mended.
TEST_F(EndToEnd, AHistoryThatCannotBeAskedEndsTheProcessAndKeepsTheFile) {
  configure(0);
  write_file(in("a.csv"), metrics_csv("1", 3));
  {
    auto scree = start();
    ASSERT_TRUE(settled(1)) << scree->err();
  }
  query("ALTER TABLE scree_load_history ALTER COLUMN content_sha256 TYPE integer USING 0");
  write_file(in("b.csv"), metrics_csv("2", 3));
  {
    auto scree = start();
    ASSERT_TRUE(scree->wait_for_exit());
    EXPECT_EQ(scree->status(), 1);
    EXPECT_THAT(scree->err(), HasSubstr("[scree][ERROR] File \"" + in("b.csv") +
                                        "\" stays in the folder: the load history cannot be read\n"));
    EXPECT_THAT(scree->err(), HasSubstr("(SQLSTATE 42883)"));
  }
  EXPECT_TRUE(exists(in("b.csv")));
  EXPECT_FALSE(exists(in("scree_error")));

  query("ALTER TABLE scree_load_history ALTER COLUMN content_sha256 TYPE text");
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("b.csv")); })) << scree->err();
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "6");
}

// The instance identifier is the file's text. Whatever it holds, the ATTACH must stay one
// statement with the intended bounds, with standard_conforming_strings on and off (off, a
// backslash in an ordinary literal escapes the next character, the closing quote included).
TEST_F(EndToEnd, HostileInstanceIdentifiersLoadOrFailCleanlyAndRunNothingElse) {
  const std::vector<std::string> hostile = {
      "42",
      "O'Brien",
      "a\\b",
      "tail\\",
      "back\\'slash",
      "'); DROP TABLE canary; --",
      "\\'); DROP TABLE canary; --",
      "x'/* comment",
      "-- comment",
      "q\"uote,comma",
  };
  for (const std::string scs : {"on", "off"}) {
    SCOPED_TRACE("standard_conforming_strings " + scs);
    if (scs == "off") {
      // Start over: a new database, a new folder and a new process.
      db_ = new_database();
      for (const char* folder : {"scree_swap", "scree_error"}) {
        for (const std::string& name : files_in(in(folder))) ::unlink((in(folder) + "/" + name).c_str());
      }
    }
    server().query(fmt::format("ALTER DATABASE {} SET standard_conforming_strings = {}", db_, scs));
    server().query(fmt::format("ALTER DATABASE {} SET log_statement = 'all'", db_));
    server().query("CREATE TABLE canary (a int)", db_);
    ASSERT_EQ(value("SHOW standard_conforming_strings"), scs);
    configure(0, tarn_yaml("varchar(64)"));
    for (size_t i = 0; i < hostile.size(); ++i) {
      write_file(in(fmt::format("{:02}.csv", i)), metrics_csv(hostile[i], 3));
    }
    write_file(in("nul.csv"), metrics_csv(std::string("nul\0byte", 8), 3));
    const size_t log_start = read_file(server().folder() + "/server.log").size();
    auto scree = start();
    ASSERT_TRUE(settled(hostile.size() + 1)) << scree->err();

    EXPECT_EQ(files_in(in("scree_swap")).size(), hostile.size()) << scree->err();
    EXPECT_EQ(files_in(in("scree_error")), std::vector<std::string>{"nul.csv"});
    // A NUL byte, which the server's text cannot hold, is refused before anything is created.
    EXPECT_THAT(scree->err(), HasSubstr("  -> text holds a NUL byte (0x00)\n"));
    EXPECT_THAT(scree->err(),
                HasSubstr("Failed csv validation: Total errors in csv file: '3' (file \"" + in("nul.csv") + "\")\n"));
    // Each identifier reads back as written, with all its rows inside its partition.
    std::vector<SqlRow> expected;
    for (const std::string& id : hostile) expected.push_back(SqlRow{id, "3"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(
        query("SELECT instance_id, count(*)::text FROM metric_archive GROUP BY 1 ORDER BY instance_id COLLATE \"C\""),
        expected);
    EXPECT_EQ(value("SELECT count(*) FROM canary"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname ~ '^metric_archive_[0-9]+$'"),
              std::to_string(hostile.size()));

    // Identifiers without quotes and backslashes give the plain statement text; a quote is doubled.
    const std::string log = read_file(server().folder() + "/server.log").substr(log_start);
    EXPECT_THAT(log, HasSubstr("FOR VALUES FROM ('42','2024-01-31 10:00:00') TO ('42','2024-01-31 10:00:02.000001')"));
    EXPECT_THAT(log, HasSubstr("FOR VALUES FROM ('O''Brien','2024-01-31 10:00:00') TO "
                               "('O''Brien','2024-01-31 10:00:02.000001')"));
    EXPECT_EQ(occurrences(log, "ATTACH PARTITION"), hostile.size());
    // The table's CHECK constraint carries the same literal and bounds.
    EXPECT_THAT(log, HasSubstr("CHECK (instance_id IS NOT NULL AND metric_dt IS NOT NULL AND instance_id = 'O''Brien' "
                               "AND metric_dt >= '2024-01-31 10:00:00' AND metric_dt < '2024-01-31 10:00:02.000001')"));
    EXPECT_EQ(occurrences(log, "ADD CONSTRAINT"), hostile.size());
  }
}

TEST_F(EndToEnd, TakeoverFunctionRefusesACorruptRelationAndAnalyzesASoundOne) {
  server().query("CREATE TABLE sound (a int); INSERT INTO sound SELECT generate_series(1, 500)", db_);
  EXPECT_EQ(server().try_exec("SELECT marl_attach_tarn_data('sound')", db_), "");
  EXPECT_EQ(value("SELECT reltuples::bigint FROM pg_class WHERE relname = 'sound'"), "500");
  // Running it again changes nothing.
  EXPECT_EQ(server().try_exec("SELECT marl_attach_tarn_data('sound')", db_), "");

  server().query("CREATE TABLE broken (a int)", db_);
  const std::string path = server().data_dir() + "/" + value("SELECT pg_relation_filepath('broken')");
  write_file(path, corrupt_page());
  EXPECT_EQ(value("SELECT count(*) FROM broken"), "1") << "the page itself reads";
  const std::string error = server().try_exec("SELECT marl_attach_tarn_data('broken')", db_);
  EXPECT_THAT(error, HasSubstr("relation broken is corrupt: block 0, offset 1"));
  EXPECT_THAT(error, HasSubstr("number of attributes 5 exceeds maximum expected for table 1"));
}

// Every file gets a table of its own, and with it a TOAST relation of its own: values too large
// for a page must land there, not in the file the configuration's placeholder names.
TEST_F(EndToEnd, LargeValuesGoToEachTablesOwnToastRelation) {
  configure(0, tarn_yaml("integer", "    payload: text [nullable]\n", "  toast_oid: 1\n"));
  std::vector<std::string> texts;
  for (int file = 1; file <= 2; ++file) {
    std::string text = "instance_id,metric_dt,metric_name,metric_value,payload\n";
    uint32_t state = 12345u * file;
    for (int i = 0; i < 4; ++i) {
      std::string payload;
      const int length = i == 0 ? 10 : 6000 * i;
      for (int k = 0; k < length; ++k) {
        state = state * 1103515245u + 12345u;
        payload += static_cast<char>('a' + (state >> 16) % 26);
      }
      text += fmt::format("{},2024-01-31 10:00:0{},m,{},{}\n", file, i, i, payload);
    }
    texts.push_back(text);
    write_file(in(fmt::format("t{}.csv", file)), text);
  }
  auto scree = start();
  ASSERT_TRUE(settled(2)) << scree->err();
  ASSERT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"t1.csv", "t2.csv"})) << scree->err();
  for (int file = 1; file <= 2; ++file) {
    const std::string table = fmt::format("metric_archive_{}", file);
    EXPECT_NE(value("SELECT reltoastrelid FROM pg_class WHERE relname = '" + table + "'"), "0");
    expect_rows_equal_copy(table, texts[file - 1]);
  }
  EXPECT_EQ(value("SELECT sum(length(payload)) FROM metric_archive"), std::to_string(2 * (10 + 6000 + 12000 + 18000)));
}

}  // namespace
}  // namespace scree
