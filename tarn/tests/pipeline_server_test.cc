// A million rows of every column type, loaded by insert_values with 1, 2 and 4 workers
// straight into the relation files of fresh tables on a running server, must read back through
// SQL exactly like the same file loaded with COPY, pass amcheck, and carry item pointers that
// name their own positions however the workers' pages interleaved.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/checksums/page_checksum.h"
#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "testing/relation_files.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace tarn::csv_file {
namespace {

using scree_testing::Standin;
using scree_testing::TempDir;

// The sanitizer builds run many times slower; a fifth of the rows still sends thousands of pages
// through every worker and writer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRows = 200'000;
#else
constexpr int kRows = 1'000'000;
#endif

struct Column {
  const char* name;
  const char* type_text;  // loader configuration
  const char* sql_type;   // server table
};

const Column kColumns[] = {
    {"b", "bool [nullable]", "bool"},
    {"i", "integer", "integer"},
    {"v", "varchar [nullable]", "varchar"},
    {"s", "smallint", "smallint"},
    {"bi", "bigint", "bigint"},
    {"r", "real [nullable]", "real"},
    {"d", "double precision", "double precision"},
    {"n", "numeric [nullable]", "numeric"},
    {"nps", "numeric(10,3)", "numeric(10,3)"},
    {"o", "oid", "oid"},
    {"ss", "smallserial", "smallserial"},
    {"se", "serial", "serial"},
    {"bs", "bigserial", "bigserial"},
    {"vn", "varchar(8) [nullable]", "varchar(8)"},
    {"cn", "char(4)", "char(4)"},
    {"t", "text [nullable]", "text"},
    {"dt", "date", "date"},
    {"ts", "timestamp", "timestamp"},
    {"tm", "time", "time"},
    {"tz", "time with time zone [nullable]", "time with time zone"},
    {"u", "uuid", "uuid"},
    {"by", "bytea [nullable]", "bytea"},
    {"x", "xml [nullable]", "xml"},
};

// A small, fast, deterministic generator (splitmix64).
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

void word(std::string& out, Random& rnd, size_t min, size_t max) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.";
  const size_t length = min + rnd.below(max - min + 1);
  for (size_t i = 0; i < length; ++i) out += kLetters[rnd.below(sizeof kLetters - 1)];
}

void digits(std::string& out, Random& rnd, size_t count) {
  for (size_t i = 0; i < count; ++i) out += static_cast<char>('0' + rnd.below(10));
}

// One CSV row. Every text is one that COPY's CSV input reads as the same value: no backslashes
// in quoted fields, no quoted empty fields where the loader reads NULL, no line starting with
// the loader's comment character.
void append_row(std::string& out, uint64_t k) {
  Random rnd{k * 7919 + 17};
  auto sep = [&] { out += ','; };
  // b
  if (k % 7 != 0) out += std::array{"t", "f", "true", "false"}[rnd.below(4)];
  sep();
  fmt::format_to(std::back_inserter(out), "{}", static_cast<int32_t>(rnd.next()));
  sep();
  // v: NULL, empty string, quoted with delimiter and quotes, or a word
  if (k % 11 == 0) {
  } else if (k % 13 == 0) {
    out += "\"\"";
  } else if (k % 17 == 0) {
    out += "\"a,b \"\"q\"\"\"";
  } else {
    word(out, rnd, 1, 10);
  }
  sep();
  fmt::format_to(std::back_inserter(out), "{}", static_cast<int16_t>(rnd.next()));
  sep();
  fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(rnd.next()));
  sep();
  // r
  if (k % 19 == 0) {
  } else if (k % 23 == 0) {
    out += std::array{"NaN", "Infinity", "-Infinity"}[rnd.below(3)];
  } else {
    fmt::format_to(
        std::back_inserter(out), "{}",
        std::ldexp(static_cast<float>(rnd.below(1 << 24)) - (1 << 23), static_cast<int>(rnd.below(60)) - 40));
  }
  sep();
  fmt::format_to(std::back_inserter(out), "{}",
                 std::ldexp(static_cast<double>(rnd.next() >> 11) - 4e15, static_cast<int>(rnd.below(200)) - 100));
  sep();
  // n
  if (k % 29 != 0) {
    if (rnd.below(2)) out += '-';
    digits(out, rnd, 1 + rnd.below(20));
    if (rnd.below(2)) {
      out += '.';
      digits(out, rnd, 1 + rnd.below(10));
    }
  }
  sep();
  // nps numeric(10,3)
  if (rnd.below(2)) out += '-';
  digits(out, rnd, 1 + rnd.below(7));
  if (const size_t scale = rnd.below(4); scale > 0) {
    out += '.';
    digits(out, rnd, scale);
  }
  sep();
  fmt::format_to(std::back_inserter(out), "{}", static_cast<uint32_t>(rnd.next()));
  sep();
  fmt::format_to(std::back_inserter(out), "{},{},{}", 1 + rnd.below(32767), 1 + rnd.below(2147483647), k + 1);
  sep();
  // vn varchar(8): up to 8 characters, some of two bytes
  if (k % 31 != 0) {
    const size_t length = 1 + rnd.below(8);
    for (size_t i = 0; i < length; ++i) out += rnd.below(4) == 0 ? "\xC3\xA9" : "x";
  }
  sep();
  word(out, rnd, 1, 4);
  while (out.back() == ' ') out.back() = 'y';  // char(n) trailing blanks are no part of the value
  sep();
  // t: NULL, empty string, a long value (4-byte varlena header) or a short one
  if (k % 37 == 0) {
  } else if (k % 41 == 0) {
    out += "\"\"";
  } else if (k % 101 == 0) {
    word(out, rnd, 200, 400);
  } else {
    word(out, rnd, 1, 20);
  }
  sep();
  const auto year = 1900 + rnd.below(200), month = 1 + rnd.below(12), day = 1 + rnd.below(28);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02},", year, month, day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, rnd.below(24),
                 rnd.below(60), rnd.below(60));
  if (k % 3 != 0) fmt::format_to(std::back_inserter(out), ".{:06}", rnd.below(1000000));
  sep();
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", rnd.below(24), rnd.below(60), rnd.below(60));
  sep();
  if (k % 43 != 0) {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}{}{:02}:{:02}", rnd.below(24), rnd.below(60),
                   rnd.below(60), rnd.below(2) ? '+' : '-', rnd.below(14), rnd.below(2) * 30);
  }
  sep();
  const uint64_t hi = rnd.next(), lo = rnd.next();
  fmt::format_to(std::back_inserter(out), "{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                 hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFull);
  sep();
  if (k % 47 != 0) word(out, rnd, 1, 12);
  sep();
  if (k % 53 != 0) {
    out += "<a>";
    word(out, rnd, 1, 8);
    out += "</a>";
  }
  out += '\n';
}

