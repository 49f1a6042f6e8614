#pragma once

#include <string_view>

namespace corlen::config {

// This program's version: the build option CORLEN_VERSION. It lives in an object of its own
// (version.cpp, the library corlen_version), so a build can link the same objects under another
// version without compiling anything else again.
extern const std::string_view k_version;

}  // namespace corlen::config
