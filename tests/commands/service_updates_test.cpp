// The service update commands that need no Docker engine, against the release bucket of the fake
// Google server: their arguments, answers and error texts. The image update and rollback run
// against the test engine in service_updates_docker_test.cpp.
#include "commands/service_updates.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "config/paths.hpp"
#include "config/time_stamp.hpp"
#include "docker_update/update.hpp"
#include "infra/digest.hpp"
#include "releases/release_bucket.hpp"
#include "support/expected.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Calls the commands by name with JSON arguments and compares the whole answer or error text.
// entry() writes a version into the bucket's latest.json and also yields the expected listing, so
// both sides share one field order. Its sha256 is taken from the bytes passed in, so it fits a jar
// only when put() stores the same bytes. The fixture's put() and publish_jar() fill the bucket and
// downloads() counts its reads, while the history test writes its records through
// append_update_record() and reads them back with the command.
std::string entry(const std::string& version, const std::string& jar, const std::string& bytes) {
    return fmt::format(R"({{"version":"{}","release_date":"2025-02-01","jar":"{}","sha256":"{}",)"
                       R"("size_mb":1.0,"docker_tag":"{}-b7","min_java":"21","changelog":"c"}})",
                       version, jar, infra::sha256_hex(bytes), version);
}

using ServiceUpdateCommands = releases::testing::ReleaseBucketTest;

