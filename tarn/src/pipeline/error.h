// Errors of the parallel load pipeline.
//
// The reading loop, the page-producing workers and the table writers each end with success or
// one `Error`. Such an error never crosses a thread as a value: the frame that finishes a load
// renders it at once into a `GenericError` (its error chain text) and gathers those in a
// `CombinedError`, so that the result of a load can name several failures and still outlive
// the threads and the records that caused them.
//
// Sources are held as shared, type-erased errors: a pipeline error may be caused by the CSV
// reader, the page code, the field parser, the large-object pool or the operating system, and
// only their messages and their own sources matter from here on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/error.h"

namespace tarn::pipeline::error {

// The field texts of a record as a message shows them (support::shown_value: a long field cut
// short), kept by the errors that show the record.
using RecordData = std::vector<std::string>;

// The diagnostic form of a record: its field texts in order, each in double quotes (quotes,
// backslashes and control characters escaped), in one bracketed list: ["42", "a \"b\""].
std::string display_record(const RecordData& data);

class Error : public support::ErrorBase {
 public:
  // error.cc keeps each kind's name and message in a table indexed by this enumeration, so a
  // kind is added in both places at the same position.
  enum class Kind {
    kLoadRawTuple,
    kTupleInsert,
    kTupleInsertRetry,
    kToastTupleInsert,
    kLobTupleInsert,
    kToastTupleInsertRetry,
    kChunkTupleInsert,
    kChunkTupleInsertRetry,
    kSpawnThread,
    kPassRawPage,
    kPassChunkBuffer,
    kDataDoesntFit,
    kWritePage,
    kCreateFile,
    kParseRow,
    kLobPageNumberOverflow,
    kOutOfFreeLobOids,
    kToastRequired,
    kPageInitialize,
    kSyncFile,
    kSegmentNotEmpty,
  };

  // The CSV reader failed on a record.
  static Error load_raw_tuple(support::ErrorPtr source) { return Error(Kind::kLoadRawTuple, std::move(source)); }
  // Writing a record's tuple into the page failed (first try / on a fresh page).
  static Error tuple_insert(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kTupleInsert, std::move(source), std::move(data));
  }
  static Error tuple_insert_retry(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kTupleInsertRetry, std::move(source), std::move(data));
  }
  // Writing a record's TOASTed tuple into the page failed (first try / on a fresh page).
  static Error toast_tuple_insert(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kToastTupleInsert, std::move(source), std::move(data));
  }
  static Error toast_tuple_insert_retry(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kToastTupleInsertRetry, std::move(source), std::move(data));
  }
  static Error lob_tuple_insert(support::ErrorPtr source) { return Error(Kind::kLobTupleInsert, std::move(source)); }
  // Writing a TOAST chunk tuple failed; the message never shows the chunk's bytes.
  static Error chunk_tuple_insert(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kChunkTupleInsert, std::move(source), std::move(data));
  }
  static Error chunk_tuple_insert_retry(support::ErrorPtr source, RecordData data) {
    return Error(Kind::kChunkTupleInsertRetry, std::move(source), std::move(data));
  }
  static Error spawn_thread(support::ErrorPtr source) { return Error(Kind::kSpawnThread, std::move(source)); }
  // A page could not be handed to its writer: the writer is gone.
  static Error pass_raw_page(support::ErrorPtr source) { return Error(Kind::kPassRawPage, std::move(source)); }
  // A chunk could not be handed to the workers: none is left.
  static Error pass_chunk_buffer(support::ErrorPtr source) { return Error(Kind::kPassChunkBuffer, std::move(source)); }
  static Error data_doesnt_fit(RecordData data) { return Error(Kind::kDataDoesntFit, nullptr, std::move(data)); }
  static Error write_page(support::ErrorPtr source, std::string path) {
    return Error(Kind::kWritePage, std::move(source), {}, std::move(path));
  }
  static Error create_file(support::ErrorPtr source, std::string path) {
    return Error(Kind::kCreateFile, std::move(source), {}, std::move(path));
  }
  // A record could not be turned into values; the source is a `LoadError`.
  static Error parse_row(support::ErrorPtr source) { return Error(Kind::kParseRow, std::move(source)); }
  static Error lob_page_number_overflow(support::ErrorPtr source) {
    return Error(Kind::kLobPageNumberOverflow, std::move(source));
  }
  static Error out_of_free_lob_oids(support::ErrorPtr source) {
    return Error(Kind::kOutOfFreeLobOids, std::move(source));
  }
  static Error toast_required() { return Error(Kind::kToastRequired, nullptr); }
  // The writer's checksum step refused a page; the source is the page error.
  static Error page_initialize(support::ErrorPtr source) { return Error(Kind::kPageInitialize, std::move(source)); }

  // A segment file (or the relation directory) could not be flushed to stable storage or closed.
  static Error sync_file(support::ErrorPtr source, std::string path) {
    return Error(Kind::kSyncFile, std::move(source), {}, std::move(path));
  }
  // A segment file about to be written already holds data; the source says what was found.
  static Error segment_not_empty(support::ErrorPtr source, std::string path) {
    return Error(Kind::kSegmentNotEmpty, std::move(source), {}, std::move(path));
  }

  Kind kind() const { return kind_; }
  // The record, for the variants that carry one; empty otherwise.
  const RecordData& data() const { return data_; }
  // The segment file, for kWritePage, kCreateFile, kSyncFile and kSegmentNotEmpty; empty
  // otherwise.
  const std::string& path() const { return path_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }

  // The variant's name with its fields, for diagnostics only:
  // CreateFile { path: "/x/42", source: ... }.
  std::string diagnostic() const;

 private:
  Error(Kind kind, support::ErrorPtr source, RecordData data = {}, std::string path = {})
      : kind_(kind), source_(std::move(source)), data_(std::move(data)), path_(std::move(path)) {}

  Kind kind_;
  support::ErrorPtr source_;
  RecordData data_;
  std::string path_;
};

