// Workers parse millions of fields: converting into a reused object must not touch the heap
// for fixed-width values, and byte strings and numerics must live in the capacity they have.
// This program counts every allocation through a replaced global operator new.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/src/types/parsable_primitive.h"
#include "testing/counting_new/counting_new.h"

namespace tarn::parsable_primitive {
namespace {

using Kind = PgType::Kind;

TEST(ParseInto, NoAllocationOnceTheObjectIsWarm) {
  struct Case {
    PgType type;
    std::vector<std::string> texts;  // the first warms the object up and sets its capacity
  } cases[] = {
      {PgType::simple(Kind::kBool), {"t", " false ", "YES"}},
      {PgType::simple(Kind::kSmallInt), {"1", "-32768"}},
      {PgType::simple(Kind::kInteger), {"1", "+2147483647", "-5"}},
      {PgType::simple(Kind::kBigInt), {"1", "-9223372036854775808"}},
      {PgType::simple(Kind::kOid), {"1", "4294967295"}},
      {PgType::simple(Kind::kReal), {"1", "3.4028235e38", "NaN", "1e-50"}},
      {PgType::simple(Kind::kDoublePrecision), {"1", "2.2250738585072014e-308", "-Infinity", "1e999"}},
      {PgType::simple(Kind::kUUID), {"a0eebc999c0b4ef8bb6d6bb9bd380a11", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"}},
      {PgType::with_format(Kind::kDate, kDefaultDateFormat), {"2000-01-01", "1999-12-31", "epoch", "294276-1-1"}},
      {PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat),
       {"2000-01-01 00:00:00", "2024-02-29 23:59:60.123456789", "-4713-11-24 00:00:00", "infinity"}},
      {PgType::with_format(Kind::kTimestamp, "%d/%m/%Y %I:%M:%S %p"),
       {"01/01/2000 12:00:00 AM", "29/02/2024 11:59:59 PM"}},
      {PgType::with_format(Kind::kTime, kDefaultTimeFormat), {"00:00:00", "23:59:60", "1:2:3"}},
      {PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat), {"00:00:00+00:00", "12:34:56-11:30"}},
      // Variable-length values within the warmed capacity.
      {PgType::simple(Kind::kText), {std::string(200, 'x'), "short", std::string(199, 'y')}},
      {PgType::varchar_n(100), {std::string(100, 'x'), "caf\xC3\xA9"}},
      {PgType::char_n(50), {"a", "abc", std::string(50, 'z')}},
      {PgType::simple(Kind::kBytea), {std::string(64, 'b'), "\\x00"}},
      {PgType::simple(Kind::kNumeric), {"123456789012345678901234567890.123456", "1.5", "-0.0001", "NaN", "1e100"}},
      {PgType::numeric_ps(12, 4), {"12345678.1234", "9999.99995", "0.00004"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.name());
    const ColumnDescription column{"c", c.type, true};
    std::optional<PgObject> out;
    ASSERT_TRUE(parse_into(c.texts.front(), false, column, out).has_value());
    const size_t before = scree_testing::allocations_so_far();
    for (int round = 0; round < 3; ++round) {
      for (const auto& text : c.texts) ASSERT_TRUE(parse_into(text, false, column, out).has_value()) << text;
    }
    EXPECT_EQ(scree_testing::allocations_so_far() - before, 0u);
  }
  // The counter does see the library's allocations: a fresh text value needs its storage.
  const ColumnDescription text_column{"c", PgType::simple(Kind::kText), true};
  const std::string long_text(100, 'x');
  const size_t before = scree_testing::allocations_so_far();
  ASSERT_TRUE(parse(long_text, false, text_column).has_value());
  EXPECT_GT(scree_testing::allocations_so_far() - before, 0u);
}

}  // namespace
}  // namespace tarn::parsable_primitive
