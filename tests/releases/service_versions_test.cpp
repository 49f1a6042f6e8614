// One released version's JAR from the release bucket of the fake Google server.
#include "releases/service_versions.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "infra/digest.hpp"
#include "infra/logging.hpp"
#include "releases/release_bucket.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::probe_jar;

class ServiceVersionsTest : public testing::ReleaseBucketTest {
  protected:
    std::string digest_of(const std::string& bytes) {
        const auto path = work() / "digest-probe";
        std::ofstream(path, std::ios::binary) << bytes;
        return infra::sha256_file_hex(path).value();
    }
    std::string entry(const std::string& version, const std::string& jar,
                      const std::string& sha256) {
        return fmt::format(R"({{"version":"{}","release_date":"d","jar":"{}","sha256":"{}",)"
                           R"("size_mb":1,"docker_tag":"{}","min_java":"21","changelog":"c"}})",
                           version, jar, sha256, version);
    }
    void publish(const std::string& versions) {
        put("services/tavo-pacs/latest.json",
            R"({"service":"tavo-pacs","latest_version":"1.1.0","versions":[)" + versions + "]}");
        put("services/tavo-pacs/pacs-1.0.0.jar", probe_jar(1));
        put("services/tavo-pacs/pacs-1.1.0.jar", probe_jar(2));
    }
    const fs::path m_downloads = config::config_dir() / "downloads/tavo-pacs";
};

TEST_F(ServiceVersionsTest, DownloadsTheFirstMatchingVersionWhenItsDigestMatches) {
    publish(entry("1.0.0", "pacs-1.0.0.jar", digest_of(probe_jar(1))) + "," +
            entry("1.1.0", "pacs-1.1.0.jar", digest_of(probe_jar(2))) + "," +
            entry("1.0.0", "pacs-1.1.0.jar", "00"));
    std::vector<std::string> warnings;
    const fs::path log = work() / "corlen.log";
    ASSERT_OK(infra::log::install_file(log, infra::log::program_filter(std::nullopt, warnings)));
    const auto downloaded = download_service_version("tavo-pacs", "1.0.0");
    ASSERT_OK(downloaded);
    EXPECT_EQ(downloaded->file_path, (m_downloads / "tavo-pacs-1.0.0.jar").string());
    EXPECT_EQ(testutil::read_file(downloaded->file_path), probe_jar(1));
    EXPECT_DOUBLE_EQ(downloaded->size_mb, probe_jar(1).size() / 1048576.0);
    // A few kilobytes, written to one decimal as every size of the log.
    EXPECT_NE(testutil::read_file(log).find("Downloaded tavo-pacs v1.0.0: 0.0 MB\n"),
              std::string::npos)
        << testutil::read_file(log);
}

TEST_F(ServiceVersionsTest, RefusesWhatTheManifestDoesNotVouchFor) {
    publish(entry("1.0.0", "pacs-1.0.0.jar", digest_of(probe_jar(2))) + "," +
            entry("1.2.0", "../../tavo-brask/latest/tavo-brask.jar", "00") + "," +
            entry("../../x", "pacs-1.0.0.jar", digest_of(probe_jar(1))));
    const struct {
        std::string service, version, error;
    } cases[] = {
        {"tavo-pacs", "1.0.0",
         R"(Validation("tavo-pacs-1.0.0.jar: its SHA-256 digest does not match the release manifest"))"},
        {"tavo-pacs", "1.2.0",
         R"(Validation("JAR '../../tavo-brask/latest/tavo-brask.jar' is not a plain file name"))"},
        {"tavo-pacs", "../../x",
         R"(Validation("JAR 'tavo-pacs-../../x.jar' is not a plain file name"))"},
        {"tavo-pacs", " 1.0.0",
         R"(NotFound("Version ' 1.0.0' not found for service 'tavo-pacs'"))"},
        {"tavo-quillet", "1.0.0",
         R"(Validation("Unknown service: 'tavo-quillet'. Valid services: tavo-brask, tavo-wexa, )"
         R"(tavo-pacs, tavo-auth, tavo-dravi, tavo-pelto, tavo-comm, tavo-realtime, tavo-bridge, )"
         R"(tavo-sendal, tavo-integration"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto refused = download_service_version(c.service, c.version);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error::debug_string(refused.error()), c.error);
    }
    EXPECT_EQ(list_tree(config::config_dir() / "downloads"), std::vector<std::string>{"tavo-pacs"});
}

TEST_F(ServiceVersionsTest, TheManifestAsPublished) {
    publish(entry("1.1.0", "pacs-1.1.0.jar", "ab"));
    const auto manifest = fetch_service_manifest("tavo-pacs");
    ASSERT_OK(manifest);
    EXPECT_EQ(manifest->latest_version, "1.1.0");
    ASSERT_EQ(manifest->versions.size(), 1U);
    EXPECT_EQ(manifest->versions[0].jar, "pacs-1.1.0.jar");
}

}  // namespace
}  // namespace corlen::releases
