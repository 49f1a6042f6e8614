// The self-update's download against the release bucket of the fake Google server.
#include "releases/self_update.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "infra/digest.hpp"
#include "releases/release_bucket.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;

class SelfUpdateTest : public testing::ReleaseBucketTest {
  protected:
    // Publishes `bytes` as the Debian package `file` of the beta channel with `digest`.
    void publish(const std::string& file, const std::string& bytes, const std::string& digest) {
        put("corlen/beta/latest.json",
            fmt::format(R"({{"version":"0.4.0","release_date":"d","release_notes":"n",)"
                        R"("min_supported_version":"0.3.0","platforms":{{"linux":{{"x64":)"
                        R"({{"deb":{{"file":"{}","sha256":"{}","size_mb":5}}}}}}}}}})",
                        file, digest));
        put("corlen/beta/" + file, bytes);
    }
    std::string digest_of(const std::string& bytes) {
        const auto path = work() / "digest-probe";
        std::ofstream(path, std::ios::binary) << bytes;
        return infra::sha256_file_hex(path).value();
    }
};

TEST_F(SelfUpdateTest, DownloadsAVerifiedInstaller) {
    const std::string installer = testutil::random_bytes(5 * 1048576);
    std::string digest = digest_of(installer);
    for (char& c : digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    publish("tavo-corlen_0.4.0_amd64.deb", installer, digest);
    const auto downloaded = download_self_update("beta");
    ASSERT_OK(downloaded);
    const auto path = config::config_dir() / "downloads/tavo-corlen_0.4.0_amd64.deb";
    EXPECT_EQ(downloaded->file_path, path.string());
    EXPECT_DOUBLE_EQ(downloaded->size_mb, 5.0);
    EXPECT_EQ(downloaded->artifact.file, "tavo-corlen_0.4.0_amd64.deb");
    EXPECT_EQ(testutil::read_file(path), installer);
}

TEST_F(SelfUpdateTest, AWrongDigestLeavesNoInstaller) {
    publish("tavo.deb", "new installer", digest_of("other bytes"));
    const auto refused = download_self_update("beta");
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::debug_string(refused.error()),
              R"(Validation("tavo.deb: its SHA-256 digest does not match the release manifest"))");
    EXPECT_EQ(testing::list_tree(config::config_dir() / "downloads"), std::vector<std::string>{});
}

TEST_F(SelfUpdateTest, RefusesManifestsThatDoNotFit) {
    const struct {
        std::string label;
        std::string manifest;
        std::string error;
    } cases[] = {
        {"no Debian package",
         R"({"version":"1","release_date":"d","release_notes":"n","min_supported_version":"0",)"
         R"("platforms":{"linux":{"x64":{"dmg":{"file":"a.dmg","sha256":"0","size_mb":1}},)"
         R"("universal":{"deb":{"file":"u.deb","sha256":"0","size_mb":1}}},)"
         R"("macos":{"x64":{"dmg":{"file":"m.dmg","sha256":"0","size_mb":1}}}}})",
         R"(NotFound("No installer available for linux/x86_64"))"},
        {"a file name with a path",
         R"({"version":"1","release_date":"d","release_notes":"n","min_supported_version":"0",)"
         R"("platforms":{"linux":{"x64":{"deb":{"file":"../../x.deb","sha256":"0","size_mb":1}}}}})",
         R"(Validation("Installer file '../../x.deb' is not a plain file name"))"},
        {"a missing key", R"({"version":"1"})", R"(Json("missing field `release_date`"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put("corlen/stable/latest.json", c.manifest);
        const auto refused = download_self_update("stable");
        ASSERT_FALSE(refused);
        EXPECT_EQ(error::debug_string(refused.error()), c.error);
    }
    const auto missing = download_self_update("nightly");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<error::GcsConnection>());
}

}  // namespace
}  // namespace corlen::releases
