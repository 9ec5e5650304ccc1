#include "tool/src/process_csv.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tarn/delayed_messages.h"
#include "tarn/load.h"
#include "tarn/sql_generator.h"
#include "tarn/validate.h"
#include "tool/src/coordinator.h"
#include "tool/src/failure_class.h"
#include "tool/src/load_history.h"
#include "tool/src/load_metrics.h"
#include "tool/src/move_file.h"
#include "tool/src/unmoved_files.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

constexpr const char* kNextChunk = "SELECT nextval('seq_metric_chunk')";
constexpr const char* kRelationPath = "SELECT pg_relation_filepath($1::VARCHAR::REGCLASS)";
// The TOAST relation of a table, "" when it has none (pg_relation_filepath(0) is NULL).
constexpr const char* kToastPath =
    "SELECT coalesce(pg_relation_filepath(reltoastrelid), '') FROM pg_class WHERE oid = $1::VARCHAR::REGCLASS";
constexpr const char* kTakeOver = "select marl_attach_tarn_data($1::VARCHAR::REGCLASS)";
constexpr const char* kWalLevel = "SELECT current_setting('wal_level')";

// The archive's partition key: PARTITION BY RANGE (instance_id, metric_dt).
constexpr std::string_view kInstanceColumn = "instance_id";
constexpr std::string_view kTimeColumn = "metric_dt";

template <class T>
tl::unexpected<Error> fail(T&& error) {
  return tl::unexpected<Error>(std::forward<T>(error));
}

// Into the destination folder, never replacing a file there; both folders are synced, so that
// after a crash the file is in exactly one of them. A failed move is logged with the file's name
// and the system's cause, and returned; the file then stays where it is. A path that no longer
// names the claimed file is not moved (FileChanged).
tl::expected<void, Error> swap_away(const ClaimedFile& file, const std::filesystem::path& folder, bool faulty) {
  const std::filesystem::path& path = file.path();
  const std::string name = path.filename().string();
  if (faulty) {
    support::log::error(kTarget, "Trying to swap away a faulty file: `{}` to dir `{}`", support::quote(name),
                        support::quote(folder.string()));
  } else {
    support::log::debug(kTarget, "Trying to swap away a processed file: `{}` to dir `{}`", support::quote(name),
                        support::quote(folder.string()));
  }
  auto moved = move_without_replacing(path, folder, FileIdentity::of(file.seen()));
  if (!moved) {
    support::log::error(kTarget, "Failed to swap away file {}: {}", support::quote(name),
                        support::error_chain(moved.error()));
    return fail(std::move(moved.error()));
  }
  if (moved->target.filename() != path.filename()) {
    support::log::info(kTarget, "File {} moved as {}: its name is taken in {}", support::quote(name),
                       support::quote(moved->target.filename().string()), support::quote(folder.string()));
  }
  if (moved->unsynced) {
    support::log::error(kTarget, "File {} moved, but the move may not survive a crash: {}", support::quote(name),
                        support::error_chain(*moved->unsynced));
  }
  return {};
}

// swap_away for a file whose fate is decided: one that cannot be moved is remembered as it was
// claimed, so that later passes retry the move alone instead of reading it again, and the pass
// pauses as for any fault outside the file (RetryLater). A path that names another file by now
// (renamed over the claimed one) is left alone: its own event or the next scan names it.
tl::expected<void, Error> move_away(const ClaimedFile& file, const std::filesystem::path& folder, bool faulty) {
  auto moved = swap_away(file, folder, faulty);
  if (moved) return {};
  // A path that names another file by now, or none, has nothing of the claimed file left to
  // move, and the folders are not at fault.
  if (moved.error().kind() == Error::Kind::kFileChanged) return {};
  struct stat now;
  if (::lstat(file.path().c_str(), &now) != 0 && errno == ENOENT) return {};
  load_metrics().move_failed();
  unmoved_files().remember(file.path(), file.seen(), folder, faulty);
  return fail(move_failed(std::move(moved.error())));
}

