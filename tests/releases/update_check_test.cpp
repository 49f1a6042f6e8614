// The update checks against the release bucket of the fake Google server.
#include "releases/update_check.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "releases/bucket.hpp"
#include "releases/release_bucket.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using testing::meta_json;

const fs::path k_jars = "/opt/tavo/jars";

class UpdateCheckTest : public testing::ReleaseBucketTest {
  protected:
    void install_meta(const std::string& service, const std::string& text) {
        fs::create_directories(k_jars);
        std::ofstream(k_jars / (service + ".meta.json")) << text;
    }
};

TEST_F(UpdateCheckTest, JarChecksCompareTheInstalledBuildWithThePublishedOne) {
    for (const char* service :
         {"tavo-brask", "tavo-wexa", "tavo-pacs", "tavo-auth", "tavo-quillet"}) {
        put(fmt::format("jars/{}/latest/meta.json", service), meta_json(service, "abc1"));
    }
    install_meta("tavo-wexa", meta_json("tavo-wexa", "abc1"));
    install_meta("tavo-pacs", meta_json("tavo-pacs", "ABC1"));  // letter case counts
    install_meta("tavo-auth", "{ not json");
    put("jars/tavo-dravi/latest/meta.json", "{\"service\":\"tavo-dravi\"}");
    const auto checks = find_jar_updates({"tavo-brask", "tavo-wexa", "tavo-pacs", "tavo-auth",
                                          "tavo-sendal", "tavo-dravi", "tavo-quillet"});
    ASSERT_OK(checks);
    const auto check = [](const char* service, const char* current, bool update) {
        return JarUpdateCheck{.service = service,
                              .current_sha = current,
                              .latest_sha = "abc1",
                              .latest_built_at = "2025-03-01T10:00:00Z",
                              .update_available = update};
    };
    // tavo-sendal is not published and tavo-dravi's metadata is incomplete: no entries.
    EXPECT_EQ(*checks, (std::vector<JarUpdateCheck>{
                           check("tavo-brask", "", true), check("tavo-wexa", "abc1", false),
                           check("tavo-pacs", "ABC1", true), check("tavo-auth", "", true),
                           check("tavo-quillet", "", true)}));
    EXPECT_EQ(serialize_jar_update_check(checks->front()).dump(),
              R"({"service":"tavo-brask","current_sha":"","latest_sha":"abc1",)"
              R"("latest_built_at":"2025-03-01T10:00:00Z","update_available":true})");
}

TEST_F(UpdateCheckTest, ChecksNeedAKeyFile) {
    m_config.gcs_credentials_path = "";
    save_config();
    const auto checks = find_jar_updates({});
    ASSERT_FALSE(checks);
    EXPECT_EQ(error::debug_string(checks.error()),
              R"(GcsConnection("No GCS credentials configured. Set credentials in Settings."))");
    EXPECT_FALSE(find_service_updates());
}

std::string manifest(const std::string& service, const std::string& latest,
                     const std::string& versions) {
    return fmt::format(R"({{"service":"{}","latest_version":"{}","versions":[{}]}})", service,
                       latest, versions);
}

std::string version(const std::string& v, const std::string& date, std::string tag = "") {
    return fmt::format(R"({{"version":"{}","release_date":"{}","jar":"x.jar","sha256":"00",)"
                       R"("size_mb":12,"docker_tag":"{}","min_java":"21","changelog":"log {}"}})",
                       v, date, tag, v);
}

