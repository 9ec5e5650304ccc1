#include "csv/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/quote.h"
#include "testing/counting_new/counting_new.h"
#include "testing/temp_dir.h"

namespace csv {
namespace {

// Buffer sizes that put record, quote, escape and CR LF boundaries everywhere, the real one, and
// the text read in place.
// The buffer size that stands for a reader of the text in place (Reader::in_place).
constexpr size_t kInPlace = 0;
constexpr size_t kBufferSizes[] = {1, 2, 3, 7, Reader::kLoadBufferSize, kInPlace};

std::vector<Simd> supported_simds() {
  std::vector<Simd> out;
  for (Simd s : {Simd::kScalar, Simd::kSse2, Simd::kAvx2}) {
    if (simd_supported(s)) out.push_back(s);
  }
  return out;
}

// Comma, doubled quotes, no header, any field count: the bare cutting rules.
Dialect plain() {
  Dialect d;
  d.has_header = false;
  d.flexible = true;
  return d;
}
// The loader's defaults: semicolon, no doubled quotes, backslash escape, '#' comments.
Dialect load_defaults(bool has_header = false) {
  return Dialect::from_settings(';', false, '\\', '#', true, has_header);
}

// Expected fields: u("x") unquoted, q("x") quoted.
struct Field {
  std::string text;
  bool quoted;
};
Field u(std::string text) { return {std::move(text), false}; }
Field q(std::string text) { return {std::move(text), true}; }

std::string render(const std::string& what, uint64_t line, const std::vector<Field>& fields) {
  std::string text = fmt::format("{} line {}: [", what, line);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += fields[i].quoted ? 'q' : 'u';
    text += support::quote(fields[i].text);
  }
  return text + "]";
}
std::string render(const std::string& what, RecordView record) {
  std::vector<Field> fields;
  for (size_t i = 0; i < record.size(); ++i) fields.push_back({std::string(record.field(i)), record.quoted(i)});
  return render(what, record.line(), fields);
}

// One step of what a reader delivers: the header, a record or an error.
std::string header(uint64_t line, std::vector<Field> fields) { return render("header", line, fields); }
std::string rec(uint64_t line, std::vector<Field> fields) { return render("record", line, fields); }
std::string err(const std::string& message) { return "error: " + message; }

// The three ways to take records from a reader: copied (read_record), shown where they lie
// (read_view), or only checked (skip_record, whose steps name the record's line alone).
enum class Mode { kRead, kView, kSkip };
const Mode kModes[] = {Mode::kRead, Mode::kView, Mode::kSkip};
const char* mode_name(Mode mode) { return mode == Mode::kRead ? "read" : mode == Mode::kView ? "view" : "skip"; }

// A read transcript's steps as skip_record reports them: a record by its line alone.
std::vector<std::string> as_skipped(std::vector<std::string> steps) {
  for (std::string& step : steps) {
    if (step.rfind("record line ", 0) == 0) {
      const size_t fields = step.find(": [");
      step.erase(fields, step.rfind(']') + 1 - fields);
    }
  }
  return steps;
}

// Everything a reader delivers until the end of the input or an error that ends reading, which
// must then be returned again by the next call. With `positions`, each record's step also names
// the reader's position() after it.
std::vector<std::string> transcript(Reader& reader, Mode mode = Mode::kRead, bool positions = false) {
  std::vector<std::string> steps;
  if (reader.dialect().has_header) {
    auto got = reader.read_header();
    if (!got) {
      steps.push_back(err(got.error().message()));
      if (!got.error().resumable()) {
        Record ignored;
        auto again = reader.read_record(ignored);
        EXPECT_FALSE(again.has_value()) << "an input failure must end reading";
        if (!again) {
          EXPECT_EQ(again.error().message(), got.error().message());
        }
        return steps;
      }
    } else if (*got) {
      steps.push_back(render("header", reader.header()));
    }
  }
  Record record;
  RecordView view;
  const auto next = [&] {
    switch (mode) {
      case Mode::kRead: {
        auto got = reader.read_record(record);
        view = record;
        return got;
      }
      case Mode::kView: return reader.read_view(record, view);
      case Mode::kSkip: return reader.skip_record(record);
    }
    return tl::expected<bool, Error>(false);
  };
  for (int guard = 0; guard < 100000; ++guard) {
    auto got = next();
    if (!got) {
      steps.push_back(err(got.error().message()));
      if (got.error().resumable()) continue;
      auto again = next();
      EXPECT_FALSE(again.has_value()) << "an input failure must end reading";
      if (!again) {
        EXPECT_EQ(again.error().message(), got.error().message());
      }
      break;
    }
    if (!*got) {
      auto again = next();
      EXPECT_TRUE(again.has_value() && !*again) << "the end must stay the end";
      break;
    }
    std::string step = mode == Mode::kSkip ? fmt::format("record line {}", record.line()) : render("record", view);
    if (positions) step += fmt::format(" @{}", reader.position());
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string joined(const std::vector<std::string>& steps) {
  std::string text;
  for (const auto& s : steps) text += s + "\n";
  return text;
}

struct Case {
  const char* name;
  std::string input;
  Dialect dialect;
  std::vector<std::string> expected;
};

// `text` followed by the slack that a reader reading it in place may scan, filled with bytes that
// would change what it reads if they were taken for data.
std::string with_slack(const std::string& text) {
  std::string padded = text;
  for (size_t i = 0; i < Reader::kScanSlack; ++i) padded += "\",\n\xFF"[i % 4];
  return padded;
}

// A reader of `text` (which, for kInPlace, must be followed by its slack).
Reader reader_of(std::string_view text, const Dialect& dialect, size_t buffer_size) {
  return buffer_size == kInPlace ? Reader::in_place(text, dialect) : Reader::from_text(text, dialect, buffer_size);
}

// Runs every case at every buffer size and in place, with every kernel the processor has, in
// every mode.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string padded = with_slack(c.input);
    const std::string_view input(padded.data(), c.input.size());
    for (Simd simd : supported_simds()) {
      for (size_t size : kBufferSizes) {
        for (Mode mode : kModes) {
          SCOPED_TRACE(fmt::format("{} ({}, buffer {}, {})", c.name, simd_name(simd), size, mode_name(mode)));
          Reader reader = reader_of(input, c.dialect, size);
          reader.use_simd(simd);
          EXPECT_EQ(joined(transcript(reader, mode)),
                    joined(mode == Mode::kSkip ? as_skipped(c.expected) : c.expected));
        }
      }
    }
  }
}

TEST(ReaderCut, RecordEndsAndEmptyLines) {
  run_cases({
      {"LF", "a,b\nc,d\n", plain(), {rec(1, {u("a"), u("b")}), rec(2, {u("c"), u("d")})}},
      {"no final line end", "a,b\nc,d", plain(), {rec(1, {u("a"), u("b")}), rec(2, {u("c"), u("d")})}},
      {"CR LF", "a,b\r\nc,d\r\n", plain(), {rec(1, {u("a"), u("b")}), rec(2, {u("c"), u("d")})}},
      {"CR only", "a,b\rc,d\r", plain(), {rec(1, {u("a"), u("b")}), rec(2, {u("c"), u("d")})}},
      {"empty lines of every kind",
       "\n\na\r\n\r\nb\r\rc\n\n",
       plain(),
       {rec(3, {u("a")}), rec(5, {u("b")}), rec(7, {u("c")})}},
      {"LF CR is two line ends", "a\n\rb", plain(), {rec(1, {u("a")}), rec(3, {u("b")})}},
      {"empty input", "", plain(), {}},
      {"only line ends", "\r\n\n\r", plain(), {}},
      {"blank is not empty", " \n", plain(), {rec(1, {u(" ")})}},
      {"empty fields",
       ",\n,,\na,\n",
       plain(),
       {rec(1, {u(""), u("")}), rec(2, {u(""), u(""), u("")}), rec(3, {u("a"), u("")})}},
      {"delimiter at the very end", "a,", plain(), {rec(1, {u("a"), u("")})}},
      {"no trimming", " a , b ", plain(), {rec(1, {u(" a "), u(" b ")})}},
      {"NUL bytes are text",
       std::string("a\0b,\0\n", 6),
       plain(),
       {rec(1, {u(std::string("a\0b", 3)), u(std::string("\0", 1))})}},
      {"other delimiter", "a;b,c\n", load_defaults(), {rec(1, {u("a"), u("b,c")})}},
      {"tab delimiter", "a\tb\n", Dialect::from_settings('\t', true, {}, {}, true, false), {rec(1, {u("a"), u("b")})}},
      // Inside a record a CR that is the delimiter ends a field, not the record.
      {"CR delimiter",
       "a\rb\nc\rd\n",
       Dialect::from_settings('\r', true, {}, {}, true, false),
       {rec(1, {u("a"), u("b")}), rec(2, {u("c"), u("d")})}},
  });
}

TEST(ReaderCut, Quoting) {
  run_cases({
      {"quoted delimiter", "\"a,b\",c\n", plain(), {rec(1, {q("a,b"), u("c")})}},
      {"empty quoted field is no empty line", "\"\"\n\"\",a\n", plain(), {rec(1, {q("")}), rec(2, {q(""), u("a")})}},
      {"doubled quote", "\"a\"\"b\",\"\"\"\"\n", plain(), {rec(1, {q("a\"b"), q("\"")})}},
      {"line ends inside quotes count as lines",
       "\"x\ny\",z\n\"1\r\n2\r3\"\nw\n",
       plain(),
       {rec(1, {q("x\ny"), u("z")}), rec(3, {q("1\r\n2\r3")}), rec(6, {u("w")})}},
      {"quote inside an unquoted field is text", "a\"b,c\"\n", plain(), {rec(1, {u("a\"b"), u("c\"")})}},
      {"text after the closing quote is kept",
       "\"ab\"cd,\"x\" ,\"y\"\"\"z\n",
       plain(),
       {rec(1, {q("abcd"), q("x "), q("y\"z")})}},
      {"quote after the closing quote is text", "\"a\"b\"c\",d\n", plain(), {rec(1, {q("ab\"c\""), u("d")})}},
      {"closing quote at the very end", "a,\"b\"", plain(), {rec(1, {u("a"), q("b")})}},
      {"doubled quote with double_quote off", "\"a\"\"b\"\n", load_defaults(), {rec(1, {q("a\"b\"")})}},
      {"unterminated quote",
       "a,b\nc,\"d\ne,f\n",
       plain(),
       {rec(1, {u("a"), u("b")}), err("Quoted field 2 of the record on line 2 is not closed at the end of the input")}},
      {"unterminated after a doubled quote",
       "\"a\"\"",
       plain(),
       {err("Quoted field 1 of the record on line 1 is not closed at the end of the input")}},
      {"lone quote",
       "\"",
       plain(),
       {err("Quoted field 1 of the record on line 1 is not closed at the end of the input")}},
  });
}

TEST(ReaderCut, EscapeCharacter) {
  run_cases({
      {"escaped quote", "\"a\\\"b\"\n", load_defaults(), {rec(1, {q("a\"b")})}},
      {"escaped escape and delimiter", "\"a\\\\b\\;c\";d\n", load_defaults(), {rec(1, {q("a\\b;c"), u("d")})}},
      {"escape outside quotes is text", "a\\b;\\\"c\n", load_defaults(), {rec(1, {u("a\\b"), u("\\\"c")})}},
      {"escaped line end is text and a line",
       "\"a\\\r\nb\";c\nd\n",
       load_defaults(),
       {rec(1, {q("a\r\nb"), u("c")}), rec(3, {u("d")})}},
      {"escape in the text after the closing quote is text",
       "\"a\"\\\"b;c\n",
       load_defaults(),
       {rec(1, {q("a\\\"b"), u("c")})}},
      {"escape at the end of the input",
       "\"a\\",
       load_defaults(),
       {err("Quoted field 1 of the record on line 1 is not closed at the end of the input")}},
      {"the quote wins over an escape equal to it",
       "\"a\"\"b\"\n",
       Dialect::from_settings(',', false, '"', {}, true, false),
       {rec(1, {q("a\"b\"")})}},
  });
}

TEST(ReaderCut, CommentsAndByteOrderMark) {
  run_cases({
      {"comment lines are skipped",
       "#x;y\na;b\n#c\r\n#\nd\n",
       load_defaults(),
       {rec(2, {u("a"), u("b")}), rec(5, {u("d")})}},
      {"comment only at the start of a record",
       "a;#b\n #c\n",
       load_defaults(),
       {rec(1, {u("a"), u("#b")}), rec(2, {u(" #c")})}},
      {"a comment opens no quotes", "#\"\na\n", load_defaults(), {rec(2, {u("a")})}},
      {"comment at the end of the input", "a\n#x", load_defaults(), {rec(1, {u("a")})}},
      {"comment inside a quoted field is text", "\"a\n#b\"\n", load_defaults(), {rec(1, {q("a\n#b")})}},
      {"no comment character: a record", "#x,y\n", plain(), {rec(1, {u("#x"), u("y")})}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\n",
       plain(),
       {rec(1, {u("a"), u("b")})}},
      {"byte-order mark alone", "\xEF\xBB\xBF", plain(), {}},
      {"byte-order mark before a comment", "\xEF\xBB\xBF#c\na\n", load_defaults(), {rec(2, {u("a")})}},
      {"byte-order mark before a quote", "\xEF\xBB\xBF\"a\"\n", plain(), {rec(1, {q("a")})}},
      {"byte-order mark later is text",
       "a\n\xEF\xBB\xBF"
       "b\n",
       plain(),
       {rec(1, {u("a")}), rec(2, {u("\xEF\xBB\xBF"
                                    "b")})}},
      {"half a byte-order mark",
       "\xEF\xBB"
       "a\n",
       plain(),
       {err("Invalid UTF-8 in field 1 of the record on line 1")}},
  });
}

TEST(ReaderChecks, FieldCountsAndHeader) {
  Dialect no_header = Dialect::validation();
  no_header.has_header = false;
  run_cases({
      {"header and equal counts",
       "h1,h2\n1,2\n3,4\n",
       Dialect::validation(),
       {header(1, {u("h1"), u("h2")}), rec(2, {u("1"), u("2")}), rec(3, {u("3"), u("4")})}},
      {"unequal counts are skipped one by one",
       "h1,h2\n1,2\n3\n4,5,6\n\"7\",8\n",
       Dialect::validation(),
       {header(1, {u("h1"), u("h2")}), rec(2, {u("1"), u("2")}),
        err("Record on line 3 has 1 fields, but the first record has 2"),
        err("Record on line 4 has 3 fields, but the first record has 2"), rec(5, {q("7"), u("8")})}},
      {"the first data record sets the count without header",
       "1,2\n3\n",
       no_header,
       {rec(1, {u("1"), u("2")}), err("Record on line 2 has 1 fields, but the first record has 2")}},
      {"a semicolon file is one field per record",
       "a;b\n1;2\n",
       Dialect::validation(),
       {header(1, {u("a;b")}), rec(2, {u("1;2")})}},
      {"a comment line is a record without comment character",
       "a,b\n#x\n",
       Dialect::validation(),
       {header(1, {u("a"), u("b")}), err("Record on line 2 has 1 fields, but the first record has 2")}},
      {"header only", "h1,h2\r\n", Dialect::validation(), {header(1, {u("h1"), u("h2")})}},
      {"flexible load dialect skips the header",
       "h\n1;2;3\n4\n",
       load_defaults(true),
       {header(1, {u("h")}), rec(2, {u("1"), u("2"), u("3")}), rec(3, {u("4")})}},
      {"empty input has no header", "", Dialect::validation(), {}},
  });
}

TEST(ReaderChecks, Utf8) {
  run_cases({
      {"valid multibyte text",
       "\xC3\xA9t\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x98\x80\n",
       plain(),
       {rec(1, {u("\xC3\xA9t\xC3\xA9"), u("\xE2\x82\xAC"), u("\xF0\x9F\x98\x80")})}},
      {"invalid field in the middle of the file",
       "a,b\nc,d\xC3(\n\"\xFF\",x\ne,\xC3\xA9\n",
       plain(),
       {rec(1, {u("a"), u("b")}), err("Invalid UTF-8 in field 2 of the record on line 2"),
        err("Invalid UTF-8 in field 1 of the record on line 3"), rec(4, {u("e"), u("\xC3\xA9")})}},
      {"a sequence cut by a delimiter",
       "\xC3,\xA9\n",
       plain(),
       {err("Invalid UTF-8 in field 1 of the record on line 1")}},
      {"invalid header",
       "\xFF\na\n",
       Dialect::validation(),
       {err("Invalid UTF-8 in field 1 of the record on line 1"), rec(2, {u("a")})}},
  });
}

// A short random text made of the characters that matter to the reader.
std::string random_input(std::mt19937& rng) {
  static const std::string pieces[] = {"a", "bc", ",", ";", "\"", "\"\"", "\r", "\n", "\r\n", "\\", "#", "\xC3\xA9",
                                       "\xC3", "\xEF\xBB\xBF",
                                       // records longer than one 64-byte scan
                                       "a-field-of-seventy-bytes-that-takes-the-plain-path-across-two-scans..."};
  std::string input;
  for (size_t len = rng() % 16; len > 0; --len) input += pieces[rng() % std::size(pieces)];
  return input;
}

// Random texts: whatever the buffer size, the kernels and the way the records are taken (copied,
// shown in place, only checked), a reader must deliver exactly what the plain kernels deliver
// with the whole text in one buffer, and stand at the same position after each record.
TEST(ReaderCut, BufferSizesAndKernelsAgreeOnRandomTexts) {
  const Dialect dialects[] = {plain(), load_defaults(true), Dialect::validation()};
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    const std::string text = random_input(rng);
    const std::string padded = with_slack(text);
    const std::string_view input(padded.data(), text.size());
    for (const Dialect& dialect : dialects) {
      Reader whole = Reader::from_text(input, dialect, Reader::kLoadBufferSize);
      whole.use_simd(Simd::kScalar);
      const std::vector<std::string> expected = transcript(whole, Mode::kRead, true);
      for (Simd simd : supported_simds()) {
        for (size_t size : kBufferSizes) {
          for (Mode mode : kModes) {
            Reader reader = reader_of(input, dialect, size);
            reader.use_simd(simd);
            ASSERT_EQ(joined(transcript(reader, mode, true)),
                      joined(mode == Mode::kSkip ? as_skipped(expected) : expected))
                << support::quote(input) << " " << simd_name(simd) << " buffer " << size << " " << mode_name(mode);
          }
        }
      }
    }
  }
}

