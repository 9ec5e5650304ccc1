// What makes a loaded file safe, through the real binary: the start-up checks that keep scree
// from writing into files that are not the connected server's, and a load that reaches a
// streaming standby and survives a crash of the primary.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/src/marl_client.h"
#include "tool/src/pass.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::eventually;
using scree_testing::files_in;
using scree_testing::read_file;
using scree_testing::ScreeProcess;
using scree_testing::source_path;
using scree_testing::SqlRow;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;

constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value,payload\n";

// Whole seconds, the loader's own quoting, and a payload column for TOAST.
std::string tarn_yaml(const std::string& general = "", const std::string& output = "") {
  return scree_testing::tarn_yaml({.chunk_size = 5,
                                   .more_general = general,
                                   .timestamp_format = "%Y-%m-%d %H:%M:%S",
                                   .payload = true,
                                   .more_output = output,
                                   .double_quote = false});
}

// Rows of one instance, one a second; every seventh row carries a payload too large for a page
// (pseudo-random letters, so that it stays large after compression too).
std::string metrics_csv(int instance, int rows) {
  std::string text = kHeader;
  uint32_t state = 7919u * static_cast<uint32_t>(instance);
  for (int i = 0; i < rows; ++i) {
    std::string payload;
    if (i % 7 == 3) {
      for (int k = 0; k < 9000; ++k) {
        state = state * 1103515245u + 12345u;
        payload += static_cast<char>('a' + (state >> 16) % 26);
      }
    }
    text +=
        fmt::format("{},2024-01-31 10:{:02}:{:02},m{},{},{}\n", instance, i / 60 % 60, i % 60, i % 5, i * 0.5, payload);
  }
  return text;
}

// Gives a folder and everything in it to the user scree runs as.
void give_tree_to_scree_user(const std::string& root) {
  scree_testing::give_to_scree_user(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    scree_testing::give_to_scree_user(entry.path().string());
  }
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(watched_.c_str(), 0755), 0);
    scree_testing::give_to_scree_user(watched_);
  }

  // A fresh database on `server`, with the stand-in's extensions unless `bare`.
  static std::string new_database(Standin& server, bool bare = false) {
    static int counter = 0;
    const std::string name = fmt::format("durable_{}", ++counter);
    server.query("CREATE DATABASE " + name);
    if (!bare) server.query(read_file(source_path("standin/marl_standin.sql")), name);
    return name;
  }

  void configure(const std::string& connection, const std::string& data_dir, const std::string& tarn = tarn_yaml()) {
    write_file(dir_.file("tarn.yml"), tarn);
    write_file(dir_.file("config.yml"),
               fmt::format("max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
                           "marl_data: {}\n",
                           watched_, connection, dir_.file("tarn.yml"), data_dir));
  }
  std::vector<std::string> args() const { return {"load", "-c", dir_.file("config.yml")}; }

  std::string in(const std::string& name) const { return watched_ + "/" + name; }

  TempDir dir_{"du"};
  const std::string watched_ = dir_.file("in");
};

