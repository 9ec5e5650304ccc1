#include "tool/src/move_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace scree {
namespace {

// More suffixes than any folder should need; past them the move fails with EEXIST.
constexpr int kMaxSuffix = 100'000;

// The longest extension kept whole when a name is shortened: past it the dot is only a dot.
constexpr size_t kLongestExtension = 32;

// Whether `byte` continues a UTF-8 sequence (10xxxxxx) rather than starting one.
bool continues_sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `length` bytes of `text` or fewer: a cut never splits a UTF-8 sequence (names are
// bytes, so one that is no UTF-8 is cut at most three bytes short of the length).
std::string_view cut_at_character(std::string_view text, size_t length) {
  if (length >= text.size()) return text;
  size_t end = length;
  for (int back = 0; back < 3 && end > 0 && continues_sequence(text[end]); ++back) --end;
  return text.substr(0, end);
}

// Renames without replacing: 0, or an errno (EEXIST when the target name is taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // File systems without the flag refuse it with EINVAL (ENOSYS from kernels without the call).
  if (error != EINVAL && error != ENOSYS) return error;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    // Without the unlink the file would be in both folders: take the new name back.
    ::unlink(to.c_str());
    return unlink_error;
  }
  return 0;
}

tl::expected<void, Error> sync_directory(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::directory_sync(support::share(support::SystemError::last()), path.string()));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0)
    return tl::unexpected(Error::directory_sync(support::share(support::SystemError(error)), path.string()));
  return {};
}

}  // namespace

std::string suffixed_name(std::string_view name, int suffix, size_t limit) {
  const std::string tail = "." + std::to_string(suffix);
  if (name.size() + tail.size() <= limit) return std::string(name) + tail;
  // The extension (the last dot and what follows, not a leading dot) stays, so that the name
  // still says what the file is; the rest of the name gives up the room.
  const size_t dot = name.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kLongestExtension &&
      name.size() - dot + tail.size() < limit) {
    extension = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  const size_t room = limit > extension.size() + tail.size() ? limit - extension.size() - tail.size() : 0;
  return std::string(cut_at_character(stem, room)) + std::string(extension) + tail;
}

tl::expected<Moved, Error> move_without_replacing(const std::filesystem::path& path,
                                                  const std::filesystem::path& folder,
                                                  std::optional<FileIdentity> expected) {
  if (expected) {
    struct stat at_path;
    if (::lstat(path.c_str(), &at_path) != 0 || at_path.st_dev != expected->device ||
        at_path.st_ino != expected->inode) {
      return tl::unexpected(Error::file_changed(path.string()));
    }
  }
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) return tl::unexpected(Error::swap_directory_create(support::share(support::SystemError(code.value()))));

  const std::string name = path.filename().string();
  std::filesystem::path target = folder / name;
  int error = rename_no_replace(path, target);
  for (int suffix = 1; error == EEXIST && suffix <= kMaxSuffix; ++suffix) {
    target = folder / suffixed_name(name, suffix);
    error = rename_no_replace(path, target);
  }
  if (error != 0) return tl::unexpected(Error::swap_file(support::share(support::SystemError(error)), name));

  Moved moved{target, std::nullopt};
  if (auto synced = sync_directory(folder); !synced) {
    moved.unsynced = std::move(synced.error());
  } else if (auto source = sync_directory(path.parent_path()); !source) {
    moved.unsynced = std::move(source.error());
  }
  return moved;
}

}  // namespace scree
