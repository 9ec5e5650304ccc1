#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "tarn/src/pipeline/record_manager.h"

// ThreadSanitizer does not model the standalone fences through which moodycamel's lock-free
// queue orders a slot's reuse, and reports every recycled slot as a race. Races of this code
// outside the queue are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:moodycamel::ConcurrentQueue\n"; }

namespace tarn::pipeline {
namespace {

csv::Record record_of(std::initializer_list<std::string_view> fields, uint64_t line) {
  csv::Record record;
  for (auto f : fields) record.push_field(f, false);
  record.set_line(line);
  return record;
}

TEST(RecordChunk, FillsInPlaceUpToItsCapacity) {
  RecordChunk chunk(3);
  EXPECT_TRUE(chunk.empty());
  chunk.push_back(record_of({"a", "b"}, 2));
  csv::Dialect dialect;
  dialect.has_header = false;
  dialect.flexible = true;
  csv::Reader reader = csv::Reader::from_text("\"c\"\n", dialect);
  ASSERT_EQ(chunk.read(reader), true);
  ASSERT_EQ(chunk.size(), 2u);
  std::vector<csv::Record::Field> spans;
  EXPECT_EQ(chunk.record(0, spans).field(1), "b");
  EXPECT_EQ(chunk.record(0, spans).size(), 2u);
  EXPECT_FALSE(chunk.record(0, spans).quoted(0));
  EXPECT_EQ(chunk.record(0, spans).line(), 2u);
  EXPECT_EQ(chunk.record(1, spans).field(0), "c");
  EXPECT_TRUE(chunk.record(1, spans).quoted(0));
  EXPECT_EQ(chunk.record(1, spans).line(), 1u);
  EXPECT_EQ(chunk.read(reader), false);
  EXPECT_EQ(chunk.size(), 2u);
  chunk.push_back(record_of({"d"}, 4));
  EXPECT_TRUE(chunk.full());
  EXPECT_EQ(chunk.capacity(), 3u);
  EXPECT_EQ(chunk.text_size(), 4u);
  size_t seen = 0;
  for (size_t i = 0; i < chunk.size(); ++i) seen += chunk.record(i, spans).size();
  EXPECT_EQ(seen, 4u);
}

// A record the reader refuses does not join the chunk, and the records before it stay whole;
// the reader goes on after it.
TEST(RecordChunk, RefusedRecordLeavesTheChunkAsItWas) {
  RecordChunk chunk(4);
  csv::Dialect dialect;
  dialect.has_header = false;
  csv::Reader reader = csv::Reader::from_text("a,b\nc,d,e\nf,\"g\"\n\"h", dialect);
  ASSERT_EQ(chunk.read(reader), true);
  auto refused = chunk.read(reader);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().resumable());
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_EQ(chunk.text_size(), 3u) << "a,b: a run of unquoted fields is kept with its delimiters";
  ASSERT_EQ(chunk.read(reader), true);
  ASSERT_EQ(chunk.size(), 2u);
  std::vector<csv::Record::Field> spans;
  EXPECT_EQ(chunk.record(1, spans).field(0), "f");
  EXPECT_EQ(chunk.record(1, spans).field(1), "g");
  EXPECT_TRUE(chunk.record(1, spans).quoted(1));
  EXPECT_EQ(chunk.record(1, spans).line(), 3u);
  EXPECT_FALSE(chunk.read(reader)) << "unterminated quote";
  EXPECT_EQ(chunk.size(), 2u);
  EXPECT_EQ(chunk.record(1, spans).size(), 2u);
  EXPECT_EQ(chunk.record(0, spans).field(1), "b");
}

// Records read into a chunk, some kept as their text alone, come out as the reader gives them
// one by one: every field, quoted flag and line, at every buffer size (so that records and
// fields cross refills anywhere) and for delimiters other than the comma.
TEST(RecordChunk, RecordsComeOutAsTheReaderReadsThem) {
  struct Case {
    const char* name;
    char delimiter;
    std::string text;
  } cases[] = {
      {"unquoted", ',', "a,bb,ccc\n1,22,333\n"},
      {"empty fields", ',', ",,\na,,\n,,b\n"},
      {"quoted among unquoted", ',', "a,\"b,c\",d\n\"\",x,y\nplain,row,here\n\"q\"\"q\",1,2\n"},
      {"text after the closing quote", ',', "\"a\"b,c,d\ne,f,g\n"},
      {"line ends", ',', "a,b\r\nc,d\r\n\r\ne,f\rg,h"},
      {"quoted line end", ',', "a,\"b\nc\"\nd,e\n"},
      {"no line end at the end", ',', "a,b\nc,"},
      {"one field", ',', "x\ny\n\"z\"\n"},
      {"tab", '\t', "a\tb,c\t\n\"d\te\"\tf\n"},
      {"multi-byte text", ';', "é;ü\n\"€\";ß\n"},
  };
  for (const Case& c : cases) {
    for (size_t buffer = 1; buffer <= c.text.size() + 1; ++buffer) {
      SCOPED_TRACE(fmt::format("{}, buffer {}", c.name, buffer));
      csv::Dialect dialect;
      dialect.has_header = false;
      dialect.flexible = true;
      dialect.delimiter = c.delimiter;
      csv::Reader one_by_one = csv::Reader::from_text(c.text, dialect, buffer);
      csv::Reader into_chunk = csv::Reader::from_text(c.text, dialect, buffer);
      RecordChunk chunk(64);
      while (chunk.read(into_chunk).value_or(false)) {
      }
      std::vector<csv::Record::Field> spans;
      csv::Record expected;
      size_t i = 0;
      while (one_by_one.read_record(expected).value_or(false)) {
        ASSERT_LT(i, chunk.size());
        const csv::RecordView got = chunk.record(i++, spans);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(got.line(), expected.line());
        for (size_t f = 0; f < got.size(); ++f) {
          EXPECT_EQ(got.field(f), expected.field(f)) << f;
          EXPECT_EQ(got.quoted(f), expected.quoted(f)) << f;
        }
      }
      EXPECT_EQ(i, chunk.size());
    }
  }
}

TEST(RecordManager, GrowsByThirtyOnlyWhenEveryBufferIsOut) {
  RecordManager pool(80, 9);
  EXPECT_EQ(pool.size_approx(), 64u);
  std::vector<RecordChunk> out;
  for (int i = 0; i < 64; ++i) out.push_back(pool.pop());
  EXPECT_EQ(pool.size_approx(), 0u);
  out.push_back(pool.pop());
  EXPECT_EQ(pool.size_approx(), 29u);
  for (const auto& chunk : out) {
    EXPECT_EQ(chunk.capacity(), 80u);
    EXPECT_TRUE(chunk.empty());
  }
}

TEST(RecordManager, BufferGivenBackIsEmptyAndKeepsItsCapacity) {
  RecordManager pool(2, 9);
  // Drain the pool so that the buffer given back is the one popped next.
  std::vector<RecordChunk> out;
  for (int i = 0; i < 64; ++i) out.push_back(pool.pop());
  RecordChunk chunk = std::move(out.back());
  out.pop_back();
  chunk.push_back(record_of({"x"}, 2));
  chunk.push_back(record_of({"y"}, 3));
  pool.push(std::move(chunk));
  RecordChunk again = pool.pop();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.capacity(), 2u);
  EXPECT_EQ(pool.size_approx(), 0u) << "the given-back buffer was reused, the pool did not grow";
}

