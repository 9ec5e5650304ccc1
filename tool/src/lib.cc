/*
 * Opens the watched directory for a pass and logs which files the events named. A directory that
 * cannot be opened fails the pass with DirectoryExamine. The listing is held by a unique_ptr that
 * closes it on every return.
 */
#include "tool/src/lib.h"

#include <dirent.h>

#include <memory>

#include "support/errors/quote.h"
#include "support/log/log.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

// unique_ptr calls its deleter only on a non-null pointer, so closedir never sees null.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryListing = std::unique_ptr<DIR, DirCloser>;

tl::expected<DirectoryListing, Error> open_listing(const std::string& directory) {
  // A C string would cut the path short at a NUL byte and list another directory.
  if (directory.find('\0') != std::string::npos) {
    return tl::unexpected(
        Error::directory_examine(support::share(support::TextError("path contains a NUL byte")), directory));
  }
  // opendir fails, for example, when the path does not exist or is not a directory; errno is read
  // right after, by SystemError::last().
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return tl::unexpected(Error::directory_examine(support::share(support::SystemError::last()), directory));
  }
  return DirectoryListing(dir);
}

// Each name is quoted and joined with ", ": {"a.csv", "b.csv"} gives the two quoted names with a
// comma between them, and an empty vector gives "", which the log shows as [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += support::quote(name);
  }
  return text;
}

}  // namespace

tl::expected<void, Error> run(config::Config& config, const std::vector<std::string>& names,
                              const std::filesystem::path& swap_folder, const std::filesystem::path& error_folder) {
  auto listing = open_listing(config.csv_directory);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  support::log::debug(kTarget, "Pass over {} with the named files [{}]", support::quote(config.csv_directory),
                      quoted_list(names));
  (void)swap_folder;
  (void)error_folder;
  return {};
}

}  // namespace scree
