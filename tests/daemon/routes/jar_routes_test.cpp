// The JAR routes and the image update check of the built daemon against the release bucket of
// the fake Google server, in native mode.
#include <gtest/gtest.h>

#include "daemon/test_daemon.hpp"
#include "releases/release_bucket.hpp"

namespace corlen::daemon {
namespace {

using testutil::TestDaemon;

// The order counts: the daemon reports the services in this order and the tests compare whole
// lists. A service added to or moved in the daemon's list has to change here too.
const std::vector<std::string> k_native_services = {
    "tavo-brask",  "tavo-wexa",   "tavo-pacs",        "tavo-auth",
    "tavo-dravi",  "tavo-pelto",  "tavo-comm",        "tavo-realtime",
    "tavo-bridge", "tavo-sendal", "tavo-integration", "tavo-quillet"};

// Reduces a result list to its service names in the order given, so one comparison finds missing,
// extra and misplaced entries.
std::vector<std::string> services_of(const nlohmann::ordered_json& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) {
        names.push_back(entry["service"]);
    }
    return names;
}

// The bucket fixture brings m_config, the publishing helpers and the download count. SetUp hands
// that configuration to the daemon, and a test that changes m_config has to write it again for the
// change to count.
class JarRoutesTest : public testutil::PrivateNetwork, public releases::testing::ReleaseBucketTest {
  protected:
    void SetUp() override {
        m_daemon.write_config(m_config);
        m_daemon.start();
    }

