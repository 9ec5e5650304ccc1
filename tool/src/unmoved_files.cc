/*
 * Keeps files whose destination is decided but whose move failed, and retries only the move.
 * remember stores the path, its stat and the destination. retry checks each entry again with lstat
 * and same_file, then moves it with move_without_replacing, passing the remembered identity. It
 * stops at the first failure, keeping that entry and the ones after it, and returns it as
 * RetryLater through move_failed. unmoved_files() is the shared instance, and clear forgets
 * everything.
 */
#include "tool/src/unmoved_files.h"

#include <utility>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tool/src/failure_class.h"
#include "tool/src/load_metrics.h"
#include "tool/src/move_file.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) {
  // The seconds and nanoseconds of the modification time must both match. A rewrite of equal size
  // at another instant counts as another file.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Error move_failed(Error error) {
  const std::optional<int> code = support::os_code_in_chain(error);
  // Without an OS code, or with one os_retry_cause does not know, the cause falls back to kMove.
  const std::optional<RetryCause> cause = code ? os_retry_cause(*code) : std::nullopt;
  return Error::retry_later(cause.value_or(RetryCause::kMove), support::share(std::move(error)));
}

void UnmovedFiles::remember(const std::filesystem::path& path, const struct stat& seen,
                            const std::filesystem::path& folder, bool faulty) {
  // One entry per path: the newest judgement replaces the older one.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
  entries_.push_back(Entry{path, seen, folder, faulty});
}

tl::expected<void, Error> UnmovedFiles::retry() {
  // entries_ is cleared explicitly because a moved-from vector's contents are unspecified. Only a
  // failure in the loop refills it.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    struct stat now;
    // A file that is gone, is no longer regular or differs is dropped without being re-added, so
    // the next pass judges it afresh.
    if (::lstat(entry.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, entry.seen)) {
      support::log::debug(kTarget, "File {} changed or went since it was judged: it is judged again",
                          support::quote(entry.path.string()));
      continue;
    }
    // The identity goes with the move too: a file renamed over this one since the look above is
    // another file, not yet loaded, and stays.
    auto moved = move_without_replacing(entry.path, entry.folder, FileIdentity::of(entry.seen));
    if (!moved && moved.error().kind() == Error::Kind::kFileChanged) {
      support::log::debug(kTarget, "File {} changed or went since it was judged: it is judged again",
                          support::quote(entry.path.string()));
      continue;
    }
    if (!moved) {
      // Restores the failed entry and all after it, in order. For example, with 5 entries and the
      // third failing, entries 3 to 5 stay, and the first two are moved or dropped.
      entries_.insert(entries_.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end());
      load_metrics().move_failed();
      support::log::error(kTarget, "Failed to swap away file {} again: {}",
                          support::quote(entry.path.filename().string()), support::error_chain(moved.error()));
      return tl::unexpected(move_failed(std::move(moved.error())));
    }
    support::log::info(kTarget, "File {} moved into {} as {} after an earlier failed move ({})",
                       support::quote(entry.path.filename().string()), support::quote(entry.folder.string()),
                       support::quote(moved->target.filename().string()), entry.faulty ? "faulty" : "processed");
    // The file did move, so it is not kept. The weaker durability is only logged.
    if (moved->unsynced) {
      support::log::error(kTarget, "File {} moved, but the move may not survive a crash: {}",
                          support::quote(entry.path.filename().string()), support::error_chain(*moved->unsynced));
    }
  }
  return {};
}

void UnmovedFiles::clear() { entries_.clear(); }

bool UnmovedFiles::empty() const { return entries_.empty(); }

UnmovedFiles& unmoved_files() {
  static UnmovedFiles files;
  return files;
}

}  // namespace scree
