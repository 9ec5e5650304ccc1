// Pages built by this library, written straight into the relation file of a fresh table on a
// real server, must read back exactly like the same rows inserted through SQL, pass the
// server's checksum verification and amcheck, and stay clean in the buffer cache.
#include <fcntl.h>
#include <unistd.h>

#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/checksums/page_checksum.h"
#include "tarn/src/format/page.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/format/tuple.h"
#include "tarn/src/pipeline/writer.h"
#include "testing/bytes.h"
#include "testing/standin.h"

// GCC 12 at -O3 takes the braced NumericCase aggregates below for reads of uninitialised
// vectors (a false positive) and, warnings being errors, fails Release builds. clang has no
// such warning and would report the unknown name instead.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarn {
namespace {

using scree_testing::hex;
using Tag = PgType::Kind;
using Values = std::vector<std::optional<PgObject>>;
using scree_testing::Standin;

// One layout creates both the table written directly and the reference table filled by INSERT. It
// covers fixed-width, variable-length, serial, numeric, temporal and uuid types.
constexpr const char* kColumns =
    "(b bool, v varchar, s smallint, i integer, g bigint, ss smallserial, se serial, bs bigserial, o oid, "
    "r real, d double precision, n numeric, np numeric(10,3), vn varchar(10), c char(5), t text, x xml, "
    "dt date, ts timestamp, tm time, tz timetz, u uuid, by bytea)";
// Must equal the number of columns in kColumns; rows, NULL scattering and the INSERT text are all
// indexed up to it.
constexpr size_t kColumnCount = 23;
// The indices of ss, se and bs. Serial columns are NOT NULL, so the NULL loop skips them, and ss
// (k + 1, unique) orders the reference rows.
constexpr size_t kSerialColumns[] = {5, 6, 7};

struct Row {
  Values values;
  std::vector<std::string> sql;  // the same values as SQL expressions, "NULL" for absent ones
  // Whether the server stores this row byte for byte like we do: not when it would compress or
  // TOAST a large row itself, nor for our compressed datum.
  bool same_bytes = true;
};

struct NumericCase {
  NumericData data;
  std::string sql;  // the same value as numeric text
};

PgObject object(Tag tag, int64_t value) { return PgObject::with_integer(tag, value); }

// A case holds base-10000 digit words, weight, display scale and sign. For example, {1, 2345,
// 6780} with weight 1 is 1·10000 + 2345, and scale 3 keeps .678, giving -12345.678.
std::vector<NumericCase> numeric_cases() {
  std::string ones = "1";  // 62 base-10000 digits 0001, the first one written without its zeros
  for (int i = 0; i < 61; ++i) ones += "0001";
  return {
      {{{}, 0, 0, NumericSign::kPositive}, "0"},
      {{{1, 5000}, 0, 2, NumericSign::kPositive}, "1.50"},
      {{{1, 2345, 6780}, 1, 3, NumericSign::kNegative}, "-12345.678"},
      {{{}, 0, 0, NumericSign::kNan}, "NaN"},
      {{{1}, -1, 4, NumericSign::kPositive}, "0.0001"},
      // Long form: dscale 64, then weight 64.
      {{{1}, -16, 64, NumericSign::kPositive}, "0." + std::string(63, '0') + "1"},
      {{{1}, 64, 0, NumericSign::kNegative}, "-1" + std::string(256, '0')},
      // 63 digit words take the 4-byte header, 62 in short form just the 1-byte one.
      {{std::vector<int16_t>(63, 9999), 62, 0, NumericSign::kPositive}, std::string(252, '9')},
      {{std::vector<int16_t>(62, 1), 61, 0, NumericSign::kPositive}, ones},
  };
}

// One LZ4 compressed body: the size-and-method word, then one raw LZ4 block.
std::string compressed_body(const std::string& data) {
  // Room for the 4-byte word plus LZ4's worst case; the string is then cut to the n bytes actually
  // produced.
  std::string body(4 + LZ4_compressBound(static_cast<int>(data.size())), '\0');
  const int n = LZ4_compress_default(data.data(), body.data() + 4, static_cast<int>(data.size()),
                                     static_cast<int>(body.size() - 4));
  EXPECT_GT(n, 0);
  body.resize(4 + static_cast<size_t>(n));
  // The uncompressed length in the low bits with bit 30 set, so 1500 input bytes give 1500 |
  // 0x40000000.
  const uint32_t word = static_cast<uint32_t>(data.size()) | (1u << 30);
  std::memcpy(body.data(), &word, 4);
  return body;
}

// 17 significant digits reproduce any double exactly, so the server parses back the very value
// held in the PgObject. A float widened to double and cast to real rounds back to the same float.
std::string float_sql(double value, const char* type) { return fmt::format("'{:.17g}'::{}", value, type); }

// Each k gives one deterministic row: values cycle through edge cases by k modulo small numbers,
// and each value's SQL literal sits at the same index.
Row make_row(int k) {
  Row row;
  const auto numerics = numeric_cases();
  // Value and SQL are always pushed together, so both vectors stay aligned with the columns of
  // kColumns.
  auto add = [&](std::optional<PgObject> value, std::string sql) {
    row.values.push_back(std::move(value));
    row.sql.push_back(std::move(sql));
  };
  add(PgObject::boolean(k % 2 == 0), k % 2 == 0 ? "true" : "false");
  {
    const std::string v = fmt::format("v{}é", k);
    add(PgObject::with_bytes(Tag::kVarchar, v), fmt::format("'{}'", v));
  }
  add(object(Tag::kSmallInt, -k), fmt::format("{}::smallint", -k));
  add(object(Tag::kInteger, k * 100003 - 50000000), fmt::format("{}", k * 100003 - 50000000));
  // int64_t{k} keeps the product out of int range; k = 1199 gives about 1.2e15.
  add(object(Tag::kBigInt, int64_t{k} * 1000000000007 - 4), fmt::format("{}::bigint", int64_t{k} * 1000000000007 - 4));
  add(object(Tag::kSmallSerial, k + 1), fmt::format("{}", k + 1));
  add(object(Tag::kSerial, k * 3 + 1), fmt::format("{}", k * 3 + 1));
  // Shifting by 33 puts values above 32 bits: k = 1 gives 8589934592.
  add(object(Tag::kBigSerial, int64_t{k} << 33), fmt::format("{}", int64_t{k} << 33));
  // Values start at 3000000000, beyond int32, so the oid column is filled above the int32 range.
  add(object(Tag::kOid, 3000000000LL + k), fmt::format("{}::oid", 3000000000LL + k));
  {
    PgObject r = object(Tag::kReal, 0);
    r.real = static_cast<float>(k) * 0.37f - 3.5f;
    add(r, float_sql(r.real, "real"));
  }
  {
    PgObject d = object(Tag::kDoublePrecision, 0);
    d.double_precision = k * 1.0e10 / 7.0 + 0.125;
    add(d, float_sql(d.double_precision, "double precision"));
  }
  {
    // The index is k % 9, so each numeric case, in long and short form, appears over a hundred
    // times among 1200 rows.
    const NumericCase& c = numerics[static_cast<size_t>(k) % numerics.size()];
    PgObject n = object(Tag::kNumeric, 0);
    n.numeric = c.data;
    add(n, fmt::format("'{}'::numeric", c.sql));
  }
  {
    const NumericCase kScaled[] = {
        {{{1234, 5000}, 0, 3, NumericSign::kPositive}, "1234.500"},
        {{{}, 0, 3, NumericSign::kPositive}, "0.000"},
        {{{7, 1200}, 0, 3, NumericSign::kNegative}, "-7.120"},
    };
    // Every numeric(10,3) value carries scale 3, the declared scale.
    const NumericCase& c = kScaled[k % 3];
    PgObject n = object(Tag::kNumericPS, 0);
    n.numeric = c.data;
    add(n, fmt::format("'{}'", c.sql));
  }
  {
    // k % 11 gives 0 to 10 w's, within varchar(10).
    const std::string v = std::string(static_cast<size_t>(k % 11), 'w').substr(0, 10);
    add(PgObject::with_bytes(Tag::kVarcharN, v), fmt::format("'{}'", v));
  }
  {
    std::string c = fmt::format("{}", k % 1000);
    c.resize(5, ' ');  // char(n) is stored blank-padded
    add(PgObject::with_bytes(Tag::kCharN, c), fmt::format("'{}'", c));
  }
  {
    // k % 8 picks the length; 126, 127 and 128 straddle the most data a 1-byte short varlena
    // header can hold.
    static const size_t kLengths[] = {0, 1, 126, 127, 128, 300, 2, 20};
    size_t length = kLengths[k % 8];
    // Rows 3, 100, 197 and so on get 6000 letters, which pushes the tuple past the 2000-byte check
    // below and turns same_bytes off.
    if (k % 97 == 3) length = 6000;
    std::string t;
    for (size_t i = 0; i < length; ++i) t += static_cast<char>('a' + (i + static_cast<size_t>(k)) % 26);
    add(PgObject::with_bytes(Tag::kText, t), fmt::format("'{}'", t));
  }
  {
    const std::string x = fmt::format("<r n=\"{}\">{}</r>", k, k * k);
    add(PgObject::with_bytes(Tag::kXml, x), fmt::format("'{}'::xml", x));
  }
  // Dates are days from 2000-01-01, so the SQL adds the same count to that date; k = 0 gives -5000
  // days.
  add(object(Tag::kDate, k * 37 - 5000), fmt::format("DATE '2000-01-01' + ({})", k * 37 - 5000));
  {
    const int64_t ts = int64_t{k} * 86400123457LL - 300000000000000LL;
    // Microseconds from 2000-01-01; k = 0 gives -3e14 µs, about nine and a half years earlier.
    add(object(Tag::kTimestamp, ts), fmt::format("TIMESTAMP '2000-01-01' + {} * INTERVAL '1 microsecond'", ts));
  }
  {
    // Modulo 86400000000, the microseconds in a day, so the value is a valid time of day.
    const int64_t tm = (int64_t{k} * 1234567891LL) % 86400000000LL;
    add(object(Tag::kTime, tm), fmt::format("TIME '00:00' + {} * INTERVAL '1 microsecond'", tm));
  }
  {
    const int64_t tm = (int64_t{k} * 987654321LL) % 86400000000LL;
    // Multiples of 5400 s from -10800 to 10800. For k = 0, west is -10800, the offset +10800, and
    // the literal ends +03:00.
    const int32_t west = (k % 5 - 2) * 5400;  // seconds west of UTC
    PgObject tz = object(Tag::kTimeTz, tm);
    tz.zone = west;
    const int offset = -west;
    // Hours, minutes, seconds and microseconds come from tm, then the offset's sign and its hours
    // and minutes.
    add(tz, fmt::format("'{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}'::timetz", tm / 3600000000, tm / 60000000 % 60,
                        tm / 1000000 % 60, tm % 1000000, offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                        std::abs(offset) / 60 % 60));
  }
  {
    PgObject u = object(Tag::kUUID, 0);
    for (size_t i = 0; i < 16; ++i) u.uuid[i] = static_cast<uint8_t>(k * 31 + static_cast<int>(i) * 17);
    const std::string h = hex(std::string(u.uuid.begin(), u.uuid.end()));
    // The 32 hex digits split 8-4-4-4-12, the uuid text form.
    add(u, fmt::format("'{}-{}-{}-{}-{}'::uuid", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20)));
  }
  // Rows 5, 46, 87 and so on hold an LZ4-compressed bytea. The SQL inserts the plain 1500 bytes,
  // which the server stores its own way, so these rows are left out of the byte comparison.
  if (k % 41 == 5) {
    std::string data;
    // Each of eight letters three times in turn: a repeating pattern LZ4 can shrink.
    for (int i = 0; i < 1500; ++i) data += static_cast<char>("abcdefgh"[(i / 3) % 8]);
    add(PgObject::compressed_bytea(compressed_body(data)), fmt::format("'\\x{}'::bytea", hex(data)));
    row.same_bytes = false;
  } else {
    std::string data;
    // k % 6 bytes, 0 to 5; the char conversion wraps values past its range.
    for (int i = 0; i < k % 6; ++i) data += static_cast<char>(k * 13 + i * 101);
    add(PgObject::with_bytes(Tag::kBytea, data), fmt::format("'\\x{}'::bytea", hex(data)));
  }

