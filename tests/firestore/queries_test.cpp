// The hospital document, alerts and command status, against the fake Google server.
#include "firestore/queries.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "firestore/auth.hpp"
#include "firestore/convert.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::firestore {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

FirestoreDocument document_of(std::string name, std::string_view fields) {
    return FirestoreDocument{std::move(name), Fields::parse(fields)};
}

class HospitalQueriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto client = firestore_client();
        ASSERT_OK(client);
        m_client.emplace(std::move(*client));
    }

    testutil::FakeGoogle& google() { return m_setup.google(); }
    const FirestoreClient& client() const { return *m_client; }

    // The last Firestore request, which must exist.
    testutil::RecordedRequest last_request() {
        const auto requests = google().firestore_requests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? testutil::RecordedRequest{} : requests.back();
    }

    testutil::FirestoreSetup m_setup;
    std::optional<FirestoreClient> m_client;
};

TEST(HospitalInfoTest, MissingOrMistypedFieldsTakeTheirDefaults) {
    struct Case {
        const char* fields;
        const char* json;
    };
    const Case cases[] = {
        {R"({"name":{"stringValue":"General"},"shortName":{"stringValue":"GH"},
             "city":{"stringValue":"Lyon"},"email":{"stringValue":"it@gh.example"}})",
         R"({"name":"General","short_name":"GH","city":"Lyon","email":"it@gh.example"})"},
        {R"({"name":{"stringValue":"General"}})",
         R"({"name":"General","short_name":null,"city":null,"email":null})"},
        {R"({"name":{"integerValue":"7"},"city":{"booleanValue":true},"email":"raw"})",
         R"({"name":"","short_name":null,"city":null,"email":null})"},
        {R"({})", R"({"name":"","short_name":null,"city":null,"email":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(
            hospital_info_to_json(hospital_info_from_document(Fields::parse(c.fields))).dump(),
            c.json);
    }
}

TEST(ModuleFlagTest, OnlyAStoredFalseDisablesAModule) {
    const Fields document = Fields::parse(R"({"modules":{"mapValue":{"fields":{
        "pacs":{"booleanValue":false},"auth":{"booleanValue":true},
        "comm":{"stringValue":"false"},"bridge":{"booleanValue":"false"},"dravi":{}}}}})");
    const Fields* modules = hospital_modules(document);
    ASSERT_NE(modules, nullptr);
    EXPECT_FALSE(module_flag(modules, "pacs"));
    for (const char* key : {"auth", "comm", "bridge", "dravi", "wexa"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(module_flag(modules, key));
    }
    EXPECT_TRUE(module_flag(nullptr, "pacs"));
    EXPECT_EQ(hospital_modules(Fields::parse(R"({"modules":{"stringValue":"all"}})")), nullptr);
    EXPECT_EQ(hospital_modules(Fields::object()), nullptr);
}

TEST(AlertTest, EveryFieldHasItsDefault) {
    struct Case {
        FirestoreDocument document;
        const char* json;
    };
    const Case cases[] = {
        {document_of("projects/p/databases/(default)/documents/hospital/H1/alerts/a1", "{}"),
         R"({"id":"a1","severity":"info","category":"general","title":"","message":"",)"
         R"("acknowledged":false,"created_at":"","acknowledged_at":null})"},
        {document_of("projects/p/databases/(default)/documents/hospital/H1/alerts/a2",
                     R"({"severity":{"stringValue":"critical"},"category":{"stringValue":"docker"},
                         "title":{"stringValue":"Down"},"message":{"stringValue":"tavo-pacs"},
                         "acknowledged":{"booleanValue":true},
                         "created_at":{"timestampValue":"2025-03-07T14:05:09Z"},
                         "acknowledged_at":{"timestampValue":"2025-03-07T15:00:00.5Z"}})"),
         R"({"id":"a2","severity":"critical","category":"docker","title":"Down",)"
         R"("message":"tavo-pacs","acknowledged":true,"created_at":"2025-03-07T14:05:09Z",)"
         R"("acknowledged_at":"2025-03-07T15:00:00.5Z"})"},
        {document_of("a3", R"({"acknowledged":{"stringValue":"true"},
                                "created_at":{"stringValue":"2025-03-07"},
                                "severity":{"integerValue":"3"}})"),
         R"({"id":"a3","severity":"info","category":"general","title":"","message":"",)"
         R"("acknowledged":false,"created_at":"","acknowledged_at":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.name);
        EXPECT_EQ(alert_to_json(alert_from_document(c.document)).dump(), c.json);
    }
}

TEST_F(HospitalQueriesTest, HospitalDocumentIsReadWithItsOwnToken) {
    google().put_document("hospital/H1", {{"name", {{"stringValue", "General"}}},
                                          {"city", {{"stringValue", "Lyon"}}}});
    const auto document = get_hospital_document(client(), "H1");
    ASSERT_OK(document);
    const HospitalInfo info = hospital_info_from_document(document->fields);
    EXPECT_EQ(info,
              (HospitalInfo{.name = "General", .short_name = {}, .city = "Lyon", .email = {}}));

    const auto missing = get_hospital_document(client(), "H2");
    ASSERT_FALSE(missing.has_value());
    const auto* query = missing.error().get_if<error::FirestoreQuery>();
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(query->message.starts_with("GET hospital/H2 failed (404 Not Found): "));
}

