/*
 * Deletes loaded files from a folder once they are older than a number of days, at most once per
 * interval. sweep_folder opens the folder without following a link, lists it through that
 * descriptor, and deletes each regular file whose status-change time lies far enough before the
 * wall-clock `now`, as older_than decides. It stops at the first deletion that fails.
 * SwapRetention::maybe_sweep spaces sweeps on a monotonic clock, reads the wall clock for the
 * ages, and reports what was deleted to load_metrics() and the log; swap_retention() returns the
 * shared instance.
 */
#include "tool/src/swap_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tool/src/load_metrics.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

std::string failure(std::string_view verb, const std::filesystem::path& path, int code) {
  return fmt::format("unable to {} {}: {}", verb, support::quote(path.string()), support::SystemError(code).message());
}

// Whether `changed` lies more than `days` days before `now`; with 0 days, any time before it.
bool older_than(const struct timespec& changed, uint32_t days, const struct timespec& now) {
  // Computed in 64 bits, so even the largest uint32_t day count times 86400 cannot overflow.
  const int64_t limit = static_cast<int64_t>(days) * 86400;
  int64_t age = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(changed.tv_sec);
  // Counts whole elapsed seconds only. For example, changed at 95.5 s and now at 100.2 s gives 5 -
  // 1 = 4.
  if (now.tv_nsec < changed.tv_nsec) --age;  // a started second does not count
  // A change time after `now` (the wall clock set back) never makes a file old.
  if (age < 0) return false;
  // Strictly more: with 1 day, an age of 86400 s stays and 86401 s goes.
  if (age > limit) return true;
  // Reached only when age <= limit. With 0 days, any earlier time counts, even less than a second
  // earlier. With more days, the file stays.
  return days == 0 && (now.tv_sec != changed.tv_sec || now.tv_nsec != changed.tv_nsec);
}

}  // namespace

SweepOutcome sweep_folder(const std::filesystem::path& folder, uint32_t days, const struct timespec& now) {
  SweepOutcome outcome;
  // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with ENOTDIR.
  // Later entries resolve against this descriptor, so swapping the path during the sweep cannot
  // redirect it.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      outcome.failure = fmt::format("{} is not a folder (a link is not followed)", support::quote(folder.string()));
    } else if (errno != ENOENT) {
      outcome.failure = failure("list", folder, errno);
    }
    return outcome;
  }
  // On success the DIR owns dir_fd and closedir closes it. On failure it stays ours and is closed
  // by hand.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    outcome.failure = failure("list", folder, errno);
    ::close(dir_fd);
    return outcome;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) outcome.failure = failure("list", folder, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // DT_UNKNOWN comes from file systems that do not fill d_type, so the fstatat below decides
    // those.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat info;
    // AT_SYMLINK_NOFOLLOW judges a link itself, so S_ISREG below skips it.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(info.st_mode) || !older_than(info.st_ctim, days, now)) continue;
    // With flags 0, unlinkat removes only non-folders.
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      // Another process removed it between the stat and the unlink: neither counted nor a failure.
      if (errno == ENOENT) continue;
      outcome.failure = failure("delete", folder / entry->d_name, errno);
      break;
    }
    ++outcome.deleted;
    outcome.bytes += static_cast<uint64_t>(info.st_size);
    support::log::debug(kTarget, "Deleted {}: in the folder for more than {} day{}",
                        support::quote((folder / entry->d_name).string()), days, days == 1 ? "" : "s");
  }
  ::closedir(dir);
  // The deletions need not survive a crash: a file that comes back is deleted again.
  return outcome;
}

void SwapRetention::maybe_sweep(const std::filesystem::path& folder, std::optional<uint32_t> days) {
  if (!days) return;
  const auto now_steady = std::chrono::steady_clock::now();
  // A steady clock, so setting the wall clock neither skips nor hastens sweeps. last_ is set
  // before sweeping, so a failed sweep also waits a full interval.
  if (last_ && now_steady - *last_ < kInterval) return;
  last_ = now_steady;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const SweepOutcome outcome = sweep_folder(folder, *days, now);
  if (outcome.deleted != 0) {
    load_metrics().swap_files_deleted(outcome.deleted, outcome.bytes);
    support::log::info(kTarget, "swap_retention: deleted {} loaded file{} ({} bytes) older than {} day{} from {}",
                       outcome.deleted, outcome.deleted == 1 ? "" : "s", outcome.bytes, *days, *days == 1 ? "" : "s",
                       support::quote(folder.string()));
  }
  if (outcome.failure) {
    support::log::warn(kTarget, "swap_retention: {}; the next sweep tries again in {} min", *outcome.failure,
                       kInterval.count());
  }
}

SwapRetention& swap_retention() {
  static SwapRetention retention;
  return retention;
}

}  // namespace scree