TEST_F(ServiceUpdateCommands, DownloadsAndListsTheVersionsOfAJarService) {
    // Both entries carry version 1.1.0, and each hash fits its own jar, so a wrong hash cannot
    // decide which one is taken. The content read back below shows that the first entry wins.
    put("services/tavo-pacs/latest.json",
        R"({"service":"tavo-pacs","latest_version":"1.1.0","versions":[)" +
            entry("1.1.0", "a.jar", "jar a") + "," + entry("1.1.0", "b.jar", "jar b") + "]}");
    put("services/tavo-pacs/a.jar", "jar a");
    put("services/tavo-pacs/b.jar", "jar b");
    // The local name is built from service and version; the bucket's name a.jar does not appear in
    // it.
    const auto jar = config::config_dir() / "downloads/tavo-pacs/tavo-pacs-1.1.0.jar";
    // The size comes from the bytes received: "jar a" is 5 bytes, so 5 / 1048576 MB, not the 1.0
    // that the entry states. Dumping it through Json gives the number the same spelling as in the
    // answer.
    EXPECT_EQ(call(download_service_jar, "download_service_jar",
                   {{"serviceName", "tavo-pacs"}, {"version", "1.1.0"}})
                  .value(),
              fmt::format(R"({{"success":true,"file_path":"{}","size_mb":{}}})", jar.string(),
                          Json(5 / 1048576.0).dump()));
    EXPECT_EQ(testutil::read_file(jar), "jar a");

    const Json listed = Json::parse(
        call(list_service_versions, "list_service_versions", {{"serviceName", "tavo-pacs"}})
            .value());
    EXPECT_EQ(listed["versions"].size(), 2U);
    // Comparing dumps also checks the order of the fields. Index 1 is b.jar, so the listing keeps
    // the bucket's order and does not merge equal versions.
    EXPECT_EQ(listed["versions"][1].dump(),
              Json::parse(entry("1.1.0", "b.jar", "jar b")).dump());

    // Versions are matched as given: a trailing blank is not trimmed, and 1.1.0-B7 finds nothing
    // although the entry's docker_tag is 1.1.0-b7. A missing key and a null value get different
    // texts.
    const struct {
        Json args;
        std::string error;
    } refusals[] = {
        {{{"serviceName", "tavo-pacs"}, {"version", "1.1.0 "}},
         "Version '1.1.0 ' not found for service 'tavo-pacs' not found"},
        {{{"serviceName", "tavo-pacs"}, {"version", "1.1.0-B7"}},
         "Version '1.1.0-B7' not found for service 'tavo-pacs' not found"},
        {{{"serviceName", "tavo-pacs"}},
         "invalid args `version` for command `download_service_jar`: command "
         "download_service_jar missing required key version"},
        {{{"serviceName", nullptr}, {"version", "1"}},
         "invalid args `serviceName` for command `download_service_jar`: invalid type: null, "
         "expected a string"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(call(download_service_jar, "download_service_jar", c.args).error(), c.error);
    }
}

TEST_F(ServiceUpdateCommands, AnUnknownServiceIsRefusedBeforeAnythingIsRead) {
    const int before = downloads();
    // The order is part of the expected text: it is not alphabetical, so adding or moving a
    // service changes this message.
    const std::string names =
        "tavo-brask, tavo-wexa, tavo-pacs, tavo-auth, tavo-dravi, tavo-pelto, tavo-comm, "
        "tavo-realtime, tavo-bridge, tavo-sendal, tavo-integration";
    EXPECT_EQ(call(download_service_jar, "download_service_jar",
                   {{"serviceName", "tavo-quillet"}, {"version", "1.0"}})
                  .error(),
              "Validation failed: Unknown service: 'tavo-quillet'. Valid services: " + names);
    // The service name becomes a part of bucket object names and of the download folder, so a name
    // holding "../" has to fail before a path is built from it.
    EXPECT_EQ(call(list_service_versions, "list_service_versions", {{"serviceName", "../x"}})
                  .error(),
              "Validation failed: Unknown service: '../x'. Valid services: " + names);
    EXPECT_EQ(downloads(), before);
}

TEST_F(ServiceUpdateCommands, ListsOfServicesAreTakenExactly) {
    // An empty list is a valid request for nothing. It must not be confused with a missing or null
    // list, which are refused below instead of being read as "all services".
    EXPECT_EQ(call(pull_jars, "pull_jars", {{"services", Json::array()}}).value(),
              R"({"results":[],"total_size_mb":0.0})");
    EXPECT_EQ(call(check_jar_updates, "check_jar_updates", {{"services", Json::array()}}).value(),
              "[]");
    EXPECT_EQ(call(pull_jars, "pull_jars").error(),
              "invalid args `services` for command `pull_jars`: command pull_jars missing "
              "required key services");
    EXPECT_EQ(call(check_jar_updates, "check_jar_updates", {{"services", nullptr}}).error(),
              "invalid args `services` for command `check_jar_updates`: invalid type: null, "
              "expected a sequence");

    publish_jar("tavo-wexa", "abc1", 1);
    const Json pulled = Json::parse(
        call(pull_single_jar, "pull_single_jar", {{"serviceName", "tavo-wexa"}}).value());
    EXPECT_EQ(pulled["success"], true);
    EXPECT_EQ(pulled["short_sha"], "abc1");
    // tavo-pacs is a known service but has nothing published here, so the error carries the
    // bucket's 404 for its meta.json.
    EXPECT_EQ(call(pull_single_jar, "pull_single_jar", {{"serviceName", "tavo-pacs"}}).error(),
              "Failed to connect to GCS: GCS download failed: Cloud Storage responded with status "
              "code 404: No such object: tavo-releases/jars/tavo-pacs/latest/meta.json");
}

TEST_F(ServiceUpdateCommands, TheHistoryIsNewestFirstKeepingTheFileOrderOfEqualTimes) {
    // Before the first record is appended the answer is an empty list, not an error.
    EXPECT_EQ(call(get_update_history, "get_update_history").value(), "[]");
    const auto at = [](const char* text) { return config::parse_timestamp(text).value(); };
    const auto record = [&](const char* service, const char* time) {
        // rolled_back is not set here; the expected JSON below shows its default, false.
        return config::UpdateRecord{.service = service,
                                    .previous_image = "r/" + std::string(service) + ":1",
                                    .new_image = "r/" + std::string(service) + ":2",
                                    .success = true,
                                    .timestamp = at(time),
                                    .duration_seconds = 7,
                                    .message = "ok"};
    };
    // The records are appended out of time order. Sorting must give wexa (2 March), then brask and
    // pacs in the order they were appended, as their times are equal, then comm (February). Merely
    // reversing the file would put comm first and pacs before brask.
    for (const auto& r : {record("tavo-brask", "2025-03-01T10:00:00Z"),
                          record("tavo-wexa", "2025-03-02T10:00:00.250Z"),
                          record("tavo-pacs", "2025-03-01T10:00:00Z"),
                          record("tavo-comm", "2025-02-01T10:00:00Z")}) {
        ASSERT_OK(docker_update::append_update_record(r));
    }
    const Json history = Json::parse(call(get_update_history, "get_update_history").value());
    std::vector<std::string> order;
    for (const auto& r : history) {
        order.push_back(r["service"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"tavo-wexa", "tavo-brask", "tavo-pacs", "tavo-comm"}));
    // The fraction .250 must survive being stored and read again.
    EXPECT_EQ(history[0].dump(),
              R"({"service":"tavo-wexa","previous_image":"r/tavo-wexa:1","new_image":"r/tavo-wexa:2",)"
              R"("success":true,"rolled_back":false,"timestamp":"2025-03-02T10:00:00.250Z",)"
              R"("duration_seconds":7,"message":"ok"})");

    // The line is well formed but holds a number instead of records, and that is reported, not
    // shown as an empty history. The temporary stream closes at the end of the statement, so the
    // text is on disk before the command reads it.
    std::ofstream(docker_update::update_history_path()) << "records = 5\n";
    EXPECT_TRUE(call(get_update_history, "get_update_history")
                    .error()
                    .starts_with("Invalid configuration: Failed to parse update history: "));
}

}  // namespace
}  // namespace corlen::commands
