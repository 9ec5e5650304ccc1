/*
 * Tests the large-object helpers. FreeOidsGenerator hands out OIDs from a queue of inclusive
 * ranges, built directly or read from YAML text. SharedFreeOids lets several threads draw from one
 * generator. produce_lob_map marks columns by name, and convert_to_lob_support retypes the marked
 * columns to oid. The error constructors are checked through their chained messages. Each test
 * compares whole results, so a change in order, count or wording shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/errors/error.h"
#include "tarn/src/types/lob.h"

namespace tarn::types::lob {
namespace {

using Kind = PgType::Kind;

// Calls take() until it returns an empty value and keeps the OIDs in the order they came out.
std::vector<uint32_t> take_all(FreeOidsGenerator& generator) {
  std::vector<uint32_t> oids;
  while (auto oid = generator.take()) oids.push_back(*oid);
  return oids;
}

TEST(FreeOidsGenerator, HandsOutRangesInOrderSkippingEmptyOnes) {
  // Both ends of a range are inclusive, and a range whose start exceeds its end yields nothing:
  // {5,4} and {9,0} drop out, leaving 10, 11, 1. The range ending at 4294967295, the largest
  // uint32_t, must stop there rather than wrap to 0, and only then move on to {0,0}.
  struct Case {
    const char* name;
    std::deque<OidRange> ranges;
    std::vector<uint32_t> oids;
  } cases[] = {
      {"two ranges", {{100, 101}, {200, 202}}, {100, 101, 200, 201, 202}},
      {"single OID ranges", {{7, 7}, {3, 3}}, {7, 3}},
      {"empty ranges are skipped", {{5, 4}, {10, 11}, {9, 0}, {1, 1}}, {10, 11, 1}},
      {"largest OID ends the range without wrapping",
       {{4294967294u, 4294967295u}, {0, 0}},
       {4294967294u, 4294967295u, 0}},
      {"no ranges", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeOidsGenerator generator(c.ranges);
    EXPECT_EQ(take_all(generator), c.oids);
    // A drained generator keeps returning an empty value.
    EXPECT_FALSE(generator.take());  // stays used up
  }
}

// The YAML reader accepts comments, hex integers (0x10 is 16) and flow maps, and it ignores
// unknown top-level keys. An unknown key inside a range is refused, as the first refused case
// shows.
TEST(FreeOidsGenerator, ReadsTheYamlForm) {
  auto generator = FreeOidsGenerator::from_yaml_text(
      "# free OIDs\noids:\n  - start: 0x10\n    end: 17\n  - {start: 1, end: 1}\ncomment: ignored\n");
  ASSERT_TRUE(generator.has_value()) << generator.error().message();
  EXPECT_EQ(generator->oids(), (std::deque<OidRange>{{16, 17}, {1, 1}}));

  // Every refused text must fail with this exact message, position included; empty text fails as
  // end of input.
  struct Case {
    std::string text;
    std::string message;
  } refused[] = {
      {"oids: [{start: 1, end: 2, count: 2}]\n",
       "unknown field `count`, expected `start` or `end` at line 1 column 27"},
      {"oids: [{start: -1, end: 2}]\n", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {"oids: {start: 1, end: 2}\n", "invalid type: map, expected a sequence at line 1 column 7"},
      {"oids: [{start: 1, start: 1, end: 2}]\n", "duplicate field `start` at line 1 column 19"},
      {"{}\n", "missing field `oids` at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto bad = FreeOidsGenerator::from_yaml_text(c.text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.message);
  }
}

// Workers take from one pool at once: every OID goes out exactly once, then the pool reports
// that it is used up.
TEST(SharedFreeOids, EveryOidGoesOutOnceAcrossThreads) {
  // Two ranges of 5000 OIDs each, 0..4999 and 5000..9999, with the empty {10,9} between them.
  // Together they cover 0..9999 without a gap.
  constexpr uint32_t kPerRange = 5000;
  SharedFreeOids pool(FreeOidsGenerator({{0, kPerRange - 1}, {10, 9}, {kPerRange, 2 * kPerRange - 1}}));
  // Each thread writes only its own slot, and the slots are read only after every join.
  std::vector<std::vector<uint32_t>> taken(4);
  std::vector<bool> ended_out_of_oids(taken.size(), false);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < taken.size(); ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto oid = pool.take();
        if (!oid) {
          // Records true only when the pool ended with kOutOfFreeLobOids and not with some other
          // error.
          ended_out_of_oids[t] = oid.error().kind() == Error::Kind::kOutOfFreeLobOids;
          return;
        }
        taken[t].push_back(*oid);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& part : taken) {
    EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));  // ascending as handed out
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2 * kPerRange);
  // After sorting, position i must hold i. A duplicate or a skipped OID would shift some element
  // or change the size.
  for (uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
  for (const bool ended : ended_out_of_oids) EXPECT_TRUE(ended);
}

TEST(LobMap, FlagsColumnsByExactNameAndConvertsThemToOid) {
  const TupleDescription columns{{
      {"doc", PgType::simple(Kind::kBytea), true},
      {"Doc", PgType::simple(Kind::kText), true},
      {"when", PgType::with_format(Kind::kTimestamp, "%s"), false},
      {"size", PgType::numeric_ps(10, 2), true},
      {"doc", PgType::varchar_n(3), false},
  }};
  // Matching is exact: "Doc" differs in case and "doc " has a trailing space, so neither matches.
  // Both columns named "doc" are marked, and "absent" marks nothing. The map has one flag per
  // column, in column order.
  const LobMap map = produce_lob_map({"doc", "when", "absent", "doc "}, columns);
  EXPECT_EQ(map, (LobMap{true, false, true, false, true}));

  // Marked columns become plain oid and lose their format or length, but keep their nullable flag.
  // Unmarked columns stay as they were.
  const TupleDescription expected{{
      {"doc", PgType::simple(Kind::kOid), true},
      {"Doc", PgType::simple(Kind::kText), true},
      {"when", PgType::simple(Kind::kOid), false},
      {"size", PgType::numeric_ps(10, 2), true},
      {"doc", PgType::simple(Kind::kOid), false},
  }};
  EXPECT_EQ(columns.convert_to_lob_support(map), expected);
  // An empty name list gives an all-false map sized to the columns, and converting with that map
  // changes nothing.
  EXPECT_EQ(produce_lob_map({}, columns), LobMap(5, false));
  EXPECT_EQ(columns.convert_to_lob_support(LobMap(5, false)), columns);
}

TEST(LobError, Messages) {
  const auto cause = support::share(support::TextError("cause"));
  struct Case {
    Error error;
    std::string chain;
  } cases[] = {
      {Error::out_of_free_lob_oids(), "Out of free lob oids"},
      {Error::lob_oid_generator_absent(), "Lob Oid Generator not supplied"},
      {Error::open_free_oids_file(cause), "Could not open Free LOB Oids file\nCaused by:\n  -> cause"},
      {Error::parse_free_lob_oids_conf(cause), "Could not read free LOB Oids config\nCaused by:\n  -> cause"},
      {Error::read_free_lob_oids_conf(cause), "Could not read Free LOB Oids config\nCaused by:\n  -> cause"},
      {Error::unsupported_lob_value_type("Integer(5)"), "Unsupported value type intedned for LOB: Integer(5)"},
  };
  // error_chain prints the message, then each cause indented under "Caused by:".
  for (const auto& c : cases) EXPECT_EQ(support::error_chain(c.error), c.chain);
}

}  // namespace
}  // namespace tarn::types::lob
