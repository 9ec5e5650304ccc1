// One archive over two nodes: a coordinator whose metric_archive is partitioned by RANGE
// (instance_id) into one postgres_fdw foreign table per node, set up by the coordinator's
// script, and one scree per node with a `coordinator` section. Three clusters of their own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace {

using scree_testing::eventually;
using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::read_file;
using scree_testing::ScreeProcess;
using scree_testing::source_path;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDatabase = "metrics";
constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value\n";

std::string metrics_csv(int instance, int rows, int first_hour = 10) {
  std::string text = kHeader;
  for (int i = 0; i < rows; ++i) {
    const int s = first_hour * 3600 + i * 97;
    text += fmt::format("{},2024-01-31 {:02}:{:02}:{:02},m{},{}\n", instance, s / 3600, s / 60 % 60, s % 60, i % 3,
                        i % 4 == 3 ? std::string() : fmt::format("{}", i * 0.25));
  }
  return text;
}

// A node: its cluster, its watched folder and scree's configuration files for it.
struct Node {
  std::string name;
  std::unique_ptr<Standin> server;
  std::string folder;
  std::string conninfo() const { return server->conninfo() + " dbname=" + kDatabase; }
};

class Nodes : public ::testing::Test {
 protected:
  // The clusters and the coordinator's set-up are shared by the tests: they take minutes to
  // make, and no test changes them for the next.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    coordinator_ = new Standin();
    coordinator_->query(fmt::format("CREATE DATABASE {}", kDatabase));
    for (const char* name : {"node1", "node2"}) {
      Node node{name, std::make_unique<Standin>(), dir_->file(std::string(name) + "-in")};
      node.server->query(fmt::format("CREATE DATABASE {}", kDatabase));
      node.server->query(read_file(source_path("standin/marl_standin.sql")), kDatabase);
      ASSERT_EQ(::mkdir(node.folder.c_str(), 0755), 0);
      scree_testing::give_to_scree_user(node.folder);
      nodes_.push_back(std::move(node));
    }
    // Each node's archive first: one pass of a plain scree makes it, as a node set up before
    // the coordinator has it.
    for (Node& node : nodes_) {
      configure(node, std::nullopt);
      ScreeProcess scree({"load", "-c", config_path(node), "--once"});
      ASSERT_TRUE(scree.wait_for_exit());
      ASSERT_EQ(scree.status(), 0) << scree.err();
    }
    write_file(dir_->file("nodes.conf"),
               fmt::format("# two nodes\nnode1 1 100 host={} port=5432 dbname={}\n\n"
                           "node2 100 MAXVALUE host={} port=5432 dbname={} connect_timeout=3\n",
                           socket_of(nodes_[0]), kDatabase, socket_of(nodes_[1]), kDatabase));
    // Run twice: the second run finds everything in place.
    for (int run = 0; run < 2; ++run) {
      const std::string command =
          fmt::format("bash {} -d '{} dbname={}' -f {} > {} 2>&1", source_path("coordinator/setup_coordinator.sh"),
                      coordinator_->conninfo(), kDatabase, dir_->file("nodes.conf"), dir_->file("setup.out"));
      ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir_->file("setup.out"));
    }
    // One pass of each node's scree with its coordinator: the check passes, and the node's
    // identity view is made.
    for (Node& node : nodes_) {
      configure(node, node.name);
      ScreeProcess scree({"load", "-c", config_path(node), "--once"});
      ASSERT_TRUE(scree.wait_for_exit());
      ASSERT_EQ(scree.status(), 0) << scree.err();
    }
  }
  static void TearDownTestSuite() {
    nodes_.clear();
    delete coordinator_;
    delete dir_;
  }

  static std::string socket_of(const Node& node) {
    const std::string conninfo = node.server->conninfo();
    const size_t at = conninfo.find("host=") + 5;
    return conninfo.substr(at, conninfo.find(' ', at) - at);
  }
  static std::string config_path(const Node& node) { return dir_->file(node.name + ".yml"); }

  // The node's tool configuration, with a coordinator section naming `server` when given.
  static void configure(const Node& node, const std::optional<std::string>& server) {
    write_file(dir_->file(node.name + "-tarn.yml"), scree_testing::tarn_yaml({}));
    std::string text = fmt::format(
        "max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
        "marl_data: {}\nsettle_time: 0\n",
        node.folder, node.conninfo(), dir_->file(node.name + "-tarn.yml"), node.server->data_dir());
    if (server) {
      text += fmt::format("coordinator:\n  connection: '{} dbname={}'\n  server: {}\n", coordinator_->conninfo(),
                          kDatabase, *server);
    }
    write_file(config_path(node), text);
  }

  static std::string on_coordinator(const std::string& sql) { return coordinator_->value(sql, kDatabase); }

  static TempDir* dir_;
  static Standin* coordinator_;
  static std::vector<Node> nodes_;
};

