// The MARL stand-in for tests: a throwaway PostgreSQL cluster in a temporary folder, started
// through standin/marl-standin.sh and always stopped again, also when a test fails or the
// program exits early.
#pragma once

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
  // Creates and starts a cluster; aborts the program when that fails.
  Standin();
  ~Standin();  // stops the cluster and removes its folder
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // One cluster shared by all tests of the program, started on first use and stopped at exit.
  static Standin& shared();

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

 private:
  std::string script(const std::string& command);
  TempDir dir_{"sb"};
  std::string conninfo_;
  std::string data_dir_;
  bool running_ = false;
};

// Absolute path of a file in the source tree.
std::string source_path(const std::string& relative);

}  // namespace scree_testing
