// An allocation failure during a load or a validation pass is a failed load with an error
// value, never an exception that ends the process. Allocations above a limit fail in this
// program once a test sets the limit, the way a record larger than the memory the process can
// get fails in production.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/src/csv_file.h"
#include "testing/relation_files.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> g_largest_allocation{SIZE_MAX};
}  // namespace

void* operator new(size_t size) {
  if (size > g_largest_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tarn::csv_file {
namespace {

using scree_testing::TempDir;

// Allocations above `limit` bytes fail while the object lives.
class AllocationLimit {
 public:
  explicit AllocationLimit(size_t limit) { g_largest_allocation = limit; }
  ~AllocationLimit() { g_largest_allocation = SIZE_MAX; }
};

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // One record with a 4 MB field between ordinary ones: the reader's record storage has to
    // grow past the 1 MB limit to hold it.
    std::string csv = "id,body\n1,a\n2," + std::string(4 << 20, 'x') + "\n3,c\n";
    scree_testing::write_file(csv_, csv);
    auto config = config::parse_config(
        "general: {threads: 2, chunk_size: 2}\ntable:\n  name: t\n  fields: {id: integer, body: text}\n"
        "output: {oid: 16384, toast_oid: 16385}\ndata_source: {csv: {delimiter: ','}}\n");
    ASSERT_TRUE(config) << config.error().message();
    config_ = *config;
    scree_testing::reset_relations(config_, dir_.path());
  }

  TempDir dir_{"oom"};
  std::string csv_ = dir_.file("in.csv");
  config::Config config_;
};

TEST_F(OutOfMemory, LoadFailsWithAnErrorValue) {
  tl::expected<void, error::Error> result;
  {
    const AllocationLimit limit(1 << 20);
    result = insert_values(config_, csv_, dir_.path(), nullptr);
  }
  ASSERT_FALSE(result.has_value());
  const std::string chain = support::error_chain(result.error());
  EXPECT_NE(chain.find("Direct loader terminated with error"), std::string::npos) << chain;
  EXPECT_NE(chain.find("out of memory"), std::string::npos) << chain;
  // Without the limit the same file loads: the failure was the allocation's alone.
  scree_testing::reset_relations(config_, dir_.path());
  auto again = insert_values(config_, csv_, dir_.path(), nullptr);
  EXPECT_TRUE(again.has_value()) << support::error_chain(again.error());
}

TEST_F(OutOfMemory, ValidationPassFailsWithAFault) {
  tl::expected<ValidationSummary, ValidationError> result;
  {
    const AllocationLimit limit(1 << 20);
    result = validate(csv_, config_.table.fields);
  }
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(result.error()));
  EXPECT_EQ(std::get<Error>(result.error()).faults(), 1u);
  EXPECT_TRUE(validate(csv_, config_.table.fields).has_value());
}

// The same on several threads: the reading thread's allocation fails while the workers run;
// they are wound down before the pass returns its fault.
TEST_F(OutOfMemory, ValidationPassOnSeveralThreadsFailsWithAFaultAndLeavesNoThread) {
  const ValidationThreads threads{.workers = 2, .chunk_size = 1};
  tl::expected<ValidationSummary, ValidationError> result;
  {
    const AllocationLimit limit(1 << 20);
    result = validate(csv_, config_.table.fields, nullptr, std::nullopt, 100, threads);
  }
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(result.error()));
  EXPECT_EQ(std::get<Error>(result.error()).faults(), 1u);
  EXPECT_EQ(scree_testing::threads_named({"validator_"}), 0u) << "a thread outlived the pass";
  EXPECT_TRUE(validate(csv_, config_.table.fields, nullptr, std::nullopt, 100, threads).has_value());
}

}  // namespace
}  // namespace tarn::csv_file
