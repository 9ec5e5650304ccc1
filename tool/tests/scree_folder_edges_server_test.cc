// scree at the edges of its folder: the server stopping under a stream of files, a full disk,
// files replaced, linked or written in pieces while scree watches them, headers that are not
// there, huge fields, hostile column names and names at the length limit. The real binary
// against a real server with fsync on as in production, so that an immediate stop costs the
// crash recovery it costs there.
//
// All tests share one cluster of their own (some stop it); each gets a database of its own and a
// folder of its own to watch. Waits poll with a deadline.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "tool/tests/attach_blocker.h"
#include "tool/tests/scree_process.h"
#include "tool/tests/tarn_yaml.h"

namespace scree {
namespace {

using scree_testing::AttachBlocker;
using scree_testing::eventually;
using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::occurrences;
using scree_testing::read_file;
using scree_testing::ScreeProcess;
using scree_testing::source_path;
using scree_testing::Standin;
using scree_testing::TempDir;
using scree_testing::watching;
using scree_testing::write_file;
using ::testing::HasSubstr;

constexpr const char* kHeader = "instance_id,metric_dt,metric_name,metric_value,payload\n";

// The loader configuration: the archive's columns and a nullable text, with `header` (match,
// skip or none) when given.
std::string tarn_yaml(const std::string& header = "", const std::string& more_fields = "") {
  std::string yaml = scree_testing::tarn_yaml({.payload = true, .more_fields = more_fields});
  if (!header.empty()) yaml += "header: " + header + "\n";
  return yaml;
}

// Data records of one instance, one a second from 2024-01-31 10:00:00 (up to 14 hours of them).
std::string metrics_rows(int instance, int rows, int first_row = 0) {
  std::string text;
  for (int i = first_row; i < first_row + rows; ++i) {
    const int s = 10 * 3600 + i;
    text += fmt::format("{},2024-01-31 {:02}:{:02}:{:02},m{},{},{}\n", instance, s / 3600, s / 60 % 60, s % 60, i % 7,
                        i * 1.5, i % 3 == 0 ? "p" : "");
  }
  return text;
}
std::string metrics_csv(int instance, int rows) { return kHeader + metrics_rows(instance, rows); }

// The log cut into its records: each begins with a time stamp "[20240131_235959]" and runs to
// the next one (an error chain spans several lines).
std::vector<std::string> log_records(const std::string& log) {
  std::vector<std::string> records;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t next = begin;
    do {
      next = log.find("\n[", next + 1);
    } while (next != std::string::npos && !(next + 17 < log.size() && log[next + 10] == '_' && log[next + 17] == ']'));
    const size_t end = next == std::string::npos ? log.size() : next + 1;
    records.push_back(log.substr(begin, end - begin));
    begin = end;
  }
  return records;
}

// The largest resident set the process has had, in bytes (0 when it cannot be read).
size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class FolderEdges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Standin(Standin::Options{.fsync = true}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(::mkdir(watched_.c_str(), 0755), 0);
    scree_testing::give_to_scree_user(watched_);
    ASSERT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    static int counter = 0;
    db_ = fmt::format("edges_{}", ++counter);
    server_->query("CREATE DATABASE " + db_);
    server_->query(read_file(source_path("standin/marl_standin.sql")), db_);
  }

  std::string conninfo() const { return server_->conninfo() + " dbname=" + db_; }
  std::string value(const std::string& sql) const { return server_->value(sql, db_); }

  void configure(const std::string& tarn = tarn_yaml()) {
    write_file(dir_.file("tarn.yml"), tarn);
    write_file(dir_.file("config.yml"),
               fmt::format("max_rotation_age: 0\ncsv_directory: {}\nmarl_connection: '{}'\ntarn_conf: {}\n"
                           "marl_data: {}\n",
                           watched_, conninfo(), dir_.file("tarn.yml"), server_->data_dir()));
  }

