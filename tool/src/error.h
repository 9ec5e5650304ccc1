// The tool's errors.
//
// Every failure the tool detects itself is one `Error`: a kind with a fixed English message,
// the data the message shows (a statement, a column index, a character, a path) and the error
// that caused it, if any (an operating-system error, a YAML, CSV or database client error, an
// environment lookup or a loader library error). Start-up, the watch loop and a pass log the
// error chain (support::error_chain) once and end the process; the per-file procedure logs it
// and moves on to the next file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/errors/error.h"
#include "tool/src/failure_class.h"

namespace scree {

class Error : public support::ErrorBase {
 public:
  enum class Kind {
    kLogInit,
    kDbConnect,
    kMarlExecution,
    kMarlGetValue,
    kSqlGeneration,
    kSqlEncoding,
    kArchiveSqlParse,
    kCsvOpen,
    kDirectoryExamine,
    kTarnConfigRead,
    kTarnConfigMissing,
    kConfigRead,
    kConfigInvalid,
    kSwapDirectoryCreate,
    kSwapFile,
    kTarnInsert,
    kDataDirectoryMissing,
    kOidParse,
    kRelationPathInvalid,
    kCsvEmpty,
    kCsvUnreadable,
    kInstanceIdMissing,
    kWatchInit,
    kWatchRead,
    kWatchAdd,
    kStartupCheck,
    kFolderLocked,
    kLoadIncomplete,
    kDirectorySync,
    kSignalWatch,
    kMetricsServe,
    kPartitionKey,
    kServerUnreachable,
    kFileChanged,
    kRetryLater,
  };

  // A logger was installed already; the source is the logging facility's report.
  static Error log_init(support::ErrorPtr source) { return Error(Kind::kLogInit, std::move(source)); }
  static Error db_connect(support::ErrorPtr source) { return Error(Kind::kDbConnect, std::move(source)); }
  // `statement` is kept exactly as it was sent, line feeds included.
  static Error marl_execution(support::ErrorPtr source, std::string statement) {
    return Error(Kind::kMarlExecution, std::move(source), std::move(statement));
  }
  // `column` is zero-based.
  static Error marl_get_value(support::ErrorPtr source, uint64_t column) {
    Error error(Kind::kMarlGetValue, std::move(source));
    error.column_ = column;
    return error;
  }
  static Error sql_generation(support::ErrorPtr source) { return Error(Kind::kSqlGeneration, std::move(source)); }
  static Error sql_encoding(support::ErrorPtr source) { return Error(Kind::kSqlEncoding, std::move(source)); }
  // `character` is the parenthesis the generated definition lacks.
  static Error archive_sql_parse(char character) {
    return Error(Kind::kArchiveSqlParse, nullptr, std::string(1, character));
  }
  static Error csv_open(support::ErrorPtr source) { return Error(Kind::kCsvOpen, std::move(source)); }
  static Error directory_examine(support::ErrorPtr source, std::string path) {
    return Error(Kind::kDirectoryExamine, std::move(source), std::move(path));
  }
  // The configuration errors name their file after the message: `path` is the loader
  // configuration's (TarnConfigRead), else the tool configuration's, the one that lacks tarn_conf
  // for TarnConfigMissing.
  static Error tarn_config_read(support::ErrorPtr source, std::string path) {
    return Error(Kind::kTarnConfigRead, std::move(source), std::move(path));
  }
  static Error tarn_config_missing(std::string path) {
    return Error(Kind::kTarnConfigMissing, nullptr, std::move(path));
  }
  static Error config_read(support::ErrorPtr source, std::string path) {
    return Error(Kind::kConfigRead, std::move(source), std::move(path));
  }
  static Error config_invalid(support::ErrorPtr source, std::string path) {
    return Error(Kind::kConfigInvalid, std::move(source), std::move(path));
  }
  static Error swap_directory_create(support::ErrorPtr source) {
    return Error(Kind::kSwapDirectoryCreate, std::move(source));
  }
  // Raised for both destination folders; `file_name` is kept but not shown (the log record
  // names the file).
  static Error swap_file(support::ErrorPtr source, std::string file_name) {
    return Error(Kind::kSwapFile, std::move(source), std::move(file_name));
  }
  static Error tarn_insert(support::ErrorPtr source) { return Error(Kind::kTarnInsert, std::move(source)); }
  // The cause is the environment lookup of PGDATA.
  static Error data_directory_missing(support::ErrorPtr source) {
    return Error(Kind::kDataDirectoryMissing, std::move(source));
  }
  static Error oid_parse(support::ErrorPtr source) { return Error(Kind::kOidParse, std::move(source)); }
  static Error relation_path_invalid() { return Error(Kind::kRelationPathInvalid, nullptr); }
  static Error csv_empty() { return Error(Kind::kCsvEmpty, nullptr); }
  static Error csv_unreadable(support::ErrorPtr source) { return Error(Kind::kCsvUnreadable, std::move(source)); }
  // The cause, when given, says why the field found cannot serve (a NUL byte).
  static Error instance_id_missing(support::ErrorPtr source = nullptr) {
    return Error(Kind::kInstanceIdMissing, std::move(source));
  }
  // The three watch errors share one message; their causes tell them apart. When the system's
  // cause is the one a kernel limit gives (inotify_limit()), the message names that setting.
  static Error watch_init(support::ErrorPtr source) { return watch(Kind::kWatchInit, std::move(source)); }
  static Error watch_read(support::ErrorPtr source) { return watch(Kind::kWatchRead, std::move(source)); }
  static Error watch_add(support::ErrorPtr source) { return watch(Kind::kWatchAdd, std::move(source)); }

