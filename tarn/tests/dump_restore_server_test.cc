// Every value the loader stores must be one the server's own input accepts for its column, or a
// dump of the table (COPY TO, then COPY FROM into a table of the same definition, as pg_dump and
// pg_restore do) fails and the data cannot be moved or restored.
//
// A table of every column type is loaded from edge inputs (limits, special values, NULLs, the
// widest time zones, XML with a declaration, a DOCTYPE, CDATA, TOASTed text), taken over, dumped
// and restored; the restored rows must equal the loaded ones. A second group runs the texts the
// loader refuses or accepts near the server's limits through the server's own input, and asks
// for the same verdict.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "tarn/src/types/parsable_primitive.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace tarn {
namespace {

using scree_testing::Standin;
using scree_testing::TempDir;
using Kind = PgType::Kind;

constexpr const char* kColumns =
    "(b bool, v varchar, s smallint, i integer, g bigint, ss smallserial, se serial, bs bigserial, o oid, "
    "r real, d double precision, n numeric, np numeric(10,3), vn varchar(10), c char(5), t text, x xml, "
    "dt date, ts timestamp, tm time, tz timetz, u uuid, by bytea)";

// Every column may be NULL but the serial ones, which stay NOT NULL although marked.
constexpr const char* kFields =
    "    b: bool [nullable]\n    v: varchar [nullable]\n    s: smallint [nullable]\n    i: integer [nullable]\n"
    "    g: bigint [nullable]\n    ss: smallserial [nullable]\n    se: serial [nullable]\n"
    "    bs: bigserial [nullable]\n    o: oid [nullable]\n    r: real [nullable]\n"
    "    d: double precision [nullable]\n    n: numeric [nullable]\n    np: numeric(10,3) [nullable]\n"
    "    vn: varchar(10) [nullable]\n    c: char(5) [nullable]\n    t: text [nullable]\n    x: xml [nullable]\n"
    "    dt: date [nullable]\n    ts: timestamp [nullable]\n    tm: time [nullable]\n"
    "    tz: time with time zone [nullable]\n    u: uuid [nullable]\n    by: bytea [nullable]\n";

// A field in the file: `quoted` fields are written in double quotes (doubling the quotes inside).
struct Field {
  std::string text;
  bool quoted = false;
};
Field q(std::string text) { return {std::move(text), true}; }

// The rows of the file, one field per column in kColumns' order.
std::vector<std::vector<Field>> edge_rows() {
  return {
      // Lower limits.
      {{"f"},
       q(""),
       {"-32768"},
       {"-2147483648"},
       {"-9223372036854775808"},
       {"-32768"},
       {"-2147483648"},
       {"-9223372036854775808"},
       {"0"},
       {"-3.4028235e38"},
       {"-1.7976931348623157e308"},
       {"-99999999999999999999999999999999.99999999999999999999"},
       {"-9999999.999"},
       {"a"},
       {"ab"},
       q(""),
       {"abc"},
       {"-4713-11-24"},
       {"-4713-11-24 00:00:00"},
       {"00:00:00"},
       {"00:00:00-15:59"},
       {"00000000-0000-0000-0000-000000000000"},
       {"x"}},
      // Upper limits; a text that makes the row too large for a page.
      {{"t"},
       q("caf\xC3\xA9, \"quoted\"\nnew line"),
       {"32767"},
       {"2147483647"},
       {"9223372036854775807"},
       {"32767"},
       {"2147483647"},
       {"9223372036854775807"},
       {"4294967295"},
       {"3.4028235e38"},
       {"1.7976931348623157e308"},
       {"1e1000"},
       {"9999999.999"},
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
       {"h\xC3\xA9h"},
       {std::string(20000, 'T')},
       q("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\">caf&#xE9; &amp;<!-- c --><![CDATA[<,>]]></a>"),
       {"5874897-12-31"},
       {"294276-12-31 23:59:59.999999"},
       {"23:59:60"},
       {"23:59:60+15:59"},
       {"ffffffff-ffff-ffff-ffff-ffffffffffff"},
       {"back\\slash\\x41"}},
      // Special values and forms the server spells differently.
      {{" yes "},
       {"  spaced  "},
       {"0"},
       {"-0"},
       {"+0"},
       {"0"},
       {"0"},
       {"0"},
       {"+16384"},
       {"NaN"},
       {"-Infinity"},
       {"NaN"},
       {"0.0005"},
       {""},
       {""},
       {"tab\there \\N"},
       q("<a/>x<b/>"),
       {"infinity"},
       {"-infinity"},
       {"23:59:59"},
       {"12:00:00+00:00"},
       {"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"},
       q("")},
      // NULL wherever the column allows it.
      {{""}, {""}, {""}, {""}, {""}, {"5"}, {"5"}, {"5"}, {""}, {""}, {""}, {""},
       {""}, {""}, {""}, {""}, {""}, {""},  {""},  {""},  {""}, {""}, {""}},
      // Subnormal floats, a tiny numeric, a document with a DOCTYPE and an entity, a leap second.
      {{"no"},
       {"x"},
       {"1"},
       {"1"},
       {"1"},
       {"1"},
       {"1"},
       {"1"},
       {"1"},
       {"1.4e-45"},
       {"5e-324"},
       {"0.000000000000000000000000000000000000001234"},
       {"-0.0005"},
       {"1234567890"},
       {"     "},
       {"\\."},
       q("<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>"),
       {"2000-02-29"},
       {"2016-12-31 23:59:60.5"},
       {"00:00:01"},
       {"12:00:00-00:30"},
       {"urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
       {"\\\\"}},
  };
}

std::string csv_of(const std::vector<std::vector<Field>>& rows) {
  std::string csv = "b,v,s,i,g,ss,se,bs,o,r,d,n,np,vn,c,t,x,dt,ts,tm,tz,u,by\n";
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) csv += ',';
      if (!row[i].quoted) {
        csv += row[i].text;
        continue;
      }
      csv += '"';
      for (const char c : row[i].text) csv += c == '"' ? std::string("\"\"") : std::string(1, c);
      csv += '"';
    }
    csv += '\n';
  }
  return csv;
}

