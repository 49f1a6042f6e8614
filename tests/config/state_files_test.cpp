#include "config/state_files.hpp"

#include <gtest/gtest.h>

namespace corlen::config {
namespace {

// What the program keeps itself is told from the rest whatever the case of its name, so that a
// received file never takes its place.
TEST(StateFilesTest, TheProgramsOwnFilesAndOnlyThemAreOwn) {
    for (const char* name :
         {"corlen.toml", "gcs-credentials.json", "broker-password", "backups.toml",
          "update_history.toml", "shell_audit.toml", "binlog-lan-state.json",
          "BINLOG-LAN-STATE.JSON", "daemon.log", "corlen.toml.lock", "backup.lock", "X.LOCK",
          "certs", "backups", "downloads"}) {
        EXPECT_TRUE(is_own_state_file(name)) << name;
    }
    for (const char* name : {"binlog-lan-state.json.example", "settings.json", "seed.sql",
                             "corlen.toml.bak", "lock", "certs2", ""}) {
        EXPECT_FALSE(is_own_state_file(name)) << name;
    }
}

}  // namespace
}  // namespace corlen::config
