// The cloud settings commands against the fake Google server's document database.
#include "commands/cloud_settings.hpp"

#include <string>

#include <gtest/gtest.h>

#include "command_call.hpp"
#include "config/config.hpp"
#include "config/time_stamp.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::commands {
namespace {

using testutil::FakeEndpoint;

class CloudSettings : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }

    static Json status() { return answer_json(call_text(get_sync_status, "get_sync_status")); }

    testutil::FirestoreSetup m_setup{"HSP01"};
};

TEST_F(CloudSettings, PullReadsTheHospitalsMasterDataAndStoresNothing) {
    google().put_document("hospital/HSP01", nlohmann::json::parse(R"({
        "name": {"stringValue": "General Hospital"}, "shortName": {"stringValue": "GH"},
        "email": {"stringValue": "it@gh.example"}, "modules": {"mapValue": {"fields": {}}}})"));
    const std::string before = testutil::read_file(config::config_file_path());
    EXPECT_EQ(answer_json(call_text(pull_settings, "pull_settings")),
              Json::parse(R"({"hospital_info": {"name": "General Hospital", "short_name": "GH",
                              "city": null, "email": "it@gh.example"}})"));
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);

    // A document that is not there is a failed read.
    testutil::FirestoreSetup::write_config("HSP02", m_setup.key_path().string());
    EXPECT_EQ(call_text(pull_settings, "pull_settings").error(),
              "Failed to read data from cloud. Try again.");
}

TEST_F(CloudSettings, SyncWritesItsThreeMembersAndTheStatusReadsThemBack) {
    google().put_document("hospital/HSP01", nlohmann::json::parse(R"({
        "name": {"stringValue": "General Hospital"},
        "corlen": {"mapValue": {"fields": {"machine_id": {"stringValue": "m"}}}},
        "config_sync": {"mapValue": {"fields": {"pending_count": {"integerValue": "4"}}}}})"));
    EXPECT_EQ(status(), Json::parse(R"({"last_synced": null, "pending_count": 4})"));

    const auto before = config::now_utc();
    ASSERT_EQ(call_text(sync_config_to_cloud, "sync_config_to_cloud"), encode_unit());
    const auto after = config::now_utc();

    const auto request = google().firestore_requests().back();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_TRUE(request.target.ends_with(
        "/hospital/HSP01?updateMask.fieldPaths=corlen&updateMask.fieldPaths=config_sync&"
        "updateMask.fieldPaths=serverIp"))
        << request.target;
    const auto fields = google().document_fields("hospital/HSP01");
    ASSERT_TRUE(fields.has_value());
    const auto& corlen = (*fields)["corlen"]["mapValue"]["fields"];
    EXPECT_EQ(corlen["version"]["stringValue"], "0.3.11");
    EXPECT_EQ(corlen["online"]["booleanValue"], true);
    EXPECT_FALSE(corlen.contains("machine_id")) << "the member is replaced whole";
    EXPECT_EQ((*fields)["serverIp"]["stringValue"], "") << "an empty server IP is written empty";
    EXPECT_EQ((*fields)["name"]["stringValue"], "General Hospital") << "the rest is kept";
    const auto& sync = (*fields)["config_sync"]["mapValue"]["fields"];
    EXPECT_EQ(sync["pending_count"]["integerValue"], "0");
    const std::string written = sync["last_synced"]["timestampValue"];
    EXPECT_EQ(corlen["last_seen"]["timestampValue"], written);

    const Json synced = status();
    EXPECT_EQ(synced["pending_count"], 0);
    const std::string last = synced["last_synced"];
    EXPECT_TRUE(last.ends_with("Z")) << last;
    const auto at = config::parse_timestamp(last);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, *config::parse_timestamp(written));
    EXPECT_LE(before, *at);
    EXPECT_LE(*at, after);
}

