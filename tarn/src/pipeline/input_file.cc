/*
 * Wraps a close-on-exec duplicate of the caller's descriptor, rewound when it is a regular file,
 * and reads byte ranges back with pread, retrying interrupted reads and reporting a file that ends
 * early as changed during the load.
 */
#include "tarn/src/pipeline/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarn::pipeline {

tl::expected<std::shared_ptr<InputFile>, int> InputFile::from_fd(int fd, const csv::Dialect& dialect) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return tl::unexpected(errno);
  struct stat st {};
  // A failed fstat counts as not regular, so the file is neither rewound nor marked rereadable.
  const bool regular = ::fstat(own, &st) == 0 && S_ISREG(st.st_mode);
  // The duplicate shares the offset: the validation pass may have read the file to its end.
  if (regular && ::lseek(own, 0, SEEK_SET) != 0) {
    // errno is saved first because close() may overwrite it.
    const int error = errno;
    ::close(own);
    return tl::unexpected(error);
  }
  return std::shared_ptr<InputFile>(new InputFile(own, regular, dialect));
}

InputFile::InputFile(int fd, bool rereadable, const csv::Dialect& dialect)
    : fd_(fd), rereadable_(rereadable), range_dialect_(dialect) {
  // Ranges hold only records, so only the range dialect drops the header flag.
  range_dialect_.has_header = false;
}

InputFile::~InputFile() { ::close(fd_); }

tl::expected<void, support::TextError> InputFile::read(const FileRange& range, std::string& out) const {
  // A range from byte 100 to byte 164 needs 64 bytes.
  out.resize(range.end - range.begin);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(range.begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The system's error stays in the chain: a failed read is no fault of the file's content.
      return tl::unexpected(
          support::TextError(fmt::format("reading bytes {} to {} of the input again", range.begin, range.end),
                             support::share(support::SystemError(errno))));
    }
    if (n == 0) {
      return tl::unexpected(support::TextError(fmt::format(
          "reading bytes {} to {} of the input again: the file ends at byte {}: it was changed during the load",
          range.begin, range.end, range.begin + done)));
    }
    // A short read carries on at range.begin + done until the range is full.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tarn::pipeline