// Each start-up check refuses with its reason and status 78 before the first pass: the archive
// is not even created, and the waiting file stays where it is.
TEST_F(Durability, StartUpChecksRefuseWithTheirReasonAndStatus78AndTouchNothing) {
  Standin& server = Standin::shared();
  const std::string data = server.data_dir();

  // Stand-ins for data directories that are not the running server's: a cluster of its own
  // (another system identifier) and a copy of the server's cluster on which no server runs.
  TempDir foreign("df");
  std::filesystem::create_directories(foreign.file("global"));
  std::string control = read_file(data + "/global/pg_control");
  control[0] = static_cast<char>(control[0] ^ 0x5a);
  write_file(foreign.file("global/pg_control"), control);
  give_tree_to_scree_user(foreign.path());
  TempDir copy("dc");
  std::filesystem::create_directories(copy.file("global"));
  std::filesystem::copy_file(data + "/global/pg_control", copy.file("global/pg_control"));
  give_tree_to_scree_user(copy.path());

  const std::string system_identifier = server.value("SELECT system_identifier FROM pg_control_system()");
  struct Case {
    std::string name;
    std::string data_dir;
    std::string tarn;
    std::string user = scree_testing::kScreeUser;
    bool bare_database = false;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another cluster", foreign.path(), tarn_yaml(), scree_testing::kScreeUser, false,
       "marl_data \"" + foreign.path() + "\": expected the data directory of the connected server (system identifier " +
           system_identifier + "), found another cluster's"},
      {"a copy of the cluster", copy.path(), tarn_yaml(), scree_testing::kScreeUser, false,
       "marl_data \"" + copy.path() +
           "\": expected the data directory of the connected server, found a copy of its cluster on which no server "
           "runs"},
      {"no cluster at all", dir_.path(), tarn_yaml(), "root", false, "user: expected the owner of marl_data"},
      {"checksums off", data, tarn_yaml("  checksum: false\n"), scree_testing::kScreeUser, false,
       "general.checksum: expected on, as the server's data_checksums; found off"},
      {"small segments", data, tarn_yaml("", "  segment_size: 10\n"), scree_testing::kScreeUser, false,
       "output.segment_size: expected 131072 pages, the server's segment size; found 10"},
      {"root", data, tarn_yaml(), "root", false, "user: expected the owner of marl_data \"" + data + "\" and not root"},
      {"another user", data, tarn_yaml(), "nobody", false,
       "user: expected the owner of marl_data \"" + data + "\", uid"},
      {"no takeover function", data, tarn_yaml(), scree_testing::kScreeUser, true,
       "marl_attach_tarn_data(regclass): expected the server's takeover of directly written tables in the database, "
       "found no such function: install the package postgresql-15-marl-takeover and run CREATE EXTENSION "
       "marl_takeover in the database as a superuser"},
      {"large objects", data, tarn_yaml("", "  lob_oid: 5\n"), scree_testing::kScreeUser, false,
       "output.lob_oid: expected no large-object settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = new_database(server, c.bare_database);
    configure(server.conninfo() + " dbname=" + db, c.data_dir, c.tarn);
    write_file(in("waiting.csv"), metrics_csv(1, 3));
    const auto outcome = scree_testing::run_scree(args(), {}, c.user);
    EXPECT_EQ(outcome.status, 78);
    EXPECT_THAT(outcome.err, HasSubstr("[scree][ERROR] Terminating with error:\nRefusing to start: " + c.reason));
    EXPECT_EQ(files_in(watched_), std::vector<std::string>{"waiting.csv"});
    EXPECT_EQ(server.value("SELECT count(*) FROM pg_class WHERE relname LIKE 'metric_archive%'", db), "0");
  }
}

// The database's directory in its tablespace (through the pg_tblspc link) must take files from
// scree's user: a read-only one is refused at start, before anything is created there.
TEST_F(Durability, AnUnwritableTablespaceIsRefusedAtStart) {
  Standin& server = Standin::shared();
  TempDir location("ts");
  scree_testing::give_to_scree_user(location.path());
  server.query("CREATE TABLESPACE durable_space LOCATION '" + location.path() + "'");
  server.query("CREATE DATABASE durable_spaced TABLESPACE durable_space");
  server.query(read_file(source_path("standin/marl_standin.sql")), "durable_spaced");
  configure(server.conninfo() + " dbname=durable_spaced", server.data_dir());
  const std::string space = server.value("SELECT oid FROM pg_tablespace WHERE spcname = 'durable_space'");
  const std::string database = server.value("SELECT oid FROM pg_database WHERE datname = 'durable_spaced'");
  const std::vector<std::string> versions = files_in(location.path());
  ASSERT_EQ(versions.size(), 1u);
  const std::string directory = location.path() + "/" + versions[0] + "/" + database;
  ASSERT_EQ(::chmod(directory.c_str(), 0500), 0);
  write_file(in("waiting.csv"), metrics_csv(1, 3));
  const auto outcome = scree_testing::run_scree(args());
  ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
  EXPECT_EQ(outcome.status, 78);
  EXPECT_THAT(outcome.err, HasSubstr("[scree][ERROR] Terminating with error:\nRefusing to start: tablespace "
                                     "durable_space \"" +
                                     server.data_dir() + "/pg_tblspc/" + space + "/" + versions[0] + "/" + database +
                                     "\": expected a directory that uid "));
  EXPECT_THAT(outcome.err, HasSubstr("can write into, found one it cannot write into (Permission denied)"));
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"waiting.csv"});
  // Writable again, the same start goes on and loads the file.
  {
    ScreeProcess scree(args());
    EXPECT_TRUE(eventually([&] { return files_in(in("scree_swap")).size() == 1; })) << scree.err();
  }
  server.query("DROP DATABASE durable_spaced");
  server.query("DROP TABLESPACE durable_space");
}

