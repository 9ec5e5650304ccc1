// scree as a service, through the real binary against the stand-in: stop and reload signals,
// one pass with --once, the metrics endpoint and the messages to the service manager.
//
// Every test gets a database and a watched folder of its own on the shared stand-in.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/http_get.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/tests/attach_blocker.h"
#include "tool/tests/metrics_probe.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::AttachBlocker;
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
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::watching;
using scree_testing::without_stamps;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value\n";

// Whole seconds, and the loader's own chunk size and quoting.
std::string tarn_yaml(const std::string& value_type = "double precision [nullable]") {
  return scree_testing::tarn_yaml({.chunk_size = std::nullopt,
                                   .timestamp_format = "%Y-%m-%d %H:%M:%S",
                                   .value_type = value_type,
                                   .double_quote = false});
}

// `rows` records of one instance, one a second; every fifth value is empty (NULL).
std::string metrics_csv(int instance, int rows) {
  std::string text = kHeader;
  text.reserve(text.size() + static_cast<size_t>(rows) * 48);
  for (int i = 0; i < rows; ++i) {
    const int s = i;
    text += fmt::format("{},2024-{:02}-{:02} {:02}:{:02}:{:02},cpu.user.{},{}\n", instance, 1 + s / 2678400 % 12,
                        1 + s / 86400 % 31, s / 3600 % 24, s / 60 % 60, s % 60, i % 7,
                        i % 5 == 4 ? std::string() : std::to_string(i));
  }
  return text;
}

// A file whose load takes a noticeable while (about 30 MB), so that a signal lands in it. The
// sanitizers slow a load down several times over: a smaller file takes as long there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLargeRows = 150'000;
#else
constexpr int kLargeRows = 600'000;
#endif

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : {watched_, other_}) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      scree_testing::give_to_scree_user(folder);
    }
    static int counter = 0;
    db_ = fmt::format("svc_{}", ++counter);
    server().query("CREATE DATABASE " + db_);
    server().query(read_file(source_path("standin/marl_standin.sql")), db_);
    configure(watched_);
  }

  static Standin& server() { return Standin::shared(); }
  std::string value(const std::string& sql) const { return server().value(sql, db_); }

  void configure(const std::string& folder, const std::string& tarn = tarn_yaml(), const std::string& extra = "") {
    write_file(dir_.file("tarn.yml"), tarn);
    write_file(dir_.file("config.yml"),
               fmt::format("max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: '{} dbname={}'\n"
                           "tarn_conf: {}\nmarl_data: {}\n{}",
                           folder, server().conninfo(), db_, dir_.file("tarn.yml"), server().data_dir(), extra));
  }

  std::unique_ptr<ScreeProcess> start(std::vector<std::string> more = {}, const scree_testing::EnvChanges& env = {}) {
    std::vector<std::string> args = {"load", "-c", dir_.file("config.yml")};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ScreeProcess>(args, env);
  }

  std::string in(const std::string& name) const { return watched_ + "/" + name; }
  std::string swapped(const std::string& name) const { return watched_ + "/scree_swap/" + name; }

  TempDir dir_{"sv"};
  const std::string watched_ = dir_.file("in");
  const std::string other_ = dir_.file("other");
  std::string db_;
};

// The log records of a run: lines that start with a time stamp.
size_t records(const std::string& log) { return occurrences("\n" + log, "\n[20"); }

