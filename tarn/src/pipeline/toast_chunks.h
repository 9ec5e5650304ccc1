// Writing the chunks of TOASTed values into pages of the TOAST relation (layout in toast.h).
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "csv/record.h"
#include "tarn/src/format/page.h"
#include "tarn/src/format/toast.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/error.h"

namespace tarn::pipeline {

// Writes the chunk tuples of a worker's TOASTed values. Holds the reused chunk tuple.
class ToastChunkBuilder {
 public:
  // Adds the chunks of one value, `data` stored as value `value_id`, to `page` in sequence
  // order; a full page is sent over `channel` and a new one started. Errors: ChunkTupleInsert
  // and ChunkTupleInsertRetry (a tuple write that came up short; they carry `record`, the row
  // the value belongs to), PassRawPage.
  tl::expected<void, error::Error> write(std::string_view data, uint32_t value_id, RawPage& page,
                                         const sync::Sender<RawPage>& channel, csv::RecordView record);

 private:
  toast::ChunkTuple chunk_;
};

}  // namespace tarn::pipeline
