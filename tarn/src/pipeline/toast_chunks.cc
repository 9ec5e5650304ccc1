/*
 * Splits one value into chunk tuples of toast::kChunkSize bytes, numbered from 0, and adds each to
 * the worker's current TOAST page. A full page is sent over the channel and the chunk is retried
 * once on the fresh page. The one chunk tuple is reused for every chunk.
 */
#include "tarn/src/pipeline/toast_chunks.h"

#include <algorithm>

#include "tarn/src/format/fatal.h"
#include "tarn/src/pipeline/worker.h"

namespace tarn::pipeline {

using error::Error;
using support::share;

tl::expected<void, Error> ToastChunkBuilder::write(std::string_view data, uint32_t value_id, RawPage& page,
                                                   const sync::Sender<RawPage>& channel, csv::RecordView record) {
  int32_t sequence = 0;
  // An empty value writes no chunk at all.
  for (size_t offset = 0; offset < data.size(); offset += toast::kChunkSize, ++sequence) {
    // The last chunk takes only what is left, so it may be shorter than kChunkSize.
    chunk_.set(value_id, sequence, data.substr(offset, std::min(toast::kChunkSize, data.size() - offset)));
    auto added = page.try_add_without_ctid(chunk_.values(), toast::kChunkAttributeCount);
    if (!added) return tl::unexpected(Error::chunk_tuple_insert(share(std::move(added.error())), record_data(record)));
    if (*added == page::AddStatus::kAdded) continue;
    // A chunk tuple is at most 2032 bytes: far below the plain storage limit, and it fits into
    // every empty page.
    if (*added == page::AddStatus::kToastRequired) fatal("Toast required for the toast table");
    // send_page leaves an empty page in `page`, so the retry below starts on a fresh page.
    if (auto sent = send_page(page, channel); !sent) return sent;
    added = page.try_add_without_ctid(chunk_.values(), toast::kChunkAttributeCount);
    if (!added) {
      return tl::unexpected(Error::chunk_tuple_insert_retry(share(std::move(added.error())), record_data(record)));
    }
    if (*added == page::AddStatus::kToastRequired) fatal("Toast required for the toast table (2)");
    if (*added == page::AddStatus::kNoFreeSpace) fatal("Page free space check infinite loop (3)");
  }
  return {};
}

}  // namespace tarn::pipeline
