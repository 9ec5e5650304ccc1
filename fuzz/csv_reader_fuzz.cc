// The CSV reader on arbitrary text, in the validation dialect, the loader's default dialect
// and dialects with any ASCII delimiter, escape and comment character a loader configuration
// can name.
//
// Input: one byte picks the dialect, one byte the small buffer sizes, the rest is the CSV text.
//
// Invariants:
//  - the reader delivers the same sequence of records and errors, and stands at the same
//    position after each, whatever its buffer size and scanning kernels (record, quote, escape
//    and CR LF boundaries fall anywhere in a 1-byte buffer and nowhere in a large one), and
//    whether the text is read in place, records are shown where they lie (read_view) or only
//    checked (skip_record, skip_plain_records: the same records on the same lines, the same
//    errors);
//  - every call makes progress: no more results than the text has bytes;
//  - a delivered record holds valid UTF-8 only (checked here by a decoder of its own), has the
//    first record's field count unless the dialect is flexible, and starts on a line no
//    earlier than the record before;
//  - the records written back fully quoted read again as the same fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "csv/reader.h"
#include "fuzz/fuzz_input.h"
#include "support/errors/quote.h"

namespace {

using csv::Dialect;
using csv::Reader;
using csv::Record;
using csv::Simd;

// One result of read_record: a record, an error, or the end of the input.
struct Step {
  enum class What { kRecord, kError, kEnd } what;
  Record record;
  std::string error;
  bool resumable = false;
  uint64_t position = 0;  // the reader's position() after the step

  bool operator==(const Step&) const = default;
};

// How the records are taken: copied, shown where they lie, or only checked (one at a time, or
// plain ones in bulk first). A skipped record is compared by its line alone.
enum class Way { kRead, kView, kSkip, kBulk };

// The buffer size that stands for the text read in place.
constexpr size_t kInPlace = 0;

std::string render(const Step& step) {
  switch (step.what) {
    case Step::What::kRecord:
      return fmt::format("record line {}: {} @{}", step.record.line(), step.record.to_string(), step.position);
    case Step::What::kError:
      if (!step.resumable) return "error: " + step.error;
      return fmt::format("error (resumable): {}, record {}", step.error, step.record.to_string());
    case Step::What::kEnd: return "end";
  }
  return {};
}

struct Run {
  std::vector<Step> steps;
  Record header;
};

std::string render(const Run& run) {
  std::string text = "header " + run.header.to_string() + "\n";
  for (const Step& step : run.steps) text += render(step) + "\n";
  return text;
}

Run read_all(std::string_view text, const Dialect& dialect, size_t buffer_size, Simd simd, Way way = Way::kRead) {
  // A text read in place is followed by the slack the reader may scan, of bytes that would
  // change what it reads if they were taken for data.
  std::string padded;
  if (buffer_size == kInPlace) {
    padded = std::string(text) + std::string(Reader::kScanSlack / 2, '"') + std::string(Reader::kScanSlack / 2, '\n');
    text = std::string_view(padded.data(), text.size());
  }
  Reader reader =
      buffer_size == kInPlace ? Reader::in_place(text, dialect) : Reader::from_text(text, dialect, buffer_size);
  reader.use_simd(simd);
  Run run;
  Record record;
  csv::RecordView view;
  const auto next = [&]() -> tl::expected<bool, csv::Error> {
    switch (way) {
      case Way::kRead: return reader.read_record(record);
      case Way::kView: {
        auto got = reader.read_view(record, view);
        if (got && *got) {
          Record copy;
          for (size_t i = 0; i < view.size(); ++i) copy.push_field(view.field(i), view.quoted(i));
          copy.set_line(view.line());
          record = copy;
        }
        return got;
      }
      case Way::kSkip:
      case Way::kBulk: {
        auto got = reader.skip_record(record);
        if (got && *got) {
          const uint64_t line = record.line();
          record.clear();
          record.set_line(line);
        }
        return got;
      }
    }
    return false;
  };
  // Every record and every resumable error consumes at least one byte of the text.
  const size_t limit = text.size() + 2;
  for (;;) {
    if (run.steps.size() > limit) {
      scree_fuzz::fail("the reader makes no progress",
                       fmt::format("{} results from {} bytes:\n{}", run.steps.size(), text.size(), render(run)));
    }
    if (way == Way::kBulk) {
      // Plain records in bulk stand for as many steps as they are, each known by its count only:
      // they are compared by their number and where the reader ends.
      const uint64_t before = reader.position();
      if (const size_t plain = reader.skip_plain_records(3, before + 100); plain != 0) {
        for (size_t i = 0; i < plain; ++i) run.steps.push_back(Step{Step::What::kRecord, {}, {}, false, 0});
        run.steps.back().position = reader.position();
        continue;
      }
    }
    auto got = next();
    if (!got) {
      // A faulty record is left in `record` for diagnostics; it is compared too.
      run.steps.push_back(Step{Step::What::kError, got.error().resumable() ? record : Record{}, got.error().message(),
                               got.error().resumable(), reader.position()});
      if (got.error().message().empty()) scree_fuzz::fail("an error without a message", render(run));
      if (got.error().resumable()) continue;
      break;
    }
    if (!*got) {
      run.steps.push_back(Step{Step::What::kEnd, {}, {}, false, reader.position()});
      break;
    }
    run.steps.push_back(Step{Step::What::kRecord, record, {}, false, reader.position()});
  }
  run.header = reader.header();
  return run;
}

// The steps of a read as another way of taking the records reports them: a skipped record by its
// line alone; in bulk, a record taken in a bulk call (known from `got`, the bulk run's own steps:
// position 0 but for the bulk's last) by nothing but its place.
std::vector<Step> as_taken(std::vector<Step> steps, Way way, const std::vector<Step>& got) {
  if (way == Way::kRead || way == Way::kView) return steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    Step& step = steps[i];
    if (step.what != Step::What::kRecord) continue;
    const uint64_t line = step.record.line();
    step.record.clear();
    step.record.set_line(line);
    // A record of a bulk call: its line is not known, its position only for the bulk's last.
    if (way == Way::kBulk && i < got.size() && got[i].what == Step::What::kRecord && got[i].record.line() == 0) {
      step.record.set_line(0);
      if (got[i].position == 0) step.position = 0;
    }
  }
  return steps;
}

