#include "tarn/src/pipeline/worker.h"

#include <utility>

#include <fmt/format.h>

#include "support/errors/quote.h"

#include "tarn/src/format/fatal.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/format/tuple_display.h"
#include "tarn/src/types/parsable_primitive.h"

namespace tarn::pipeline {

using error::Error;
using error::LoadError;
using support::share;

error::RecordData record_data(csv::RecordView record) {
  error::RecordData data;
  data.reserve(record.size());
  // What a message shows of each field, not the field: a record of one huge field costs no copy.
  for (size_t i = 0; i < record.size(); ++i) data.emplace_back(support::shown_value(record.field(i)));
  return data;
}

namespace {

// A page that holds at least one tuple.
bool has_tuples(const RawPage& page) { return page.lower() > page::kHeaderSize; }

// Only byte strings and compressed bodies can come near the field limit (a numeric holds at most
// a few hundred KiB, a fixed-width value 16 bytes). A byte string this far below it cannot reach
// it with its header, so the common value is passed without being measured.
bool may_reach_field_limit(const PgObject& value) {
  return value.bytes.size() >= kMaxFieldSize - 8 || value.compressed;
}

}  // namespace

PageProducerWorker::PageProducerWorker(WorkerChannels channels, WorkerShared shared)
    : channels_(std::move(channels)),
      shared_(std::move(shared)),
      settings_(*shared_.settings),
      main_columns_(settings_.columns.convert_to_lob_support(settings_.lob_map)),
      main_layout_(main_columns_),
      attribute_count_(static_cast<uint16_t>(settings_.columns.size())),
      values_(settings_.columns.size()) {
  has_lob_columns_ = false;
  for (bool flag : settings_.lob_map) has_lob_columns_ |= flag;
  parsers_.reserve(settings_.columns.size());
  for (const ColumnDescription& column : settings_.columns.columns) parsers_.emplace_back(column);
}

tl::expected<void, Error> PageProducerWorker::run() {
  while (std::optional<RecordBatch> batch = channels_.records.recv()) {
    if (batch->file) {
      if (auto handled = handle_range(*batch->file, batch->range); !handled) return handled;
    }
    for (RecordChunk& chunk : batch->chunks) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (auto handled = handle_record(chunk.record(i, spans_)); !handled) return handled;
      }
      shared_.records->push(std::move(chunk));
    }
  }
  return send_last_pages();
}

tl::expected<void, Error> PageProducerWorker::handle_range(const InputFile& file, const FileRange& range) {
  tl::expected<void, Error> handled;
  const RangeCut cut = cut_again(file, range, range_space_, "the load", [&](csv::RecordView record) {
    handled = handle_record(record);
    return handled.has_value();
  });
  if (!handled) return handled;
  if (cut.error) return tl::unexpected(Error::load_raw_tuple(cut.error));
  return {};
}

tl::expected<void, Error> PageProducerWorker::handle_record(csv::RecordView record) {
  if (auto parsed = parse_record(record); !parsed) return parsed;
  if (settings_.key_bounds) {
    if (auto inside = check_key(record); !inside) return inside;
  }
  if (has_lob_columns_) {
    if (auto written = write_large_objects(); !written) return written;
  }
  if (maybe_oversized_ && skip_oversized_row()) return {};
  return place_row(record);
}

tl::expected<void, Error> PageProducerWorker::parse_record(csv::RecordView record) {
  const parsable_primitive::FieldParser* parsers = parsers_.data();
  const size_t count = parsers_.size();
  if (record.size() != count) {
    return tl::unexpected(Error::parse_row(share(LoadError::tuple_length_mismatch(record.size(), count))));
  }
  std::optional<PgObject>* values = values_.data();
  bool maybe_oversized = false;
  for (size_t i = 0; i < count; ++i) {
    auto parsed = parsers[i].parse_into(record.field(i), record.quoted(i), values[i]);
    if (!parsed) [[unlikely]] {
      const std::optional<uint64_t> line = record.line() == 0 ? std::nullopt : std::optional(record.line());
      return tl::unexpected(
          Error::parse_row(share(LoadError::parse_field(share(std::move(parsed.error())), i + 1, line))));
    }
    maybe_oversized |= values[i] && may_reach_field_limit(*values[i]);
  }
  maybe_oversized_ = maybe_oversized;
  return {};
}

tl::expected<void, Error> PageProducerWorker::check_key(csv::RecordView record) const {
  const KeyBounds& bounds = *settings_.key_bounds;
  const std::optional<PgObject>& instance = values_[bounds.columns.instance];
  const std::optional<PgObject>& time = values_[bounds.columns.time];
  if (same_key_value(instance, bounds.instance) && time && time->integer >= bounds.min_time &&
      time->integer <= bounds.max_time) [[likely]] {
    return {};
  }
  // The load read this record otherwise than the validation pass did (another dialect): the
  // table's CHECK constraint would not hold for it.
  return tl::unexpected(Error::parse_row(share(support::TextError(fmt::format(
      "the record on line {} has a key (instance {}, time field {}) outside the bounds the validation pass found",
      record.line(), error::display_record({support::shown_value(record.field(bounds.columns.instance))}),
      error::display_record({support::shown_value(record.field(bounds.columns.time))}))))));
}