void write_csv(const std::string& path, int rows) {
  std::string text;
  for (size_t c = 0; c < std::size(kColumns); ++c) text += (c ? "," : "") + std::string(kColumns[c].name);
  text += '\n';
  std::ofstream out(path, std::ios::binary);
  for (int k = 0; k < rows; ++k) {
    append_row(text, static_cast<uint64_t>(k));
    if (text.size() > (1 << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  ASSERT_TRUE(out.good());
  chmod(path.c_str(), 0644);
}

std::string create_table_sql(const std::string& name) {
  std::string sql = "CREATE TABLE " + name + " (";
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    sql += fmt::format("{}{} {}", c ? ", " : "", kColumns[c].name, kColumns[c].sql_type);
  }
  return sql + ")";
}

// The column list for comparisons: xml has no equality operator.
std::string compared_columns() {
  std::string list;
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    list += c ? ", " : "";
    list += kColumns[c].name;
    if (std::string_view(kColumns[c].sql_type) == "xml") list += "::text";
  }
  return list;
}

config::Config loader_config(int threads, uint64_t segment_size = 131072) {
  std::string text = fmt::format(
      "general: {{threads: {}}}\n"
      "output: {{oid: 1, segment_size: {}}}\n"
      "data_source:\n  csv: {{delimiter: \",\", double_quote: true}}\n"
      "table:\n  name: t\n  fields:\n",
      threads, segment_size);
  for (const auto& column : kColumns) text += fmt::format("    {}: '{}'\n", column.name, column.type_text);
  auto config = config::parse_config(text);
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  return *config;
}

class PipelineServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir("ps");
    chmod(folder_->path().c_str(), 0755);  // COPY reads the file as the server's user
    csv_path_ = folder_->file("metrics.csv");
    const auto start = std::chrono::steady_clock::now();
    write_csv(csv_path_, kRows);
    fmt::print("generated {} rows ({} MB) in {:.2f} s\n", kRows, std::filesystem::file_size(csv_path_) >> 20,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    Standin& server = Standin::shared();
    server.query("CREATE EXTENSION IF NOT EXISTS amcheck");
    server.query("CREATE EXTENSION IF NOT EXISTS pageinspect");
    server.query(create_table_sql("pipeline_copy"));
    server.query(fmt::format("COPY pipeline_copy FROM '{}' WITH (FORMAT csv, HEADER true)", csv_path_));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  // Creates `table`, loads the CSV file into its relation file and hands the files to the
  // server's user. Returns "success" or the load's error chain.
  std::string load_into(const std::string& table, int threads) {
    Standin& server = Standin::shared();
    server.query(create_table_sql(table));
    const std::filesystem::path relpath = server.value(fmt::format("SELECT pg_relation_filepath('{}')", table));
    const std::string directory = server.data_dir() + "/" + relpath.parent_path().string();
    config::Config config = loader_config(threads);
    config.output.oid = static_cast<uint32_t>(std::stoul(relpath.filename().string()));
    config.table.name = table;
    const auto start = std::chrono::steady_clock::now();
    auto result = insert_values(config, csv_path_, directory, nullptr);
    fmt::print("{} worker(s): {} rows in {:.2f} s\n", threads, kRows,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result) return support::error_chain(result.error());
    if (const passwd* pw = getpwnam("postgres"); pw != nullptr) {
      for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with(relpath.filename().string())) {
          EXPECT_EQ(chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
      }
    }
    return "success";
  }

  static TempDir* folder_;
  static std::string csv_path_;
};

TempDir* PipelineServerTest::folder_ = nullptr;
std::string PipelineServerTest::csv_path_;

TEST_F(PipelineServerTest, ReadsBackLikeCopy) {
  Standin& server = Standin::shared();
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("{} worker(s)", threads));
    const std::string table = fmt::format("pipeline_{}", threads);
    ASSERT_EQ(load_into(table, threads), "success");
    EXPECT_EQ(server.value("SELECT count(*) FROM " + table), std::to_string(kRows));
    const std::string columns = compared_columns();
    for (const auto& [from, minus] :
         {std::pair(table, std::string("pipeline_copy")), std::pair(std::string("pipeline_copy"), table)}) {
      EXPECT_EQ(server.value(fmt::format(
                    "SET jit = off; SET work_mem = '1GB'; SELECT count(*) FROM (SELECT {0} FROM {1} EXCEPT ALL "
                    "SELECT {0} FROM {2}) d",
                    columns, from, minus)),
                "0")
          << from << " EXCEPT ALL " << minus;
    }
    EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM verify_heapam('{}')", table)), "0");

    // Every item pointer names its own position, also where the pages of several workers
    // interleave (which they do as soon as more than one worker runs: bs is the row number).
    EXPECT_EQ(server.value(fmt::format(
                  "SELECT count(*) FROM generate_series(0, (pg_relation_size('{0}') / 8192)::int - 1) AS b, "
                  "heap_page_items(get_raw_page('{0}', b)) AS h WHERE h.t_ctid <> format('(%s,%s)', b, h.lp)::tid",
                  table)),
              "0");
    const std::string backwards = server.value(fmt::format(
        "SELECT count(*) FROM (SELECT bs < lag(bs) OVER (ORDER BY ctid) AS back FROM {}) s WHERE back", table));
    if (threads == 1) {
      EXPECT_EQ(backwards, "0") << "one worker keeps the file's order";
    } else {
      EXPECT_NE(backwards, "0") << "pages of several workers were expected to interleave";
    }
  }
}