// A strict UTF-8 decoder, independent of the reader's: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void check_records(const Run& run, const Dialect& dialect) {
  uint64_t last_line = 0;
  // The field count every record must have: the header's, else the first record's, delivered
  // or not.
  std::optional<size_t> width;
  if (dialect.has_header && !run.header.empty()) width = run.header.size();
  for (const Step& step : run.steps) {
    if (!width && step.what == Step::What::kError && step.resumable) width = step.record.size();
    if (step.what != Step::What::kRecord) continue;
    const Record& record = step.record;
    if (record.line() < last_line || record.line() == 0) {
      scree_fuzz::fail("record lines go backwards", render(run));
    }
    last_line = record.line();
    if (record.empty()) scree_fuzz::fail("a record without fields", render(run));
    for (size_t i = 0; i < record.size(); ++i) {
      if (!valid_utf8(record.field(i))) scree_fuzz::fail("a delivered field is not UTF-8", render(run));
    }
    if (!width) width = record.size();
    if (!dialect.flexible && record.size() != *width) {
      scree_fuzz::fail("a record of another field count was delivered", render(run));
    }
  }
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Header and records written back with every field quoted, in the same dialect.
void check_round_trip(const Run& run, const Dialect& dialect) {
  // Writing back needs a quote character that nothing else claims, and doubled quotes.
  if (!dialect.double_quote || dialect.delimiter == Dialect::quote || is_line_end(dialect.delimiter)) return;
  if (dialect.escape && (*dialect.escape == Dialect::quote || is_line_end(*dialect.escape))) return;
  if (dialect.comment && *dialect.comment == Dialect::quote) return;

  std::vector<const Record*> records;
  if (dialect.has_header && !run.header.empty()) records.push_back(&run.header);
  for (const Step& step : run.steps) {
    if (step.what == Step::What::kRecord) records.push_back(&step.record);
  }
  if (records.empty()) return;
  // The header may have been delivered with invalid UTF-8 (reported once, still the header).
  for (const Record* record : records) {
    for (size_t i = 0; i < record->size(); ++i) {
      if (!valid_utf8(record->field(i))) return;
    }
  }

  std::string text;
  for (const Record* record : records) {
    for (size_t i = 0; i < record->size(); ++i) {
      if (i > 0) text += dialect.delimiter;
      text += Dialect::quote;
      for (char c : record->field(i)) {
        if (c == Dialect::quote) text += Dialect::quote;
        if (dialect.escape && c == *dialect.escape) text += c;
        text += c;
      }
      text += Dialect::quote;
    }
    text += '\n';
  }

  const Run again = read_all(text, dialect, Reader::kLoadBufferSize, csv::best_simd());
  std::vector<const Record*> reread;
  if (dialect.has_header && !again.header.empty()) reread.push_back(&again.header);
  for (const Step& step : again.steps) {
    if (step.what == Step::What::kRecord) reread.push_back(&step.record);
    if (step.what == Step::What::kError) {
      scree_fuzz::fail("records written back fail to read",
                       fmt::format("written: {}\nread:\n{}", support::quote(text), render(again)));
    }
  }
  bool same = reread.size() == records.size();
  for (size_t r = 0; same && r < records.size(); ++r) {
    same = reread[r]->size() == records[r]->size();
    for (size_t i = 0; same && i < records[r]->size(); ++i) {
      same = reread[r]->field(i) == records[r]->field(i) && reread[r]->quoted(i);
    }
  }
  if (!same) {
    scree_fuzz::fail(
        "records written back read differently",
        fmt::format("first read:\n{}written: {}\nread again:\n{}", render(run), support::quote(text), render(again)));
  }
}

