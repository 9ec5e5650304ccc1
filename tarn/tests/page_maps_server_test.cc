// The visibility map and free space map the loader writes next to a table's pages must be the
// maps the server keeps for the same pages, for the table and for its TOAST relation. Two
// references, each built by the server:
//   - for a table of plain rows, the same rows inserted through SQL and vacuumed with FREEZE
//     (the rows grow in length, so the server fills its pages exactly as the loader does);
//   - for a table with TOASTed values, the same load with the loader's maps removed before the
//     takeover, which then builds both maps itself from the pages (the server's own
//     RecordPageWithFreeSpace and visibility map bits).
// The server's inspection functions are the judges: pg_visibility for the visibility map,
// pg_freespacemap and pageinspect's fsm_page_contents for the free space map; amcheck and
// pg_checksums for everything.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/load.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace tarn {
namespace {

using scree_testing::SqlRow;
using scree_testing::Standin;
using scree_testing::TempDir;

constexpr int kRows = 6000;

// (id, note). Plain: notes growing from 10 to about 1200 bytes, so that pages end up with all
// sorts of free space and no row could fill a gap an earlier page left. Toasted: every 50th
// note is 9000 bytes of varied text, which moves into the TOAST relation.
std::string make_csv(bool toasted) {
  std::string csv = "id,note\n";
  for (int id = 1; id <= kRows; ++id) {
    const size_t length = toasted && id % 50 == 0 ? 9000 : 10 + static_cast<size_t>(id) / 5;
    std::string note(length, ' ');
    for (size_t i = 0; i < length; ++i) note[i] = static_cast<char>('a' + (i * i + static_cast<size_t>(id)) % 26);
    csv += fmt::format("{},{}\n", id, note);
  }
  return csv;
}

// A path inside the data directory of the relation `name` (a regclass text), fork suffix added.
std::string relation_file(Standin& server, const std::string& name, const std::string& fork = "") {
  return server.data_dir() + "/" + server.value(fmt::format("SELECT pg_relation_filepath('{}')", name)) + fork;
}

// Creates `name` and loads the rows into its files with the tarn library, as scree does. One
// worker, so that two loads of the same rows lay out their pages alike.
void load_table(Standin& server, const std::string& name, bool toasted) {
  ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE {} (id integer, note text)", name)), "");
  const auto rows =
      server.query(fmt::format("SELECT pg_relation_filenode(oid), reltoastrelid, pg_relation_filepath(oid) FROM "
                               "pg_class WHERE oid = '{}'::regclass",
                               name));
  ASSERT_EQ(rows.size(), 1u);
  const std::string path = *rows[0][2];
  auto config =
      config::parse_config(fmt::format("general: {{threads: 1, chunk_size: 80}}\n"
                                       "table:\n  name: {}\n  fields:\n    id: integer\n    note: text [nullable]\n"
                                       "output: {{oid: {}, toast_oid: {}}}\n"
                                       "data_source:\n  csv:\n    delimiter: \",\"\n",
                                       name, *rows[0][0], *rows[0][1]));
  ASSERT_TRUE(config) << config.error().message();
  TempDir dir("pm");
  scree_testing::write_file(dir.file("in.csv"), make_csv(toasted));
  auto result =
      load(*config, LoadTarget::from_config(*config, server.data_dir() + "/" + path.substr(0, path.rfind('/'))),
           dir.file("in.csv"));
  ASSERT_TRUE(result) << support::error_chain(result.error());
}

std::string toast_of(Standin& server, const std::string& table) {
  return server.value(fmt::format("SELECT reltoastrelid::regclass FROM pg_class WHERE oid = '{}'::regclass", table));
}

int pages(Standin& server, const std::string& relation, const std::string& fork = "main") {
  return std::stoi(server.value(fmt::format("SELECT pg_relation_size('{}', '{}') / 8192", relation, fork)));
}

class PageMapsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Standin>();
    Standin& server = *server_;
    ASSERT_EQ(server.try_exec("CREATE EXTENSION pg_freespacemap"), "");

    load_table(server, "loaded", false);
    // Committed synchronously: VACUUM sets the hint bits, without which it marks no page
    // all-visible, only once the commit is on disk.
    ASSERT_EQ(server.try_exec("SET synchronous_commit = on; CREATE TABLE inserted (id integer, note text); "
                              "INSERT INTO inserted SELECT * FROM loaded ORDER BY id"),
              "");
    ASSERT_EQ(server.try_exec("VACUUM (FREEZE) inserted"), "");

