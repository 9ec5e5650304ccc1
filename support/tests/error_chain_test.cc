#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"

namespace support {
namespace {

TEST(ErrorChain, RendersCausesInOrderWithoutTrailingLineFeed) {
  const TextError lone("alone");
  EXPECT_EQ(error_chain(lone), "alone");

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
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace support
