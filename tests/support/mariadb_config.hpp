// The program's configuration for tests that run it against the test MariaDB server.
#pragma once

#include <string>

#include "config/config.hpp"
#include "support/mariadb.hpp"

namespace corlen::testutil {

// The defaults with hospital code "H01" and root's login to the test server.
inline config::CorlenConfig mariadb_config() {
    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H01";
    config.mysql_host = std::string(k_mariadb_host);
    config.mysql_port = mariadb_port();
    config.mysql_user = "root";
    config.mysql_password = std::string(k_mariadb_root_password);
    return config;
}

}  // namespace corlen::testutil
