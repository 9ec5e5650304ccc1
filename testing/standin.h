// The MARL stand-in for tests: a throwaway PostgreSQL cluster in a temporary folder, started
// through standin/marl-standin.sh and always stopped again, also when a test fails or the
// program exits early. Every cluster made here has marl.takeover_verify on, so that each test
// that takes a table over also checks it with amcheck.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "testing/temp_dir.h"

namespace scree_testing {

using SqlRow = std::vector<std::optional<std::string>>;

class Standin {
 public:
  // How a new cluster is set up.
  struct Options {
    std::string wal_level{};  // "" keeps the server's default (replica); "minimal", "logical"
    // fsync and synchronous_commit on, for tests whose point is what survives an immediate
    // stop: off, the server's writes reach the disk only when the kernel gets round to them.
    bool fsync = false;
  };

  // Creates and starts a cluster; aborts the program when that fails.
  Standin() : Standin(Options{}) {}
  explicit Standin(const Options& options);
  ~Standin();  // stops the cluster and removes its folder
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // One cluster shared by all tests of the program, started on first use and stopped at exit.
  static Standin& shared();

  // A streaming hot standby of `primary` (which must run and outlive it), copied with
  // pg_basebackup and started; read-only, with its own folder and socket.
  static std::unique_ptr<Standin> standby_of(Standin& primary);
  // On a standby: waits until it has replayed everything its primary had written when the
  // call began. False when the deadline passed first.
  bool wait_for_replay(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  const std::string& conninfo() const { return conninfo_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& folder() const { return dir_.path(); }

  // Runs a statement on a connection of its own; returns the rows in text form. Aborts the
  // test (gtest failure + empty result) when the server reports an error.
  std::vector<SqlRow> query(const std::string& sql, const std::string& dbname = "postgres");
  // The single value of a one-row, one-column result, "" for NULL or no row.
  std::string value(const std::string& sql, const std::string& dbname = "postgres");
  // Runs a statement and returns the server's error text, or "" when it succeeded.
  std::string try_exec(const std::string& sql, const std::string& dbname = "postgres");

  // Stops the server (for tests of what happens when it is down) and starts it again.
  void stop();
  void start();
  // Stops the server the way a crash would (immediate shutdown, nothing written back); the
  // next start() runs crash recovery.
  void crash();

 private:
  struct StandbyTag {};
  Standin(StandbyTag, Standin& primary);
  std::string script(const std::string& command, const std::string& arguments = "");
  void read_connection(const std::string& output);
  TempDir dir_{"sb"};
  std::string environment_;  // settings for marl-standin.sh, as VAR=value words
  Standin* primary_ = nullptr;
  std::string conninfo_;
  std::string data_dir_;
  bool running_ = false;
};

// Absolute path of a file in the source tree.
std::string source_path(const std::string& relative);

}  // namespace scree_testing