// What a pass over the whole input found: records, the errors in order, and where it ended.
// Every position the reader stands at after a step is recorded in `positions`; with `stops`, a
// bulk call must leave the reader at one of them (where a record ended, as ranges of the input
// begin and end there).
std::string tally(Reader& reader, size_t bulk, uint64_t position_step, std::vector<uint64_t>* positions,
                  const std::vector<uint64_t>* stops = nullptr) {
  size_t records = 0;
  std::string errors;
  Record record;
  for (int guard = 0; guard < 100000; ++guard) {
    if (bulk != 0) {
      const size_t plain = reader.skip_plain_records(bulk, reader.position() + position_step);
      EXPECT_LE(plain, bulk);
      records += plain;
      if (plain != 0) {
        if (stops != nullptr) {
          EXPECT_NE(std::find(stops->begin(), stops->end(), reader.position()), stops->end())
              << "a bulk call stopped at " << reader.position() << ", where no record ends";
        }
        continue;
      }
    }
    auto got = reader.skip_record(record);
    if (positions != nullptr) positions->push_back(reader.position());
    if (!got) {
      errors += got.error().message() + "\n";
      if (!got.error().resumable()) break;
      continue;
    }
    if (!*got) break;
    ++records;
  }
  return fmt::format("{} records, ended at {}\n{}", records, reader.position(), errors);
}

