// The column list of the loader configuration: a mapping of column names to type texts, read
// with the record rules of support/yaml/record.h.
#pragma once

#include <string>
#include <unordered_set>

#include "support/yaml/record.h"
#include "tarn/columns.h"

namespace tarn::config::deserialize {

using support::yaml::Node;
template <class T>
using Result = support::yaml::Result<T>;
using support::yaml::Field;
using support::yaml::FileFailure;
using support::yaml::into;
using support::yaml::into_optional;
using support::yaml::read_ascii_char;
using support::yaml::read_nonzero_u64;
using support::yaml::read_record;
using support::yaml::read_text_file;
using support::yaml::UnknownKeys;

// The reader of the `fields` mapping: column name to type text, in document order. A name
// given twice and a 1601st column are refused at their key, as the server would refuse the
// table (MaxHeapAttributeNumber).
class MapVisitor {
 public:
  // Adds the column of one entry; a type text that is no type fails with the PgTypeParse
  // message ("Cannot parse: ...") at the position of the value.
  Result<void> visit_entry(const Node& key, const Node& value);
  TupleDescription finish() && { return std::move(columns_); }

  // Visits every entry of `node`, which must be a mapping.
  static Result<TupleDescription> visit_map(const Node& node);

 private:
  TupleDescription columns_;
  std::unordered_set<std::string> names_;
};

}  // namespace tarn::config::deserialize