// A hospital code the configuration's rules refuse names no document: nothing is asked.
TEST_F(HospitalQueriesTest, HospitalCodesThatAreNotOneNameReachNoDocument) {
    google().put_document("hospital/H1", {{"name", {{"stringValue", "General"}}}});
    const auto before = google().firestore_requests().size();
    for (const std::string_view code : {"..", ".hidden", "H1\\x", "__H1__", "H1/alerts/a", ""}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(hospital_path(code).has_value());
        EXPECT_FALSE(hospital_child_path(code, k_alerts_collection, "a").has_value());
        EXPECT_FALSE(get_hospital_document(client(), code).has_value());
    }
    EXPECT_EQ(google().firestore_requests().size(), before);
}

// More alerts than one page holds are all listed, in id order.
TEST_F(HospitalQueriesTest, AlertListReadsEveryPage) {
    google().set_firestore_page_size(2);
    for (const char* id : {"c", "a", "e", "b", "d"}) {
        google().put_document(std::string("hospital/H1/alerts/") + id,
                              {{"title", {{"stringValue", id}}}});
    }
    const auto documents = list_alert_documents(client(), "H1");
    ASSERT_OK(documents);
    std::string titles;
    for (const FirestoreDocument& document : *documents) {
        titles += alert_from_document(document).title;
    }
    EXPECT_EQ(titles, "abcde");
}