// SIGTERM or SIGINT while a large file loads: the file is finished and attached whole, the next
// file is not begun and stays in the folder, and the run ends with status 0 and one record.
TEST_F(Service, StopSignalDuringALoadFinishesTheFileAndEndsWithOneRecord) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string name = strsignal(signal);
    SCOPED_TRACE(name);
    const std::string big = fmt::format("big-{}.csv", signal), next = fmt::format("next-{}.csv", signal);
    write_file(in(big), metrics_csv(signal, kLargeRows));
    write_file(in(next), metrics_csv(100 + signal, 5));
    auto scree = start();
    ASSERT_TRUE(scree->wait_for_err("Processing file \"" + in(big) + "\"")) << scree->err();
    const size_t before = records(scree->err());
    ASSERT_EQ(::kill(scree->pid(), signal), 0);
    ASSERT_TRUE(scree->wait_for_exit(std::chrono::seconds(120)));
    EXPECT_EQ(scree->status(), 0) << scree->err();

    const std::string err = scree->err();
    // One record of the stop, besides the finished file's own.
    const size_t loaded = occurrences(err, "[scree][INFO] Loaded \"" + in(big) + "\": ");
    EXPECT_EQ(records(err), before + loaded + 1) << err;
    const std::string signal_name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_THAT(without_stamps(err), HasSubstr("[T][scree][INFO] Stopped on " + signal_name + ": "));
    EXPECT_THAT(err, Not(HasSubstr("][ERROR]")));
    // Either attached whole, or (had the load not been reached) left with nothing attached.
    const std::string table = value(fmt::format(
        "SELECT coalesce(min(tableoid::regclass::text), '') FROM metric_archive WHERE instance_id = {}", signal));
    if (exists(swapped(big))) {
      EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}", table)), std::to_string(kLargeRows));
      EXPECT_EQ(loaded, 1u) << err;
    } else {
      EXPECT_EQ(loaded, 0u) << err;
      EXPECT_TRUE(exists(in(big)));
      EXPECT_EQ(table, "");
    }
    EXPECT_TRUE(exists(in(next))) << "the next file stays where it was";
    EXPECT_FALSE(exists(watched_ + "/scree_error"));
  }
}

// A second stop signal ends the run at once: the load is abandoned as a killed one would be.
// Nothing is attached and the file stays in the watched folder for the next run, which loads
// it once. The ATTACH is held back, so that the signals land before the file is finished
// however fast it loads.
TEST_F(Service, SecondStopSignalEndsAtOnceLeavingTheFileUnattached) {
  auto scree = start();
  // The run creates the archive before it watches the folder.
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  auto blocker = std::make_unique<AttachBlocker>(server().conninfo() + " dbname=" + db_);
  write_file(in("big.csv"), metrics_csv(1, kLargeRows));
  ASSERT_TRUE(scree->wait_for_err("Processing file \"" + in("big.csv") + "\"")) << scree->err();
  // Pending together, signals are read lowest number first: SIGINT, then SIGTERM.
  ASSERT_EQ(::kill(scree->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(scree->pid(), SIGTERM), 0);
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 128 + SIGTERM) << scree->err();
  EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] Second stop signal (SIGTERM): exiting at once, the file being "
                                      "loaded stays in the watched folder and its table unattached\n"));
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"big.csv"});
  EXPECT_EQ(value("SELECT count(*) FROM pg_inherits"), "0");

  // The abandoned session's ATTACH may run once the lock is free, but it never commits.
  blocker.reset();
  auto again = start();
  ASSERT_TRUE(eventually([&] { return exists(swapped("big.csv")); })) << again->err();
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), std::to_string(kLargeRows));
  EXPECT_EQ(value("SELECT count(*) FROM pg_inherits"), "1");
}

TEST_F(Service, StopSignalWhileWaitingEndsWithStatusZeroAndOneRecord) {
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  ASSERT_EQ(::kill(scree->pid(), SIGTERM), 0);
  ASSERT_TRUE(scree->wait_for_exit(std::chrono::seconds(10)));
  EXPECT_EQ(scree->status(), 0);
  // The record of the start, then the one of the stop.
  const std::string err = without_stamps(scree->err());
  EXPECT_EQ(err.rfind("[T][scree][INFO] Started scree ", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.find('\n') + 1),
            "[T][scree][INFO] Stopped on SIGTERM: 0 loaded, 0 failed, 0 skipped in this run\n");
}

