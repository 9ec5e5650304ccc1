// Large-object columns loaded into pg_largeobject on a real server. Every test uses a database
// of its own: pg_largeobject is a catalog of the database, and only one that the server has
// never read may be written. Once the objects exist (lo_create) and the catalog's index knows
// the pages, lo_get must return every object exactly as it was meant to be stored.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "csv/record.h"
#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/src/csv_file.h"
#include "tarn/src/pipeline/worker.h"
#include "tarn/src/pipeline/writer.h"
#include "tarn/src/types/lob.h"
#include "testing/bytes.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace tarn {
namespace {

using scree_testing::gzip;
using scree_testing::hex;
using scree_testing::random_bytes;
using scree_testing::SqlRow;
using scree_testing::Standin;
using scree_testing::TempDir;

// A fresh database with the table `main (id integer, doc oid, blob oid)`.
struct FreshDatabase {
  std::string name;
  uint32_t main_file = 0;
  uint32_t lob_file = 0;
  std::string directory;
};

FreshDatabase create_database(Standin& server, const std::string& name) {
  EXPECT_EQ(server.try_exec("CREATE DATABASE " + name), "");
  EXPECT_EQ(server.try_exec("CREATE EXTENSION amcheck", name), "");
  EXPECT_EQ(server.try_exec("CREATE TABLE main (id integer, doc oid, blob oid)", name), "");
  const auto rows = server.query(
      "SELECT pg_relation_filenode('main'), pg_relation_filenode('pg_largeobject'), pg_relation_filepath('main'), "
      "pg_relation_filepath('pg_largeobject')",
      name);
  EXPECT_EQ(rows.size(), 1u);
  FreshDatabase db;
  if (rows.size() != 1) return db;
  db.name = name;
  db.main_file = static_cast<uint32_t>(std::stoul(*rows[0][0]));
  db.lob_file = static_cast<uint32_t>(std::stoul(*rows[0][1]));
  const std::string path = *rows[0][2];
  db.directory = server.data_dir() + "/" + path.substr(0, path.rfind('/'));
  EXPECT_EQ(rows[0][3]->substr(0, path.rfind('/')), path.substr(0, path.rfind('/')));
  return db;
}

// What the server needs before lo_get finds the objects: their metadata, and an index of the
// pages that were written behind its back.
void publish_objects(Standin& server, const FreshDatabase& db) {
  EXPECT_EQ(server.try_exec("SELECT lo_create(o) FROM (SELECT doc FROM main UNION SELECT blob FROM main) x(o) "
                            "WHERE o IS NOT NULL",
                            db.name),
            "");
  EXPECT_EQ(server.try_exec("REINDEX TABLE pg_largeobject", db.name), "");
}

std::string letters(size_t length, int seed) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 5 + static_cast<size_t>(seed)) % 26);
  return text;
}

void expect_amcheck_clean(Standin& server, const FreshDatabase& db) {
  for (const char* relation : {"main", "pg_largeobject"}) {
    SCOPED_TRACE(relation);
    for (const auto& p :
         server.query(fmt::format("SELECT blkno, offnum, msg FROM verify_heapam('{}')", relation), db.name)) {
      ADD_FAILURE() << p.at(0).value_or("") << "/" << p.at(1).value_or("") << ": " << p.at(2).value_or("");
    }
  }
}

constexpr const char* kFields = "    id: integer\n    doc: text [nullable]\n    blob: bytea [nullable]\n";
constexpr size_t kLimit = 10000;

std::string config_text(const FreshDatabase& db, const std::string& oids) {
  return fmt::format(
      "general: {{threads: 2, chunk_size: 2}}\n"
      "table:\n  name: main\n  fields:\n{}"
      "output: {{oid: {}, lob_oid: {}, lob_columns: [doc, blob], lob_bytes_limit: {}}}\n"
      "lob_free_oids_vec: {{oids: [{}]}}\n"
      "data_source:\n  csv:\n    delimiter: \",\"\n",
      kFields, db.main_file, db.lob_file, kLimit, oids);
}

// Loads `csv` through the library's CSV entry point; "success" or the error chain.
std::string load(const std::string& config_yaml, const FreshDatabase& db, const std::string& csv,
                 delayed_messages::DelayedMessages* lines = nullptr) {
  auto config = config::parse_config(config_yaml);
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  if (!config) return "no config";
  TempDir dir("lo");
  scree_testing::write_file(dir.file("in.csv"), csv);
  auto messages = std::make_shared<delayed_messages::DelayedMessages>();
  auto result = csv_file::insert_values(*config, dir.file("in.csv"), db.directory, messages);
  if (lines != nullptr) {
    for (auto& line : messages->lines()) lines->push(std::move(line));
  }
  return result ? "success" : support::error_chain(result.error());
}

