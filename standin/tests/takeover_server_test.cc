// marl_attach_tarn_data, the stand-in's takeover of tables whose pages the loader wrote straight
// into their relation files. Tables are loaded with the tarn library as scree loads them, then
// taken over; what the takeover owes the server shows on the server:
//   - a streaming standby, which sees only the WAL, holds the same rows;
//   - an immediate stop (a crash) loses neither rows nor the visibility map;
//   - the visibility map marks every loaded page all-visible and all-frozen, so that the first
//     VACUUM neither rewrites nor WAL-logs them, and the first read dirties nothing;
//   - a corrupt table is refused with SQLSTATE XX001 before anything else happens;
//   - with wal_level minimal the function syncs instead and the table survives a crash too.
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/load.h"
#include "testing/corrupt_page.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

using scree_testing::Standin;
using scree_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A connection of the test's own, for what Standin's helpers do not show: the SQLSTATE of an
// error and the notices a statement sends (VACUUM VERBOSE's report).
class Session {
 public:
  explicit Session(const Standin& server) : conn_(PQconnectdb(server.conninfo().c_str())) {
    PQsetNoticeReceiver(conn_, &Session::receive, this);
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // "" when the statement succeeded, otherwise "<SQLSTATE> <message>".
  std::string exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::string error;
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      error = std::string(state ? state : "?????") + " " + PQresultErrorMessage(result);
    }
    PQclear(result);
    return error;
  }

  std::vector<std::string> notices;

 private:
  static void receive(void* self, const PGresult* result) {
    static_cast<Session*>(self)->notices.emplace_back(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
  }
  PGconn* conn_;
};

constexpr int kRows = 3000;

// (id, note): a 60-byte note in every row, about 50 pages of them; with `toasted`, every 100th
// note is 9000 bytes long and moves into the TOAST relation.
std::string make_csv(bool toasted) {
  std::string csv = "id,note\n";
  for (int id = 1; id <= kRows; ++id) {
    const size_t length = toasted && id % 100 == 0 ? 9000 : 60;
    std::string note(length, ' ');
    for (size_t i = 0; i < length; ++i) note[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(id)) % 26);
    csv += fmt::format("{},{}\n", id, note);
  }
  return csv;
}

// Creates `name` and writes the rows into its relation files with the tarn library, as scree
// does between creating a table and taking it over.
void load_table(Standin& server, const std::string& name, bool toasted) {
  ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE {} (id integer, note text)", name)), "");
  const auto rows =
      server.query(fmt::format("SELECT pg_relation_filenode(oid), reltoastrelid, pg_relation_filepath(oid) FROM "
                               "pg_class WHERE oid = '{}'::regclass",
                               name));
  ASSERT_EQ(rows.size(), 1u);
  const std::string path = *rows[0][2];
  auto config = tarn::config::parse_config(
      fmt::format("general: {{threads: 2, chunk_size: 80}}\n"
                  "table:\n  name: {}\n  fields:\n    id: integer\n    note: text [nullable]\n"
                  "output: {{oid: {}, toast_oid: {}}}\n"
                  "data_source:\n  csv:\n    delimiter: \",\"\n",
                  name, *rows[0][0], *rows[0][1]));
  ASSERT_TRUE(config) << config.error().message();
  TempDir dir("tk");
  scree_testing::write_file(dir.file("in.csv"), make_csv(toasted));
  auto result = tarn::load(
      *config, tarn::LoadTarget::from_config(*config, server.data_dir() + "/" + path.substr(0, path.rfind('/'))),
      dir.file("in.csv"));
  ASSERT_TRUE(result) << support::error_chain(result.error());
}

std::string rows_md5(Standin& server, const std::string& table) {
  return server.value(fmt::format("SELECT md5(string_agg(t::text, E'\\n' ORDER BY id)) FROM {} t", table));
}

// The table, its TOAST relation and the TOAST relation's index, as regclass names.
std::vector<std::string> relations_of(Standin& server, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : server.query(
           fmt::format("SELECT c.oid::regclass, c.reltoastrelid::regclass, i.indexrelid::regclass FROM pg_class c "
                       "JOIN pg_index i ON i.indrelid = c.reltoastrelid WHERE c.oid = '{}'::regclass",
                       table))) {
    for (const auto& name : row) names.push_back(name.value_or(""));
  }
  EXPECT_EQ(names.size(), 3u) << table;
  return names;
}

int pages(Standin& server, const std::string& relation) {
  return std::stoi(server.value(fmt::format("SELECT pg_relation_size('{}') / 8192", relation)));
}