TEST_F(CloudSettings, StatusReadsWhatTheCloudHoldsAndNeverFailsOnItsShape) {
    struct Case {
        const char* config_sync;  // the member's typed value; empty: no member
        const char* answer;
    };
    for (const Case& c : {
             Case{"", R"({"last_synced": null, "pending_count": 0})"},
             Case{R"({"stringValue": "x"})", R"({"last_synced": null, "pending_count": 0})"},
             Case{R"({"mapValue": {"fields": {"pending_count": {"integerValue": "3"},
                      "last_synced": {"timestampValue": "2026-03-04T11:15:00.123456+01:00"}}}})",
                  R"({"last_synced": "2026-03-04T10:15:00.123456Z", "pending_count": 3})"},
             Case{R"({"mapValue": {"fields": {"pending_count": {"stringValue": "3"},
                      "last_synced": {"stringValue": "2026-03-04T10:15:00Z"}}}})",
                  R"({"last_synced": null, "pending_count": 0})"},
             Case{R"({"mapValue": {"fields": {"pending_count": {"integerValue": 7}}}})",
                  R"({"last_synced": null, "pending_count": 7})"},
         }) {
        SCOPED_TRACE(c.config_sync);
        nlohmann::json fields = {{"name", {{"stringValue", "H"}}}};
        if (*c.config_sync != '\0') {
            fields["config_sync"] = nlohmann::json::parse(c.config_sync);
        }
        google().put_document("hospital/HSP01", fields);
        EXPECT_EQ(status(), Json::parse(c.answer));
    }
}

TEST_F(CloudSettings, WithoutAHospitalOrAKeyNothingIsAsked) {
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    EXPECT_EQ(call_text(pull_settings, "pull_settings").error(), "Hospital code not configured.");
    EXPECT_EQ(call_text(sync_config_to_cloud, "sync_config_to_cloud").error(),
              "No hospital is set up for this server.");
    EXPECT_EQ(status(), Json::parse(R"({"last_synced": null, "pending_count": 0})"));

    // No key path, or a key file that is gone: never synced for the status, a failure else.
    testutil::FirestoreSetup::write_config("HSP01", std::nullopt);
    EXPECT_EQ(status(), Json::parse(R"({"last_synced": null, "pending_count": 0})"));
    EXPECT_EQ(call_text(sync_config_to_cloud, "sync_config_to_cloud").error(),
              "Cloud authentication failed. Check credentials in Settings.");
    testutil::FirestoreSetup::write_config("HSP01", "/nowhere/key.json");
    EXPECT_EQ(status(), Json::parse(R"({"last_synced": null, "pending_count": 0})"));
    EXPECT_EQ(call_text(pull_settings, "pull_settings").error(),
              "Cloud authentication failed. Check credentials in Settings.");
    EXPECT_TRUE(google().firestore_requests().empty());
    EXPECT_EQ(google().requests(FakeEndpoint::token), 0);
}

TEST_F(CloudSettings, RefusedRequestsAnswerTheUserTexts) {
    google().put_document("hospital/HSP01", {{"name", {{"stringValue", "H"}}}});
    // First, as a token once had is kept for later calls.
    google().inject(FakeEndpoint::token,
                    testutil::InjectedFault::answer(400, R"({"error": "invalid_grant"})"));
    EXPECT_EQ(call_text(get_sync_status, "get_sync_status").error(),
              "Cloud authentication failed. Check credentials in Settings.");
    google().inject(FakeEndpoint::firestore_patch,
                    testutil::InjectedFault::answer(403, testutil::google_error_body(403, "no")));
    EXPECT_EQ(call_text(sync_config_to_cloud, "sync_config_to_cloud").error(),
              "Failed to read data from cloud. Try again.");
    google().inject(FakeEndpoint::firestore_get,
                    testutil::InjectedFault::answer(500, testutil::google_error_body(500, "x")));
    EXPECT_EQ(call_text(get_sync_status, "get_sync_status").error(),
              "Failed to read data from cloud. Try again.");
    EXPECT_FALSE(google().document_fields("hospital/HSP01")->contains("config_sync"));
}

}  // namespace
}  // namespace corlen::commands
