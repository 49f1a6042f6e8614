// Compose paths from the configuration, the cloud helpers against the fake Google server, and the
// template variables.
#include <fstream>

#include <gtest/gtest.h>

#include "compose_template/cloud.hpp"
#include "compose_template/compose_file.hpp"
#include "compose_template/env_files.hpp"
#include "compose_template/paths.hpp"
#include "compose_template/templates.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/scoped_env.hpp"

namespace corlen::compose_template {
namespace {

namespace fs = std::filesystem;

TEST(ComposePathsTest, FollowTheConfiguredComposeFile) {
    const testutil::ScopedEnv home("HOME", "/home/op");
    // An empty path gives the default file under HOME, and "/srv/deploy/compose.yml" puts env and
    // fragments beside it. A bare "compose.yml" has no parent, so they stay relative. "/" is kept
    // as the file, but the folders fall back to the defaults.
    const struct {
        std::string compose_path;
        fs::path file, env, fragments;
    } cases[] = {
        {"", "/home/op/tavo/docker/docker-compose.yml", "/home/op/tavo/docker/env",
         "/home/op/tavo/docker/fragments"},
        {"/srv/deploy/compose.yml", "/srv/deploy/compose.yml", "/srv/deploy/env",
         "/srv/deploy/fragments"},
        {"compose.yml", "compose.yml", "env", "fragments"},
        {"/", "/", "/home/op/tavo/docker/env", "/home/op/tavo/docker/fragments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compose_path);
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = c.compose_path;
        // The path functions take no arguments, so the changed configuration must be on disk
        // before they are called.
        ASSERT_OK(config::write_config(config));
        EXPECT_EQ(compose_file_path(), c.file);
        EXPECT_EQ(env_dir(), c.env);
        EXPECT_EQ(fragments_dir(), c.fragments);
    }
    // The last round left "/" configured, so the default path expected next can only come from the
    // file being gone. A missing configuration means defaults, unlike an unreadable one.
    fs::remove(config::config_file_path());
    EXPECT_EQ(compose_file_path(), "/home/op/tavo/docker/docker-compose.yml") << "no file";
    EXPECT_EQ(compose_dir(), "/home/op/tavo/docker");
}

// A file that does not read leaves the deployment's folder unknown: its env files (passwords)
// are not written into, nor its files uploaded from, the defaults' folder.
TEST(ComposePathsTest, ABrokenConfigurationNamesNoFolder) {
    const testutil::TempDir home;
    const testutil::ScopedEnv home_variable("HOME", home.path().string());
    // The first line alone is valid and names /srv, so a reader that kept what it had parsed
    // before the error would be caught. The temporary stream closes at the end of this statement,
    // before anything reads the file.
    std::ofstream(config::config_file_path()) << "docker_compose_path = \"/srv/x.yml\"\nnot toml [";
    for (const auto& found : {compose_file_path(), env_dir(), fragments_dir()}) {
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().is<error::InvalidConfig>()) << error::debug_string(found.error());
    }
    EXPECT_FALSE(save_env_file("general.env", "DB_PASSWORD=secret\n"));
    EXPECT_FALSE(save_compose_file("services: {}\n"));
    // HOME is the temporary folder, so a fallback would write below its "tavo". Its absence also
    // shows that neither save created parent folders before failing.
    EXPECT_FALSE(fs::exists(home.path() / "tavo")) << "nothing made in the defaults' folder";
}

TEST(TemplateVariablesTest, AllTwentySixAreRequired) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Filling the object from the table itself covers variables added later. Each value names its
    // key, so a field filled from another key shows up in the comparisons.
    for (const auto& variable : TEMPLATE_VARIABLES) {
        json[std::string(variable.key)] = "value of " + std::string(variable.key);
    }
    // A key outside the table is ignored, even though its value is not a string.
    json["extra"] = 5;
    const auto read = parse_template_variables(json);
    ASSERT_OK(read);
    EXPECT_EQ(read->quillet_tag, "value of quillet_tag");
    EXPECT_EQ(read->hospital_code, "value of hospital_code");
    EXPECT_EQ(placeholder_of("barcode_prefix_ppin"), "{{BARCODE_PREFIX_PPIN}}");

