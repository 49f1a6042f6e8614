// The Backups, Alerts and Inbox screens in the real window (backup_cloud_window.test.mjs under
// xvfb-run), against the test MariaDB server and the fake Google server set up here: the
// configuration names both, the cloud holds alerts, inbox messages and an attachment. Afterwards
// the cloud and the configuration directory show what the screens did.
#include <filesystem>

#include <gtest/gtest.h>

#include "backup/run.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"
#include "support/mariadb_config.hpp"
#include "window_script.hpp"

namespace corlen::desktop {
namespace {

using Json = nlohmann::json;

constexpr std::string_view k_settings = R"({"retention": 30})";

Json alert(const char* severity, const char* title, const char* created_at, bool acknowledged) {
    return {{"severity", {{"stringValue", severity}}},
            {"category", {{"stringValue", "watchdog"}}},
            {"title", {{"stringValue", title}}},
            {"message", {{"stringValue", std::string(title) + ", noticed by the watchdog."}}},
            {"acknowledged", {{"booleanValue", acknowledged}}},
            {"created_at", {{"timestampValue", created_at}}}};
}

Json message(const char* type, const char* subject, const char* created_at, Json attachments) {
    return {{"message_type", {{"stringValue", type}}},
            {"priority", {{"stringValue", "high"}}},
            {"subject", {{"stringValue", subject}}},
            {"body", {{"stringValue", "Sent by the support team.\nApply it after hours."}}},
            {"read", {{"booleanValue", false}}},
            {"created_at", {{"timestampValue", created_at}}},
            {"created_by", {{"stringValue", "support@tavo.example"}}},
            {"attachments", {{"arrayValue", {{"values", std::move(attachments)}}}}}};
}

TEST(ScreensWindow, BackupsAlertsAndInboxWorkInTheRealWindow) {
    testutil::FirestoreSetup setup;
    testutil::FakeGoogle& google = setup.google();
    const testutil::ScopedEnv storage("STORAGE_EMULATOR_HOST", google.emulator_host());
    config::CorlenConfig config = testutil::mariadb_config();
    config.hospital_code = "H1";
    config.gcs_credentials_path = setup.key_path().string();
    ASSERT_OK(config::write_config(config));

    google.create_bucket(std::string(backup::k_backup_bucket));
    google.create_bucket("tavo-inbox");
    // The object is named like the key file: what is written and applied is the name the screen
    // shows.
    google.put_object("tavo-inbox", "H1/msg-config/gcs-credentials.json", std::string(k_settings));
    google.put_document("hospital/H1/alerts/a1",
                        alert("info", "Nightly backup uploaded", "2025-03-04T02:00:00Z", true));
    google.put_document("hospital/H1/alerts/a2",
                        alert("warning", "Disk 85% full", "2025-03-04T09:00:00Z", false));
    google.put_document("hospital/H1/alerts/a3",
                        alert("critical", "MySQL is not running", "2025-03-02T09:00:00Z", false));
    google.put_document(
        "hospital/H1/inbox/msg-config",
        message("config_update", "New configuration", "2025-03-04T10:00:00Z",
                Json::array(
                    {{{"mapValue",
                       {{"fields",
                         {{"filename", {{"stringValue", "settings.json"}}},
                          {"file_url",
                           {{"stringValue", "gs://tavo-inbox/H1/msg-config/gcs-credentials.json"}}},
                          {"file_size", {{"integerValue", std::to_string(k_settings.size())}}},
                          {"mime_type", {{"stringValue", "application/json"}}}}}}}}})));
    google.put_document(
        "hospital/H1/inbox/msg-note",
        message("info", "Maintenance window", "2025-03-03T10:00:00Z", Json::array()));

    const auto ran = run_window_script("backup_cloud_window.test.mjs");
    ASSERT_OK(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;

    const auto acknowledged = google.document_fields("hospital/H1/alerts/a2");
    ASSERT_TRUE(acknowledged.has_value());
    EXPECT_EQ(acknowledged->value("acknowledged", Json()), Json({{"booleanValue", true}}));
    EXPECT_EQ(google.document_fields("hospital/H1/inbox/msg-config")->value("read", Json()),
              Json({{"booleanValue", true}}));
    EXPECT_EQ(google.document_fields("hospital/H1/inbox/msg-note")->value("read", Json()),
              Json({{"booleanValue", false}}));
    EXPECT_EQ(testutil::read_file(config::config_dir() / "settings.json"), k_settings);
    EXPECT_FALSE(std::filesystem::exists(config::config_dir() / "gcs-credentials.json"));
    EXPECT_FALSE(
        std::filesystem::exists(config::downloads_path() / "msg-config" / "gcs-credentials.json"));
}

}  // namespace
}  // namespace corlen::desktop
