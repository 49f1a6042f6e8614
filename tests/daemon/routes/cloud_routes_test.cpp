// The alert and settings-pull routes of the built daemon against the document database of the
// fake Google server.
#include <gtest/gtest.h>

#include "daemon/test_daemon.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::daemon {
namespace {

using testutil::TestDaemon;

// The fake server's setup is kept apart from the daemon because it has to exist first: it supplies
// the stored configuration that the daemon is then started with.
class CloudRoutesTest : public testutil::PrivateNetwork, public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the configuration is read back, since the hospital code "H1" and the key
        // file that the tests count on are in place only once the setup exists.
        m_setup.emplace("H1");
        m_daemon.write_config(TestDaemon::read_config());
        m_daemon.start();
    }

    // Valid only after SetUp has filled the optional.
    testutil::FakeGoogle& google() { return m_setup->google(); }
    // Changes the code alone and keeps the rest of the stored configuration, including a key file
    // path that a test has removed earlier. The running daemon sees it at its next request.
    void set_hospital_code(const std::string& code) {
        config::CorlenConfig config = TestDaemon::read_config();
        config.hospital_code = code;
        m_daemon.write_config(config);
    }

    std::optional<testutil::FirestoreSetup> m_setup;  // made once the network is private
    TestDaemon m_daemon;
};