TEST_F(HospitalQueriesTest, AcknowledgingTouchesOnlyTheTwoFields) {
    google().put_document("hospital/H1/alerts/a1", {{"title", {{"stringValue", "Down"}}},
                                                    {"acknowledged", {{"booleanValue", false}}}});
    const auto before = config::now_utc();
    ASSERT_OK(acknowledge_alert_document(client(), "H1", "a1"));
    const auto after = config::now_utc();

    const auto request = last_request();
    EXPECT_TRUE(request.target.ends_with(
        "/alerts/a1?updateMask.fieldPaths=acknowledged&updateMask.fieldPaths=acknowledged_at"))
        << request.target;
    const std::string written =
        Json::parse(request.body)["fields"]["acknowledged_at"]["timestampValue"];
    EXPECT_TRUE(written.ends_with("+00:00")) << written;
    const auto time = config::parse_timestamp(written);
    ASSERT_TRUE(time.has_value()) << written;
    EXPECT_GE(*time, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(*time, after);

    const auto stored = google().document_fields("hospital/H1/alerts/a1");
    ASSERT_TRUE(stored.has_value());
    const Alert alert = alert_from_document({"a1", OrderedJson(*stored)});
    EXPECT_TRUE(alert.acknowledged);
    EXPECT_EQ(alert.title, "Down");
    EXPECT_TRUE(alert.acknowledged_at.has_value());
}

TEST_F(HospitalQueriesTest, CommandStatusWritesOnlyWhatIsGiven) {
    const std::string path = "hospital/H1/commands/c1";
    google().put_document(
        path, {{"action", {{"stringValue", "restart"}}}, {"status", {{"stringValue", "pending"}}}});
    struct Step {
        const char* status;
        std::optional<std::string> result;
        std::optional<std::string> error;
        const char* mask;  // the query of the request
    };
    const Step steps[] = {
        {"completed", "Restarted tavo-pacs", std::nullopt,
         "updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at&"
         "updateMask.fieldPaths=result"},
        {"failed", std::nullopt, "boom",
         "updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at&"
         "updateMask.fieldPaths=error"},
        {"executing", std::nullopt, std::nullopt,
         "updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.status);
        ASSERT_OK(
            update_command_status(client(), "H1", "c1", step.status, step.result, step.error));
        const auto request = last_request();
        EXPECT_TRUE(request.target.ends_with(std::string("/commands/c1?") + step.mask))
            << request.target;
        const Json fields = Json::parse(request.body)["fields"];
        EXPECT_EQ(fields.size(), 2U + (step.result ? 1 : 0) + (step.error ? 1 : 0));
    }
    // Fields outside each mask kept their values: the first result, the second error.
    const auto stored = google().document_fields(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["status"]["stringValue"], "executing");
    EXPECT_EQ((*stored)["result"]["stringValue"], "Restarted tavo-pacs");
    EXPECT_EQ((*stored)["error"]["stringValue"], "boom");
    EXPECT_EQ((*stored)["action"]["stringValue"], "restart");
    EXPECT_TRUE((*stored)["executed_at"].contains("timestampValue"));
}

TEST_F(HospitalQueriesTest, PendingCommandsOldestFirst) {
    const auto command = [&](const std::string& id, const char* status,
                             std::optional<std::string> created_at) {
        Json fields = {{"status", {{"stringValue", status}}}};
        if (created_at) {
            fields["created_at"] = {{"timestampValue", *created_at}};
        }
        google().put_document("hospital/H1/commands/" + id, fields);
    };
    command("a", "pending", "2025-03-07T14:05:09Z");
    command("b", "pending", "2025-03-07T14:05:08.5Z");
    command("c", "completed", "2025-03-07T14:00:00Z");
    command("d", "pending", std::nullopt);
    command("e", "Pending", "2025-03-07T14:00:00Z");
    google().put_document("hospital/H2/commands/f",
                          {{"status", {{"stringValue", "pending"}}},
                           {"created_at", {{"timestampValue", "2025-03-07T14:00:00Z"}}}});
    const auto pending = query_pending_commands(client(), "H1");
    ASSERT_OK(pending);
    std::vector<std::string> ids;
    for (const FirestoreDocument& document : *pending) {
        ids.push_back(document_id(document));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(last_request().method, "POST");
    EXPECT_TRUE(last_request().target.ends_with("/documents/hospital/H1:runQuery"))
        << last_request().target;

    google().inject(testutil::FakeEndpoint::firestore_query,
                    testutil::InjectedFault::answer(503, testutil::google_error_body(503, "down")));
    const auto refused = query_pending_commands(client(), "H1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(error::app_error_display(refused.error())
                    .starts_with("Firestore query error: Query on hospital/H1/commands failed ("))
        << error::app_error_display(refused.error());
}

TEST_F(HospitalQueriesTest, NewAlertIsUnacknowledgedAndStampedNow) {
    const auto before = config::now_utc();
    const auto id = create_alert_document(client(), "H1", "warning", "memory",
                                          "Warning: Low memory", "Only \"little\" left");
    ASSERT_OK(id);
    const auto stored = google().document_fields("hospital/H1/alerts/" + *id);
    ASSERT_TRUE(stored.has_value());
    const Alert alert = alert_from_document({"x/" + *id, OrderedJson(*stored)});
    EXPECT_EQ(alert, (Alert{.id = *id,
                            .severity = "warning",
                            .category = "memory",
                            .title = "Warning: Low memory",
                            .message = "Only \"little\" left",
                            .acknowledged = false,
                            .created_at = alert.created_at,
                            .acknowledged_at = std::nullopt}));
    EXPECT_EQ(stored->size(), 6U);
    const auto created = config::parse_timestamp(alert.created_at);
    ASSERT_TRUE(created.has_value()) << alert.created_at;
    EXPECT_GE(*created, std::chrono::floor<std::chrono::milliseconds>(before));
    const std::string sent =
        Json::parse(last_request().body)["fields"]["created_at"]["timestampValue"];
    EXPECT_TRUE(sent.ends_with("+00:00")) << sent;
}

TEST_F(HospitalQueriesTest, HospitalPatchReplacesOnlyTheMaskedFields) {
    google().put_document("hospital/H1", {{"name", {{"stringValue", "General"}}},
                                          {"telemetry", {{"stringValue", "old"}}},
                                          {"services", {{"stringValue", "old"}}}});
    const std::string mask[] = {"telemetry", "services"};
    // "services" is named but not given: it goes.
    ASSERT_OK(patch_hospital_document(client(), "H1", {{"telemetry", string_value("new")}}, mask));
    const auto stored = google().document_fields("hospital/H1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->dump(),
              R"({"name":{"stringValue":"General"},"telemetry":{"stringValue":"new"}})");
}

// An id or code from data never names another document: it is refused before any request.
TEST_F(HospitalQueriesTest, IdsThatAreNotOneSegmentAreRefused) {
    const std::string refused[] = {"",      ".",    "..",       "a/b",
                                   "../H2", "/",    "__name__", std::string("a\0b", 3),
                                   "a\nb",  "\x7f", "__.*__"};
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        for (const auto& outcome :
             {acknowledge_alert_document(client(), "H1", id),
              update_command_status(client(), "H1", id, "completed", std::nullopt, std::nullopt),
              acknowledge_alert_document(client(), id, "a1")}) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_TRUE(outcome.error().is<error::Validation>())
                << error::debug_string(outcome.error());
        }
        const auto listed = list_alert_documents(client(), id);
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(listed.error().is<error::Validation>());
        const auto pending = query_pending_commands(client(), id);
        ASSERT_FALSE(pending.has_value());
        EXPECT_TRUE(pending.error().is<error::Validation>());
        const auto created = create_alert_document(client(), id, "warning", "memory", "t", "m");
        ASSERT_FALSE(created.has_value());
        EXPECT_TRUE(created.error().is<error::Validation>());
        const auto patched = patch_hospital_document(client(), id, Fields::object(), {});
        ASSERT_FALSE(patched.has_value());
        EXPECT_TRUE(patched.error().is<error::Validation>());
    }
    EXPECT_TRUE(google().firestore_requests().empty());
    EXPECT_EQ(google().requests(testutil::FakeEndpoint::token), 0);
}

}  // namespace
}  // namespace corlen::firestore
