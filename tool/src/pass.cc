#include "tool/src/pass.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tarn/columns.h"
#include "tool/src/claimed_file.h"
#include "tool/src/failure_class.h"
#include "tool/src/ignored_names.h"
#include "tool/src/load_history.h"
#include "tool/src/marl_client.h"
#include "tool/src/process_csv.h"
#include "tool/src/requests.h"
#include "tool/src/settle.h"
#include "tool/src/swap_retention.h"
#include "tool/src/unmoved_files.h"
#include "tool/src/waiting_files.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

constexpr const char* kCreateSequence = "CREATE sequence IF NOT EXISTS seq_metric_chunk START WITH 1";
constexpr const char* kSynchronousCommit = "SELECT current_setting('synchronous_commit')";
constexpr const char* kCommitDurably = "SET synchronous_commit = on";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryListing = std::unique_ptr<DIR, DirCloser>;

Error examine_error(const std::string& directory, int code) {
  return Error::directory_examine(support::share(support::SystemError(code)), directory);
}

tl::expected<DirectoryListing, Error> open_listing(const std::string& directory) {
  // A C string would cut the path short at a NUL byte and list another directory.
  if (directory.find('\0') != std::string::npos) {
    return tl::unexpected(
        Error::directory_examine(support::share(support::TextError("path contains a NUL byte")), directory));
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return tl::unexpected(examine_error(directory, errno));
  return DirectoryListing(dir);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += support::quote(name);
  }
  return text;
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// Every entry but "." and "..", in ascending byte order of the names (which for the entries
// of one directory is the order of their full paths). std::string compares chars as unsigned.
tl::expected<std::vector<Entry>, Error> read_entries(DIR* dir, const std::string& directory) {
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return tl::unexpected(examine_error(directory, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), entry->d_type});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Whether the entry is a regular file, from the directory entry or else from the entry itself
// (a symbolic link is not followed). nullopt when the entry vanished in the meantime: a file
// that a load of this pass has moved away may still be listed, and is passed over.
tl::expected<std::optional<bool>, Error> is_regular_entry(const Entry& entry, const std::filesystem::path& path,
                                                          const std::string& directory) {
  if (entry.type != DT_UNKNOWN) return std::optional<bool>(entry.type == DT_REG);
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<bool>();
    return tl::unexpected(examine_error(directory, errno));
  }
  return std::optional<bool>(S_ISREG(info.st_mode));
}

// The file at `path` claimed for its load, or none when there is nothing there to load: what
// is not a regular file is passed over with a warning (a symbolic link is never followed), a
// name that is gone silently, and a file that cannot be opened stays with a warning.
std::optional<ClaimedFile> claim_file(const std::filesystem::path& path, const std::string& name) {
  auto claimed = ClaimedFile::claim(path);
  if (claimed) return std::move(*claimed);
  switch (claimed.error().why) {
    case ClaimedFile::Refused::Why::kNotAFile:
      if (!destination_folder_name(name)) {
        support::log::warn(kTarget, "{} is not a file, skipping", support::quote(path.string()));
      }
      break;
    case ClaimedFile::Refused::Why::kGone: break;
    case ClaimedFile::Refused::Why::kUnopenable:
      support::log::warn(kTarget, "Unable to open {}: {}; it stays in the folder", support::quote(path.string()),
                         support::SystemError(claimed.error().system_error).message());
      break;
  }
  return std::nullopt;
}

// A failed set-up step ends the pass: with the connection gone, as a pass that cannot reach
// the server, after another fault outside the statement (failure_class.h) as RetryLater (both
// retried), else with the step's own error (which ends the process).
tl::unexpected<Error> set_up_failed(const MarlClient& client, Error error) {
  const std::optional<RetryCause> cause = retry_cause(error, client.connected());
  if (!cause) return tl::unexpected(std::move(error));
  if (*cause == RetryCause::kConnection) {
    return tl::unexpected(Error::server_unreachable(support::share(std::move(error))));
  }
  return tl::unexpected(Error::retry_later(*cause, support::share(std::move(error))));
}