// Plain records taken in bulk (skip_plain_records, with skip_record for the rest) count the same
// records with the same faults, and end at the same place, as a record at a time; and a bulk
// pass stops at its record and position limits.
TEST(ReaderCut, PlainRecordsInBulk) {
  const Dialect dialects[] = {plain(), load_defaults(true), Dialect::validation()};
  std::mt19937 rng(11);
  for (int n = 0; n < 2000; ++n) {
    const std::string input = random_input(rng) + random_input(rng);
    for (const Dialect& dialect : dialects) {
      Reader one_by_one = Reader::from_text(input, dialect);
      std::vector<uint64_t> stops;
      const std::string expected = tally(one_by_one, 0, 0, &stops);
      for (size_t size : {size_t{7}, Reader::kLoadBufferSize}) {
        for (size_t bulk : {1, 3, 1000}) {
          for (uint64_t step : {1, 80, 100000}) {
            Reader reader = Reader::from_text(input, dialect, size);
            ASSERT_EQ(tally(reader, bulk, step, nullptr, &stops), expected)
                << support::quote(input) << " buffer " << size << " bulk " << bulk << " step " << step;
          }
        }
      }
    }
  }
  // The limits, on a text of plain records of 4 bytes each ("a,b" and its line end).
  std::string text;
  for (int i = 0; i < 100; ++i) text += "a,b\n";
  Reader reader = Reader::from_text(text, plain());
  EXPECT_EQ(reader.skip_plain_records(10, UINT64_MAX), 0u) << "nothing read yet: the buffer is empty";
  Record record;
  ASSERT_TRUE(reader.skip_record(record).value());
  EXPECT_EQ(reader.position(), 3u);
  EXPECT_EQ(reader.skip_plain_records(10, UINT64_MAX), 10u);
  EXPECT_EQ(reader.position(), 43u);
  // Records are passed while the position is below the limit: the one that crosses it counts.
  EXPECT_EQ(reader.skip_plain_records(1000, 50), 2u);
  EXPECT_EQ(reader.position(), 51u);
  EXPECT_EQ(reader.skip_plain_records(1000, 51), 0u);
  EXPECT_EQ(reader.skip_plain_records(1000, UINT64_MAX), 87u);
  EXPECT_EQ(reader.skip_plain_records(1000, UINT64_MAX), 0u);
  EXPECT_FALSE(reader.skip_record(record).value());

  // A bulk call that stops before a record it cannot take leaves the line ends before that
  // record alone: the reader stands where the last record ended, not between a CR and its LF.
  Reader crlf = Reader::from_text("a,b\r\nc,d\r\n\"e\",f\r\n", plain());
  ASSERT_TRUE(crlf.skip_record(record).value());
  EXPECT_EQ(crlf.skip_plain_records(10, UINT64_MAX), 1u);
  EXPECT_EQ(crlf.position(), 8u);
  EXPECT_EQ(crlf.current_line(), 2u);
  ASSERT_TRUE(crlf.skip_record(record).value());
  EXPECT_EQ(record.line(), 3u);
}

