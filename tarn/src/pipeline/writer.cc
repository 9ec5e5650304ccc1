#include "tarn/src/pipeline/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarn/src/format/cursor.h"
#include "tarn/src/format/fatal.h"
#include "tarn/src/format/tuple_header.h"

namespace tarn::pipeline {

namespace writer {

namespace {

void put_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

// Pages gathered into one write call (128 KiB): a call per page cost the writer a tenth of its
// time in system call overhead.
constexpr uint64_t kPagesPerWrite = 16;
// Pages written between two starts of their write-back (8 MiB); a multiple of kPagesPerWrite,
// so that they are all written when it starts.
constexpr uint64_t kWriteBackPages = 1024;
static_assert(kWriteBackPages % kPagesPerWrite == 0);

// An open segment file of the relation being written. Closed without a check when the object
// goes, which happens only after a failure; a load that succeeds ends every segment through
// sync_and_close().
class SegmentFile {
 public:
  SegmentFile() = default;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  ~SegmentFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens segment `segment` for writing. Nothing that holds data is ever truncated or written
  // over: segment 0 was made by the server when it created the relation, so it must be there
  // and empty (a missing or non-empty one means the data directory or the file number is not
  // the new table's); a later segment is made here, or may be there already if empty (left by
  // an earlier attempt of the same load). A segment made here gets `mode` whatever the umask
  // (segment_file_mode).
  tl::expected<void, error::Error> open(const std::string& path, uint64_t segment, mode_t mode) {
    created_ = false;
    if (segment == 0) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        created_ = true;
        // The umask may have taken bits away, never added any: set exactly the server's mode.
        if (::fchmod(fd_, mode) != 0) {
          return tl::unexpected(error::Error::create_file(support::share(support::SystemError::last()), path));
        }
      } else if (errno == EEXIST) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      }
    }
    if (fd_ < 0) return tl::unexpected(error::Error::create_file(support::share(support::SystemError::last()), path));
    path_ = path;
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
      return tl::unexpected(error::Error::create_file(support::share(support::SystemError::last()), path));
    }
    if (!S_ISREG(info.st_mode) || info.st_size != 0) {
      const std::string found =
          S_ISREG(info.st_mode) ? fmt::format("it holds {} bytes", info.st_size) : std::string("it is not a regular file");
      return tl::unexpected(error::Error::segment_not_empty(
          support::share(support::TextError(found + "; only an empty segment file is written into")), path));
    }
    return {};
  }

  bool is_open() const { return fd_ >= 0; }
  bool created() const { return created_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Flushes the file's data to stable storage, then closes it. A page is loaded only once the
  // disk has it: a write-back failure after write() returned (EIO, ENOSPC on thin storage)
  // shows up here, or in close(), and nowhere else.
  tl::expected<void, error::Error> sync_and_close(SyncCall sync) {
    const int fd = std::exchange(fd_, -1);
    if (sync(fd) != 0) {
      auto failure = support::share(support::SystemError::last());
      ::close(fd);
      return tl::unexpected(error::Error::sync_file(std::move(failure), path_));
    }
    // close() is not retried on EINTR: Linux releases the descriptor whatever it returns.
    if (::close(fd) != 0 && errno != EINTR) {
      return tl::unexpected(error::Error::sync_file(support::share(support::SystemError::last()), path_));
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool created_ = false;
  std::string path_;
};

// Makes the names of the segment files created in `directory` durable: a new file's directory
// entry is not on disk until the directory itself is synced.
tl::expected<void, error::Error> sync_directory(const std::string& directory, SyncCall sync) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(error::Error::sync_file(support::share(support::SystemError::last()), directory));
  if (sync(fd) != 0) {
    auto failure = support::share(support::SystemError::last());
    ::close(fd);
    return tl::unexpected(error::Error::sync_file(std::move(failure), directory));
  }
  ::close(fd);
  return {};
}

}  // namespace

mode_t segment_file_mode(const std::string& directory) {
  struct stat info;
  constexpr mode_t kGroupDirectory = S_IRWXU | S_IRGRP | S_IXGRP;
  if (::stat(directory.c_str(), &info) == 0 && (info.st_mode & kGroupDirectory) == kGroupDirectory) {
    return S_IRUSR | S_IWUSR | S_IRGRP;
  }
  return S_IRUSR | S_IWUSR;
}

std::string segment_path(const std::string& directory, uint32_t file_number, uint64_t segment) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  if (segment == 0) return path + std::to_string(file_number);
  return fmt::format("{}{}.{}", path, file_number, segment);
}

void stamp_item_pointers(RawPage& page, uint32_t block_number) {
  const uint16_t lower = page.lower();
  if (lower < page::kHeaderSize + page::kLinePointerSize) return;
  const size_t count = (lower - page::kHeaderSize) / page::kLinePointerSize;
  uint8_t* bytes = page.data();
  const auto high = static_cast<uint16_t>(block_number >> 16);
  const auto low = static_cast<uint16_t>(block_number & 0xFFFF);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes + page::kHeaderSize + i * page::kLinePointerSize, sizeof word);
    const size_t offset = word & heap::kLpOffMask;
    // Pages built by RawPage always point inside themselves; anything else is a broken page
    // that must not be "stamped" into memory beyond the buffer.
    // t_ctid ends where t_infomask2 begins.
    if (offset + heap::kTInfomask2Offset > RawPage::kSize) fatal("Line pointer points outside of the page");
    put_u16(bytes + offset + heap::kTCtidBlockHiOffset, high);
    put_u16(bytes + offset + heap::kTCtidBlockLoOffset, low);
    put_u16(bytes + offset + heap::kTCtidPosidOffset, static_cast<uint16_t>(i + 1));
  }
}

