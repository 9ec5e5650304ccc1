/*
 * Decides from a bare name whether a pass skips an entry: empty and dot-leading names always,
 * others by fnmatch against the configured patterns, with no flags.
 */
#include "tool/src/ignored_names.h"

#include <fnmatch.h>

#include <string>

namespace scree {

bool ignored_name(std::string_view name, const std::vector<std::string>& patterns) {
  if (name.empty() || name.front() == '.') return true;
  // fnmatch needs a NUL-terminated string, so the view is copied.
  const std::string text(name);
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

bool destination_folder_name(std::string_view name) { return name == "scree_swap" || name == "scree_error"; }

}  // namespace scree