// The well-formed UTF-8 rules, at the edges of each range.
TEST(Utf8, ValidSequences) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\x7F", true},
      {"\xC2\x80", true},          // U+0080
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xEE\x80\x80", true},      // U+E000
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"12345678\xC3\xA9"
       "12345678",
       true},
      {"\x80", false},              // lone continuation
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // no such lead
      {"\xFF", false},
      {"\xC3", false},  // cut at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2(\xAC", false},  // not a continuation
      {"\xF0\x9F(\x80", false},
      {"1234567\xC3", false},  // cut right where the eight-byte step stops
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << support::quote(c.text);
}

// The vector kernels must agree with the plain loop wherever the hit lies, including the tail
// after the last whole vector and bytes with the high bit set.
TEST(Kernels, AgreeWithScalar) {
  const Kernels& scalar = kernels(Simd::kScalar);
  std::string text(100, 'x');
  const Needles needles{',', '\r', '\n', '"'};
  for (Simd simd : supported_simds()) {
    SCOPED_TRACE(simd_name(simd));
    const Kernels& k = kernels(simd);
    for (size_t len = 0; len <= 70; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string t(len, 'x');
        if (at < len) t[at] = "\",\r\n"[at % 4];
        const char* b = t.data();
        ASSERT_EQ(k.find(b, b + len, needles) - b, scalar.find(b, b + len, needles) - b) << len << " " << at;
        ASSERT_EQ(k.find(b, b + len, needles) - b, static_cast<ptrdiff_t>(at));
        if (at < len) t[at] = '\x80';
        ASSERT_EQ(k.is_ascii(t.data(), len), at == len) << len << " " << at;
      }
    }
    // The 64-byte masks: every bit position, for stops and for high bytes, alone and mixed.
    for (int round = 0; round < 200; ++round) {
      std::string block(64, 'x');
      uint64_t stops = 0, highs = 0;
      for (int i = 0; i < 64; ++i) {
        const int pick = (round * 131 + i * 7 + (round == 0 ? 0 : i * i)) % 11;
        if (pick < 4) {
          block[i] = "\",\r\n"[pick];
          stops |= uint64_t{1} << i;
        } else if (pick < 6) {
          block[i] = pick == 4 ? '\x80' : '\xFF';
          highs |= uint64_t{1} << i;
        }
      }
      uint64_t high = 0;
      ASSERT_EQ(k.stops64(block.data(), needles, &high), stops) << round;
      ASSERT_EQ(high, highs) << round;
      // The same block sorted for the plain-record path, with one byte made the delimiter ';'.
      block[round % 64] = ';';
      uint64_t delimiters = 0, line_ends = 0, special = 0;
      for (int i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        const char c = block[i];
        if (c == ';') delimiters |= bit;
        if (c == '\r' || c == '\n') line_ends |= bit;
        if (c == '"' || static_cast<unsigned char>(c) >= 0x80) special |= bit;
      }
      const Classes64 classes = k.classify64(block.data(), ';', '"');
      ASSERT_EQ(classes.delimiters, delimiters) << round;
      ASSERT_EQ(classes.line_ends, line_ends) << round;
      ASSERT_EQ(classes.special, special) << round;
    }
  }
}

