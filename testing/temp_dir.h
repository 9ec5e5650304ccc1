// A folder under /tmp that lives as long as the object, for tests that write files.
#pragma once

#include <string>
#include <vector>

namespace scree_testing {

class TempDir {
 public:
  // A new, empty folder named /tmp/<prefix>.XXXXXX (kept short: server sockets live in it),
  // which every user may read.
  explicit TempDir(const std::string& prefix = "st");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text into a file, replacing it. Aborts the test program on failure.
void write_file(const std::string& path, const std::string& content);
// Reads a whole file. Aborts the test program on failure.
std::string read_file(const std::string& path);
// The names in a folder, sorted, without . and ..; none when the folder cannot be opened.
std::vector<std::string> files_in(const std::string& folder);
// Whether anything (a dangling link too) is at the path.
bool exists(const std::string& path);

}  // namespace scree_testing
