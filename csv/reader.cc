#include "csv/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace csv {

// Where the bytes come from: a descriptor (owned or not) or a text in memory.
class Reader::Source {
 public:
  static std::unique_ptr<Source> fd(int fd, bool owned) { return std::unique_ptr<Source>(new Source(fd, owned, {})); }
  static std::unique_ptr<Source> text(std::string_view text, bool in_place = false) {
    auto source = std::unique_ptr<Source>(new Source(-1, false, text));
    source->in_place_ = in_place;
    return source;
  }
  ~Source() {
    if (owned_) ::close(fd_);
  }

  // A text read where it lies: the reader takes it whole as its buffer (text()) instead of
  // reading pieces of it.
  bool in_place() const { return in_place_; }
  std::string_view text() const { return text_; }

  // Up to size bytes into out: their count, 0 at the end of the input, or -1 with errno set.
  ssize_t read(char* out, size_t size) {
    if (fd_ < 0) {
      const size_t n = std::min(size, text_.size());
      std::memcpy(out, text_.data(), n);
      text_.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::read(fd_, out, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

 private:
  Source(int fd, bool owned, std::string_view text) : fd_(fd), owned_(owned), text_(text) {}

  int fd_;
  bool owned_;
  bool in_place_ = false;
  std::string_view text_;
};

// The cutting automaton. A record is parsed in one call of parse(), refilling the buffer as
// often as needed, so the state only lives in that call:
//
//   kRecordStart   CR/LF: a line end, stay (empty lines give no record)
//                  comment character: kComment; anything else: the record begins, kFieldStart
//   kFieldStart    quote: the field is quoted, kQuoted; anything else: kUnquoted
//   kUnquoted      delimiter: field ends, kFieldStart; CR/LF: field and record end (the line end
//                  is left for the next record's kRecordStart); anything else is text
//   kQuoted        quote: kQuotedQuote; escape: kQuotedEscape; CR/LF: text and a line end
//   kQuotedQuote   quote with double_quote: one quote of text, kQuoted; anything else closes the
//                  field and is handled by kUnquoted (text after the closing quote is kept)
//   kQuotedEscape  any character: literal text, kQuoted
//   kComment       up to CR/LF, then kRecordStart
enum class Reader::State : uint8_t {
  kRecordStart,
  kFieldStart,
  kUnquoted,
  kQuoted,
  kQuotedQuote,
  kQuotedEscape,
  kComment,
};

Reader::Reader(const Dialect& dialect, size_t buffer_size, std::unique_ptr<Source> source)
    : dialect_(dialect),
      simd_(best_simd()),
      kernels_(&kernels(simd_)),
      source_(std::move(source)),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      // Without an escape character the quote stands in for it: the quote is tested first, so
      // the escape branch is never taken.
      escape_(dialect.escape.value_or(Dialect::quote)),
      comment_(dialect.comment ? static_cast<unsigned char>(*dialect.comment) : -1),
      field_stops_{dialect.delimiter, '\r', '\n', '\n'},
      // Inside a record a delimiter that is a line-end character ends a field, not the record,
      // which the plain path's masks cannot tell.
      plain_path_(dialect.delimiter != '\r' && dialect.delimiter != '\n'),
      quoted_stops_{Dialect::quote, escape_, '\r', '\n'} {
  // Room for the three bytes of a byte-order mark even in a tiny buffer (see fill()), and the
  // spare bytes that the 64-byte scan may read past the data (zeroed, so that they are never
  // uninitialised memory, though their bits are ignored).
  if (!source_->in_place()) buffer_.reset(new char[std::max<size_t>(buffer_size_, 3) + kScanSlack]());
  data_ = buffer_.get();
}

Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

tl::expected<Reader, Error> Reader::open(const std::string& path, const Dialect& dialect, size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::open(path, errno));
  return Reader(dialect, buffer_size, Source::fd(fd, true));
}

Reader Reader::from_fd(int fd, const Dialect& dialect, size_t buffer_size) {
  return Reader(dialect, buffer_size, Source::fd(fd, false));
}

Reader Reader::from_text(std::string_view text, const Dialect& dialect, size_t buffer_size) {
  return Reader(dialect, buffer_size, Source::text(text));
}

Reader Reader::in_place(std::string_view text, const Dialect& dialect) {
  return Reader(dialect, text.size(), Source::text(text, true));
}

void Reader::use_simd(Simd simd) {
  simd_ = simd;
  kernels_ = &kernels(simd);
}

tl::expected<bool, Error> Reader::read_header() {
  if (!dialect_.has_header || header_done_) return !header_.empty();
  header_done_ = true;
  return next(header_);
}

bool Reader::header_first(tl::expected<bool, Error>& result) {
  if (!dialect_.has_header || header_done_) return true;
  result = read_header();
  return result && *result;
}

tl::expected<bool, Error> Reader::read_record(Record& record) {
  if (header_pending()) {
    if (tl::expected<bool, Error> header; !header_first(header)) return header;
  }
  record.clear();
  return next(record);
}

tl::expected<bool, Error> Reader::skip_record(Record& record) {
  if (header_pending()) {
    if (tl::expected<bool, Error> header; !header_first(header)) return header;
  }
  record.clear();
  if (!fatal_ && cut_plain<false>()) {
    record.line_ = plain_line_;
    return true;
  }
  return next(record);
}

size_t Reader::skip_plain_records(size_t max_records, uint64_t max_position) {
  // The header row goes through next(): it sets the field count.
  if (fatal_ || (dialect_.has_header && !header_done_)) return 0;
  size_t count = 0;
  while (count < max_records && position() < max_position && cut_plain<false>()) ++count;
  return count;
}

tl::expected<bool, Error> Reader::read_view(Record& record, RecordView& view) {
  if (header_pending()) {
    if (tl::expected<bool, Error> header; !header_first(header)) return header;
  }
  record.clear();
  if (!fatal_ && cut_plain<true>()) {
    view = RecordView(plain_spans_.data(), plain_begin_, plain_fields_, plain_line_);
    return true;
  }
  auto got = next(record);
  if (got && *got) view = RecordView(record);
  return got;
}

template <bool kSpans>
bool Reader::cut_plain() {
  if (!plain_path_) return false;
  const char* const buffer = data_;
  // The line ends before the record, counted as kRecordStart counts them, but taken only with
  // the record: a reader that stops here stands where the last record ended, which is where a
  // range of the input may begin (a range must not begin between a CR and its LF).
  size_t start = pos_;
  uint64_t line = line_;
  uint64_t after_cr = after_cr_;
  for (; start < end_; ++start) {
    const char c = buffer[start];
    if (c != '\r' && c != '\n') break;
    count_line_end(c, consumed_ + start, line, after_cr);
  }
  if (start == end_) return false;  // the automaton refills (or finds the input's end)
  const char* const p = buffer + start;
  const char* const e = buffer + end_;
  if (*p == Dialect::quote || static_cast<unsigned char>(*p) == comment_) return false;
  const char delimiter = dialect_.delimiter;
  const auto classify64 = kernels_->classify64;
  size_t fields = 1;
  size_t field_begin = 0;
  // Like parse()'s hot loop, the masks may cover bytes past e (the buffer's slack): they are
  // cut off by `valid`.
  for (const char* q = p; q < e; q += 64) {
    const Classes64 classes = classify64(q, delimiter, Dialect::quote);
    const uint64_t valid = e - q >= 64 ? ~uint64_t{0} : (uint64_t{1} << (e - q)) - 1;
    const uint64_t ends = classes.line_ends & valid;
    const uint64_t before_end = ends != 0 ? (ends & (0 - ends)) - 1 : valid;
    if ((classes.special & before_end) != 0) return false;
    uint64_t delimiters = classes.delimiters & before_end;
    const size_t base = static_cast<size_t>(q - p);
    if constexpr (kSpans) {
      // Room for this block's fields (at most one per byte) and the record's last, so that the
      // spans are stored without a check each.
      if (plain_spans_.size() < fields + 65) plain_spans_.resize(fields + 65);
      Record::Field* const spans = plain_spans_.data();
      for (; delimiters != 0; delimiters &= delimiters - 1) {
        const size_t at = base + static_cast<size_t>(__builtin_ctzll(delimiters));
        spans[fields - 1] = Record::Field(field_begin, at, false);
        ++fields;
        field_begin = at + 1;
      }
    } else {
      // A record holds a few delimiters: counting them bit by bit is cheaper than the library
      // call that __builtin_popcountll becomes without a popcnt target.
      for (; delimiters != 0; delimiters &= delimiters - 1) ++fields;
    }
    if (ends == 0) continue;
    const size_t length = base + static_cast<size_t>(__builtin_ctzll(ends));
    if constexpr (kSpans) plain_spans_[fields - 1] = Record::Field(field_begin, length, false);
    if (!dialect_.flexible) {
      if (!have_expected_) {
        expected_fields_ = fields;
        have_expected_ = true;
      } else if (fields != expected_fields_) {
        return false;  // parse() cuts it again and next() reports it
      }
    }
    plain_begin_ = p;
    plain_fields_ = fields;
    plain_line_ = line;
    line_ = line;
    after_cr_ = after_cr;
    pos_ = start + length;
    return true;
  }
  return false;  // the record goes on after the buffer
}

tl::expected<bool, Error> Reader::append_record(Record& records) {
  if (header_pending()) {
    if (tl::expected<bool, Error> header; !header_first(header)) return header;
  }
  const size_t fields = records.fields_.size();
  const size_t bytes = records.bytes_.size();
  const uint64_t line = records.line_;
  auto got = next(records);
  if (!got || !*got) {
    records.fields_.resize(fields);
    records.bytes_.resize(bytes);
    records.line_ = line;
  }
  return got;
}

tl::expected<bool, Error> Reader::next(Record& record) {
  if (fatal_) return tl::unexpected(*fatal_);
  const size_t first_field = record.fields_.size();
  const size_t first_byte = record.bytes_.size();
  auto got = parse(record, first_field);
  if (!got) {
    fatal_ = std::make_unique<Error>(got.error());
    return got;
  }
  if (!*got) return false;

  const size_t count = record.size() - first_field;
  if (!dialect_.flexible) {
    if (!have_expected_) {
      expected_fields_ = count;
      have_expected_ = true;
    } else if (count != expected_fields_) {
      return tl::unexpected(Error::unequal_lengths(record.line(), expected_fields_, count));
    }
  }
  // Nearly all records are ASCII. A record cut wholly by the 64-byte scan is settled by the high
  // bits that scan saw; any other takes one vector pass over its bytes. Fields are checked one
  // by one only when a byte is not ASCII, since a sequence cut by a delimiter would pass a
  // check of the joined text.
  if (!scanned_ascii_ && !kernels_->is_ascii(record.bytes_.data() + first_byte, record.bytes_.size() - first_byte)) {
    for (size_t i = 0; i < count; ++i) {
      if (!valid_utf8(record.field(first_field + i))) return tl::unexpected(Error::invalid_utf8(record.line(), i + 1));
    }
  }
  return true;
}

tl::expected<void, Error> Reader::fill() {
  consumed_ += end_;
  pos_ = end_ = 0;
  if (eof_) return {};
  if (source_->in_place()) {
    const std::string_view text = source_->text();
    data_ = text.data();
    end_ = text.size();
    eof_ = true;  // the next fill finds the end
    if (observer_ != nullptr) observer_->consume(text);
    if (!bom_checked_) {
      bom_checked_ = true;
      if (end_ >= 3 && std::memcmp(data_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
    return {};
  }
  // The first fill gathers at least three bytes (when the input has them), so that a
  // byte-order mark is recognised whatever the buffer size.
  const size_t room = std::max<size_t>(buffer_size_, 3);
  do {
    const ssize_t n = source_->read(buffer_.get() + end_, std::min(buffer_size_, room - end_));
    if (n < 0) return tl::unexpected(Error::read(line_, errno));
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (observer_ != nullptr) observer_->consume(std::string_view(buffer_.get() + end_, static_cast<size_t>(n)));
    end_ += static_cast<size_t>(n);
  } while (!bom_checked_ && end_ < 3);
  if (!bom_checked_) {
    bom_checked_ = true;
    if (end_ >= 3 && std::memcmp(data_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  return {};
}

tl::expected<bool, Error> Reader::parse(Record& record, size_t first_field) {
  const char delimiter = dialect_.delimiter;
  const char quote = Dialect::quote;
  const char escape = escape_;
  const int comment = comment_;
  const bool double_quote = dialect_.double_quote;
  const Needles field_stops = field_stops_;
  const Needles quoted_stops = quoted_stops_;
  const Needles line_stops{'\r', '\n', '\n', '\n'};
  const auto find = kernels_->find;
  const auto stops64 = kernels_->stops64;

  std::string& bytes = record.bytes_;
  std::vector<Record::Field>& fields = record.fields_;
  State state = State::kRecordStart;
  bool quoted = false;
  size_t field_begin = 0;  // where the current field's text starts in bytes
  // Whether every byte of the record went through the 64-byte scan, and the high bits it saw
  // (some of them may belong to the next record: that only costs a needless check).
  bool scanned = true;
  uint64_t high_bits = 0;
  for (;;) {
    if (pos_ == end_) {
      if (auto filled = fill(); !filled) return tl::unexpected(filled.error());
      if (pos_ == end_) {
        if (!eof_) continue;  // the buffer held nothing but a byte-order mark
        scanned_ascii_ = false;
        return finish_at_end(record, first_field, state, quoted, field_begin);
      }
    }
    const char* const buffer = data_;
    const char* const p = buffer + pos_;
    const char* const e = buffer + end_;
    switch (state) {
      case State::kRecordStart: {
        const char c = *p;
        if (c == '\r' || c == '\n') {
          line_break(c, consumed_ + pos_);
          ++pos_;
          continue;
        }
        record.line_ = line_;
        if (static_cast<unsigned char>(c) == comment) {
          ++pos_;
          state = State::kComment;
          continue;
        }
        state = State::kFieldStart;
        [[fallthrough]];
      }
      case State::kFieldStart:
        field_begin = bytes.size();
        if (*p == quote) {
          quoted = true;
          scanned = false;
          ++pos_;
          state = State::kQuoted;
          continue;
        }
        quoted = false;
        state = State::kUnquoted;
        [[fallthrough]];
      case State::kUnquoted: {
        // The hot loop: a run of unquoted fields is cut 64 bytes at a time and copied into the
        // record in one piece, delimiters and all; only the field spans tell the fields apart.
        const char* const run = p;
        const size_t base = bytes.size();  // where run[0] lands in bytes
        const char* q = p;
        for (;;) {
          if (q >= e) {  // the buffer ends inside the field: it goes on after the refill
            bytes.append(run, static_cast<size_t>(e - run));
            pos_ = end_;
            break;
          }
          uint64_t high;
          uint64_t stops = stops64(q, field_stops, &high);
          if (e - q < 64) {
            const uint64_t valid = (uint64_t{1} << (e - q)) - 1;
            stops &= valid;
            high &= valid;
          }
          high_bits |= high;
          while (stops != 0) {
            const char* const hit = q + __builtin_ctzll(stops);
            stops &= stops - 1;
            fields.push_back({field_begin, base + static_cast<size_t>(hit - run), quoted});
            if (*hit != delimiter) {  // CR or LF: the line end is left for the next record
              bytes.append(run, static_cast<size_t>(hit - run));
              pos_ = static_cast<size_t>(hit - buffer);
              scanned_ascii_ = scanned && high_bits == 0;
              return true;
            }
            const char* const next = hit + 1;
            field_begin = base + static_cast<size_t>(next - run);
            quoted = false;
            if (next == e || *next == quote) {
              bytes.append(run, static_cast<size_t>(next - run));
              pos_ = static_cast<size_t>(next - buffer);
              state = State::kFieldStart;
              goto next_piece;
            }
          }
          q += 64;
        }
        continue;
      }
      case State::kQuoted: {
        const char* hit = find(p, e, quoted_stops);
        bytes.append(p, static_cast<size_t>(hit - p));
        pos_ = static_cast<size_t>(hit - buffer);
        if (hit == e) continue;
        const char c = *hit;
        if (c == quote) {
          state = State::kQuotedQuote;
        } else if (c == escape) {
          state = State::kQuotedEscape;
        } else {
          line_break(c, consumed_ + pos_);
          bytes.push_back(c);
        }
        ++pos_;
        continue;
      }
      case State::kQuotedQuote:
        if (double_quote && *p == quote) {
          bytes.push_back(quote);
          ++pos_;
          state = State::kQuoted;
        } else {
          state = State::kUnquoted;
        }
        continue;
      case State::kQuotedEscape: {
        const char c = *p;
        if (c == '\r' || c == '\n') line_break(c, consumed_ + pos_);
        bytes.push_back(c);
        ++pos_;
        state = State::kQuoted;
        continue;
      }
      case State::kComment: {
        const char* hit = find(p, e, line_stops);
        pos_ = static_cast<size_t>(hit - buffer);
        if (hit != e) state = State::kRecordStart;
        continue;
      }
    }
  next_piece:;
  }
}

tl::expected<bool, Error> Reader::finish_at_end(Record& record, size_t first_field, State state, bool quoted,
                                                size_t field_begin) {
  switch (state) {
    case State::kRecordStart:
    case State::kComment: return false;
    case State::kFieldStart:  // after a delimiter: one more, empty field
      record.fields_.push_back({record.bytes_.size(), record.bytes_.size(), false});
      return true;
    case State::kUnquoted:
    case State::kQuotedQuote:  // the quote just read closed the field
      record.fields_.push_back({field_begin, record.bytes_.size(), quoted});
      return true;
    case State::kQuoted:
    case State::kQuotedEscape:
      return tl::unexpected(Error::unterminated_quote(record.line(), record.size() - first_field + 1));
  }
  return false;
}

}  // namespace csv