// Real inputs: huge fields and records must cross many buffers intact.
TEST(ReaderLimits, LongFieldAndWideRecord) {
  std::string big;
  for (size_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += fmt::format("{}\"\n", i);
  std::string quoted_big;
  for (char c : big) {
    quoted_big += c;
    if (c == '"') quoted_big += '"';
  }
  std::string wide;
  std::vector<std::string> wide_fields;
  for (int i = 0; i < 10000; ++i) {
    wide_fields.push_back(fmt::format("f{}", i));
    wide += (i ? "," : "") + wide_fields.back();
  }
  const std::string input = "x,\"" + quoted_big + "\"\n" + wide + "\r\ny\n";
  const uint64_t big_lines = static_cast<uint64_t>(std::count(big.begin(), big.end(), '\n'));

  for (Simd simd : supported_simds()) {
    for (size_t size : {size_t{7}, Reader::kLoadBufferSize, Reader::kValidationBufferSize}) {
      SCOPED_TRACE(fmt::format("{} buffer {}", simd_name(simd), size));
      Reader reader = Reader::from_text(input, plain(), size);
      reader.use_simd(simd);
      Record r;
      ASSERT_TRUE(reader.read_record(r).value());
      ASSERT_EQ(r.size(), 2u);
      EXPECT_TRUE(r.field(1) == big) << "the long field differs";
      EXPECT_TRUE(r.quoted(1));
      ASSERT_TRUE(reader.read_record(r).value());
      EXPECT_EQ(r.line(), 1 + big_lines + 1);
      ASSERT_EQ(r.size(), wide_fields.size());
      for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r.field(i), wide_fields[i]);
      ASSERT_TRUE(reader.read_record(r).value());
      EXPECT_EQ(r.line(), 1 + big_lines + 2);
      EXPECT_FALSE(reader.read_record(r).value());
    }
  }
}

