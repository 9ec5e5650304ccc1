// Holding back files that may still be written. A producer that closes its file and opens it
// again to append (or writes slowly, a piece at a time) sends a close-after-write event for
// every piece; a load on the first would take the first piece for the file and the next piece
// for a new file. So a file named by such an event is handed to a pass only once it has been
// left unchanged for `settle_time`; one that changed meanwhile waits again. A file renamed
// into the folder is complete by then and goes at once.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace scree {

// What an event of the watched folder says of its name.
enum class EventKind {
  kClosedAfterWrite,  // IN_CLOSE_WRITE: a writer closed it; it may be written again
  kMovedIn,           // IN_MOVED_TO: renamed into the folder, complete
};

struct WatchEvent {
  std::string name;
  EventKind kind;
  bool operator==(const WatchEvent&) const = default;
};

// The names of a folder's events until they are due. One entry per name: a later event about a
// name replaces the earlier one's kind and starts its wait again.
class SettlingFiles {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the event about a file in `directory` at `now`: a moved-in name is due at once, a
  // closed one `settle_time` later, compared then with what the file is now (size, modification
  // time, inode; a symbolic link is not followed).
  void add(const std::string& directory, const WatchEvent& event, std::chrono::milliseconds settle_time,
           Clock::time_point now);

  // The names due at `now`, in the order their entries were made, and forgets them. A closed
  // file that changed since its event (or its last look) is looked at again `settle_time` from
  // now; one that is gone is forgotten without being named.
  std::vector<std::string> take_due(const std::string& directory, std::chrono::milliseconds settle_time,
                                    Clock::time_point now);

  // When the next entry falls due; none when nothing waits.
  std::optional<Clock::time_point> next_due() const;

  // Whether `name` waits here (to settle, or for the next pass).
  bool holds(const std::string& name) const;

  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  // What a look at the file found; `exists` false when it is gone.
  struct Look {
    bool exists = false;
    off_t size = 0;
    struct timespec modified = {};
    ino_t inode = 0;
    dev_t device = 0;
    bool operator==(const Look& other) const;
  };
  static Look look(const std::string& directory, const std::string& name);

  struct Entry {
    std::string name;
    EventKind kind;
    Clock::time_point due;
    Look seen;
  };
  std::vector<Entry> entries_;
};

// The process-wide instance the watch loop keeps its names in, so that a pass's directory scan
// (with a max_rotation_age of 0 it takes files of any age) passes over a file still being
// written: its event names it once it has settled. Used on the main thread only.
SettlingFiles& settling_files();

}  // namespace scree
