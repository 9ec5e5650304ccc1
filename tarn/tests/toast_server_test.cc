// Rows too large for a page, loaded by 4 workers into a fresh table and its TOAST relation on a
// real server: once the TOAST index knows the chunks, every value must read back exactly like a
// COPY of the same file, amcheck must find nothing, and the server's own TOAST machinery
// (deleting a row, reading a value) must work on what we wrote.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/src/csv_file.h"
#include "tarn/src/format/page.h"
#include "tarn/src/pipeline/writer.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace tarn {
namespace {

using scree_testing::Standin;
using scree_testing::TempDir;
using ::testing::HasSubstr;

// A fresh table with its TOAST relation, as the loader needs to know it.
struct FreshTable {
  std::string name;
  uint32_t main_file = 0;
  uint32_t toast_oid = 0;
  std::string toast_name;  // pg_toast.pg_toast_<oid>
  std::string directory;   // the database's folder in the data directory
};

FreshTable create_table(Standin& server, const std::string& name, const std::string& columns) {
  EXPECT_EQ(server.try_exec(fmt::format("CREATE TABLE {} {}", name, columns)), "");
  const auto rows = server.query(
      fmt::format("SELECT pg_relation_filenode(c.oid), c.reltoastrelid, pg_relation_filenode(c.reltoastrelid), "
                  "'pg_toast.' || t.relname, pg_relation_filepath(c.oid) "
                  "FROM pg_class c JOIN pg_class t ON t.oid = c.reltoastrelid WHERE c.oid = '{}'::regclass",
                  name));
  EXPECT_EQ(rows.size(), 1u);
  FreshTable table;
  if (rows.size() != 1) return table;
  table.name = name;
  table.main_file = static_cast<uint32_t>(std::stoul(*rows[0][0]));
  table.toast_oid = static_cast<uint32_t>(std::stoul(*rows[0][1]));
  // A TOAST pointer names the relation by its OID, the loader writes its file: in a fresh
  // table the two are the same number.
  EXPECT_EQ(*rows[0][2], *rows[0][1]) << "TOAST relation OID and file number differ";
  table.toast_name = *rows[0][3];
  const std::string path = *rows[0][4];
  table.directory = server.data_dir() + "/" + path.substr(0, path.rfind('/'));
  return table;
}

config::Config loader_config(const FreshTable& table, const std::string& fields, int threads, int chunk_size) {
  auto config =
      config::parse_config(fmt::format("general: {{threads: {}, chunk_size: {}}}\n"
                                       "table:\n  name: {}\n  fields:\n{}"
                                       "output: {{oid: {}, toast_oid: {}}}\n"
                                       "data_source:\n  csv:\n    delimiter: \",\"\n",
                                       threads, chunk_size, table.name, fields, table.main_file, table.toast_oid));
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  return *config;
}

// Loads `csv` into the fresh table through the library's CSV entry point; "success" or the
// error chain.
std::string load(const config::Config& config, const FreshTable& table, const TempDir& dir, const std::string& csv) {
  const std::string path = dir.file("in.csv");
  scree_testing::write_file(path, csv);
  // The server reads the same file for COPY.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  auto messages = std::make_shared<delayed_messages::DelayedMessages>();
  auto result = csv_file::insert_values(config, path, table.directory, messages);
  return result ? "success" : support::error_chain(result.error());
}

// Text that differs from row to row and from position to position.
std::string letters(size_t length, int row) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(row) * 3) % 26);
  return text;
}