// The file numbers of a fresh table and its TOAST relation, and the folder holding them.
struct FreshTable {
  uint32_t main_file = 0;
  uint32_t toast_oid = 0;
  std::string directory;
};

FreshTable create_table(Standin& server, const std::string& name) {
  EXPECT_EQ(server.try_exec(fmt::format("CREATE TABLE {} {}", name, kColumns)), "");
  const auto rows = server.query(
      fmt::format("SELECT pg_relation_filenode(c.oid), c.reltoastrelid, pg_relation_filepath(c.oid) FROM pg_class c "
                  "WHERE c.oid = '{}'::regclass",
                  name));
  FreshTable table;
  if (rows.size() != 1) return table;
  table.main_file = static_cast<uint32_t>(std::stoul(*rows[0][0]));
  table.toast_oid = static_cast<uint32_t>(std::stoul(*rows[0][1]));
  const std::string path = *rows[0][2];
  table.directory = server.data_dir() + "/" + path.substr(0, path.rfind('/'));
  return table;
}

// Loads `csv` into the fresh table `name` and hands it to the server; "success" or the error.
std::string load(Standin& server, const std::string& name, const FreshTable& table, const std::string& csv_path) {
  auto config = config::parse_config(fmt::format(
      "general: {{threads: 2, chunk_size: 2}}\ntable:\n  name: {}\n  fields:\n{}"
      "output: {{oid: {}, toast_oid: {}}}\ndata_source:\n  csv: {{delimiter: ',', double_quote: true, escape: '\"'}}\n",
      name, kFields, table.main_file, table.toast_oid));
  if (!config) return config.error().message();
  if (auto valid = csv_file::validate(csv_path, config->table.fields); !valid) return "validation failed";
  auto loaded = csv_file::insert_values(*config, csv_path, table.directory, nullptr);
  if (!loaded) return support::error_chain(loaded.error());
  if (const passwd* pw = getpwnam("postgres"); pw != nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(table.directory)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with(std::to_string(table.main_file)) || file.starts_with(std::to_string(table.toast_oid))) {
        EXPECT_EQ(chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
    }
  }
  // Rebuilds the TOAST index and, with the tests' settings, checks the table with amcheck.
  return server.try_exec(fmt::format("SELECT marl_attach_tarn_data('{}')", name)).empty() ? "success"
                                                                                          : "takeover failed";
}