// A small segment size splits the relation into <oid>, <oid>.1, ... with dense block numbers
// (checked in the files themselves: the server expects 1 GiB segments).
TEST_F(PipelineServerTest, SmallSegmentsAreDenselyNumbered) {
  TempDir out("ps");
  constexpr uint64_t kSegment = 100;
  config::Config config = loader_config(4, kSegment);
  config.output.oid = 16384;
  scree_testing::reset_relation(out.path(), config.output.oid);
  ASSERT_TRUE(insert_values(config, csv_path_, out.path(), nullptr));

  uint64_t rows = 0;
  uint32_t block = 0;
  for (uint64_t segment = 0;; ++segment) {
    const std::string name = segment == 0 ? "16384" : fmt::format("16384.{}", segment);
    std::ifstream in(out.file(name), std::ios::binary);
    if (!in) break;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size() % 8192, 0u) << name;
    const uint64_t pages = bytes.size() / 8192;
    ASSERT_TRUE(pages == kSegment || !std::filesystem::exists(out.file(fmt::format("16384.{}", segment + 1))))
        << name << " holds " << pages << " pages but is not the last segment";
    for (uint64_t p = 0; p < pages; ++p, ++block) {
      const auto* page = reinterpret_cast<const uint8_t*>(bytes.data()) + p * 8192;
      uint16_t checksum, lower;
      std::memcpy(&checksum, page + 8, 2);
      std::memcpy(&lower, page + 12, 2);
      ASSERT_EQ(checksum, checksums::page_checksum(page, block)) << name << " page " << p;
      for (size_t lp = 24; lp + 4 <= lower; lp += 4) {
        uint32_t word;
        std::memcpy(&word, page + lp, 4);
        const uint8_t* tuple = page + (word & 0x7FFF);
        uint16_t hi, lo, pos;
        std::memcpy(&hi, tuple + 12, 2);
        std::memcpy(&lo, tuple + 14, 2);
        std::memcpy(&pos, tuple + 16, 2);
        ASSERT_EQ((static_cast<uint32_t>(hi) << 16) | lo, block);
        ASSERT_EQ(pos, (lp - 24) / 4 + 1);
        ++rows;
      }
    }
  }
  EXPECT_GT(block, 10 * kSegment);
  EXPECT_EQ(rows, static_cast<uint64_t>(kRows));
}

}  // namespace
}  // namespace tarn::csv_file
