// The desktop's key-file commands: the key stored, the configuration pointed at it, the status
// answered.
#include "commands/credentials.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command_call.hpp"
#include "config/config.hpp"
#include "config/key_file.hpp"
#include "support/child.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

const std::string k_secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
const std::string k_key = R"({"type": "service_account", "project_id": "tavo-prod", )"
                          R"("private_key": ")" +
                          k_secret + "\"}\n";

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class StoreCredentialsTest : public ::testing::Test {
  protected:
    const fs::path m_key_path = config::credentials_file_path();
    testutil::TempDir m_work;
};

// The commands: the key file stored, the configuration pointed at it, the status answered.
TEST_F(StoreCredentialsTest, CommandsStoreTheKeyAndPointTheConfigurationAtIt) {
    const auto status = [] {
        return answer_json(call_text(check_credentials_file, "check_credentials_file"));
    };
    EXPECT_EQ(status(), (Json{{"exists", false}, {"path", m_key_path.string()}}));

    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H1";
    config.gcs_credentials_path = "/elsewhere/key.json";
    ASSERT_TRUE(config::write_config(config).has_value());
    const fs::path source = m_work.path() / "picked key.json";
    std::ofstream(source, std::ios::binary) << k_key;
    const Json args = {{"sourcePath", source.string()}};
    ASSERT_EQ(call(import_credentials_file, "import_credentials_file", args), encode_unit());
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
    EXPECT_EQ(mode_of(m_key_path), 0600U);
    config.gcs_credentials_path = m_key_path.string();
    EXPECT_EQ(*config::load_config(), config) << "only the key path changed";
    EXPECT_EQ(status(), (Json{{"exists", true}, {"path", m_key_path.string()}}));

    // A refused key changes neither the key file nor the configuration.
    const std::string before = testutil::read_file(config::config_file_path());
    const Json refused = {{"content", R"({"type":"authorized_user","project_id":"p"})"}};
    EXPECT_EQ(call(save_credentials_content, "save_credentials_content", refused).error(),
              "Expected type \"service_account\", got \"authorized_user\". Make sure this is a "
              "GCP service account key.");
    const Json not_json = {{"content", "{\"private_key\": \"" + k_secret + "\"\n"}};
    const auto invalid = call(save_credentials_content, "save_credentials_content", not_json);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().starts_with("Invalid JSON: ")) << invalid.error();
    EXPECT_EQ(invalid.error().find(k_secret.substr(0, 6)), std::string::npos);
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);

    // Pasted text goes the same way; a configuration that no longer reads keeps its fault.
    std::ofstream(config::config_file_path()) << "hospital_code = [\n";
    const auto broken =
        call(save_credentials_content, "save_credentials_content", Json{{"content", k_key}});
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("Invalid configuration: Failed to parse config: "))
        << broken.error();
    EXPECT_EQ(call_text(import_credentials_file, "import_credentials_file", "{}").error(),
              "invalid args `sourcePath` for command `import_credentials_file`: command "
              "import_credentials_file missing required key sourcePath");
}

}  // namespace
}  // namespace corlen::commands