    TestDaemon m_daemon;
};

TEST_F(JarRoutesTest, PullOfTheNamedServicesReportsEachOne) {
    // Only the first of the two requested services is published, so the reply holds one success
    // and one failure.
    publish_jar("tavo-brask", "a1b2c3d", 1);
    const auto reply =
        m_daemon.post("/api/jars/pull", R"({"services":["tavo-brask","tavo-wexa"]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The size in units of 1048576 bytes, as an unrounded fraction. The comparison below is exact,
    // so the daemon has to report the quotient without rounding it.
    const double size_mb = static_cast<double>(releases::testing::probe_jar(1).size()) / 1048576.0;
    // One failed service does not fail the request: the status stays 200 and the failure is told
    // in its own entry, with empty texts and a size of 0.0. The total therefore equals the size of
    // the one JAR that arrived.
    nlohmann::ordered_json expected = {
        {"results",
         {{{"service", "tavo-brask"},
           {"success", true},
           {"local_path", "/opt/tavo/jars/tavo-brask.jar"},
           {"short_sha", "a1b2c3d"},
           {"size_mb", size_mb},
           {"message", "OK"}},
          {{"service", "tavo-wexa"},
           {"success", false},
           {"local_path", ""},
           {"short_sha", ""},
           {"size_mb", 0.0},
           {"message", "Cannot connect to cloud storage. Check credentials."}}}},
        {"total_size_mb", size_mb}};
    EXPECT_EQ(testutil::json_body(reply), expected);
    EXPECT_EQ(testutil::read_file("/opt/tavo/jars/tavo-brask.jar"),
              releases::testing::probe_jar(1));

    // An empty list is a list: it asks for nothing and gets nothing. Only a missing or null list
    // stands for all services, as the next test shows.
    const auto none = m_daemon.post("/api/jars/pull", R"({"services":[]})");
    EXPECT_EQ(none.body, R"({"results":[],"total_size_mb":0.0})");
}

TEST_F(JarRoutesTest, PullWithoutANamedListTakesEveryNativeService) {
    // The last two are the sequence form of the request, whose one element is the list. "[]"
    // leaves that element out and "[null]" gives it as null, so neither is an empty list of
    // services. Nothing is published here, but every service still gets its entry.
    for (const char* body : {"{}", R"({"services":null})", "[]", "[null]"}) {
        SCOPED_TRACE(body);
        const auto reply = m_daemon.post("/api/jars/pull", std::string(body));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(services_of(testutil::json_body(reply)["results"]), k_native_services);
    }
}

TEST_F(JarRoutesTest, CraftedNamesFetchAndWriteNothing) {
    publish_jar("tavo-brask", "a1b2c3d", 1);
    // The names must match a known service exactly, so the wrong case and the trailing space are
    // refused like the paths. The name with a NUL needs its length given: 10 characters and the
    // NUL make 11.
    const auto reply = m_daemon.post(
        "/api/jars/pull",
        nlohmann::ordered_json{{"services",
                                {"../../etc/cron.d/x", "tavo-brask/../../x", "-rf",
                                 std::string("tavo-brask\0", 11), "TAVO-BRASK", "tavo-brask "}}}
            .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = testutil::json_body(reply);
    // Six names in, six entries out: a refused name is reported in its place and does not stop the
    // others.
    ASSERT_EQ(body["results"].size(), 6U) << reply.body;
    for (const auto& result : body["results"]) {
        SCOPED_TRACE(result.dump());
        EXPECT_EQ(result["success"], false);
        EXPECT_TRUE(result["message"].get<std::string>().starts_with(
            "Validation failed: Unknown service: '"));
    }
    EXPECT_EQ(downloads(), 0);
    // The folder itself is missing, so the names were refused before any place for the files was
    // prepared.
    EXPECT_FALSE(std::filesystem::exists("/opt/tavo/jars"));
    EXPECT_TRUE(releases::testing::list_tree("/etc/cron.d/x").empty());
}

TEST_F(JarRoutesTest, PullBodiesThatDoNotFitAreRefused) {
    // Unlike an unknown name, which is reported per service under a 200, a body of the wrong shape
    // refuses the whole request with 422. One wrong element in the list is enough.
    const testutil::Refusal refusals[] = {
        {R"({"services":"tavo-brask"})",
         R"(invalid type: string "tavo-brask", expected a sequence)"},
        {R"({"services":["tavo-brask",1]})", "invalid type: integer `1`, expected a string"},
        {R"([["tavo-brask"],true])",
         "invalid length 2, expected struct PullJarsRequest with 1 element"},
        {"true", "invalid type: boolean `true`, expected struct PullJarsRequest"},
    };
    testutil::expect_refusals(
        [&](const std::string& body) { return m_daemon.post("/api/jars/pull", body); }, 422,
        testutil::k_body_rejection, refusals);
    EXPECT_EQ(downloads(), 0);
}

TEST_F(JarRoutesTest, JarUpdatesAskAboutEveryNativeService) {
    publish_jar("tavo-brask", "a1b2c3d", 1);
    publish_jar("tavo-wexa", "e5f6", 2);
    // The outer brackets are the request and its first element must be the list, so a plain string
    // in that place is refused. The next call has both pairs of brackets and is the one that pulls
    // the JAR.
    ASSERT_EQ(m_daemon.post("/api/jars/pull", R"(["tavo-wexa"])").status, 422)
        << "a sequence holds the list itself";
    ASSERT_EQ(m_daemon.post("/api/jars/pull", R"([["tavo-wexa"]])").status, 200);
    const auto reply = m_daemon.get("/api/jars/updates");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Only the two published services are listed. "tavo-brask" was never pulled, so its current
    // value is empty and an update is available. "tavo-wexa" was pulled just above, so both values
    // are "e5f6" and there is none.
    EXPECT_EQ(reply.body, R"([{"service":"tavo-brask","current_sha":"","latest_sha":"a1b2c3d",)"
                          R"("latest_built_at":"2025-03-01T10:00:00Z","update_available":true},)"
                          R"({"service":"tavo-wexa","current_sha":"e5f6","latest_sha":"e5f6",)"
                          R"("latest_built_at":"2025-03-01T10:00:00Z","update_available":false}])");
}

TEST_F(JarRoutesTest, ChecksNeedAKeyFileAndAnEngineIsNotNeeded) {
    // Asked while the key file is still configured, so the empty list comes from the absent engine
    // and not from a failed sign-in.
    EXPECT_EQ(m_daemon.get("/api/updates/check").body, "[]") << "no engine: nothing listed";
    // Takes effect only through the write below, since m_config is the test's own copy.
    m_config.gcs_credentials_path.reset();
    m_daemon.write_config(m_config);
    for (const char* target : {"/api/jars/updates", "/api/updates/check"}) {
        SCOPED_TRACE(target);
        const auto reply = m_daemon.get(target);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Cannot connect to cloud storage. Check credentials.");
    }
}

}  // namespace
}  // namespace corlen::daemon
