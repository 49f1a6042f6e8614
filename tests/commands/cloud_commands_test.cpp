// The alert and inbox commands against the fake Google server (Firestore and Cloud Storage):
// their answers, their texts, and what they send.
#include <filesystem>

#include <gtest/gtest.h>

#include "command_call.hpp"
#include "commands/alert_commands.hpp"
#include "commands/inbox_commands.hpp"
#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_auth_text =
    "Cloud authentication failed. Check credentials in Settings.";

class CloudCommands : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }
    std::size_t firestore_requests() { return google().firestore_requests().size(); }
    void put_message(const std::string& id, const std::string& created_at, bool read,
                     const std::string& extra = "") {
        google().put_document(
            "hospital/H1/inbox/" + id,
            nlohmann::json::parse(
                fmt::format(R"({{"subject":{{"stringValue":"{}"}},"read":{{"booleanValue":{}}},)"
                            R"("created_at":{{"timestampValue":"{}"}}{}}})",
                            id, read, created_at, extra)));
    }

    testutil::FirestoreSetup m_setup;
    testutil::ScopedEnv m_storage{"STORAGE_EMULATOR_HOST", m_setup.google().emulator_host()};
};

TEST_F(CloudCommands, AlertsAreListedAsTheyAreAndAcknowledgedOneByOne) {
    google().put_document("hospital/H1/alerts/a1", nlohmann::json::object());
    google().put_document("hospital/H1/alerts/a2",
                          {{"severity", {{"stringValue", "critical"}}},
                           {"title", {{"stringValue", "MySQL down"}}},
                           {"acknowledged", {{"stringValue", "true"}}},
                           {"created_at", {{"timestampValue", "2025-03-04T10:00:00Z"}}}});
    const Json listed = answer_json(call(get_alerts, "get_alerts"));
    EXPECT_EQ(listed.dump(),
              R"([{"id":"a1","severity":"info","category":"general","title":"","message":"",)"
              R"("acknowledged":false,"created_at":"","acknowledged_at":null},)"
              R"({"id":"a2","severity":"critical","category":"general","title":"MySQL down",)"
              R"("message":"","acknowledged":false,"created_at":"2025-03-04T10:00:00Z",)"
              R"("acknowledged_at":null}])");

    EXPECT_EQ(answer_json(call(acknowledge_alert, "acknowledge_alert",
                               Json::parse(R"({"alertId": "a2"})"))),
              Json(nullptr));
    const Json after = answer_json(call(get_alerts, "get_alerts"));
    EXPECT_EQ(after[1]["acknowledged"], true);
    EXPECT_TRUE(after[1]["acknowledged_at"].is_string()) << after.dump();
    EXPECT_EQ(after[0]["acknowledged"], false);
}

