// The ordered column list of a table: name, type and whether NULL is refused.
#pragma once

#include <string>
#include <vector>

#include "tarn/src/types/pg_type.h"

namespace tarn {

struct ColumnDescription {
  std::string name;
  PgType pg_type;
  bool not_null = true;  // false when the type text carries [nullable]

  bool operator==(const ColumnDescription&) const = default;
};

struct TupleDescription {
  std::vector<ColumnDescription> columns;

  size_t size() const { return columns.size(); }
  bool operator==(const TupleDescription&) const = default;
};

}  // namespace tarn