// The file number of the new table's own TOAST relation, for a configuration that asks for TOAST
// at all (tarn.output.toast_oid, whose value plays no part): every file gets a table of its own,
// so a fixed TOAST file number could be right for one of them at most. None when the
// configuration does not ask for TOAST or the table has no TOAST relation.
tl::expected<std::optional<uint32_t>, Error> own_toast_relation(MarlClient& client, const std::string& table_name,
                                                                const std::filesystem::path& main_directory,
                                                                const tarn::config::OutputConfig& output) {
  if (!output.toast_oid) return std::nullopt;
  auto row = client.query_one(kToastPath, {table_name});
  if (!row) return fail(std::move(row.error()));
  auto path = row->try_get<std::string>(0);
  if (!path) return fail(std::move(path.error()));
  if (path->empty()) return std::nullopt;
  auto split = split_name_parent(*path);
  // The writers of one load share one directory.
  if (!split || split->parent != main_directory) return fail(Error::relation_path_invalid());
  auto oid = parse_oid(support::lossy_utf8(split->name));
  if (!oid) return fail(Error::oid_parse(std::move(oid.error())));
  return *oid;
}

// Whether the load may leave its files unsynced: true when the server's WAL carries a full
// image of every page the takeover adopts (wal_level replica or logical).
//
// Why that is safe. A file counts as loaded once its partition is attached, and the takeover
// commits in the ATTACH's transaction. Before it returns, the takeover reads every page of every
// fork of the table and its TOAST relation through the server's buffers (from the kernel's page
// cache, which holds the load's writes whether or not they reached the disk yet; a page the
// kernel lost after a failed write-back reads as zeros, and the takeover refuses such a page),
// puts a full image of each into the WAL, marks the buffers dirty, and flushes the WAL. From then on the pages are
// durable as if the server had written them itself: a crash before the next checkpoint replays the images (re-creating
// any file whose directory entry the crash lost), and that checkpoint writes the dirty buffers and syncs the files
// before recovery may start after the images. A crash before the commit leaves the table unattached and marked loading,
// and the next start drops it, files and all. Standbys and archives see only the WAL, so for them the sync never
// counted.
//
// With wal_level minimal the takeover writes no images: it syncs the files itself, but a
// write-back error the load's sync would have reported could then go unseen, so the load keeps
// its syncs there. So does it when the setting cannot be read as one of the three.
tl::expected<bool, Error> server_logs_every_page(MarlClient& client) {
  auto row = client.query_one(kWalLevel);
  if (!row) return fail(std::move(row.error()));
  auto level = row->try_get<std::string>(0);
  if (!level) return fail(std::move(level.error()));
  return *level == "replica" || *level == "logical";
}

// The partition key's columns in the configured list; none when metric_dt is no timestamp
// column (the archive cannot exist without both columns).
std::optional<tarn::KeyColumns> key_columns(const tarn::TupleDescription& columns) {
  std::optional<size_t> instance;
  std::optional<size_t> time;
  for (size_t i = 0; i < columns.columns.size(); ++i) {
    if (columns.columns[i].name == kInstanceColumn) instance = i;
    if (columns.columns[i].name == kTimeColumn && columns.columns[i].pg_type.kind == tarn::PgType::Kind::kTimestamp) {
      time = i;
    }
  }
  if (!instance || !time) return std::nullopt;
  return tarn::KeyColumns{*instance, *time};
}

// The key the validation pass found, once the identifier the instance reader takes (the
// ATTACH's and the CHECK constraint's) is known to be the same value: the rows are checked
// against the validated one, so the two must agree or the constraint would not hold.
tl::expected<tarn::KeyBounds, Error> validated_key(const std::string& instance_id,
                                                   const tarn::ValidationSummary& summary,
                                                   const tarn::TupleDescription& columns) {
  if (!summary.key) {
    return fail(Error::partition_key(summary.records == 0
                                         ? std::string("the validation pass found no record")
                                         : fmt::format("column {} is not a timestamp column", kTimeColumn)));
  }
  const tarn::KeyBounds& key = *summary.key;
  if (!tarn::text_is_key_value(instance_id, columns.columns[key.columns.instance], key.instance)) {
    return fail(Error::partition_key(fmt::format(
        "the instance identifier read with the load's dialect, {}, is not the one the validation pass found, {}",
        support::quote(instance_id), support::quote(summary.instance_text))));
  }
  return key;
}

