// One encoded field value.
//
// A field that is NULL is an absent value (std::optional<PgObject> holding nothing). A value is
// of one of the column types of tarn/column_type.h; how it becomes its on-disk datum lives in
// serialize.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/column_type.h"

namespace tarn {

enum class NumericSign : uint8_t { kPositive = 0, kNegative = 1, kNan = 2 };

// A numeric value in the server's representation: base-10000 digits, most significant first.
// The value is the sum of digits[i] * 10000^(weight - i); dscale is the number of decimal
// digits shown after the point.
struct NumericData {
  std::vector<int16_t> digits;
  int16_t weight = 0;
  uint16_t dscale = 0;
  NumericSign sign = NumericSign::kPositive;

  bool operator==(const NumericData&) const = default;
};

struct PgObject {
  // The column type the value belongs to; it says which of the fields below hold the value.
  PgType::Kind kind = PgType::Kind::kBool;
  // kBytea only: `bytes` holds a compressed body with its size-and-method word rather than the
  // value's own bytes. A state of the stored datum, not a type of its own: the column is bytea
  // either way, and the server decompresses the datum on reading it.
  bool compressed = false;
  // kBool (0 or 1), the integer and serial kinds, kOid, kDate (days), kTimestamp and kTime
  // (microseconds), kTimeTz (its time part).
  int64_t integer = 0;
  int32_t zone = 0;  // kTimeTz: seconds west of UTC
  float real = 0;
  double double_precision = 0;
  std::array<uint8_t, 16> uuid{};
  // The byte-string kinds (kVarchar, kVarcharN, kCharN, kText, kXml, kBytea): the data without
  // a varlena header; a compressed kBytea: the compressed body with its size-and-method word.
  std::string bytes;
  NumericData numeric;  // kNumeric, kNumericPS

  static PgObject boolean(bool value) { return with_integer(PgType::Kind::kBool, value ? 1 : 0); }
  static PgObject with_integer(PgType::Kind kind, int64_t value) {
    PgObject object;
    object.kind = kind;
    object.integer = value;
    return object;
  }
  static PgObject with_bytes(PgType::Kind kind, std::string value) {
    PgObject object;
    object.kind = kind;
    object.bytes = std::move(value);
    return object;
  }
  // A bytea datum stored compressed: `body` is the size-and-method word and the compressed data.
  static PgObject compressed_bytea(std::string body) {
    PgObject object = with_bytes(PgType::Kind::kBytea, std::move(body));
    object.compressed = true;
    return object;
  }

  bool operator==(const PgObject&) const = default;
};

}  // namespace tarn