  // A check before the first pass refused to start; `reason` names the setting, what was
  // expected and what was found.
  static Error startup_check(std::string reason) { return Error(Kind::kStartupCheck, nullptr, std::move(reason)); }

  // Another process holds the lock of the watched folder `path`: one scree per folder.
  static Error folder_locked(std::string path) { return Error(Kind::kFolderLocked, nullptr, std::move(path)); }
  // The load ran to its end but left `count` delayed messages: rows skipped or data cut short.
  static Error load_incomplete(uint64_t count) {
    Error error(Kind::kLoadIncomplete, nullptr);
    error.column_ = count;
    return error;
  }
  // A folder a file was moved into or out of could not be synced; `path` is the folder.
  static Error directory_sync(support::ErrorPtr source, std::string path) {
    return Error(Kind::kDirectorySync, std::move(source), std::move(path));
  }
  // The signals that stop and reload the tool cannot be received through a descriptor.
  static Error signal_watch(support::ErrorPtr source) { return Error(Kind::kSignalWatch, std::move(source)); }
  // The metrics endpoint cannot listen on `listen` (metrics_listen as configured).
  static Error metrics_serve(support::ErrorPtr source, std::string listen) {
    return Error(Kind::kMetricsServe, std::move(source), std::move(listen));
  }

  // The file's partition key cannot be trusted or does not fit the table; `reason` says why
  // (the instance identifiers read two ways differ, metric_dt is not a timestamp column).
  static Error partition_key(std::string reason) { return Error(Kind::kPartitionKey, nullptr, std::move(reason)); }

  // The connection to the server failed or broke; the cause says how. Files wait for a pass
  // that reaches the server again.
  static Error server_unreachable(support::ErrorPtr source) {
    return Error(Kind::kServerUnreachable, std::move(source));
  }

  // The file claimed for a load is no longer the file at `path`, or its size or modification
  // time changed since it was claimed: what was read is not what lies there now.
  static Error file_changed(std::string path) { return Error(Kind::kFileChanged, nullptr, std::move(path)); }

  // A fault outside the file (retry_cause(), failure_class.h) other than a lost connection
  // stopped its load or its move: the file stays in the folder, and the pass is repeated after
  // a pause. The source is the failure.
  static Error retry_later(RetryCause cause, support::ErrorPtr source) {
    Error error(Kind::kRetryLater, std::move(source));
    error.cause_ = cause;
    return error;
  }

  // Why the loop is to pause and repeat the pass: kConnection for ServerUnreachable, the cause of
  // RetryLater; none for the other errors, which end the loop.
  std::optional<RetryCause> retry_cause() const;

  // Whether the error is the configuration's (files, settings, the machine they describe, or a
  // set-up fault marked by as_setup_fault()), so that retrying without a change cannot help.
  bool is_configuration() const;

  // Marks the error as a fault of the set-up that an operator must fix (a watched folder that
  // is missing, a refused login, a missing database or role, a missing privilege), found at
  // start-up: is_configuration() then holds. The message stays the same.
  Error as_setup_fault() && {
    setup_fault_ = true;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The statement (MarlExecution), the path (DirectoryExamine, FolderLocked, DirectorySync, FileChanged,
  // ConfigRead, ConfigInvalid, TarnConfigRead, TarnConfigMissing), the text naming a kernel
  // limit (WatchInit, WatchAdd), the file name (SwapFile), the missing character
  // (ArchiveSqlParse), the reason (StartupCheck, PartitionKey) or the listen address
  // (MetricsServe); empty otherwise.
  const std::string& text() const { return text_; }
  // The column index of MarlGetValue; the message count of LoadIncomplete.
  uint64_t column() const { return column_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }

 private:
  Error(Kind kind, support::ErrorPtr source, std::string text = {})
      : kind_(kind), source_(std::move(source)), text_(std::move(text)) {}
  static Error watch(Kind kind, support::ErrorPtr source);

  Kind kind_;
  support::ErrorPtr source_;
  std::string text_;
  uint64_t column_ = 0;
  RetryCause cause_ = RetryCause::kConnection;
  bool setup_fault_ = false;
};

}  // namespace scree
