// Loading one CSV file: the per-file procedure of a pass and its auxiliary operations.
//
// The road of a file, in this order:
//
//   claim (one descriptor, pass.cc) --> validate (hash the content, check the header row, read
//     the first field as the load will) --> load history: content attached already? then
//     scree_swap --> instance id (that first field), the same value as the validated one
//     --> nextval --> BEGIN; CREATE TABLE metric_archive_<n>; its bounds CHECK constraint;
//     history row "loading"; COMMIT --> pg_relation_filepath --> direct load of the relation
//     files (tarn), every row within the validated key --> no delayed messages
//     --> BEGIN; marl_attach_tarn_data; ATTACH PARTITION; history row "attached"; the file at
//     the path still the claimed one, unchanged; COMMIT --> scree_swap
//
// The validation pass finds the partition key: one instance identifier (a second one is a
// validation fault), the smallest and largest metric_dt and the record count. A file that
// fails validation, or whose identifier the instance reader reads otherwise, leaves nothing
// on the server. A failure after the table was
// created drops that table (history row "failed"; the chunk number stays used). The file goes
// to scree_error only when the failure is its own (failure_class.h); after a fault outside it
// the file stays for a retry. A load the process did not live to end stays marked "loading",
// and the next start drops its table. A file that changed after its claim (written to, or
// another file renamed over its name) is not loaded and not moved, whatever step noticed it:
// its table is dropped like a failed load's, and it is loaded when it is named again. Every
// failure is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tarn/columns.h"
#include "tarn/config.h"
#include "tarn/key.h"
#include "tarn/validate.h"
#include "tool/src/claimed_file.h"
#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/failure_class.h"
#include "tool/src/marl_client.h"

