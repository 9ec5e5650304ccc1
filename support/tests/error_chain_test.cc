/*
 * Checks the chain text and the quoting helpers against exact expected strings. It covers the
 * Caused by layout and its indentation, where a context string lands, the system message form, the
 * escape of each control and invalid byte, and how values past 256 bytes are cut.
 */
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"

namespace support {
namespace {

TEST(ErrorChain, RendersCausesInOrderWithoutTrailingLineFeed) {
  const TextError lone("alone");
  EXPECT_EQ(error_chain(lone), "alone");

  // share moves each error into a shared pointer, so the next outer error can hold it as its
  // source: outer, then middle, then inner.
  auto inner = share(TextError("inner"));
  auto middle = share(TextError("middle", inner));
  const TextError outer("outer", middle);
  EXPECT_EQ(error_chain(outer), "outer\nCaused by:\n  -> middle\n  -> inner");
}

// The context belongs to the error itself, so it ends the first message, not the last cause.
TEST(ErrorChain, ContextFollowsTheErrorsOwnMessage) {
  EXPECT_EQ(error_chain(TextError("alone"), " (file \"a.csv\")"), "alone (file \"a.csv\")");
  const TextError outer("outer", share(TextError("inner")));
  EXPECT_EQ(error_chain(outer, " (file \"a.csv\")"), "outer (file \"a.csv\")\nCaused by:\n  -> inner");
}

TEST(ErrorChain, SystemErrorUsesTheSystemText) {
  // The expected text is the system's wording for errno 2, followed by the code.
  EXPECT_EQ(SystemError(2).message(), "No such file or directory (os error 2)");
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/etc/scree/config.yml", "\"/etc/scree/config.yml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01", "\"\\u{1}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  // Streaming c.in into the failure message shows the raw input next to any mismatch.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// A value of any size costs a few hundred bytes of message: its first 256 bytes, cut between
// characters, then its whole length.
TEST(QuoteValue, CutsLongValuesBetweenCharactersAndNamesTheirLength) {
  // Two bytes long, so placing it after 255 or after 254 'a's decides whether it crosses the
  // 256-byte limit.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* what;
    std::string in;
    std::string quoted;  // quote_value
    std::string shown;   // shown_value
  } cases[] = {
      {"short", "abc", "\"abc\"", "abc"},
      {"256 bytes: whole", std::string(256, 'a'), quote(std::string(256, 'a')), std::string(256, 'a')},
      {"257 bytes", std::string(257, 'a'), quote(std::string(256, 'a')) + "\u2026 (257 bytes)",
       std::string(256, 'a') + "\u2026 (257 bytes)"},
      {"a character across byte 256 stays whole or goes", std::string(255, 'a') + e_acute + "z",
       quote(std::string(255, 'a')) + "\u2026 (258 bytes)", std::string(255, 'a') + "\u2026 (258 bytes)"},
      {"a character ending at byte 256 stays", std::string(254, 'a') + e_acute + "z",
       quote(std::string(254, 'a') + e_acute) + "\u2026 (257 bytes)",
       std::string(254, 'a') + e_acute + "\u2026 (257 bytes)"},
      {"escapes are never cut", std::string(300, '"'), quote(std::string(256, '"')) + "\u2026 (300 bytes)",
       std::string(256, '"') + "\u2026 (300 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quote_value(c.in), c.quoted);
    EXPECT_EQ(shown_value(c.in), c.shown);
  }
  // 100 << 20 is 104857600 bytes. Only the shown part is quoted, so the result stays a few hundred
  // bytes.
  const std::string huge(100 << 20, 'x');
  EXPECT_EQ(quote_value(huge), quote(std::string(256, 'x')) + "\u2026 (104857600 bytes)");
}

TEST(ValidUtf8, RefusesWhatLossyUtf8Replaces) {
  EXPECT_TRUE(valid_utf8("caf\xC3\xA9"));
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_FALSE(valid_utf8("bad\xFF"));
  EXPECT_FALSE(valid_utf8("\xC3"));
  // The ED lead caps the second byte at 9F, so A0 fails.
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace support
