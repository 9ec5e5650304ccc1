/*
 * Renders the load pipeline's errors as text. Error::message() takes its kind's template from a
 * table indexed by the kind and fills its "{}" with the quoted record list or the quoted path,
 * while diagnostic() lists the kind's name with every field the kind carries. LoadError and
 * CombinedError build their own texts. combine_load_errors() assembles a finished load's result
 * from the reading error and the threads' errors.
 */
#include "tarn/src/pipeline/error.h"

#include <fmt/format.h>

#include "support/errors/quote.h"

namespace tarn::pipeline::error {

// An empty record gives "[]"; the fields "42" and "" give ["42", ""].
std::string display_record(const RecordData& data) {
  std::string text = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) text += ", ";
    text += support::quote(data[i]);
  }
  text += "]";
  return text;
}

namespace {

// The name serves diagnostic() and the message serves message().
struct KindInfo {
  const char* name;
  const char* message;  // "{}" stands for the record or the quoted path
};

// Indexed by Error::Kind.
constexpr KindInfo kKinds[] = {
    {"LoadRawTuple", "Failed to load raw tuple"},
    {"TupleInsert", "Failed to add data ('{}') to the RawPage."},
    {"TupleInsertRetry", "Failed to add data ('{}') to the new RawPage."},
    {"ToastTupleInsert", "Failed to add toast data ('{}') to the RawPage."},
    {"LobTupleInsert", "Failed to add LOB tuple data to the RawPage."},
    {"ToastTupleInsertRetry", "Failed to add toast data ('{}') to the new RawPage."},
    // The chunk's bytes are never shown: they are arbitrary binary data.
    {"ChunkTupleInsert", "Failed to add data chunk ('') to the RawPage."},
    {"ChunkTupleInsertRetry", "Failed to add data chunk ('') to the new RawPage."},
    {"SpawnThread", "Failed to spawn thread."},
    {"PassRawPage", "Failed to pass MARL RawPage in writer internal channel."},
    {"PassChunkBuffer", "Failed to pass `RecordChunk` in workers queue manager."},
    {"DataDoesntFit", "Data doesn't fit on page ('{}')"},
    {"WritePage", "Failed to write page in file {}"},
    {"CreateFile", "Failed to create file {}"},
    {"ParseRow", "Failed to parse row"},
    {"LobPageNumberOverflow", "LOB chunk page number overflow"},
    {"OutOfFreeLobOids", "Out of free LOB oids"},
    {"ToastRequired", "Toast required, but no toast table OID provided"},
    {"PageInitialize", "Unable to initialize data page"},
    {"SyncFile", "Failed to sync file {}"},
    {"SegmentNotEmpty", "Refusing to write into segment file {}"},
};
// Ties the table's length to the last enumerator, so a kind added without a row fails to compile;
// a row at the wrong position is not caught.
static_assert(std::size(kKinds) == static_cast<size_t>(Error::Kind::kSegmentNotEmpty) + 1);

// The kinds whose message has a "{}" for the record.
bool shows_record(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kTupleInsert:
    case Error::Kind::kTupleInsertRetry:
    case Error::Kind::kToastTupleInsert:
    case Error::Kind::kToastTupleInsertRetry:
    case Error::Kind::kDataDoesntFit: return true;
    default: return false;
  }
}

bool shows_path(Error::Kind kind) {
  return kind == Error::Kind::kWritePage || kind == Error::Kind::kCreateFile || kind == Error::Kind::kSyncFile ||
         kind == Error::Kind::kSegmentNotEmpty;
}

// The chunk kinds keep their record for diagnostic() although their message never shows it.
bool carries_record(Error::Kind kind) {
  return shows_record(kind) || kind == Error::Kind::kChunkTupleInsert || kind == Error::Kind::kChunkTupleInsertRetry;
}

}  // namespace

std::string Error::message() const {
  const KindInfo& info = kKinds[static_cast<size_t>(kind_)];
  // fmt::runtime is needed because the template is chosen at run time, so it cannot be checked at
  // compile time.
  if (shows_record(kind_)) return fmt::format(fmt::runtime(info.message), display_record(data_));
  if (shows_path(kind_)) return fmt::format(fmt::runtime(info.message), support::quote(path_));
  // Kinds without a placeholder give the table text as is: kParseRow gives "Failed to parse row".
  return info.message;
}

std::string Error::diagnostic() const {
  std::vector<std::string> fields;
  if (carries_record(kind_)) fields.push_back("data: " + display_record(data_));
  if (shows_path(kind_)) fields.push_back("path: " + support::quote(path_));
  if (source_ != nullptr) fields.push_back("source: " + support::quote(source_->message()));
  const char* name = kKinds[static_cast<size_t>(kind_)].name;
  if (fields.empty()) return name;
  // "{{" and "}}" print single braces: a CreateFile with path /x/42 and no source gives CreateFile
  // { path: "/x/42" }, while a kind with no fields, such as ToastRequired, gives only its name.
  return fmt::format("{} {{ {} }}", name, fmt::join(fields, ", "));
}

std::string LoadError::message() const {
  switch (kind_) {
    case Kind::kTupleLengthMismatch:
      return fmt::format("Source (\"{}\") and tuple (\"{}\") lengths mismatch.", expected_, detected_);
    // A record whose line is unknown shows 0.
    case Kind::kParseField: return fmt::format("Line {}, row {}", column_, line_.value_or(0));
  }
  // Reached only when kind_ holds a value outside the enumeration; the text is then empty.
  return {};
}

std::string CombinedError::message() const {
  if (errors_.empty()) return "No errors are captured";
  // Numbering starts at 1: the errors "a" and "b" give "Captured 2 error(s)\n#1: a\n#2: b\n".
  std::string text = fmt::format("Captured {} error(s)\n", errors_.size());
  for (size_t i = 0; i < errors_.size(); ++i)
    fmt::format_to(std::back_inserter(text), "#{}: {}\n", i + 1, errors_[i].message());
  return text;
}

std::optional<int> CombinedError::os_code() const {
  for (const GenericError& error : errors_) {
    // The first failure in adding order that has a code wins.
    if (auto code = error.os_code()) return code;
  }
  return std::nullopt;
}

CombinedError combine_load_errors(std::optional<GenericError> reading_error, const CombinedError& thread_errors) {
  CombinedError result;
  result.maybe_add(std::move(reading_error));
  // The threads' errors are nested as one entry whose text is their whole chain, so the result has
  // at most two entries. A reading error plus three thread errors give two entries, the second
  // beginning "Captured 3 error(s)".
  if (!thread_errors.empty()) result.maybe_add(GenericError(thread_errors));
  return result;
}

}  // namespace tarn::pipeline::error
