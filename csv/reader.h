// A streaming CSV reader with per-field quoted flags and record line numbers.
//
// The reader pulls the input through one reused buffer and cuts it into records in its Dialect
// (csv/dialect.h says exactly how quoting, escapes, comments, line ends and the byte-order mark
// are handled). Each record is checked before it is returned: the field count against the first
// record (unless the dialect is flexible) and every field for valid UTF-8.
//
//   auto reader = csv::Reader::open(path, csv::Dialect::validation());
//   if (!reader) return reader.error();
//   csv::Record record;
//   for (;;) {
//     auto got = reader->read_record(record);
//     if (!got) {                       // a faulty record, or the end of reading
//       if (got.error().resumable()) continue;
//       return got.error();
//     }
//     if (!*got) break;                 // end of input
//     use(record.field(0), record.quoted(0), record.line());
//   }
//
// Steady-state reading allocates nothing: the read buffer is allocated once and a record that
// is passed in again keeps its storage.
//
// Thread-compatible: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "csv/dialect.h"
#include "csv/error.h"
#include "csv/record.h"
#include "csv/scan.h"

namespace csv {

class Reader {
 public:
  // The buffer of the load's reading loop.
  static constexpr size_t kLoadBufferSize = 8192;
  // A larger buffer for a reader that goes through the whole file alone (fewer read calls).
  static constexpr size_t kValidationBufferSize = 256 * 1024;

  // Opens the file at path for reading; the reader closes it. Fails with Error::Kind::kOpen.
  static tl::expected<Reader, Error> open(const std::string& path, const Dialect& dialect,
                                          size_t buffer_size = kLoadBufferSize);
  // Reads from an open descriptor, which the caller keeps open while reading and closes.
  static Reader from_fd(int fd, const Dialect& dialect, size_t buffer_size = kLoadBufferSize);
  // Reads standard input.
  static Reader from_stdin(const Dialect& dialect, size_t buffer_size = kLoadBufferSize) {
    return from_fd(0, dialect, buffer_size);
  }
  // Reads a text in memory, which must outlive the reader. It is pulled through the buffer in
  // buffer_size pieces exactly like a file, so tests can place boundaries anywhere.
  static Reader from_text(std::string_view text, const Dialect& dialect, size_t buffer_size = kLoadBufferSize);
  // Reads a text in memory where it lies, as the reader's one buffer, without copying it. The
  // text must outlive the reader and be followed by kScanSlack bytes that may be read (their
  // values do not matter).
  static Reader in_place(std::string_view text, const Dialect& dialect);
  // Bytes after its data that the reader's 64-byte scans may read.
  static constexpr size_t kScanSlack = 64;

  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Reads the next data record into record (cleared first; its storage is reused). Returns true
  // for a record, false at the end of the input (and on every later call). When the dialect has
  // a header row, the first call reads it first (see header()).
  //
  // Errors: a resumable() error is about one record, which has been read and is left in record
  // for diagnostics; the next call goes on after it. Any other error ends reading: it is
  // returned again by every later call.
  tl::expected<bool, Error> read_record(Record& record);

  // Like read_record, but appends the record's fields to those `records` already holds (its
  // storage is one run of records, see Record::view()), and sets its line to the record's.
  // On false and on every error, `records` is left as it was.
  tl::expected<bool, Error> append_record(Record& records);

  // For a caller that only needs to know where the records are and that they are sound: like
  // read_record, with the same results, errors and positions, but a plain record (unquoted
  // ASCII fields, wholly in the buffer) is checked where it lies and not stored, and `record`
  // is then left empty but for its line. Any other record is read into `record`.
  tl::expected<bool, Error> skip_record(Record& record);

  // Passes over the plain records (see skip_record) that come next, as skip_record would, up to
  // `max_records` of them and while position() is below `max_position`; returns how many. It
  // stops early at the first record that is not plain, at the buffer's end and at the input's:
  // 0 says nothing about what follows, which skip_record then reads.
  size_t skip_plain_records(size_t max_records, uint64_t max_position);

  // Like read_record, but the record is shown through `view`: a plain record (see skip_record)
  // where it lies in the buffer, without being copied, any other one in `record`. The view is
  // valid until the next call of the reader or the next change of `record`.
  tl::expected<bool, Error> read_view(Record& record, RecordView& view);

  // The input offset of the first byte not yet cut: after a record, where its line end (or the
  // input's end) is. With the line number of that byte, the place where a reader given the
  // rest of the input from there (start_mid_input) reads the same records, on the same lines.
  uint64_t position() const { return consumed_ + pos_; }
  uint64_t current_line() const { return line_; }
  // For a reader whose input is the rest of a longer input from a record's end on: lines count
  // from `line`, and no byte-order mark is looked for. Call before the first read.
  void start_mid_input(uint64_t line) {
    line_ = line;
    bom_checked_ = true;
  }