  // NULLs: scattered, and every nullable column in some rows (at least nine in one tuple).
  for (size_t col = 0; col < kColumnCount; ++col) {
    const bool serial =
        std::find(std::begin(kSerialColumns), std::end(kSerialColumns), col) != std::end(kSerialColumns);
    if (serial) continue;
    // k % 29 == 0 nulls every nullable column. Otherwise a column is null when (7k + 3·col) % 11
    // == 0: for k = 1 that is col 5, a serial column and skipped, and col 16, the xml column.
    if (k % 29 == 0 || (k * 7 + static_cast<int>(col) * 3) % 11 == 0) {
      row.values[col].reset();
      row.sql[col] = "NULL";
    }
  }
  const TupleHeader header = TupleHeader::without_ctid(row.values, kColumnCount);
  // The tuple size as the page writer computes it, header offset plus data; anything above 2000
  // bytes is excluded from byte comparison.
  if (header.hoff + tuple_data_length(row.values) > 2000) row.same_bytes = false;
  return row;
}

// What the table writer does before a page goes to disk: item pointers and checksum.
void finish_page(RawPage& page, uint32_t block, uint32_t prune_xid = 0) {
  // Item pointers depend on the block number, so each page is stamped with its final position.
  pipeline::writer::stamp_item_pointers(page, block);
  // pd_prune_xid, at byte 20 of the page header; 0 unless a test passes another value.
  std::memcpy(page.data() + 20, &prune_xid, 4);
  // The checksum at byte 8 covers the whole page and its block number, so it is computed after
  // every other write to the page.
  ASSERT_TRUE(page.set_checksum(block).has_value());
}