std::string digits(size_t length, int row) {
  std::string text(length, '0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('1' + (i + static_cast<size_t>(row)) % 9);
  return text;
}

constexpr const char* kColumns = "(id integer, t text, b bytea, v varchar, n numeric)";
constexpr const char* kFields =
    "    id: integer\n    t: text [nullable]\n    b: bytea [nullable]\n    v: varchar [nullable]\n"
    "    n: numeric [nullable]\n";
constexpr int kRows = 240;

// The rows, in four kinds, by id % 4:
//   0  small values only: no TOAST
//   1  one 9000-byte text; a 100-byte varchar stays inline (101 stored bytes, below 128)
//   2  text, bytea and varchar of 200 to 5000 bytes, all moved; id 2 holds the only 5000-byte
//      value, id 6 a text whose last chunk is 5 bytes (1-byte varlena header)
//   3  a numeric of 20000 digits (10004 data bytes) and a 9000-byte bytea; text NULL
// Every value of a TOASTed row with 128 stored bytes or more moves: 1 + 3 + 2 per row.
std::string make_csv() {
  std::string csv = "id,t,b,v,n\n";
  for (int id = 1; id <= kRows; ++id) {
    switch (id % 4) {
      case 0:
        csv += fmt::format("{},{},{},{},{}\n", id, letters(50, id), letters(10, id + 1), letters(20, id + 2),
                           digits(12, id) + ".5");
        break;
      case 1:
        csv += fmt::format("{},{},{},{},{}\n", id, letters(9000, id), letters(10, id), letters(100, id), id);
        break;
      case 2: {
        const size_t t = id == 2 ? 5000 : id == 6 ? 2 * 1996 + 5 : 4100 + static_cast<size_t>(id);
        const size_t v = id == 2 ? 4000 : 4500;
        csv += fmt::format("{},{},{},{},{}\n", id, letters(t, id), letters(200, id), letters(v, id + 5), -id);
        break;
      }
      default: csv += fmt::format("{},,{},{},{}\n", id, letters(9000, id), letters(30, id), digits(20000, id)); break;
    }
  }
  return csv;
}
constexpr int kToastedValues = kRows / 4 * (1 + 3 + 2);

class ToastServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Standin& server = Standin::shared();
    table_ = create_table(server, "toasted", kColumns);
    ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE toasted_copy {}", kColumns)), "");
    dir_ = std::make_unique<TempDir>("ts");
    ASSERT_EQ(load(loader_config(table_, kFields, 4, 3), table_, *dir_, make_csv()), "success");
    ASSERT_EQ(server.try_exec(
                  fmt::format("COPY toasted_copy FROM '{}' WITH (FORMAT csv, HEADER true)", dir_->file("in.csv"))),
              "");
    // The TOAST index was built empty with the table; the server finds chunks only through it.
    ASSERT_EQ(server.try_exec("REINDEX TABLE " + table_.toast_name), "");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static FreshTable table_;
  static std::unique_ptr<TempDir> dir_;
};

FreshTable ToastServerTest::table_;
std::unique_ptr<TempDir> ToastServerTest::dir_;

TEST_F(ToastServerTest, ValuesReadBackLikeCopy) {
  Standin& server = Standin::shared();
  EXPECT_EQ(server.value("SELECT count(*) FROM toasted"), std::to_string(kRows));
  for (const auto& [from, minus] : {std::pair{"toasted", "toasted_copy"}, std::pair{"toasted_copy", "toasted"}}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(server.value(fmt::format(
                  "SELECT count(*) FROM (SELECT tbl::text FROM {} tbl EXCEPT ALL SELECT tbl::text FROM {} tbl) x", from,
                  minus)),
              "0");
  }
  // The same, value by value, so that a failure names the column.
  for (const char* column : {"t", "b", "v", "n"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM toasted d JOIN toasted_copy c USING (id) "
                                       "WHERE d.{0} IS DISTINCT FROM c.{0}",
                                       column)),
              "0");
  }
  EXPECT_EQ(server.value("SELECT length(t) FROM toasted WHERE id = 2"), "5000");
}

TEST_F(ToastServerTest, ValueOf5000BytesHasThreeChunks) {
  Standin& server = Standin::shared();
  const auto chunks = server.query(fmt::format(
      "SELECT chunk_seq, length(chunk_data) FROM {0} WHERE chunk_id = "
      "(SELECT chunk_id FROM {0} GROUP BY chunk_id HAVING sum(length(chunk_data)) = 5000) ORDER BY chunk_seq",
      table_.toast_name));
  const std::vector<scree_testing::SqlRow> expected = {{"0", "1996"}, {"1", "1996"}, {"2", "1008"}};
  EXPECT_EQ(chunks, expected);
}

TEST_F(ToastServerTest, ValueIdsAreUniqueAcrossWorkers) {
  Standin& server = Standin::shared();
  // Every reserved id was used, so the ids of the load are exactly 0 .. count - 1; a value id
  // given out twice would also have shown up as a wrong value above.
  const auto ids = server.query(
      fmt::format("SELECT count(DISTINCT chunk_id), min(chunk_id), max(chunk_id) FROM {}", table_.toast_name));
  const std::vector<scree_testing::SqlRow> expected = {
      {std::to_string(kToastedValues), "0", std::to_string(kToastedValues - 1)}};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM (SELECT chunk_id FROM {} GROUP BY chunk_id "
                                     "HAVING max(chunk_seq) + 1 <> count(*) OR min(chunk_seq) <> 0) x",
                                     table_.toast_name)),
            "0")
      << "every value's chunks are numbered 0, 1, 2, ... without gaps";
}

TEST_F(ToastServerTest, AmcheckFindsNothing) {
  Standin& server = Standin::shared();
  for (const std::string& relation : {std::string("toasted"), table_.toast_name}) {
    SCOPED_TRACE(relation);
    const auto problems = server.query(
        fmt::format("SELECT blkno, offnum, attnum, msg FROM verify_heapam('{}', check_toast => true)", relation));
    for (const auto& p : problems) {
      ADD_FAILURE() << p.at(0).value_or("") << "/" << p.at(1).value_or("") << "/" << p.at(2).value_or("") << ": "
                    << p.at(3).value_or("");
    }
  }
}

