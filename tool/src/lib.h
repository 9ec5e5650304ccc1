// A pass over the watched directory: the unit of work of the watch loop.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tool/src/config.h"
#include "tool/src/error.h"

namespace scree {

// One pass: loads the files named by the events (`names`, relative to config.csv_directory)
// and then the files of the directory that have lain untouched for max_rotation_age minutes,
// moving each into `swap_folder` when loaded or `error_folder` when it failed. A failure of
// one file never fails the pass; failing to examine the directory does (DirectoryExamine).
tl::expected<void, Error> run(config::Config& config, const std::vector<std::string>& names,
                              const std::filesystem::path& swap_folder, const std::filesystem::path& error_folder);

}  // namespace scree