// SIGHUP between files: a configuration that cannot be read or fails a start-up check is
// logged and the running one kept; a good one applies to the next file, the watched folder
// included.
TEST_F(Service, HangupReloadsBetweenFilesAndKeepsTheOldConfigurationWhenTheNewOneFails) {
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  const auto reload = [&](const std::string& expected_record, size_t nth) {
    ASSERT_EQ(::kill(scree->pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), expected_record) == nth; })) << scree->err();
  };
  const std::string kept = "[scree][ERROR] Reloading the configuration failed, keeping the one in use:\n";

  // Not YAML at all.
  write_file(dir_.file("config.yml"), "csv_directory: [\n");
  reload(kept + "Configuration file is invalid: \"" + dir_.file("config.yml") + "\"\n", 1);
  // Readable, but the loader's checksum setting contradicts the server's.
  {
    std::string tarn = tarn_yaml();
    tarn.replace(tarn.find("general:\n"), 9, "general:\n  checksum: false\n");
    configure(other_, tarn);
  }
  reload(kept + "Refusing to start: general.checksum: expected on", 1);
  // Still the first configuration: the file in the first folder, NULL values and all, loads.
  write_file(in("a.csv"), metrics_csv(1, 5));
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();

  // A good configuration: another folder, and values may no longer be NULL.
  configure(other_, tarn_yaml("double precision"));
  reload("[scree][INFO] Configuration reloaded from \"" + dir_.file("config.yml") + "\"\n", 1);
  write_file(other_ + "/with-null.csv", metrics_csv(2, 5));
  write_file(other_ + "/without-null.csv", metrics_csv(3, 4));
  write_file(in("old-folder.csv"), metrics_csv(4, 4));
  ASSERT_TRUE(eventually([&] {
    return exists(other_ + "/scree_error/with-null.csv") && exists(other_ + "/scree_swap/without-null.csv");
  })) << scree->err();
  EXPECT_TRUE(exists(in("old-folder.csv"))) << "the old folder is no longer watched";
  EXPECT_EQ(value("SELECT string_agg(DISTINCT instance_id::text, ',' ORDER BY instance_id::text) FROM metric_archive"),
            "1,3");
  EXPECT_TRUE(scree->running());
}

TEST_F(Service, OnceRunsOnePassAndExitsWithItsOutcome) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, 0, "0 loaded, 0 failed, 0 skipped"},
      {"good files", {{"a.csv", metrics_csv(1, 3)}, {"b.csv", metrics_csv(2, 3)}}, 0, "2 loaded, 0 failed, 0 skipped"},
      {"one bad file",
       {{"c.csv", metrics_csv(3, 3)}, {"d.csv", std::string(kHeader) + "x,y,z,1\n"}},
       1,
       "1 loaded, 1 failed, 0 skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, text] : c.files) write_file(in(name), text);
    auto scree = start({"--once"});
    ASSERT_TRUE(scree->wait_for_exit());
    EXPECT_EQ(scree->status(), c.status) << scree->err();
    // The counts are those of this run; it never waited for events.
    EXPECT_THAT(scree->err(), HasSubstr("[scree][INFO] One pass over \"" + watched_ + "\" done: " + c.summary + "\n"));
    for (const auto& [name, text] : c.files) EXPECT_FALSE(exists(in(name))) << name;
  }
  EXPECT_EQ(files_in(watched_ + "/scree_swap"), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
  EXPECT_EQ(files_in(watched_ + "/scree_error"), std::vector<std::string>{"d.csv"});
}

// swap_retention deletes, at a pass and before its loads, the files that went into scree_swap
// more than that many days ago, and nothing else there: not a link, not a folder, not what lies
// below it. Days count from the move (0: every file moved in before the pass).
TEST_F(Service, SwapRetentionDeletesOnlyTheFilesMovedIntoTheSwapFolderLongEnoughAgo) {
  const std::string swap = watched_ + "/scree_swap";
  ASSERT_EQ(::mkdir(swap.c_str(), 0755), 0);
  scree_testing::give_to_scree_user(swap);
  ASSERT_EQ(::mkdir((swap + "/kept").c_str(), 0755), 0);
  write_file(swap + "/kept/below.csv", "x");
  write_file(dir_.file("outside.csv"), "x");
  ASSERT_EQ(::symlink(dir_.file("outside.csv").c_str(), (swap + "/link.csv").c_str()), 0);
  write_file(swap + "/earlier.csv", "0123456789");

  configure(watched_, tarn_yaml(), "swap_retention: 1\n");
  write_file(in("a.csv"), metrics_csv(1, 3));
  auto first = start({"--once"});
  ASSERT_TRUE(first->wait_for_exit());
  EXPECT_EQ(first->status(), 0) << first->err();
  EXPECT_THAT(first->err(), Not(HasSubstr("swap_retention: deleted"))) << "nothing is a day old";
  EXPECT_EQ(files_in(swap), (std::vector<std::string>{"a.csv", "earlier.csv", "kept", "link.csv"}));

  configure(watched_, tarn_yaml(), "swap_retention: 0\n");
  const std::string b = metrics_csv(2, 3);
  write_file(in("b.csv"), b);
  auto second = start({"--once"});
  ASSERT_TRUE(second->wait_for_exit());
  EXPECT_EQ(second->status(), 0) << second->err();
  const std::string a_size = std::to_string(metrics_csv(1, 3).size() + 10);
  EXPECT_THAT(second->err(), HasSubstr("[scree][INFO] swap_retention: deleted 2 loaded files (" + a_size +
                                       " bytes) older than 0 days from \"" + swap + "\"\n"));
  EXPECT_EQ(files_in(swap), (std::vector<std::string>{"b.csv", "kept", "link.csv"})) << "b.csv came after the sweep";
  EXPECT_TRUE(exists(swap + "/kept/below.csv"));
  EXPECT_TRUE(exists(dir_.file("outside.csv")));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), "6") << "deleting loaded files leaves their rows";
}

