#include "tarn/src/csv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "csv/reader.h"
#include "support/digest/sha256.h"
#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tarn/src/format/tuple_header.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/pipeline/parallel_loader.h"
#include "tarn/src/pipeline/worker.h"
#include "tarn/src/types/lob.h"
#include "tarn/src/types/parsable_primitive.h"
#include "tarn/src/types/xml.h"
#include "tarn/src/validation/fault_log.h"
#include "tarn/src/validation/first_rows.h"
#include "tarn/src/validation/parallel_validation.h"
#include "tarn/src/validation/sequential_validation.h"

namespace tarn::csv_file {

using pipeline::error::GenericError;
using support::share;
namespace pg = pipeline::error;
using validation::check_records;
using validation::check_records_in_parallel;
using validation::CheckedRecords;
using validation::FaultLog;

// The text of an allocation failure, as it reaches the log and the tool.
constexpr const char* kOutOfMemory =
    "out of memory: a record or value of the input needs more memory than the process can get";

namespace {

// Hashes and counts the bytes the validation reader takes from the file.
class DigestObserver final : public ::csv::Reader::InputObserver {
 public:
  void consume(std::string_view bytes) override {
    size_ += bytes.size();
    hash_.update(bytes);
  }
  tl::expected<ContentDigest, support::ErrorPtr> finish() {
    auto sha256 = hash_.finish();
    if (!sha256) return tl::unexpected(std::move(sha256.error()));
    return ContentDigest{size_, std::move(*sha256)};
  }

 private:
  uint64_t size_ = 0;
  support::Sha256 hash_;
};

tl::expected<ValidationSummary, ValidationError> validate_unguarded(int fd, const std::string& name,
                                                                    const TupleDescription& columns,
                                                                    const ValidationOptions& options,
                                                                    ContentDigest* digest, ValidationThreads threads) {
  types::xml::initialize();
  ValidationSummary summary;
  summary.header = options.header;
  // The header row first: a file it refuses is refused whole, none of its records checked.
  if (options.header == config::HeaderMode::kMatch) {
    if (auto header = validation::match_header(fd, name, columns); !header) {
      return tl::unexpected(std::move(header.error()));
    }
  }
  if (options.load_dialect) {
    const config::CsvDataSource& d = *options.load_dialect;
    summary.first_field = validation::first_field(
        fd, ::csv::Dialect::from_settings(d.delimiter, d.double_quote, d.escape, d.comment, /*flexible=*/true,
                                          options.header != config::HeaderMode::kNone));
  }
  ::csv::Dialect dialect = ::csv::Dialect::validation();
  dialect.has_header = options.header != config::HeaderMode::kNone;
  // The reader reads through a descriptor of the pass's own, which the workers of the pass read
  // again (pipeline/input_file.h).
  auto file = pipeline::InputFile::from_fd(fd, dialect);
  if (!file) return tl::unexpected(ValidationError(::csv::Error::read(0, file.error())));
  std::optional<::csv::Reader> reader(
      ::csv::Reader::from_fd((*file)->fd(), dialect, ::csv::Reader::kValidationBufferSize));
  std::optional<DigestObserver> observer;
  ::csv::Reader::InputObserver* input_observer = digest != nullptr ? &observer.emplace() : nullptr;

  FaultLog faults(name, options.max_logged_faults);
  std::optional<CheckedRecords> checked;
  if (threads.workers > 0 && threads.chunk_size > 0) {
    auto parallel =
        check_records_in_parallel(*reader, columns.columns, options.key, faults, threads.workers, threads.chunk_size,
                                  input_observer, (*file)->rereadable() ? *file : nullptr);
    // Threads that cannot be started leave the pass to this one, before anything was read.
    if (parallel) checked = std::move(*parallel);
  }
  if (!checked) {
    reader->observe_input(input_observer);
    checked = check_records(*reader, columns.columns, options.key, faults);
  }
  faults.finish();
  // A read that failed leaves the rest of the file unjudged: whatever was found before, that is
  // no verdict on the file.
  if (faults.input_failure()) return tl::unexpected(ValidationError(*faults.input_failure()));
  if (faults.count() != 0) return tl::unexpected(ValidationError(Error(faults.count())));
  if (observer) {
    auto content = observer->finish();
    if (!content) {
      support::log::error(kLogTarget, "{}", support::error_chain(DigestUnavailable(content.error()), faults.context()));
      return tl::unexpected(ValidationError(DigestUnavailable(std::move(content.error()))));
    }
    *digest = std::move(*content);
  }
  support::log::info(kLogTarget, "CSV file is valid.{}", faults.context());
  summary.records = checked->records;
  if (checked->key) {
    summary.key = std::move(checked->key);
    summary.key->records = checked->records;
    summary.instance_text = std::move(checked->instance_text);
  }
  return summary;
}

// The pass over the file at `path`, opened for it and closed after it.
template <class Pass>
tl::expected<ValidationSummary, ValidationError> validate_path(const std::string& path, Pass&& pass) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(ValidationError(::csv::Error::open(path, errno)));
  auto summary = pass(fd);
  ::close(fd);
  return summary;
}

}  // namespace

