#include "tool/src/startup_checks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/load.h"
#include "tool/src/watch.h"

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
  if (fd < 0)
    return tl::unexpected(fmt::format("{} cannot be opened ({})", support::quote(path), std::strerror(errno)));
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

// Refuses unless scree's user may create files in the directory at `path` (what `setting`
// names): write and search permission for the effective user, on a file system mounted for
// writing. A load that could not write there would fail every file; the folders would strand
// them. With `missing_ok` a directory that does not exist passes (made later, or reported by
// the step that needs it).
tl::expected<void, Error> check_writable(std::string_view setting, const std::string& path, bool missing_ok) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  const int error = errno;
  if (error == ENOENT && missing_ok) return {};
  return refuse("{} {}: expected a directory that {} can write into, found {} ({})", setting, support::quote(path),
                describe_user(::geteuid()), error == ENOENT ? "none" : "one it cannot write into",
                std::strerror(error));
}

// The directories of the database's tablespaces that loads write into: the database's own
// tablespace and the one default_tablespace names (new tables go there), each as the database's
// directory under the data directory (through the pg_tblspc link, so the link's target is what
// is checked). A directory the server has not made yet (a tablespace no table of the database
// uses) is checked through the nearest one above it that exists.
tl::expected<void, Error> check_tablespaces(const config::Config& config, MarlClient& client) {
  auto rows = client.query_all(
      "SELECT t.spcname::text, CASE WHEN t.spcname = 'pg_default' THEN 'base/' || d.oid ELSE 'pg_tblspc/' || t.oid "
      "|| '/PG_' || current_setting('server_version_num')::int / 10000 || '_' || "
      "(SELECT catalog_version_no FROM pg_control_system()) || '/' || d.oid END FROM pg_database d JOIN pg_tablespace "
      "t ON t.oid = d.dattablespace OR t.spcname = current_setting('default_tablespace') WHERE d.datname = "
      "current_database() ORDER BY t.oid");
  if (!rows) return tl::unexpected(std::move(rows.error()));
  for (const MarlRow& row : *rows) {
    auto name = row.try_get<std::string>(0);
    if (!name) return tl::unexpected(std::move(name.error()));
    auto relative = row.try_get<std::string>(1);
    if (!relative) return tl::unexpected(std::move(relative.error()));
    std::filesystem::path directory = std::filesystem::path(config.marl_data) / *relative;
    const std::filesystem::path top = std::filesystem::path(config.marl_data);
    while (directory != top && ::access(directory.c_str(), F_OK) != 0 && errno == ENOENT) {
      directory = directory.parent_path();
    }
    if (auto writable = check_writable("tablespace " + *name, directory.string(), false); !writable) return writable;
  }
  return {};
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

// Each pass creates tables and a sequence in the current schema, takes them over through the
// takeover function, attaches them to the archive (which only the archive's owner may do) and
// records them in the history. A role short of one of these would fail every file; refused here,
// before anything is written, instead. Objects that do not exist yet are made by scree itself,
// which then owns them.
tl::expected<void, Error> check_privileges(MarlClient& client) {
  auto row = client.query_one(
      "SELECT current_user::text, coalesce(current_schema()::text, ''), "
      "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)::text, "
      "has_function_privilege('marl_attach_tarn_data(regclass)', 'EXECUTE')::text, "
      "coalesce((SELECT pg_has_role(relowner, 'USAGE') FROM pg_class WHERE oid = to_regclass('metric_archive')), "
      "true)::text, "
      "coalesce(has_table_privilege(to_regclass('scree_load_history'), 'SELECT, INSERT, UPDATE'), true)::text, "
      "coalesce(has_sequence_privilege(to_regclass('seq_metric_chunk'), 'USAGE'), true)::text");
  if (!row) return tl::unexpected(std::move(row.error()));
  std::string values[7];
  for (int column = 0; column < 7; ++column) {
    auto value = row->try_get<std::string>(column);
    if (!value) return tl::unexpected(std::move(value.error()));
    values[column] = std::move(*value);
  }
  const std::string& role = values[0];
  if (values[1].empty()) {
    return refuse("search_path: expected a schema role {} can create the archive's tables in, found none that exists",
                  role);
  }
  if (values[2] != "true") {
    return refuse("schema {}: expected role {} to have the CREATE privilege on it, found none", values[1], role);
  }
  if (values[3] != "true") {
    return refuse("marl_attach_tarn_data(regclass): expected role {} to have the EXECUTE privilege on it, found none",
                  role);
  }
  if (values[4] != "true") {
    return refuse(
        "metric_archive: expected a table owned by role {} (or a role it is a member of), found another owner", role);
  }
  if (values[5] != "true") {
    return refuse("scree_load_history: expected role {} to have SELECT, INSERT and UPDATE on it, found less", role);
  }
  if (values[6] != "true") {
    return refuse("seq_metric_chunk: expected role {} to have the USAGE privilege on it, found none", role);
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
  if (auto writable = check_writable("marl_data", config.marl_data, false); !writable) return writable;
  // A missing folder is reported by the folder's lock, in its own words.
  const std::string folder = config.csv_directory.empty() ? "." : config.csv_directory;
  if (auto writable = check_writable("csv_directory", folder, true); !writable) return writable;
  const DestinationFolders destinations = destination_folders(config.csv_directory);
  if (auto writable = check_writable("scree_swap", destinations.swap.string(), true); !writable) return writable;
  if (auto writable = check_writable("scree_error", destinations.error.string(), true); !writable) return writable;
  return {};
}

tl::expected<void, Error> check_server(const config::Config& config, MarlClient& client) {
  if (auto same = check_data_directory(config, client); !same) return same;
  if (auto writable = check_tablespaces(config, client); !writable) return writable;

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
  auto takeover = text_of(client, "SELECT coalesce(to_regprocedure('marl_attach_tarn_data(regclass)')::text, '')");
  if (!takeover) return tl::unexpected(std::move(takeover.error()));
  if (takeover->empty()) {
    return refuse(
        "marl_attach_tarn_data(regclass): expected the server's takeover of directly written tables in the "
        "database, found no such function: install the package postgresql-15-marl-takeover and run CREATE "
        "EXTENSION marl_takeover in the database as a superuser");
  }
  return check_privileges(client);
}

}  // namespace scree