// Shared buffers of any fork of the table, its TOAST relation or the TOAST index that are dirty.
std::string dirty_buffers(Standin& server, const std::string& table) {
  return server.value(fmt::format(
      "SELECT count(*) FROM pg_buffercache b JOIN pg_class c ON b.relfilenode = pg_relation_filenode(c.oid) "
      "WHERE b.isdirty AND b.reldatabase = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND (c.oid = '{0}'::regclass OR c.oid = (SELECT reltoastrelid FROM pg_class WHERE oid = '{0}'::regclass) "
      "OR c.oid IN (SELECT indexrelid FROM pg_index WHERE indrelid = "
      "(SELECT reltoastrelid FROM pg_class WHERE oid = '{0}'::regclass)))",
      table));
}

// The largest value of a counter over the nodes of an EXPLAIN (ANALYZE, FORMAT JSON) plan; -1
// when there is none. Planning's own counters (catalog reads) come after the plan and are left
// out.
int execution_counter(const std::string& plan, const std::string& counter) {
  const std::string nodes = plan.substr(0, plan.find("\"Planning\""));
  const std::regex pattern("\"" + counter + "\": (\\d+)");
  int largest = -1;
  for (auto it = std::sregex_iterator(nodes.begin(), nodes.end(), pattern); it != std::sregex_iterator(); ++it) {
    largest = std::max(largest, std::stoi((*it)[1]));
  }
  return largest;
}

// Every page of the table and of its TOAST relation marked in the visibility map, and no tuple
// on a page marked all-frozen that is not frozen (pg_check_frozen).
void expect_all_marked(Standin& server, const std::string& table) {
  const auto names = relations_of(server, table);
  for (size_t i = 0; i < 2 && i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string n = std::to_string(pages(server, names[i]));
    EXPECT_EQ(
        server.query(fmt::format("SELECT all_visible, all_frozen FROM pg_visibility_map_summary('{}')", names[i])),
        (std::vector<scree_testing::SqlRow>{{n, n}}));
    EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM pg_check_frozen('{}')", names[i])), "0");
  }
}

// amcheck over the table with its TOAST values and over the TOAST index.
void expect_amcheck_clean(Standin& server, const std::string& table) {
  const auto names = relations_of(server, table);
  EXPECT_EQ(server.value(fmt::format("SELECT string_agg(blkno || '/' || offnum || ': ' || msg, '; ') FROM "
                                     "verify_heapam('{}', check_toast => true)",
                                     table)),
            "");
  if (names.size() == 3) {
    EXPECT_EQ(server.try_exec(fmt::format("SELECT bt_index_check('{}', true)", names[2])), "");
  }
}

// A streaming standby made before the tables exist, so that everything it holds of them came
// through the WAL.
class ReplicaTakeoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = std::make_unique<Standin>();
    standby_ = Standin::standby_of(*primary_);
    for (const auto& [table, toasted] : kTables) {
      load_table(*primary_, table, toasted);
      ASSERT_EQ(primary_->try_exec(fmt::format("SELECT marl_attach_tarn_data('{}')", table)), "");
    }
  }
  static void TearDownTestSuite() {
    standby_.reset();
    primary_.reset();
  }

  static constexpr std::pair<const char*, bool> kTables[] = {{"loaded_plain", false}, {"loaded_toasted", true}};
  static std::unique_ptr<Standin> primary_;
  static std::unique_ptr<Standin> standby_;
};

std::unique_ptr<Standin> ReplicaTakeoverTest::primary_;
std::unique_ptr<Standin> ReplicaTakeoverTest::standby_;

TEST_F(ReplicaTakeoverTest, StandbyReceivesEveryPage) {
  ASSERT_TRUE(standby_->wait_for_replay());
  for (const auto& [table, toasted] : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(standby_->value(fmt::format("SELECT count(*) FROM {}", table)), std::to_string(kRows));
    EXPECT_EQ(rows_md5(*standby_, table), rows_md5(*primary_, table));
    expect_amcheck_clean(*standby_, table);
    expect_all_marked(*standby_, table);
  }
  EXPECT_GT(pages(*primary_, relations_of(*primary_, "loaded_toasted")[1]), 0) << "some values were TOASTed";
}

TEST_F(ReplicaTakeoverTest, EveryLoadedPageIsAllVisibleAndAllFrozen) {
  for (const auto& [table, toasted] : kTables) {
    SCOPED_TRACE(table);
    EXPECT_GT(pages(*primary_, table), 32) << "more pages than VACUUM reads when it could skip them";
    expect_all_marked(*primary_, table);
    expect_amcheck_clean(*primary_, table);
    EXPECT_EQ(primary_->value(fmt::format("SELECT reltuples::bigint FROM pg_class WHERE oid = '{}'::regclass", table)),
              std::to_string(kRows))
        << "analyzed";
  }
}

