/*
 * Checks page_checksum against known server answers, its disregard of the stored checksum field
 * and of alignment, and its sensitivity to every word. It also checks that set_page_checksum
 * either stamps a page or refuses it unchanged, and, through a fixture that saves and restores the
 * locale variables, that the new-page message follows the locale. Pages are byte vectors whose
 * 16-bit header fields are written with put16.
 */
#include "support/checksums/page_checksum.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/errors/error.h"

namespace checksums {
namespace {

using Page = std::vector<uint8_t>;

// Both helpers copy through memcpy, so any offset works whatever its alignment; values are in the
// host's byte order.
void put16(Page& page, size_t offset, uint16_t value) { std::memcpy(page.data() + offset, &value, 2); }
uint16_t get16(const Page& page, size_t offset) {
  uint16_t value;
  std::memcpy(&value, page.data() + offset, 2);
  return value;
}

// An empty heap page as the loader creates it.
Page new_page() {
  // Zeros everywhere but the header; pd_upper is non-zero and pd_pagesize_version is 0x2004 (8192
  // | 4), so set_page_checksum accepts this page.
  Page page(kBlockSize, 0);
  put16(page, 10, 0x0004);  // pd_flags
  put16(page, 12, 24);      // pd_lower
  put16(page, 14, 8192);    // pd_upper
  put16(page, 16, 8192);    // pd_special
  put16(page, 18, 0x2004);  // pd_pagesize_version
  return page;
}

Page pattern_page() {
  Page page(kBlockSize);
  // Bytes 0, 1 and 2 hold 3, 10 and 17, and the pattern repeats every 256 bytes, so the checksum
  // field itself is non-zero here.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
  return page;
}

Page ff_page() { return Page(kBlockSize, 0xFF); }

// Known answers from PostgreSQL 15.20: pageinspect's page_checksum(page, blkno) on the same
// bytes (its smallint result read as unsigned).
TEST(PageChecksumTest, MatchesServer) {
  struct Case {
    const char* name;
    Page (*make)();
    uint32_t block;
    uint16_t expected;
  };
  // The results for block 0 and block 1 are one apart, because the block number is XORed into the
  // sum before the reduction and XOR with 1 only toggles the sum's lowest bit.
  const Case cases[] = {
      {"new", new_page, 0, 61413},
      {"new", new_page, 1, 61412},
      {"new", new_page, 12345, 29},
      {"new", new_page, 2147483647, 36892},
      {"pattern", pattern_page, 0, 43596},
      {"pattern", pattern_page, 1, 43595},
      {"pattern", pattern_page, 12345, 55827},
      {"pattern", pattern_page, 2147483647, 54709},
      {"ff", ff_page, 0, 3612},
      {"ff", ff_page, 1, 3613},
      {"ff", ff_page, 12345, 15893},
      {"ff", ff_page, 2147483647, 29157},
  };
  for (const Case& c : cases) {
    // Labels a failure with the page kind and the block, since four cases share each name.
    SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(c.block));
    const Page page = c.make();
    EXPECT_EQ(page_checksum(page.data(), c.block), c.expected);
  }
}

TEST(PageChecksumTest, IgnoresTheStoredChecksumAndReadsUnalignedPages) {
  const Page page = pattern_page();
  const uint16_t expected = page_checksum(page.data(), 5);

  Page stamped = page;
  // Bytes 8-9 are pd_checksum, which checksum_block zeroes in its own copy of the first row, so
  // 0xBEEF cannot change the result.
  put16(stamped, 8, 0xBEEF);
  EXPECT_EQ(page_checksum(stamped.data(), 5), expected);
  EXPECT_EQ(get16(stamped, 8), 0xBEEF) << "the page itself is not changed";

  // Starting one byte into the buffer gives a page address that is not 4-byte aligned; the result
  // must not depend on this.
  std::vector<uint8_t> shifted(kBlockSize + 1);
  std::memcpy(shifted.data() + 1, page.data(), kBlockSize);
  EXPECT_EQ(page_checksum(shifted.data() + 1, 5), expected);
}

TEST(PageChecksumTest, EveryWordCountsAndTheResultIsNeverZero) {
  const Page base = pattern_page();
  const uint16_t original = page_checksum(base.data(), 0);
  // One flipped bit in every 32-bit word outside the checksum field changes the sum (the
  // reduction could map two sums together, but not for these).
  for (size_t offset = 0; offset < kBlockSize; offset += 4) {
    // Byte 8 lies inside the zeroed checksum field, so flipping its bit 4 could not change the
    // sum.
    if (offset == 8) continue;
    Page page = base;
    page[offset] ^= 0x10;
    ASSERT_NE(page_checksum(page.data(), 0), original) << "offset " << offset;
  }
  // The +1 after the modulo limits results to 1..65535, so no block number, even past 65535, may
  // give 0.
  for (uint32_t block = 0; block < 70000; ++block) ASSERT_NE(page_checksum(base.data(), block), 0);
}

TEST(SetPageChecksumTest, StampsOrRefuses) {
  struct Case {
    const char* name;
    uint16_t upper;
    uint16_t size_version;
    std::optional<Error::Kind> refusal;
  };
  // With both fields wrong, kNewPage is expected because set_page_checksum tests pd_upper first;
  // 0x2008 keeps size 8192 with version 8, while 0x4004 is size 16384 with version 4.
  const Case cases[] = {
      {"heap page", 8192, 0x2004, std::nullopt},
      {"never initialised", 0, 0x2004, Error::Kind::kNewPage},
      {"both wrong: the new page is reported", 0, 0x2008, Error::Kind::kNewPage},
      {"other layout version", 8192, 0x2008, Error::Kind::kBlockVersionMismatch},
      {"other block size", 8192, 0x4004, Error::Kind::kBlockVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page = new_page();
    put16(page, 14, c.upper);
    put16(page, 18, c.size_version);
    // A non-zero stored value shows that a stamp overwrites the field and that a refusal leaves it
    // in place.
    put16(page, 8, 0x1234);
    const Page before = page;
    const auto result = set_page_checksum(page.data(), 77);
    if (!c.refusal) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(get16(page, 8), page_checksum(before.data(), 77));
      // Putting the old value back lets the whole-page comparison prove that bytes 8-9 were the
      // only change.
      put16(page, 8, 0x1234);
      EXPECT_EQ(page, before) << "only the checksum field changes";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *c.refusal);
      EXPECT_EQ(page, before);
    }
  }
  // A zeroed page, as a writer might get from an uninitialised buffer.
  Page zeros(kBlockSize, 0);
  // An all-zero page has pd_upper 0, so it is refused as new before its version field is looked
  // at.
  const auto result = set_page_checksum(zeros.data(), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::kNewPage);
}