tl::expected<void, support::ErrorPtr> write_whole(int fd, std::span<iovec> rest, WriteCall call) {
  if (call == nullptr) call = &::writev;
  size_t first = 0;
  while (first < rest.size()) {
    const ssize_t written = call(fd, rest.data() + first, static_cast<int>(rest.size() - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(support::share(support::SystemError::last()));
    }
    if (written == 0) return tl::unexpected(support::share(WriteError()));
    for (auto n = static_cast<size_t>(written); n > 0;) {
      iovec& piece = rest[first];
      const size_t taken = std::min(n, piece.iov_len);
      piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      n -= taken;
      if (piece.iov_len == 0) ++first;
    }
    while (first < rest.size() && rest[first].iov_len == 0) ++first;
  }
  return {};
}

tl::expected<void, error::Error> write_stream(const sync::Receiver<RawPage>& receiver, uint64_t segment_size,
                                              uint32_t file_number, const std::string& directory, bool checksum,
                                              SyncCall sync) {
  if (sync == nullptr) sync = &::fdatasync;
  SegmentFile file;
  const mode_t mode = segment_file_mode(directory);
  uint64_t segment = 0;
  uint64_t pages_in_segment = 0;
  uint32_t block = 0;
  bool created_any = false;
  // Finished pages of the open segment not yet written, in block order; written with one call
  // from where they lie.
  std::vector<RawPage> pending;
  std::vector<iovec> pieces;
  pending.reserve(kPagesPerWrite);
  pieces.reserve(kPagesPerWrite);
  const auto write_pending = [&]() -> tl::expected<void, error::Error> {
    if (pending.empty()) return {};
    pieces.clear();
    for (RawPage& page : pending) pieces.push_back({page.data(), RawPage::kSize});
    auto written = write_whole(file.fd(), pieces);
    pending.clear();
    if (!written) return tl::unexpected(error::Error::write_page(std::move(written.error()), file.path()));
    return {};
  };
  while (std::optional<RawPage> page = receiver.recv()) {
    // A segment file is opened only once a page for it exists: no empty segment ever.
    if (!file.is_open()) {
      if (auto opened = file.open(segment_path(directory, file_number, segment), segment, mode); !opened) {
        return tl::unexpected(std::move(opened.error()));
      }
      created_any = created_any || file.created();
    }
    stamp_item_pointers(*page, block);
    // The checksum covers the stamped page, as the server will read it.
    if (checksum) {
      if (auto stamped = page->set_checksum(block); !stamped) {
        // The pages before it are written, as if each had gone on its own.
        (void)write_pending();
        return tl::unexpected(error::Error::page_initialize(support::share(std::move(stamped.error()))));
      }
    }
    pending.push_back(std::move(*page));
    page.reset();
    ++block;
    ++pages_in_segment;
    if (pending.size() == kPagesPerWrite || pages_in_segment == segment_size) {
      if (auto written = write_pending(); !written) return written;
    }
    // Start the write-back of what was written since the last start, without waiting for it:
    // the disk then works while the load goes on, and the sync at the segment's end finds
    // little left to write (it cost a quarter of a 300 MB load when it had all of it). Only a
    // hint: the sync still decides, and a failure here shows up there.
    if (pages_in_segment % kWriteBackPages == 0) {
      (void)::sync_file_range(file.fd(), static_cast<off_t>((pages_in_segment - kWriteBackPages) * RawPage::kSize),
                              static_cast<off_t>(kWriteBackPages * RawPage::kSize), SYNC_FILE_RANGE_WRITE);
    }
    if (pages_in_segment == segment_size) {
      if (auto closed = file.sync_and_close(sync); !closed) return tl::unexpected(std::move(closed.error()));
      ++segment;
      pages_in_segment = 0;
    }
  }
  if (file.is_open()) {
    if (auto written = write_pending(); !written) return written;
    if (auto closed = file.sync_and_close(sync); !closed) return tl::unexpected(std::move(closed.error()));
  }
  if (created_any) return sync_directory(directory, sync);
  return {};
}

}  // namespace writer

tl::expected<TableWriter, error::Error> TableWriter::create(sync::Receiver<RawPage> receiver, uint64_t segment_size,
                                                            uint32_t file_number, std::string directory,
                                                            bool checksum) {
  auto thread = NamedThread::spawn(
      "writer", [receiver = std::move(receiver), segment_size, file_number, directory = std::move(directory),
                 checksum]() mutable -> ThreadResult {
        auto result = writer::write_stream(receiver, segment_size, file_number, directory, checksum);
        // Leave the channel before anything else, so that senders learn of the end at once.
        receiver.reset();
        if (!result) return tl::unexpected(support::share(std::move(result.error())));
        return {};
      });
  if (!thread) return tl::unexpected(error::Error::spawn_thread(support::share(thread.error())));
  return TableWriter(std::move(*thread));
}

}  // namespace tarn::pipeline