    json.erase("quillet_tag");
    const auto missing = parse_template_variables(json);
    ASSERT_FALSE(missing);
    EXPECT_EQ(error::debug_string(missing.error()), R"(Json("missing field `quillet_tag`"))");
    // The key is present again but holds a number: for a listed variable, that is refused just as
    // absence is.
    json["quillet_tag"] = 3;
    EXPECT_FALSE(parse_template_variables(json));
}

TEST(TemplateTablesTest, FragmentsAndEnvFilesInOrder) {
    EXPECT_EQ(COMPOSE_FRAGMENTS.front().file, "core.yml");
    EXPECT_FALSE(COMPOSE_FRAGMENTS.front().module);
    EXPECT_EQ(COMPOSE_FRAGMENTS[5].file, "pathology.yml");
    // The module is stored separately from the file name: pathology.yml belongs to "pelto", so
    // neither can be derived from the other.
    EXPECT_EQ(COMPOSE_FRAGMENTS[5].module, "pelto");
    EXPECT_EQ(COMPOSE_FRAGMENTS.back().module, "quillet");
    EXPECT_EQ(ENV_TEMPLATE_FILES[2], "database-dravi.env");
}

class CloudHelpersTest : public ::testing::Test {
  protected:
    // The members are already constructed when this body runs, so the server and the folder are
    // ready for the bucket and the key file.
    CloudHelpersTest() {
        m_google.create_bucket(std::string(k_backup_bucket));
        m_google.write_key_file(m_dir.path() / "key.json");
    }
    void configure_key(std::optional<std::string> path) {
        config::CorlenConfig config = config::default_config();
        config.gcs_credentials_path = std::move(path);
        ASSERT_OK(config::write_config(config));
    }

    testutil::FakeGoogle m_google;
    // Must stay declared after m_google, whose address it reads during initialization. Reverse
    // destruction also ends the variable's scope before the server goes.
    testutil::ScopedEnv m_emulator{"STORAGE_EMULATOR_HOST", m_google.emulator_host()};
    testutil::TempDir m_dir;
};

TEST_F(CloudHelpersTest, CredentialsMustBeConfigured) {
    // An unset path and an empty one must be refused with the same message.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        configure_key(path);
        const auto refused = require_gcs_credentials();
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            error::debug_string(refused.error()),
            R"(GcsConnection("No GCS credentials configured. Set credentials in Settings."))");
    }
    configure_key("/etc/key.json");
    EXPECT_EQ(require_gcs_credentials().value_or(""), "/etc/key.json");
}

TEST_F(CloudHelpersTest, UploadsAndDownloadsWholeObjects) {
    // The key path is passed in directly, so this test needs no configure_key call.
    auto client = gcs_client((m_dir.path() / "key.json").string());
    ASSERT_OK(client);
    ASSERT_OK(gcs_upload(**client, k_backup_bucket, "H1/config/env/general.env", ""));
    const auto stored = m_google.object(std::string(k_backup_bucket), "H1/config/env/general.env");
    // The upload was empty, so existence is checked first: a missing object must not pass for one
    // with zero bytes.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, "");
    EXPECT_EQ(stored->content_type, "application/octet-stream");
    ASSERT_OK(gcs_upload(**client, k_backup_bucket, "H1/config/docker-compose.yml", "services:"));
    EXPECT_EQ(gcs_download(**client, k_backup_bucket, "H1/config/docker-compose.yml").value_or(""),
              "services:");

    // The bucket exists here and only the object is missing; the upload below fails on the bucket
    // itself. Only the message prefixes are compared, leaving the detail after them free to vary.
    const auto missing = gcs_download(**client, k_backup_bucket, "H1/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        error::debug_string(missing.error()).starts_with("GcsConnection(\"GCS download failed: "));
    const auto no_bucket = gcs_upload(**client, "no-such-bucket", "x", "y");
    ASSERT_FALSE(no_bucket);
    EXPECT_TRUE(
        error::debug_string(no_bucket.error()).starts_with("GcsConnection(\"GCS upload failed: "));
}

}  // namespace
}  // namespace corlen::compose_template
