// Faults of the set-up that an operator must fix (a refused login, a missing database or role,
// a role without the privileges scree needs, a missing watched folder) end a start with status
// 78, so that the service manager stops restarting scree; a server that is down ends it with 1,
// and a restart gets past it. `scree check` without files tells the same before a start, and
// writes nothing. The real binary against the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/src/startup.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::read_file;
using scree_testing::run_scree;
using scree_testing::source_path;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;

class Setup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Standin& server = Standin::shared();
    server.query("CREATE DATABASE setup");
    server.query(read_file(source_path("standin/marl_standin.sql")), "setup");
    // A role that may log in and nothing more, and one that must give a password.
    server.query("CREATE ROLE scree_weak LOGIN");
    // One that may create tables, but finds the archive made and owned by another.
    server.query("CREATE ROLE scree_creator LOGIN");
    server.query("GRANT CREATE ON SCHEMA public TO scree_creator", "setup");
    server.query("GRANT EXECUTE ON FUNCTION marl_attach_tarn_data(regclass) TO scree_creator", "setup");
    server.query(
        "CREATE TABLE metric_archive (instance_id integer, metric_dt timestamp) "
        "PARTITION BY RANGE (instance_id, metric_dt)",
        "setup");
    server.query("CREATE ROLE scree_pw LOGIN PASSWORD 'right'");
    const std::string hba = server.data_dir() + "/pg_hba.conf";
    const std::string rules = read_file(hba);
    std::ofstream(hba, std::ios::trunc) << "local all scree_pw scram-sha-256\n"
                                           "host all scree_pw all scram-sha-256\n"
                                        << rules;
    server.query("SELECT pg_reload_conf()");
  }

  void SetUp() override {
    ASSERT_EQ(::mkdir(watched_.c_str(), 0755), 0);
    scree_testing::give_to_scree_user(watched_);
    write_file(dir_.file("tarn.yml"), scree_testing::tarn_yaml({}));
  }

  // The tool configuration, connecting with `conninfo` and watching `folder`.
  void configure(const std::string& conninfo, const std::string& folder, int max_rotation_age = 0,
                 const std::string& extra = "") {
    write_file(
        dir_.file("config.yml"),
        fmt::format("max_rotation_age: {}\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
                    "marl_data: {}\n{}",
                    max_rotation_age, folder, conninfo, dir_.file("tarn.yml"), Standin::shared().data_dir(), extra));
  }
  std::string conninfo(const std::string& more) const { return Standin::shared().conninfo() + " " + more; }

  size_t tables() const { return std::stoul(Standin::shared().value("SELECT count(*) FROM pg_class", "setup")); }

  TempDir dir_{"su"};
  const std::string watched_ = dir_.file("in");
};

struct Case {
  const char* name;
  std::string connection;  // words after the stand-in's own
  std::string folder;      // "" for the watched folder
  int status;
  std::string log;  // a piece of the error record
};

// Each fault ends `load` and `check` alike, with the same record, and nothing is written: no
// table made, no folder made in the watched one, the waiting file left in place.
TEST_F(Setup, SetUpFaultsEndWithStatus78AndAServerDownWith1) {
  const std::vector<Case> cases = {
      {"missing database", "dbname=no_such_db", "", kExitConfiguration, "database \"no_such_db\" does not exist"},
      {"missing role", "dbname=setup user=no_such_role", "", kExitConfiguration,
       "role \"no_such_role\" does not exist"},
      {"wrong password", "dbname=setup user=scree_pw password=wrong", "", kExitConfiguration,
       "password authentication failed for user \"scree_pw\""},
      {"role without privileges", "dbname=setup user=scree_weak", "", kExitConfiguration,
       "Refusing to start: schema public: expected role scree_weak to have the CREATE privilege on it, found none\n"},
      {"archive of another role", "dbname=setup user=scree_creator", "", kExitConfiguration,
       "Refusing to start: metric_archive: expected a table owned by role scree_creator (or a role it is a member "
       "of), found another owner\n"},
      {"missing watched folder", "dbname=setup", dir_.file("absent"), kExitConfiguration,
       "No such file or directory (os error 2)"},
      {"server down", "dbname=setup host=127.0.0.1 port=1", "", 1, "Unable to connect to database"},
  };
  write_file(watched_ + "/waiting.csv", "instance_id\n1\n");
  const size_t before = tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(conninfo(c.connection), c.folder.empty() ? watched_ : c.folder);
    for (const char* command : {"load", "check"}) {
      SCOPED_TRACE(command);
      const auto outcome = run_scree({command, "-c", dir_.file("config.yml")});
      EXPECT_EQ(outcome.status, c.status) << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_THAT(outcome.err, HasSubstr("Terminating with error:\n"));
      EXPECT_THAT(outcome.err, HasSubstr(c.log));
    }
  }
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"waiting.csv"});
  EXPECT_EQ(tables(), before);
}

// With a set-up that works, `check` says so, with status 0, and still writes nothing: the
// waiting file stays, no destination folder is made, no table is made.
TEST_F(Setup, CheckWithoutFilesPassesASoundSetUpAndWritesNothing) {
  configure(conninfo("dbname=setup"), watched_);
  write_file(watched_ + "/waiting.csv", "instance_id\n1\n");
  const size_t before = tables();
  const auto outcome = run_scree({"check", "-c", dir_.file("config.yml")});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Configuration valid: the server is reachable and passes the start-up checks\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"waiting.csv"});
  EXPECT_EQ(tables(), before);
}

// A file too young for max_rotation_age is said to wait, with its reason, once: not again on
// every pass that leaves it there. `--once`, which then loads nothing, says so too.
TEST_F(Setup, AWaitingFileIsLoggedOncePerFile) {
  configure(conninfo("dbname=setup"), watched_, 5, "rescan_interval: 1\n");
  const std::string young = watched_ + "/young.csv";
  write_file(young, "instance_id\n1\n");
  const std::string waits = "File \"" + young + "\" waits: it was modified ";
  const std::string reason = " s ago, and a file is loaded once it has lain unchanged for max_rotation_age (5 min)\n";

  const auto once = run_scree({"load", "--once", "-c", dir_.file("config.yml")});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(scree_testing::occurrences(once.err, waits), 1u) << once.err;
  EXPECT_THAT(once.err, HasSubstr(reason));

  scree_testing::ScreeProcess scree({"load", "-v", "-c", dir_.file("config.yml")});
  // Three passes at least: the first and two rescans.
  EXPECT_TRUE(scree_testing::eventually([&] { return scree_testing::occurrences(scree.err(), "Pass over") >= 3; }))
      << scree.err();
  EXPECT_EQ(scree_testing::occurrences(scree.err(), waits), 1u) << scree.err();
  EXPECT_TRUE(exists(young));
}

}  // namespace
}  // namespace scree