  // Reads the header row now, if the dialect has one and it has not been read yet. True when a
  // header row exists. A resumable error (invalid UTF-8 in the header) is returned once; the
  // header row is still the one that sets the field count of the data records.
  tl::expected<bool, Error> read_header();

  // The header row once read; empty when the dialect has none or the input is empty.
  const Record& header() const { return header_; }

  const Dialect& dialect() const { return dialect_; }

  // Receives every block of bytes the reader takes from its input, in input order, before any
  // of it is parsed: once read_record() has reported the end of the input, the observer has
  // seen exactly the input's bytes (a byte-order mark included).
  class InputObserver {
   public:
    virtual void consume(std::string_view bytes) = 0;

   protected:
    ~InputObserver() = default;
  };
  // Installs `observer` (nullptr: none) for the reads from now on; it must outlive them.
  void observe_input(InputObserver* observer) { observer_ = observer; }

  // Selects the scanning kernels (best_simd() by default); for tests and benchmarks.
  // REQUIRES: simd_supported(simd).
  void use_simd(Simd simd);
  Simd simd() const { return simd_; }

 private:
  enum class State : uint8_t;
  class Source;

  Reader(const Dialect& dialect, size_t buffer_size, std::unique_ptr<Source> source);

  // One record after the cut, before the checks, appended to the fields `record` holds; its
  // fields are those from first_field on. Input failures are returned as errors.
  tl::expected<bool, Error> parse(Record& record, size_t first_field);
  // What the end of the input means in the given state.
  tl::expected<bool, Error> finish_at_end(Record& record, size_t first_field, State state, bool quoted,
                                          size_t field_begin);
  // parse plus the field-count and UTF-8 checks of the record appended to `record`; keeps input
  // failures for good.
  tl::expected<bool, Error> next(Record& record);
  // The plain-record path of skip_record and read_view. When the record at pos_ lies wholly in
  // the buffer, its line end included, holds no quote and no byte of 0x80 and above, does not
  // begin with the comment character and has the field count next() expects, it is cut and
  // checked here from the classify64 masks alone: pos_ moves to its line end, the plain_*
  // members describe it, and with kSpans its fields' spans (from the record's first byte) are
  // in plain_spans_. Otherwise nothing has been taken, not even the line ends before the
  // record, and false leaves the record to parse(), which knows every rule.
  template <bool kSpans>
  bool cut_plain();
  // Reads the header row first when the dialect has one; false with `result` set when reading
  // must stop there.
  bool header_first(tl::expected<bool, Error>& result);
  // Whether the header row is still to be read: checked before header_first(), whose result
  // (a tl::expected made and dropped on every record) is not free.
  bool header_pending() const { return dialect_.has_header && !header_done_; }
  // Refills the emptied buffer; at the end of the input it stays empty.
  tl::expected<void, Error> fill();
  // Counts a CR or LF at the given absolute offset as a line end; CR LF counts once.
  void line_break(char c, uint64_t offset) { count_line_end(c, offset, line_, after_cr_); }
  // The same on the given line count and end of the last CR.
  static void count_line_end(char c, uint64_t offset, uint64_t& line, uint64_t& after_cr) {
    if (c == '\r') {
      ++line;
      after_cr = offset + 1;
    } else if (offset != after_cr) {
      ++line;
    }
  }

  Dialect dialect_;
  Simd simd_;
  const Kernels* kernels_;
  std::unique_ptr<Source> source_;
  InputObserver* observer_ = nullptr;

  std::unique_ptr<char[]> buffer_;  // none for a text read in place
  const char* data_;                // the bytes being cut: buffer_, or the text read in place
  size_t buffer_size_;              // bytes asked from the source per read
  // The dialect as the cutting loop uses it, worked out once.
  char escape_;
  int comment_;  // -1: none
  Needles field_stops_;
  bool plain_path_;  // whether cut_plain may take records in this dialect
  Needles quoted_stops_;
  size_t pos_ = 0;         // next byte to parse in data_
  size_t end_ = 0;         // end of the bytes in data_
  uint64_t consumed_ = 0;  // absolute input offset of data_[0]
  bool eof_ = false;
  bool bom_checked_ = false;

  uint64_t line_ = 1;               // line of the byte at pos_
  uint64_t after_cr_ = UINT64_MAX;  // offset just after the last CR counted as a line end

  const char* plain_begin_ = nullptr;       // set by cut_plain: the record's first byte,
  size_t plain_fields_ = 0;                 // its field count
  uint64_t plain_line_ = 0;                 // and its line
  std::vector<Record::Field> plain_spans_;  // set by cut_plain<true>: the first plain_fields_

  // Set by parse(): the record went wholly through the 64-byte scan, which saw no byte of 0x80
  // and above, so it is ASCII.
  bool scanned_ascii_ = false;

  bool header_done_ = false;
  Record header_;
  size_t expected_fields_ = 0;  // field count of the first record, 0 until it is read
  bool have_expected_ = false;

  std::unique_ptr<Error> fatal_;  // the input failure that ended reading
};

}  // namespace csv