// Any ASCII character, NUL included, as a loader configuration may name it.
char ascii(uint8_t b) { return static_cast<char>(b % 128); }

// The choice byte: bits 0-1 the family (validation, loader defaults, chosen characters); for
// chosen characters bit 2 an escape, bit 3 a comment, bit 4 doubled quotes, bit 5 equal field
// counts, bit 6 no header row.
Dialect pick_dialect(scree_fuzz::Input& input) {
  const uint8_t choice = input.byte();
  switch (choice % 4) {
    case 0: return Dialect::validation();
    case 1: return Dialect::from_settings(';', false, '\\', '#');
    default: {
      const char delimiter = ascii(input.byte());
      const char escape = ascii(input.byte());
      const char comment = ascii(input.byte());
      std::optional<char> escape_char;
      if (choice & 0x04) escape_char = escape;
      std::optional<char> comment_char;
      if (choice & 0x08) comment_char = comment;
      return Dialect::from_settings(delimiter, (choice & 0x10) != 0, escape_char, comment_char,
                                    /*flexible=*/(choice & 0x20) == 0, /*has_header=*/(choice & 0x40) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scree_fuzz::Input input(data, size);
  const Dialect dialect = pick_dialect(input);
  const uint8_t sizes = input.byte();
  const std::string_view text = input.rest();

  const Run reference = read_all(text, dialect, Reader::kLoadBufferSize, csv::best_simd());
  struct Variant {
    size_t buffer_size;
    Simd simd;
  };
  const Variant variants[] = {
      {1u + sizes % 8u, Simd::kScalar},
      {1u + sizes / 8u % 32u, csv::best_simd()},
      {Reader::kLoadBufferSize, Simd::kScalar},
  };
  for (const Variant& variant : variants) {
    const Run run = read_all(text, dialect, variant.buffer_size, variant.simd);
    if (run.steps != reference.steps || !(run.header == reference.header)) {
      scree_fuzz::fail("the buffer size or kernels change what is read",
                       fmt::format("text {}\nbuffer {} bytes, {} kernels:\n{}buffer {} bytes, {} kernels:\n{}",
                                   support::quote(text), Reader::kLoadBufferSize, csv::simd_name(csv::best_simd()),
                                   render(reference), variant.buffer_size, csv::simd_name(variant.simd), render(run)));
    }
  }
  // The records shown in place, skipped one by one, and skipped in bulk, with the text read
  // through the buffer and in place.
  for (const size_t buffer_size : {Reader::kLoadBufferSize, kInPlace}) {
    for (const Way way : {Way::kView, Way::kSkip, Way::kBulk}) {
      const Run run = read_all(text, dialect, buffer_size, csv::best_simd(), way);
      const std::vector<Step> expected = as_taken(reference.steps, way, run.steps);
      if (run.steps != expected || !(run.header == reference.header)) {
        scree_fuzz::fail("the way the records are taken changes what is read",
                         fmt::format("text {}\nread:\n{}{} ({}):\n{}", support::quote(text), render(reference),
                                     way == Way::kView   ? "view"
                                     : way == Way::kSkip ? "skip"
                                                         : "bulk",
                                     buffer_size == kInPlace ? "in place" : "buffered", render(run)));
      }
    }
  }
  check_records(reference, dialect);
  check_round_trip(reference, dialect);
  return 0;
}