TEST_F(CloudCommands, AlertIdsAndAMissingHospitalAreRefusedBeforeAnyRequest) {
    for (const char* id : {"", ".", "..", "a/b", "a?b", "a#b", "a\nb"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(error_text(call(acknowledge_alert, "acknowledge_alert", Json{{"alertId", id}}))
                        .starts_with("Validation failed: Invalid alert id"));
    }
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    EXPECT_EQ(error_text(call(acknowledge_alert, "acknowledge_alert",
                              Json::parse(R"({"alertId": "a1"})"))),
              k_no_hospital_text);
    EXPECT_EQ(answer_json(call(get_alerts, "get_alerts")), Json::array());
    EXPECT_EQ(firestore_requests(), 0U);
    EXPECT_EQ(google().requests(testutil::FakeEndpoint::token), 0);
}

// An empty list would show as "All systems are running normally".
TEST_F(CloudCommands, WithoutAKeyTheCommandsAnswerTheKeysError) {
    testutil::FirestoreSetup::write_config("H1", std::nullopt);
    EXPECT_EQ(error_text(call(get_alerts, "get_alerts")), k_auth_text);
    EXPECT_EQ(error_text(call(acknowledge_alert, "acknowledge_alert",
                              Json::parse(R"({"alertId": "a1"})"))),
              k_auth_text);
    EXPECT_EQ(error_text(call(get_messages, "get_messages")), k_auth_text);
    EXPECT_EQ(error_text(call(get_unread_count, "get_unread_count")), k_auth_text);
    EXPECT_EQ(error_text(call(mark_message_read, "mark_message_read",
                              Json::parse(R"({"messageId": "m1"})"))),
              k_auth_text);
}

TEST_F(CloudCommands, MessagesNewestFirstAndTheUnreadAmongThem) {
    put_message("old", "2025-01-01T00:00:00Z", false);
    put_message("new", "2025-03-01T00:00:00Z", true,
                R"(,"attachments":{"arrayValue":{"values":[{"stringValue":"x"},)"
                R"({"mapValue":{"fields":{"filename":{"stringValue":"a.json"},)"
                R"("file_size":{"integerValue":"2048"}}}}]}})");
    put_message("mid", "2025-02-01T00:00:00Z", false);
    const Json messages = answer_json(call(get_messages, "get_messages"));
    ASSERT_EQ(messages.size(), 3U) << messages.dump();
    EXPECT_EQ(messages[0]["id"], "new");
    EXPECT_EQ(messages[1]["id"], "mid");
    EXPECT_EQ(messages[2]["id"], "old");
    EXPECT_EQ(messages[0]["attachments"].dump(),
              R"([{"filename":"a.json","file_url":"","file_size":2048,"mime_type":null}])");
    EXPECT_EQ(answer_json(call(get_unread_count, "get_unread_count")), 2);

    EXPECT_EQ(answer_json(call(mark_message_read, "mark_message_read",
                               Json::parse(R"({"messageId": "mid"})"))),
              Json(nullptr));
    const auto request = google().firestore_requests().back();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_TRUE(request.target.ends_with("/hospital/H1/inbox/mid?updateMask.fieldPaths=read"))
        << request.target;
    EXPECT_EQ(answer_json(call(get_unread_count, "get_unread_count")), 1);
    EXPECT_EQ(google().document_fields("hospital/H1/inbox/mid")->at("subject"),
              nlohmann::json({{"stringValue", "mid"}}));
}

TEST_F(CloudCommands, TheInboxWithoutAHospitalCode) {
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    const std::string text = "Validation failed: Hospital code not configured.";
    EXPECT_EQ(error_text(call(get_messages, "get_messages")), text);
    EXPECT_EQ(error_text(call(get_unread_count, "get_unread_count")), text);
    EXPECT_EQ(error_text(call(mark_message_read, "mark_message_read",
                              Json::parse(R"({"messageId": "m1"})"))),
              text);
    EXPECT_TRUE(error_text(call(mark_message_read, "mark_message_read",
                                Json::parse(R"({"messageId": "a?b"})")))
                    .starts_with("Validation failed: Invalid message id"));
    EXPECT_EQ(firestore_requests(), 0U);
}

// From the message to the configuration directory: download, then apply or install. The file
// written and applied has the name the message shows, whatever its object is called (here the
// key file's name, which the key in use keeps).
TEST_F(CloudCommands, AnAttachmentIsDownloadedThenApplied) {
    google().create_bucket("tavo-inbox");
    google().put_object("tavo-inbox", "H1/m1/gcs-credentials.json", R"({"feature": true})");
    const std::string key = testutil::read_file(m_setup.key_path());
    const Json downloaded = answer_json(call(
        download_attachment, "download_attachment",
        Json::parse(R"({"messageId": "m1", "attachmentIndex": 0, "fileName": "settings.json", )"
                    R"("fileUrl": "gs://tavo-inbox/H1/m1/gcs-credentials.json", )"
                    R"("fileNames": ["settings.json"]})")));
    const fs::path file = config::downloads_path() / "m1" / "settings.json";
    EXPECT_EQ(downloaded,
              (Json{{"success", true}, {"file_path", file.string()}, {"error", nullptr}}));
    const Json applied = answer_json(
        call(apply_config_file, "apply_config_file", Json{{"filePath", file.string()}}));
    EXPECT_EQ(
        applied,
        (Json{{"success", true},
              {"message", "File copied to " + (config::config_dir() / "settings.json").string()}}));
    EXPECT_EQ(testutil::read_file(m_setup.key_path()), key);
    EXPECT_FALSE(fs::exists(config::config_dir() / "gcs-credentials.json"));
    const Json not_cert = answer_json(
        call(install_certificate, "install_certificate", Json{{"filePath", file.string()}}));
    EXPECT_EQ(not_cert["success"], false);

    EXPECT_EQ(
        error_text(call(download_attachment, "download_attachment",
                        Json::parse(R"({"messageId": "m1", "attachmentIndex": 0, "fileName": "y", )"
                                    R"("fileUrl": "ftp://x/y", "fileNames": ["y"]})"))),
        "Validation failed: Invalid GCS URL (must start with gs://): ftp://x/y");
    EXPECT_EQ(error_text(
                  call(download_attachment, "download_attachment",
                       Json::parse(R"({"messageId": "m1", "attachmentIndex": -1, "fileName": "b", )"
                                   R"("fileUrl": "gs://a/b", "fileNames": ["b"]})"))),
              "invalid args `attachmentIndex` for command `download_attachment`: invalid value: "
              "integer `-1`, expected u32");
    EXPECT_TRUE(error_text(call(apply_config_file, "apply_config_file",
                                Json::parse(R"({"filePath": "/etc/passwd"})")))
                    .starts_with("Validation failed: "));
}

// Two attachments of one message under one name each keep a file of their own, and "Apply Config"
// on the first applies the first's content, whichever was downloaded last.
TEST_F(CloudCommands, AttachmentsOfOneNameKeepTheirOwnFiles) {
    google().create_bucket("tavo-inbox");
    google().put_object("tavo-inbox", "H1/m1/a/config.json", R"({"first":true})");
    google().put_object("tavo-inbox", "H1/m1/b/config.json", R"({"second":true})");
    const auto download = [&](int index, const char* object) {
        return answer_json(call(download_attachment, "download_attachment",
                                Json{{"messageId", "m1"},
                                     {"attachmentIndex", index},
                                     {"fileName", "config.json"},
                                     {"fileUrl", std::string("gs://tavo-inbox/H1/m1/") + object},
                                     {"fileNames", {"config.json", "config.json", "notes.txt"}}}));
    };
    const Json first = download(0, "a/config.json");
    const Json second = download(1, "b/config.json");
    const fs::path folder = config::downloads_path() / "m1";
    EXPECT_EQ(first["file_path"], (folder / "config.json").string());
    EXPECT_EQ(second["file_path"], (folder / "config_1.json").string());
    EXPECT_EQ(testutil::read_file(folder / "config.json"), R"({"first":true})");
    EXPECT_EQ(testutil::read_file(folder / "config_1.json"), R"({"second":true})");
    ASSERT_EQ(download(0, "a/config.json")["file_path"], first["file_path"]);

    const Json applied =
        answer_json(call(apply_config_file, "apply_config_file",
                         Json{{"filePath", first["file_path"].get<std::string>()}}));
    EXPECT_EQ(applied["success"], true) << applied.dump();
    EXPECT_EQ(testutil::read_file(config::config_dir() / "config.json"), R"({"first":true})");

    // Names that do not belong to the attachment are refused before anything is fetched.
    EXPECT_TRUE(error_text(call(download_attachment, "download_attachment",
                                Json{{"messageId", "m1"},
                                     {"attachmentIndex", 2},
                                     {"fileName", "config.json"},
                                     {"fileUrl", "gs://tavo-inbox/H1/m1/a/config.json"},
                                     {"fileNames", {"config.json", "config.json"}}}))
                    .starts_with("Validation failed: "));
}

}  // namespace
}  // namespace corlen::commands
