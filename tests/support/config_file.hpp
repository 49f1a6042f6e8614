// A configuration file as a person or an older version of the program could have left it: written
// whole without the rules every writer of the program holds to, for tests of the checks at the
// places where a stored value is used.
#pragma once

#include "config/config.hpp"
#include "infra/files.hpp"
#include "support/expected.hpp"

namespace corlen::testutil {

inline void write_config_unchecked(const config::CorlenConfig& config) {
    ASSERT_OK(infra::make_directories(config::config_file_path().parent_path()));
    ASSERT_OK(infra::write_file_atomic(config::config_file_path(), config::config_to_toml(config),
                                       infra::FileAccess::private_));
}

}  // namespace corlen::testutil
