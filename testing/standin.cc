/*
 * Drives marl-standin.sh to start, stop, crash and copy throwaway PostgreSQL clusters, and queries
 * them through libpq. Each script call gets the object's environment words and its temporary
 * folder. Start and standby creation parse the script's output for the connection string and the
 * data directory. Every query opens a fresh connection, so calls keep working across stop and
 * start. The shared cluster lives in a file-local pointer that an atexit handler deletes.
 */
#include "testing/standin.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace scree_testing {
namespace {

// Returns everything the command printed; status gets pclose's wait status, or -1 when popen
// failed, so callers treat any nonzero value as failure.
std::string run_capture(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  status = pclose(pipe);
  return output;
}

Standin* g_shared = nullptr;

void stop_shared() {
  delete g_shared;
  g_shared = nullptr;
}

}  // namespace

std::string source_path(const std::string& relative) { return std::string(SCREE_SOURCE_DIR) + "/" + relative; }

// The environment always starts with MARL_STANDIN_VERIFY=on; with wal_level "minimal" and fsync
// set it becomes "MARL_STANDIN_VERIFY=on MARL_STANDIN_WAL_LEVEL=minimal MARL_STANDIN_FSYNC=on".
Standin::Standin(const Options& options) : environment_("MARL_STANDIN_VERIFY=on") {
  if (!options.wal_level.empty()) environment_ += " MARL_STANDIN_WAL_LEVEL=" + options.wal_level;
  if (options.fsync) environment_ += " MARL_STANDIN_FSYNC=on";
  start();
}

// A standby has no environment words and does not go through start(); the script gets "standby",
// then the primary's folder, then this object's own folder.
Standin::Standin(StandbyTag, Standin& primary) : primary_(&primary) {
  read_connection(script("standby", primary.folder()));
  running_ = true;
}

std::unique_ptr<Standin> Standin::standby_of(Standin& primary) {
  return std::unique_ptr<Standin>(new Standin(StandbyTag{}, primary));
}

Standin::~Standin() { stop(); }

Standin& Standin::shared() {
  if (g_shared == nullptr) {
    g_shared = new Standin();
    // Registered only with the first creation, so the process exit stops the shared cluster even
    // though no test deletes it.
    std::atexit(stop_shared);
  }
  return *g_shared;
}

std::string Standin::script(const std::string& command, const std::string& arguments) {
  int status = 0;
  // The command line is the environment words, the script, the command, its arguments, then this
  // object's folder; 2>&1 captures the script's errors into the output printed on failure.
  const std::string output = run_capture(environment_ + " " + source_path("standin/marl-standin.sh") + " " + command +
                                             " " + arguments + " " + dir_.path() + " 2>&1",
                                         status);
  if (status != 0) {
    std::fprintf(stderr, "marl-standin.sh %s failed:\n%s\n", command.c_str(), output.c_str());
    std::abort();
  }
  return output;
}

void Standin::read_connection(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // A later line with the same prefix overwrites an earlier one; 12 and 6 are the lengths of the
    // prefixes.
    if (line.rfind("connection: ", 0) == 0) conninfo_ = line.substr(12);
    if (line.rfind("data: ", 0) == 0) data_dir_ = line.substr(6);
  }
}

void Standin::start() {
  // A standby's folder already holds its copy; "start" restarts it as a standby.
  read_connection(script("start"));
  running_ = true;
}

void Standin::stop() {
  // running_ makes a second stop a no-op, so the destructor runs no script after an explicit stop
  // or crash.
  if (!running_) return;
  script("stop");
  running_ = false;
}

void Standin::crash() {
  if (!running_) return;
  script("crash");
  running_ = false;
}

bool Standin::wait_for_replay(std::chrono::milliseconds deadline) {
  if (primary_ == nullptr) {
    ADD_FAILURE() << "wait_for_replay on a cluster that is no standby";
    return false;
  }
  // The primary's insert position is read once, so WAL written after the call begins is not waited
  // for. The do-while polls every 20 ms and checks at least once, even with a zero deadline.
  const std::string target = primary_->value("SELECT pg_current_wal_insert_lsn()");
  const auto until = std::chrono::steady_clock::now() + deadline;
  do {
    if (value("SELECT pg_last_wal_replay_lsn() >= '" + target + "'::pg_lsn") == "t") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

namespace {

struct Connection {
  explicit Connection(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
  ~Connection() { PQfinish(conn); }
  PGconn* conn;
};

std::string with_db(const std::string& conninfo, const std::string& dbname) { return conninfo + " dbname=" + dbname; }

}  // namespace

std::vector<SqlRow> Standin::query(const std::string& sql, const std::string& dbname) {
  std::vector<SqlRow> rows;
  Connection c(with_db(conninfo_, dbname));
  if (PQstatus(c.conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(c.conn);
    return rows;
  }
  // PQclear frees the result on every return path, as Connection's destructor closes the
  // connection.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(c.conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << "\n" << PQresultErrorMessage(result.get());
    return rows;
  }
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    SqlRow row;
    for (int f = 0; f < PQnfields(result.get()); ++f) {
      if (PQgetisnull(result.get(), r, f))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(result.get(), r, f), PQgetlength(result.get(), r, f)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Standin::value(const std::string& sql, const std::string& dbname) {
  const auto rows = query(sql, dbname);
  // NULL, no row and an empty text all come back as "".
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

std::string Standin::try_exec(const std::string& sql, const std::string& dbname) {
  Connection c(with_db(conninfo_, dbname));
  // Unlike query, a failed connection returns libpq's message instead of failing the test.
  if (PQstatus(c.conn) != CONNECTION_OK) return PQerrorMessage(c.conn);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(c.conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return PQresultErrorMessage(result.get());
  return "";
}

}  // namespace scree_testing