// A buffer without storage makes room, at its first record, for what the last full buffer
// held: one allocation of each kind instead of one per doubling.
TEST(RecordManager, BareBufferMakesRoomForWhatTheLastFullOneHeld) {
  RecordManager pool(4, 0);
  RecordChunk full = pool.pop();
  while (!full.full()) full.push_back(record_of({std::string(100, 'a'), "b"}, 1));
  pool.push(std::move(full));  // stripped: the pool keeps no storage
  RecordChunk bare = pool.pop();
  EXPECT_EQ(bare.storage_bytes(), 0u);
  bare.push_back(record_of({"c"}, 2));
  EXPECT_GE(bare.storage_bytes(), 4 * 101u + 8 * 16u);
}

// A chunk of `records` records of `width` bytes each, taken from the pool and filled.
RecordChunk filled(RecordManager& pool, size_t width) {
  RecordChunk chunk = pool.pop();
  while (!chunk.full()) chunk.push_back(record_of({std::string(width, 'w')}, 1));
  return chunk;
}

// The pool's memory follows the buffers in flight, not the records that passed through it.
TEST(RecordManager, KeepsStorageOfAtMostItsBoundOfFreeBuffers) {
  constexpr size_t kKept = 3;
  RecordManager pool(10, kKept);
  std::vector<RecordChunk> out;
  for (int i = 0; i < 8; ++i) out.push_back(filled(pool, 20000));
  for (auto& chunk : out) {
    EXPECT_GE(chunk.storage_bytes(), 10u * 20000);
    pool.push(std::move(chunk));
  }
  out.clear();
  EXPECT_EQ(pool.kept_approx(), kKept);
  EXPECT_EQ(pool.size_approx(), 64u);
  // The kept buffers come out first, with their storage; every later one holds none.
  for (size_t i = 0; i < 64; ++i) out.push_back(pool.pop());
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < kKept) {
      EXPECT_GE(out[i].storage_bytes(), 10u * 20000) << i;
    } else {
      EXPECT_EQ(out[i].storage_bytes(), 0u) << i;
    }
  }
}