// The error of turning one CSV record into values.
class LoadError : public support::ErrorBase {
 public:
  enum class Kind { kTupleLengthMismatch, kParseField };

  // `expected` is the record's field count, `detected` the table's column count.
  static LoadError tuple_length_mismatch(uint64_t expected, uint64_t detected) {
    return LoadError(Kind::kTupleLengthMismatch, nullptr, expected, detected, 0, std::nullopt);
  }
  // Field `column` (counting from 1) of the record on `line` did not parse; `source` is the
  // field parser's error.
  static LoadError parse_field(support::ErrorPtr source, uint64_t column, std::optional<uint64_t> line) {
    return LoadError(Kind::kParseField, std::move(source), 0, 0, column, line);
  }

  Kind kind() const { return kind_; }
  uint64_t expected() const { return expected_; }
  uint64_t detected() const { return detected_; }
  uint64_t column() const { return column_; }
  std::optional<uint64_t> line() const { return line_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }

 private:
  LoadError(Kind kind, support::ErrorPtr source, uint64_t expected, uint64_t detected, uint64_t column,
            std::optional<uint64_t> line)
      : kind_(kind),
        source_(std::move(source)),
        expected_(expected),
        detected_(detected),
        column_(column),
        line_(line) {}

  Kind kind_;
  support::ErrorPtr source_;
  uint64_t expected_;
  uint64_t detected_;
  uint64_t column_;
  std::optional<uint64_t> line_;
};

// A failure already rendered as text: it keeps an error's data and all its causes after the
// error itself (and whatever it pointed into) is gone. Has no source of its own, but keeps the
// operating-system error of the chain, so that a caller can still tell a full disk from bad data.
class GenericError : public support::ErrorBase {
 public:
  // The error chain text of `error`.
  explicit GenericError(const support::ErrorBase& error)
      : message_(support::error_chain(error)), os_code_(support::os_code_in_chain(error)) {}
  static GenericError from_text(std::string text) {
    GenericError error;
    error.message_ = std::move(text);
    return error;
  }

  std::string message() const override { return message_; }
  std::optional<int> os_code() const override { return os_code_; }

 private:
  GenericError() = default;
  std::string message_;
  std::optional<int> os_code_;
};

// Several rendered failures, in the order they were added.
//
//   Captured 2 error(s)
//   #1: <first>
//   #2: <second>
//
// (each numbered line ends in a line feed). The only error is the source when there is exactly
// one, so that the chain of a single failure shows its text once more after "Caused by:".
class CombinedError : public support::ErrorBase {
 public:
  CombinedError() = default;
  explicit CombinedError(std::vector<GenericError> errors) : errors_(std::move(errors)) {}

  // Appends the error when one is given.
  void maybe_add(std::optional<GenericError> error) {
    if (error) errors_.push_back(std::move(*error));
  }

  const std::vector<GenericError>& errors() const { return errors_; }
  bool empty() const { return errors_.empty(); }

  std::string message() const override;
  const support::ErrorBase* source() const override { return errors_.size() == 1 ? &errors_.front() : nullptr; }
  // The first operating-system error among the failures (with several, none is the source).
  std::optional<int> os_code() const override;

 private:
  std::vector<GenericError> errors_;
};

// The errors of a finished load, in result order: the reading error when there is one, then,
// when any thread failed, one entry holding the chain text of the threads' errors. Empty when
// nothing failed.
CombinedError combine_load_errors(std::optional<GenericError> reading_error, const CombinedError& thread_errors);

}  // namespace tarn::pipeline::error