// Rows fill pages in order, and a new page opens when one is full. So row k lies after row k - 1,
// and each row must fit an empty page.
std::vector<RawPage> build_pages(const std::vector<Row>& rows) {
  std::vector<RawPage> pages;
  pages.emplace_back();
  for (const Row& row : rows) {
    // Any outcome other than a status, including a non-space failure, fails the test.
    auto added = pages.back().try_add_without_ctid(row.values, kColumnCount);
    EXPECT_TRUE(added.has_value());
    if (added == page::AddStatus::kNoFreeSpace) {
      pages.emplace_back();
      added = pages.back().try_add_without_ctid(row.values, kColumnCount);
    }
    EXPECT_EQ(added, page::AddStatus::kAdded);
  }
  return pages;
}

void write_relation(Standin& server, const std::string& table, const std::vector<RawPage>& pages) {
  // pg_relation_filepath is relative to the data directory.
  const std::string path =
      server.data_dir() + "/" + server.value(fmt::format("SELECT pg_relation_filepath('{}')", table));
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  // The table was just created, so its file is empty; the pages written become blocks 0, 1, 2 and
  // so on, matching the block numbers they were stamped with.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), 0) << "the fresh relation file must be empty";
  for (const RawPage& page : pages) ASSERT_EQ(::write(fd, page.data(), RawPage::kSize), ssize_t{RawPage::kSize});
  ::close(fd);
}

