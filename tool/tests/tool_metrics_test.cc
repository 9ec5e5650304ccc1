// The metrics endpoint without a server: the counters, the page (checked by Prometheus's own
// promtool), the listen address and the HTTP server over loopback.
#include "tool/src/metrics_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "testing/http_get.h"
#include "testing/temp_dir.h"
#include "tool/src/config.h"
#include "tool/src/load_metrics.h"
#include "tool/src/metrics_text.h"
#include "tool/src/process_figures.h"
#include "tool/src/service.h"
#include "tool/src/service_notify.h"

namespace scree {
namespace {

using scree_testing::http_body;
using scree_testing::http_request;
using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The promtool tests skip themselves when `stat` finds nothing at this path, so the suite still
// runs where promtool is not installed.
constexpr const char* kPromtool = "/usr/bin/promtool";

// promtool's verdict on a page: its exit status and what it printed.
struct Verdict {
  // -1 is left when the shell did not exit normally, for example when it was killed by a signal,
  // so it never reads as a clean exit.
  int status = -1;
  std::string output;
};
// Writes the page to a temporary file, feeds it to `promtool check metrics` on stdin, and gathers
// stdout and stderr together in out.txt. A page passes only with status 0 and no output, because
// promtool's lint findings appear in that output.
Verdict promtool_check(const std::string& page) {
  TempDir dir;
  write_file(dir.file("page.txt"), page);
  const std::string command =
      std::string(kPromtool) + " check metrics < " + dir.file("page.txt") + " > " + dir.file("out.txt") + " 2>&1";
  // `std::system` returns the wait status of the shell, so it must be decoded with `WIFEXITED` and
  // `WEXITSTATUS` rather than compared with 0 directly.
  const int raw = std::system(command.c_str());
  return Verdict{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, scree_testing::read_file(dir.file("out.txt"))};
}

// The load durations 0.05, 0.1 and 7200 give cumulative buckets le=0.1 → 2, le=3600 → 2 and +Inf →
// 3, with sum 7200.15. Rows are 40+25+1000000=1000065 and bytes are 1234+800+300000000=300002034.
LoadMetrics::Snapshot busy_state() {
  LoadMetrics metrics;
  metrics.loaded("a.csv", 40, 1234, 0.05);
  metrics.loaded("b.csv", 25, 800, 0.1);  // on a bound: counted in that bucket
  metrics.loaded("c.csv", 1000000, 300000000, 7200);
  metrics.failed();
  metrics.skipped();
  metrics.skipped();
  // Three pauses give a connection retry count of 1 and a no_space count of 2. The state stays
  // paused on no_space, because the last pause is not followed by `resumed`.
  metrics.paused(RetryCause::kConnection, 1);
  metrics.resumed();
  metrics.paused(RetryCause::kNoSpace, 1);
  metrics.paused(RetryCause::kNoSpace, 2);
  metrics.move_failed();
  metrics.swap_files_deleted(3, 3000);
  // `reload_failed` comes after `config_read`, so the page reports the last reload as unsuccessful
  // (0).
  metrics.config_read();
  metrics.reload_failed();
  return metrics.snapshot();
}

ProcessFigures some_process() {
  ProcessFigures process;
  process.start_time = 1.7e9;
  process.cpu_seconds = 12.5;
  // 40 << 20 is 40 MiB; the shift keeps the constants readable as mebibytes.
  process.resident_bytes = 40 << 20;
  process.virtual_bytes = 400 << 20;
  process.open_fds = 12;
  process.max_fds = 1024;
  return process;
}

// `now` is fixed at 1.8e9, so the oldest waiting file's age on the page is exactly now minus
// `oldest_modified`. For example, 1.8e9 − (1.8e9 − 90.5) gives 90.5, rendered as "90.500".
PageInputs page_of(LoadMetrics::Snapshot state, std::optional<FolderFiles> waiting,
                   BuildInfo build = BuildInfo{"1.5.3", "0123abcd"}) {
  PageInputs inputs;
  inputs.state = std::move(state);
  inputs.waiting = waiting;
  inputs.error_files = 4;
  inputs.process = some_process();
  inputs.now = 1.8e9;
  inputs.build = std::move(build);
  return inputs;
}

TEST(LoadMetrics, CountsOutcomesAndTellsTheListener) {
  LoadMetrics metrics;
  std::vector<uint64_t> seen;
  // The listener receives a snapshot after each change. Here `failed` and then `loaded` produce
  // loaded+failed values of 1 and then 2, in call order.
  metrics.on_change([&](const LoadMetrics::Snapshot& state) { seen.push_back(state.loaded + state.failed); });
  metrics.failed();
  metrics.loaded("a.csv", 3, 10, 0.2);
  const auto state = metrics.snapshot();
  EXPECT_EQ(state.loaded, 1u);
  EXPECT_EQ(state.failed, 1u);
  EXPECT_EQ(state.rows, 3u);
  EXPECT_EQ(state.bytes, 10u);
  EXPECT_EQ(state.last_file, "a.csv");
  ASSERT_TRUE(state.last_success);
  // `last_success` is a wall-clock time in seconds, so any real load lands after 1.7e9.
  EXPECT_GT(*state.last_success, 1.7e9);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
}

// Paused from the first failed pass to the first that goes through; the retries stay counted.
TEST(LoadMetrics, PausedUntilResumedWithTheLatestCauseAndAttempt) {
  LoadMetrics metrics;
  EXPECT_FALSE(metrics.snapshot().paused);
  // A later pause replaces the cause and attempt of an earlier one, so only no_space and attempt 2
  // remain visible.
  metrics.paused(RetryCause::kConnection, 1);
  metrics.paused(RetryCause::kNoSpace, 2);
  auto state = metrics.snapshot();
  EXPECT_EQ(state.paused, RetryCause::kNoSpace);
  EXPECT_EQ(state.pause_attempts, 2u);
  EXPECT_FALSE(readiness(state).ready);
  // The readiness text combines the cause's text with the attempt number. `status_line` puts the
  // same text in front of the load counts.
  EXPECT_EQ(readiness(state).text, "paused: no space is left on a file system scree writes to (attempt 2)");
  EXPECT_THAT(service_notify::status_line(state),
              StartsWith("paused: no space is left on a file system scree writes to (attempt 2); loaded 0 files"));
  metrics.resumed();
  state = metrics.snapshot();
  EXPECT_FALSE(state.paused);
  // Resuming clears the attempt count back to 0.
  EXPECT_EQ(state.pause_attempts, 0u);
  EXPECT_EQ(readiness(state).text, "ready");
  EXPECT_TRUE(readiness(state).ready);
  EXPECT_EQ(service_notify::status_line(state), "loaded 0 files");
  // The retry counters survive `resumed`; only the pause itself is cleared.
  EXPECT_EQ(state.retries[0] + state.retries[1] + state.retries[2] + state.retries[3], 1u);

  // A failed reload shows until one succeeds.
  EXPECT_TRUE(state.reload_successful);
  // The flag stays false until a later `config_read` succeeds, which also stamps `config_read_at`
  // with the current time.
  metrics.reload_failed();
  EXPECT_FALSE(metrics.snapshot().reload_successful);
  metrics.config_read();
  EXPECT_TRUE(metrics.snapshot().reload_successful);
  EXPECT_GT(metrics.snapshot().config_read_at, 1.7e9);
}

TEST(MetricsPage, HistogramBucketsAreCumulativeWithLoadsOnABoundInThatBucket) {
  const std::string page =
      render_metrics(page_of(busy_state(), FolderFiles{7, 1.8e9 - 90.5}, BuildInfo{"1.5.3", "abc"}));
  // Histogram buckets count every load at or below their bound. b.csv's 0.1 s load therefore sits
  // in le="0.1", and le="0.25" repeats the 2.
  EXPECT_THAT(page, HasSubstr("scree_load_duration_seconds_bucket{le=\"0.1\"} 2\n"
                              "scree_load_duration_seconds_bucket{le=\"0.25\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("scree_load_duration_seconds_bucket{le=\"3600\"} 2\n"
                              "scree_load_duration_seconds_bucket{le=\"+Inf\"} 3\n"
                              "scree_load_duration_seconds_sum 7200.15\n"
                              "scree_load_duration_seconds_count 3\n"));
  EXPECT_THAT(page, HasSubstr("scree_files_loaded_total 3\n"));
  EXPECT_THAT(page, HasSubstr("scree_files_failed_total 1\n"));
  EXPECT_THAT(page, HasSubstr("scree_files_skipped_total 2\n"));
  EXPECT_THAT(page, HasSubstr("scree_rows_loaded_total 1000065\n"));
  EXPECT_THAT(page, HasSubstr("scree_bytes_loaded_total 300002034\n"));
  EXPECT_THAT(page, HasSubstr("scree_files_waiting 7\n"));
  // The label values come from the `BuildInfo` passed here, not from the defaults in `page_of`.
  EXPECT_THAT(page, HasSubstr("scree_build_info{version=\"1.5.3\",commit=\"abc\"} 1\n"));
  // Every cause has its sample, zero until a pause for it.
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"connection\"} 1\n"
                              "scree_retries_total{cause=\"server_resources\"} 0\n"));
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"no_space\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"move\"} 0\n"));
  EXPECT_THAT(page, HasSubstr("scree_paused 1\n"));
  EXPECT_THAT(page, HasSubstr("scree_moves_failed_total 1\n"));
  EXPECT_THAT(page, HasSubstr("scree_swap_files_deleted_total 3\n"));
  EXPECT_THAT(page, HasSubstr("scree_swap_bytes_deleted_total 3000\n"));
  EXPECT_THAT(page, HasSubstr("scree_oldest_waiting_file_age_seconds 90.500\n"));
  EXPECT_THAT(page, HasSubstr("scree_error_folder_files 4\n"));
  EXPECT_THAT(page, HasSubstr("scree_config_last_reload_successful 0\n"));
  // Process figures are rendered with two decimals, while the waiting-file age above is rendered
  // with three.
  EXPECT_THAT(page, HasSubstr("process_start_time_seconds 1700000000.00\n"));
  EXPECT_THAT(page, HasSubstr("process_cpu_seconds_total 12.50\n"));
  // The leading newline anchors the match to the start of a sample line.
  EXPECT_THAT(page, HasSubstr("\nprocess_open_fds 12\n"));

  // Without waiting files the age is 0; a folder that cannot be listed leaves both without a
  // sample, as /proc unreadable leaves the process figures.
  const std::string empty = render_metrics(page_of(LoadMetrics::Snapshot{}, FolderFiles{}));
  // A listed folder with no files still reports an age sample, set to 0.
  EXPECT_THAT(empty, HasSubstr("scree_oldest_waiting_file_age_seconds 0.000\n"));
  EXPECT_THAT(empty, HasSubstr("scree_paused 0\n"));
  EXPECT_THAT(empty, HasSubstr("scree_config_last_reload_successful 1\n"));
  // A nullopt folder listing and no process figures stand for a folder that cannot be listed and
  // an unreadable /proc.
  PageInputs unreadable = page_of(LoadMetrics::Snapshot{}, std::nullopt);
  unreadable.process.reset();
  const std::string without = render_metrics(unreadable);
  // The newline and trailing space match only a sample line, so HELP and TYPE lines for these
  // metrics may remain. For `process_`, no text at all is allowed.
  EXPECT_THAT(without, Not(HasSubstr("\nscree_files_waiting ")));
  EXPECT_THAT(without, Not(HasSubstr("\nscree_oldest_waiting_file_age_seconds ")));
  EXPECT_THAT(without, Not(HasSubstr("process_")));
}

