// The folders the desktop's commands write into, each with a link planted in its place (the
// configuration directory is shared with a group, and so may the Compose file's folder be): the
// command refuses it by name and nothing lands where the link points.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/compose_commands.hpp"
#include "commands/env_file_commands.hpp"
#include "commands/inbox_commands.hpp"
#include "commands/setup_commands.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Runs commands that write into a folder while a symbolic link stands in that folder's place, and
// expects an error that names the folder and a link target left empty. The fixture first provides
// the buckets, objects, credentials and Compose path the commands work with, so that the link is
// what stops them. The table pairs each planted path with a command, and the loop rebuilds the
// downloads, plants the link, runs the command and takes the link away again.
class PlantedLinkTest : public ::testing::Test {
  protected:
    PlantedLinkTest() {
        m_setup.google().create_bucket("tavo-releases");
        m_setup.google().create_bucket("tavo-inbox");
        m_setup.google().put_object("tavo-releases", "templates/fragments/core.yml", "version: 3");
        m_setup.google().put_object("tavo-releases", "templates/env/general.env", "CODE=H1\n");
        m_setup.google().put_object("tavo-inbox", "H1/m1/settings.json", "{}");
        config::CorlenConfig config = config::default_config();
        config.hospital_code = "H1";
        config.gcs_credentials_path = m_setup.key_path().string();
        config.docker_compose_path = (m_deployment.path() / "docker-compose.yml").string();
        EXPECT_OK(config::write_config(config));
    }

    testutil::FirestoreSetup m_setup;
    testutil::ScopedEnv m_storage{"STORAGE_EMULATOR_HOST", m_setup.google().emulator_host()};
    testutil::TempDir m_deployment;
    // The target of each planted link. It must stay empty, as anything found in it came through a
    // link.
    testutil::TempDir m_outside;
};

TEST_F(PlantedLinkTest, EveryFolderACommandWritesIntoRefusesALinkInItsPlace) {
    // A certificate in a real downloads folder, so that install_certificate has a valid source and
    // fails at the linked certs folder.
    const fs::path downloaded = config::downloads_path() / "m2" / "server.pem";
    // std::function lets lambdas with and without captures share one array. Those that capture
    // refer to locals of this test, which outlive the loop.
    const struct {
        fs::path planted;
        std::function<Answer()> command;
    } cases[] = {
        {config::downloads_path(),
         [] {
             return call_text(
                 download_attachment, "download_attachment",
                 R"({"messageId": "m1", "attachmentIndex": 0, "fileName": )"
                 R"("settings.json", "fileUrl": "gs://tavo-inbox/H1/m1/settings.json", )"
                 R"("fileNames": ["settings.json"]})");
         }},
        {config::downloads_path() / "m1",
         [] {
             return call_text(
                 download_attachment, "download_attachment",
                 R"({"messageId": "m1", "attachmentIndex": 0, "fileName": )"
                 R"("settings.json", "fileUrl": "gs://tavo-inbox/H1/m1/settings.json", )"
                 R"("fileNames": ["settings.json"]})");
         }},
        {config::config_dir() / "certs",
         [&] {
             return call(install_certificate, "install_certificate",
                         {{"filePath", downloaded.string()}});
         }},
        {config::config_dir() / "backups",
         [] { return call(setup_configure_backups, "setup_configure_backups"); }},
        {m_deployment.path() / "env",
         [] {
             return call(save_env_file, "save_env_file",
                         {{"name", "general.env"}, {"content", "MYSQL_PASSWORD=secret\n"}});
         }},
        {m_deployment.path() / "env",
         [] { return call(download_env_templates, "download_env_templates"); }},
        {m_deployment.path() / "fragments",
         [] { return call(download_compose_template, "download_compose_template"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        // An earlier row may have put a link at or below this folder, so it is rebuilt for each
        // row. remove_all deletes a link itself and does not follow it.
        fs::remove_all(config::downloads_path());
        ASSERT_OK(infra::make_real_directories(config::config_dir(), "downloads/m2"));
        ASSERT_OK(infra::write_file_atomic(downloaded, "-----BEGIN CERTIFICATE-----"));
        // Clears a real folder at the planted path, since a link cannot be created over one. In
        // the first row this also takes the certificate just written, which that row does not
        // need.
        fs::remove_all(c.planted);
        fs::create_directories(c.planted.parent_path());
        fs::create_symlink(m_outside.path(), c.planted);

        const std::string text = error_text(c.command());
        EXPECT_NE(text.find(c.planted.string() +
                            " is a link where the program keeps a folder: it is not followed"),
                  std::string::npos)
            << text;
        // The error alone would not show that the refusal came before the first write.
        EXPECT_TRUE(fs::is_empty(m_outside.path()));
        // Removes only the link, so that the next command does not meet the link of this row.
        fs::remove(c.planted);
    }
}

}  // namespace
}  // namespace corlen::commands