// The server removes a deleted row's chunks only when the tuple says it has external values.
TEST(ToastServerDeleteTest, DeletingARowDeletesItsChunks) {
  Standin& server = Standin::shared();
  const FreshTable table = create_table(server, "toasted_delete", "(id integer, t text)");
  TempDir dir("td");
  std::string csv = "id,t\n";
  for (int id = 1; id <= 3; ++id) csv += fmt::format("{},{}\n", id, letters(9000, id));
  ASSERT_EQ(load(loader_config(table, "    id: integer\n    t: text\n", 1, 80), table, dir, csv), "success");
  ASSERT_EQ(server.try_exec("REINDEX TABLE " + table.toast_name), "");
  const std::string chunks = fmt::format("SELECT count(*) FROM {}", table.toast_name);
  ASSERT_EQ(server.value(chunks), "15");
  ASSERT_EQ(server.try_exec("DELETE FROM toasted_delete WHERE id = 2"), "");
  EXPECT_EQ(server.value(chunks), "10");
  EXPECT_EQ(server.value("SELECT string_agg(length(t)::text, ',' ORDER BY id) FROM toasted_delete"), "9000,9000");
}

// With a threshold of 0 every value of a TOASTed row moves, except an empty one: a pointer to
// a value without chunks reads back, but amcheck takes it for a lost value.
TEST(ToastServerThresholdTest, EmptyValueStaysInlineAtThresholdZero) {
  Standin& server = Standin::shared();
  const FreshTable table = create_table(server, "toasted_zero", "(id integer, a text, b text, t text)");
  TempDir dir("tz");
  auto config = loader_config(table, "    id: integer\n    a: text\n    b: text\n    t: text\n", 1, 80);
  config.output.toast_min_chunk = 0;
  ASSERT_EQ(load(config, table, dir, "id,a,b,t\n1,\"\",x," + letters(9000, 1) + "\n"), "success");
  ASSERT_EQ(server.try_exec("REINDEX TABLE " + table.toast_name), "");
  EXPECT_EQ(server.value("SELECT a || '|' || b || '|' || length(t) FROM toasted_zero"), "|x|9000");
  EXPECT_EQ(server.value(fmt::format("SELECT count(DISTINCT chunk_id) FROM {}", table.toast_name)), "2")
      << "the one-byte text moved, the empty one did not";
  EXPECT_EQ(server.value("SELECT count(*) FROM verify_heapam('toasted_zero', check_toast => true)"), "0");
}

// The largest value the server can hand out is MaxAllocSize = 2^30 - 1 bytes, header included.
// Two pointers to values of 2^30 and 2^30 - 1 bytes (no chunks: the server allocates the value
// before it looks for them) show the border: the larger one can never be read.
TEST(ToastServerLimitTest, ValueOfOneGibibyteCannotBeRead) {
  Standin& server = Standin::shared();
  const FreshTable table = create_table(server, "toasted_limit", "(id integer, t text)");
  RawPage page;
  struct Case {
    int32_t id;
    uint32_t raw_size;
    const char* read_error;
  } cases[] = {
      {1, uint32_t{1} << 30, "invalid memory alloc request size 1073741824"},
      {2, (uint32_t{1} << 30) - 1, "missing chunk number 0 for toast value 0"},
  };
  for (const Case& c : cases) {
    // An (integer, text) tuple whose 18-byte short text is then overwritten by the pointer.
    const std::vector<std::optional<PgObject>> values = {
        PgObject::with_integer(PgType::Kind::kInteger, c.id),
        PgObject::with_bytes(PgType::Kind::kText, std::string(17, 'x'))};
    ASSERT_EQ(page.try_add_without_ctid(values, 2), page::AddStatus::kAdded);
    uint8_t* tuple = page.data() + page.upper();
    const uint32_t fields[] = {c.raw_size, c.raw_size - 4, 0, table.toast_oid};
    tuple[28] = 0x01;
    tuple[29] = 18;
    std::memcpy(tuple + 30, fields, sizeof fields);
    tuple[20] |= 0x04;  // HEAP_HASEXTERNAL
  }
  pipeline::writer::stamp_item_pointers(page, 0);
  ASSERT_TRUE(page.set_checksum(0).has_value());
  scree_testing::write_file(table.directory + "/" + std::to_string(table.main_file),
                            std::string(reinterpret_cast<const char*>(page.data()), RawPage::kSize));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_THAT(server.try_exec(fmt::format("SELECT md5(t) FROM toasted_limit WHERE id = {}", c.id)),
                HasSubstr(c.read_error));
  }
  EXPECT_EQ(server.value("SELECT string_agg(offnum || ': ' || msg, '; ') FROM verify_heapam('toasted_limit')"),
            "1: toast value 0 rawsize 1073741824 exceeds limit 1073741823");
}

}  // namespace
}  // namespace tarn