// Prometheus's own checker accepts the page as the endpoint serves it: before the first load,
// after loads, without the waiting count, and with label values that need escaping.
TEST(MetricsPage, PromtoolAcceptsThePage) {
  struct stat info;
  if (::stat(kPromtool, &info) != 0) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  struct Case {
    const char* name;
    std::string page;
  };
  // The escaped-labels case puts a quote, a backslash and a newline into the build labels. The
  // page is valid only if all three are escaped.
  const std::vector<Case> cases = {
      {"before the first load", render_metrics(page_of(LoadMetrics::Snapshot{}, FolderFiles{}))},
      {"after loads", render_metrics(page_of(busy_state(), FolderFiles{12, 1.7e9}))},
      {"folder unreadable", render_metrics(page_of(busy_state(), std::nullopt))},
      {"escaped labels",
       render_metrics(page_of(busy_state(), FolderFiles{1, 1.7e9}, BuildInfo{"1.5.3 \"dev\"\\", "line\nfeed"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict verdict = promtool_check(c.page);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << c.page;
    EXPECT_EQ(verdict.output, "") << c.page;
  }
  // The checker does find faults: a counter without the _total suffix.
  const Verdict faulty = promtool_check("# HELP files Files.\n# TYPE files counter\nfiles 1\n");
  EXPECT_NE(faulty.output, "");
}

// The documented alert rules: promtool accepts them, its rule tests (series in, alerts out)
// pass, and the README shows them as shipped.
TEST(AlertRules, PromtoolAcceptsThemAndTheyFireWhenTheyShould) {
  struct stat info;
  if (::stat(kPromtool, &info) != 0) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  // Both promtool commands use paths relative to the source tree, so they run after `cd` into it.
  const std::string source = SCREE_SOURCE_DIR;
  TempDir dir;
  for (const std::string verb :
       {"check rules examples/scree_alerts.yml", "test rules tool/tests/scree_alerts_test.yml"}) {
    // promtool's stdout and stderr go to out.txt, which is printed only when the command fails.
    const std::string command =
        "cd " + source + " && " + kPromtool + " " + verb + " > " + dir.file("out.txt") + " 2>&1";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << verb << "\n"
                                                         << scree_testing::read_file(dir.file("out.txt"));
  }
  const std::string rules = scree_testing::read_file(source + "/examples/scree_alerts.yml");
  // The README must contain the rules file verbatim inside a yaml fence, so editing one without
  // the other fails this test.
  EXPECT_THAT(scree_testing::read_file(source + "/README.md"), HasSubstr("```yaml\n" + rules + "```\n"));
}

TEST(MetricsPage, WaitingFilesAreTheRegularFilesOfTheFolderThatAPassLoads) {
  TempDir dir;
  write_file(dir.file("a.csv"), "x");
  write_file(dir.file("b.csv"), "x");
  // Both the access time and the modification time are set to 1600000000.25 s, making b.csv the
  // oldest file.
  const timespec times[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("b.csv").c_str(), times, 0), 0);
  write_file(dir.file("b.csv.part"), "x");
  write_file(dir.file(".hidden"), "x");
  ASSERT_EQ(::mkdir(dir.file("scree_swap").c_str(), 0755), 0);
  write_file(dir.file("scree_swap/done.csv"), "x");
  ASSERT_EQ(::symlink(dir.file("a.csv").c_str(), dir.file("link.csv").c_str()), 0);
  // Counted: a.csv and b.csv. Left out: b.csv.part (excluded by the pattern), .hidden, the
  // scree_swap directory and the symlink link.csv.
  const auto waiting = count_folder_files(dir.path(), {"*.part"});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->count, 2u);
  EXPECT_EQ(waiting->oldest_modified, 1'600'000'000.25) << "b.csv, the least recently modified";
  // Without patterns, b.csv.part counts too, giving 3.
  EXPECT_EQ(count_folder_files(dir.path(), {})->count, 3u);
  EXPECT_EQ(count_folder_files(dir.file("scree_swap"), {})->count, 1u);
  // A folder that does not exist yields nullopt, not a count of zero.
  EXPECT_EQ(count_folder_files(dir.file("scree_swap/none"), {}), std::nullopt);
  EXPECT_EQ(count_folder_files(dir.file("missing"), {}), std::nullopt);
}

// The process figures from /proc's texts; the command name may hold spaces and parentheses.
TEST(ProcessFigures, ReadFromProcTexts) {
  // Fields 3 to 24 of proc(5): utime 250 and stime 50 ticks, starttime 1000 ticks after boot,
  // vsize 4096000 bytes, rss 100 pages.
  const std::string stat =
      "4242 (scree (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 1000 4096000 100 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  const std::string system_stat = "cpu  1 2 3\nbtime 1700000000\nprocesses 10\n";
  // With 100 ticks per second and a 4096-byte page, the results are: start = 1700000000 + 1000/100
  // = 1700000010, cpu = (250+50)/100 = 3.0, and resident = 100 × 4096 = 409600.
  const auto figures = parse_process_figures(stat, system_stat, 100, 4096);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->start_time, 1700000010.0);
  EXPECT_EQ(figures->cpu_seconds, 3.0);
  EXPECT_EQ(figures->virtual_bytes, 4096000u);
  EXPECT_EQ(figures->resident_bytes, 409600u);
  // The start time needs the `btime` line, so without it there are no figures at all.
  EXPECT_FALSE(parse_process_figures(stat, "cpu 1 2 3\n", 100, 4096)) << "no boot time";
  EXPECT_FALSE(parse_process_figures("4242 (scree) S 1 2 3\n", system_stat, 100, 4096)) << "too few fields";
  EXPECT_FALSE(parse_process_figures("no parenthesis", system_stat, 100, 4096));

  // This process: started before now, some descriptors open under the limit.
  const auto own = read_process_figures();
  ASSERT_TRUE(own);
  EXPECT_GT(own->start_time, 1.7e9);
  EXPECT_LE(own->start_time, static_cast<double>(::time(nullptr)) + 1);
  EXPECT_GT(own->resident_bytes, 0u);
  EXPECT_GT(own->open_fds, 2u);
  EXPECT_LT(own->open_fds, own->max_fds);
}

TEST(ListenAddress, LoopbackAddresses) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9187", true},       {"127.1.2.3:9187", true},       {"[::1]:9187", true},
      {"[::ffff:127.0.0.1]:1", true}, {"0.0.0.0:9187", false},        {"10.0.0.1:9187", false},
      {"[::]:9187", false},           {"[::ffff:10.0.0.1]:1", false}, {"128.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.text;
  }
}

TEST(ListenAddress, NumericAddressAndPort) {
  struct Case {
    std::string text;
    std::string expected;  // describe() of the result, or the error
  };
  // Each `expected` value is either the address as `describe` renders it back or the error text.
  // Port 0 is accepted.
  const std::vector<Case> cases = {
      {"127.0.0.1:9187", "127.0.0.1:9187"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:65535", "[::1]:65535"},
      {"9187", "expected address:port"},
      {":9187", "expected address:port"},
      {"127.0.0.1:", "expected address:port"},
      {"127.0.0.1:65536", "port above 65535"},
      {"127.0.0.1:91x", "port `91x` is not a number"},
      {"localhost:9187", "`localhost` is not an IPv4 address (IPv6 addresses go in brackets)"},
      {"::1:9187", "`::1` is not an IPv4 address (IPv6 addresses go in brackets)"},
      {"[127.0.0.1]:9187", "`[127.0.0.1]` is not an IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_listen_address(c.text);
    // Unbracketed text splits at its last colon, so "::1:9187" leaves "::1", which then fails as
    // an IPv4 address.
    EXPECT_EQ(parsed ? describe(*parsed) : parsed.error(), c.expected) << c.text;
  }
}

// A bad metrics_listen is the configuration file's fault, reported at its position.
TEST(ListenAddress, ConfigurationRefusesABadAddressWithItsPosition) {
  const std::string base = "max_rotation_age: 1\ncsv_directory: /in\nmarl_connection: x\n";
  const auto good = config::parse_yaml_config(base + "metrics_listen: 127.0.0.1:9187\n");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->metrics_listen, "127.0.0.1:9187");
  EXPECT_EQ(config::parse_yaml_config(base)->metrics_listen, std::nullopt);
  const auto bad = config::parse_yaml_config(base + "metrics_listen: 9187\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: string \"9187\", expected address:port at line 4 column 17");
  // The quotes are YAML quoting, and the reported string is the value without them.
  const auto wrong = config::parse_yaml_config(base + "metrics_listen: 'localhost:80'\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "invalid value: string \"localhost:80\", `localhost` is not an IPv4 address (IPv6 addresses go in "
            "brackets) at line 4 column 17");
}

// Port 0 lets the kernel pick a free port, which `address()` then reports.
TEST(MetricsServer, ServesThePagesOnGetAndHeadOnly) {
  int renders = 0;
  // This flag is atomic because the readiness callback reads it while the loop below changes it
  // between requests.
  std::atomic<bool> ready = true;
  auto server = MetricsServer::start(
      "127.0.0.1:0", MetricsServer::Pages{[&] {
                                            ++renders;
                                            return std::string("scree_files_loaded_total 1\n");
                                          },
                                          [&] {
                                            return ready ? MetricsServer::Readiness{true, "ready"}
                                                         : MetricsServer::Readiness{false, "paused: x (attempt 1)"};
                                          }});
  ASSERT_TRUE(server) << support::error_chain(server.error());
  const std::string address = (*server)->address();
  EXPECT_THAT(address, StartsWith("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0") << "the port the kernel chose";

  const auto get = http_request(address, "GET", "/metrics");
  ASSERT_TRUE(get);
  EXPECT_THAT(*get, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*get, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_EQ(http_body(*get), "scree_files_loaded_total 1\n");
  const auto head = http_request(address, "HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(http_body(*head), "");
  const auto other = http_request(address, "GET", "/");
  ASSERT_TRUE(other);
  EXPECT_THAT(*other, StartsWith("HTTP/1.1 404"));
  const auto post = http_request(address, "POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_THAT(*post, StartsWith("HTTP/1.1 405"));
  // Only the GET and HEAD of /metrics render the page; the 404 and the 405 never call the
  // callback.
  EXPECT_EQ(renders, 2);

  // Alive while it answers; ready or 503 with the reason.
  struct Probe {
    const char* method;
    const char* path;
    bool ready;
    std::string status_line;
    std::string body;
  };
  const std::vector<Probe> probes = {
      {"GET", "/healthz", true, "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"GET", "/healthz", false, "HTTP/1.1 200 OK\r\n", "ok\n"},
      {"GET", "/ready", true, "HTTP/1.1 200 OK\r\n", "ready\n"},
      {"GET", "/ready", false, "HTTP/1.1 503 Service Unavailable\r\n", "paused: x (attempt 1)\n"},
      {"HEAD", "/ready", false, "HTTP/1.1 503 Service Unavailable\r\n", ""},
      {"POST", "/ready", true, "HTTP/1.1 405 Method Not Allowed\r\n", "Only GET and HEAD\n"},
      {"GET", "/ready/", true, "HTTP/1.1 404 Not Found\r\n", "Not found\n"},
  };
  // /healthz answers 200 whatever the readiness, while /ready returns 503 with the reason when not
  // ready.
  for (const Probe& probe : probes) {
    ready = probe.ready;
    const auto answer = http_request(address, probe.method, probe.path);
    ASSERT_TRUE(answer) << probe.method << " " << probe.path;
    EXPECT_THAT(*answer, StartsWith(probe.status_line)) << probe.method << " " << probe.path << " " << probe.ready;
    EXPECT_EQ(http_body(*answer), probe.body) << probe.method << " " << probe.path << " " << probe.ready;
  }

  // The port is taken now: a second server on it says where and why it cannot listen.
  const auto second = MetricsServer::start(
      address, MetricsServer::Pages{[] { return std::string(); }, [] { return MetricsServer::Readiness{}; }});
  // The first server still holds the port, so binding again fails with EADDRINUSE, shown as os
  // error 98.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::kMetricsServe);
  EXPECT_EQ(support::error_chain(second.error()),
            "Unable to serve metrics on \"" + address + "\"\nCaused by:\n  -> Address already in use (os error 98)");

  // Stopped, it no longer answers.
  server->reset();
  // Resetting the server stops it, so the connection now fails instead of returning a response.
  EXPECT_FALSE(http_request(address, "GET", "/metrics"));
}

}  // namespace
}  // namespace scree