    load_table(server, "loaded_toasted", true);
    load_table(server, "rebuilt_toasted", true);
    // The loader's maps gone, the takeover builds both from the pages.
    for (const std::string& relation : {std::string("rebuilt_toasted"), toast_of(server, "rebuilt_toasted")}) {
      for (const char* fork : {"_vm", "_fsm"}) {
        ASSERT_EQ(::unlink(relation_file(server, relation, fork).c_str()), 0) << relation << fork;
      }
    }
    for (const char* table : {"loaded", "loaded_toasted", "rebuilt_toasted"}) {
      ASSERT_EQ(server.try_exec(fmt::format("SELECT marl_attach_tarn_data('{}')", table)), "") << table;
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  // (ours, the server's) for the table of plain rows, the toasted table and its TOAST relation.
  static std::vector<std::pair<std::string, std::string>> pairs() {
    Standin& server = *server_;
    return {{"loaded", "inserted"},
            {"loaded_toasted", "rebuilt_toasted"},
            {toast_of(server, "loaded_toasted"), toast_of(server, "rebuilt_toasted")}};
  }

  static std::unique_ptr<Standin> server_;
};

std::unique_ptr<Standin> PageMapsServerTest::server_;

TEST_F(PageMapsServerTest, TheHeapPagesAreAlike) {
  Standin& server = *server_;
  for (const auto& [ours, theirs] : pairs()) {
    SCOPED_TRACE(ours);
    EXPECT_GT(pages(server, ours), 100);
    const std::string headers =
        "SELECT string_agg(h.lower || '/' || h.upper, ' ' ORDER BY b) FROM "
        "generate_series(0, pg_relation_size('{0}') / 8192 - 1) b, page_header(get_raw_page('{0}', b::int)) h";
    EXPECT_EQ(server.value(fmt::format(fmt::runtime(headers), ours)),
              server.value(fmt::format(fmt::runtime(headers), theirs)))
        << "a reference whose pages differ proves nothing about the maps";
  }
}

TEST_F(PageMapsServerTest, VisibilityMapIsTheServers) {
  Standin& server = *server_;
  for (const auto& [ours, theirs] : pairs()) {
    SCOPED_TRACE(ours);
    const std::string map =
        "SELECT blkno, all_visible, all_frozen, pd_all_visible FROM pg_visibility('{}') ORDER BY blkno";
    const auto our_map = server.query(fmt::format(fmt::runtime(map), ours));
    EXPECT_EQ(our_map, server.query(fmt::format(fmt::runtime(map), theirs)));
    ASSERT_EQ(our_map.size(), static_cast<size_t>(pages(server, ours)));
    for (const SqlRow& row : our_map) {
      ASSERT_EQ(row, (SqlRow{row[0], "t", "t", "t"}));
    }
    EXPECT_EQ(pages(server, ours, "vm"), pages(server, theirs, "vm"));
    // No tuple on a page the map calls all-visible or all-frozen that is not.
    EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM pg_check_visible('{}')", ours)), "0");
    EXPECT_EQ(server.value(fmt::format("SELECT count(*) FROM pg_check_frozen('{}')", ours)), "0");
  }
}

TEST_F(PageMapsServerTest, FreeSpaceMapIsTheServers) {
  Standin& server = *server_;
  for (const auto& [ours, theirs] : pairs()) {
    SCOPED_TRACE(ours);
    const std::string heap = "SELECT blkno, avail FROM pg_freespace('{}') ORDER BY blkno";
    const auto our_heap = server.query(fmt::format(fmt::runtime(heap), ours));
    EXPECT_EQ(our_heap, server.query(fmt::format(fmt::runtime(heap), theirs)));
    // Not all alike: the map is worth comparing.
    EXPECT_GT(std::stoi(server.value(fmt::format("SELECT count(DISTINCT avail) FROM pg_freespace('{}')", ours))), 1);

    // Every map page, its upper nodes and the upper levels of the tree included.
    const int fsm_pages = pages(server, ours, "fsm");
    EXPECT_EQ(fsm_pages, pages(server, theirs, "fsm"));
    EXPECT_EQ(fsm_pages, 3);
    for (int b = 0; b < fsm_pages; ++b) {
      const std::string contents = "SELECT fsm_page_contents(get_raw_page('{}', 'fsm', {}))";
      EXPECT_EQ(server.value(fmt::format(fmt::runtime(contents), ours, b)),
                server.value(fmt::format(fmt::runtime(contents), theirs, b)))
          << "block " << b;
    }
  }
}

// An insert finds room through the map, from its root page down: the row goes into an earlier
// page with room, and the table does not grow.
TEST_F(PageMapsServerTest, InsertsFindTheRoomTheMapRecords) {
  Standin& server = *server_;
  load_table(server, "with_room", false);
  ASSERT_EQ(server.try_exec("SELECT marl_attach_tarn_data('with_room')"), "");
  const int before = pages(server, "with_room");
  ASSERT_EQ(server.try_exec("INSERT INTO with_room VALUES (0, 'x')"), "");
  EXPECT_EQ(pages(server, "with_room"), before);
  EXPECT_LT(std::stoi(server.value("SELECT (ctid::text::point)[0] FROM with_room WHERE id = 0")), before - 1);
}

// Last: it stops the server.
TEST_F(PageMapsServerTest, AmcheckAndPgChecksumsFindNothing) {
  Standin& server = *server_;
  for (const char* table : {"loaded", "loaded_toasted"}) {
    EXPECT_EQ(server.value(fmt::format("SELECT string_agg(blkno || '/' || offnum || ': ' || msg, '; ') "
                                       "FROM verify_heapam('{}', check_toast => true)",
                                       table)),
              "")
        << table;
  }
  server.stop();
  // As the server's user, like the server itself (from / so that it can read its working folder).
  const std::string log = server.folder() + "/pg_checksums.log";
  const std::string command =
      fmt::format("cd / && {}/usr/lib/postgresql/15/bin/pg_checksums --check -D '{}' >'{}' 2>&1",
                  ::geteuid() == 0 ? "runuser -u postgres -- " : "", server.data_dir(), log);
  EXPECT_EQ(std::system(command.c_str()), 0) << scree_testing::read_file(log);
  server.start();
}

}  // namespace
}  // namespace tarn
