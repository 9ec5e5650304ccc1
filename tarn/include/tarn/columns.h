// The ordered column list of a table: name, type and whether NULL is refused.
#pragma once

#include <string>
#include <vector>

#include "tarn/column_type.h"

namespace tarn {

struct ColumnDescription {
  std::string name;
  PgType pg_type;
  bool not_null = true;  // false when the type text carries [nullable]

  bool operator==(const ColumnDescription&) const = default;
};

// One flag per column of a TupleDescription, set for the columns stored as large objects.
using LobMap = std::vector<bool>;

struct TupleDescription {
  std::vector<ColumnDescription> columns;

  size_t size() const { return columns.size(); }

  // The same columns with every column flagged in `map` turned into an oid column, which is
  // what the main relation holds for it (the large object's OID). Such a column loses its
  // type parameters and format; its name and nullability stay.
  // REQUIRES: map.size() == size()
  TupleDescription convert_to_lob_support(const LobMap& map) const;

  bool operator==(const TupleDescription&) const = default;
};

}  // namespace tarn
