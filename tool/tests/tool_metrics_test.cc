// The metrics endpoint without a server: the counters, the page (checked by Prometheus's own
// promtool), the listen address and the HTTP server over loopback.
#include "tool/src/metrics_server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "testing/http_get.h"
#include "testing/temp_dir.h"
#include "tool/src/config.h"
#include "tool/src/load_metrics.h"
#include "tool/src/metrics_text.h"

namespace scree {
namespace {

using scree_testing::http_body;
using scree_testing::http_request;
using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPromtool = "/usr/bin/promtool";

// promtool's verdict on a page: its exit status and what it printed.
struct Verdict {
  int status = -1;
  std::string output;
};
Verdict promtool_check(const std::string& page) {
  TempDir dir;
  write_file(dir.file("page.txt"), page);
  const std::string command =
      std::string(kPromtool) + " check metrics < " + dir.file("page.txt") + " > " + dir.file("out.txt") + " 2>&1";
  const int raw = std::system(command.c_str());
  return Verdict{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, scree_testing::read_file(dir.file("out.txt"))};
}

LoadMetrics::Snapshot busy_state() {
  LoadMetrics metrics;
  metrics.loaded("a.csv", 40, 1234, 0.05);
  metrics.loaded("b.csv", 25, 800, 0.1);  // on a bound: counted in that bucket
  metrics.loaded("c.csv", 1000000, 300000000, 7200);
  metrics.failed();
  metrics.skipped();
  metrics.skipped();
  metrics.paused(RetryCause::kConnection);
  metrics.paused(RetryCause::kNoSpace);
  metrics.paused(RetryCause::kNoSpace);
  return metrics.snapshot();
}

TEST(LoadMetrics, CountsOutcomesAndTellsTheListener) {
  LoadMetrics metrics;
  std::vector<uint64_t> seen;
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
  EXPECT_GT(*state.last_success, 1.7e9);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
}

TEST(MetricsPage, HistogramBucketsAreCumulativeWithLoadsOnABoundInThatBucket) {
  const std::string page = render_metrics(busy_state(), 7, BuildInfo{"1.5.3", "abc"});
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
  EXPECT_THAT(page, HasSubstr("scree_build_info{version=\"1.5.3\",commit=\"abc\"} 1\n"));
  // Every cause has its sample, zero until a pause for it.
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"connection\"} 1\n"
                              "scree_retries_total{cause=\"server_resources\"} 0\n"));
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"no_space\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("scree_retries_total{cause=\"move\"} 0\n"));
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
  const std::vector<Case> cases = {
      {"before the first load", render_metrics(LoadMetrics::Snapshot{}, 0, BuildInfo{"1.5.3", "0123abcd"})},
      {"after loads", render_metrics(busy_state(), 12, BuildInfo{"1.5.3", "0123abcd"})},
      {"folder unreadable", render_metrics(busy_state(), std::nullopt, BuildInfo{"1.5.3", "0123abcd"})},
      {"escaped labels", render_metrics(busy_state(), 1, BuildInfo{"1.5.3 \"dev\"\\", "line\nfeed"})},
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

TEST(MetricsPage, WaitingFilesAreTheRegularFilesOfTheFolderThatAPassLoads) {
  TempDir dir;
  write_file(dir.file("a.csv"), "x");
  write_file(dir.file("b.csv"), "x");
  write_file(dir.file("b.csv.part"), "x");
  write_file(dir.file(".hidden"), "x");
  ASSERT_EQ(::mkdir(dir.file("scree_swap").c_str(), 0755), 0);
  write_file(dir.file("scree_swap/done.csv"), "x");
  ASSERT_EQ(::symlink(dir.file("a.csv").c_str(), dir.file("link.csv").c_str()), 0);
  EXPECT_EQ(count_waiting_files(dir.path(), {"*.part"}), 2u);
  EXPECT_EQ(count_waiting_files(dir.path(), {}), 3u);
  EXPECT_EQ(count_waiting_files(dir.file("missing"), {}), std::nullopt);
}

TEST(ListenAddress, NumericAddressAndPort) {
  struct Case {
    std::string text;
    std::string expected;  // describe() of the result, or the error
  };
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
  const auto wrong = config::parse_yaml_config(base + "metrics_listen: 'localhost:80'\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "invalid value: string \"localhost:80\", `localhost` is not an IPv4 address (IPv6 addresses go in "
            "brackets) at line 4 column 17");
}

TEST(MetricsServer, ServesThePageOnGetAndHeadOnly) {
  int renders = 0;
  auto server = MetricsServer::start("127.0.0.1:0", [&] {
    ++renders;
    return std::string("scree_files_loaded_total 1\n");
  });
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
  EXPECT_EQ(renders, 2);

  // The port is taken now: a second server on it says where and why it cannot listen.
  const auto second = MetricsServer::start(address, [] { return std::string(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::kMetricsServe);
  EXPECT_EQ(support::error_chain(second.error()),
            "Unable to serve metrics on \"" + address + "\"\nCaused by:\n  -> Address already in use (os error 98)");

  // Stopped, it no longer answers.
  server->reset();
  EXPECT_FALSE(http_request(address, "GET", "/metrics"));
}

}  // namespace
}  // namespace scree
