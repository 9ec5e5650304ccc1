// The validation pass over one CSV file: what a program runs before it creates anything on the
// server for the file.
//
// The pass reads the whole file in the standard dialect (comma, doubled quotes, a header row
// unless told there is none, equal field counts) and parses every field with its column's type,
// logging each fault with the file's name after its text (up to a limit per file). The records
// are checked with the column list only, never the loader's dialect; given that dialect, the
// pass also reads the file's first field as the load will. What it returns describes exactly
// the bytes it read, even when the file changes later: the record count, the partition key, the
// content's hash, the header row's verdict and that first field.
//
// The pass reads an open descriptor, from its first byte whatever its offset, and leaves it open:
// the caller that opened the file once hands the same descriptor to the load (tarn/load.h), so
// that both read the one file it claimed, whatever is renamed over its path meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "csv/error.h"
#include "support/errors/error.h"
#include "tarn/columns.h"
#include "tarn/config.h"
#include "tarn/key.h"

namespace tarn {

// A pass that found faults: their number (faults, not records: a record with two bad fields
// counts twice). Each was logged.
class ValidationFaults : public support::ErrorBase {
 public:
  explicit ValidationFaults(uint64_t faults) : faults_(faults) {}
  uint64_t faults() const { return faults_; }
  std::string message() const override { return fmt::format("Total errors in csv file: '{}'", faults_); }

 private:
  uint64_t faults_;
};

// A file whose first row, under config::HeaderMode::kMatch, does not name the configured columns
// in their order (or that has no first row, or whose first row cannot be read). The file is
// refused whole: its records are not checked. The message names the file, the configured names
// and the names found.
class HeaderMismatch : public support::ErrorBase {
 public:
  explicit HeaderMismatch(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

// A pass that read the whole file but could not compute the digest of its bytes (the source
// says why): no verdict on the file, which a later pass may well judge.
class DigestUnavailable : public support::ErrorBase {
 public:
  explicit DigestUnavailable(support::ErrorPtr source) : source_(std::move(source)) {}
  std::string message() const override { return "Unable to compute the digest of the file's content"; }
  const support::ErrorBase* source() const override { return source_.get(); }

 private:
  support::ErrorPtr source_;
};

// Why a validation pass failed: the file could not be opened or read (the CSV reader's error,
// kOpen or kRead, also when the read failed in the middle of the pass: no verdict on the file,
// whatever faults were logged before), its header row is not the configured one, the pass found
// faults, or the content's digest could not be computed.
using ValidationError = std::variant<::csv::Error, ValidationFaults, HeaderMismatch, DigestUnavailable>;

// The file's size in bytes and the SHA-256 of those bytes (64 lower-case hex digits).
struct ContentDigest {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const ContentDigest&) const = default;
};

struct ValidationOptions {
  // The partition key's columns: every record must carry the first record's instance value
  // (compared as same_key_value does) and a time; `key->time` must be a timestamp column. A
  // record with another identifier is a fault naming its line and both values (logged once,
  // for the first such record), a NULL in either key column one per record.
  std::optional<KeyColumns> key;
  // Hash the bytes the pass reads (a digest that cannot be computed fails the pass with
  // DigestUnavailable).
  bool digest = false;
  // Faults logged one by one; any further ones are counted, and one record at the end gives
  // the total (the loader's general.max_logged_faults).
  uint64_t max_logged_faults = config::GeneralConfig{}.max_logged_faults;
  // Workers that parse the records while the calling thread reads them (the loader's
  // general.threads); with none the calling thread does it all. What the pass logs and returns
  // is the same either way.
  uint64_t threads = 0;
  // What the first row is (the loader's `header`). kMatch: a header row that must name the
  // columns in order, else the pass fails with HeaderMismatch; kSkip: a header row, not
  // checked; kNone: every row is a record.
  config::HeaderMode header = config::Config{}.header;
  // The load's dialect (config::choose_csv_dialect): with it, the summary carries the file's
  // first field as the load reads it.
  std::optional<config::CsvDataSource> load_dialect;
};

// The first field of the first data record, read in the load's dialect with the header mode of
// the pass: what a load takes for the file's instance identifier.
struct FirstField {
  std::optional<std::string> text;  // none when that reading finds no data record
  support::ErrorPtr error;          // the reader failed before the field was complete
};

// What a successful validation pass found besides "valid".
struct ValidationSummary {
  uint64_t records = 0;  // data records (the header row not counted)
  // With key columns and at least one record: the first record's instance value and field
  // text, and the smallest and largest time (microseconds since 2000-01-01).
  std::optional<KeyBounds> key;
  std::string instance_text;
  std::optional<ContentDigest> content;  // with options.digest
  // What the first row was taken for: under kMatch it named the columns in order, under kSkip
  // it was passed over, under kNone it was a record.
  config::HeaderMode header = config::HeaderMode::kSkip;
  std::optional<FirstField> first_field;  // with options.load_dialect
};

// How the records of a validation pass name their file, after their own text:
// ` (file "<path>")`, the path quoted. A program's own records on the pass's outcome use it too.
std::string file_context(const std::string& path);

// The validation pass over the file open at `fd` against `columns`; `name` (its path) is the
// name its records and errors give it. `fd` is read from offset 0 and left open; its offset
// afterwards is unspecified.
tl::expected<ValidationSummary, ValidationError> validate(int fd, const std::string& name,
                                                          const TupleDescription& columns,
                                                          const ValidationOptions& options);

// The same for the file at `path`, which the pass opens (a file that cannot be opened fails
// with the CSV reader's open error) and closes.
tl::expected<ValidationSummary, ValidationError> validate(const std::string& path, const TupleDescription& columns,
                                                          const ValidationOptions& options);

}  // namespace tarn
