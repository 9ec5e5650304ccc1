// Which entries of the watched folder a pass leaves alone without a word.
//
// Producers that write a file elsewhere and rename it in are safe; many instead write it in
// place under a temporary name (rsync's ".name.XXXXXX", "name.tmp", "name.part") and rename it
// when it is complete. Those names must never be loaded: the file is not finished, and once
// loaded it would be moved away under the producer's feet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scree {

// Whether a pass never loads the file `name` (a name within the folder, no slash): a name
// starting with a dot (hidden, whatever `patterns` says), or one that matches a shell pattern
// of `patterns` as fnmatch(3) matches it (a wildcard matches a leading dot too).
bool ignored_name(std::string_view name, const std::vector<std::string>& patterns);

// Whether `name` is one of the folders scree moves files into (scree_swap, scree_error): the
// pass expects them and passes them over without a report.
bool destination_folder_name(std::string_view name);

}  // namespace scree
