// Moving files into the destination folders and the watched folder's lock.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "testing/temp_dir.h"
#include "tool/src/folder_lock.h"
#include "tool/src/move_file.h"
#include "tool/src/unmoved_files.h"

namespace scree {
namespace {

using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::read_file;
using scree_testing::TempDir;
using scree_testing::write_file;

// Files of one name arriving one after the other: each keeps its content under its own name,
// the first under the plain name, the others with the first free suffix; the folder is
// created when missing.
TEST(MoveWithoutReplacing, ATakenNameGetsTheFirstFreeSuffix) {
  TempDir dir("mv");
  const std::string folder = dir.file("out/scree_error");
  struct Case {
    std::string content;
    std::string target;
  } cases[] = {{"first", "a.csv"}, {"second", "a.csv.1"}, {"third", "a.csv.2"}, {"fourth", "a.csv.4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // a.csv.3 is taken by a file that came some other way.
    if (c.target == "a.csv.4") write_file(folder + "/a.csv.3", "other");
    write_file(dir.file("a.csv"), c.content);
    auto moved = move_without_replacing(dir.file("a.csv"), folder);
    ASSERT_TRUE(moved) << support::error_chain(moved.error());
    EXPECT_EQ(moved->target, folder + "/" + c.target);
    EXPECT_FALSE(moved->unsynced);
    EXPECT_FALSE(exists(dir.file("a.csv")));
    EXPECT_EQ(read_file(folder + "/" + c.target), c.content);
  }
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"a.csv", "a.csv.1", "a.csv.2", "a.csv.3", "a.csv.4"}));
  EXPECT_EQ(read_file(folder + "/a.csv"), "first");
  EXPECT_EQ(read_file(folder + "/a.csv.3"), "other");
}

// The suffix of a name too long for it: the part before the extension gives up the room, cut
// between characters; a short name, or one that fits, is only suffixed.
TEST(SuffixedName, ShortensTheNameBeforeTheExtensionOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* name;
    std::string original;
    int suffix;
    size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fits", "a.csv", 1, 255, "a.csv.1"},
      {"fits exactly", "abcd.csv", 12, 11, "abcd.csv.12"},
      {"one byte over", "abcde.csv", 12, 11, "abcd.csv.12"},
      {"no extension", "abcdefgh", 3, 6, "abcd.3"},
      {"leading dot is no extension", ".abcdefgh", 3, 6, ".abc.3"},
      {"the cut would split a character", "ab" + e_acute + "c.csv", 1, 9, "ab.csv.1"},
      {"the cut falls after a character", "ab" + e_acute + "c.csv", 1, 10, "ab" + e_acute + ".csv.1"},
      {"extension longer than the room", "abcdef.csv", 1, 6, "abcd.1"},
      {"bytes that are no UTF-8 are cut all the same", "ab\xFF\xFE.csv", 1, 9, "ab\xFF.csv.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = suffixed_name(c.original, c.suffix, c.limit);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), c.limit);
  }
}

// Two files of one name of the longest length a file system allows: the second is moved with a
// shortened name that keeps its extension, and neither replaces the other.
TEST(MoveWithoutReplacing, ALongestNameTakenTwiceIsShortenedForItsSuffix) {
  TempDir dir("mv");
  const std::string folder = dir.file("scree_swap");
  const std::string name = std::string(251, 'n') + ".csv";
  ASSERT_EQ(name.size(), 255u);
  for (const char* content : {"first", "second"}) {
    write_file(dir.file(name), content);
    auto moved = move_without_replacing(dir.file(name), folder);
    ASSERT_TRUE(moved) << support::error_chain(moved.error());
    EXPECT_FALSE(exists(dir.file(name)));
  }
  const std::string second = std::string(249, 'n') + ".csv.1";
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{second, name}));
  EXPECT_EQ(read_file(folder + "/" + name), "first");
  EXPECT_EQ(read_file(folder + "/" + second), "second");
}

TEST(MoveWithoutReplacing, FailuresCarryTheSystemsCauseAndLeaveTheFile) {
  TempDir dir("mv");
  write_file(dir.file("a.csv"), "x");
  write_file(dir.file("blocker"), "");
  // The folder's name is taken by a file.
  auto no_folder = move_without_replacing(dir.file("a.csv"), dir.file("blocker/scree_swap"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(support::error_chain(no_folder.error()),
            "Unable to create a swap directory\nCaused by:\n  -> Not a directory (os error 20)");
  EXPECT_TRUE(exists(dir.file("a.csv")));

  auto no_file = move_without_replacing(dir.file("gone.csv"), dir.file("scree_swap"));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().text(), "gone.csv");
  EXPECT_EQ(
      support::error_chain(no_file.error()),
      "Unable to swap a succsefully processsed data file\nCaused by:\n  -> No such file or directory (os error 2)");
}

// A judged file that could not be moved: the retry moves it alone once the folder takes it,
// pausing the pass until then; a remembered file that changed meanwhile is left to be judged
// again, not moved.
TEST(UnmovedFiles, RetriesTheMoveOfAnUnchangedFileAndForgetsAChangedOne) {
  TempDir dir("um");
  write_file(dir.file("a.csv"), "a");
  write_file(dir.file("b.csv"), "b");
  write_file(dir.file("blocker"), "");
  struct stat a, b;
  ASSERT_EQ(::lstat(dir.file("a.csv").c_str(), &a), 0);
  ASSERT_EQ(::lstat(dir.file("b.csv").c_str(), &b), 0);
  UnmovedFiles files;
  files.remember(dir.file("a.csv"), a, dir.file("blocker/scree_swap"), /*faulty=*/false);
  files.remember(dir.file("b.csv"), b, dir.file("out"), /*faulty=*/true);

  auto blocked = files.retry();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().retry_cause(), RetryCause::kMove);
  EXPECT_EQ(support::error_chain(blocked.error()),
            "Loading must wait: a file cannot be moved out of the folder\nCaused by:\n"
            "  -> Unable to create a swap directory\n  -> Not a directory (os error 20)");
  EXPECT_FALSE(files.empty());
  EXPECT_TRUE(exists(dir.file("a.csv")));
  EXPECT_TRUE(exists(dir.file("b.csv"))) << "the files after the failed one wait too";

  ASSERT_EQ(std::remove(dir.file("blocker").c_str()), 0);
  write_file(dir.file("b.csv"), "changed");
  ASSERT_TRUE(files.retry());
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(read_file(dir.file("blocker/scree_swap/a.csv")), "a");
  EXPECT_EQ(read_file(dir.file("b.csv")), "changed");
  EXPECT_FALSE(exists(dir.file("out")));
}

// flock locks belong to an open file description, so a second take in the same process
// conflicts just as one of another process would; the lock goes with its holder.
TEST(FolderLock, OneHolderAtATime) {
  TempDir dir("lk");
  {
    auto first = FolderLock::take(dir.path());
    ASSERT_TRUE(first);
    auto second = FolderLock::take(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Error::Kind::kFolderLocked);
    EXPECT_EQ(second.error().message(), "Refusing to start: another scree is watching directory \"" + dir.path() +
                                            "\" (it holds the directory's lock)");
    FolderLock moved = std::move(*first);
    EXPECT_FALSE(FolderLock::take(dir.path()));
  }
  EXPECT_TRUE(FolderLock::take(dir.path()));

  auto missing = FolderLock::take(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(support::error_chain(missing.error()), "Unable to examine directory \"" + dir.file("missing") +
                                                       "\"\nCaused by:\n  -> No such file or directory (os error 2)");
}

}  // namespace
}  // namespace scree