  std::unique_ptr<ScreeProcess> start() {
    return std::make_unique<ScreeProcess>(std::vector<std::string>{"load", "-c", dir_.file("config.yml"), "-v"});
  }

  // Starts scree on a folder holding one sound file (instance 1, 40 rows) and waits until that
  // file is attached and scree waits for events.
  std::unique_ptr<ScreeProcess> start_with_baseline() {
    write_file(in("baseline.csv"), metrics_csv(1, 40));
    auto scree = start();
    EXPECT_TRUE(eventually([&] { return exists(swapped("baseline.csv")) && watching(scree->pid()); })) << scree->err();
    return scree;
  }

  // Puts a finished file into the watched folder the way a careful producer does: written
  // beside it, then renamed in (an event for the complete file, no settle time).
  void deliver(const std::string& name, const std::string& content) {
    const std::string staged = staging_ + "/" + name;
    write_file(staged, content);
    ASSERT_EQ(::rename(staged.c_str(), in(name).c_str()), 0) << std::strerror(errno);
  }

  // Delivers a sound file after everything before it and waits until it is loaded: every event
  // before it has had its pass by then.
  void wait_for_quiet(ScreeProcess& scree, const std::string& name = "zz-last.csv", int instance = 999) {
    deliver(name, metrics_csv(instance, 3));
    ASSERT_TRUE(eventually([&] { return exists(swapped(name)); })) << scree.err();
  }

  size_t attached() const { return std::stoul(value("SELECT count(*) FROM pg_inherits")); }
  // Tables of loads that were never attached (a failed or abandoned load leaves none).
  std::string tables_left() const {
    return value(
        "SELECT count(*) FROM pg_class WHERE relname LIKE 'metric\\_archive\\_%' AND relkind = 'r' "
        "AND NOT relispartition");
  }
  // "<rows> <partitions>" of one instance: "0 0" when nothing of it is attached.
  std::string rows_and_partitions(int instance) const {
    return value(
        fmt::format("SELECT count(*) || ' ' || count(DISTINCT tableoid) FROM metric_archive "
                    "WHERE instance_id = {}",
                    instance));
  }

  std::string in(const std::string& name) const { return watched_ + "/" + name; }
  std::string swapped(const std::string& name) const { return watched_ + "/scree_swap/" + name; }
  std::string failed(const std::string& name) const { return watched_ + "/scree_error/" + name; }

  static Standin* server_;
  TempDir dir_{"fe"};
  const std::string watched_ = dir_.file("in");
  const std::string staging_ = dir_.file("staging");
  std::string db_;
};

Standin* FolderEdges::server_ = nullptr;

// ---------------------------------------------------------------------------------------------
// The server and the disk.

