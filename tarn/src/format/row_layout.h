// Where a table's datums go in a tuple, worked out once per load.
//
// A row of fixed-width values and plain byte strings is written straight into its page
// (RawPage::try_add_without_ctid). Measuring it value by value through the type table cost more
// than the writes: each value's kind led to a type description, and from it to the datum's form,
// size and alignment. A RowLayout holds those facts per column, side by side, so that placing a
// row looks up no type.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarn/columns.h"
#include "tarn/src/types/type_table.h"

namespace tarn {

struct ColumnLayout {
  PgType::Kind kind;   // the values' kind
  types::Datum datum;  // the datum's form
  uint8_t size;        // bytes of a fixed-width datum; 0 for a varlena, which its value sizes
  uint8_t alignment;   // of a fixed-width datum
};

class RowLayout {
 public:
  explicit RowLayout(const TupleDescription& columns) {
    columns_.reserve(columns.size());
    for (const ColumnDescription& column : columns.columns) {
      const types::TypeDescription& type = types::describe(column.pg_type.kind);
      columns_.push_back({type.kind, type.datum, type.size, type.alignment});
    }
  }

  std::span<const ColumnLayout> columns() const { return columns_; }

 private:
  std::vector<ColumnLayout> columns_;
};

}  // namespace tarn