TEST_F(Service, MetricsScrapedDuringAndAfterLoadsCountWhatHappened) {
  configure(watched_, tarn_yaml(), "metrics_listen: 127.0.0.1:0\n");
  auto scree = start();
  ASSERT_TRUE(scree->wait_for_err("Serving metrics on http://")) << scree->err();
  const std::optional<std::string> found = metrics_address(scree->err());
  ASSERT_TRUE(found) << scree->err();
  const std::string address = *found;
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  const auto scrape = [&] {
    const auto answer = scree_testing::http_request(address, "GET", "/metrics");
    EXPECT_TRUE(answer.has_value());
    const std::string page = scree_testing::http_body(answer.value_or(""));
    expect_promtool_clean(page);
    return page;
  };

  const std::string idle = scrape();
  EXPECT_EQ(sample(idle, "scree_files_loaded_total"), 0);
  EXPECT_EQ(sample(idle, "scree_files_waiting"), 0);
  EXPECT_EQ(sample(idle, "scree_last_success_timestamp_seconds"), 0);
  EXPECT_THAT(idle, testing::MatchesRegex(
                        "(.|\n)*scree_build_info\\{version=\"1\\.5\\.3\",commit=\"[0-9a-f]{40}\"\\} 1\n(.|\n)*"));

  const std::string small = metrics_csv(1, 7);
  write_file(in("bad.csv"), std::string(kHeader) + "x,y,z,1\n");
  write_file(in("small.csv"), small);
  ASSERT_TRUE(eventually([&] { return exists(swapped("small.csv")) && exists(watched_ + "/scree_error/bad.csv"); }))
      << scree->err();
  const std::string after_small = scrape();
  EXPECT_EQ(sample(after_small, "scree_files_loaded_total"), 1);
  EXPECT_EQ(sample(after_small, "scree_files_failed_total"), 1);
  EXPECT_EQ(sample(after_small, "scree_files_skipped_total"), 0);
  EXPECT_EQ(sample(after_small, "scree_rows_loaded_total"), 7);
  EXPECT_EQ(sample(after_small, "scree_bytes_loaded_total"), small.size());
  EXPECT_EQ(sample(after_small, "scree_load_duration_seconds_count"), 1);
  EXPECT_GT(sample(after_small, "scree_last_success_timestamp_seconds"), 1.7e9);
  EXPECT_EQ(sample(after_small, "scree_files_waiting"), 0);
  EXPECT_EQ(sample(after_small, "scree_oldest_waiting_file_age_seconds"), 0);
  EXPECT_EQ(sample(after_small, "scree_error_folder_files"), 1);
  EXPECT_EQ(sample(after_small, "scree_paused"), 0);
  EXPECT_EQ(sample(after_small, "scree_moves_failed_total"), 0);
  EXPECT_EQ(sample(after_small, "scree_config_last_reload_successful"), 1);
  EXPECT_GT(sample(after_small, "process_start_time_seconds"), 1.7e9);
  EXPECT_LE(sample(after_small, "process_start_time_seconds"),
            sample(after_small, "scree_last_success_timestamp_seconds"));
  EXPECT_GT(sample(after_small, "process_open_fds"), 0);

  const std::string big = metrics_csv(2, kLargeRows);
  write_file(in("big.csv"), big);
  ASSERT_TRUE(scree->wait_for_err("Processing file \"" + in("big.csv") + "\"")) << scree->err();
  const std::string during = scrape();
  // Unless the load already ended, the file is still waiting in the folder.
  if (sample(during, "scree_files_loaded_total") == 1) {
    EXPECT_EQ(sample(during, "scree_files_waiting"), 1);
  }
  ASSERT_TRUE(eventually([&] { return exists(swapped("big.csv")); })) << scree->err();
  const std::string after = scrape();
  EXPECT_EQ(sample(after, "scree_files_loaded_total"), 2);
  EXPECT_EQ(sample(after, "scree_files_failed_total"), 1);
  EXPECT_EQ(sample(after, "scree_rows_loaded_total"), 7 + kLargeRows);
  EXPECT_EQ(sample(after, "scree_bytes_loaded_total"), small.size() + big.size());
  EXPECT_EQ(sample(after, "scree_load_duration_seconds_count"), 2);
  EXPECT_EQ(sample(after, "scree_load_duration_seconds_bucket{le=\"+Inf\"}"), 2);
  EXPECT_GE(sample(after, "scree_last_success_timestamp_seconds"),
            sample(after_small, "scree_last_success_timestamp_seconds"));
  EXPECT_EQ(value("SELECT count(*) FROM metric_archive"), std::to_string(7 + kLargeRows));
  // Nothing of the configuration is served: the connection string may hold a password.
  EXPECT_THAT(after, Not(HasSubstr(server().conninfo())));
}