// Restores the locale variables a test changed.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // Same order as the search in locale_language_tag; saved_ follows this order, which TearDown
  // relies on.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // nullopt records an unset variable, so TearDown unsets it instead of setting it to an empty
      // string.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, ErrorTextsFollowTheMessageLocale) {
  EXPECT_EQ(Error::block_version_mismatch().message(), "Possibly encrypted block");

  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // The cases show the precedence LC_ALL, then LC_MESSAGES, then LANG; empty values are skipped,
  // codeset and @modifier are cut off, and C or POSIX gives en-US even when a later variable names
  // a real locale.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en-US: {new_page_reached}"},
      {nullptr, nullptr, "C", "en-US: {new_page_reached}"},
      {nullptr, nullptr, "C.UTF-8", "en-US: {new_page_reached}"},
      {"POSIX", nullptr, "de_DE.UTF-8", "en-US: {new_page_reached}"},
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE: {new_page_reached}"},
      {nullptr, "fr_CA.ISO-8859-1", "de_DE.UTF-8", "fr-CA: {new_page_reached}"},
      {"ja_JP.eucJP", "fr_CA", "de_DE", "ja-JP: {new_page_reached}"},
      {"", "", "nl_BE@euro", "nl-BE: {new_page_reached}"},
      {nullptr, nullptr, "sv", "sv: {new_page_reached}"},
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Error::new_page().message(), c.expected);
  }
}

}  // namespace
}  // namespace checksums