std::vector<std::string> column(const std::vector<scree_testing::SqlRow>& rows, size_t index = 0) {
  std::vector<std::string> out;
  // NULL cells become "<NULL>" so they compare as text.
  for (const auto& row : rows) out.push_back(row.at(index).value_or("<NULL>"));
  return out;
}

std::string dirty_buffers(Standin& server, const std::string& table) {
  // Filenodes are matched within the current database only, so the count covers just this
  // relation's buffers.
  return server.value(
      fmt::format("SELECT count(*) FROM pg_buffercache WHERE isdirty AND relfilenode = pg_relation_filenode('{}') "
                  "AND reldatabase = (SELECT oid FROM pg_database WHERE datname = current_database())",
                  table));
}

class HeapFormatServerTest : public ::testing::Test {
 protected:
  // Built once for the whole suite: the rows, both tables, one multi-row INSERT into reference,
  // and direct's pages written to its file. Every test reads this shared state.
  static void SetUpTestSuite() {
    for (int k = 0; k < 1200; ++k) rows_.push_back(make_row(k));
    Standin& server = Standin::shared();
    ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE direct {}", kColumns)), "");
    ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE reference {}", kColumns)), "");
    std::string insert = "INSERT INTO reference VALUES ";
    for (size_t k = 0; k < rows_.size(); ++k) {
      insert += k == 0 ? "(" : ", (";
      for (size_t c = 0; c < kColumnCount; ++c) insert += (c == 0 ? "" : ", ") + rows_[k].sql[c];
      insert += ")";
    }
    ASSERT_EQ(server.try_exec(insert), "");
    pages_ = build_pages(rows_);
    // Block numbers follow vector order, the same order write_relation uses.
    for (size_t b = 0; b < pages_.size(); ++b) finish_page(pages_[b], static_cast<uint32_t>(b));
    write_relation(server, "direct", pages_);
  }
  static void TearDownTestSuite() {
    rows_.clear();
    pages_.clear();
  }

