// The column types the loader can write, with their parameters and canonical SQL names. What
// the loader knows of each type is in types/type_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tarn {

struct PgType {
  // The one list of column types. types/type_table.h describes each, in this order; kXml
  // stays last, as kPgTypeKindCount counts up to it.
  enum class Kind : uint8_t {
    kBool,
    kInteger,
    kVarchar,
    kSmallInt,
    kBigInt,
    kReal,
    kDoublePrecision,
    kNumeric,
    kNumericPS,
    kOid,
    kSmallSerial,
    kSerial,
    kBigSerial,
    kVarcharN,
    kCharN,
    kText,
    kDate,
    kTimestamp,
    kTime,
    kTimeTz,
    kUUID,
    kBytea,
    kXml,
  };

  Kind kind = Kind::kText;
  uint32_t precision = 0;  // kNumericPS
  uint32_t scale = 0;      // kNumericPS
  uint32_t length = 0;     // kVarcharN, kCharN: characters, at least 1
  std::string format;      // kDate, kTimestamp, kTime, kTimeTz: strftime-style pattern

  static PgType simple(Kind kind) { return PgType{kind, 0, 0, 0, {}}; }
  static PgType numeric_ps(uint32_t precision, uint32_t scale) {
    return PgType{Kind::kNumericPS, precision, scale, 0, {}};
  }
  static PgType varchar_n(uint32_t length) { return PgType{Kind::kVarcharN, 0, 0, length, {}}; }
  static PgType char_n(uint32_t length) { return PgType{Kind::kCharN, 0, 0, length, {}}; }
  static PgType with_format(Kind kind, std::string format) { return PgType{kind, 0, 0, 0, std::move(format)}; }

  // The canonical name used in generated SQL and in messages: "integer", "numeric(12,3)",
  // "varchar(20)", "char", "time with time zone", ...
  std::string name() const;

  // smallserial, serial and bigserial: the server declares such a column NOT NULL whatever
  // the table definition says, so a NULL stored in one could never be dumped and restored.
  bool is_serial() const;

  bool operator==(const PgType&) const = default;
};

inline constexpr size_t kPgTypeKindCount = static_cast<size_t>(PgType::Kind::kXml) + 1;

// The default patterns of the date and time types.
inline constexpr const char* kDefaultDateFormat = "%Y-%m-%d";
inline constexpr const char* kDefaultTimestampFormat = "%Y-%m-%d %H:%M:%S%.f";
inline constexpr const char* kDefaultTimeTzFormat = "%H:%M:%S%:z";
inline constexpr const char* kDefaultTimeFormat = "%H:%M:%S";

}  // namespace tarn