tl::expected<ValidationSummary, ValidationError> validate(int fd, const std::string& name,
                                                          const TupleDescription& columns,
                                                          const ValidationOptions& options, ContentDigest* digest,
                                                          ValidationThreads threads) {
  try {
    return validate_unguarded(fd, name, columns, options, digest, threads);
  } catch (const std::bad_alloc&) {
    // A record too large to hold (or any other allocation) fails the pass like any fault: the
    // file is never loaded, and the process goes on. Logged whatever the limit: it ends the pass.
    support::log::error(kLogTarget, "{}{}", kOutOfMemory, file_context(name));
    return tl::unexpected(ValidationError(Error(1)));
  }
}

tl::expected<ValidationSummary, ValidationError> validate(const std::string& path, const TupleDescription& columns,
                                                          ContentDigest* digest, std::optional<KeyColumns> key,
                                                          uint64_t max_logged_faults, ValidationThreads threads) {
  ValidationOptions options;
  options.key = std::move(key);
  options.max_logged_faults = max_logged_faults;
  options.header = config::HeaderMode::kSkip;
  return validate_path(path, [&](int fd) { return validate(fd, path, columns, options, digest, threads); });
}

namespace {

// The reading loops' error when the workers are gone before the records are all handed over.
GenericError disconnected() {
  return GenericError(pg::Error::pass_chunk_buffer(share(support::TextError(pipeline::kRecordChannelDisconnected))));
}

// Reads the records into chunks and hands them to the workers. Returns the reading error, if
// any; reading stops at the first.
std::optional<GenericError> feed_records(::csv::Reader& reader, pipeline::ParallelDirectLoader& frame,
                                         uint64_t& records) {
  pipeline::RecordManager& pool = frame.record_manager();
  const auto& sender = frame.record_sender();
  std::optional<pipeline::RecordChunk> chunk;
  pipeline::RecordBatch batch;
  const auto send_batch = [&]() -> bool {
    const bool sent = sender.send(std::move(batch));
    batch = pipeline::RecordBatch();
    return sent;
  };
  try {
    for (;;) {
      if (!chunk) chunk.emplace(pool.pop());
      // The reader fills the chunk in place: no record is copied.
      auto got = chunk->read(reader);
      if (!got) {
        // The full chunks before the record are still loaded, as if each had gone on its own;
        // the record's own chunk is released, not given back.
        if (!batch.empty()) (void)send_batch();
        return GenericError(pg::Error::load_raw_tuple(share(std::move(got.error()))));
      }
      if (!*got) break;
      ++records;
      if (chunk->full()) {
        batch.add(std::move(*chunk));
        chunk.reset();
        if (batch.ready() && !send_batch()) return disconnected();
      }
    }
    if (chunk && !chunk->empty()) batch.add(std::move(*chunk));
  } catch (const std::bad_alloc&) {
    // A record that cannot be held (one huge field, a pool that cannot grow) ends the load as
    // a failed one; the frame still winds its threads down.
    return GenericError(pg::Error::load_raw_tuple(share(support::TextError(kOutOfMemory))));
  }
  if (!batch.empty() && !send_batch()) return disconnected();
  return std::nullopt;
}

// The reading loop for an input that can be read again: cuts every record (so that reading
// errors and the record count are found here, in input order) and hands the workers byte ranges
// of the file instead of the records (pipeline/input_file.h). A record above the slot limit
// travels in a chunk of its own instead, so that no worker reads it twice into memory.
std::optional<GenericError> feed_ranges(::csv::Reader& reader, pipeline::ParallelDirectLoader& frame,
                                        const std::shared_ptr<const pipeline::InputFile>& file, uint64_t& records) {
  const auto& sender = frame.record_sender();
  ::csv::Record record;
  pipeline::FileRange range;
  const auto begin_range = [&] {
    range = pipeline::FileRange{reader.position(), reader.position(), reader.current_line(), 0};
  };
  // Sends the range read so far, if it holds a record, and begins the next one.
  const auto send_range = [&]() -> bool {
    if (range.records != 0) {
      pipeline::RecordBatch batch;
      batch.file = file;
      batch.range = range;
      if (!sender.send(std::move(batch))) return false;
    }
    begin_range();
    return true;
  };
  try {
    if (auto header = reader.read_header(); !header) {
      return GenericError(pg::Error::load_raw_tuple(share(std::move(header.error()))));
    }
    begin_range();
    const auto full = [&] {
      return range.records >= pipeline::RecordBatch::kBatchRecords ||
             range.end - range.begin >= pipeline::RecordBatch::kBatchBytes;
    };
    for (;;) {
      // Plain records in bulk, up to the range's limits; skip_record takes any other record
      // and the end of the input.
      if (const size_t plain = reader.skip_plain_records(pipeline::RecordBatch::kBatchRecords - range.records,
                                                         range.begin + pipeline::RecordBatch::kBatchBytes);
          plain != 0) {
        records += plain;
        range.records += plain;
        range.end = reader.position();
        if (full() && !send_range()) return disconnected();
        continue;
      }
      auto got = reader.skip_record(record);
      if (!got) {
        // The records before this one are still loaded, as in the chunks of the other loop.
        (void)send_range();
        return GenericError(pg::Error::load_raw_tuple(share(std::move(got.error()))));
      }
      if (!*got) break;
      ++records;
      // Only a record that skip_record stored can be this long: one it passed over lay in the
      // reader's buffer.
      static_assert(::csv::Reader::kLoadBufferSize < pipeline::RecordManager::kSlotStorageLimit);
      if (record.text_size() > pipeline::RecordManager::kSlotStorageLimit) {
        if (!send_range()) return disconnected();
        pipeline::RecordChunk chunk = frame.record_manager().pop();
        chunk.take(record);
        pipeline::RecordBatch batch;
        batch.add(std::move(chunk));
        if (!sender.send(std::move(batch))) return disconnected();
        begin_range();
        continue;
      }
      range.end = reader.position();
      ++range.records;
      if (full() && !send_range()) return disconnected();
    }
  } catch (const std::bad_alloc&) {
    return GenericError(pg::Error::load_raw_tuple(share(support::TextError(kOutOfMemory))));
  }
  if (!send_range()) return disconnected();
  return std::nullopt;
}

tl::expected<void, error::Error> insert_values_unguarded(const config::Config& config, const LoadTarget& target,
                                                         const LoadInput& input,
                                                         std::shared_ptr<delayed_messages::DelayedMessages> messages,
                                                         const std::optional<KeyBounds>& bounds) {
  // A tuple header has room for the server's column limit and no more (a configuration read
  // from a file never gets here with more; one built by hand might).
  if (config.table.fields.size() > heap::MaxHeapAttributeNumber) {
    return tl::unexpected(error::Error::create_page(
        share(support::TextError(fmt::format("the table has {} columns, more than the {} a table can hold",
                                             config.table.fields.size(), heap::MaxHeapAttributeNumber)))));
  }
  TupleDescription columns = config.table.fields;

  const std::optional<config::CsvDataSource> settings = config::choose_csv_dialect(config);
  if (!settings) return tl::unexpected(error::Error::settings_not_found("CSV"));
  const ::csv::Dialect dialect =
      ::csv::Dialect::from_settings(settings->delimiter, settings->double_quote, settings->escape, settings->comment,
                                    /*flexible=*/true, config.header != config::HeaderMode::kNone);

  LobMap lob_map = types::lob::produce_lob_map(config.output.lob_columns, columns);

  auto generator = config::choose_free_oids(config);
  if (!generator)
    return tl::unexpected(error::Error::create_free_lob_oids_generator(share(std::move(generator.error()))));
  std::shared_ptr<types::lob::SharedFreeOids> free_oids;
  if (*generator) free_oids = std::make_shared<types::lob::SharedFreeOids>(std::move(**generator));

  // Records cannot be cut into chunks of none: refuse before any thread exists.
  if (config.general.chunk_size == 0) {
    return tl::unexpected(error::Error::create_page(
        share(support::TextError("general.chunk_size is 0: records cannot be handed to the workers"))));
  }

  if (!messages) messages = std::make_shared<delayed_messages::DelayedMessages>();
  // libxml2 is set up once, here, before any worker may check an xml value.
  types::xml::initialize();
  // The pool reserves 64 buffers of chunk_size records up front: an absurd chunk_size fails
  // here, as a failed start, rather than taking the process down.
  std::optional<tl::expected<pipeline::ParallelDirectLoader, pipeline::error::Error>> started;
  try {
    started.emplace(pipeline::ParallelDirectLoader::start(config, target, std::move(columns), std::move(lob_map),
                                                          std::move(free_oids), std::move(messages), bounds));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(error::Error::create_page(share(support::TextError(fmt::format(
        "out of memory reserving record buffers of general.chunk_size {} records", config.general.chunk_size)))));
  }
  auto& frame = *started;
  if (!frame) return tl::unexpected(error::Error::create_page(share(std::move(frame.error()))));

  // Declared before the reader, which reads through the file's descriptor.
  auto opened = pipeline::InputFile::from_fd(input.fd, dialect);
  // The frame goes with this scope: its threads wind down without having written anything.
  if (!opened) return tl::unexpected(error::Error::open_table_file(share(support::SystemError(opened.error()))));
  const std::shared_ptr<pipeline::InputFile> file = std::move(*opened);
  ::csv::Reader reader = ::csv::Reader::from_fd(file->fd(), dialect, ::csv::Reader::kLoadBufferSize);

  uint64_t records = 0;
  std::optional<GenericError> reading_error =
      file->rereadable() ? feed_ranges(reader, *frame, file, records) : feed_records(reader, *frame, records);
  if (!reading_error && bounds && records != bounds->records) {
    // Rows the validation pass never saw: the table's CHECK constraint does not cover them.
    reading_error = GenericError::from_text(fmt::format(
        "the load read {} records, the validation pass {}: the file was read otherwise", records, bounds->records));
  }
  return std::move(*frame).finish(std::move(reading_error));
}

}  // namespace

