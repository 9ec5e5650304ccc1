/*
 * Reads each thread's name from the comm file of its entry under /proc/self/task, and counts the
 * names that match any of the given prefixes.
 */
#include "testing/thread_names.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace scree_testing {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(std::move(name));
  }
  return names;
}

size_t threads_named(std::initializer_list<std::string_view> prefixes) {
  size_t count = 0;
  for (const std::string& name : thread_names()) {
    for (const std::string_view prefix : prefixes) {
      if (name.starts_with(prefix)) {
        ++count;
        // A thread is counted once, even when several prefixes match it.
        break;
      }
    }
  }
  return count;
}

}  // namespace scree_testing