// What a load has made on the server so far: the chunk of its table once the table exists.
struct LoadState {
  std::optional<int64_t> chunk;
};

// Logs the load's delayed messages (rows skipped, data cut short), each with the file name.
// A load that has any is a failed load: LoadIncomplete.
tl::expected<void, Error> check_delayed_messages(const std::filesystem::path& path,
                                                 const tarn::delayed_messages::DelayedMessages& messages) {
  const std::vector<std::string> lines = messages.lines();
  for (const std::string& line : lines) {
    support::log::warn(kTarget, "Load of {}: {}", support::quote(path.string()), line);
  }
  if (!lines.empty()) return fail(Error::load_incomplete(lines.size()));
  return {};
}

// From this size on a file is validated on workers (a few of the pass's 1 MiB ranges each).
constexpr uintmax_t kParallelValidationBytes = 8 << 20;

// Everything after a passed validation. The first failure ends it; `state` says what exists
// by then. The value is the number of rows attached.
tl::expected<uint64_t, Error> upload(const ClaimedFile& file, const tarn::TupleDescription& columns, MarlClient& client,
                                     const config::Config& config, const tarn::ContentDigest& content,
                                     const tarn::ValidationSummary& summary, LoadState& state) {
  const std::filesystem::path& path = file.path();
  // The bounds are settled before the table exists: it is created with them.
  auto instance_id = instance_id_of(summary);
  if (!instance_id) return fail(std::move(instance_id.error()));
  auto key = validated_key(*instance_id, summary, columns);
  if (!key) return fail(std::move(key.error()));
  auto bounds = partition_bounds(client, *instance_id, *key);
  if (!bounds) return fail(std::move(bounds.error()));

  auto chunk_row = client.query_one(kNextChunk);
  if (!chunk_row) return fail(std::move(chunk_row.error()));
  auto chunk = chunk_row->try_get<int64_t>(0);
  if (!chunk) return fail(std::move(chunk.error()));
  const std::string table_name = fmt::format("metric_archive_{}", *chunk);

  auto definition = table_definition(table_name, columns);
  if (!definition) return fail(std::move(definition.error()));
  // The history knows of the table from its first moment: a load that never ends is found
  // by the next start, which drops its table.
  const history::NewLoad load{*chunk, table_name, history::folder_name(config.csv_directory), path.filename().string(),
                              content};
  auto created = history::in_transaction(client, [&]() -> tl::expected<void, Error> {
    if (auto done = client.execute(*definition); !done) return fail(std::move(done.error()));
    const std::string check = bounds_constraint(table_name, *bounds);
    if (auto done = client.execute(check); !done) return fail(std::move(done.error()));
    return history::record_loading(client, load);
  });
  if (!created) return fail(std::move(created.error()));
  state.chunk = *chunk;

  auto relation_path = get_marl_relation_filepath(client, table_name);
  if (!relation_path) return fail(std::move(relation_path.error()));
  support::log::debug(kTarget, "Got relation filepath {}", support::quote(*relation_path));
  auto split = split_name_parent(*relation_path);
  if (!split) return fail(Error::relation_path_invalid());
  auto oid = parse_oid(support::lossy_utf8(split->name));
  if (!oid) return fail(Error::oid_parse(std::move(oid.error())));

  auto toast = own_toast_relation(client, table_name, split->parent, config.tarn.output);
  if (!toast) return fail(std::move(toast.error()));
  auto logged = server_logs_every_page(client);
  if (!logged) return fail(std::move(logged.error()));
  tarn::LoadTarget target{(std::filesystem::path(config.marl_data) / split->parent).string(),
                          *oid,
                          *toast,
                          std::nullopt,
                          table_name,
                          /*sync=*/!*logged};

  const auto messages = std::make_shared<tarn::delayed_messages::DelayedMessages>();
  // The load refuses any row outside the validated key: the CHECK constraint holds for what it wrote.
  auto loaded = tarn::load(config.tarn, std::move(target), tarn::LoadInput{file.fd(), path.string()}, messages, *key);
  auto complete = check_delayed_messages(path, *messages);
  if (!loaded) return fail(Error::tarn_insert(support::share(std::move(loaded.error()))));
  if (!complete) return fail(std::move(complete.error()));

  // The takeover and the ATTACH commit only for the file that was read, as it was read: a file
  // replaced or written to meanwhile is loaded when it is named again.
  const auto still_claimed = [&]() -> tl::expected<void, Error> {
    if (auto same = file.still_claimed(); !same) return same;
    if (static_cast<uint64_t>(file.seen().st_size) != content.size) return fail(Error::file_changed(path.string()));
    return {};
  };
  if (auto attached = attach_partition(client, table_name, *bounds, *chunk, key->records, still_claimed); !attached) {
    return fail(std::move(attached.error()));
  }
  support::log::debug(kTarget, "Partition attached {}", table_name);
  return key->records;
}

