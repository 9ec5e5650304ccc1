/*
 * Checks the text that error_chain makes of each library Error constructor. The text is the
 * constructor's headline, then every cause on its own line under "Caused by:".
 */
#include <gtest/gtest.h>

#include <string>

#include "support/errors/error.h"
#include "tarn/error.h"

namespace tarn::error {
namespace {

TEST(LibraryError, MessagesAndSources) {
  // Two nested causes, so every chain must list both levels in order.
  const auto cause = support::share(support::TextError("inner", support::share(support::TextError("innermost"))));
  struct Case {
    Error error;
    std::string chain;
  } cases[] = {
      {Error::open_table_file(cause), "Failed to open table file\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::read_cfg(cause, "/etc/x.yml"), "Read config \"\"/etc/x.yml\"\"\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::read_cfg(cause, "/etc/a\"b\\c.yml"),
       "Read config \"\"/etc/a\\\"b\\\\c.yml\"\"\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::parse_config(cause, "general: {}\n"),
       "Failed to read configuration file: 'general: {}\n'\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::create_page(cause), "Failed to create page\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::settings_not_found("CSV"), "CSV settings not found, check configuration file"},
      {Error::direct_loader(cause), "Direct loader terminated with error\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::create_free_lob_oids_generator(cause),
       "Failed to create LOB oids generator\nCaused by:\n  -> inner\n  -> innermost"},
      {Error::direct_loader(nullptr), "Direct loader terminated with error"},
  };
  // A null cause leaves the headline alone with no Caused by. read_cfg prints the path inside two
  // pairs of quotes, with its quotes and backslashes escaped.
  for (const auto& c : cases) EXPECT_EQ(support::error_chain(c.error), c.chain);
}

}  // namespace
}  // namespace tarn::error
