#include "backup/history.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/history_file.hpp"
#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;
using config::BackupRecord;
using config::BackupStatus;
using config::BackupType;

BackupRecord record(std::string id, int hour, BackupStatus status = BackupStatus::completed) {
    return BackupRecord{std::move(id),
                        BackupType::full,
                        status,
                        0,
                        sys_days{year{2025} / March / 7} + hours{hour},
                        false,
                        false,
                        "old error"};
}

TEST(BackupHistoryTest, MissingFileListsNothingAndUpdateWritesAnEmptyList) {
    const auto listed = list_backups();
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(std::filesystem::exists(backup_history_path()));
    ASSERT_OK(update_backup_record("any", BackupStatus::failed, 0, false, false, std::nullopt));
    EXPECT_EQ(testutil::read_file(backup_history_path()), "records = []\n");
}

TEST(BackupHistoryTest, ListNewestFirstAndUpdateOnlyTheFirstMatch) {
    ASSERT_OK(save_backup_history(
        {record("a", 10), record("b", 12), record("c", 11), record("b", 12), record("d", 10)}));
    const auto listed = list_backups();
    ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& r : *listed) {
        ids.push_back(r.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "b", "c", "a", "d"}));

    ASSERT_OK(update_backup_record("b", BackupStatus::completed, 42, true, false, std::nullopt));
    const auto history = load_backup_history();
    ASSERT_OK(history);
    const BackupRecord& changed = history->records[1];
    EXPECT_EQ(changed.status, BackupStatus::completed);
    EXPECT_EQ(changed.size_mb, 42U);
    EXPECT_TRUE(changed.uploaded);
    EXPECT_FALSE(changed.error.has_value());
    EXPECT_EQ(changed.created_at, record("b", 12).created_at);
    EXPECT_EQ(history->records[3], record("b", 12)) << "a later record with the id is untouched";
}

TEST(BackupHistoryTest, BrokenFilesAndNames) {
    std::filesystem::create_directories(backup_history_path().parent_path());
    std::ofstream(backup_history_path()) << "";
    const auto empty = list_backups();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(error::app_error_display(empty.error()),
              "Invalid configuration: Failed to parse backup history: missing field `records`");
    const auto update = update_backup_record("x", BackupStatus::failed, 0, false, false, "e");
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(testutil::read_file(backup_history_path()), "") << "never repaired or replaced";

    // A history that cannot be read is an error, not an empty history a save would replace.
    testutil::TempDir dir;
    std::ofstream(dir.path() / "file") << "";
    const auto unreadable = config::load_history_file<config::BackupHistory>(
        dir.path() / "file" / "backups.toml", config::parse_backup_history, "");
    ASSERT_FALSE(unreadable.has_value());
    const auto* io = unreadable.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::not_a_directory);

    EXPECT_EQ(backup_zip_name("H01-TAVO-07-03-2025-02-00-AM"), "H01-TAVO-07-03-2025-02-00-AM.zip");
    std::filesystem::remove(backup_history_path());
    EXPECT_EQ(backups_dir().value().path(), config::config_dir() / "backups");
    std::filesystem::remove(config::config_dir() / "backups");
    std::ofstream(config::config_dir() / "backups") << "a file";
    const auto not_a_folder = backups_dir();
    ASSERT_FALSE(not_a_folder.has_value());
    EXPECT_EQ(error::app_error_display(not_a_folder.error()),
              "File operation failed: " + (config::config_dir() / "backups").string() +
                  ": Not a directory");
    EXPECT_TRUE(std::filesystem::is_regular_file(config::config_dir() / "backups"));
}

}  // namespace
}  // namespace corlen::backup