  static std::vector<Row> rows_;
  static std::vector<RawPage> pages_;
};

std::vector<Row> HeapFormatServerTest::rows_;
std::vector<RawPage> HeapFormatServerTest::pages_;

TEST_F(HeapFormatServerTest, ReadsBackLikeSqlInsertedRows) {
  Standin& server = Standin::shared();
  // With 1200 rows over ten or more pages, item pointers and checksums are checked on many block
  // numbers.
  ASSERT_GE(pages_.size(), 10u) << "the rows should span several pages";
  EXPECT_EQ(server.value("SELECT count(*) FROM direct"), std::to_string(rows_.size()));
  // The server may fill earlier pages of the reference table again, so rows are matched by
  // their unique ss value; ours lie in insertion order.
  const auto direct = column(server.query("SELECT tbl::text FROM direct tbl ORDER BY ctid"));
  const auto reference = column(server.query("SELECT tbl::text FROM reference tbl ORDER BY ss"));
  ASSERT_EQ(direct.size(), reference.size());
  // The text form of row k in direct must equal the row with ss = k + 1 in reference.
  for (size_t k = 0; k < direct.size(); ++k) EXPECT_EQ(direct[k], reference[k]) << "row " << k;
  // EXCEPT ALL in both directions shows the tables hold the same multiset of rows, duplicates
  // included.
  EXPECT_EQ(server.value("SELECT count(*) FROM (SELECT tbl::text FROM direct tbl EXCEPT ALL "
                         "SELECT tbl::text FROM reference tbl) x"),
            "0");
  EXPECT_EQ(server.value("SELECT count(*) FROM (SELECT tbl::text FROM reference tbl EXCEPT ALL "
                         "SELECT tbl::text FROM direct tbl) x"),
            "0");
  // The item pointers we filled in are the tuples' own positions.
  EXPECT_EQ(server.value("SELECT count(*) FROM direct WHERE ctid <> ALL (SELECT t_ctid FROM "
                         "generate_series(0, pg_relation_size('direct') / 8192 - 1) b, "
                         "heap_page_items(get_raw_page('direct', b::int)))"),
            "0");
}

TEST_F(HeapFormatServerTest, TuplesMatchTheServersOwnBytes) {
  Standin& server = Standin::shared();
  // Joins every block's heap_page_items to the rows by ctid, ordered by ss, so index k is row k in
  // both tables.
  constexpr const char* kItems =
      "SELECT h.t_infomask2, h.t_hoff, h.t_bits, h.t_data, h.lp_len FROM {0} tbl JOIN "
      "(SELECT * FROM generate_series(0, pg_relation_size('{0}') / 8192 - 1) b, "
      "heap_page_items(get_raw_page('{0}', b::int))) h ON h.t_ctid = tbl.ctid ORDER BY tbl.ss";
  const auto direct = server.query(fmt::format(fmt::runtime(kItems), "direct"));
  const auto reference = server.query(fmt::format(fmt::runtime(kItems), "reference"));
  ASSERT_EQ(direct.size(), rows_.size());
  ASSERT_EQ(reference.size(), rows_.size());
  size_t compared = 0;
  for (size_t k = 0; k < rows_.size(); ++k) {
    // Rows the server compresses, TOASTs or stores from plain bytes are skipped.
    if (!rows_[k].same_bytes) continue;
    ++compared;
    EXPECT_EQ(direct[k], reference[k]) << "row " << k;
  }
  // At least 1081 of the 1200 rows must be compared byte for byte.
  EXPECT_GT(compared, rows_.size() * 9 / 10);
}