namespace scree {

// The per-file procedure for the claimed file (its path is csv_directory joined with a file
// name); everything it reads of the file it reads through the claim's descriptor.
// `columns` is the pass's copy of the configured column list. The load writes into the new
// table's relation files (and, when the configuration asks for TOAST with tarn.output.toast_oid,
// into the table's own TOAST relation); `config` is only read. Moves the file into `swap_folder` when it was loaded and
// attached or found attached already (same content in the load history), else into
// `error_folder`, never replacing a file there (move_file.h); a failed move leaves it where it
// is; a file that is no longer the claimed one at its path is never moved. The load history
// (load_history.h) must exist. Each outcome is counted in load_metrics(), but for a file that
// changed, which is not the file's fault. Under `header: match` a file whose header row does
// not name the columns fails as a validation fault.
//
// Fails only for a fault outside the file: with ServerUnreachable when the connection broke
// during the file's steps on the server (a table created for it then stays marked loading in
// the history; history::drop_abandoned drops it), with RetryLater for the other causes of
// retry_cause (its table, if any, is dropped). The file then stays where it is and is not
// counted. A file that cannot be moved out of the folder is remembered (unmoved_files.h) and
// fails the call with RetryLater. When the load history cannot be asked whether the content is
// attached already for another reason, the file stays too and the call fails with that
// statement's error (MarlExecution), which ends the process like a failed set-up statement.
// Every other failure is the file's, logged and moved.
tl::expected<void, Error> process_csv(const ClaimedFile& file, const tarn::TupleDescription& columns,
                                      MarlClient& client, const config::Config& config,
                                      const std::filesystem::path& error_folder,
                                      const std::filesystem::path& swap_folder);

// Logs why the validation pass over the file at `path` failed ("Failed to read csv: ..." or
// "Failed csv validation: ..."), naming the file after the text.
void log_validation_failure(const std::string& path, const tarn::ValidationError& error);

// Whether a failed validation pass is a fault outside the file rather than a verdict on it, and
// its cause: a read of the claimed descriptor that failed for a reason retry_cause knows (EIO,
// ENOMEM, ...), a digest that could not be computed (kSystemResources). None for faults of the
// content, a refused header row, and a read error retry_cause does not know.
std::optional<RetryCause> validation_retry_cause(const tarn::ValidationError& error);

// The info record of a loaded file: `Loaded "<path>": <rows> rows, <bytes> bytes into table
// <table> in <seconds> s (<rate> MB/s)`, the seconds to hundredths and the rate in decimal
// megabytes per second to tenths (0.0 when no time was measured).
std::string loaded_report(const std::string& path, uint64_t rows, uint64_t bytes, const std::string& table,
                          double seconds);

// The CREATE TABLE statement for `table_name` with `columns` and no large-object columns.
// SqlGeneration when the text cannot be written, SqlEncoding when it is not valid UTF-8.
tl::expected<std::string, Error> table_definition(std::string_view table_name, const tarn::TupleDescription& columns);

// The path of the table's first relation file, relative to the server data directory
// ("base/16384/24576"), as pg_relation_filepath reports it.
tl::expected<std::string, Error> get_marl_relation_filepath(MarlClient& client, const std::string& table_name);

// The last component of a path and the path before it: "base/16384/24576" gives "24576" and
// "base/16384"; "24576" gives "24576" and "". Trailing and repeated separators are ignored.
// None when there is no last component to name a file: an empty path, "/", and a path ending
// in "." or "..".
struct NameParent {
  std::string name;
  std::filesystem::path parent;
  bool operator==(const NameParent&) const = default;
};
std::optional<NameParent> split_name_parent(const std::filesystem::path& path);

// A relation file number: decimal digits with an optional leading '+', at least one digit, at
// most 4294967295. The error says what is wrong ("invalid digit found in string", ...).
tl::expected<uint32_t, support::ErrorPtr> parse_oid(std::string_view text);

// `text` with every `c` written twice, everything else unchanged.
std::string double_chars(std::string_view text, char c);

// A timestamp as the bound of a range partition: "2024-01-31 11:00:00.500", written as the
// server writes and reads timestamps (tarn::timestamp_text).
std::string render_bound(MarlTimestamp timestamp);

// The texts of a file's partition bounds, as they appear in its table's CHECK constraint and in
// its ATTACH statement: the instance identifier as a literal escaped for this connection
// (MarlClient::escape_literal), so that whatever it holds each statement stays one statement
// with the intended bounds, also with standard_conforming_strings off ('<id>' exactly for an
// identifier without quotes and backslashes, 'O''Brien' with one); and the lower and upper
// time bounds quoted: '<min>' and '<max + 1 microsecond>'. The upper bound is the smallest
// exclusive one that holds the maximum, so consecutive files of an instance attach whatever
// their sampling rate.
struct PartitionBounds {
  std::string instance;
  std::string lower;
  std::string upper;
  bool operator==(const PartitionBounds&) const = default;
};
tl::expected<PartitionBounds, Error> partition_bounds(MarlClient& client, const std::string& instance_id,
                                                      const tarn::KeyBounds& key);

// ALTER TABLE "<table>" ADD CONSTRAINT "<table>_bounds" CHECK (instance_id IS NOT NULL AND
// metric_dt IS NOT NULL AND instance_id = <id> AND metric_dt >= '<min>' AND metric_dt <
// '<upper>'): the constraint from which the server proves the partition constraint of the
// ATTACH with the same bounds, so that the ATTACH reads no row. Sent in the transaction that
// creates the (empty) table. The constraint stays after the ATTACH: it costs nothing at query
// time, is true of every row, and lets a partition detached and attached again skip the scan
// too.
std::string bounds_constraint(const std::string& table_name, const PartitionBounds& bounds);

// Attaches the loaded table to metric_archive: in one transaction lets the server take the
// table over (marl_attach_tarn_data), runs ATTACH ... FOR VALUES FROM (<id>,'<min>') TO
// (<id>,'<max + 1 microsecond>') and marks the load `chunk` attached with `rows` rows in the
// history. The bounds come from the validation pass, never from a scan of the table. With
// `before_commit`, it runs last in the transaction: its error rolls everything back.
tl::expected<void, Error> attach_partition(MarlClient& client, const std::string& table_name,
                                           const PartitionBounds& bounds, int64_t chunk, uint64_t rows,
                                           const std::function<tl::expected<void, Error>()>& before_commit = {});

// The dialect in which the load reads the file (data_source.csv, else input), in which the
// validation pass reads the instance identifier; without either, delimiter ';', escape '\',
// comment '#' and no doubled quotes (the load itself then refuses the file).
tarn::config::CsvDataSource load_dialect(const tarn::config::Config& config);

// The instance identifier the validation pass read as the load will (its first_field):
// CsvUnreadable when the reader failed before the field was complete, CsvEmpty when there is no
// data record (or the pass did not read it), InstanceIdMissing when the field holds a NUL byte
// (which no statement can carry).
tl::expected<std::string, Error> instance_id_of(const tarn::ValidationSummary& summary);

}  // namespace scree