// Pages written by INSERT carry normal transaction ids: their bits must stay clear, or VACUUM
// would never freeze them.
TEST_F(ReplicaTakeoverTest, PagesWrittenByTheServerKeepTheirBitsClear) {
  ASSERT_EQ(primary_->try_exec("CREATE TABLE inserted (id integer, note text); "
                               "INSERT INTO inserted SELECT g, repeat('x', 60) FROM generate_series(1, 1000) g"),
            "");
  ASSERT_EQ(primary_->try_exec("SELECT marl_attach_tarn_data('inserted')"), "");
  EXPECT_EQ(primary_->value("SELECT all_visible || '/' || all_frozen FROM pg_visibility_map_summary('inserted')"),
            "0/0");
  ASSERT_TRUE(standby_->wait_for_replay());
  EXPECT_EQ(standby_->value("SELECT count(*) FROM inserted"), "1000");
}

TEST_F(ReplicaTakeoverTest, FirstReadAndFirstVacuumDirtyNothing) {
  for (const auto& [table, toasted] : kTables) {
    SCOPED_TRACE(table);
    ASSERT_EQ(primary_->try_exec("CHECKPOINT"), "");
    ASSERT_EQ(dirty_buffers(*primary_, table), "0");

    // md5 of each row's text reads every TOASTed value through the TOAST index.
    const std::string plan = primary_->value(
        fmt::format("EXPLAIN (ANALYZE, BUFFERS, WAL, FORMAT JSON) SELECT md5(t::text) FROM {} t", table));
    EXPECT_EQ(execution_counter(plan, "Shared Dirtied Blocks"), 0) << plan;
    EXPECT_EQ(execution_counter(plan, "WAL Records"), 0) << plan;
    EXPECT_EQ(dirty_buffers(*primary_, table), "0") << "after the first read";

    Session session(*primary_);
    ASSERT_EQ(session.exec(fmt::format("VACUUM (VERBOSE) {}", table)), "");
    EXPECT_EQ(dirty_buffers(*primary_, table), "0") << "after the first VACUUM";
    // One report for the table and one for its TOAST relation. At most one image each: the
    // in-place update of the relation's pg_class row may be its page's first change since the
    // checkpoint. Without the map every heap page would come back as an image.
    int reports = 0;
    const std::regex usage(
        R"re(finished vacuuming "([^"]+)"[\s\S]*WAL usage: (\d+) records, (\d+) full page images)re");
    for (const std::string& notice : session.notices) {
      std::smatch m;
      if (!std::regex_search(notice, m, usage)) continue;
      ++reports;
      EXPECT_LE(std::stoi(m[3]), 1) << m[1] << ": " << notice;
    }
    EXPECT_EQ(reports, 2);
  }
}

// Cases for the function's settings and refusals, each on a table of its own.
TEST_F(ReplicaTakeoverTest, SettingsAndRefusals) {
  Standin& server = *primary_;
  auto write_corrupt_page = [&](const std::string& table) {
    scree_testing::write_file(server.data_dir() + "/" + server.value("SELECT pg_relation_filepath('" + table + "')"),
                              scree_testing::corrupt_page());
  };
  struct Case {
    const char* name;
    const char* settings;  // SET statements before the call
    bool corrupt;
    const char* error;  // "" for success
    const char* reltuples;
  } cases[] = {
      {"refused_corrupt", "", true,
       "XX001 ERROR:  relation refused_corrupt is corrupt: block 0, offset 1, attribute -: "
       "number of attributes 5 exceeds maximum expected for table 1",
       "-1"},
      {"unchecked_corrupt", "SET marl.takeover_verify = off;", true, "", "1"},
      {"not_analyzed", "SET marl.takeover_analyze = off;", false, "", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.corrupt) {
      ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE {} (a int)", c.name)), "");
      write_corrupt_page(c.name);
      ASSERT_EQ(server.value(fmt::format("SELECT count(*) FROM {}", c.name)), "1") << "the page itself reads";
    } else {
      load_table(server, c.name, true);
    }
    Session session(server);
    const std::string error = session.exec(fmt::format("{} SELECT marl_attach_tarn_data('{}')", c.settings, c.name));
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, StartsWith(c.error));
      // Refused before either map was touched (their files outlive a rollback) or anything was
      // analyzed.
      EXPECT_EQ(
          server.value(fmt::format("SELECT pg_relation_size('{0}', 'vm') + pg_relation_size('{0}', 'fsm')", c.name)),
          "0");
    }
    EXPECT_EQ(server.value(fmt::format("SELECT reltuples::bigint FROM pg_class WHERE relname = '{}'", c.name)),
              c.reltuples);
  }
  EXPECT_THAT(server.try_exec("CREATE VIEW a_view AS SELECT 1 AS one; SELECT marl_attach_tarn_data('a_view')"),
              HasSubstr("\"a_view\" is not a heap table"));
}

