// The application's name and version texts.
#pragma once

#include <string>

namespace scree {

inline constexpr const char* kAppName = "scree";
inline constexpr const char* kLoadVersion = "1.5.3";

// "1.5.3, commit " followed by the 40-hex-digit revision the binary was built from.
std::string app_version();

}  // namespace scree
