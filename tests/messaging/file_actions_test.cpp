#include "messaging/file_actions.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::messaging {
namespace {

namespace fs = std::filesystem;

// Files as a download leaves them: in a message's folder under `downloads`.
class DownloadedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(m_folder); }
    fs::path downloaded(const std::string& name, const std::string& content) {
        const fs::path path = m_folder / name;
        EXPECT_TRUE(infra::write_file_atomic(path, content).has_value());
        return path;
    }
    static fs::path write_key(const fs::path& path, const std::string& content) {
        EXPECT_TRUE(infra::write_file_atomic(path, content).has_value());
        return path;
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }

    const fs::path m_folder = config::downloads_path() / "m1";
    testutil::TempDir m_dir;
};

TEST_F(DownloadedFileTest, ApplyCopiesJsonThatParsesAndSqlAsItIs) {
    // Older copies are replaced; the directory holds keys and passwords: so may the copies.
    const fs::path copy = config::config_dir() / "settings.json";
    ASSERT_OK(infra::write_file_atomic(copy, "old"));
    ASSERT_OK(infra::write_file_atomic(config::config_dir() / "seed.sql", "old"));
    const auto json = apply_config_file(downloaded("settings.json", R"({"a": [1, 2]})"));
    ASSERT_OK(json);
    EXPECT_EQ(*json, (FileActionResult{true, "File copied to " + copy.string()}));
    EXPECT_EQ(to_json(*json).dump(),
              R"({"success":true,"message":"File copied to )" + copy.string() + R"("})");
    EXPECT_EQ(testutil::read_file(copy), R"({"a": [1, 2]})");
    EXPECT_EQ(mode_of(copy), 0600U);
    ASSERT_OK(apply_config_file(downloaded("seed.sql", "not parsed; at all")));
    EXPECT_EQ(testutil::read_file(config::config_dir() / "seed.sql"), "not parsed; at all");
    EXPECT_EQ(mode_of(config::config_dir() / "seed.sql"), 0600U);

    const auto broken = apply_config_file(downloaded("broken.json", "{"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(error::app_error_display(broken.error()).starts_with("JSON error: "))
        << error::debug_string(broken.error());
    EXPECT_FALSE(fs::exists(config::config_dir() / "broken.json"));
}

TEST_F(DownloadedFileTest, MissingFilesAndOtherExtensionsAreAnswers) {
    const fs::path missing = m_folder / "gone.json";
    EXPECT_EQ(apply_config_file(missing).value(),
              (FileActionResult{false, "File not found: " + missing.string()}));
    EXPECT_EQ(install_certificate(missing).value(),
              (FileActionResult{false, "File not found: " + missing.string()}));
    EXPECT_EQ(
        apply_config_file(downloaded("UPPER.JSON", "{}")).value(),
        (FileActionResult{false, "Unsupported file extension: .JSON. Expected .json or .sql"}));
    EXPECT_EQ(apply_config_file(downloaded("notes", "x")).value(),
              (FileActionResult{false, "Unsupported file extension: .. Expected .json or .sql"}));
    EXPECT_EQ(install_certificate(downloaded("server.PEM", "x")).value(),
              (FileActionResult{false,
                                "Unsupported certificate extension: .PEM. Expected .pem, "
                                ".crt, .cer, or .key"}));
}

TEST_F(DownloadedFileTest, CertificatesGoToCertsAndKeysStayPrivate) {
    struct Case {
        const char* name;
        const char* content;
        unsigned mode;
    };
    const Case cases[] = {
        {"server.crt", "-----BEGIN CERTIFICATE-----", 0644},
        {"ca.cer", "-----BEGIN CERTIFICATE-----", 0644},
        {"server.key", "-----BEGIN EC PARAMETERS-----", 0600},
        {"bundle.pem", "-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----", 0600},
        {"chain.pem", "-----BEGIN CERTIFICATE-----", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = config::config_dir() / "certs" / c.name;
        EXPECT_EQ(install_certificate(downloaded(c.name, c.content)).value(),
                  (FileActionResult{true, "Certificate installed to " + destination.string()}));
        EXPECT_EQ(testutil::read_file(destination), c.content);
        EXPECT_EQ(mode_of(destination), c.mode);
    }
}

// Only what a download placed is taken: no other file of the machine, nothing through a link.
TEST_F(DownloadedFileTest, OnlyDownloadedAttachmentsAreTaken) {
    const fs::path secret = m_dir.path() / "secret.json";
    ASSERT_OK(infra::write_file_atomic(secret, R"({"password": "x"})"));
    fs::create_symlink(secret, m_folder / "link.json");
    fs::create_symlink(m_dir.path(), config::downloads_path() / "linked");
    ASSERT_OK(infra::write_file_atomic(m_dir.path() / "via.json", "{}"));
    ASSERT_OK(infra::write_file_atomic(config::downloads_path() / "top.json", "{}"));
    fs::create_directories(m_folder / "deeper");
    ASSERT_OK(infra::write_file_atomic(m_folder / "deeper" / "x.json", "{}"));
    // A FIFO would block a copy for ever: it is refused without being waited on.
    ASSERT_EQ(::mkfifo((m_folder / "pipe.json").c_str(), 0600), 0);
    const fs::path refused[] = {
        secret,
        m_folder / "link.json",
        config::downloads_path() / "linked" / "via.json",
        config::downloads_path() / "top.json",
        m_folder / "deeper" / "x.json",
        m_folder / ".." / "m1" / "x.json",
        fs::path("downloads") / "m1" / "x.json",
        config::config_dir() / "corlen.toml",
        m_folder / "deeper",
        m_folder / "pipe.json",
        m_folder.string() + "/",
        m_folder / ".",
        m_folder / "..",
        "",
        "/",
    };
    for (const fs::path& path : refused) {
        SCOPED_TRACE(path);
        for (const auto& result : {apply_config_file(path), install_certificate(path)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().is<error::Validation>())
                << error::debug_string(result.error());
        }
    }
    EXPECT_FALSE(fs::exists(config::config_dir() / "link.json"));
    EXPECT_FALSE(fs::exists(config::config_dir() / "via.json"));
    EXPECT_FALSE(fs::exists(config::config_dir() / "pipe.json"));
    EXPECT_FALSE(fs::exists(config::config_dir() / "certs"));
}

// What the program keeps itself is never replaced by a received file, whatever the case of its
// name; the file there stays as it was. The key file goes through the key's checks instead, and
// a name of another extension is no configuration file at all.
TEST_F(DownloadedFileTest, TheProgramsOwnFilesAreNeverReplaced) {
    for (const char* name :
         {"corlen.toml", "gcs-credentials.json", "broker-password", "backups.toml",
          "update_history.toml", "shell_audit.toml", "binlog-lan-state.json",
          "Binlog-Lan-State.json", "daemon.log", "corlen.toml.lock", "backup.lock"}) {
        SCOPED_TRACE(name);
        const fs::path kept = config::config_dir() / name;
        ASSERT_OK(infra::write_file_atomic(kept, "kept"));
        const auto applied = apply_config_file(downloaded(name, R"({"planted": true})"));
        EXPECT_FALSE(applied.has_value() && applied->success);
        EXPECT_EQ(testutil::read_file(kept), "kept");
        fs::remove(kept);
    }
    for (const char* name : {"binlog-lan-state.json", "Binlog-Lan-State.json"}) {
        const auto refused = apply_config_file(m_folder / name);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(error::app_error_display(refused.error()),
                  fmt::format("Validation failed: {} is one of the program's own files in {}: a "
                              "received file does not replace it",
                              name, config::config_dir().string()));
    }
    EXPECT_TRUE(apply_config_file(downloaded("binlog-lan-state.example.json", "{}"))->success);
}

// A link planted in the configuration directory is replaced, not written through.
TEST_F(DownloadedFileTest, NothingIsWrittenThroughALinkAtTheDestination) {
    const fs::path outside = m_dir.path() / "outside.pem";
    ASSERT_OK(infra::write_file_atomic(outside, "keep me"));
    for (const char* name : {"settings.json", "seed.sql"}) {
        SCOPED_TRACE(name);
        fs::create_symlink(outside, config::config_dir() / name);
        ASSERT_OK(apply_config_file(downloaded(name, "{}")));
        EXPECT_FALSE(fs::is_symlink(config::config_dir() / name));
        EXPECT_EQ(testutil::read_file(config::config_dir() / name), "{}");
    }
    EXPECT_EQ(testutil::read_file(outside), "keep me");

    fs::create_directories(config::config_dir() / "certs");
    fs::create_symlink(outside, config::config_dir() / "certs" / "server.pem");
    ASSERT_OK(install_certificate(downloaded("server.pem", "new")));
    EXPECT_EQ(testutil::read_file(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(config::config_dir() / "certs" / "server.pem"));

    fs::remove_all(config::config_dir() / "certs");
    fs::create_symlink(m_dir.path(), config::config_dir() / "certs");
    const auto via_link = install_certificate(m_folder / "server.pem");
    ASSERT_FALSE(via_link.has_value());
    EXPECT_TRUE(via_link.error().is<error::Io>()) << error::debug_string(via_link.error());
    EXPECT_EQ(testutil::read_file(outside), "keep me");
}

// A key file arriving in the inbox goes through the key commands' checks and is put in use; one
// they refuse leaves the key in use as it was.
TEST_F(DownloadedFileTest, AKeyFileArrivingIsCheckedAndPutInUse) {
    const fs::path key = config::credentials_file_path();
    const std::string old_key = R"({"type": "service_account", "project_id": "old"})";
    const std::string new_key = R"({"type": "service_account", "project_id": "new"})";
    const std::string not_a_key = R"({"type": "authorized_user", "project_id": "p"})";
    const std::string refusal =
        "Expected type \"service_account\", got \"authorized_user\". Make sure this is a GCP "
        "service account key.";
    ASSERT_OK(infra::write_file_atomic(key, old_key));
    EXPECT_EQ(apply_config_file(downloaded("gcs-credentials.json", not_a_key)).value(),
              (FileActionResult{false, refusal}));
    EXPECT_EQ(testutil::read_file(key), old_key);

    EXPECT_EQ(apply_config_file(downloaded("gcs-credentials.json", new_key)).value(),
              (FileActionResult{true, "File copied to " + key.string()}));
    EXPECT_EQ(testutil::read_file(key), new_key);
    EXPECT_EQ(mode_of(key), 0600U);
    EXPECT_EQ(config::load_config()->gcs_credentials_path, key.string());

    // The key in use under another name in the configuration directory is the key file too.
    const fs::path other = config::config_dir() / "sa.json";
    ASSERT_OK(infra::write_file_atomic(other, old_key));
    ASSERT_OK(config::update_config([&](config::CorlenConfig& config) {
        config.gcs_credentials_path = other.string();
        return error::Result<void>();
    }));
    EXPECT_EQ(apply_config_file(downloaded("sa.json", not_a_key)).value(),
              (FileActionResult{false, refusal}));
    EXPECT_EQ(testutil::read_file(other), old_key);
    EXPECT_EQ(config::load_config()->gcs_credentials_path, other.string());
}

// The configured key path may reach the configuration directory through a link: the key in use
// is told by where the path leads, not by how it is written, so a received file of its name still
// goes through the key's checks.
TEST_F(DownloadedFileTest, TheKeyInUseIsToldByWhereItsPathLeads) {
    const std::string old_key = R"({"type": "service_account", "project_id": "old"})";
    const std::string not_a_key = R"({"a": 1})";
    const std::string refusal =
        "This doesn't look like a GCP service account key. Expected fields: type, project_id";
    fs::create_symlink(config::config_dir(), m_dir.path() / "cfg-alias");
    fs::create_symlink(config::config_dir() / "later-key.json", m_dir.path() / "key-link");
    fs::create_hard_link(write_key(config::config_dir() / "my-key.json", old_key),
                         config::config_dir() / "twin.json");
    const struct {
        fs::path configured;  // the key path as the configuration gives it
        std::string received;
        fs::path key;  // the file that must stay as it was
    } cases[] = {
        {m_dir.path() / "cfg-alias" / "my-key.json", "my-key.json",
         config::config_dir() / "my-key.json"},
        {m_dir.path() / "cfg-alias" / "." / "my-key.json", "my-key.json",
         config::config_dir() / "my-key.json"},
        {config::config_dir() / "twin.json", "my-key.json", config::config_dir() / "my-key.json"},
        {m_dir.path() / "key-link", "later-key.json", config::config_dir() / "later-key.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        ASSERT_OK(config::update_config([&](config::CorlenConfig& config) {
            config.gcs_credentials_path = c.configured.string();
            return error::Result<void>();
        }));
        const bool existed = fs::exists(c.key);
        EXPECT_EQ(apply_config_file(downloaded(c.received, not_a_key)).value(),
                  (FileActionResult{false, refusal}));
        if (existed) {
            EXPECT_EQ(testutil::read_file(c.key), old_key);
        } else {
            EXPECT_FALSE(fs::exists(c.key));
        }
        EXPECT_EQ(config::load_config()->gcs_credentials_path, c.configured.string());
    }
    // Another file of the directory is no key.
    EXPECT_TRUE(apply_config_file(downloaded("settings.json", not_a_key)).value().success);
}

// While the configuration does not read, the key in use is unknown: nothing received is written,
// so a file named as the key cannot replace it unchecked.
TEST_F(DownloadedFileTest, NothingIsAppliedWhileTheConfigurationDoesNotRead) {
    const std::string old_key = R"({"type": "service_account", "project_id": "old"})";
    write_key(config::config_dir() / "my-key.json", old_key);
    infra::write_file_atomic(config::config_file_path(),
                             "gcs_credentials_path = \"" +
                                 (config::config_dir() / "my-key.json").string() + "\"\n[broken\n")
        .value();
    for (const std::string name : {"my-key.json", "settings.json"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(apply_config_file(downloaded(name, R"({"a": 1})")).has_value());
    }
    EXPECT_EQ(testutil::read_file(config::config_dir() / "my-key.json"), old_key);
    EXPECT_FALSE(fs::exists(config::config_dir() / "settings.json"));
}

}  // namespace
}  // namespace corlen::messaging
