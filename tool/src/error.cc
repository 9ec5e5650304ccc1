/*
 * Turns each error kind into its fixed English message, inserting text_ or column_ where the kind
 * carries data, and classifies errors for the loop. Watch errors are built through Error::watch,
 * which reads the system code of the cause and stores a kernel-limit hint as the error's text.
 * retry_cause() decides whether the loop pauses and repeats the pass. is_configuration() marks
 * errors that retrying without a change cannot help.
 */
#include "tool/src/error.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "support/errors/quote.h"

namespace scree {
namespace {

// The kernel setting whose limit the system error `code` of a watch step stands for, as the
// text the message adds; empty for other errors. The system's own text points elsewhere: EMFILE
// reads "Too many open files", which sends one to ulimit, while inotify_init1 gives it for the
// per-user instance limit too.
std::string_view inotify_limit(Error::Kind kind, int code) {
  // Only the init step can hit the instance limit, so EMFILE from another step gets no hint.
  if (kind == Error::Kind::kWatchInit && code == EMFILE) {
    return ": the user's inotify instances have reached the kernel setting fs.inotify.max_user_instances, or the "
           "process its open-file limit";
  }
  if (kind == Error::Kind::kWatchInit && code == ENFILE) {
    return ": the system's open files have reached the kernel setting fs.file-max";
  }
  // ENOSPC from adding a watch means the watch count limit, not a full disk, which is why only
  // kWatchAdd maps it.
  if (kind == Error::Kind::kWatchAdd && code == ENOSPC) {
    return ": the user's inotify watches have reached the kernel setting fs.inotify.max_user_watches";
  }
  return {};
}

}  // namespace

Error Error::watch(Kind kind, support::ErrorPtr cause) {
  // Only the direct cause is inspected: a system error deeper in the chain gives no hint, and a
  // non-system cause or a null one leaves the text empty.
  const auto* system = dynamic_cast<const support::SystemError*>(cause.get());
  // The hints are string literals, so the view can be copied into the owned text after
  // inotify_limit returns.
  std::string limit(system != nullptr ? inotify_limit(kind, system->code()) : std::string_view());
  return Error(kind, std::move(cause), std::move(limit));
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::kLogInit: return "Failed to initialize log";
    case Kind::kDbConnect: return "Unable to connect to database";
    case Kind::kMarlExecution: return "MARL unable to execute query\n" + text_;
    // The index is printed as stored, zero-based: column_ 2 reads "field #2" for the third field.
    case Kind::kMarlGetValue: return fmt::format("MARL unable to get value of field #{} in query", column_);
    case Kind::kSqlGeneration: return "Unable to generate SQL";
    case Kind::kSqlEncoding: return "Unable to encode SQL as UTF-8";
    case Kind::kArchiveSqlParse:
      return fmt::format("Unable to parse SQL for the archive generation: character '{}' not found", text_);
    case Kind::kCsvOpen: return "Unable to read CSV";
    case Kind::kDirectoryExamine: return "Unable to examine directory " + support::quote(text_);
    case Kind::kTarnConfigRead: return "Unable to read TARN " + support::quote(text_);
    case Kind::kTarnConfigMissing:
      return "TARN config not specified: no --tarn-config and no tarn_conf in " + support::quote(text_);
    case Kind::kConfigRead: return "Unable to read configuration file " + support::quote(text_);
    case Kind::kConfigInvalid: return "Configuration file is invalid: " + support::quote(text_);
    case Kind::kSwapDirectoryCreate: return "Unable to create a swap directory";
    // The spelling is the one operators grep their logs for; do not correct it.
    case Kind::kSwapFile: return "Unable to swap a succsefully processsed data file";
    case Kind::kTarnInsert: return "TARN unable to insert data";
    case Kind::kDataDirectoryMissing: return "MARL data directory not found";
    case Kind::kOidParse: return "Unable to parse OID";
    case Kind::kRelationPathInvalid: return "Relation filepath is invalid";
    case Kind::kCsvEmpty: return "Input CSV is empty";
    case Kind::kCsvUnreadable: return "Input CSV is not readable";
    case Kind::kInstanceIdMissing: return "Unable to get instance_id from input CSV";
    case Kind::kWatchInit:
    case Kind::kWatchRead:
    case Kind::kWatchAdd: return "TODO" + text_;
    case Kind::kStartupCheck: return "Refusing to start: " + text_;
    case Kind::kFolderLocked:
      return "Refusing to start: another scree is watching directory " + support::quote(text_) +
             " (it holds the directory's lock)";
    case Kind::kLoadIncomplete:
      // The plural follows the count: 1 gives "1 delayed message", 0 or 3 give "messages".
      return fmt::format("The load skipped rows or cut data short ({} delayed message{})", column_,
                         column_ == 1 ? "" : "s");
    case Kind::kDirectorySync: return "Unable to sync directory " + support::quote(text_);
    case Kind::kSignalWatch: return "Unable to watch for signals";
    case Kind::kMetricsServe: return "Unable to serve metrics on " + support::quote(text_);
    case Kind::kPartitionKey: return "Unable to bound the file's partition: " + text_;
    case Kind::kServerUnreachable: return "The server cannot be reached";
    case Kind::kFileChanged: return "File " + support::quote(text_) + " changed during its load";
    // The cause's sentence comes from failure_class.cc: kNoSpace reads "Loading must wait: no
    // space is left on a file system scree writes to".
    case Kind::kRetryLater: return fmt::format("Loading must wait: {}", retry_cause_text(cause_));
  }
  // Every enumerator returns inside the switch, so this is reached only for a kind_ value outside
  // the enumeration.
  return "unknown error";
}

// ServerUnreachable carries no stored cause; cause_ matters only for RetryLater, and every other
// kind returns nullopt so the loop ends.
std::optional<RetryCause> Error::retry_cause() const {
  if (kind_ == Kind::kServerUnreachable) return RetryCause::kConnection;
  if (kind_ == Kind::kRetryLater) return cause_;
  return std::nullopt;
}

bool Error::is_configuration() const {
  // Checked before the kind, so any error marked by as_setup_fault() counts, whatever its kind,
  // such as a DbConnect whose login was refused.
  if (setup_fault_) return true;
  switch (kind_) {
    case Kind::kConfigRead:
    case Kind::kConfigInvalid:
    case Kind::kTarnConfigRead:
    case Kind::kTarnConfigMissing:
    case Kind::kDataDirectoryMissing:
    case Kind::kStartupCheck: return true;
    default: return false;
  }
}

}  // namespace scree