// Files loaded on a primary arrive whole on a streaming standby (the pages of the main and the
// TOAST relations reach it only through the takeover's WAL), and an immediate stop of the
// primary right after the loads loses nothing.
TEST_F(Durability, LoadsReachAStreamingStandbyAndSurviveACrashOfThePrimary) {
  Standin primary;
  auto standby = Standin::standby_of(primary);
  const std::string db = new_database(primary);
  configure(primary.conninfo() + " dbname=" + db, primary.data_dir());
  constexpr int kFiles = 3;
  for (int file = 1; file <= kFiles; ++file) write_file(in(fmt::format("f{}.csv", file)), metrics_csv(file, 40 * file));
  ScreeProcess scree(args());
  ASSERT_TRUE(eventually([&] { return files_in(in("scree_swap")).size() == kFiles; })) << scree.err();

  const std::string digest =
      "SELECT tableoid::regclass::text, count(*)::text, md5(string_agg(a::text, '|' ORDER BY a::text)), "
      "count(*) FILTER (WHERE length(payload) > 8000)::text FROM metric_archive a GROUP BY 1 ORDER BY 1";
  const std::vector<SqlRow> loaded = primary.query(digest, db);
  ASSERT_EQ(loaded.size(), static_cast<size_t>(kFiles));
  for (const SqlRow& partition : loaded) EXPECT_NE(partition[3], std::optional<std::string>("0")) << "no TOAST value";

  ASSERT_TRUE(standby->wait_for_replay());
  EXPECT_EQ(standby->query(digest, db), loaded);
  for (const SqlRow& partition : loaded) {
    SCOPED_TRACE(*partition[0]);
    EXPECT_EQ(
        standby->value(fmt::format("SELECT count(*) FROM verify_heapam('{}', check_toast => true)", *partition[0]), db),
        "0");
  }

  primary.crash();
  primary.start();
  EXPECT_EQ(primary.query(digest, db), loaded);
}

// The same across a segment boundary: a table of more than 1 GiB (the server's segment size is
// fixed when it is built) lies in two segment files, and the standby must get both. Run outside
// the default suite for its size and time: SCREE_BIG_LOAD=1.
TEST_F(Durability, ALoadOfMoreThanOneSegmentReachesAStreamingStandby) {
  if (std::getenv("SCREE_BIG_LOAD") == nullptr) GTEST_SKIP() << "set SCREE_BIG_LOAD=1 to load more than 1 GiB";
  Standin primary;
  auto standby = Standin::standby_of(primary);
  const std::string db = new_database(primary);
  configure(primary.conninfo() + " dbname=" + db, primary.data_dir(), tarn_yaml("", ""));
  // About 560 bytes a row, 14 rows a page: 2.2 million rows fill some 160 000 pages, 1.2 GiB.
  constexpr int kRows = 2'200'000;
  const std::string filler(500, 'x');
  {
    std::string text = kHeader;
    text.reserve(static_cast<size_t>(kRows) * 540);
    for (int i = 0; i < kRows; ++i) {
      text += fmt::format("1,2024-{:02}-{:02} {:02}:{:02}:{:02},m,{},{}{}\n", 1 + i / 2'000'000 % 12,
                          1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60, i, filler, i);
    }
    write_file(dir_.file("big.csv"), text);
  }
  std::filesystem::rename(dir_.file("big.csv"), in("big.csv"));
  ScreeProcess scree(args());
  ASSERT_TRUE(eventually([&] { return !files_in(in("scree_swap")).empty(); }, std::chrono::minutes(20))) << scree.err();
  const std::string relation = primary.value("SELECT pg_relation_filepath('metric_archive_1')", db);
  EXPECT_TRUE(std::filesystem::exists(primary.data_dir() + "/" + relation + ".1")) << "one segment only";

  const std::string digest =
      "SELECT count(*)::text, md5(string_agg(md5(a::text), '' ORDER BY a.metric_dt)) FROM metric_archive a";
  const std::vector<SqlRow> loaded = primary.query(digest, db);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0][0], std::optional<std::string>(std::to_string(kRows)));
  ASSERT_TRUE(standby->wait_for_replay(std::chrono::minutes(10)));
  EXPECT_EQ(standby->query(digest, db), loaded);
}

// A server whose synchronous_commit is off would acknowledge the commit of an ATTACH before it
// is on disk; scree's session raises that setting to on, and keeps every stronger one.
TEST(DurableCommits, SynchronousCommitOffIsRaisedAndStrongerSettingsAreKept) {
  const struct {
    const char* server;
    const char* session;
  } cases[] = {{"off", "on"}, {"on", "on"}, {"local", "local"}, {"remote_apply", "remote_apply"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto client =
        MarlClient::connect(Standin::shared().conninfo() + " options='-c synchronous_commit=" + c.server + "'");
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(require_durable_commits(*client));
    auto row = client->query_one("SELECT current_setting('synchronous_commit')");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->try_get<std::string>(0).value_or("?"), c.session);
  }
}

}  // namespace
}  // namespace scree
