// Retention of loaded files in scree_swap: which entries a sweep deletes, measured against a
// clock the test sets (a file's status-change time cannot be set back).
#include "tool/src/swap_retention.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace scree {
namespace {

using scree_testing::exists;
using scree_testing::files_in;
using scree_testing::TempDir;
using scree_testing::write_file;

struct timespec days_from_now(int days) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += static_cast<time_t>(days) * 86400;
  return now;
}

// A swap folder with two loaded files (10 and 5 bytes) and what a sweep must leave: a link to a
// file outside, a folder and the file in it.
struct SwapFolder {
  SwapFolder() {
    EXPECT_EQ(::mkdir(swap().c_str(), 0755), 0);
    write_file(swap() + "/a.csv", "0123456789");
    write_file(swap() + "/b.csv", "01234");
    write_file(dir.file("outside.csv"), "x");
    EXPECT_EQ(::symlink(dir.file("outside.csv").c_str(), (swap() + "/link.csv").c_str()), 0);
    EXPECT_EQ(::mkdir((swap() + "/sub").c_str(), 0755), 0);
    write_file(swap() + "/sub/c.csv", "x");
  }
  std::string swap() const { return dir.file("scree_swap"); }
  TempDir dir;
};

TEST(SwapRetention, DeletesTheRegularFilesOlderThanTheDaysAndNothingElse) {
  struct Case {
    const char* name;
    uint32_t days;
    int clock_days;  // the sweep's clock, in days from now
    uint64_t deleted;
  };
  const std::vector<Case> cases = {
      {"younger than the days", 3, 2, 0},
      {"exactly the days old: kept until they have passed", 2, 2, 0},
      {"older than the days", 1, 2, 2},
      {"0 days: every file moved in before the sweep", 0, 0, 2},
      {"a clock behind the files deletes nothing", 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFolder folder;
    // "exactly": the clock stands the days after the files' own second, not after now.
    struct timespec clock = days_from_now(c.clock_days);
    if (c.days == 2 && c.clock_days == 2) {
      struct stat info;
      ASSERT_EQ(::stat((folder.swap() + "/a.csv").c_str(), &info), 0);
      clock = info.st_ctim;
      clock.tv_sec += 2 * 86400;
    }
    const SweepOutcome outcome = sweep_folder(folder.swap(), c.days, clock);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(outcome.deleted, c.deleted);
    EXPECT_EQ(outcome.bytes, c.deleted == 0 ? 0u : 15u);
    const std::vector<std::string> left = c.deleted == 0 ? std::vector<std::string>{"a.csv", "b.csv", "link.csv", "sub"}
                                                         : std::vector<std::string>{"link.csv", "sub"};
    EXPECT_EQ(files_in(folder.swap()), left);
    EXPECT_TRUE(exists(folder.swap() + "/sub/c.csv"));
    EXPECT_TRUE(exists(folder.dir.file("outside.csv")));
  }
}

TEST(SwapRetention, AFolderNotThereYetHoldsNothingAndALinkInItsPlaceIsNotFollowed) {
  TempDir dir;
  const SweepOutcome none = sweep_folder(dir.file("scree_swap"), 0, days_from_now(1));
  EXPECT_EQ(none.deleted, 0u);
  EXPECT_EQ(none.failure, std::nullopt);

  SwapFolder elsewhere;
  ASSERT_EQ(::symlink(elsewhere.swap().c_str(), dir.file("scree_swap").c_str()), 0);
  const SweepOutcome linked = sweep_folder(dir.file("scree_swap"), 0, days_from_now(1));
  EXPECT_EQ(linked.deleted, 0u);
  EXPECT_EQ(linked.failure, "\"" + dir.file("scree_swap") + "\" is not a folder (a link is not followed)");
  EXPECT_EQ(files_in(elsewhere.swap()), (std::vector<std::string>{"a.csv", "b.csv", "link.csv", "sub"}));
}

// The first sweep runs at once, the next only after the interval.
TEST(SwapRetention, SweepsAtMostOncePerInterval) {
  SwapFolder folder;
  SwapRetention retention;
  retention.maybe_sweep(folder.swap(), std::nullopt);
  EXPECT_EQ(files_in(folder.swap()).size(), 4u) << "unset keeps every file";
  retention.maybe_sweep(folder.swap(), 0);
  EXPECT_EQ(files_in(folder.swap()), (std::vector<std::string>{"link.csv", "sub"}));
  write_file(folder.swap() + "/d.csv", "x");
  retention.maybe_sweep(folder.swap(), 0);
  EXPECT_TRUE(exists(folder.swap() + "/d.csv")) << "within the interval";
}

}  // namespace
}  // namespace scree