tl::expected<void, error::Error> insert_values(const config::Config& config, const std::optional<std::string>& input,
                                               const std::string& directory,
                                               std::shared_ptr<delayed_messages::DelayedMessages> messages,
                                               const std::optional<KeyBounds>& bounds) {
  return load(config, LoadTarget::from_config(config, directory), input, std::move(messages), bounds);
}

}  // namespace tarn::csv_file

namespace tarn {

static_assert(RawPage::kSize == kPageSize, "the public page size is the one the pages are built with");

std::string file_context(const std::string& path) { return fmt::format(" (file {})", support::quote(path)); }

tl::expected<ValidationSummary, ValidationError> validate(int fd, const std::string& name,
                                                          const TupleDescription& columns,
                                                          const ValidationOptions& options) {
  ContentDigest digest;
  auto summary =
      csv_file::validate(fd, name, columns, options, options.digest ? &digest : nullptr, {.workers = options.threads});
  if (summary && options.digest) summary->content = std::move(digest);
  return summary;
}

tl::expected<ValidationSummary, ValidationError> validate(const std::string& path, const TupleDescription& columns,
                                                          const ValidationOptions& options) {
  return csv_file::validate_path(path, [&](int fd) { return validate(fd, path, columns, options); });
}

LoadTarget LoadTarget::from_config(const config::Config& config, std::string directory) {
  return LoadTarget{std::move(directory),  config.output.oid, config.output.toast_oid,
                    config.output.lob_oid, config.table.name, /*sync=*/true};
}

tl::expected<void, error::Error> load(const config::Config& config, LoadTarget target,
                                      const std::optional<std::string>& path,
                                      std::shared_ptr<delayed_messages::DelayedMessages> messages,
                                      const std::optional<KeyBounds>& bounds) {
  if (!path) return load(config, std::move(target), LoadInput::standard_input(), std::move(messages), bounds);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(error::Error::open_table_file(share(support::SystemError(errno))));
  auto loaded = load(config, std::move(target), LoadInput{fd, *path}, std::move(messages), bounds);
  ::close(fd);
  return loaded;
}

tl::expected<void, error::Error> load(const config::Config& config, LoadTarget target, const LoadInput& input,
                                      std::shared_ptr<delayed_messages::DelayedMessages> messages,
                                      const std::optional<KeyBounds>& bounds) {
  try {
    return csv_file::insert_values_unguarded(config, target, input, std::move(messages), bounds);
  } catch (const std::bad_alloc&) {
    // Whatever the step, an allocation failure is a failed load, never the end of the process;
    // a frame that was running has wound its threads down while the exception passed.
    return tl::unexpected(error::Error::direct_loader(share(support::TextError(csv_file::kOutOfMemory))));
  }
}

}  // namespace tarn