tl::expected<void, Error> PageProducerWorker::write_large_objects() {
  auto requests = types::lob::build_write_requests(values_, settings_.lob_map, shared_.free_oids.get(),
                                                   settings_.lob_bytes_limit, *shared_.messages);
  if (!requests) return tl::unexpected(Error::out_of_free_lob_oids(share(std::move(requests.error()))));
  for (const types::lob::LobWriteRequest& request : *requests) {
    if (auto written = lob_pages_.write(request, lob_page_, channels_.lob, *shared_.messages); !written) {
      return written;
    }
  }
  return {};
}

bool PageProducerWorker::skip_oversized_row() {
  for (size_t i = 0; i < values_.size(); ++i) {
    const std::optional<PgObject>& value = values_[i];
    if (!value || !may_reach_field_limit(*value)) continue;
    const uint64_t size = uncompressed_size(*value);
    if (!exceeds_field_limit(size)) continue;
    shared_.messages->push(fmt::format("Too large field #{} ({}, {} bytes) of a tuple {}", i, display_name(*value),
                                       size, DisplayLargeTuple{values_}));
    return true;
  }
  return false;
}

tl::expected<void, Error> PageProducerWorker::place_row(csv::RecordView record) {
  auto added = main_page_.try_add_without_ctid(values_, main_layout_);
  if (!added) return tl::unexpected(Error::tuple_insert(share(std::move(added.error())), record_data(record)));
  switch (*added) {
    case page::AddStatus::kAdded: return {};
    case page::AddStatus::kToastRequired: return place_toasted_row(record);
    case page::AddStatus::kNoFreeSpace: break;
  }
  if (auto sent = send_page(main_page_, channels_.main); !sent) return sent;
  added = main_page_.try_add_without_ctid(values_, main_layout_);
  if (!added) return tl::unexpected(Error::tuple_insert_retry(share(std::move(added.error())), record_data(record)));
  // An empty page takes every tuple below the plain storage limit, and the limit was checked
  // on the first try.
  if (*added == page::AddStatus::kNoFreeSpace) fatal("Page free space check infinite loop");
  if (*added == page::AddStatus::kToastRequired) fatal("Toast check should be before free space check");
  return {};
}

tl::expected<void, Error> PageProducerWorker::place_toasted_row(csv::RecordView record) {
  // The values that move out of line (toast::is_replaced). Their ids are reserved in one go,
  // before any page is touched, so that the ids of a row are consecutive and no other worker
  // can take one of them.
  const uint64_t threshold = settings_.toast_min_chunk;
  const uint32_t first_value_id = shared_.toast_ids->reserve(toast::count_replaced(values_, threshold));
  if (!settings_.toast_oid) return tl::unexpected(Error::toast_required());
  const uint32_t toast_oid = *settings_.toast_oid;

  auto added = main_page_.try_add_toasted(values_, attribute_count_, first_value_id, toast_oid, threshold);
  if (!added) return tl::unexpected(Error::toast_tuple_insert(share(std::move(added.error())), record_data(record)));
  if (*added == page::AddStatus::kToastRequired) fatal("Page toast check infinite loop");
  if (*added == page::AddStatus::kNoFreeSpace) {
    if (auto sent = send_page(main_page_, channels_.main); !sent) return sent;
    added = main_page_.try_add_toasted(values_, attribute_count_, first_value_id, toast_oid, threshold);
    if (!added) {
      return tl::unexpected(Error::toast_tuple_insert_retry(share(std::move(added.error())), record_data(record)));
    }
    if (*added == page::AddStatus::kToastRequired) fatal("Page toast check infinite loop (2)");
    // Even the values below the threshold make the row too wide (very many columns).
    if (*added == page::AddStatus::kNoFreeSpace) return tl::unexpected(Error::data_doesnt_fit(record_data(record)));
  }

  uint32_t value_id = first_value_id;
  for (const auto& value : values_) {
    if (!toast::is_replaced(value, threshold)) continue;
    const std::string_view data = toast::value_data(*value, toast_scratch_);
    if (auto written = toast_chunks_.write(data, value_id++, toast_page_, channels_.toast, record); !written) {
      return written;
    }
  }
  return {};
}

tl::expected<void, Error> send_page(RawPage& page, const sync::Sender<RawPage>& channel) {
  RawPage full = std::exchange(page, RawPage());
  if (!channel.send(std::move(full))) {
    return tl::unexpected(Error::pass_raw_page(share(support::TextError(kPageChannelClosed))));
  }
  return {};
}

tl::expected<void, Error> PageProducerWorker::send_last_pages() {
  if (has_tuples(main_page_)) {
    if (auto sent = send_page(main_page_, channels_.main); !sent) return sent;
  }
  if (has_tuples(toast_page_)) {
    if (auto sent = send_page(toast_page_, channels_.toast); !sent) return sent;
  }
  if (has_tuples(lob_page_)) {
    if (auto sent = send_page(lob_page_, channels_.lob); !sent) return sent;
  }
  return {};
}

tl::expected<PageProducer, Error> PageProducer::spawn(uint64_t number, WorkerChannels channels, WorkerShared shared) {
  auto worker = std::make_shared<PageProducerWorker>(std::move(channels), std::move(shared));
  auto thread =
      NamedThread::spawn(fmt::format("worker_{}", number), [worker = std::move(worker)]() mutable -> ThreadResult {
        auto result = worker->run();
        // The worker's channel ends and pages go as soon as it ends, so that the writers and the
        // reading loop see one participant fewer at once.
        worker.reset();
        if (!result) return tl::unexpected(share(std::move(result.error())));
        return {};
      });
  if (!thread) return tl::unexpected(Error::spawn_thread(share(thread.error())));
  return PageProducer(std::move(*thread));
}

}  // namespace tarn::pipeline
