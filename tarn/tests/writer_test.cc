#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/checksums/page_checksum.h"
#include "support/errors/error.h"
#include "tarn/src/format/free_space_map.h"
#include "tarn/src/format/page.h"
#include "tarn/src/format/visibility_map.h"
#include "tarn/src/pipeline/writer.h"
#include "testing/relation_files.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

namespace tarn::pipeline {
namespace {

using scree_testing::files_in;
using scree_testing::TempDir;

uint16_t u16_at(const uint8_t* p, size_t offset) {
  uint16_t v;
  std::memcpy(&v, p + offset, 2);
  return v;
}
uint32_t u32_at(const uint8_t* p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

// A page holding `tuples` one-integer tuples whose values start at `first`.
RawPage page_with(int tuples, int first = 0) {
  RawPage page;
  for (int i = 0; i < tuples; ++i) {
    std::optional<PgObject> value = PgObject::with_integer(PgType::Kind::kInteger, first + i);
    auto added = page.try_add_without_ctid(std::span(&value, 1), 1);
    EXPECT_TRUE(added && *added == page::AddStatus::kAdded);
  }
  return page;
}

struct TuplePosition {
  uint32_t block;
  uint16_t position;
  int32_t value;
};

// The item pointers and values of every tuple on a page.
std::vector<TuplePosition> tuples_of(const uint8_t* page) {
  std::vector<TuplePosition> out;
  const uint16_t lower = u16_at(page, 12);
  for (size_t lp = 24; lp + 4 <= lower; lp += 4) {
    const size_t offset = u32_at(page, lp) & 0x7FFF;
    out.push_back({static_cast<uint32_t>(u16_at(page, offset + 12)) << 16 | u16_at(page, offset + 14),
                   u16_at(page, offset + 16), static_cast<int32_t>(u32_at(page, offset + 24))});
  }
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A relation directory as the server leaves it after creating relation 42: an empty segment 0.
void make_relation(const std::string& dir) { scree_testing::write_file(dir + "/42", ""); }

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { make_relation(dir_.path()); }

  // Sends the pages through a writer of relation 42 and returns its result. Without maps unless
  // `options` ask for them: most cases are about the main fork.
  ThreadResult run(std::vector<RawPage> pages, uint64_t segment_size, bool checksum, std::string dir = "",
                   WriterOptions options = {.page_maps = false, .sync = true}) {
    if (dir.empty()) dir = dir_.path();
    auto [tx, rx] = sync::bounded<RawPage>(1000);
    auto writer = TableWriter::create(std::move(rx), segment_size, 42, dir, checksum, options);
    EXPECT_TRUE(writer.has_value());
    for (auto& page : pages) {
      if (!tx.send(std::move(page))) break;
    }
    tx.reset();
    return writer->join();
  }

  TempDir dir_{"wr"};
};

std::string error_text(const ThreadResult& result) {
  return result ? "success" : support::error_chain(*result.error());
}

TEST_F(WriterTest, NoPagesNoFiles) {
  EXPECT_EQ(error_text(run({}, 4, true)), "success");
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"42"});
  EXPECT_EQ(file_bytes(dir_.file("42")), "");
  // Not even a missing directory is noticed when there is nothing to write.
  EXPECT_EQ(error_text(run({}, 4, true, dir_.file("missing"))), "success");
}

// Pages are cut into segment files; block numbers run densely across them, and every tuple
// names its own position.
TEST_F(WriterTest, SegmentsAndDenseBlockNumbers) {
  struct Case {
    uint64_t segment_size;
    int pages;
    std::vector<std::string> files;
  } cases[] = {
      {3, 3, {"42"}},
      {3, 4, {"42", "42.1"}},
      {1, 3, {"42", "42.1", "42.2"}},
      {2, 5, {"42", "42.1", "42.2"}},
      {131072, 2, {"42"}},
      // Pages go out several to a write call: a segment ends between two such groups.
      {37, 80, {"42", "42.1", "42.2"}},
      {131072, 33, {"42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.segment_size << " pages per segment, " << c.pages << " pages");
    TempDir dir("wr");
    make_relation(dir.path());
    std::vector<RawPage> pages;
    for (int p = 0; p < c.pages; ++p) pages.push_back(page_with(p % 3 + 1, p * 10));
    ASSERT_EQ(error_text(run(std::move(pages), c.segment_size, true, dir.path())), "success");
    ASSERT_EQ(files_in(dir.path()), c.files);

    uint32_t block = 0;
    for (const auto& name : c.files) {
      const std::string bytes = file_bytes(dir.file(name));
      ASSERT_EQ(bytes.size() % RawPage::kSize, 0u);
      const size_t count = bytes.size() / RawPage::kSize;
      EXPECT_TRUE(count == c.segment_size || &name == &c.files.back()) << name << " is not full";
      for (size_t i = 0; i < count; ++i, ++block) {
        const auto* page = reinterpret_cast<const uint8_t*>(bytes.data()) + i * RawPage::kSize;
        // The checksum was taken at this block number, over the stamped page.
        EXPECT_EQ(u16_at(page, 8), checksums::page_checksum(page, block)) << "block " << block;
        const auto tuples = tuples_of(page);
        ASSERT_EQ(tuples.size(), static_cast<size_t>(block % 3 + 1));
        for (size_t t = 0; t < tuples.size(); ++t) {
          EXPECT_EQ(tuples[t].block, block);
          EXPECT_EQ(tuples[t].position, t + 1);
          EXPECT_EQ(tuples[t].value, static_cast<int32_t>(block * 10 + t)) << "pages keep arrival order";
        }
      }
    }
    EXPECT_EQ(block, static_cast<uint32_t>(c.pages));
  }
}

TEST_F(WriterTest, StampsBothHalvesOfTheBlockNumber) {
  RawPage page = page_with(3);
  const RawPage before = page.clone();
  writer::stamp_item_pointers(page, 0x12345);
  const auto tuples = tuples_of(page.data());
  ASSERT_EQ(tuples.size(), 3u);
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(tuples[t].block, 0x12345u);
    EXPECT_EQ(tuples[t].position, t + 1);
  }
  // Nothing but the six item pointer bytes of each tuple changed.
  size_t changed = 0;
  for (size_t i = 0; i < RawPage::kSize; ++i) changed += page.data()[i] != before.data()[i];
  EXPECT_LE(changed, 3u * 6);
  EXPECT_GT(changed, 0u);

  RawPage empty;
  const RawPage empty_before = empty.clone();
  writer::stamp_item_pointers(empty, 7);
  EXPECT_EQ(std::memcmp(empty.data(), empty_before.data(), RawPage::kSize), 0);
}

TEST_F(WriterTest, EmptyPageIsWrittenUnchangedApartFromTheChecksum) {
  RawPage page;
  const RawPage original = page.clone();
  ASSERT_EQ(error_text(run(
                [&] {
                  std::vector<RawPage> v;
                  v.push_back(std::move(page));
                  return v;
                }(),
                8, true)),
            "success");
  std::string bytes = file_bytes(dir_.file("42"));
  ASSERT_EQ(bytes.size(), RawPage::kSize);
  EXPECT_NE(u16_at(reinterpret_cast<const uint8_t*>(bytes.data()), 8), 0);
  bytes[8] = bytes[9] = 0;
  EXPECT_EQ(std::memcmp(bytes.data(), original.data(), RawPage::kSize), 0);
}

// Whatever the configuration says, a segment file that holds anything is left byte for byte as
// it was: the writer only ever writes into the empty segment 0 the server made and into later
// segments it makes itself or finds empty.
TEST_F(WriterTest, SegmentsHoldingDataAreNeverTouched) {
  const std::string old_bytes(3 * RawPage::kSize + 5, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // present before the load
    std::string error;                                       // "" for success
    std::vector<std::pair<std::string, size_t>> sizes;       // afterwards
  } cases[] = {
      {"segment 0 holds data", {{"42", old_bytes}}, "42", {{"42", old_bytes.size()}}},
      {"segment 1 holds data",
       {{"42", ""}, {"42.1", old_bytes}},
       "42.1",
       {{"42", 2 * RawPage::kSize}, {"42.1", old_bytes.size()}}},
      {"an empty segment 1 is written",
       {{"42", ""}, {"42.1", ""}},
       "",
       {{"42", 2 * RawPage::kSize}, {"42.1", RawPage::kSize}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("wr");
    for (const auto& [name, bytes] : c.files) scree_testing::write_file(dir.file(name), bytes);
    std::vector<RawPage> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(page_with(1));
    const std::string result = error_text(run(std::move(pages), 2, true, dir.path()));
    if (c.error.empty()) {
      EXPECT_EQ(result, "success");
    } else {
      EXPECT_EQ(result, "Refusing to write into segment file \"" + dir.file(c.error) +
                            "\"\nCaused by:\n  -> it holds " + std::to_string(old_bytes.size()) +
                            " bytes; only an empty segment file is written into");
    }
    for (const auto& [name, size] : c.sizes) {
      const std::string bytes = file_bytes(dir.file(name));
      EXPECT_EQ(bytes.size(), size) << name;
      if (size == old_bytes.size()) {
        EXPECT_EQ(bytes, old_bytes) << name;
      }
    }
  }
}

// A segment made by the writer gets the server's own mode whatever the umask: 0640 in a
// directory its group may enter (a data directory with group access), else 0600; never
// readable by others.
TEST_F(WriterTest, FilesGetTheServersModeWhateverTheUmask) {
  struct Case {
    mode_t directory;
    mode_t file;
  } cases[] = {{0700, 0600}, {0750, 0640}, {0755, 0640}, {0710, 0600}, {0740, 0600}};
  for (const Case& c : cases) {
    for (mode_t mask : {0022, 0000, 0077}) {
      SCOPED_TRACE(::testing::Message() << std::oct << "directory " << c.directory << ", umask " << mask);
      TempDir dir("wr");
      make_relation(dir.path());
      ASSERT_EQ(::chmod(dir.path().c_str(), c.directory), 0);
      const mode_t old = umask(mask);
      std::vector<RawPage> pages;
      pages.push_back(page_with(1));
      pages.push_back(page_with(1));
      const auto result = run(std::move(pages), 1, false, dir.path());
      umask(old);
      ASSERT_EQ(error_text(result), "success");
      struct stat st;
      ASSERT_EQ(stat(dir.file("42.1").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.file);
    }
  }
}

// With checksums on, a page the checksum step refuses ends the writer; the pages before it are
// in the file, that page and all later ones are not. With checksums off nothing is checked.
TEST_F(WriterTest, ChecksumRefusals) {
  const std::string new_page = checksums::Error::new_page().message();
  struct Case {
    const char* name;
    uint16_t upper;
    uint16_t size_version;
    bool checksum;
    std::string error;
    size_t pages_written;
  } cases[] = {
      {"upper 0", 0, 0x2004, true,
       "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n  -> " + new_page, 1},
      {"foreign layout", 8192, 0x2008, true,
       "Unable to initialize data page\nCaused by:\n  -> Checksum calculation error\n  -> Possibly encrypted block", 1},
      {"upper 0, checksums off", 0, 0x2004, false, "success", 3},
      {"foreign layout, checksums off", 8192, 0x2008, false, "success", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("wr");
    make_relation(dir.path());
    std::vector<RawPage> pages;
    pages.push_back(page_with(1));
    RawPage odd = page_with(1);
    std::memcpy(odd.data() + 14, &c.upper, 2);
    std::memcpy(odd.data() + 18, &c.size_version, 2);
    pages.push_back(std::move(odd));
    pages.push_back(page_with(1));
    EXPECT_EQ(error_text(run(std::move(pages), 8, c.checksum, dir.path())), c.error);
    EXPECT_EQ(file_bytes(dir.file("42")).size(), c.pages_written * RawPage::kSize);
    if (!c.checksum) {
      const std::string bytes = file_bytes(dir.file("42"));
      EXPECT_EQ(u16_at(reinterpret_cast<const uint8_t*>(bytes.data()) + RawPage::kSize, 8), 0);
    }
  }
}

TEST_F(WriterTest, FileErrorsNameTheSegmentPath) {
  // Segment 0 is the server's: where it is missing (a directory that does not exist, or a
  // relation the server never made) the writer makes nothing.
  const TempDir without_relation("wr");
  for (const std::string& dir : {dir_.file("missing"), without_relation.path()}) {
    std::vector<RawPage> pages;
    pages.push_back(page_with(1));
    EXPECT_EQ(error_text(run(std::move(pages), 8, true, dir)),
              "Failed to create file \"" + dir + "/42\"\nCaused by:\n  -> No such file or directory (os error 2)");
  }
  // Segment 1 is no regular file (a link to a device): refused like a segment holding data.
  ASSERT_EQ(symlink("/dev/full", dir_.file("42.1").c_str()), 0);
  std::vector<RawPage> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(page_with(1));
  EXPECT_EQ(error_text(run(std::move(pages), 2, true)),
            "Refusing to write into segment file \"" + dir_.file("42.1") +
                "\"\nCaused by:\n  -> it is not a regular file; only an empty segment file is written into");
  EXPECT_EQ(file_bytes(dir_.file("42")).size(), 2 * RawPage::kSize);
}

// fdatasync(2) stand-ins: they record the path of every descriptor they are given, and fail
// for the one whose path ends in `failing`.
struct SyncScript {
  static inline std::vector<std::string> synced;
  static inline std::string failing;
  static int call(int fd) {
    char path[4096] = {};
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    const std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
    synced.push_back(name);
    if (!failing.empty() && name.size() >= failing.size() &&
        name.compare(name.size() - failing.size(), failing.size(), failing) == 0) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
};

// Every segment is synced once it is full or the stream ends, and the directory once the
// writer made a segment file in it; a failing sync fails the writer with the file's path.
TEST_F(WriterTest, SegmentsAndNewDirectoryEntriesAreSynced) {
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  struct Case {
    const char* name;
    int pages;
    std::string failing;
    bool main_fork_only;
    std::vector<std::string> synced;
    std::string result;
  } cases[] = {
      {"one segment", 2, "", true, {dir + "/42"}, "success"},
      {"three segments", 5, "", true, {dir + "/42", dir + "/42.1", dir + "/42.2", dir}, "success"},
      {"no pages", 0, "", true, {}, "success"},
      {"segment 1 fails",
       3,
       "/42.1",
       true,
       {dir + "/42", dir + "/42.1"},
       "Failed to sync file \"" + dir + "/42.1\"\nCaused by:\n  -> Input/output error (os error 5)"},
      {"the directory fails",
       3,
       dir,
       true,
       {dir + "/42", dir + "/42.1", dir},
       "Failed to sync file \"" + dir + "\"\nCaused by:\n  -> Input/output error (os error 5)"},
      // The maps' segments follow the main fork's, each fork in block order; the map files are
      // new entries of the directory. The map of 3 heap pages is 3 pages of free space map.
      {"with maps",
       3,
       "",
       false,
       {dir + "/42", dir + "/42.1", dir + "/42_vm", dir + "/42_fsm", dir + "/42_fsm.1", dir},
       "success"},
      {"with maps, one segment",
       1,
       "",
       false,
       {dir + "/42", dir + "/42_vm", dir + "/42_fsm", dir + "/42_fsm.1", dir},
       "success"},
      {"a map fails",
       3,
       "/42_fsm.1",
       false,
       {dir + "/42", dir + "/42.1", dir + "/42_vm", dir + "/42_fsm", dir + "/42_fsm.1"},
       "Failed to sync file \"" + dir + "/42_fsm.1\"\nCaused by:\n  -> Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scree_testing::reset_relation(dir, 42);
    SyncScript::synced.clear();
    SyncScript::failing = c.failing;
    auto [tx, rx] = sync::bounded<RawPage>(1000);
    for (int i = 0; i < c.pages; ++i) ASSERT_TRUE(tx.send(page_with(1)));
    tx.reset();
    const auto result = writer::write_stream(rx, 2, 42, dir, true, &SyncScript::call,
                                             WriterOptions{.page_maps = !c.main_fork_only, .sync = true});
    EXPECT_EQ(result ? "success" : support::error_chain(result.error()), c.result);
    EXPECT_EQ(SyncScript::synced, c.synced);
  }
}

// With syncs off the same files are written, and nothing is synced: no file, no directory.
TEST_F(WriterTest, NothingIsSyncedWhenSyncsAreOff) {
  const std::string dir = dir_.path();
  SyncScript::synced.clear();
  SyncScript::failing = "";
  auto [tx, rx] = sync::bounded<RawPage>(1000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(page_with(1)));
  tx.reset();
  const auto result =
      writer::write_stream(rx, 2, 42, dir, true, &SyncScript::call, WriterOptions{.page_maps = true, .sync = false});
  ASSERT_TRUE(result) << support::error_chain(result.error());
  EXPECT_EQ(SyncScript::synced, std::vector<std::string>{});
  auto files = files_in(dir);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"42", "42.1", "42.2", "42_fsm", "42_fsm.1", "42_vm"}));
}

// The maps follow the main fork, made from the pages as written: the visibility map marks every
// page, the free space map holds each page's category, and with checksums on every map page
// carries the checksum of its block number in its own fork.
TEST_F(WriterTest, MapsDescribeThePagesWritten) {
  struct Case {
    const char* name;
    bool checksum;
    uint64_t segment_size;
    std::vector<std::string> files;
  } cases[] = {
      {"checksums", true, 131072, {"42", "42_fsm", "42_vm"}},
      {"no checksums", false, 131072, {"42", "42_fsm", "42_vm"}},
      // A map fork is cut into segments like the main fork.
      {"one page per segment",
       true,
       1,
       {"42", "42.1", "42.2", "42.3", "42.4", "42_fsm", "42_fsm.1", "42_fsm.2", "42_vm"}},
  };
  // Five heap pages of different fill, one of them empty (the top category).
  const int tuples[] = {1, 5, 0, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("wr");
    make_relation(dir.path());
    std::vector<RawPage> pages;
    std::vector<uint8_t> categories;
    for (int n : tuples) {
      pages.push_back(page_with(n));
      categories.push_back(free_space_map::category(
          free_space_map::heap_free_space(pages.back().lower(), pages.back().upper(), pages.back().item_count())));
    }
    EXPECT_NE(categories[0], categories[1]);
    ASSERT_EQ(error_text(run(std::move(pages), c.segment_size, c.checksum, dir.path(), WriterOptions{})), "success");
    auto files = files_in(dir.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);

    // Each fork's segments end to end.
    auto fork_bytes = [&](const std::string& fork) {
      std::string bytes;
      for (const std::string& name : c.files) {
        if (name == "42" + fork || name.rfind("42" + fork + ".", 0) == 0) bytes += file_bytes(dir.file(name));
      }
      return bytes;
    };
    struct Fork {
      std::string suffix;
      uint32_t pages;
      std::function<void(uint8_t*, uint32_t)> build;
    } forks[] = {
        {"_vm", 1, [&](uint8_t* p, uint32_t b) { visibility_map::build_page(p, b, 5); }},
        {"_fsm", 3, [&](uint8_t* p, uint32_t b) { free_space_map::build_page(p, b, categories); }},
    };
    for (const Fork& fork : forks) {
      SCOPED_TRACE(fork.suffix);
      const std::string bytes = fork_bytes(fork.suffix);
      ASSERT_EQ(bytes.size(), fork.pages * RawPage::kSize);
      for (uint32_t b = 0; b < fork.pages; ++b) {
        std::vector<uint8_t> want(RawPage::kSize);
        fork.build(want.data(), b);
        if (c.checksum) {
          ASSERT_TRUE(checksums::set_page_checksum(want.data(), b));
        }
        EXPECT_EQ(std::memcmp(bytes.data() + b * RawPage::kSize, want.data(), RawPage::kSize), 0) << "block " << b;
      }
    }
    // The bottom page of the free space map: the slots of the five pages.
    const std::string fsm = fork_bytes("_fsm");
    for (size_t b = 0; b < categories.size(); ++b) {
      EXPECT_EQ(static_cast<uint8_t>(fsm[2 * RawPage::kSize + 28 + free_space_map::kNonLeafNodesPerPage + b]),
                categories[b]);
    }
  }
}

// Run as root (tests, a load started by hand), the loader gives the files it makes to the owner
// of the relation directory, the server's OS user: root's 0600 files would be closed to it.
TEST_F(WriterTest, FilesMadeByRootBelongToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  ASSERT_EQ(::chown(dir_.path().c_str(), 12345, 23456), 0);
  std::vector<RawPage> pages;
  pages.push_back(page_with(1));
  pages.push_back(page_with(1));
  ASSERT_EQ(error_text(run(std::move(pages), 1, true, "", WriterOptions{})), "success");
  for (const char* name : {"42.1", "42_vm", "42_fsm"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 12345u) << name;
    EXPECT_EQ(st.st_gid, 23456u) << name;
  }
}

// A map file that holds anything is refused like a segment that does: the load never writes
// over a file it did not make empty.
TEST_F(WriterTest, MapFilesHoldingDataAreNeverTouched) {
  scree_testing::write_file(dir_.file("42_fsm"), "old");
  std::vector<RawPage> pages;
  pages.push_back(page_with(1));
  EXPECT_EQ(error_text(run(std::move(pages), 8, true, "", WriterOptions{})),
            "Refusing to write into segment file \"" + dir_.file("42_fsm") +
                "\"\nCaused by:\n  -> it holds 3 bytes; only an empty segment file is written into");
  EXPECT_EQ(file_bytes(dir_.file("42_fsm")), "old");
}

TEST_F(WriterTest, FailedWriterRefusesFurtherPages) {
  auto [tx, rx] = sync::bounded<RawPage>(1000);
  auto writer = TableWriter::create(std::move(rx), 8, 42, dir_.file("missing"), true);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(tx.send(page_with(1)));
  const auto result = writer->join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(tx.send(page_with(1))) << "the writer's receiver is gone";
}

TEST_F(WriterTest, ThreadIsNamedWriter) {
  auto [tx, rx] = sync::bounded<RawPage>(1);
  auto writer = TableWriter::create(std::move(rx), 8, 42, dir_.path(), true);
  ASSERT_TRUE(writer);
  // The thread names itself once it runs: give it a moment.
  bool found = false;
  for (int attempt = 0; attempt < 500 && !found; ++attempt) {
    for (const std::string& name : scree_testing::thread_names()) found |= name == "writer";
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
  tx.reset();
  EXPECT_TRUE(writer->join());
}

// writev(2) stand-ins for write_whole: each call plays the next scripted outcome, taking at
// most that many bytes from the pieces in order.
struct Script {
  static inline std::vector<ssize_t> outcomes;  // >= 0: bytes taken; < 0: -errno
  static inline std::string taken;
  static ssize_t call(int, const iovec* pieces, int count) {
    const ssize_t next = outcomes.front();
    outcomes.erase(outcomes.begin());
    if (next < 0) {
      errno = static_cast<int>(-next);
      return -1;
    }
    size_t room = static_cast<size_t>(next);
    size_t n = 0;
    for (int i = 0; i < count && room > 0; ++i) {
      const size_t part = std::min(room, pieces[i].iov_len);
      taken.append(static_cast<const char*>(pieces[i].iov_base), part);
      room -= part;
      n += part;
    }
    return static_cast<ssize_t>(n);
  }
};

// The pieces "0123", "", "456", "789": partial writes end inside a piece, at a piece's end and
// on the empty piece.
TEST(WriteWhole, PartialInterruptedAndFailedWrites) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    std::vector<ssize_t> outcomes;
    std::string error;  // "" for success
    std::string taken;
  } cases[] = {
      {"whole at once", {10}, "", data},
      {"partial writes go on with the rest", {3, 4, 3}, "", data},
      {"partial writes that end where pieces end", {4, 3, 1, 2}, "", data},
      {"interrupted writes are repeated", {-EINTR, 5, -EINTR, 5}, "", data},
      {"a write that takes nothing", {4, 0}, "failed to write whole buffer", "0123"},
      {"a system error", {6, -ENOSPC}, "No space left on device (os error 28)", "012345"},
  };
  std::string bytes = data;  // writable storage for the pieces
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script::outcomes = c.outcomes;
    Script::taken.clear();
    std::vector<iovec> pieces = {
        {bytes.data(), 4}, {bytes.data() + 4, 0}, {bytes.data() + 4, 3}, {bytes.data() + 7, 3}};
    const auto result = writer::write_whole(-1, pieces, &Script::call);
    EXPECT_EQ(result ? "" : result.error()->message(), c.error);
    EXPECT_EQ(Script::taken, c.taken);
    EXPECT_TRUE(Script::outcomes.empty());
  }
}

TEST(SegmentPath, NamesSegmentsAfterTheFileNumber) {
  EXPECT_EQ(writer::segment_path("/d/base/5", 42, 0), "/d/base/5/42");
  EXPECT_EQ(writer::segment_path("/d/base/5/", 42, 1), "/d/base/5/42.1");
  EXPECT_EQ(writer::segment_path("/d", 4294967295u, 12), "/d/4294967295.12");
}

}  // namespace
}  // namespace tarn::pipeline
