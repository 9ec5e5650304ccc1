// Whole loads (reading loop, workers, writers) of rows with TOASTed values and large objects
// into a temporary folder: what lands in the TOAST and large-object relations, and how the
// loads that cannot succeed fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/src/csv_file.h"
#include "testing/heap_items.h"
#include "testing/relation_files.h"
#include "testing/temp_dir.h"

namespace tarn::csv_file {
namespace {

using scree_testing::page_items;
using scree_testing::read_chunk_row;
using scree_testing::relation_pages;
using scree_testing::TempDir;

// Builds the YAML for a one-thread load of table t. `fields` are indented field lines, and
// `output` is spliced inside the output braces after oid 42, so it must start with a comma.
// `extra` is appended after the CSV settings as more top-level keys. Doubled braces are fmt
// escapes for literal YAML braces.
config::Config make_config(const std::string& fields, const std::string& output, const std::string& extra = "") {
  auto config =
      config::parse_config(fmt::format("general: {{threads: 1}}\n"
                                       "table:\n  name: t\n  fields:\n{}"
                                       "output: {{oid: 42{}}}\n"
                                       "data_source:\n  csv:\n    delimiter: \",\"\n{}",
                                       fields, output, extra));
  // A config that does not parse is reported with the parser's own message.
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  return *config;
}

// The error chain of a load whose only failure is one worker's error with chain text `e`.
std::string worker_failure(const std::string& e) {
  // g lists e as its entry #1 and again under its own Caused by. The outer chain then wraps g
  // twice: as entry #1 of another captured block, and again as the following cause.
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  return "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g;
}

class LargeValueLoadTest : public ::testing::Test {
 protected:
  // Each load rewrites in.csv and resets the relations of `config` in the output folder before
  // running. This lets the cases of one test, which share both folders and the message sink, start
  // alike. The result is "success" or the whole error chain, so an expectation compares one
  // string.
  std::string load(const config::Config& config, const std::string& csv) {
    scree_testing::write_file(in_.file("in.csv"), csv);
    scree_testing::reset_relations(config, out_.path());
    auto result = insert_values(config, in_.file("in.csv"), out_.path(), messages_);
    return result ? "success" : support::error_chain(result.error());
  }