// A file whose load failed for a fault outside it (retry_cause: the connection broke, the
// server or a disk failed): nothing was wrong with the file, so it stays in the folder for the
// pass that is repeated after a pause.
tl::unexpected<Error> stays_for_retry(const std::filesystem::path& path, RetryCause cause, Error error) {
  if (cause == RetryCause::kConnection) {
    support::log::warn(kTarget,
                       "File {} stays in the folder: the server cannot be reached; it is loaded once it can be",
                       support::quote(path.string()));
    return fail(Error::server_unreachable(support::share(std::move(error))));
  }
  support::log::warn(kTarget, "File {} stays in the folder: {}; it is loaded again after a pause",
                     support::quote(path.string()), retry_cause_text(cause));
  return fail(Error::retry_later(cause, support::share(std::move(error))));
}

// The failed validation pass as the cause of a retry: its own error, as the chain shows it.
Error validation_failure_error(const tarn::ValidationError& error) {
  return Error::csv_unreadable(
      std::visit([](const auto& failure) -> support::ErrorPtr { return support::share(failure); }, error));
}

// A file that changed while it was read or loaded: what was read is not what lies there, so
// nothing of it is kept and it is not moved. The file is not at fault; the event of its change
// (or of the file renamed over it), or the next scan, names it again.
void left_changed(const std::filesystem::path& path) {
  support::log::warn(kTarget,
                     "File {} changed during its load: it stays in the folder and is loaded when it is named "
                     "again",
                     support::quote(path.string()));
}

// After a failed load: drops the table it created, the same way whatever step failed, and says
// so. A table that cannot be dropped now stays marked loading, so the next start drops it.
void drop_failed_load(MarlClient& client, int64_t chunk, const std::filesystem::path& path) {
  std::string table = fmt::format("metric_archive_{}", chunk);
  auto dropped = history::drop_unfinished(client, chunk, "failed", table);
  if (!dropped) {
    support::log::error(kTarget, "Failed to drop table {} of the failed load of {} (the next start drops it): {}",
                        table, support::quote(path.string()), support::error_chain(dropped.error()));
    return;
  }
  switch (*dropped) {
    case history::Dropped::kTable:
      support::log::warn(kTarget, "Dropped table {} of the failed load of {}", table, support::quote(path.string()));
      break;
    case history::Dropped::kGone:
      support::log::warn(kTarget, "Table {} of the failed load of {} is gone already", table,
                         support::quote(path.string()));
      break;
    case history::Dropped::kAttached:
      support::log::error(kTarget, "Table {} of the failed load of {} is a partition: it stays", table,
                          support::quote(path.string()));
      break;
  }
}

}  // namespace

tl::expected<std::string, Error> table_definition(std::string_view table_name, const tarn::TupleDescription& columns) {
  tarn::sql_generator::StringSink sink;
  if (auto written = tarn::sql_generator::generate_create_table(sink, table_name, columns, {}); !written) {
    return fail(Error::sql_generation(std::move(written.error())));
  }
  if (support::lossy_utf8(sink.text()) != sink.text()) {
    return fail(Error::sql_encoding(support::share(support::TextError("invalid UTF-8 in the generated statement"))));
  }
  return sink.text();
}