// Text and bytea objects from a CSV file, two workers: lengths around the page size, the empty
// object, NULLs, and objects above lob_bytes_limit.
TEST(LobServerTest, CsvColumnsReadBackWithLoGet) {
  Standin& server = Standin::shared();
  const FreshDatabase db = create_database(server, "lob_csv");
  // doc lengths by id % 10; -1 is NULL, 0 the empty text (a quoted empty field).
  const long kDocLengths[] = {0, -1, 1, 2047, 2048, 2049, 5000, kLimit, kLimit + 1, 30000};
  struct Row {
    std::optional<std::string> doc, blob;
  };
  std::vector<Row> rows;
  std::string csv = "id,doc,blob\n";
  for (int id = 1; id <= 40; ++id) {
    Row row;
    const long length = kDocLengths[id % 10];
    if (length >= 0) row.doc = letters(static_cast<size_t>(length), id);
    if (id % 7 != 0) row.blob = letters(300 + static_cast<size_t>(id) * 50, id + 1);
    csv += fmt::format("{},{},{}\n", id, !row.doc ? "" : row.doc->empty() ? "\"\"" : *row.doc, row.blob.value_or(""));
    rows.push_back(std::move(row));
  }
  delayed_messages::DelayedMessages messages;
  ASSERT_EQ(load(config_text(db, "{start: 70000, end: 70010}, {start: 80000, end: 80100}"), db, csv, &messages),
            "success");
  publish_objects(server, db);

  const auto got = server.query(
      "SELECT id, doc, encode(lo_get(doc), 'hex'), blob, encode(lo_get(blob), 'hex') FROM main ORDER BY id", db.name);
  ASSERT_EQ(got.size(), rows.size());
  std::vector<std::string> too_large;
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const Row& row = rows[k];
    EXPECT_EQ(got[k][1].has_value(), row.doc.has_value());
    EXPECT_EQ(got[k][3].has_value(), row.blob.has_value());
    if (row.doc) {
      const bool stored = row.doc->size() <= kLimit;
      EXPECT_EQ(got[k][2], hex(stored ? *row.doc : ""));
      if (!stored)
        too_large.push_back(fmt::format("Large object with OID = {} is too large: {}", *got[k][1], row.doc->size()));
    }
    if (row.blob) {
      EXPECT_EQ(got[k][4], hex(*row.blob));
    }
  }
  std::vector<std::string> lines = messages.lines();
  std::sort(lines.begin(), lines.end());
  std::sort(too_large.begin(), too_large.end());
  EXPECT_EQ(lines, too_large);

  // OIDs: each at most once, all from the configured ranges (11 + 101 of them; 36 documents and
  // 35 blobs are not NULL).
  EXPECT_EQ(server.value("SELECT count(DISTINCT o) || '/' || count(o) || '/' || "
                         "count(o) FILTER (WHERE o BETWEEN 70000 AND 70010 OR o BETWEEN 80000 AND 80100) "
                         "FROM (SELECT doc FROM main UNION ALL SELECT blob FROM main) x(o)",
                         db.name),
            "71/71/71");
  // The pages of a 5000-byte object, and none for the empty one and the oversized ones.
  const auto pages = [&](int id) {
    return server.value(
        fmt::format("SELECT coalesce(string_agg(pageno || ':' || length(data), ',' ORDER BY pageno), '') "
                    "FROM pg_largeobject WHERE loid = (SELECT doc FROM main WHERE id = {})",
                    id),
        db.name);
  };
  EXPECT_EQ(pages(6), "0:2048,1:2048,2:904");
  EXPECT_EQ(pages(10), "") << "empty object";
  EXPECT_EQ(pages(8), "") << "above the limit";
  EXPECT_EQ(server.value("SELECT count(*) FROM pg_largeobject WHERE pg_column_compression(data) IS NOT NULL", db.name),
            "0")
      << "objects that came plain are stored plain";
  expect_amcheck_clean(server, db);
}