// A load that keeps its buffers in flight at the bound never gains a new buffer with storage:
// however many chunks pass, the same few carry them.
TEST(RecordManager, ReusesKeptBuffersBeforeBareOnes) {
  RecordManager pool(10, 2);
  for (int round = 0; round < 1000; ++round) {
    RecordChunk a = filled(pool, 1000);
    RecordChunk b = filled(pool, 1000);
    pool.push(std::move(a));
    pool.push(std::move(b));
  }
  EXPECT_EQ(pool.kept_approx(), 2u);
  size_t with_storage = 0;
  std::vector<RecordChunk> out;
  const size_t free = pool.size_approx();
  for (size_t i = 0; i < free; ++i) out.push_back(pool.pop());
  for (const auto& chunk : out) with_storage += chunk.storage_bytes() != 0;
  EXPECT_EQ(with_storage, 2u);
}

// A buffer that held one outsized record gives its memory back when it returns; one of
// ordinary wide records keeps it.
TEST(RecordManager, BufferThatHeldAnOutsizedRecordReleasesItsStorage) {
  RecordManager pool(2, 4);
  // Drain the pool so that the buffer given back is the one popped next.
  std::vector<RecordChunk> out;
  for (int i = 0; i < 64; ++i) out.push_back(pool.pop());
  RecordChunk chunk = std::move(out.back());
  out.pop_back();
  chunk.push_back(record_of({std::string(20000, 'y')}, 1));
  chunk.push_back(record_of({std::string(RecordManager::kSlotStorageLimit + 1, 'x')}, 2));
  pool.push(std::move(chunk));
  RecordChunk again = pool.pop();
  EXPECT_EQ(again.storage_bytes(), 0u);
  again.push_back(record_of({std::string(20000, 'y')}, 3));
  again.push_back(record_of({std::string(20000, 'z')}, 4));
  EXPECT_EQ(again.largest_text(), 20000u);
  pool.push(std::move(again));
  RecordChunk kept = pool.pop();
  EXPECT_GE(kept.storage_bytes(), 2 * 20000u);
  EXPECT_LT(kept.storage_bytes(), 4 * 20000u + 1024);
}

// One thread pops and fills, others give back: no buffer is lost or duplicated.
TEST(RecordManager, ConcurrentPopAndPush) {
  RecordManager pool(4, 9);
  constexpr int kRounds = 20000;
  moodycamel::ConcurrentQueue<RecordChunk> in_flight;
  std::atomic<int> returned{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      RecordChunk chunk(0);
      while (returned.load() < kRounds) {
        if (in_flight.try_dequeue(chunk)) {
          EXPECT_EQ(chunk.size(), 1u);
          pool.push(std::move(chunk));
          ++returned;
        }
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    RecordChunk chunk = pool.pop();
    ASSERT_TRUE(chunk.empty());
    chunk.push_back(record_of({"r"}, i));
    in_flight.enqueue(std::move(chunk));
  }
  for (auto& t : workers) t.join();
  EXPECT_GE(pool.size_approx(), 64u);
  // Every buffer is back: the 64 of the start and 30 per growth.
  EXPECT_EQ((pool.size_approx() - 64) % 30, 0u);
}

}  // namespace
}  // namespace tarn::pipeline