tl::expected<void, Error> process_csv(const ClaimedFile& file, const tarn::TupleDescription& columns,
                                      MarlClient& client, const config::Config& config,
                                      const std::filesystem::path& error_folder,
                                      const std::filesystem::path& swap_folder) {
  const std::filesystem::path& path = file.path();
  const auto started = std::chrono::steady_clock::now();
  // A large file's records are checked on as many workers as the load uses: they read the file
  // again themselves, so this thread only cuts the records (docs/performance.md). A small one
  // is checked here: starting the threads would cost more than they save.
  tarn::ValidationOptions options;
  options.key = key_columns(columns);
  options.digest = true;
  options.max_logged_faults = config.tarn.general.max_logged_faults;
  options.header = config.tarn.header;
  options.load_dialect = load_dialect(config.tarn);
  if (static_cast<uintmax_t>(file.seen().st_size) >= kParallelValidationBytes) {
    options.threads = config.tarn.general.threads;
  }
  auto valid = tarn::validate(file.fd(), path.string(), columns, options);
  if (!valid) {
    // A file still being written may well be incomplete: it is judged once it is left alone.
    if (!file.still_claimed()) {
      left_changed(path);
      return {};
    }
    log_validation_failure(path.string(), valid.error());
    // A pass that could not read the file (or hash it) has judged nothing: the file waits.
    if (auto cause = validation_retry_cause(valid.error())) {
      return stays_for_retry(path, *cause, validation_failure_error(valid.error()));
    }
    load_metrics().failed();
    return move_away(file, error_folder, /*faulty=*/true);
  }

  const tarn::ContentDigest& content = *valid->content;
  // A file whose content is attached already (delivered twice, or attached by a run that could
  // not move it) is not loaded again.
  auto holder = history::attached_table_of(client, content.sha256);
  if (!holder) {
    support::log::error(kTarget, "Failed csv upload: {}", support::error_chain(holder.error()));
    if (auto cause = retry_cause(holder.error(), client.connected())) {
      return stays_for_retry(path, *cause, std::move(holder.error()));
    }
    // A history that cannot be asked says nothing of the file, and without it no file can be
    // loaded exactly once: the file stays, and the pass ends as when a set-up statement fails.
    support::log::error(kTarget, "File {} stays in the folder: the load history cannot be read",
                        support::quote(path.string()));
    return fail(std::move(holder.error()));
  }
  if (*holder) {
    support::log::info(kTarget, "File {} is loaded already: partition {} holds its content (SHA-256 {})",
                       support::quote(path.string()), **holder, content.sha256);
    load_metrics().skipped();
    return move_away(file, swap_folder, /*faulty=*/false);
  }

  // On a node of a coordinator's archive, a file of another node's instance would be
  // invisible to the queries the coordinator prunes to this node: refused before anything is
  // made. An identifier that cannot be read is left to the load, which reports it.
  if (config.routing) {
    if (auto instance = instance_id_of(*valid)) {
      auto refusal = refuse_foreign_instance(*config.routing, client, *instance);
      if (!refusal) {
        support::log::error(kTarget, "Failed csv upload: {}", support::error_chain(refusal.error()));
        if (auto cause = retry_cause(refusal.error(), client.connected())) {
          return stays_for_retry(path, *cause, std::move(refusal.error()));
        }
        // The comparison failing says nothing of the file (its identifier passed validation in
        // the column's type): the file stays, and the pass ends as when the history cannot be
        // read.
        support::log::error(kTarget, "File {} stays in the folder: its instance cannot be routed",
                            support::quote(path.string()));
        return fail(std::move(refusal.error()));
      }
      if (*refusal) {
        support::log::error(kTarget, "Failed csv validation: {}{}", **refusal, tarn::file_context(path.string()));
        load_metrics().failed();
        return move_away(file, error_folder, /*faulty=*/true);
      }
    }
  }

  support::log::info(kTarget, "Processing file {}", support::quote(path.string()));
  LoadState state;
  auto uploaded = upload(file, columns, client, config, content, *valid, state);
  if (!uploaded) {
    const bool changed = uploaded.error().kind() == Error::Kind::kFileChanged || !file.still_claimed();
    if (!changed) support::log::error(kTarget, "Failed csv upload: {}", support::error_chain(uploaded.error()));
    if (auto cause = retry_cause(uploaded.error(), client.connected())) {
      // Its table goes now while the connection stands; else it stays marked loading, and the
      // next pass that reaches the server drops it.
      if (state.chunk && client.connected()) drop_failed_load(client, *state.chunk, path);
      return stays_for_retry(path, *cause, std::move(uploaded.error()));
    }
    if (state.chunk) drop_failed_load(client, *state.chunk, path);
    if (changed) {
      left_changed(path);
      return {};
    }
    load_metrics().failed();
    return move_away(file, error_folder, /*faulty=*/true);
  }
  // The bytes the validation pass read and hashed: the content the partition holds.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  support::log::info(
      kTarget, "{}",
      loaded_report(path.string(), *uploaded, content.size, fmt::format("metric_archive_{}", *state.chunk), seconds));
  load_metrics().loaded(path.filename().string(), *uploaded, content.size, seconds);
  return move_away(file, swap_folder, /*faulty=*/false);
}