// The maps the loader wrote are trusted only when they fit the table: each fork as long as the
// table's page count needs and every map page passing its checksum. A heap page that reads as
// zeros (a page the loader wrote and the disk lost) is refused too. Each case damages one file
// of a table of its own; the refusal is a data corruption error (XX001).
TEST_F(ReplicaTakeoverTest, MapsThatDoNotFitAreRefused) {
  Standin& server = *primary_;
  struct Case {
    const char* name;
    const char* fork;  // the file damaged: "" for the main fork
    std::function<void(std::string& bytes)> damage;
    const char* error;  // {0}: the table, {1}: its heap pages, {2}: the file's path in the data directory
  } cases[] = {
      {"vm_empty", "_vm", [](std::string& bytes) { bytes.clear(); },
       "XX001 ERROR:  the visibility map of relation {0} does not fit its pages: it has 0 blocks where {1} heap pages "
       "need 1"},
      {"fsm_longer", "_fsm", [](std::string& bytes) { bytes += std::string(8192, '\0'); },
       "XX001 ERROR:  the free space map of relation {0} does not fit its pages: it has 4 blocks where {1} heap pages "
       "need 3"},
      {"fsm_missing", "_fsm", nullptr,
       "XX001 ERROR:  the free space map of relation {0} does not fit its pages: it has 0 blocks where {1} heap pages "
       "need 3"},
      {"vm_bit_flipped", "_vm", [](std::string& bytes) { bytes[100] ^= 0x10; },
       "XX001 ERROR:  invalid page in block 0 of relation {2}"},
      {"heap_page_lost", "", [](std::string& bytes) { std::fill_n(bytes.begin() + 8192, 8192, '\0'); },
       "XX001 ERROR:  relation {0} lost a page the loader wrote: block 1 reads as zeros"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(server, c.name, false);
    const std::string file = server.value(fmt::format("SELECT pg_relation_filepath('{}')", c.name)) + c.fork;
    const std::string path = server.data_dir() + "/" + file;
    if (c.damage) {
      std::string bytes = scree_testing::read_file(path);
      ASSERT_GE(bytes.size(), 8192u);
      c.damage(bytes);
      scree_testing::write_file(path, bytes);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    Session session(server);
    EXPECT_THAT(session.exec(fmt::format("SELECT marl_attach_tarn_data('{}')", c.name)),
                StartsWith(fmt::format(fmt::runtime(c.error), c.name, pages(server, c.name), file)));
  }
}

// Last in the suite, as it stops the primary the standby follows.
TEST_F(ReplicaTakeoverTest, TableSurvivesACrashRightAfterTheTakeover) {
  load_table(*primary_, "crashed", true);
  ASSERT_EQ(primary_->try_exec("SELECT marl_attach_tarn_data('crashed')"), "");
  const std::string before = rows_md5(*primary_, "crashed");
  primary_->crash();
  primary_->start();
  EXPECT_EQ(rows_md5(*primary_, "crashed"), before);
  expect_amcheck_clean(*primary_, "crashed");
  expect_all_marked(*primary_, "crashed");
}

// wal_level minimal writes no WAL for standbys: the takeover syncs the files instead, and a crash
// right after it loses nothing, the visibility map included.
TEST(MinimalWalTakeoverTest, TableSurvivesACrash) {
  Standin server(Standin::Options{.wal_level = "minimal"});
  ASSERT_EQ(server.value("SHOW wal_level"), "minimal");
  load_table(server, "loaded_minimal", true);
  ASSERT_EQ(server.try_exec("SELECT marl_attach_tarn_data('loaded_minimal')"), "");
  const std::string before = rows_md5(server, "loaded_minimal");
  server.crash();
  server.start();
  EXPECT_EQ(server.value("SELECT count(*) FROM loaded_minimal"), std::to_string(kRows));
  EXPECT_EQ(rows_md5(server, "loaded_minimal"), before);
  expect_amcheck_clean(server, "loaded_minimal");
  expect_all_marked(server, "loaded_minimal");
}

}  // namespace
