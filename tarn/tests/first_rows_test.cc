// What the validation pass reads of a file's first rows (the header row's verdict, the first
// field as the load reads it) and the pass over an open descriptor.
#include "tarn/src/validation/first_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tarn/config.h"
#include "tarn/validate.h"
#include "testing/temp_dir.h"

namespace tarn {
namespace {

using scree_testing::TempDir;
using scree_testing::write_file;
using ::testing::HasSubstr;

// An open descriptor of a file with `content`, its offset at the end (as a pass leaves it).
class OpenFile {
 public:
  // Every OpenFile made from one TempDir writes the same f.csv path. The descriptor is read-only
  // and its offset sits at the end, so a reader gets content only if it seeks to the start itself.
  OpenFile(const TempDir& dir, const std::string& content) : path_(dir.file("f.csv")) {
    write_file(path_, content);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(fd_, 0, SEEK_END);
  }
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

::csv::Dialect load_dialect(const config::CsvDataSource& d, bool header = true) {
  // The fifth argument is always true here. The last one says whether the first row is a header,
  // which the load then does not return as data.
  return ::csv::Dialect::from_settings(d.delimiter, d.double_quote, d.escape, d.comment, true, header);
}

// Each case writes a file and reads its first field with first_field. A dialect that does not fit
// the file is not an error but a different field: the ';' case over a comma file returns "42,x"
// whole.
TEST(FirstField, TheFirstFieldOfTheFirstDataRecordInTheGivenDialect) {
  // The three sources differ in delimiter and in the second setting, which the cases use as quote
  // doubling. With comma, "O""Brien" reads as O"Brien; with comma_no_doubling, only the backslash
  // escape yields the quote.
  const config::CsvDataSource comma{',', true, '\\', '#'};
  const config::CsvDataSource comma_no_doubling{',', false, '\\', '#'};
  const config::CsvDataSource semicolon{';', false, '\\', '#'};
  struct Case {
    const char* what;
    std::string content;
    config::CsvDataSource dialect;
    bool header;
    // nullopt when no data record exists: an empty file, a lone header row, or a header followed
    // only by comment lines.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"comma", "instance_id,metric_dt\n42,2024-01-31\n43,x\n", comma, true, "42"},
      {"';'", "instance_id;metric_dt\n42;2024-01-31\n", semicolon, true, "42"},
      {"';' reads a comma file as one field", "a,b\n42,x\n", semicolon, true, "42,x"},
      {"doubled quotes on", "a,b\n\"O\"\"Brien\",x\n", comma, true, "O\"Brien"},
      {"escape inside quotes", "a,b\n\"a\\\"b\",x\n", comma_no_doubling, true, "a\"b"},
      {"backslash outside quotes is text", "a,b\na\\b,x\n", comma, true, "a\\b"},
      {"comment line skipped", "a,b\n#7,x\n8,y\n", comma, true, "8"},
      {"empty lines skipped, CR LF ends", "a,b\r\n\r\n9,y\r\n", comma, true, "9"},
      {"empty first field", "a,b\n,y\n", comma, true, ""},
      {"no header row: the first row is data", "42,x\n43,y\n", comma, false, "42"},
      {"empty file", "", comma, true, std::nullopt},
      {"header only", "a,b\n", comma, true, std::nullopt},
      {"only comments after the header", "a,b\n#1,x\n", comma, true, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFile file(dir, c.content);
    // Each case gets a fresh descriptor with its offset at the end, so any text returned shows
    // first_field read from the file's start.
    const FirstField got = validation::first_field(file.fd(), load_dialect(c.dialect, c.header));
    // No case may return an error; the streamed chain is evaluated only when this expectation
    // fails.
    EXPECT_EQ(got.error, nullptr) << support::error_chain(*got.error);
    EXPECT_EQ(got.text, c.expected);
  }
  // An unclosed quote and a 0xff byte in the first data record must each give an error instead of
  // text.
  for (const char* broken : {"a,b\n\"42,x\n", "a,b\n4\xff,x\n"}) {
    OpenFile file(dir, broken);
    const FirstField got = validation::first_field(file.fd(), load_dialect(comma));
    EXPECT_NE(got.error, nullptr) << broken;
  }
}

// match_header compares the first row with the column names exactly, in order and
// case-sensitively. Any other row fails as a HeaderMismatch that quotes the path, including the
// data row of a file whose header was loaded on its own.
TEST(MatchHeader, TheFirstRowMustNameTheColumnsInOrder) {
  TupleDescription columns;
  for (const char* name : {"instance_id", "metric_dt", "metric_value"}) {
    // The expected header is these three names in this order.
    columns.columns.push_back(ColumnDescription{name, {}, true});
  }
  struct Case {
    std::string content;
    std::string fault;  // empty: passes
  };
  // Quoted names and a CR LF line end still match. A short, long, reordered or differently cased
  // row fails, and so does an empty file; an unreadable byte gives the read message, still as a
  // HeaderMismatch.
  const std::vector<Case> cases = {
      {"instance_id,metric_dt,metric_value\n1,2024-01-31 10:00:00,1.5\n", ""},
      {"instance_id,metric_dt,metric_value\n", ""},
      {"\"instance_id\",metric_dt,\"metric_value\"\r\n", ""},
      // A file whose header row was loaded on its own: its first row is data.
      {"1,2024-01-31 10:00:00,1.5\n2,2024-01-31 10:00:01,2.5\n",
       "does not name the configured columns in order: expected \"instance_id\", \"metric_dt\", \"metric_value\", "
       "found \"1\", \"2024-01-31 10:00:00\", \"1.5\""},
      {"metric_dt,instance_id,metric_value\n", "found \"metric_dt\", \"instance_id\", \"metric_value\""},
      {"instance_id,metric_dt\n", "found \"instance_id\", \"metric_dt\""},
      {"instance_id,metric_dt,metric_value,extra\n",
       "found \"instance_id\", \"metric_dt\", \"metric_value\", \"extra\""},
      {"Instance_id,metric_dt,metric_value\n", "found \"Instance_id\""},
      {"", "has no header row; expected \"instance_id\", \"metric_dt\", \"metric_value\""},
      {"instance_id,m\xff,metric_value\n", "Unable to read the header row of"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    OpenFile file(dir, c.content);
    const auto checked = validation::match_header(file.fd(), file.path(), columns);
    if (c.fault.empty()) {
      // On an unexpected failure, the message of whichever error alternative came back is shown.
      EXPECT_TRUE(checked) << std::visit([](const auto& e) { return e.message(); }, checked.error());
    } else {
      ASSERT_FALSE(checked);
      // Every failing case must be a HeaderMismatch, not another alternative of the error variant.
      const auto* mismatch = std::get_if<HeaderMismatch>(&checked.error());
      ASSERT_NE(mismatch, nullptr);
      EXPECT_THAT(mismatch->message(), HasSubstr(c.fault));
      EXPECT_THAT(mismatch->message(), HasSubstr("\"" + file.path() + "\""));
    }
  }
}

// Each test starts with fresh logging and a two-column config (instance_id integer, metric_dt
// timestamp), keyed on columns 0 and 1 with the digest on.
class ValidateDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting here and again in TearDown keeps one test's log state from reaching the next.
    support::log::reset_for_testing();
    support::log::install(false);
    auto config = config::parse_config(
        "general: {}\ntable:\n  name: t\n  fields:\n    instance_id: integer\n    metric_dt: timestamp\n"
        "output: {oid: 42}\ndata_source: {csv: {delimiter: \",\"}}\n");
    ASSERT_TRUE(config) << config.error().message();
    columns_ = config->table.fields;
    options_.key = KeyColumns{0, 1};
    options_.digest = true;
    // The load dialect comes from the parsed config, whose delimiter is a comma.
    options_.load_dialect = config::choose_csv_dialect(*config);
  }
  void TearDown() override { support::log::reset_for_testing(); }

  TupleDescription columns_;
  ValidationOptions options_;
  TempDir dir_{"vd"};
};

// The descriptor is read from its first byte and left open; the pass finds what the pass by
// path finds.
TEST_F(ValidateDescriptor, SameSummaryAsThePathFormAndTheDescriptorStaysOpen) {
  std::string content = "instance_id,metric_dt\n";
  // 500 rows at 10:MM:SS, with minutes i / 60 and seconds i % 60; row 499 is 10:08:19. So min and
  // max time differ while every row has instance 7.
  for (int i = 0; i < 500; ++i) content += fmt::format("7,2024-01-31 10:{:02}:{:02}\n", i / 60, i % 60);
  OpenFile file(dir_, content);
  // Both the single-threaded pass and the two-thread pass must match the pass by path.
  for (uint64_t threads : {0, 2}) {
    SCOPED_TRACE(threads);
    options_.threads = threads;
    ::lseek(file.fd(), 0, SEEK_END);
    auto by_fd = validate(file.fd(), file.path(), columns_, options_);
    auto by_path = validate(file.path(), columns_, options_);
    ASSERT_TRUE(by_fd);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_fd->records, 500u);
    EXPECT_EQ(by_fd->records, by_path->records);
    ASSERT_TRUE(by_fd->key);
    ASSERT_TRUE(by_path->key);
    EXPECT_EQ(by_fd->key->min_time, by_path->key->min_time);
    EXPECT_EQ(by_fd->key->max_time, by_path->key->max_time);
    EXPECT_EQ(by_fd->instance_text, by_path->instance_text);
    EXPECT_EQ(by_fd->content, by_path->content);
    // The content size counts the whole file, the header row included.
    EXPECT_EQ(by_fd->content->size, content.size());
    ASSERT_TRUE(by_fd->first_field);
    EXPECT_EQ(by_fd->first_field->text, std::optional<std::string>("7"));
  }
  // F_GETFD returns -1 only for a descriptor that is not open, so this shows validate left the
  // caller's descriptor open.
  EXPECT_NE(::fcntl(file.fd(), F_GETFD), -1) << "the caller's descriptor stays open";
}

// The header modes: a matching header, a wrong one, a file without one.
TEST_F(ValidateDescriptor, HeaderModes) {
  // Two data rows: every mode that reads them after a header row reports two records.
  const std::string rows = "7,2024-01-31 10:00:00\n7,2024-01-31 10:00:01\n";
  using config::HeaderMode;
  struct Case {
    const char* what;
    std::string content;
    HeaderMode mode;
    std::optional<uint64_t> records;  // none: refused whole
    std::string refusal;
    // The first field as the load reads it; refused cases leave it empty and unused.
    std::optional<std::string> first_field;
  };
  // kSkip drops the first row whatever it holds, so a wrong header passes and a headerless file
  // loses one data row. kMatch refuses the whole file for a wrong or missing header, and kNone
  // counts every row.
  const std::vector<Case> cases = {
      {"matching header, match", "instance_id,metric_dt\n" + rows, HeaderMode::kMatch, 2, "", "7"},
      {"matching header, skip", "instance_id,metric_dt\n" + rows, HeaderMode::kSkip, 2, "", "7"},
      {"wrong header, match", "id,dt\n" + rows, HeaderMode::kMatch, std::nullopt,
       "does not name the configured columns in order: expected \"instance_id\", \"metric_dt\", found \"id\", \"dt\"",
       ""},
      {"wrong header, skip", "id,dt\n" + rows, HeaderMode::kSkip, 2, "", "7"},
      {"no header, match: refused whole", rows, HeaderMode::kMatch, std::nullopt,
       "expected \"instance_id\", \"metric_dt\", found \"7\", \"2024-01-31 10:00:00\"", ""},
      {"no header, skip: the first row lost", rows, HeaderMode::kSkip, 1, "", "7"},
      {"no header, none: every row", rows, HeaderMode::kNone, 2, "", "7"},
      {"empty file, match", "", HeaderMode::kMatch, std::nullopt, "has no header row", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFile file(dir_, c.content);
    options_.header = c.mode;
    auto got = validate(file.fd(), file.path(), columns_, options_);
    // A refused file returns no summary, only a HeaderMismatch whose message must hold the
    // expected text.
    if (!c.records) {
      ASSERT_FALSE(got);
      const auto* refused = std::get_if<HeaderMismatch>(&got.error());
      ASSERT_NE(refused, nullptr);
      EXPECT_THAT(refused->message(), HasSubstr(c.refusal));
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->records, *c.records);
    // The summary reports the header mode it ran under.
    EXPECT_EQ(got->header, c.mode);
    ASSERT_TRUE(got->first_field);
    EXPECT_EQ(got->first_field->text, c.first_field);
  }
}

// A read of the descriptor that fails (here a descriptor open for writing only: EBADF, as EIO
// would from a failing disk) is no verdict on the file: the pass ends with the reader's error,
// whichever of its parts met the failure, never with faults or a refused header.
TEST_F(ValidateDescriptor, AFailedReadIsTheReadersErrorNotAFault) {
  const std::string path = dir_.file("unreadable.csv");
  write_file(path, "instance_id,metric_dt\n7,2024-01-31 10:00:00\n");
  // Opened write-only, so every read of this descriptor fails with EBADF.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  using config::HeaderMode;
  // In all six combinations of mode and thread count, the result must be a csv::Error of kind
  // kRead carrying EBADF.
  for (const HeaderMode mode : {HeaderMode::kMatch, HeaderMode::kSkip, HeaderMode::kNone}) {
    for (const uint64_t threads : {0, 2}) {
      SCOPED_TRACE(fmt::format("header mode {}, {} threads", static_cast<int>(mode), threads));
      options_.header = mode;
      options_.threads = threads;
      auto got = validate(fd, path, columns_, options_);
      ASSERT_FALSE(got);
      const auto* read = std::get_if<::csv::Error>(&got.error());
      ASSERT_NE(read, nullptr) << std::visit([](const auto& e) { return e.message(); }, got.error());
      EXPECT_EQ(read->kind(), ::csv::Error::Kind::kRead);
      EXPECT_EQ(read->os_code(), EBADF);
    }
  }
  ::close(fd);
}

// A huge bad field costs a few hundred bytes of log: each record quotes at most 256 bytes of a
// value, then its length.
TEST_F(ValidateDescriptor, AHugeBadFieldIsQuotedCutShort) {
  // 4 << 20 is 4194304 nines in one field. The first huge field has an x appended, so the log
  // gives its length as 4194305 bytes; the second is digits only and is given as 4194304 bytes.
  const std::string huge(4 << 20, '9');
  OpenFile file(dir_, "instance_id,metric_dt\n7,2024-01-31 10:00:00\n" + huge + "x,2024-01-31 10:00:01\n" + huge +
                          ",2024-01-31 10:00:02\n");
  ::testing::internal::CaptureStderr();
  auto got = validate(file.fd(), file.path(), columns_, options_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  // 200 nines in the log show that the start of the value is quoted.
  EXPECT_THAT(log, HasSubstr(std::string(200, '9')));
  EXPECT_THAT(log, HasSubstr(fmt::format("\u2026 ({} bytes)", huge.size() + 1)));  // the parse fault
  EXPECT_THAT(log, HasSubstr(fmt::format("\u2026 ({} bytes)", huge.size())));      // the second instance
  // Both cut quotes together stay under 4096 bytes of log, though the file holds over 8 MiB of
  // those fields.
  EXPECT_LT(log.size(), 4096u) << log.substr(0, 2000);
}

}  // namespace
}  // namespace tarn
