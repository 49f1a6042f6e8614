#include "config/version.hpp"

namespace corlen::config {

constinit const std::string_view k_version = CORLEN_VERSION_TEXT;

}  // namespace corlen::config