TEST(ReaderSources, FilesDescriptorsAndFailures) {
  scree_testing::TempDir dir("csvr");
  const std::string path = dir.file("in.csv");
  scree_testing::write_file(path, "h1,h2\n1,2\n");

  auto file = Reader::open(path, Dialect::validation());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(joined(transcript(*file)), joined({header(1, {u("h1"), u("h2")}), rec(2, {u("1"), u("2")})}));

  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    Reader from_fd = Reader::from_fd(fd, plain());
    EXPECT_EQ(joined(transcript(from_fd)), joined({rec(1, {u("h1"), u("h2")}), rec(2, {u("1"), u("2")})}));
  }
  EXPECT_EQ(::close(fd), 0) << "a reader must not close a descriptor it does not own";

  scree_testing::write_file(dir.file("empty.csv"), "");
  auto empty = Reader::open(dir.file("empty.csv"), Dialect::validation());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(joined(transcript(*empty)), "");
  EXPECT_TRUE(empty->header().empty());

  auto missing = Reader::open(dir.file("missing.csv"), Dialect::validation());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kOpen);
  EXPECT_FALSE(missing.error().resumable());
  EXPECT_EQ(missing.error().message(), "Cannot open CSV file " + support::quote(dir.file("missing.csv")) +
                                           ": No such file or directory (os error 2)");

  // A folder opens but cannot be read: the failure is reported, and again on every later call.
  auto folder = Reader::open(dir.path(), Dialect::validation());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(joined(transcript(*folder)),
            joined({err("Cannot read CSV input after line 1: Is a directory (os error 21)")}));
}