// Immediate stops (no shutdown checkpoint, crash recovery at the next start) at random moments
// while files keep arriving: a load the stop broke leaves its file in the folder, and once the
// server is back its table is dropped and the file loads again. Every file ends up attached
// exactly once and in scree_swap; a stop is never the file's fault.
//
// The producer keeps a few files waiting at all times, so that scree is always in the middle of
// one; each stop comes a random moment after scree has loaded again since the last one.
TEST_F(FolderEdges, ServerStoppedImmediatelyDuringAStreamLoadsEveryFileOnce) {
  ASSERT_EQ(server_->value("SHOW fsync"), "on");
  configure();
  auto scree = start_with_baseline();
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  constexpr int kRows = 300;
  constexpr int kWaiting = 3;
  // Files moved out of the folder, the baseline's not counted.
  auto moved = [&] { return files_in(in("scree_swap")).size() + files_in(in("scree_error")).size() - 1; };

  std::atomic<bool> producing{true};
  std::atomic<int> produced{0};
  std::thread producer([&] {
    while (producing) {
      if (produced - static_cast<int>(moved()) >= kWaiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      deliver(fmt::format("s{:03}.csv", produced.load()), metrics_csv(100 + produced, kRows));
      ++produced;
    }
  });
  // Ends the stream also when an assertion ends the test early.
  struct Join {
    std::atomic<bool>& producing;
    std::thread& producer;
    ~Join() {
      producing = false;
      if (producer.joinable()) producer.join();
    }
  } join{producing, producer};

  constexpr int kStops = 8;
  for (int stop = 0; stop < kStops; ++stop) {
    const size_t before = moved();
    ASSERT_TRUE(eventually([&] { return moved() >= before + 2; }, std::chrono::seconds(60)))
        << "scree does not load after stop " << stop << "\n"
        << scree->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
    server_->crash();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    server_->start();
  }
  producing = false;
  producer.join();
  RecordProperty("files", std::to_string(produced.load()));

  const size_t files = static_cast<size_t>(produced.load());
  ASSERT_TRUE(eventually([&] { return moved() >= files; }, std::chrono::seconds(90)))
      << moved() << " of " << files << " files moved\n"
      << scree->err();
  EXPECT_TRUE(scree->running());
  EXPECT_FALSE(exists(in("scree_error"))) << scree->err();
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_swap"});
  for (int i = 0; i < produced; ++i) {
    SCOPED_TRACE(fmt::format("s{:03}.csv", i));
    EXPECT_EQ(rows_and_partitions(100 + i), fmt::format("{} 1", kRows));
  }
  EXPECT_EQ(attached(), files + 1);
  EXPECT_EQ(tables_left(), "0");
  EXPECT_EQ(value("SELECT count(*) FROM scree_load_history WHERE state = 'loading'"), "0");
  // The stops are meant to break loads (each broken one leaves a history row that never became
  // attached); a run where none did shows nothing about them.
  const std::string broken = value("SELECT count(*) FROM scree_load_history WHERE state <> 'attached'");
  RecordProperty("broken_loads", broken);
  EXPECT_NE(broken, "0") << "no stop landed during a load";
}

// A small file system of its own, mounted for one test and unmounted after it.
class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` on `path`, owned by `owner`; the reason when that is refused.
  std::string mount(const std::string& path, size_t bytes, const passwd& owner) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::string("mkdir: ") + std::strerror(errno);
    const std::string options = fmt::format("size={},mode=0700,uid={},gid={}", bytes, owner.pw_uid, owner.pw_gid);
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    path_ = path;
    return "";
  }
  ~SmallFileSystem() {
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }

  // Fills it up with a file of root's; the bytes written.
  size_t fill(const std::string& name) {
    filler_ = path_ + "/" + name;
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) filled_ += block.size();
    ::close(fd);
    return filled_;
  }
  // Frees `bytes` of the filler's space, or all of it.
  void free_space(std::optional<size_t> bytes = std::nullopt) {
    if (!bytes || *bytes >= filled_) {
      ::unlink(filler_.c_str());
      filled_ = 0;
      return;
    }
    filled_ -= *bytes;
    ::truncate(filler_.c_str(), static_cast<off_t>(filled_));
  }

 private:
  std::string path_;
  std::string filler_;
  size_t filled_ = 0;
};

// The new tables live in a tablespace on a small file system that fills up, while the server
// itself (its WAL and catalogues are on the big disk) runs on. First there is no room even for
// the empty table (the server refuses CREATE TABLE, SQLSTATE 53100), then room for the table but
// not for its rows (the loader's own writes fail with ENOSPC). The file is sound: it stays in the
// folder through both, and loads once space is freed, with nothing left of the attempts.
TEST_F(FolderEdges, AFullDiskKeepsTheFileInTheFolderUntilSpaceIsFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  const passwd* owner = ::getpwnam(scree_testing::kScreeUser);
  ASSERT_NE(owner, nullptr);
  TempDir mount_dir("fd");
  SmallFileSystem small;
  const std::string refused = small.mount(mount_dir.file("small"), 4u << 20, *owner);
  if (!refused.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << refused;
  const std::string tablespace = db_ + "_small";
  server_->query(fmt::format("CREATE TABLESPACE {} LOCATION '{}'", tablespace, mount_dir.file("small")));
  // Dropped before the file system goes, also when the test fails.
  struct DropTablespace {
    Standin* server;
    std::string database, tablespace;
    ~DropTablespace() {
      server->try_exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
      server->try_exec("DROP TABLESPACE IF EXISTS " + tablespace);
    }
  } drop{server_, db_, tablespace};

  // Every new table of scree's goes onto the small file system; the catalogues and the WAL stay
  // on the big disk. The load history's first page is written with the baseline, before the
  // disk fills, and has room for the rows of this test.
  server_->query(fmt::format("ALTER DATABASE {} SET default_tablespace = {}", db_, tablespace));
  configure();
  auto scree = start_with_baseline();
  ASSERT_GT(small.fill("filler"), 0u);

  deliver("a.csv", metrics_csv(2, 3000));
  ASSERT_TRUE(scree->wait_for_err("No space left on device (SQLSTATE 53100)")) << scree->err();
  // Through at least one pause and the attempt after it.
  ASSERT_TRUE(eventually([&] { return occurrences(scree->err(), "(SQLSTATE 53100)") >= 2; }, std::chrono::seconds(20)))
      << scree->err();
  EXPECT_TRUE(exists(in("a.csv")));
  EXPECT_FALSE(exists(in("scree_error"))) << scree->err();

  // Room for the empty table and its TOAST index, not for 3000 rows.
  small.free_space(64 * 1024);
  ASSERT_TRUE(scree->wait_for_err("No space left on device (os error 28)", std::chrono::seconds(40))) << scree->err();
  EXPECT_TRUE(exists(in("a.csv")));
  EXPECT_FALSE(exists(in("scree_error"))) << scree->err();
  EXPECT_EQ(attached(), 1u);
  EXPECT_TRUE(scree->running());

  small.free_space();
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); }, std::chrono::seconds(60))) << scree->err();
  EXPECT_EQ(rows_and_partitions(2), "3000 1");
  EXPECT_EQ(value(fmt::format("SELECT spcname FROM pg_tablespace WHERE oid = (SELECT reltablespace FROM pg_class "
                              "WHERE oid = (SELECT min(tableoid) FROM metric_archive WHERE instance_id = 2))")),
            tablespace)
      << "the partition is not on the small file system";
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(attached(), 2u);
  EXPECT_EQ(tables_left(), "0");
  scree.reset();
}

// ---------------------------------------------------------------------------------------------
// Producers that misbehave.

// A file renamed over one whose load is under way (held at its ATTACH, so that the rename lands
// in the middle of it): the load of the old content is abandoned, and the new content is loaded
// by its own event and moved under the name. Content that is no longer the file's is never
// attached in its name, and nothing is moved that was not loaded.
TEST_F(FolderEdges, AFileRenamedOverALoadingOneIsLoadedByItsOwnEvent) {
  configure();
  auto scree = start_with_baseline();
  const std::string old_content = metrics_csv(2, 50);
  const std::string new_content = metrics_csv(3, 60);
  {
    AttachBlocker blocker(conninfo());
    deliver("a.csv", old_content);
    ASSERT_TRUE(eventually([&] {
      return value(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock' AND query ILIKE '%ATTACH PARTITION%'") == "1";
    })) << scree->err();
    deliver("a.csv", new_content);
  }
  ASSERT_TRUE(eventually([&] { return exists(swapped("a.csv")); })) << scree->err();
  wait_for_quiet(*scree);

  EXPECT_EQ(read_file(swapped("a.csv")), new_content);
  EXPECT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"a.csv", "baseline.csv", "zz-last.csv"}));
  EXPECT_EQ(rows_and_partitions(3), "60 1");
  EXPECT_EQ(rows_and_partitions(2), "0 0") << "the replaced content was attached";
  EXPECT_FALSE(exists(in("scree_error"))) << scree->err();
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_swap"});
  EXPECT_EQ(attached(), 3u);
  EXPECT_EQ(tables_left(), "0");
}

// Whether reading a file on the file system of `folder` updates its access time, as a detector
// of reads: false under noatime, where the check below cannot see one.
bool reads_show_in_access_time(const std::string& folder) {
  const std::string probe = folder + "/atime-probe";
  write_file(probe, "probe\n");
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};  // atime long before mtime
  ::utimensat(AT_FDCWD, probe.c_str(), times, 0);
  read_file(probe);
  struct stat after = {};
  ::stat(probe.c_str(), &after);
  ::unlink(probe.c_str());
  return after.st_atim.tv_sec != 1000000000;
}

// A symbolic link renamed into the folder, to a CSV file scree would load and to a text file
// whose lines would be quoted as faults: neither target is opened, nothing of them reaches the
// log or the archive, and the links stay where they are.
TEST_F(FolderEdges, ASymbolicLinkRenamedInIsNotFollowed) {
  configure();
  auto scree = start_with_baseline();
  TempDir outside("fo");
  const std::string csv_target = outside.file("secret.csv");
  const std::string text_target = outside.file("notes.txt");
  std::string secret_csv = kHeader;
  for (int i = 0; i < 5; ++i) secret_csv += fmt::format("7,2024-01-31 10:00:0{},m,1,OUTSIDE-SECRET-CSV\n", i);
  std::string notes;
  for (int i = 0; i < 20; ++i) notes += fmt::format("OUTSIDE-SECRET-TEXT line {}\n", i);
  write_file(csv_target, secret_csv);
  write_file(text_target, notes);
  // Reads of the targets would move their access times away from this.
  const bool detect_reads = reads_show_in_access_time(outside.path());
  const timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const std::string& target : {csv_target, text_target}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
  }

  for (const auto& [name, target] : {std::pair{"link.csv", csv_target}, std::pair{"notes.csv", text_target}}) {
    const std::string staged = staging_ + "/" + name;
    ASSERT_EQ(::symlink(target.c_str(), staged.c_str()), 0);
    ASSERT_EQ(::rename(staged.c_str(), in(name).c_str()), 0);
  }
  wait_for_quiet(*scree);

  EXPECT_EQ(occurrences(scree->err(), "OUTSIDE-SECRET"), 0u) << "the log quotes a target";
  EXPECT_EQ(occurrences(scree->err(), "Processing file \"" + in("link.csv")), 0u);
  EXPECT_EQ(rows_and_partitions(7), "0 0");
  EXPECT_EQ(attached(), 2u);
  EXPECT_EQ(files_in(watched_), (std::vector<std::string>{"link.csv", "notes.csv", "scree_swap"}));
  if (detect_reads) {
    for (const std::string& target : {csv_target, text_target}) {
      struct stat info = {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_atim.tv_sec, 1000000000) << target << " was read";
    }
  } else {
    RecordProperty("reads", "not detectable: access times are not kept here");
  }
  EXPECT_EQ(read_file(csv_target), secret_csv);
}

// A producer that closes its file after each of four pieces (the header in the first) and
// reopens it to append, with pauses shorter than the settle time: one file, loaded once, with
// every row.
TEST_F(FolderEdges, AFileWrittenInPiecesLoadsOnceWithAllItsRows) {
  configure();
  auto scree = start_with_baseline();
  constexpr int kPieces = 4;
  constexpr int kRowsPerPiece = 100;
  for (int piece = 0; piece < kPieces; ++piece) {
    if (piece > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string text = piece == 0 ? kHeader : "";
    text += metrics_rows(2, kRowsPerPiece, piece * kRowsPerPiece);
    const int fd = ::open(in("pieces.csv").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  ASSERT_TRUE(eventually([&] { return exists(swapped("pieces.csv")); })) << scree->err();
  wait_for_quiet(*scree);

  EXPECT_EQ(rows_and_partitions(2), fmt::format("{} 1", kPieces * kRowsPerPiece));
  EXPECT_EQ(occurrences(scree->err(), "Processing file \"" + in("pieces.csv") + "\""), 1u) << scree->err();
  EXPECT_FALSE(exists(in("scree_error"))) << scree->err();
  EXPECT_EQ(files_in(in("scree_swap")), (std::vector<std::string>{"baseline.csv", "pieces.csv", "zz-last.csv"}));
}

// ---------------------------------------------------------------------------------------------
// Headers, fields, names.

// A file without a header row: refused whole when the first row must name the columns (also
// when the setting is left out), every row data when there is none.
TEST_F(FolderEdges, AHeaderlessFileIsRefusedUnderMatchAndLoadsWholeUnderNone) {
  struct Case {
    std::string header;  // the loader setting; "" leaves it out
    bool loads;
  };
  const std::vector<Case> cases = {{"", false}, {"match", false}, {"none", true}};
  constexpr int kRows = 1000;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE("header: " + (c.header.empty() ? std::string("(left out)") : c.header));
    configure(tarn_yaml(c.header));
    auto scree = start();
    ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
    const int instance = 10 + static_cast<int>(k);
    const std::string name = fmt::format("headerless-{}.csv", k);
    deliver(name, metrics_rows(instance, kRows));
    ASSERT_TRUE(eventually([&] { return exists(swapped(name)) || exists(failed(name)); })) << scree->err();
    if (c.loads) {
      EXPECT_TRUE(exists(swapped(name)));
      EXPECT_EQ(rows_and_partitions(instance), fmt::format("{} 1", kRows));
    } else {
      EXPECT_TRUE(exists(failed(name)));
      EXPECT_EQ(rows_and_partitions(instance), "0 0");
      EXPECT_THAT(scree->err(), HasSubstr("expected \"instance_id\", \"metric_dt\", \"metric_name\", "
                                          "\"metric_value\", \"payload\""));
      EXPECT_THAT(scree->err(), HasSubstr(fmt::format("found \"{}\", \"2024-01-31 10:00:00\", \"m0\"", instance)));
    }
    EXPECT_EQ(tables_left(), "0");
  }
}

// A 100 MB field in a place where it is a fault (a bounded name; the header row's first name):
// the file is refused, and no record of the log about it is longer than a kilobyte. The value is
// quoted cut short with its full length, and it is never copied whole beyond the record being
// read.
TEST_F(FolderEdges, AHundredMegabyteFaultyFieldCostsAShortLogRecord) {
  constexpr size_t kSize = 100u << 20;
  const std::string huge(kSize, 'h');
  configure();
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"value.csv", std::string(kHeader) + "2,2024-01-31 10:00:00," + huge + ",1,\n"},
      {"header.csv", huge + ",metric_dt,metric_name,metric_value,payload\n" + metrics_rows(3, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.name, c.content);
    ASSERT_TRUE(
        eventually([&] { return exists(failed(c.name)) || exists(swapped(c.name)); }, std::chrono::seconds(120)))
        << scree->err().substr(0, 4096);
    EXPECT_TRUE(exists(failed(c.name)));
  }
  const size_t peak = peak_resident_bytes(scree->pid());
  RecordProperty("peak_resident_mb", std::to_string(peak >> 20));
  const std::string err = scree->err();
  size_t longest = 0;
  for (const std::string& record : log_records(err)) {
    longest = std::max(longest, record.size());
    EXPECT_LT(record.size(), 1024u) << record.substr(0, 600) << "…";
  }
  RecordProperty("longest_record", std::to_string(longest));
  EXPECT_GE(occurrences(err, fmt::format("… ({} bytes)", kSize)), 2u) << err.substr(0, 8192);
  // The file's bytes and the one record being read are 200 MB together. A sanitizer's allocator
  // keeps freed memory in quarantine, so the bound holds for the plain build only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 384u << 20);
#endif
  EXPECT_EQ(attached(), 0u);
  EXPECT_EQ(tables_left(), "0");
}

// A column name with a double quote and the shape of a second statement: the archive gets a
// column of exactly that name, the file loads into it, and nothing else happens on the server.
TEST_F(FolderEdges, AColumnNameWithADoubleQuoteIsQuotedIntact) {
  const std::string column = R"(we"ird); DROP TABLE scree_load_history; --)";
  configure(tarn_yaml("", "    '" + column + "': text [nullable]\n"));
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()) || scree->wait_for_exit(std::chrono::milliseconds(0)); }))
      << scree->err();
  ASSERT_TRUE(scree->running()) << scree->err();
  std::string csv =
      R"(instance_id,metric_dt,metric_name,metric_value,payload,"we""ird); DROP TABLE scree_load_history; --")";
  csv += "\n2,2024-01-31 10:00:00,m,1,p,\"x\"\"y\"\n2,2024-01-31 10:00:01,m,2,,\n";
  deliver("quoted.csv", csv);
  ASSERT_TRUE(eventually([&] { return exists(swapped("quoted.csv")) || exists(failed("quoted.csv")); }))
      << scree->err();
  EXPECT_TRUE(exists(swapped("quoted.csv"))) << scree->err();
  EXPECT_EQ(value("SELECT attname FROM pg_attribute WHERE attrelid = 'metric_archive'::regclass AND attnum = 6"),
            column);
  EXPECT_EQ(value("SELECT string_agg(coalesce(\"we\"\"ird); DROP TABLE scree_load_history; --\", 'NULL'), ',' "
                  "ORDER BY metric_dt) FROM metric_archive"),
            "x\"y,NULL");
  EXPECT_EQ(value("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relkind IN ('r', 'p') "
                  "AND relnamespace = 'public'::regnamespace"),
            "metric_archive,metric_archive_1,scree_load_history");
  EXPECT_EQ(value("SELECT string_agg(chunk || ' ' || state, ',' ORDER BY chunk) FROM scree_load_history"),
            "1 attached");
}

// Two files, one after the other, with the same name of 255 bytes (the longest a name can be):
// the second finds the name taken in scree_swap and is moved under a shortened name with a
// suffix, keeping its extension. Each is loaded exactly once and nothing stays behind.
TEST_F(FolderEdges, TwoFilesWithOneLongestNameAreEachLoadedOnce) {
  const std::string name = std::string(251, 'n') + ".csv";
  configure();
  auto scree = start();
  ASSERT_TRUE(eventually([&] { return watching(scree->pid()); })) << scree->err();
  deliver(name, metrics_csv(2, 5));
  ASSERT_TRUE(eventually([&] { return exists(swapped(name)); })) << scree->err();
  const std::string second = metrics_csv(3, 6);
  deliver(name, second);
  ASSERT_TRUE(eventually([&] { return files_in(in("scree_swap")).size() == 2; })) << scree->err();
  wait_for_quiet(*scree);

  std::vector<std::string> moved = files_in(in("scree_swap"));
  ASSERT_EQ(moved.size(), 3u);
  moved.erase(std::remove(moved.begin(), moved.end(), name), moved.end());
  moved.erase(std::remove(moved.begin(), moved.end(), "zz-last.csv"), moved.end());
  ASSERT_EQ(moved.size(), 1u) << "the first file is not under its own name";
  const std::string& shortened = moved.front();
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_EQ(shortened.substr(0, 200), name.substr(0, 200));
  EXPECT_THAT(shortened, HasSubstr(".1"));
  EXPECT_THAT(shortened, HasSubstr(".csv"));
  EXPECT_EQ(read_file(swapped(shortened)), second);
  EXPECT_EQ(rows_and_partitions(2), "5 1");
  EXPECT_EQ(rows_and_partitions(3), "6 1");
  EXPECT_EQ(files_in(watched_), std::vector<std::string>{"scree_swap"});
  EXPECT_FALSE(exists(in("scree_error")));
  EXPECT_EQ(occurrences(scree->err(), "File name too long"), 0u);
}

}  // namespace
}  // namespace scree