TEST_F(HeapFormatServerTest, ChecksumsMatchTheServer) {
  Standin& server = Standin::shared();
  for (size_t b = 0; b < pages_.size(); ++b) {
    uint16_t ours;
    // Our checksum, read from bytes 8 and 9 of the page.
    std::memcpy(&ours, pages_[b].data() + 8, 2);
    // page_checksum returns a smallint, so ours is read as int16 for the text comparison; 40000
    // appears as -25536.
    EXPECT_EQ(server.value(fmt::format("SELECT page_checksum(get_raw_page('direct', {0}), {0})", b)),
              std::to_string(static_cast<int16_t>(ours)))
        << "block " << b;
  }
  // A page the server wrote itself, at several block numbers.
  const std::string raw = server.value("SELECT encode(get_raw_page('reference', 0), 'hex')");
  // The hex text has two characters per byte.
  ASSERT_EQ(raw.size(), 2 * RawPage::kSize);
  std::vector<uint8_t> page(RawPage::kSize);
  for (size_t i = 0; i < page.size(); ++i)
    page[i] = static_cast<uint8_t>(std::stoul(raw.substr(2 * i, 2), nullptr, 16));
  // Block numbers up to 2147483647, the largest int, check that checksums::page_checksum mixes the
  // block number in as the server does.
  for (uint32_t block : {0u, 1u, 7u, 65536u, 2147483647u}) {
    EXPECT_EQ(server.value(fmt::format("SELECT page_checksum(get_raw_page('reference', 0), {})", block)),
              std::to_string(static_cast<int16_t>(checksums::page_checksum(page.data(), block))))
        << "block " << block;
  }
}

TEST_F(HeapFormatServerTest, AmcheckFindsNothing) {
  Standin& server = Standin::shared();
  // Each row returned is one problem found, and each becomes its own failure message.
  const auto problems = server.query("SELECT blkno, offnum, attnum, msg FROM verify_heapam('direct')");
  for (const auto& p : problems)
    ADD_FAILURE() << p.at(0).value_or("") << "/" << p.at(1).value_or("") << ": " << p.at(3).value_or("");
  EXPECT_TRUE(problems.empty());
}

TEST_F(HeapFormatServerTest, ReadingLeavesNoDirtyBuffer) {
  Standin& server = Standin::shared();
  // Both queries read every page of direct.
  server.query("SELECT * FROM direct");
  server.query("SELECT count(*) FROM direct WHERE t LIKE '%q%'");
  // Any change the server made to a page while reading would leave a dirty buffer.
  EXPECT_EQ(dirty_buffers(server, "direct"), "0");
}

// The same pages with pd_prune_xid 1: the first read prunes nothing, yet clears the field and
// dirties every full page (each a full-page image in the WAL). This is why our pages carry 0,
// and it shows that the dirty-buffer check above can fail.
TEST_F(HeapFormatServerTest, PruneXidOneWouldDirtyThePages) {
  Standin& server = Standin::shared();
  ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE direct_prune1 {}", kColumns)), "");
  std::vector<RawPage> pages;
  for (size_t b = 0; b < pages_.size(); ++b) {
    // Cloned, so the suite's shared pages keep pd_prune_xid 0.
    pages.push_back(pages_[b].clone());
    // Restamped with pd_prune_xid 1, which also recomputes the checksum over the changed header.
    finish_page(pages.back(), static_cast<uint32_t>(b), 1);
  }
  write_relation(server, "direct_prune1", pages);
  EXPECT_EQ(server.value("SELECT count(*) FROM direct_prune1"), std::to_string(rows_.size()));
  // After one count over the table, some of its buffers are dirty.
  EXPECT_NE(dirty_buffers(server, "direct_prune1"), "0");
}

}  // namespace
}  // namespace tarn
