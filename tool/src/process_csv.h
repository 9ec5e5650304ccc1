// Loading one CSV file: the per-file procedure of a pass and its auxiliary operations.
//
// The road of a file, in this order:
//
//   validate (and hash the content) --> load history: content attached already? then scree_swap
//     --> nextval --> BEGIN; CREATE TABLE metric_archive_<n>; history row "loading"; COMMIT
//     --> instance id (first field) --> pg_relation_filepath --> direct load of the relation
//     files (tarn) --> no delayed messages --> min/max/count(metric_dt)
//     --> BEGIN; marl_attach_tarn_data; ATTACH PARTITION; history row "attached"; COMMIT
//     --> scree_swap
//
// A file that fails validation leaves nothing on the server. A failure after the table was
// created drops that table (history row "failed"; the chunk number stays used) and the file
// goes to scree_error. A load the process did not live to end stays marked "loading", and the
// next start drops its table. Nothing here fails the caller: every failure is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "csv/dialect.h"
#include "support/errors/error.h"
#include "tarn/src/config/config.h"
#include "tarn/src/tuple_description.h"
#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"

namespace scree {

// The per-file procedure for the file at `path` (csv_directory joined with a file name).
// `columns` is the pass's copy of the configured column list. Sets tarn.output.oid and
// tarn.table.name of `config` for the load; the values stay until the next file. When the
// configuration asks for TOAST (tarn.output.toast_oid), that is pointed at the new table's own
// TOAST relation too, or cleared when the table has none: a fixed number could name the TOAST
// relation of one table at most. Moves the file into `swap_folder` when it was loaded and
// attached or found attached already (same content in the load history), else into
// `error_folder`, never replacing a file there (move_file.h); a failed move leaves it where it
// is. The load history (load_history.h) must exist. Each outcome is counted in load_metrics().
void process_csv(const std::filesystem::path& path, const tarn::TupleDescription& columns, MarlClient& client,
                 config::Config& config, const std::filesystem::path& error_folder,
                 const std::filesystem::path& swap_folder);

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

// A timestamp as the bound of a range partition: "2024-01-31 11:00:00.500". The date is the
// proleptic Gregorian one with year 0 for 1 BC; a year outside 0..9999 is signed and has at
// least four digits ("+10000", "-0001"). The fraction appears only when it is not zero: three
// digits for whole milliseconds, else six.
std::string render_bound(MarlTimestamp timestamp);

// Attaches the loaded table to metric_archive for the instance and the time range of its rows:
// reads min, max and count of metric_dt, then in one transaction lets the server take the
// table over (marl_attach_tarn_data), runs ATTACH ... FOR VALUES FROM ('<id>','<min>') TO
// ('<id>','<max + 1 microsecond>') and marks the load `chunk` attached in the history. The
// upper bound is the smallest that holds the maximum, so consecutive files of an instance
// attach whatever their sampling rate. The value is the number of rows attached.
//
// The instance identifier comes from the file, so it is written as a literal escaped for this
// connection (MarlClient::escape_literal): whatever it holds, the ATTACH stays one statement
// with the intended bounds, also with standard_conforming_strings off. An identifier without
// quotes and backslashes reads '<id>' exactly; one with a quote reads 'O''Brien'.
tl::expected<uint64_t, Error> attach_partition(MarlClient& client, const std::string& table_name,
                                               const std::string& instance_id, int64_t chunk);

// The dialect in which the instance identifier is read: delimiter, escape, comment and doubled
// quotes of the loader's `input` section, else ';', '\', '#' and no doubled quotes; a header
// row, any field count. The `data_source` section plays no part here.
csv::Dialect instance_dialect(const tarn::config::Config& config);

// The first field of the first data record of the file, exactly as read in
// instance_dialect(). CsvOpen when the file cannot be opened, CsvUnreadable when the reader
// fails before the record is complete, CsvEmpty when there is no data record,
// InstanceIdMissing when the record has no field or the field holds a NUL byte (which no
// statement can carry).
tl::expected<std::string, Error> read_instance_id(const std::string& path, const tarn::config::Config& config);

}  // namespace scree