TempDir* Nodes::dir_ = nullptr;
Standin* Nodes::coordinator_ = nullptr;
std::vector<Node> Nodes::nodes_;

// Files of both ranges through two scree processes: the coordinator's archive holds every row
// of them, a one-instance query reads one node, a per-hour aggregate runs on the nodes, and a
// file of the other node's instance is refused with nothing made. With a node down, a query
// pruned to the other answers and one over both fails at once.
TEST_F(Nodes, FilesOfBothRangesAreQueryableThroughTheCoordinator) {
  std::vector<std::unique_ptr<ScreeProcess>> screes;
  for (const Node& node : nodes_) {
    configure(node, node.name);
    screes.push_back(std::make_unique<ScreeProcess>(std::vector<std::string>{"load", "-c", config_path(node)}));
  }
  for (size_t i = 0; i < screes.size(); ++i) {
    ASSERT_TRUE(screes[i]->wait_for_err("[scree][INFO] Coordinator: this node is foreign server \"" + nodes_[i].name +
                                        "\" there and takes the instances FROM (\"" +
                                        (i == 0 ? "1\") TO (\"100\")" : "100\") TO (MAXVALUE)")))
        << screes[i]->err();
    ASSERT_TRUE(eventually([&] { return scree_testing::watching(screes[i]->pid()); })) << screes[i]->err();
  }
  // The chunk numbers node1 has drawn.
  const auto drawn = [&] {
    return std::stoi(nodes_[0].server->value(
        "SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM seq_metric_chunk", kDatabase));
  };
  const int drawn_before = drawn();

  // What the archive must hold: the good files, loaded with COPY into a table of the
  // coordinator's own.
  const std::vector<std::pair<int, std::string>> files = {{0, "a.csv"}, {0, "b.csv"}, {1, "c.csv"}, {1, "d.csv"}};
  const std::vector<std::string> contents = {metrics_csv(5, 40), metrics_csv(42, 30, 11), metrics_csv(150, 50),
                                             metrics_csv(1000, 25, 12)};
  on_coordinator("CREATE TABLE expected (LIKE metric_archive)");
  for (size_t i = 0; i < files.size(); ++i) {
    write_file(dir_->file("expected-" + files[i].second), contents[i]);
    on_coordinator(
        fmt::format("COPY expected FROM '{}' (FORMAT csv, HEADER)", dir_->file("expected-" + files[i].second)));
    write_file(nodes_[files[i].first].folder + "/" + files[i].second, contents[i]);
  }
  write_file(nodes_[0].folder + "/foreign.csv", metrics_csv(150, 5));
  ASSERT_TRUE(eventually([&] {
    return files_in(nodes_[0].folder + "/scree_swap").size() == 2 &&
           files_in(nodes_[1].folder + "/scree_swap").size() == 2 &&
           exists(nodes_[0].folder + "/scree_error/foreign.csv");
  })) << screes[0]->err()
      << screes[1]->err();

  // Every row once, through the coordinator.
  const auto digest = [](const std::string& table) {
    return on_coordinator("SELECT md5(string_agg(t::text, '|' ORDER BY t::text)) FROM " + table + " t");
  };
  EXPECT_EQ(digest("metric_archive"), digest("expected"));
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive"), "145");

  // The refused file names its instance, this node's range and the owner; nothing was made.
  EXPECT_THAT(screes[0]->err(),
              HasSubstr("[scree][ERROR] Failed csv validation: instance_id \"150\" lies outside this node's range on "
                        "the coordinator, FROM (\"1\") TO (\"100\") (foreign server \"node1\"): it belongs to node "
                        "\"node2\" (FROM (\"100\") TO (MAXVALUE)); the file must be loaded on that node"));
  EXPECT_EQ(drawn(), drawn_before + 2) << "a.csv and b.csv drew numbers, foreign.csv none";
  EXPECT_EQ(nodes_[0].server->value("SELECT count(*) FROM metric_archive WHERE instance_id = 150", kDatabase), "0");

  // One instance: one foreign scan, on its node, with the condition sent there.
  const auto plan = [&](const std::string& sql) {
    std::string text;
    for (const auto& row : coordinator_->query("EXPLAIN (VERBOSE, COSTS OFF) " + sql, kDatabase))
      text += row[0].value_or("") + "\n";
    return text;
  };
  const std::string one = plan("SELECT * FROM metric_archive WHERE instance_id = 42");
  EXPECT_EQ(scree_testing::occurrences(one, "Foreign Scan"), 1u) << one;
  EXPECT_THAT(one, HasSubstr("metric_archive_node1")) << one;
  EXPECT_THAT(one, Not(HasSubstr("metric_archive_node2"))) << one;
  EXPECT_THAT(one, HasSubstr("WHERE ((instance_id = 42))")) << one;
  // An hourly aggregate over both nodes: each node groups its own rows.
  const std::string hourly = plan(
      "SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01'), avg(metric_value) FROM metric_archive "
      "GROUP BY 1, 2");
  EXPECT_EQ(scree_testing::occurrences(hourly, "GROUP BY"), 2u) << hourly;
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM (SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') "
                           "FROM metric_archive GROUP BY 1, 2) g"),
            on_coordinator("SELECT count(*) FROM (SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') "
                           "FROM expected GROUP BY 1, 2) g"));

  // node2 down: a query pruned to node1 answers, one over both fails within connect_timeout.
  for (auto& scree : screes) {
    ::kill(scree->pid(), SIGTERM);
    ASSERT_TRUE(scree->wait_for_exit());
  }
  nodes_[1].server->stop();
  EXPECT_EQ(on_coordinator("SELECT count(*) FROM metric_archive WHERE instance_id = 42"), "30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(coordinator_->try_exec("SELECT count(*) FROM metric_archive", kDatabase),
              HasSubstr("could not connect to server \"node2\""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  nodes_[1].server->start();
}

// A node whose configuration names the other node's foreign server, and a coordinator without
// this node's partition, are refused at start-up (status 78) and by `scree check`.
TEST_F(Nodes, AForeignServerThatDoesNotReachThisNodeIsRefused) {
  const Node& node = nodes_[0];
  struct Case {
    std::string server;
    std::string refusal;
  };
  const std::string identifier = node.server->value("SELECT system_identifier FROM pg_control_system()");
  const std::string other = nodes_[1].server->value("SELECT system_identifier FROM pg_control_system()");
  const std::vector<Case> cases = {
      {"node2",
       "Refusing to start: foreign server \"node2\" on the coordinator: expected it to reach this node "
       "(system identifier " +
           identifier + "), found it reaching system identifier " + other},
      {"node3",
       "Refusing to start: coordinator.server \"node3\": expected a foreign server of that name on the "
       "coordinator, found none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    configure(node, c.server);
    for (const char* command : {"load", "check"}) {
      ScreeProcess scree({command, "-c", config_path(node)});
      ASSERT_TRUE(scree.wait_for_exit());
      EXPECT_EQ(scree.status(), 78) << command << "\n" << scree.err();
      EXPECT_THAT(scree.err(), HasSubstr(c.refusal)) << command;
    }
  }
}

}  // namespace
