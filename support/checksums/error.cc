/*
 * Turns a checksum refusal into its message text; the new-page text starts with a language tag
 * that locale_language_tag() builds from the first non-empty locale variable.
 */
#include "support/checksums/error.h"

#include <cstdlib>
#include <string_view>

namespace checksums {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kBlockVersionMismatch: return "Possibly encrypted block";
    case Kind::kNewPage: return locale_language_tag() + ": {new_page_reached}";
  }
  // Reached only for a kind value outside the enum, which yields an empty text.
  return {};
}

std::string locale_language_tag() {
  std::string_view name;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]: the tag keeps language and territory.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en-US";
  std::string tag(name);
  // Only the first underscore becomes a hyphen: "de_DE" gives "de-DE".
  if (const size_t underscore = tag.find('_'); underscore != std::string::npos) tag[underscore] = '-';
  return tag;
}

}  // namespace checksums
