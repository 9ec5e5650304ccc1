/*
 * Holds back each name from a folder event until the file has stopped changing, with one entry per
 * name. add records a look at the file (lstat's size, modification time, inode, device) and a due
 * time. take_due looks again at each due entry: names whose file is unchanged or was moved in are
 * handed over, changed ones wait a whole settle time more, and vanished ones are dropped. next_due
 * gives the loop the time to wait until, and settling_files is the single instance both the loop
 * and a pass's scan read.
 */
#include "tool/src/settle.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace scree {

bool SettlingFiles::Look::operator==(const Look& other) const {
  return exists == other.exists && size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && inode == other.inode && device == other.device;
}

SettlingFiles::Look SettlingFiles::look(const std::string& directory, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(directory) / name;
  struct stat info;
  // When lstat fails, the default Look reads as a file that is gone.
  if (::lstat(path.c_str(), &info) != 0) return Look{};
  return Look{true, info.st_size, info.st_mtim, info.st_ino, info.st_dev};
}

void SettlingFiles::add(const std::string& directory, const WatchEvent& event, std::chrono::milliseconds settle_time,
                        Clock::time_point now) {
  // The earlier entry for this name is removed first, so each name has one entry and the new one
  // goes to the end.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.name == event.name; });
  // With no settle time, a closed file is due at once and never looked at, like a moved-in one.
  if (event.kind == EventKind::kMovedIn || settle_time.count() <= 0) {
    entries_.push_back(Entry{event.name, EventKind::kMovedIn, now, Look{}});
    return;
  }
  // Example: an event at 0 ms with a settle time of 2000 ms is due at 2000 ms, compared then with
  // this look.
  entries_.push_back(Entry{event.name, event.kind, now + settle_time, look(directory, event.name)});
}

std::vector<std::string> SettlingFiles::take_due(const std::string& directory, std::chrono::milliseconds settle_time,
                                                 Clock::time_point now) {
  std::vector<std::string> due;
  std::erase_if(entries_, [&](Entry& entry) {
    if (entry.due > now) return false;
    if (entry.kind == EventKind::kMovedIn) {
      due.push_back(entry.name);
      return true;
    }
    const Look current = look(directory, entry.name);
    // A file that vanished is dropped without being named.
    if (!current.exists) return true;
    if (current == entry.seen) {
      due.push_back(entry.name);
      return true;
    }
    // Still being written: it waits a whole settle time again from what it is now.
    entry.seen = current;
    // Example: due at 2000 ms but grown since, it is due again at 4000 ms, compared with its size
    // at 2000.
    entry.due = now + settle_time;
    return false;
  });
  return due;
}

bool SettlingFiles::holds(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.name == name; });
}

SettlingFiles& settling_files() {
  // Built on the first call and kept for the life of the process.
  static SettlingFiles files;
  return files;
}

std::optional<SettlingFiles::Clock::time_point> SettlingFiles::next_due() const {
  std::optional<Clock::time_point> next;
  for (const Entry& entry : entries_) {
    // A linear scan for the earliest due time; nullopt when there are no entries.
    if (!next || entry.due < *next) next = entry.due;
  }
  return next;
}

}  // namespace scree
