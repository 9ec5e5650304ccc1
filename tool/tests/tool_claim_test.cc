// Claiming a file of the folder: one descriptor for everything read of it, nothing but regular
// files, and the check that the path still names what was read before a load commits or the
// file is moved.
#include "tool/src/claimed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/errors/error.h"
#include "testing/temp_dir.h"
#include "tool/src/move_file.h"

namespace scree {
namespace {

using scree_testing::exists;
using scree_testing::read_file;
using scree_testing::TempDir;
using scree_testing::write_file;
using Why = ClaimedFile::Refused::Why;

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) text.append(buffer, n);
  return text;
}

TEST(ClaimedFile, OnlyRegularFilesAreClaimedAndLinksNeverFollowed) {
  TempDir dir("cl");
  TempDir outside("cl");
  write_file(outside.file("secret.csv"), "outside\n");
  write_file(dir.file("a.csv"), "inside\n");
  ASSERT_EQ(::symlink(outside.file("secret.csv").c_str(), dir.file("link.csv").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("missing").c_str(), dir.file("dangling.csv").c_str()), 0);
  // A FIFO nobody writes to: opening it for reading must not wait for a writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);

  auto claimed = ClaimedFile::claim(dir.file("a.csv"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(read_all(claimed->fd()), "inside\n");
  EXPECT_EQ(claimed->seen().st_size, 7);
  EXPECT_EQ(::fcntl(claimed->fd(), F_GETFL) & O_NONBLOCK, 0);

  struct Case {
    const char* name;
    Why why;
  } cases[] = {
      {"link.csv", Why::kNotAFile}, {"dangling.csv", Why::kNotAFile}, {"fifo.csv", Why::kNotAFile},
      {"sub", Why::kNotAFile},      {"gone.csv", Why::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = ClaimedFile::claim(dir.file(c.name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, c.why);
  }
}

// What was claimed is read whatever happens to the name afterwards, and the check before the
// commit sees every way the file can stop being the one that was read.
TEST(ClaimedFile, StillClaimedOnlyWhileThePathNamesTheUnchangedFile) {
  TempDir dir("cl");
  const std::string path = dir.file("a.csv");
  const auto claim = [&] {
    write_file(path, "id\n1\n");
    auto claimed = ClaimedFile::claim(path);
    EXPECT_TRUE(claimed);
    return std::move(*claimed);
  };
  {
    const ClaimedFile file = claim();
    EXPECT_TRUE(file.still_claimed());
  }
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const std::string& dir);
  } cases[] = {
      {"renamed over",
       [](const std::string& p, const std::string& d) {
         write_file(d + "/b.csv", "id\n2\n");
         ASSERT_EQ(std::rename((d + "/b.csv").c_str(), p.c_str()), 0);
       }},
      {"removed", [](const std::string& p, const std::string&) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"appended to",
       [](const std::string& p, const std::string&) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "3\n", 2), 2);
         ::close(fd);
       }},
      {"written in place, same size",
       [](const std::string& p, const std::string&) {
         // A later modification time even on a coarse clock.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "9", 1, 3), 1);
         ::close(fd);
       }},
      {"replaced by a link to itself elsewhere",
       [](const std::string& p, const std::string& d) {
         ASSERT_EQ(std::rename(p.c_str(), (d + "/moved.csv").c_str()), 0);
         ASSERT_EQ(::symlink((d + "/moved.csv").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ClaimedFile file = claim();
    c.change(path, dir.path());
    auto same = file.still_claimed();
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind(), Error::Kind::kFileChanged);
    EXPECT_EQ(support::error_chain(same.error()), "File \"" + path + "\" changed during its load");
    // The descriptor still reads the claimed file (up to what was written into it).
    EXPECT_EQ(read_all(file.fd()).substr(0, 3), "id\n");
    ::unlink(path.c_str());
    ::unlink(dir.file("moved.csv").c_str());
  }
}

// The move checks the file's identity first: a file renamed over the loaded one is another
// file, which stays to be loaded by its own event.
TEST(MoveWithoutReplacing, RefusesAPathThatNamesAnotherFile) {
  TempDir dir("cl");
  write_file(dir.file("a.csv"), "loaded\n");
  auto claimed = ClaimedFile::claim(dir.file("a.csv"));
  ASSERT_TRUE(claimed);
  const FileIdentity loaded = FileIdentity::of(claimed->seen());
  write_file(dir.file("b.csv"), "new\n");
  ASSERT_EQ(std::rename(dir.file("b.csv").c_str(), dir.file("a.csv").c_str()), 0);

  auto moved = move_without_replacing(dir.file("a.csv"), dir.file("scree_swap"), loaded);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), Error::Kind::kFileChanged);
  EXPECT_EQ(read_file(dir.file("a.csv")), "new\n");
  EXPECT_FALSE(exists(dir.file("scree_swap/a.csv")));

  auto again = ClaimedFile::claim(dir.file("a.csv"));
  ASSERT_TRUE(again);
  auto moved_now = move_without_replacing(dir.file("a.csv"), dir.file("scree_swap"), FileIdentity::of(again->seen()));
  ASSERT_TRUE(moved_now) << support::error_chain(moved_now.error());
  EXPECT_EQ(read_file(dir.file("scree_swap/a.csv")), "new\n");
}

}  // namespace
}  // namespace scree