// The observer sees exactly the input's bytes, in order, whatever the buffer size, with a
// byte-order mark, a comment, a faulty record and a header only; the text's bytes are its.
TEST(ReaderSources, InputObserverSeesEveryByteInOrder) {
  struct Collect final : Reader::InputObserver {
    void consume(std::string_view bytes) override { seen.append(bytes); }
    std::string seen;
  };
  const std::string inputs[] = {
      "",
      "h\n",
      "\xEF\xBB\xBF"
      "a,b\n1,2\n",
      "a,b\n\"1\n2\",3\n4,5,6\n7,8",
  };
  for (const std::string& input : inputs) {
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, Reader::kLoadBufferSize}) {
      SCOPED_TRACE(input + " / " + std::to_string(size));
      Reader reader = Reader::from_text(input, Dialect::validation(), size);
      Collect collect;
      reader.observe_input(&collect);
      transcript(reader);
      EXPECT_EQ(collect.seen, input);
    }
  }
}

TEST(ReaderSources, Pipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "a,\"b\nc\"\r\nd,e\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  Reader reader = Reader::from_fd(fds[0], plain(), 3);
  EXPECT_EQ(joined(transcript(reader)), joined({rec(1, {u("a"), q("b\nc")}), rec(3, {u("d"), u("e")})}));
  ::close(fds[0]);
}