  TempDir in_{"lv"};
  TempDir out_{"lv"};
  std::shared_ptr<delayed_messages::DelayedMessages> messages_ = std::make_shared<delayed_messages::DelayedMessages>();
};

// Chunks of the values of 300 rows, 3 workers: per value id one series 0, 1, 2, ... whose
// lengths add up to a value of the file; the ids are 0 .. n - 1.
TEST_F(LargeValueLoadTest, ChunksOfEveryValueArriveOnce) {
  // Relation 42 receives the rows and 43 the TOAST chunks.
  auto config = make_config("    id: integer\n    a: text\n    b: text\n", ", toast_oid: 43");
  // The checks below require value ids to stay unique and dense even though three workers hand
  // them out.
  config.general.threads = 3;
  config.general.chunk_size = 4;
  std::string csv = "id,a,b\n";
  std::multiset<size_t> lengths;  // of the values that need TOAST: both of every row
  for (int id = 0; id < 300; ++id) {
    // a grows from 4000 to 6093 bytes; b cycles through 4200 .. 10200 in steps of 500 with period
    // 13. Lengths therefore repeat, which is why a multiset holds them.
    const size_t a = 4000 + static_cast<size_t>(id) * 7, b = 4200 + static_cast<size_t>(id % 13) * 500;
    csv += fmt::format("{},{},{}\n", id, std::string(a, 'a'), std::string(b, 'b'));
    lengths.insert(a);
    lengths.insert(b);
  }
  ASSERT_EQ(load(config, csv), "success");
  std::map<uint32_t, std::vector<int32_t>> sequences;
  std::map<uint32_t, size_t> sizes;
  // Each item of relation 43 is one chunk with value id, sequence number and data. Sequences are
  // gathered in page order and sizes are summed per id.
  for (const std::string& page : relation_pages(out_.path(), 43)) {
    for (const std::string& item : page_items(page)) {
      const auto row = read_chunk_row(item);
      sequences[row.id].push_back(row.sequence);
      sizes[row.id] += row.data.size();
    }
  }
  // One id per TOASTed value: 300 rows times two values.
  ASSERT_EQ(sequences.size(), lengths.size());
  // 600 distinct ids whose smallest is 0 and largest 599 can only be exactly 0 .. 599.
  EXPECT_EQ(sequences.begin()->first, 0u);
  EXPECT_EQ(sequences.rbegin()->first, lengths.size() - 1);
  std::multiset<size_t> got;
  // A value's chunks must appear in page order as 0, 1, 2, ...: no gap, repeat or reordering.
  for (const auto& [id, seqs] : sequences) {
    std::vector<int32_t> expected(seqs.size());
    for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<int32_t>(k);
    EXPECT_EQ(seqs, expected) << "value " << id;
    got.insert(sizes[id]);
  }
  // Equal multisets tie each id's total to some value of the file, not to a particular row.
  EXPECT_EQ(got, lengths);
  size_t rows = 0;
  // The main relation holds one tuple per CSV row.
  for (const std::string& page : relation_pages(out_.path(), 42)) rows += page_items(page).size();
  EXPECT_EQ(rows, 300u);
}

TEST_F(LargeValueLoadTest, LoadsThatFail) {
  // Ninety text fields c0 .. c89.
  const std::string many_fields = [] {
    std::string fields;
    for (int i = 0; i < 90; ++i) fields += fmt::format("    c{}: text\n", i);
    return fields;
  }();
  // 90 values of 100 bytes: 9090 bytes inline, every value below the threshold of 128.
  std::string wide_csv, wide_shown = "[";
  for (int i = 0; i < 90; ++i) wide_csv += fmt::format("{}c{}", i ? "," : "", i);
  wide_csv += "\n";
  for (int i = 0; i < 90; ++i) {
    wide_csv += (i ? "," : "") + std::string(100, 'w');
    // This is the row as the error prints it: a bracketed list of double-quoted values.
    wide_shown += (i ? ", \"" : "\"") + std::string(100, 'w') + "\"";
  }
  wide_csv += "\n";
  wide_shown += "]";
  const std::string lob_fields = "    id: integer\n    doc: text\n";
  // Pool ranges include both ends, so 10 .. 11 yields two OIDs and the third row of "pool used up"
  // finds none.
  const std::string oids = "lob_free_oids_vec: {oids: [{start: 10, end: 11}]}\n";
  struct Case {
    const char* name;
    config::Config config;
    std::string csv;
    std::string error;
  } cases[] = {
      {"TOASTed row too wide for an empty page", make_config(many_fields, ", toast_oid: 43"), wide_csv,
       worker_failure("Data doesn't fit on page ('" + wide_shown + "')")},
      {"large object without a pool", make_config(lob_fields, ", lob_oid: 44, lob_columns: [doc]"), "id,doc\n1,x\n",
       worker_failure("Out of free LOB oids\nCaused by:\n  -> Lob Oid Generator not supplied")},
      {"pool used up", make_config(lob_fields, ", lob_oid: 44, lob_columns: [doc]", oids), "id,doc\n1,x\n2,y\n3,z\n",
       worker_failure("Out of free LOB oids\nCaused by:\n  -> Out of free lob oids")},
      {"integer column as a large object", make_config(lob_fields, ", lob_oid: 44, lob_columns: [id]", oids),
       "id,doc\n5,x\n",
       worker_failure("Out of free LOB oids\nCaused by:\n  -> Unsupported value type intedned for LOB: Integer(5)")},
      // Workers are not told whether a large-object writer runs.
      {"large objects without their relation", make_config(lob_fields, ", lob_columns: [doc]", oids), "id,doc\n1,x\n",
       worker_failure(
           "Failed to pass MARL RawPage in writer internal channel.\nCaused by:\n  -> sending on a closed channel")},
  };
  // Each case is its own load whose entire error chain must match; SCOPED_TRACE names the failing
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.config, c.csv), c.error);
  }
}

}  // namespace
}  // namespace tarn::csv_file