// Data that cannot come through a CSV file (gzip streams are not UTF-8) goes through one worker
// directly, then through the table writers, as in a load.
class LobGzipServerTest : public ::testing::Test {
 protected:
  void load_records(const FreshDatabase& db, const std::vector<std::pair<int, std::string>>& records) {
    auto config = config::parse_config(config_text(db, "{start: 500, end: 599}"));
    ASSERT_TRUE(config);
    auto settings = std::make_shared<pipeline::WorkerSettings>();
    settings->columns = config->table.fields;
    settings->lob_map = types::lob::produce_lob_map(config->output.lob_columns, settings->columns);
    settings->lob_bytes_limit = config->output.lob_bytes_limit;
    auto pool = std::make_shared<types::lob::SharedFreeOids>(*config->lob_free_oids_vec);
    auto [record_sender, record_receiver] = sync::bounded<pipeline::RecordBatch>(1);
    auto [main_sender, main_receiver] = sync::bounded<RawPage>(1000);
    auto [toast_sender, toast_receiver] = sync::bounded<RawPage>(1000);
    auto [lob_sender, lob_receiver] = sync::bounded<RawPage>(1000);
    {
      pipeline::PageProducerWorker worker({record_receiver, main_sender, toast_sender, lob_sender},
                                          {settings, std::make_shared<pipeline::RecordManager>(1, 1),
                                           std::make_shared<pipeline::ToastValueIds>(), pool, messages_});
      for (const auto& [id, data] : records) {
        csv::Record record;
        // Binary data belongs in the bytea column: text values may not hold NUL bytes.
        record.push_field(std::to_string(id), false);
        record.push_field("", false);
        record.push_field(data, false);
        const auto handled = worker.handle_record(record);
        ASSERT_TRUE(handled.has_value()) << support::error_chain(handled.error());
      }
      ASSERT_TRUE(worker.send_last_pages().has_value());
    }
    main_sender.reset();
    toast_sender.reset();
    lob_sender.reset();
    ASSERT_TRUE(pipeline::writer::write_stream(main_receiver, 131072, db.main_file, db.directory, true));
    ASSERT_TRUE(pipeline::writer::write_stream(lob_receiver, 131072, db.lob_file, db.directory, true));
  }

  std::shared_ptr<delayed_messages::DelayedMessages> messages_ = std::make_shared<delayed_messages::DelayedMessages>();
};

TEST_F(LobGzipServerTest, GzipObjectsComeBackDecoded) {
  Standin& server = Standin::shared();
  const FreshDatabase db = create_database(server, "lob_gzip");
  const std::string text = letters(10000, 1);
  const std::string noise = random_bytes(5000, 2);
  const std::string broken_source = random_bytes(7000, 3);
  const std::string first = letters(3000, 4), second = random_bytes(3000, 5);
  const std::string binary = "\x1F\x8C" + random_bytes(3000, 6);
  struct Case {
    int id;
    std::string field;        // what the CSV field would hold
    std::string object;       // what lo_get must return
    std::string compression;  // pg_column_compression of each page, comma-separated
  };
  const Case cases[] = {
      {1, gzip(text), text, "lz4,lz4,lz4,lz4,lz4"},
      {2, gzip(noise), noise, "-,-,-"},
      // Cut short: the two pages decoded before the end stay.
      {3, gzip(broken_source).substr(0, 6000), broken_source.substr(0, 4096), "-,-"},
      // Page 1 holds the last 952 letters and 1096 random bytes: still worth compressing.
      {4, gzip(first) + gzip(second), first + second, "lz4,lz4,-"},
      {5, binary, binary, "-,-"},
  };
  std::vector<std::pair<int, std::string>> records;
  for (const Case& c : cases) records.emplace_back(c.id, c.field);
  load_records(db, records);
  publish_objects(server, db);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(server.value(fmt::format("SELECT encode(lo_get(blob), 'hex') FROM main WHERE id = {}", c.id), db.name),
              hex(c.object));
    EXPECT_EQ(server.value(fmt::format("SELECT string_agg(coalesce(pg_column_compression(data), '-'), ',' ORDER BY "
                                       "pageno) FROM pg_largeobject WHERE loid = (SELECT blob FROM main WHERE id = {})",
                                       c.id),
                           db.name),
              c.compression);
  }
  const std::vector<std::string> lines = {
      "Large Object with OID = 502 segment write failure, reason: invalid gzip data: unexpected end of stream"};
  EXPECT_EQ(messages_->lines(), lines);
  expect_amcheck_clean(server, db);
}

// A pool that runs out ends the load; the pages the worker still held are dropped.
TEST(LobServerFailureTest, ExhaustedPoolFailsTheLoad) {
  Standin& server = Standin::shared();
  const FreshDatabase db = create_database(server, "lob_exhausted");
  std::string csv = "id,doc,blob\n";
  for (int id = 1; id <= 3; ++id) csv += fmt::format("{},{},\n", id, letters(1000, id));
  std::string config = config_text(db, "{start: 1000, end: 1001}");
  config.replace(config.find("threads: 2"), 10, "threads: 1");
  const std::string e = "Out of free LOB oids\nCaused by:\n  -> Out of free lob oids";
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  EXPECT_EQ(load(config, db, csv),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
  EXPECT_EQ(server.value("SELECT count(*) FROM pg_largeobject", db.name), "0");
  EXPECT_EQ(server.value("SELECT count(*) FROM main", db.name), "0");
}

}  // namespace
}  // namespace tarn
