// The checks the validation pass makes on one record, and the wording of its key faults.
//
// The pass on one thread and the pass on several call the same checks, so that both find the
// same faults in the same order and word them alike: first the field count, then each field
// in column order, then (given key columns) a NULL in either key column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "csv/record.h"
#include "support/errors/error.h"
#include "tarn/columns.h"
#include "tarn/key.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/types/field_parser.h"
#include "tarn/src/types/parsable_primitive.h"
#include "tarn/value.h"

namespace tarn::validation {

// The parsers of the columns, in column order; they point into `columns`.
inline std::vector<parsable_primitive::FieldParser> field_parsers(const std::vector<ColumnDescription>& columns) {
  return std::vector<parsable_primitive::FieldParser>(columns.begin(), columns.end());
}

// Checks the record's field count against the columns (one parser each) and parses each field
// it has into `values` (one slot per column, reused from record to record so that parsing
// allocates nothing), calling fault(error) for each fault. Returns whether both key fields are
// there and parsed (false without key columns).
template <class OnFault>
bool check_fields(::csv::RecordView record, std::span<const parsable_primitive::FieldParser> parsers,
                  const std::optional<KeyColumns>& key, std::vector<std::optional<PgObject>>& values, OnFault&& fault) {
  using pipeline::error::LoadError;
  if (record.size() != parsers.size()) fault(LoadError::tuple_length_mismatch(record.size(), parsers.size()));
  const size_t common = std::min(record.size(), parsers.size());
  bool key_parsed = key && key->instance < common && key->time < common;
  for (size_t i = 0; i < common; ++i) {
    auto parsed = parsers[i].parse_into(record.field(i), record.quoted(i), values[i]);
    if (!parsed) [[unlikely]] {
      fault(LoadError::parse_field(support::share(std::move(parsed.error())), i + 1, record.line()));
      if (key && (i == key->instance || i == key->time)) key_parsed = false;
    }
  }
  return key_parsed;
}

// Whether the record's parsed key fields both hold a value; calls fault(error) for each that
// does not (a partition holds no NULL key). REQUIRES: check_fields() returned true.
template <class OnFault>
bool check_key_present(::csv::RecordView record, const std::vector<std::optional<PgObject>>& values, KeyColumns key,
                       OnFault&& fault) {
  bool present = true;
  for (const size_t column : {key.instance, key.time}) {
    if (values[column]) continue;
    fault(support::TextError(fmt::format(
        "Record on line {} has no value in key column {}: a partition holds no NULL key", record.line(), column + 1)));
    present = false;
  }
  return present;
}

// What the checks of all records of a file found besides their faults.
struct CheckedRecords {
  uint64_t records = 0;  // data records (the header row not counted)
  // With key columns and a record whose key is there: the first such record's instance value,
  // and the smallest and largest time of all of them (records is left 0).
  std::optional<KeyBounds> key;
  std::string instance_text;  // the first instance value's field text
};

// The fault of the first record whose instance identifier differs from the file's first: one
// fault for the file, not one per record, as a file of two instances is one mistake.
support::TextError instance_mismatch_fault(uint64_t line, std::string_view instance, std::string_view first_instance);

}  // namespace tarn::validation
