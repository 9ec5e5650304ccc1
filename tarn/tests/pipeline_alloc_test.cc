// In steady state a load allocates per page and per chunk buffer, never per row or field: the
// record slots keep their storage as chunks circulate, the workers parse into reused values,
// and the channels keep their items in rings. This program counts every allocation through a
// replaced global operator new and compares a load with its twice as long twin.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "testing/counting_new/counting_new.h"
#include "testing/relation_files.h"
#include "testing/temp_dir.h"

namespace tarn::csv_file {
namespace {

// Allocations of one load of `rows` rows of four columns.
size_t allocations_of_load(int threads, int rows) {
  scree_testing::TempDir dir("pa");
  std::string text = "id,at,value,label\n";
  for (int i = 0; i < rows; ++i) {
    text += fmt::format("{},2024-01-31 10:{:02}:{:02}.{:06},{}.25,label number {}\n", i, i / 60 % 60, i % 60,
                        i % 1000000, i % 977, i % 10007);
  }
  scree_testing::write_file(dir.file("in.csv"), text);
  auto config = config::parse_config(
      fmt::format("general: {{threads: {}}}\n"
                  "output: {{oid: 7}}\n"
                  "table:\n  name: t\n  fields:\n"
                  "    id: integer\n    at: timestamp\n    value: double precision\n    label: varchar [nullable]\n"
                  "data_source:\n  csv: {{delimiter: \",\"}}\n",
                  threads));
  EXPECT_TRUE(config);
  scree_testing::reset_relation(dir.path(), config->output.oid);
  const size_t before = scree_testing::allocations_so_far();
  EXPECT_TRUE(insert_values(*config, dir.file("in.csv"), dir.path(), nullptr));
  return scree_testing::allocations_so_far() - before;
}

TEST(LoadAllocations, GrowWithPagesAndChunksNotRows) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} worker(s)", threads));
    constexpr int kRows = 40000;
    const size_t once = allocations_of_load(threads, kRows);
    const size_t twice = allocations_of_load(threads, 2 * kRows);
    // The extra 40000 rows fill about 500 pages and 500 chunks; one allocation per row or
    // field would add tens of thousands.
    EXPECT_LT(twice - std::min(twice, once), static_cast<size_t>(kRows / 20)) << once << " then " << twice;
  }
}

}  // namespace
}  // namespace tarn::csv_file