// The endpoint has no authentication: listening beyond loopback works, with a warning.
TEST_F(Service, MetricsBeyondLoopbackAreServedWithAWarning) {
  struct Case {
    const char* listen;
    bool warned;
  };
  for (const Case& c : {Case{"0.0.0.0:0", true}, Case{"127.0.0.1:0", false}, Case{"'[::1]:0'", false}}) {
    SCOPED_TRACE(c.listen);
    configure(watched_, tarn_yaml(), fmt::format("metrics_listen: {}\n", c.listen));
    auto scree = start({"--once"});
    ASSERT_TRUE(scree->wait_for_exit());
    EXPECT_EQ(scree->status(), 0) << scree->err();
    EXPECT_THAT(scree->err(), HasSubstr("Serving metrics on http://"));
    EXPECT_EQ(scree->err().find("[scree][WARN] metrics_listen \"") != std::string::npos, c.warned) << scree->err();
    if (c.warned) {
      EXPECT_THAT(scree->err(), HasSubstr("[scree][WARN] metrics_listen \"0.0.0.0:0\" is not a loopback address: the "
                                          "metrics, /healthz and /ready have no authentication"));
    }
  }
}

TEST_F(Service, TellsTheServiceManagerReadinessStatusReloadAndStop) {
  NotifySocket manager(dir_.file("notify"));
  auto scree = start({}, {{"NOTIFY_SOCKET", dir_.file("notify")}});
  ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=loaded 0 files")) << scree->err();
  write_file(in("a.csv"), metrics_csv(1, 3));
  ASSERT_TRUE(manager.wait_for("STATUS=loaded 1 file, last a.csv at 20")) << scree->err();
  ASSERT_EQ(::kill(scree->pid(), SIGHUP), 0);
  ASSERT_TRUE(manager.wait_for("RELOADING=1\nMONOTONIC_USEC=")) << scree->err();
  ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=loaded 1 file, last a.csv at ")) << scree->err();
  ASSERT_EQ(::kill(scree->pid(), SIGTERM), 0);
  ASSERT_TRUE(manager.wait_for("STOPPING=1\nSTATUS=stopping on SIGTERM after the file being loaded")) << scree->err();
  ASSERT_TRUE(scree->wait_for_exit());
  EXPECT_EQ(scree->status(), 0);
}

}  // namespace
}  // namespace scree
