// The service-account key file: the check, storing pasted text or a picked file, and putting it in
// use.
#include "config/key_file.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "support/child.hpp"

namespace corlen::config {
namespace {

namespace fs = std::filesystem;

// Realistic in shape; the key material is the part that must never show up in a text.
const std::string k_secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
const std::string k_key =
    "{\n  \"type\": \"service_account\",\n  \"project_id\": \"tavo-prod\",\n"
    "  \"private_key_id\": \"abc123\",\n"
    "  \"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" +
    k_secret +
    "\\n-----END PRIVATE KEY-----\\n\",\n"
    "  \"client_email\": \"corlen@tavo-prod.iam.gserviceaccount.com\",\n"
    "  \"token_uri\": \"https://oauth2.googleapis.com/token\"\n}\r\n";

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(CredentialsTest, KeyFileLivesInTheConfigurationDirectory) {
    EXPECT_EQ(credentials_file_path(), fs::path("/usr/local/etc/tavo-corlen/gcs-credentials.json"));
}

TEST(CredentialsTest, ValidationStopsAtTheFirstFailedCheck) {
    const std::string not_a_key =
        "This doesn't look like a GCP service account key. Expected fields: type, project_id";
    const auto wrong_type = [](std::string_view type) {
        return "Expected type \"service_account\", got \"" + std::string(type) +
               "\". Make sure this is a GCP service account key.";
    };
    struct Case {
        std::string text;
        std::optional<std::string> error;  // absent: accepted
    };
    for (const Case& c : {
             Case{k_key, std::nullopt},
             Case{R"({"type":"service_account","project_id":null})", std::nullopt},
             Case{"",
                  "Invalid JSON: [json.exception.parse_error.101] parse error at line 1, "
                  "column 1: syntax error while parsing value - unexpected end of input; "
                  "expected '[', '{', or a literal"},
             Case{R"({"type":"service_account","type":"x","project_id":"p"})",
                  "Invalid JSON: duplicate field `type`"},
             Case{R"([{"type":"service_account","project_id":"p"}])",
                  "Credentials must be a JSON object"},
             Case{R"("service_account")", "Credentials must be a JSON object"},
             Case{R"({"type":"service_account"})", not_a_key},
             Case{R"({"project_id":"p"})", not_a_key},
             Case{R"({"type":1,"project_id":"p"})", wrong_type("")},
             Case{R"({"type":"Service_Account","project_id":"p"})", wrong_type("Service_Account")},
             Case{R"({"type":"authorized_user","project_id":"p"})", wrong_type("authorized_user")},
         }) {
        SCOPED_TRACE(c.text);
        const auto result = validate_service_account_json(c.text);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

// The JSON reader's own message quotes the text where it stopped: inside the private key.
TEST(CredentialsTest, InvalidJsonNeverQuotesTheKey) {
    for (const std::string& text : {
             "{\"type\": \"service_account\", \"private_key\": \"" + k_secret + "\n",
             "{\"private_key\": \"" + k_secret + "\" \"" + k_secret + "\"}",
             "{\"private_key\": " + k_secret + "}",
             "{\"private_key\": \"\\" + k_secret + "\"}",
         }) {
        SCOPED_TRACE(text);
        const auto result = validate_service_account_json(text);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("Invalid JSON: [json.exception.parse_error.101] "))
            << result.error();
        EXPECT_EQ(result.error().find(k_secret.substr(0, 6)), std::string::npos) << result.error();
        EXPECT_EQ(store_credentials_content(text).error(), result.error());
    }
}

class StoreCredentialsTest : public ::testing::Test {
  protected:
    const fs::path m_key_path = credentials_file_path();
    testutil::TempDir m_work;
};

TEST_F(StoreCredentialsTest, StoresPastedTextUnchangedAndPrivate) {
    fs::remove_all(config_dir());  // created on the way
    const auto stored = store_credentials_content(k_key);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, m_key_path);
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
    EXPECT_EQ(mode_of(m_key_path), 0600U);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1)
        << "no temporary file stays beside the key";
}

TEST_F(StoreCredentialsTest, RefusedKeyLeavesTheStoredOneAsItWas) {
    ASSERT_TRUE(store_credentials_content(k_key).has_value());
    const auto refused =
        store_credentials_content(R"({"type":"authorized_user","project_id":"p"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
}

TEST_F(StoreCredentialsTest, LinkAtTheKeyPathIsReplacedNotWrittenThrough) {
    const fs::path victim = m_work.path() / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, m_key_path);
    ASSERT_TRUE(store_credentials_content(k_key).has_value());
    EXPECT_EQ(testutil::read_file(victim), "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_key_path)));
    EXPECT_EQ(mode_of(m_key_path), 0600U);
}

TEST_F(StoreCredentialsTest, ImportCopiesTheFileByteForByte) {
    const fs::path source = m_work.path() / "key.json";
    std::ofstream(source, std::ios::binary) << k_key;
    fs::permissions(source, fs::perms(0644));
    const auto stored = store_credentials_file(source);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
    EXPECT_EQ(mode_of(m_key_path), 0600U);
    // Picking the stored key file itself leaves it as it is.
    ASSERT_TRUE(store_credentials_file(m_key_path).has_value());
    EXPECT_EQ(testutil::read_file(m_key_path), k_key);
}

TEST_F(StoreCredentialsTest, ImportRefusesWhatIsNoKeyFile) {
    const fs::path dir = m_work.path();
    std::ofstream(dir / "latin1.json", std::ios::binary) << "{\"type\":\"caf\xe9\"}";
    std::ofstream(dir / "big.json") << std::string(infra::k_state_file_max_bytes + 1, ' ');
    std::ofstream(dir / "user.json") << R"({"type":"authorized_user","project_id":"p"})";
    struct Case {
        fs::path source;
        std::string error;
    };
    for (const Case& c : {
             Case{dir / "missing.json", "File not found: " + (dir / "missing.json").string()},
             Case{dir, "Cannot read file: " + dir.string() + ": Is a directory"},
             Case{"/dev/zero", "Cannot read file: /dev/zero: not a regular file"},
             Case{dir / "big.json", "Cannot read file: " + (dir / "big.json").string() +
                                        ": larger than 16 MiB, the most a state file may hold"},
             Case{dir / "latin1.json", "Cannot read file: " + (dir / "latin1.json").string() +
                                           ": stream did not contain valid UTF-8"},
             Case{dir / "user.json",
                  "Expected type \"service_account\", got \"authorized_user\". "
                  "Make sure this is a GCP service account key."},
         }) {
        SCOPED_TRACE(c.source.string());
        const auto stored = store_credentials_file(c.source);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.error);
        EXPECT_FALSE(fs::exists(m_key_path));
    }
}

TEST_F(StoreCredentialsTest, WriteFailuresNameTheStepAndThePath) {
    const fs::path source = m_work.path() / "key.json";
    std::ofstream(source) << k_key;
    {
        const testutil::ReadOnlyDir read_only(config_dir());
        EXPECT_EQ(
            store_credentials_content(k_key).error(),
            "Failed to write credentials file: " + m_key_path.string() + ": Read-only file system");
        EXPECT_EQ(
            store_credentials_file(source).error(),
            "Failed to copy credentials file: " + m_key_path.string() + ": Read-only file system");
    }
    fs::remove_all(config_dir());
    const testutil::ReadOnlyDir read_only(config_dir().parent_path());
    EXPECT_EQ(
        store_credentials_content(k_key).error(),
        "Cannot create config directory: " + config_dir().string() + ": Read-only file system");
}

}  // namespace
}  // namespace corlen::config