TEST_F(CloudRoutesTest, AlertsAreListedAsStoredAndAcknowledged) {
    // A hospital without an alerts collection gives an empty list and not an error.
    EXPECT_EQ(m_daemon.get("/api/alerts").body, "[]");
    google().put_document("hospital/H1/alerts/a1",
                          {{"severity", {{"stringValue", "critical"}}},
                           {"title", {{"stringValue", "Pacs down"}}},
                           {"acknowledged", {{"booleanValue", false}}},
                           {"created_at", {{"timestampValue", "2026-03-04T10:00:00Z"}}}});
    // Has a title and nothing else, to show that absent fields stay absent in the listing.
    google().put_document("hospital/H1/alerts/b2", {{"title", {{"stringValue", "Disk"}}}});
    const auto listed = m_daemon.get("/api/alerts");
    EXPECT_EQ(listed.status, 200);
    // The fake keeps fields by name; the real database gives them in its own order too.
    EXPECT_EQ(listed.body,
              R"([{"id":"a1","fields":{"acknowledged":{"booleanValue":false},)"
              R"("created_at":{"timestampValue":"2026-03-04T10:00:00Z"},)"
              R"("severity":{"stringValue":"critical"},"title":{"stringValue":"Pacs down"}}},)"
              R"({"id":"b2","fields":{"title":{"stringValue":"Disk"}}}])")
        << "no category or other default is filled in";

    // The second round acknowledges an alert that is already acknowledged: it gets the same
    // answer, so a client may repeat the call. The body is not read for anything.
    for (int time = 0; time < 2; ++time) {
        const auto acknowledged = m_daemon.post("/api/alerts/a1/ack", "{\"ignored\":1}");
        EXPECT_EQ(acknowledged.status, 200);
        EXPECT_EQ(acknowledged.body, R"({"ok":true})");
    }
    // Looks at the document itself. The title must survive, which shows that acknowledging updates
    // two fields and does not replace the document.
    const auto stored = google().document_fields("hospital/H1/alerts/a1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["acknowledged"]["booleanValue"], true);
    EXPECT_TRUE((*stored)["acknowledged_at"].contains("timestampValue"));
    EXPECT_EQ((*stored)["title"]["stringValue"], "Pacs down");
}

TEST_F(CloudRoutesTest, CraftedAlertIdsAreRefusedBeforeAnyRequest) {
    google().put_document("hospital/H1/alerts/a1", {{"title", {{"stringValue", "x"}}}});
    google().put_document("hospital/H2", {{"name", {{"stringValue", "Other"}}}});
    // Taken after the documents are placed, so any later rise can only come from the daemon.
    const std::size_t before = google().firestore_requests().size();
    // The ids travel percent-encoded and are checked after decoding: "%2e%2e" is "..", and "a%2Fb"
    // is a single segment for the router but holds a slash once decoded. "..%2F..%2FH2" would
    // otherwise lead towards the other hospital's document placed above.
    for (const char* id :
         {"..", "%2e%2e", "a%2Fb", "..%2F..%2FH2", "a%00b", "a%0Ab", "__name__", "%2E"}) {
        SCOPED_TRACE(id);
        const auto reply = m_daemon.post(std::string("/api/alerts/") + id + "/ack");
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Validation failed: ")) << reply.body;
        EXPECT_NE(reply.body.find("cannot be one segment of a document path"), std::string::npos)
            << reply.body;
    }
    EXPECT_EQ(google().firestore_requests().size(), before);
    // Not even a token was asked for, so the id is refused before the daemon signs in.
    EXPECT_EQ(google().requests(testutil::FakeEndpoint::token), 0);
    // A path segment the router itself cannot take is not an id at all.
    EXPECT_EQ(m_daemon.post("/api/alerts/a/b/ack").status, 404);
    EXPECT_EQ(m_daemon.post("/api/alerts//ack").status, 404);
    // A leading dash is an ordinary document id, sent as one encoded segment.
    EXPECT_EQ(m_daemon.post("/api/alerts/-x/ack").status, 200);
    // The trailing "?" pins the end of the path, so the id was sent whole and nothing follows it
    // but the query.
    EXPECT_TRUE(google().firestore_requests().back().target.find("/hospital/H1/alerts/-x?") !=
                std::string::npos)
        << google().firestore_requests().back().target;
}

TEST_F(CloudRoutesTest, PullAnswersTheHospitalInformation) {
    // shortName is stored as an integer on purpose. A field of another type than text is treated
    // like a missing one, so it comes out as null, just as the absent email does.
    google().put_document("hospital/H1", {{"name", {{"stringValue", "Clinic Zürich"}}},
                                          {"city", {{"stringValue", "Zürich"}}},
                                          {"shortName", {{"integerValue", "7"}}}});
    for (int time = 0; time < 2; ++time) {
        const auto reply = m_daemon.post("/api/pull", "{\"ignored\":true}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"hospital_info":{"name":"Clinic Zürich","short_name":null,)"
                              R"("city":"Zürich","email":null}})");
    }
    // Two pulls must make two reads. A daemon that kept the first answer would show one here and
    // would miss the change made next.
    std::size_t reads = 0;
    for (const auto& request : google().firestore_requests()) {
        reads += request.method == "GET" ? 1 : 0;
    }
    EXPECT_EQ(reads, 2U) << "read again at every request";
    // Replaces the whole document, so the name is now gone. A missing name becomes an empty
    // string, unlike the other fields, which become null.
    google().put_document("hospital/H1", {{"city", {{"stringValue", "Bern"}}}});
    EXPECT_EQ(m_daemon.post("/api/pull").body,
              R"({"hospital_info":{"name":"","short_name":null,"city":"Bern","email":null}})");
}

TEST_F(CloudRoutesTest, FailuresAndAMissingHospitalCode) {
    // No hospital document: the read fails.
    const auto missing = m_daemon.post("/api/pull");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "Failed to read data from cloud. Try again.");
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");

    // No key file: the client cannot be made.
    config::CorlenConfig config = TestDaemon::read_config();
    // Only the path is removed while the hospital code stays, so each route gets past the code
    // check and stops at making the client.
    config.gcs_credentials_path.reset();
    m_daemon.write_config(config);
    for (const auto& reply : {m_daemon.get("/api/alerts"), m_daemon.post("/api/alerts/a1/ack"),
                              m_daemon.post("/api/pull")}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Cloud authentication failed. Check credentials in Settings.");
    }

    // The code is checked first: 412 with or without a key file, before any cloud call.
    const std::size_t before = google().firestore_requests().size();
    set_hospital_code("");
    // The key file is still missing at this point, and "%2e%2e" is an id that would be refused by
    // itself. Both would answer 500, so the 412 shows that the code is checked before either.
    for (const auto& reply : {m_daemon.get("/api/alerts"), m_daemon.post("/api/alerts/%2e%2e/ack"),
                              m_daemon.post("/api/pull")}) {
        EXPECT_EQ(reply.status, 412);
        EXPECT_EQ(reply.body, "Hospital code not configured");
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(google().firestore_requests().size(), before);
}

}  // namespace
}  // namespace corlen::daemon
