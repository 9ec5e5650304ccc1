#include "tarn/column_type.h"

#include <fmt/format.h>

namespace tarn {

std::string PgType::name() const {
  switch (kind) {
    case Kind::kBool: return "bool";
    case Kind::kInteger: return "integer";
    case Kind::kVarchar: return "varchar";
    case Kind::kSmallInt: return "smallint";
    case Kind::kBigInt: return "bigint";
    case Kind::kReal: return "real";
    case Kind::kDoublePrecision: return "double precision";
    case Kind::kNumeric: return "numeric";
    case Kind::kNumericPS:
      return scale == 0 ? fmt::format("numeric({})", precision) : fmt::format("numeric({},{})", precision, scale);
    case Kind::kOid: return "oid";
    case Kind::kSmallSerial: return "smallserial";
    case Kind::kSerial: return "serial";
    case Kind::kBigSerial: return "bigserial";
    case Kind::kVarcharN: return fmt::format("varchar({})", length);
    case Kind::kCharN: return length == 1 ? std::string("char") : fmt::format("char({})", length);
    case Kind::kText: return "text";
    case Kind::kDate: return "date";
    case Kind::kTimestamp: return "timestamp";
    case Kind::kTime: return "time";
    case Kind::kTimeTz: return "time with time zone";
    case Kind::kUUID: return "uuid";
    case Kind::kBytea: return "bytea";
    case Kind::kXml: return "xml";
  }
  return "unknown";
}

}  // namespace tarn
