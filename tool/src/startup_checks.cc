#include "tool/src/startup_checks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/load.h"

namespace scree {
namespace {

template <class... Args>
tl::unexpected<Error> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error::startup_check(fmt::format(format, std::forward<Args>(args)...)));
}

// "uid 104 (postgres)", or the bare number for a user without a name.
std::string describe_user(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) return fmt::format("uid {}", uid);
  return fmt::format("uid {} ({})", uid, entry->pw_name);
}

// A query whose one row holds one text value.
tl::expected<std::string, Error> text_of(MarlClient& client, const std::string& statement) {
  auto row = client.query_one(statement);
  if (!row) return tl::unexpected(std::move(row.error()));
  return row->try_get<std::string>(0);
}

// The system identifier a cluster's control file starts with (ControlFileData, little-endian
// on every platform scree runs on), as the server's bigint shows it.
tl::expected<int64_t, std::string> control_file_identifier(const std::string& data_dir) {
  const std::string path = data_dir + "/global/pg_control";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fmt::format("{} cannot be opened ({})", support::quote(path), std::strerror(errno)));
  uint64_t identifier = 0;
  const ssize_t got = ::read(fd, &identifier, sizeof identifier);
  const int error = errno;
  ::close(fd);
  if (got < 0) return tl::unexpected(fmt::format("{} cannot be read ({})", support::quote(path), std::strerror(error)));
  if (got != sizeof identifier) return tl::unexpected(fmt::format("{} is cut short", support::quote(path)));
  return static_cast<int64_t>(identifier);
}

// The start time (seconds since 1970) the server running on a data directory wrote into the
// third line of its postmaster.pid; nullopt when no server runs there (no such file).
tl::expected<std::optional<int64_t>, std::string> running_server_start(const std::string& data_dir) {
  const std::string path = data_dir + "/postmaster.pid";
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<int64_t>();
    return tl::unexpected(fmt::format("{} cannot be read ({})", support::quote(path), std::strerror(errno)));
  }
  std::string line;
  for (int n = 0; n < 3; ++n) {
    if (!std::getline(in, line)) return std::optional<int64_t>();
  }
  char* end = nullptr;
  const long long seconds = std::strtoll(line.c_str(), &end, 10);
  if (end == line.c_str()) return tl::unexpected(fmt::format("{} has no start time", support::quote(path)));
  return std::optional<int64_t>(seconds);
}

tl::expected<void, Error> check_data_directory(const config::Config& config, MarlClient& client) {
  const std::string& data_dir = config.marl_data;
  auto server_identifier = client.query_one("SELECT system_identifier FROM pg_control_system()");
  if (!server_identifier) return tl::unexpected(std::move(server_identifier.error()));
  auto identifier = server_identifier->try_get<int64_t>(0);
  if (!identifier) return tl::unexpected(std::move(identifier.error()));
  auto own = control_file_identifier(data_dir);
  if (!own) {
    return refuse("marl_data {}: expected the data directory of the connected server, found no cluster: {}",
                  support::quote(data_dir), own.error());
  }
  if (*own != *identifier) {
    return refuse(
        "marl_data {}: expected the data directory of the connected server (system identifier {}), found another "
        "cluster's (system identifier {})",
        support::quote(data_dir), *identifier, *own);
  }
  // A copy of the cluster (a base backup, a standby, a cloned disk) has the same identifier;
  // what tells them apart is the server that runs on each.
  auto server_start = client.query_one("SELECT extract(epoch FROM pg_postmaster_start_time())::bigint");
  if (!server_start) return tl::unexpected(std::move(server_start.error()));
  auto started = server_start->try_get<int64_t>(0);
  if (!started) return tl::unexpected(std::move(started.error()));
  auto running = running_server_start(data_dir);
  if (!running) {
    return refuse("marl_data {}: expected the data directory of the connected server, found {}",
                  support::quote(data_dir), running.error());
  }
  if (!*running) {
    return refuse(
        "marl_data {}: expected the data directory of the connected server, found a copy of its cluster on which "
        "no server runs",
        support::quote(data_dir));
  }
  // The server stamps its lock file and its start time from two clock readings a moment apart.
  if (std::llabs(**running - *started) > 1) {
    return refuse(
        "marl_data {}: expected the data directory of the connected server (started at {} seconds since 1970), "
        "found a copy of its cluster run by another server (started at {})",
        support::quote(data_dir), *started, **running);
  }
  return {};
}

}  // namespace

tl::expected<void, Error> check_local(const config::Config& config) {
  const tarn::config::OutputConfig& output = config.tarn.output;
  if (!output.lob_columns.empty() || output.lob_oid) {
    const char* setting = !output.lob_columns.empty() ? "lob_columns" : "lob_oid";
    return refuse(
        "output.{}: expected no large-object settings (scree loads into a running server, whose pg_largeobject it "
        "must not write), found {} set",
        setting, setting);
  }
  const uid_t uid = ::geteuid();
  if (uid == 0) {
    return refuse("user: expected the owner of marl_data {} and not root, as for the server's own tools; found root",
                  support::quote(config.marl_data));
  }
  struct stat info;
  if (::stat(config.marl_data.c_str(), &info) != 0) {
    return refuse("marl_data {}: expected the server's data directory, found none ({})",
                  support::quote(config.marl_data), std::strerror(errno));
  }
  if (info.st_uid != uid) {
    return refuse("user: expected the owner of marl_data {}, {}; found {}", support::quote(config.marl_data),
                  describe_user(info.st_uid), describe_user(uid));
  }
  return {};
}

tl::expected<void, Error> check_server(const config::Config& config, MarlClient& client) {
  if (auto same = check_data_directory(config, client); !same) return same;

  auto block_size = text_of(client, "SELECT current_setting('block_size')");
  if (!block_size) return tl::unexpected(std::move(block_size.error()));
  if (*block_size != std::to_string(tarn::kPageSize)) {
    return refuse("block_size: expected {} bytes, the size of the pages scree writes; found {} on the server",
                  tarn::kPageSize, *block_size);
  }
  // pg_settings gives the segment size in blocks, the unit of output.segment_size.
  auto segment_size = text_of(client, "SELECT setting FROM pg_settings WHERE name = 'segment_size'");
  if (!segment_size) return tl::unexpected(std::move(segment_size.error()));
  if (*segment_size != std::to_string(config.tarn.output.segment_size)) {
    return refuse("output.segment_size: expected {} pages, the server's segment size; found {}", *segment_size,
                  config.tarn.output.segment_size);
  }
  auto checksums = text_of(client, "SELECT current_setting('data_checksums')");
  if (!checksums) return tl::unexpected(std::move(checksums.error()));
  const char* configured = config.tarn.general.checksum ? "on" : "off";
  if (*checksums != configured) {
    return refuse("general.checksum: expected {}, as the server's data_checksums; found {}", *checksums, configured);
  }
  auto takeover =
      text_of(client, "SELECT coalesce(to_regprocedure('marl_attach_tarn_data(regclass)')::text, '')");
  if (!takeover) return tl::unexpected(std::move(takeover.error()));
  if (takeover->empty()) {
    return refuse(
        "marl_attach_tarn_data(regclass): expected the server's takeover of directly written tables in the "
        "database, found no such function: install the package postgresql-15-marl-takeover and run CREATE "
        "EXTENSION marl_takeover in the database as a superuser");
  }
  return {};
}

}  // namespace scree
