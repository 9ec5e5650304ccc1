// One encoded field value.
//
// A field that is NULL is an absent value (std::optional<PgObject> holding nothing), never a
// variant. The tag order is fixed: the size, alignment and display rules follow it.
// How each variant becomes its on-disk datum lives in serialize.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  enum class Tag : uint8_t {
    kBool,
    kVarchar,
    kSmallInt,
    kInteger,
    kBigInt,
    kSmallSerial,
    kSerial,
    kBigSerial,
    kOid,
    kReal,
    kDoublePrecision,
    kNumeric,
    kNumericPS,
    kVarcharN,
    kCharN,
    kText,
    kXml,
    kDate,
    kTimestamp,
    kTime,
    kTimeTz,
    kUUID,
    kBytea,
    kByteaCompressed,
  };

  Tag tag = Tag::kBool;
  // kBool (0 or 1), the integer and serial kinds, kOid, kDate (days), kTimestamp and kTime
  // (microseconds), kTimeTz (its time part).
  int64_t integer = 0;
  int32_t zone = 0;  // kTimeTz: seconds west of UTC
  float real = 0;
  double double_precision = 0;
  std::array<uint8_t, 16> uuid{};
  // The byte-string kinds (kVarchar, kVarcharN, kCharN, kText, kXml, kBytea): the data without
  // a varlena header. kByteaCompressed: the compressed body with its size-and-method word.
  std::string bytes;
  NumericData numeric;  // kNumeric, kNumericPS

  static PgObject boolean(bool value) { return with_integer(Tag::kBool, value ? 1 : 0); }
  static PgObject with_integer(Tag tag, int64_t value) {
    PgObject object;
    object.tag = tag;
    object.integer = value;
    return object;
  }
  static PgObject with_bytes(Tag tag, std::string value) {
    PgObject object;
    object.tag = tag;
    object.bytes = std::move(value);
    return object;
  }

  bool operator==(const PgObject&) const = default;
};

}  // namespace tarn
