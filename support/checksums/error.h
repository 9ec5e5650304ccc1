// The refusals of the page checksum step.
//
// A page is only checksummed when it looks like a heap page of this layout: a never-initialised
// page (upper 0) or one with a foreign size-and-version word (for example an encrypted block)
// is refused rather than given a checksum the server would then trust.
#pragma once

#include <string>

#include "support/errors/error.h"

namespace checksums {

class Error : public support::ErrorBase {
 public:
  enum class Kind { kBlockVersionMismatch, kNewPage };

  // "Possibly encrypted block"
  static Error block_version_mismatch() { return Error(Kind::kBlockVersionMismatch); }
  // The message-catalogue fallback text of the key new_page_reached: "<tag>: {new_page_reached}"
  // with the language tag of the user's locale (locale_language_tag()).
  static Error new_page() { return Error(Kind::kNewPage); }

  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The language tag of the user's message locale, BCP 47 style: "de-DE" for LC_ALL,
// LC_MESSAGES or LANG (the first one set and not empty) holding "de_DE.UTF-8" or
// "de_DE.UTF-8@euro"; "fr" for "fr". "en-US" when the locale is unset, "C" or "POSIX"
// (with or without an encoding).
std::string locale_language_tag();

}  // namespace checksums