// The pass after its connection is open; the connection is closed by the caller's scope.
tl::expected<void, Error> pass(MarlClient& client, const config::Config& config, const std::vector<std::string>& names,
                               const std::filesystem::path& swap_folder, const std::filesystem::path& error_folder) {
  if (auto done = client.execute(kCreateSequence); !done) return set_up_failed(client, std::move(done.error()));

  const tarn::TupleDescription columns = config.tarn.table.fields;
  auto create_archive = archive_statement(columns);
  if (!create_archive) return tl::unexpected(std::move(create_archive.error()));
  if (auto done = client.execute(*create_archive); !done) return set_up_failed(client, std::move(done.error()));
  if (auto done = history::create(client); !done) return set_up_failed(client, std::move(done.error()));
  // With the folder's lock held, a load of this folder still marked loading is one this
  // process lost with its connection (or one a killed process left): its table goes now.
  if (auto dropped = history::drop_abandoned(client, history::folder_name(config.csv_directory)); !dropped) {
    return set_up_failed(client, std::move(dropped.error()));
  }
  swap_retention().maybe_sweep(swap_folder, config.swap_retention);
  // Files judged by an earlier pass that could not move them go first: no other file is loaded
  // while the folders do not take files.
  if (auto moved = unmoved_files().retry(); !moved) return moved;

  const std::string& directory = config.csv_directory;
  auto listing = open_listing(directory);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  struct timespec clock;
  ::clock_gettime(CLOCK_REALTIME, &clock);
  support::log::debug(kTarget, "Pass over {} with the named files [{}]", support::quote(directory), quoted_list(names));

  for (const std::string& name : names) {
    if (ignored_name(name, config.ignore_patterns)) continue;
    const std::filesystem::path path = std::filesystem::path(directory) / name;
    if (requests::pending()) return {};  // a stop or reload waits: no further file
    const std::optional<ClaimedFile> file = claim_file(path, name);
    if (!file) continue;
    if (auto done = process_csv(*file, columns, client, config, error_folder, swap_folder); !done) return done;
  }

  auto entries = read_entries(listing->get(), directory);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  for (const Entry& entry : *entries) {
    if (ignored_name(entry.name, config.ignore_patterns)) continue;
    const std::filesystem::path path = std::filesystem::path(directory) / entry.name;
    auto regular = is_regular_entry(entry, path, directory);
    if (!regular) return tl::unexpected(std::move(regular.error()));
    if (!regular->has_value()) continue;
    if (!**regular) {
      if (!destination_folder_name(entry.name)) {
        support::log::warn(kTarget, "{} is not a file, skipping", support::quote(path.string()));
      }
      continue;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (!due_for_scan(clock, info.st_mtim, config.max_rotation_age)) {
      waiting_files().note(path.string(), entry.name, info, WaitReason::kTooYoung, config.max_rotation_age,
                           config.settle_time, std::max<int64_t>(0, clock.tv_sec - info.st_mtim.tv_sec));
      continue;
    }
    // A file closed after writing that has not settled yet may still grow: its event names it.
    if (settling_files().holds(entry.name)) {
      waiting_files().note(path.string(), entry.name, info, WaitReason::kSettling, config.max_rotation_age,
                           config.settle_time, 0);
      continue;
    }
    if (requests::pending()) return {};  // a stop or reload waits: no further file
    const std::optional<ClaimedFile> file = claim_file(path, entry.name);
    if (!file) continue;
    if (auto done = process_csv(*file, columns, client, config, error_folder, swap_folder); !done) return done;
  }
  waiting_files().end_scan();
  return {};
}

}  // namespace

tl::expected<void, Error> run(const config::Config& config, const std::vector<std::string>& names,
                              const std::filesystem::path& swap_folder, const std::filesystem::path& error_folder) {
  auto client = MarlClient::connect(config.marl_connection);
  if (!client) return tl::unexpected(Error::server_unreachable(support::share(std::move(client.error()))));
  if (auto durable = require_durable_commits(*client); !durable)
    return set_up_failed(*client, std::move(durable.error()));
  return pass(*client, config, names, swap_folder, error_folder);
}

tl::expected<void, Error> require_durable_commits(MarlClient& client) {
  auto row = client.query_one(kSynchronousCommit);
  if (!row) return tl::unexpected(std::move(row.error()));
  auto setting = row->try_get<std::string>(0);
  if (!setting) return tl::unexpected(std::move(setting.error()));
  if (*setting != "off") return {};
  if (auto set = client.execute(kCommitDurably); !set) return tl::unexpected(std::move(set.error()));
  return {};
}

tl::expected<std::string, Error> archive_statement(const tarn::TupleDescription& columns) {
  auto definition = table_definition("", columns);
  if (!definition) return tl::unexpected(std::move(definition.error()));
  support::log::debug(kTarget, "SQL to create the archive:\n{}", support::quote(*definition));
  auto column_part = archive_column_part(*definition);
  if (!column_part) return tl::unexpected(std::move(column_part.error()));
  return "CREATE TABLE IF NOT EXISTS metric_archive" + *column_part + " PARTITION BY RANGE (instance_id, metric_dt)";
}

tl::expected<std::string, Error> archive_column_part(std::string_view definition) {
  const size_t open = definition.find('(');
  if (open == std::string_view::npos) return tl::unexpected(Error::archive_sql_parse('('));
  const size_t close = definition.rfind(')');
  if (close == std::string_view::npos || close < open) return tl::unexpected(Error::archive_sql_parse(')'));
  return std::string(definition.substr(open, close - open + 1));
}

bool due_for_scan(const struct timespec& clock, const struct timespec& modified, uint32_t max_rotation_age) {
  if (modified.tv_sec > clock.tv_sec || (modified.tv_sec == clock.tv_sec && modified.tv_nsec > clock.tv_nsec)) {
    return false;
  }
  int64_t age;
  // Only a time some 292 billion years back overflows; that file is old enough.
  if (__builtin_sub_overflow(static_cast<int64_t>(clock.tv_sec), static_cast<int64_t>(modified.tv_sec), &age)) {
    return true;
  }
  if (clock.tv_nsec < modified.tv_nsec) --age;  // a started second does not count
  return age >= static_cast<int64_t>(max_rotation_age) * 60;
}

}  // namespace scree
