// The load's input file, for the workers to read again.
//
// Handing the workers the records themselves meant that every record crossed from the reading
// thread's core to a worker's: the reading thread wrote its text and spans into chunk buffers
// that a worker had read last, and waited for each of those cache lines to come back, which cost
// it more than cutting the records. When the input is a regular file the reading loop still cuts
// every record (the reading errors, the field counts and the record count are its own), but it
// keeps no record: it hands a worker the byte range of a run of records, with the line it starts
// on and the number of records in it, and the worker reads that range from the file with pread
// (the page cache's copy lands in the worker's own memory) and cuts the same records again.
//
// A range begins where the record before it ended (at its line end) and ends where its own last
// record ends, so a reader started mid-input (csv::Reader::start_mid_input) with the same dialect
// reads exactly its records. A worker that finds another number of records there (the file was
// changed during the load) fails the load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "csv/dialect.h"
#include "csv/reader.h"
#include "csv/record.h"
#include "support/errors/error.h"

namespace tarn::pipeline {

struct FileRange {
  uint64_t begin = 0;    // input offset of the first byte
  uint64_t end = 0;      // one past the last
  uint64_t line = 0;     // line of the byte at begin
  uint64_t records = 0;  // records in the range
};

class InputFile {
 public:
  // Reads the input open at `fd` from its first byte on (for a file: whatever its offset), through
  // a descriptor of its own that shares the open file: `fd` stays the caller's, to close. The
  // errno of a failed duplication or seek.
  static tl::expected<std::shared_ptr<InputFile>, int> from_fd(int fd, const csv::Dialect& dialect);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The descriptor, for the reading loop's own reader (read() moves the file offset, pread()
  // does not, so both may use it at once).
  int fd() const { return fd_; }
  // Whether ranges of the file can be read again (a regular file, not a pipe or a device).
  bool rereadable() const { return rereadable_; }
  // The dialect to cut a range with: the input's, without a header row.
  const csv::Dialect& range_dialect() const { return range_dialect_; }

  // The bytes of `range` into `out` (replacing its contents). A file shorter than the range is
  // an error (EIO's text is not used: the message says what happened).
  tl::expected<void, support::TextError> read(const FileRange& range, std::string& out) const;

 private:
  InputFile(int fd, bool rereadable, const csv::Dialect& dialect);

  int fd_;
  bool rereadable_;
  csv::Dialect range_dialect_;
};

// A thread's space for cutting ranges again: a range's bytes and the record being cut. Above
// kStorageLimit its storage is given back after each range (a range holds up to about two of
// the batches' byte limits; a longer record travels in a chunk of its own).
struct RangeSpace {
  static constexpr size_t kStorageLimit = 4 << 20;
  std::string text;
  csv::Record record;
};

// What cut_again() did: the records it handed on, and why it stopped early, if it did.
struct RangeCut {
  uint64_t records = 0;
  support::ErrorPtr error;  // the range's bytes are not the records the reading loop counted
  bool stopped = false;     // on_record asked to stop
};

// Reads `range` of `file` again and calls on_record(record) for each of its records in order,
// until it returns false. A range holds only records the reading loop took, so a read failure, a
// record the reader refuses, or another number of records means that the file was changed
// during `what` ("the load"): the RangeCut's error then says which.
template <class OnRecord>
RangeCut cut_again(const InputFile& file, const FileRange& range, RangeSpace& space, const char* what,
                   OnRecord&& on_record) {
  RangeCut cut;
  // The range is cut where it lies, with the reader's slack after it.
  const size_t size = range.end - range.begin;
  space.text.reserve(size + csv::Reader::kScanSlack);
  if (auto read = file.read(range, space.text); !read) {
    cut.error = support::share(std::move(read.error()));
    return cut;
  }
  space.text.append(csv::Reader::kScanSlack, '\0');
  csv::Reader reader = csv::Reader::in_place(std::string_view(space.text.data(), size), file.range_dialect());
  // A range from the file's first byte is read as the file is, byte-order mark and all.
  if (range.begin != 0) reader.start_mid_input(range.line);
  csv::RecordView record;
  for (;;) {
    auto got = reader.read_view(space.record, record);
    if (!got) {
      cut.error = support::share(std::move(got.error()));
      break;
    }
    if (!*got) break;
    ++cut.records;
    if (!on_record(record)) {
      cut.stopped = true;
      break;
    }
  }
  if (!cut.error && !cut.stopped && cut.records != range.records) {
    cut.error = support::share(support::TextError(
        fmt::format("bytes {} to {} of the input hold {} records when read again, {} when first read: the file was "
                    "changed during {}",
                    range.begin, range.end, cut.records, range.records, what)));
  }
  if (space.text.capacity() > RangeSpace::kStorageLimit) std::string().swap(space.text);
  if (space.record.storage_bytes() > RangeSpace::kStorageLimit) space.record.release_storage();
  return cut;
}

}  // namespace tarn::pipeline