void log_validation_failure(const std::string& path, const tarn::ValidationError& error) {
  const std::string file = tarn::file_context(path);
  if (const auto* open = std::get_if<::csv::Error>(&error)) {
    support::log::error(kTarget, "Failed to read csv: {}{}", open->message(), file);
  } else if (const auto* header = std::get_if<tarn::HeaderMismatch>(&error)) {
    // The message names the file itself.
    support::log::error(kTarget, "Failed csv validation: {}", header->message());
  } else if (const auto* digest = std::get_if<tarn::DigestUnavailable>(&error)) {
    support::log::error(kTarget, "Failed csv validation: {}", support::error_chain(*digest, file));
  } else {
    support::log::error(kTarget, "Failed csv validation: {}{}", std::get<tarn::ValidationFaults>(error).message(),
                        file);
  }
}

std::optional<RetryCause> validation_retry_cause(const tarn::ValidationError& error) {
  if (const auto* read = std::get_if<::csv::Error>(&error)) return retry_cause(*read, /*connected=*/true);
  if (std::holds_alternative<tarn::DigestUnavailable>(error)) return RetryCause::kSystemResources;
  return std::nullopt;
}

std::string loaded_report(const std::string& path, uint64_t rows, uint64_t bytes, const std::string& table,
                          double seconds) {
  const double megabytes_per_second = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
  return fmt::format("Loaded {}: {} rows, {} bytes into table {} in {:.2f} s ({:.1f} MB/s)", support::quote(path), rows,
                     bytes, table, seconds, megabytes_per_second);
}

tl::expected<std::string, Error> get_marl_relation_filepath(MarlClient& client, const std::string& table_name) {
  auto row = client.query_one(kRelationPath, {table_name});
  if (!row) return fail(std::move(row.error()));
  return row->try_get<std::string>(0);
}

std::optional<NameParent> split_name_parent(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // "/24576": the root itself is the parent.
  if (parent.empty() && slash != std::string_view::npos) parent = "/";
  return NameParent{std::string(name), std::filesystem::path(parent)};
}

