// Backups whose tables are dumped inside the MySQL container, through the real `docker` CLI and
// the test engine (scripts/test-docker): the container is a busybox one named tavo-db whose
// `mysqldump` is a stand-in script; the databases come from the test MariaDB server.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <signal.h>

#include "backup/history.hpp"
#include "backup/run.hpp"
#include "config/config.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/text.hpp"
#include "infra/zip_reader.hpp"
#include "support/child.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DockerEngineDumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::remove_all_containers();
        // The tests of this program share one run (both fixtures): each starts from no backups.
        std::filesystem::remove_all(backups_dir().value().path());
        std::filesystem::remove(backup_history_path());
        ASSERT_OK(config::write_config(testutil::mariadb_config()));
        // No local mysqldump: the tables are dumped in the container.
        fs::create_directories(m_bin);
        testutil::write_script(m_bin / "mysqldump", "exit 127");
        ASSERT_OK(m_pool->execute("DROP DATABASE IF EXISTS container_probe"));
    }
    void TearDown() override {
        testutil::remove_all_containers();
        EXPECT_OK(m_pool->execute("DROP DATABASE IF EXISTS container_probe"));
    }

    // The MySQL container, whose mysqldump runs `script` (after noting its pid in /tmp/dumps).
    static void start_container(const std::string& script) {
        testutil::docker_cli(
            {"run", "-d", "--name", "tavo-db", "--network", "none", "tavo-test/busybox:1", "sh",
             "-c",
             "printf '%s\\n' '#!/bin/sh' 'echo $$ >> /tmp/dumps' '" + script +
                 "' > /bin/mysqldump && busybox chmod 755 /bin/mysqldump && exec sleep 1000"});
    }

    // The pids of the container's dumps that still run.
    static std::vector<std::string> running_dumps() {
        const std::string out = testutil::docker_cli(
            {"exec", "tavo-db", "sh", "-c",
             "for p in $(cat /tmp/dumps 2>/dev/null); do kill -0 $p 2>/dev/null && echo $p; "
             "done; true"});
        std::vector<std::string> pids;
        for (const auto line : infra::split_lines(out)) {
            pids.emplace_back(line);
        }
        return pids;
    }

    testutil::TempDir m_dir;
    fs::path m_bin = m_dir.path() / "bin";
    std::unique_ptr<infra::MySqlPool> m_pool =
        infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
};

TEST_F(DockerEngineDumpTest, DumpsComeThroughDockerExecIntoTheArchive) {
    for (const char* statement :
         {"CREATE DATABASE container_probe", "CREATE TABLE container_probe.fine (v INT)",
          "CREATE TABLE container_probe.broken (v INT)"}) {
        ASSERT_OK(m_pool->execute(statement));
    }
    start_container(
        "case \"$*\" in *broken*) echo \"no such table\" >&2; exit 2 ;; esac; "
        "echo \"-- dumped $* with a password: ${MYSQL_PWD:+yes}\"");
    const testutil::ScopedEnv path{"PATH", m_bin.string() + ":/usr/bin:/bin"};
    const auto result = run_backup(config::BackupType::full);
    ASSERT_OK(result);
    auto reader =
        infra::ZipReader::open(backups_dir().value() / backup_zip_name(result->backup_id));
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    const std::string fine = result->backup_id + "/container_probe/tables/fine.sql";
    const auto found =
        std::find_if(entries->begin(), entries->end(),
                     [&](const infra::ZipEntry& entry) { return entry.name == fine; });
    ASSERT_NE(found, entries->end());
    ASSERT_OK(reader->extract(found->index, m_dir.path() / "fine.sql"));
    EXPECT_EQ(testutil::read_file(m_dir.path() / "fine.sql"),
              "-- dumped -uroot --skip-triggers --single-transaction --skip-add-locks "
              "--default-character-set=binary -- "
              "container_probe fine with "
              "a password: yes\n");
    std::string manifest;
    for (const infra::ZipEntry& entry : *entries) {
        if (entry.name == result->backup_id + "/manifest.json") {
            ASSERT_OK(reader->extract(entry.index, m_dir.path() / "manifest.json"));
            manifest = testutil::read_file(m_dir.path() / "manifest.json");
        }
    }
    EXPECT_NE(manifest.find("\"container_probe.broken (table): MySQL connection failed: "
                            "mysqldump failed for container_probe.broken: no such table\""),
              std::string::npos)
        << manifest;
    EXPECT_TRUE(running_dumps().empty());
}

// `docker exec` leaves its command running when its client goes; the dump must not outlive the
// backup, holding its transaction open.
TEST_F(DockerEngineDumpTest, KilledBackupStopsTheDumpsInTheContainer) {
    start_container("exec sleep 300");
    testutil::BackgroundProgram program({"backup", "full"},
                                        {{"PATH", m_bin.string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(testutil::eventually([] { return !running_dumps().empty(); }, 60s))
        << program.out() << program.err();
    const auto dumps = running_dumps();
    program.send_signal(SIGKILL);
    ASSERT_TRUE(program.wait(30s).has_value());
    EXPECT_TRUE(testutil::eventually([] { return running_dumps().empty(); }, 60s))
        << "still running in the container: " << infra::join_lines(running_dumps());
    EXPECT_FALSE(dumps.empty());
}

}  // namespace
}  // namespace corlen::backup
