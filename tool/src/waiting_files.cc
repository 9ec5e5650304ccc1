/*
 * Logs why a file waits, once per name, inode and reason. note records every waiting file in
 * noted_, but logs only when logged_ lacks the same inode and reason for that name. end_scan turns
 * this scan's notes into the logged set, so files not noted drop out and are logged again if they
 * wait once more.
 */
#include "tool/src/waiting_files.h"

#include "support/errors/quote.h"
#include "support/log/log.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

}  // namespace

void WaitingFiles::note(const std::string& path, const std::string& name, const struct stat& info, WaitReason reason,
                        uint32_t max_rotation_age, uint32_t settle_time, int64_t age_seconds) {
  // The inode is part of the key, so another file renamed in under the same name is logged anew.
  const Logged now{info.st_ino, reason};
  noted_[name] = now;
  const auto found = logged_.find(name);
  // The same file and reason were logged earlier in this scan or the previous one: stay quiet.
  if (found != logged_.end() && found->second == now) return;
  logged_[name] = now;
  switch (reason) {
    case WaitReason::kTooYoung:
      support::log::info(kTarget,
                         "File {} waits: it was modified {} s ago, and a file is loaded once it has lain unchanged "
                         "for max_rotation_age ({} min)",
                         support::quote(path), age_seconds, max_rotation_age);
      break;
    case WaitReason::kSettling:
      support::log::info(kTarget,
                         "File {} waits: it was closed after writing, and is loaded once it has been left unchanged "
                         "for settle_time ({} ms)",
                         support::quote(path), settle_time);
      break;
  }
}

void WaitingFiles::end_scan() {
  // After the swap, logged_ holds only this scan's notes. The previous set is then discarded by
  // the clear.
  logged_.swap(noted_);
  noted_.clear();
}

WaitingFiles& waiting_files() {
  static WaitingFiles files;
  return files;
}

}  // namespace scree