tl::expected<uint32_t, support::ErrorPtr> parse_oid(std::string_view text) {
  auto invalid = [](const char* why) { return tl::unexpected(support::share(support::TextError(why))); };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid("invalid digit found in string");
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return invalid("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

std::string double_chars(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    out += ch;
    if (ch == c) out += ch;
  }
  return out;
}

std::string render_bound(MarlTimestamp timestamp) { return tarn::timestamp_text(timestamp.micros); }

tl::expected<PartitionBounds, Error> partition_bounds(MarlClient& client, const std::string& instance_id,
                                                      const tarn::KeyBounds& key) {
  // The server's timestamps end before 294277-01-01 00:00:00 (and ±infinity are no point of the
  // range): the upper bound, one microsecond past the maximum, must still be one of them.
  if (key.min_time == INT64_MIN || key.max_time >= tarn::kEndTimestamp - 1) {
    return fail(Error::partition_key(fmt::format(
        "{} runs from {} to {}, and a range partition needs an upper bound above the largest value, below {}",
        kTimeColumn, key.min_time == INT64_MIN ? "-infinity" : render_bound(MarlTimestamp{key.min_time}),
        key.max_time == INT64_MAX ? "infinity" : render_bound(MarlTimestamp{key.max_time}),
        render_bound(MarlTimestamp{tarn::kEndTimestamp}))));
  }
  auto instance = client.escape_literal(instance_id);
  if (!instance) {
    return fail(Error::marl_execution(std::move(instance.error()), "ALTER TABLE metric_archive ATTACH PARTITION"));
  }
  // The upper bound of a range partition is exclusive: the smallest one that holds the maximum,
  // so that the next file of the instance may start right after it.
  return PartitionBounds{*instance, "'" + double_chars(render_bound(MarlTimestamp{key.min_time}), '\'') + "'",
                         "'" + double_chars(render_bound(MarlTimestamp{key.max_time + 1}), '\'') + "'"};
}

std::string bounds_constraint(const std::string& table_name, const PartitionBounds& bounds) {
  const std::string quoted_name = double_chars(table_name, '"');
  // Conjuncts of the same shape as the partition constraint the server derives for bounds whose
  // instance parts are equal (instance = id, then a range of metric_dt), each one a column
  // compared with a literal of the column's own type: the server proves the partition
  // constraint from these clause by clause. A row comparison ((instance_id, metric_dt) >= ...)
  // is true of the same rows, but the server cannot use it as proof.
  return fmt::format(
      "ALTER TABLE \"{0}\" ADD CONSTRAINT \"{0}_bounds\" CHECK ({1} IS NOT NULL AND {2} IS NOT NULL AND {1} = {3} "
      "AND {2} >= {4} AND {2} < {5})",
      quoted_name, kInstanceColumn, kTimeColumn, bounds.instance, bounds.lower, bounds.upper);
}

tl::expected<void, Error> attach_partition(MarlClient& client, const std::string& table_name,
                                           const PartitionBounds& bounds, int64_t chunk, uint64_t rows,
                                           const std::function<tl::expected<void, Error>()>& before_commit) {
  const std::string quoted_name = double_chars(table_name, '"');
  const std::string statement = "ALTER TABLE metric_archive ATTACH PARTITION \"" + quoted_name +
                                "\" FOR VALUES FROM (" + bounds.instance + "," + bounds.lower + ") TO (" +
                                bounds.instance + "," + bounds.upper + ")";
  // The takeover, the ATTACH and the history's record of them commit together or not at all.
  auto committed = history::in_transaction(client, [&]() -> tl::expected<void, Error> {
    if (auto taken = client.execute(kTakeOver, {quoted_name}); !taken) return fail(std::move(taken.error()));
    if (auto attached = client.execute(statement); !attached) return fail(std::move(attached.error()));
    if (auto recorded = history::record_attached(client, chunk, static_cast<int64_t>(rows)); !recorded) {
      return recorded;
    }
    if (before_commit) return before_commit();
    return {};
  });
  if (!committed) return fail(std::move(committed.error()));
  return {};
}

tarn::config::CsvDataSource load_dialect(const tarn::config::Config& config) {
  return tarn::config::choose_csv_dialect(config).value_or(tarn::config::CsvDataSource{});
}

tl::expected<std::string, Error> instance_id_of(const tarn::ValidationSummary& summary) {
  if (!summary.first_field) return fail(Error::csv_empty());
  const tarn::FirstField& first = *summary.first_field;
  if (first.error) return fail(Error::csv_unreadable(first.error));
  if (!first.text) return fail(Error::csv_empty());
  if (first.text->find('\0') != std::string::npos) {
    return fail(Error::instance_id_missing(
        support::share(support::TextError("the first field holds a NUL byte, which no statement can carry"))));
  }
  return *first.text;
}

}  // namespace scree
