#include "tarn/src/pipeline/record_manager.h"

#include <utility>

namespace tarn::pipeline {

size_t RecordChunk::storage_bytes() const {
  size_t bytes = 0;
  for (const csv::Record& record : records_) bytes += record.storage_bytes();
  return bytes;
}

void RecordChunk::release_storage_above(size_t limit) {
  for (csv::Record& record : records_) {
    if (record.storage_bytes() > limit) record.release_storage();
  }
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
  if (bare_.try_dequeue(chunk)) return chunk;
  // Every buffer is in flight: grow the pool. The caller keeps one of the new buffers, so the
  // pop cannot lose a race for them against another popping thread.
  for (size_t i = 1; i < kGrowth; ++i) bare_.enqueue(RecordChunk(chunk_capacity_));
  return RecordChunk(chunk_capacity_);
}

void RecordManager::push(RecordChunk chunk) {
  chunk.clear();
  chunk.release_storage_above(kSlotStorageLimit);
  if (chunk.storage_bytes() == 0) {
    bare_.enqueue(std::move(chunk));
    return;
  }
  if (kept_count_.fetch_add(1, std::memory_order_relaxed) >= kept_bound_) {
    kept_count_.fetch_sub(1, std::memory_order_relaxed);
    chunk.release_storage_above(0);
    bare_.enqueue(std::move(chunk));
    return;
  }
  kept_.enqueue(std::move(chunk));
}

}  // namespace tarn::pipeline
