#include "tarn/error.h"

#include <fmt/format.h>

#include "support/errors/quote.h"

namespace tarn::error {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kOpenTableFile: return "Failed to open table file";
    // The quoted form brings its own quotes; the message adds one more pair around them.
    case Kind::kReadCfg: return fmt::format("Read config \"{}\"", support::quote(text_));
    case Kind::kParseConfig: return fmt::format("Failed to read configuration file: '{}'", text_);
    case Kind::kCreatePage: return "Failed to create page";
    case Kind::kSettingsNotFound: return fmt::format("{} settings not found, check configuration file", text_);
    case Kind::kDirectLoader: return "Direct loader terminated with error";
    case Kind::kCreateFreeLobOidsGenerator: return "Failed to create LOB oids generator";
  }
  return {};
}

}  // namespace tarn::error