TEST_F(UpdateCheckTest, ImageTagsAreComparedWithTheManifest) {
    put("services/tavo-brask/latest.json",
        manifest("tavo-brask", "1.10.0",
                 version("1.9.0", "2025-02-01", "1.9.0") + "," + version("1.10.0", "2025-03-01") +
                     "," + version("1.10.0", "2025-03-02", "1.10.0-b2")));
    put("services/tavo-wexa/latest.json", manifest("tavo-wexa", "1.2.1", ""));
    put("services/tavo-pacs/latest.json", "{}");
    put("services/tavo-dravi/latest.json",
        manifest("tavo-dravi", "2.0.0", version("2.0.0", "2025-03-01", "v2.0.0")));
    put("services/tavo-auth/latest.json",
        manifest("tavo-auth", "2.0", version("2.0", "2025-03-01", "2.0")));
    auto client = release_storage_client(*m_config.gcs_credentials_path);
    ASSERT_OK(client);
    const auto listed = [](std::vector<std::string> images) {
        std::vector<services::ServiceInfo> infos;
        for (auto& image : images) {
            infos.push_back(services::ServiceInfo{.name = "x", .image = std::move(image)});
        }
        return infos;
    };
    const auto updates = compare_service_images(
        **client, listed({"registry/tavo-brask:1.10.0", "registry/tavo-brask:1.9.9",
                          "tavo-brask:latest", "tavo-brask", "mysql:8.0", "tavo-wexa:1.2",
                          "tavo-wexa:2024-jan", "tavo-pacs:1.0", "tavo-auth:1.0",
                          "tavo-dravi:v2.0.0", "tavo-dravi:v1.9.0"}));
    // A tag with letters reads as zeros; tavo-pacs has an unreadable manifest; tavo-auth is no
    // image an update accepts, and listed with the reason. The image tag of the latest version is
    // that of its first entry (an empty one means the version itself); running it is no reason to
    // update.
    const auto brask = [](const char* current, bool update) {
        return ServiceUpdateInfo{.service = "tavo-brask",
                                 .current_version = current,
                                 .latest_version = "1.10.0",
                                 .update_available = update,
                                 .release_date = "2025-02-01",  // the first listed
                                 .changelog = "log 1.9.0",
                                 .size_mb = 12,
                                 .latest_tag = "1.10.0"};
    };
    const auto wexa = [](const char* current, bool update) {
        return ServiceUpdateInfo{.service = "tavo-wexa",
                                 .current_version = current,
                                 .latest_version = "1.2.1",
                                 .update_available = update,
                                 .latest_tag = "1.2.1"};
    };
    const auto dravi = [](const char* current, bool update) {
        return ServiceUpdateInfo{.service = "tavo-dravi",
                                 .current_version = current,
                                 .latest_version = "2.0.0",
                                 .update_available = update,
                                 .release_date = "2025-03-01",
                                 .changelog = "log 2.0.0",
                                 .size_mb = 12,
                                 .latest_tag = "v2.0.0"};
    };
    const ServiceUpdateInfo auth{
        .service = "tavo-auth",
        .current_version = "1.0",
        .latest_version = "2.0",
        .update_available = true,
        .release_date = "2025-03-01",
        .changelog = "log 2.0",
        .size_mb = 12,
        .latest_tag = "2.0",
        .image_update_refusal = "The image update does not handle tavo-auth"};
    EXPECT_EQ(updates, (std::vector<ServiceUpdateInfo>{
                           brask("1.10.0", false), brask("1.9.9", true), brask("unknown", true),
                           brask("unknown", true), wexa("1.2", true), wexa("2024-jan", true), auth,
                           dravi("v2.0.0", false), dravi("v1.9.0", true)}));
    EXPECT_EQ(serialize_service_update_info(updates[5]).dump(),
              R"({"service":"tavo-wexa","current_version":"2024-jan","latest_version":"1.2.1",)"
              R"("update_available":true,"release_date":"","changelog":"","size_mb":0.0,)"
              R"("latest_tag":"1.2.1","image_update_refusal":null})");
    EXPECT_EQ(serialize_service_update_info(updates[6]).dump(),
              R"({"service":"tavo-auth","current_version":"1.0","latest_version":"2.0",)"
              R"("update_available":true,"release_date":"2025-03-01","changelog":"log 2.0",)"
              R"("size_mb":12.0,"latest_tag":"2.0",)"
              R"("image_update_refusal":"The image update does not handle tavo-auth"})");
}

TEST_F(UpdateCheckTest, NoServiceListMeansNoUpdates) {
    const testutil::ScopedEnv docker("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    const auto updates = find_service_updates();
    ASSERT_OK(updates);
    EXPECT_TRUE(updates->empty());
}

}  // namespace
}  // namespace corlen::releases