TEST(DumpRestore, EdgeInputsOfEveryTypeSurviveCopyOutAndIn) {
  support::log::install(false);  // a refused field is logged by the validation pass
  Standin& server = Standin::shared();
  TempDir dir("dr");
  ::chmod(dir.path().c_str(), 0777);  // the server writes the dump here
  const auto rows = edge_rows();
  const std::string csv_path = dir.file("in.csv");
  scree_testing::write_file(csv_path, csv_of(rows));
  const FreshTable table = create_table(server, "dumped");
  ASSERT_EQ(load(server, "dumped", table, csv_path), "success");
  ASSERT_EQ(server.value("SELECT count(*) FROM dumped"), std::to_string(rows.size()));

  // The text format, as pg_dump writes table data, and CSV for good measure.
  for (const char* format : {"text", "csv"}) {
    SCOPED_TRACE(format);
    const std::string restored = fmt::format("restored_{}", format);
    const std::string dump = dir.file(restored + ".dump");
    ASSERT_EQ(server.try_exec(fmt::format("COPY dumped TO '{}' WITH (FORMAT {})", dump, format)), "");
    ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE {} {}", restored, kColumns)), "");
    ASSERT_EQ(server.try_exec(fmt::format("COPY {} FROM '{}' WITH (FORMAT {})", restored, dump, format)), "");
    const std::string loaded = "dumped";
    for (const auto& [from, minus] : {std::pair{loaded, restored}, std::pair{restored, loaded}}) {
      EXPECT_EQ(
          server.value(fmt::format(
              "SELECT count(*) FROM (SELECT r::text FROM {} r EXCEPT ALL SELECT r::text FROM {} r) x", from, minus)),
          "0")
          << from << " has rows " << minus << " lacks";
    }
  }
  // A serial column marked [nullable] is NOT NULL on the server; nothing in it reads as NULL.
  EXPECT_EQ(server.value("SELECT count(*) FROM dumped WHERE ss IS NULL OR se IS NULL OR bs IS NULL"), "0");
}

// What the loader refuses the server refuses, and what it accepts near those limits the server
// accepts: the loader's verdict on each text against the server's own input of the type.
TEST(DumpRestore, LoaderAndServerAgreeOnTextsNearTheLimits) {
  Standin& server = Standin::shared();
  struct Case {
    PgType type;
    const char* sql_type;
    std::vector<std::string> texts;
  } cases[] = {
      {PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat),
       "timetz",
       {"12:00:00+15:59", "12:00:00-15:59", "12:00:00+16:00", "12:00:00-16:00", "12:00:00+23:59", "12:00:00-23:59"}},
      {PgType::simple(Kind::kXml),
       "xml",
       {"abc",
        "<a/>x<b/>",
        "<?xml version=\"1.0\"?><a/>",
        "<?xml version=\"1.0\"?>",
        "<a>",
        "abc<",
        "<a></b>",
        "<a x=1/>",
        "&nbsp;",
        "a & b",
        "&amp;&lt;&#65;",
        "<p:a/>",
        "<a xmlns:p=\"u\"><p:b/></a>",
        "<a/><?xml version=\"1.0\"?>",
        "<?xml-stylesheet href=\"s\"?><a/>",
        "<?xml?><a/>",
        "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>",
        "<?xml version='1.0' encoding='latin1'?><a/>",
        "<?xml  version = '1.0'  standalone = 'no' ?>x",
        "<?xml version=\"1.0\"",
        "<!-- c --><a/><!-- d -->",
        "<!-- a -- b -->",
        "<![CDATA[x]]>",
        "]]>",
        "<a>]]></a>",
        "<!DOCTYPE a><a/>",
        "<!DOCTYPE a><a/><b/>",
        "<!DOCTYPE a [<!ENTITY e \"<b>\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM \"x.dtd\"><a>&e;</a>",
        "<!-- c --><!DOCTYPE a><a/>",
        "text <?pi x?> more",
        "<a b=\"1\" b=\"2\"/>",
        "<1a/>",
        "\xC3\xA9<\xC3\xA9/>",
        "<a>\x01</a>",
        " <a/> "}},
  };
  for (const auto& c : cases) {
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(text);
      std::string literal = "'";
      for (const char ch : text) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
      literal += "'";
      const bool server_accepts = server.try_exec(fmt::format("SELECT {}::{}", literal, c.sql_type)).empty();
      const bool loader_accepts =
          parsable_primitive::parse(text, false, ColumnDescription{"v", c.type, true}).has_value();
      EXPECT_EQ(loader_accepts, server_accepts) << (server_accepts ? "server accepts" : "server refuses");
    }
  }
}

}  // namespace
}  // namespace tarn