TEST(RecordStorage, RenderingAndCopies) {
  Record r;
  EXPECT_EQ(r.to_string(), "[]");
  r.push_field("a", false);
  r.push_field("b \"c\"\n", true);
  r.push_field("", false);
  r.set_line(7);
  EXPECT_EQ(r.to_string(), "[\"a\", \"b \\\"c\\\"\\n\", \"\"]");

  Record copy;
  copy.assign_from(r);
  EXPECT_EQ(copy, r);
  EXPECT_EQ(copy.line(), 7u);
  EXPECT_TRUE(copy.quoted(1));
  EXPECT_FALSE(copy.quoted(2));

  Record shorter;
  shorter.push_field("z", true);
  copy.assign_from(shorter);
  EXPECT_EQ(copy, shorter);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.field(0), "z");
}

// Once a record and a chunk slot have grown to the size of the records, reading and copying
// allocate nothing.
TEST(RecordStorage, SteadyStateReadingAllocatesNothing) {
  std::string input = "id,ts,value,text\n";
  for (int i = 0; i < 2000; ++i) {
    input += fmt::format("{:05},2024-01-31 10:{:02}:00,{:06}.5,\"text, number {}\"\n", i, i % 60, i * 3, i % 7);
  }
  for (Simd simd : supported_simds()) {
    Reader reader = Reader::from_text(input, Dialect::validation());
    reader.use_simd(simd);
    Record record, slot;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(reader.read_record(record).value());
      slot.assign_from(record);
    }
    const size_t before = scree_testing::allocations_so_far();
    size_t records = 0;
    for (;;) {
      auto got = reader.read_record(record);
      ASSERT_TRUE(got.has_value());
      if (!*got) break;
      slot.assign_from(record);
      ++records;
    }
    EXPECT_EQ(records, 1990u);
    EXPECT_EQ(scree_testing::allocations_so_far() - before, 0u) << simd_name(simd);
  }
}

}  // namespace
}  // namespace csv
