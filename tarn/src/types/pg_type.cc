/*
 * Builds a column type's SQL name, adding the precision, scale or length the kind carries; every
 * other kind, and the serial flag, come from its row in types::describe.
 */
#include "tarn/column_type.h"

#include <fmt/format.h>

#include "tarn/src/types/type_table.h"

namespace tarn {

std::string PgType::name() const {
  switch (kind) {
    case Kind::kNumericPS:
      // A zero scale prints without it, so precision 10 and scale 0 give "numeric(10)".
      return scale == 0 ? fmt::format("numeric({})", precision) : fmt::format("numeric({},{})", precision, scale);
    case Kind::kVarcharN: return fmt::format("varchar({})", length);
    case Kind::kCharN: return length == 1 ? std::string("char") : fmt::format("char({})", length);
    default: return std::string(types::describe(kind).sql_name);
  }
}

bool PgType::is_serial() const { return types::describe(kind).serial; }

}  // namespace tarn
