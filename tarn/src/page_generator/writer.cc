#include "tarn/src/page_generator/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tarn/src/cursor.h"
#include "tarn/src/fatal.h"

namespace tarn::page_generator {

namespace writer {

namespace {

// Offsets inside a heap tuple header (HeapTupleHeaderData, access/htup_details.h): t_ctid is
// an ItemPointerData of bi_hi, bi_lo (the block number's halves) and ip_posid.
constexpr size_t kCtidBlockHigh = 12;
constexpr size_t kCtidBlockLow = 14;
constexpr size_t kCtidPosition = 16;
constexpr size_t kCtidEnd = 18;
constexpr uint32_t kLinePointerOffsetMask = 0x7FFF;  // lp_off, the low 15 bits of ItemIdData

void put_u16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

// An open segment file; closed when the object goes.
class SegmentFile {
 public:
  SegmentFile() = default;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  ~SegmentFile() { close(); }

  tl::expected<void, support::ErrorPtr> create(const std::string& path) {
    close();
    // Exactly these flags and bits: the server finds its files as if it had made them itself
    // (the umask applies), and an existing file of the same name loses its old contents.
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    if (fd_ < 0) return tl::unexpected(support::share(support::SystemError::last()));
    path_ = path;
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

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
    const size_t offset = word & kLinePointerOffsetMask;
    // Pages built by RawPage always point inside themselves; anything else is a broken page
    // that must not be "stamped" into memory beyond the buffer.
    if (offset + kCtidEnd > RawPage::kSize) fatal("Line pointer points outside of the page");
    put_u16(bytes + offset + kCtidBlockHigh, high);
    put_u16(bytes + offset + kCtidBlockLow, low);
    put_u16(bytes + offset + kCtidPosition, static_cast<uint16_t>(i + 1));
  }
}

tl::expected<void, support::ErrorPtr> write_whole(int fd, const uint8_t* data, size_t length, WriteCall call) {
  if (call == nullptr) call = &::write;
  while (length > 0) {
    const ssize_t written = call(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(support::share(support::SystemError::last()));
    }
    if (written == 0) return tl::unexpected(support::share(WriteError()));
    data += written;
    length -= static_cast<size_t>(written);
  }
  return {};
}

tl::expected<void, error::Error> write_stream(const sync::Receiver<RawPage>& receiver, uint64_t segment_size,
                                              uint32_t file_number, const std::string& directory, bool checksum,
                                              const std::function<void(uint32_t)>& page_written) {
  SegmentFile file;
  uint64_t segment = 0;
  uint64_t pages_in_segment = 0;
  uint32_t block = 0;
  while (std::optional<RawPage> page = receiver.recv()) {
    // A segment file is made only once a page for it exists: no empty segment ever.
    if (!file.is_open()) {
      const std::string path = segment_path(directory, file_number, segment);
      if (auto created = file.create(path); !created) {
        return tl::unexpected(error::Error::create_file(std::move(created.error()), path));
      }
    }
    stamp_item_pointers(*page, block);
    // The checksum covers the stamped page, as the server will read it.
    if (checksum) {
      if (auto stamped = page->set_checksum(block); !stamped) {
        return tl::unexpected(error::Error::page_initialize(support::share(std::move(stamped.error()))));
      }
    }
    if (auto written = write_whole(file.fd(), page->data(), RawPage::kSize); !written) {
      return tl::unexpected(error::Error::write_page(std::move(written.error()), file.path()));
    }
    page.reset();
    page_written(block);
    ++block;
    if (++pages_in_segment == segment_size) {
      file.close();
      ++segment;
      pages_in_segment = 0;
    }
  }
  return {};
}

}  // namespace writer

tl::expected<TableWriter, error::Error> TableWriter::start(sync::Receiver<RawPage> receiver, uint64_t segment_size,
                                                           uint32_t file_number, std::string directory, bool checksum,
                                                           std::function<void(uint32_t)> page_written) {
  auto thread = NamedThread::spawn(
      "writer", [receiver = std::move(receiver), segment_size, file_number, directory = std::move(directory),
                 checksum, page_written = std::move(page_written)]() mutable -> ThreadResult {
        auto result = writer::write_stream(receiver, segment_size, file_number, directory, checksum, page_written);
        // Leave the channel before anything else, so that senders learn of the end at once.
        receiver.reset();
        if (!result) return tl::unexpected(support::share(std::move(result.error())));
        return {};
      });
  if (!thread) return tl::unexpected(error::Error::spawn_thread(support::share(thread.error())));
  return TableWriter(std::move(*thread));
}

}  // namespace tarn::page_generator
