#include "tarn/src/pipeline/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarn/src/format/cursor.h"
#include "tarn/src/format/fatal.h"
#include "tarn/src/format/free_space_map.h"
#include "tarn/src/format/tuple_header.h"
#include "tarn/src/format/visibility_map.h"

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

  // Opens the segment file at `path` for writing. Nothing that holds data is ever truncated or
  // written over: a file the server made (`made_by_server`: segment 0 of the main fork, made
  // when it created the relation) must be there and empty (a missing or non-empty one means
  // the data directory or the file number is not the new table's); any other segment, or a map
  // fork's first one, is made here, or may be there already if empty (left by an earlier
  // attempt of the same load). A file made here gets `made`'s mode whatever the umask, and its
  // owner (new_file_settings).
  tl::expected<void, error::Error> open(const std::string& path, bool made_by_server, const NewFile& made) {
    created_ = false;
    if (made_by_server) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, made.mode);
      if (fd_ >= 0) {
        created_ = true;
        // The umask may have taken bits away, never added any: set exactly the server's mode.
        if (::fchmod(fd_, made.mode) != 0) {
          return tl::unexpected(error::Error::create_file(support::share(support::SystemError::last()), path));
        }
        if (made.owner && ::fchown(fd_, made.owner->uid, made.owner->gid) != 0) {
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
      const std::string found = S_ISREG(info.st_mode) ? fmt::format("it holds {} bytes", info.st_size)
                                                      : std::string("it is not a regular file");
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
  // shows up here, or in close(), and nowhere else. Without `sync` (WriterOptions::sync off)
  // the file is only closed: the caller has the pages made durable another way.
  tl::expected<void, error::Error> sync_and_close(SyncCall sync) {
    const int fd = std::exchange(fd_, -1);
    if (sync != nullptr && sync(fd) != 0) {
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

// The segment files of one fork of the relation, written page by page in block order: a
// segment file is opened only once a page for it exists (no empty segment ever), pages go out
// kPagesPerWrite to a call, and each segment is synced and closed once it is full or finish()
// is called.
class ForkOutput {
 public:
  // `first_by_server`: the fork's segment 0 is the server's (the main fork). `sync`: nullptr to
  // leave every file unsynced.
  ForkOutput(const std::string& directory, uint32_t file_number, std::string_view fork, uint64_t segment_size,
             const NewFile& made, bool first_by_server, SyncCall sync)
      : directory_(directory),
        file_number_(file_number),
        fork_(fork),
        segment_size_(segment_size),
        made_(made),
        first_by_server_(first_by_server),
        sync_(sync) {
    pending_.reserve(kPagesPerWrite);
    pieces_.reserve(kPagesPerWrite);
  }

  // Whether a segment file was made, so that the directory has a new entry.
  bool created_any() const { return created_any_; }

  // Takes the next page, finished (item pointers and checksum in place).
  tl::expected<void, error::Error> add(RawPage page) {
    if (!file_.is_open()) {
      const std::string path = segment_path(directory_, file_number_, segment_, fork_);
      if (auto opened = file_.open(path, segment_ == 0 && first_by_server_, made_); !opened) return opened;
      created_any_ = created_any_ || file_.created();
    }
    pending_.push_back(std::move(page));
    ++pages_in_segment_;
    if (pending_.size() == kPagesPerWrite || pages_in_segment_ == segment_size_) {
      if (auto written = write_pending(); !written) return written;
    }
    // Start the write-back of what was written since the last start, without waiting for it:
    // the disk then works while the load goes on, and the sync at the segment's end finds
    // little left to write (it cost a quarter of a 300 MB load when it had all of it). Only a
    // hint: the sync still decides, and a failure here shows up there. Without syncs nothing
    // waits for the disk, and the server writes these pages again anyway.
    if (sync_ != nullptr && pages_in_segment_ % kWriteBackPages == 0) {
      (void)::sync_file_range(file_.fd(), static_cast<off_t>((pages_in_segment_ - kWriteBackPages) * RawPage::kSize),
                              static_cast<off_t>(kWriteBackPages * RawPage::kSize), SYNC_FILE_RANGE_WRITE);
    }
    if (pages_in_segment_ == segment_size_) {
      if (auto closed = file_.sync_and_close(sync_); !closed) return closed;
      ++segment_;
      pages_in_segment_ = 0;
    }
    return {};
  }

  // Writes the pages taken but not written yet.
  tl::expected<void, error::Error> write_pending() {
    if (pending_.empty()) return {};
    pieces_.clear();
    for (RawPage& page : pending_) pieces_.push_back({page.data(), RawPage::kSize});
    auto written = write_whole(file_.fd(), pieces_);
    pending_.clear();
    if (!written) return tl::unexpected(error::Error::write_page(std::move(written.error()), file_.path()));
    return {};
  }

  // Writes the rest and syncs and closes the open segment.
  tl::expected<void, error::Error> finish() {
    if (!file_.is_open()) return {};
    if (auto written = write_pending(); !written) return written;
    return file_.sync_and_close(sync_);
  }

 private:
  const std::string& directory_;
  uint32_t file_number_;
  std::string_view fork_;
  uint64_t segment_size_;
  const NewFile& made_;
  bool first_by_server_;
  SyncCall sync_;
  SegmentFile file_;
  uint64_t segment_ = 0;
  uint64_t pages_in_segment_ = 0;
  bool created_any_ = false;
  // Finished pages of the open segment not yet written, in block order; written with one call
  // from where they lie.
  std::vector<RawPage> pending_;
  std::vector<iovec> pieces_;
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

// Writes the visibility map and the free space map of a relation whose heap page b has the
// map category categories[b] (every page all-visible and all-frozen: the loader writes nothing
// else), each fork in block order after the main fork is complete. True when a file was made.
tl::expected<bool, error::Error> write_page_maps(const std::string& directory, uint32_t file_number,
                                                 uint64_t segment_size, const NewFile& made, bool checksum,
                                                 SyncCall sync, const std::vector<uint8_t>& categories) {
  const auto heap_pages = static_cast<uint32_t>(categories.size());
  struct Fork {
    std::string_view suffix;
    uint32_t pages;
    std::function<void(uint8_t*, uint32_t)> build;
  } forks[] = {
      {"_vm", visibility_map::map_pages(heap_pages),
       [&](uint8_t* page, uint32_t block) { visibility_map::build_page(page, block, heap_pages); }},
      {"_fsm", free_space_map::map_pages(heap_pages),
       [&](uint8_t* page, uint32_t block) { free_space_map::build_page(page, block, categories); }},
  };
  bool created = false;
  for (const Fork& fork : forks) {
    ForkOutput output(directory, file_number, fork.suffix, segment_size, made, /*first_by_server=*/false, sync);
    for (uint32_t block = 0; block < fork.pages; ++block) {
      RawPage page;
      fork.build(page.data(), block);
      if (checksum) {
        if (auto stamped = page.set_checksum(block); !stamped) {
          return tl::unexpected(error::Error::page_initialize(support::share(std::move(stamped.error()))));
        }
      }
      if (auto added = output.add(std::move(page)); !added) return tl::unexpected(std::move(added.error()));
    }
    if (auto finished = output.finish(); !finished) return tl::unexpected(std::move(finished.error()));
    created = created || output.created_any();
  }
  return created;
}

}  // namespace

NewFile new_file_settings(const std::string& directory) {
  NewFile made{segment_file_mode(directory), std::nullopt};
  struct stat info;
  // Only root can give a file away: a loader running as the server's own user (as scree must)
  // makes files that are the server's already.
  if (::geteuid() == 0 && ::stat(directory.c_str(), &info) == 0 && info.st_uid != 0) {
    made.owner = NewFile::Owner{info.st_uid, info.st_gid};
  }
  return made;
}

mode_t segment_file_mode(const std::string& directory) {
  struct stat info;
  constexpr mode_t kGroupDirectory = S_IRWXU | S_IRGRP | S_IXGRP;
  if (::stat(directory.c_str(), &info) == 0 && (info.st_mode & kGroupDirectory) == kGroupDirectory) {
    return S_IRUSR | S_IWUSR | S_IRGRP;
  }
  return S_IRUSR | S_IWUSR;
}

std::string segment_path(const std::string& directory, uint32_t file_number, uint64_t segment, std::string_view fork) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  if (segment == 0) return fmt::format("{}{}{}", path, file_number, fork);
  return fmt::format("{}{}{}.{}", path, file_number, fork, segment);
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
                                              SyncCall sync, WriterOptions options) {
  if (sync == nullptr) sync = &::fdatasync;
  if (!options.sync) sync = nullptr;
  const NewFile made = new_file_settings(directory);
  ForkOutput main(directory, file_number, "", segment_size, made, /*first_by_server=*/true, sync);
  uint32_t block = 0;
  // The map category of every page written, by block number.
  std::vector<uint8_t> categories;
  while (std::optional<RawPage> page = receiver.recv()) {
    stamp_item_pointers(*page, block);
    // The checksum covers the stamped page, as the server will read it.
    if (checksum) {
      if (auto stamped = page->set_checksum(block); !stamped) {
        // The pages before it are written, as if each had gone on its own.
        (void)main.write_pending();
        return tl::unexpected(error::Error::page_initialize(support::share(std::move(stamped.error()))));
      }
    }
    if (options.page_maps) {
      categories.push_back(
          free_space_map::category(free_space_map::heap_free_space(page->lower(), page->upper(), page->item_count())));
    }
    auto added = main.add(std::move(*page));
    if (!added) return added;
    ++block;
  }
  if (auto finished = main.finish(); !finished) return finished;
  bool created_any = main.created_any();
  if (options.page_maps && block > 0) {
    auto maps = write_page_maps(directory, file_number, segment_size, made, checksum, sync, categories);
    if (!maps) return tl::unexpected(std::move(maps.error()));
    created_any = created_any || *maps;
  }
  if (created_any && sync != nullptr) return sync_directory(directory, sync);
  return {};
}

}  // namespace writer

tl::expected<TableWriter, error::Error> TableWriter::create(sync::Receiver<RawPage> receiver, uint64_t segment_size,
                                                            uint32_t file_number, std::string directory, bool checksum,
                                                            WriterOptions options) {
  auto thread = NamedThread::spawn("writer",
                                   [receiver = std::move(receiver), segment_size, file_number,
                                    directory = std::move(directory), checksum, options]() mutable -> ThreadResult {
                                     auto result = writer::write_stream(receiver, segment_size, file_number, directory,
                                                                        checksum, nullptr, options);
                                     // Leave the channel before anything else, so that senders learn of the end at
                                     // once.
                                     receiver.reset();
                                     if (!result) return tl::unexpected(support::share(std::move(result.error())));
                                     return {};
                                   });
  if (!thread) return tl::unexpected(error::Error::spawn_thread(support::share(thread.error())));
  return TableWriter(std::move(*thread));
}

}  // namespace tarn::pipeline
