#include "tarn/src/pipeline/record_manager.h"

#include <utility>

namespace tarn::pipeline {

tl::expected<bool, csv::Error> RecordChunk::read(csv::Reader& reader) {
  make_room();
  const size_t fields = records_.size();
  const size_t text = records_.text_size();
  auto got = reader.append_record(records_);
  if (got && *got) {
    // The spans of an unquoted record were written into the few lines past the last record
    // kept with its spans, which stay in this thread's cache; only the text goes on to the
    // worker's core.
    delimiter_ = reader.dialect().delimiter;
    const bool text_only = records_.unquoted_from(fields);
    if (text_only) records_.drop_fields_from(fields);
    joined(fields, text, text_only);
  }
  return got;
}

void RecordChunk::take(csv::Record& record) {
  std::swap(records_, record);
  record.clear();
  joined(0, 0, false);
}

void RecordChunk::push_back(csv::RecordView record) {
  make_room();
  const size_t fields = records_.size();
  const size_t text = records_.text_size();
  for (size_t i = 0; i < record.size(); ++i) records_.push_field(record.field(i), record.quoted(i));
  records_.set_line(record.line());
  joined(fields, text, false);
}

RecordManager::RecordManager(size_t chunk_capacity, size_t kept_buffers)
    : chunk_capacity_(chunk_capacity), kept_bound_(kept_buffers) {
  for (size_t i = 0; i < kInitialBuffers; ++i) bare_.enqueue(RecordChunk(chunk_capacity_));
}

RecordChunk RecordManager::pop() {
  RecordChunk chunk(0);
  if (kept_.try_dequeue(chunk)) {
    kept_count_.fetch_sub(1, std::memory_order_relaxed);
    return chunk;
  }
  if (!bare_.try_dequeue(chunk)) {
    // Every buffer is in flight: grow the pool. The caller keeps one of the new buffers, so
    // the pop cannot lose a race for them against another popping thread.
    for (size_t i = 1; i < kGrowth; ++i) bare_.enqueue(RecordChunk(chunk_capacity_));
    chunk = RecordChunk(chunk_capacity_);
  }
  chunk.expect(usual_text_.load(std::memory_order_relaxed), usual_fields_.load(std::memory_order_relaxed));
  return chunk;
}

void RecordManager::push(RecordChunk chunk) {
  const bool outsized = chunk.largest_text() > kSlotStorageLimit;
  if (chunk.full() && !outsized) {
    usual_text_.store(chunk.text_size(), std::memory_order_relaxed);
    usual_fields_.store(chunk.field_count(), std::memory_order_relaxed);
  }
  chunk.clear();
  if (outsized) chunk.release_storage();
  if (chunk.storage_bytes() == 0) {
    bare_.enqueue(std::move(chunk));
    return;
  }
  if (kept_count_.fetch_add(1, std::memory_order_relaxed) >= kept_bound_) {
    kept_count_.fetch_sub(1, std::memory_order_relaxed);
    chunk.release_storage();
    bare_.enqueue(std::move(chunk));
    return;
  }
  kept_.enqueue(std::move(chunk));
}

}  // namespace tarn::pipeline
