// Downloads from the release bucket of the fake Google server.
#include "releases/bucket.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/paths.hpp"
#include "infra/digest.hpp"
#include "releases/release_bucket.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;

// The storage client is built on first use, so a test that works without one, like the key file
// test below, opens no connection setup of its own.
class BucketTest : public testing::ReleaseBucketTest {
  protected:
    infra::GcsClient& client() {
        // The first call makes the client from the fixture's key file and later calls in the same
        // test reuse it. EXPECT is used because ASSERT returns void and would not compile in a
        // function that returns a reference.
        if (!m_client) {
            auto made = release_storage_client(*m_config.gcs_credentials_path);
            EXPECT_TRUE(made.has_value());
            m_client = std::move(*made);
        }
        return *m_client;
    }
    // Owned by the fixture object. GoogleTest builds a new fixture for each test, so no client
    // passes from one test to the next.
    std::unique_ptr<infra::GcsClient> m_client;
};

TEST_F(BucketTest, ObjectsComeWholeIntoMemory) {
    put("services/tavo-brask/latest.json", "{\"x\":1}");
    const auto bytes = download_release_object(client(), "services/tavo-brask/latest.json");
    ASSERT_OK(bytes);
    EXPECT_EQ(*bytes, "{\"x\":1}");
}

TEST_F(BucketTest, AnObjectLargerThanAManifestIsRefused) {
    // Both sides of the limit: exactly 1048576 bytes still come through, one byte more is refused.
    // The content is blanks, which shows that the download does not parse what it fetches.
    put("services/tavo-brask/latest.json", std::string(k_release_object_max_bytes, ' '));
    ASSERT_OK(download_release_object(client(), "services/tavo-brask/latest.json"));
    put("services/tavo-brask/latest.json", std::string(k_release_object_max_bytes + 1, ' '));
    const auto bytes = download_release_object(client(), "services/tavo-brask/latest.json");
    ASSERT_FALSE(bytes);
    const auto* gcs = bytes.error().get_if<error::GcsConnection>();
    // get_if gives a null pointer for another kind of error, so this stops the test before the
    // pointer is read.
    ASSERT_NE(gcs, nullptr);
    EXPECT_EQ(gcs->message, "GCS download failed: the object is larger than 1048576 bytes");
}

TEST_F(BucketTest, AMissingObjectIsADownloadFailure) {
    const auto bytes = download_release_object(client(), "services/none/latest.json");
    ASSERT_FALSE(bytes);
    const auto* gcs = bytes.error().get_if<error::GcsConnection>();
    ASSERT_NE(gcs, nullptr);
    // Only the prefix is fixed; the remainder is printed if the check fails.
    EXPECT_TRUE(gcs->message.starts_with("GCS download failed: ")) << gcs->message;
    EXPECT_EQ(error::user_message(bytes.error()),
              "Cannot connect to cloud storage. Check credentials.");

    // Neither "deep" nor "er" exists yet. Both are made before the download fails and they stay,
    // so the listing holds the empty folder "er" but no target and no partial file.
    const auto target = work() / "deep/er/file.jar";
    ASSERT_FALSE(download_release_to_file(client(), "jars/none.jar", target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(list_tree(work() / "deep"), (std::vector<std::string>{"er"}));
}

TEST_F(BucketTest, FileDownloadCreatesFoldersAndReplacesWhole) {
    // 3 * 1048576 / 2 is 1572864 bytes, reported as 1.5 because a megabyte counts 1048576 bytes
    // here. It is also more than the limit for objects read into memory, which does not apply to
    // downloads into files.
    const std::string large = testutil::random_bytes(3 * 1048576 / 2);
    put("jres/big.tar.gz", large);
    const auto target = work() / "a/b/big.tar.gz";
    const auto size = download_release_to_file(client(), "jres/big.tar.gz", target);
    ASSERT_OK(size);
    EXPECT_DOUBLE_EQ(*size, 1.5);
    EXPECT_EQ(testutil::read_file(target), large);

    // A shorter object over a longer file: writing in place without cutting the file would leave
    // the tail of the 1.5 MB behind "short".
    put("jres/big.tar.gz", "short");
    ASSERT_OK(download_release_to_file(client(), "jres/big.tar.gz", target));
    EXPECT_EQ(testutil::read_file(target), "short");
    // The expected mode is 0644. A temporary file made with owner-only rights and then renamed
    // would fail here, since others could not read the result.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(list_tree(work() / "a/b"), std::vector<std::string>{"big.tar.gz"});
}

TEST_F(BucketTest, ABrokenOffDownloadLeavesTheFileAsItWas) {
    put("jars/x.jar", testutil::random_bytes(200000));
    const auto target = work() / "x.jar";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the download starts.
    std::ofstream(target) << "current";
    // The transfer stops after 1000 of 200000 bytes, when part of the content has already arrived.
    // The old file must survive that, and the listing below shows that no partial file stays
    // beside it.
    m_google.inject(testutil::FakeEndpoint::storage_download,
                    testutil::InjectedFault::break_off(1000));
    ASSERT_FALSE(download_release_to_file(client(), "jars/x.jar", target));
    EXPECT_EQ(testutil::read_file(target), "current");
    EXPECT_EQ(list_tree(work()), (std::vector<std::string>{"key.json", "tmp", "x.jar"}));
}

TEST_F(BucketTest, ADigestIsCheckedBeforeTheFileIsPlaced) {
    put("corlen/stable/app.dmg", "installer");
    const auto target = work() / "app.dmg";
    // The digest of the key file is well formed but belongs to other content, so the refusal comes
    // from the comparison and not from the digest's format.
    auto digest = infra::sha256_file_hex(m_config.gcs_credentials_path.value());  // any other
    ASSERT_OK(digest);
    const auto refused =
        download_release_to_file(client(), "corlen/stable/app.dmg", target, *digest);
    ASSERT_FALSE(refused);
    // A mismatch with the manifest is a Validation error, while transfer faults are GcsConnection
    // errors. The text names the file and not the object's full path.
    EXPECT_EQ(error::debug_string(refused.error()),
              "Validation(\"app.dmg: its SHA-256 digest does not match the release manifest\")");
    EXPECT_FALSE(fs::exists(target));

    // sha256("installer"), written in capitals: letter case does not matter.
    std::ofstream(work() / "probe") << "installer";
    // The expected digest is computed from a local file with the same nine bytes as the object.
    auto right = infra::sha256_file_hex(work() / "probe");
    ASSERT_OK(right);
    std::string upper = *right;
    for (char& c : upper) {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_OK(download_release_to_file(client(), "corlen/stable/app.dmg", target, upper));
    EXPECT_EQ(testutil::read_file(target), "installer");
}

TEST_F(BucketTest, ADamagedTransferIsRefusedBeforeTheFileIsPlaced) {
    const std::string jar = testutil::random_bytes(300000);
    put("jars/x.jar", jar);
    const auto target = work() / "x.jar";
    std::ofstream(target) << "current";
    // The object's size still agrees, or the size check, which comes first, would have given a
    // different message.
    m_google.damage_object(testing::k_bucket, "jars/x.jar");
    const auto refused = download_release_to_file(client(), "jars/x.jar", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::debug_string(refused.error()),
              "GcsConnection(\"GCS download failed: jars/x.jar arrived damaged: its CRC32C does "
              "not match Cloud Storage's\")");
    EXPECT_EQ(testutil::read_file(target), "current");
    EXPECT_EQ(list_tree(work()), (std::vector<std::string>{"key.json", "tmp", "x.jar"}));

    // A composite object has a CRC32C and no MD5; it downloads on the CRC32C alone.
    m_google.put_composite_object(testing::k_bucket, "jars/x.jar", jar);
    // The intact object has replaced the damaged one under the same name, so the target that kept
    // "current" is now overwritten.
    ASSERT_OK(download_release_to_file(client(), "jars/x.jar", target));
    EXPECT_EQ(testutil::read_file(target), jar);
}

TEST(CheckDownloadTest, SizeThenCloudStorageChecksumsThenTheManifestDigest) {
    // "123456789": CRC32C e3069283 (RFC 3720's check value), MD5 25f9e794323b453885f5181f1b624d0b.
    const infra::FileDigests digests{
        .crc32c = 0xE3069283,
        .md5 = std::string("\x25\xf9\xe7\x94\x32\x3b\x45\x38\x85\xf5\x18\x1f\x1b\x62\x4d\x0b", 16),
        .sha256_hex = "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"};
    // What Cloud Storage announces for the same nine bytes. The CRC32C is the base64 of its four
    // bytes, highest first: e3 06 92 83 gives "4waSgw==".
    const infra::GcsObjectInfo good{
        .size = 9, .crc32c = "4waSgw==", .md5_hash = "JfnnlDI7RTiF9RgfG2JNCw=="};
    const auto check = [&](infra::GcsObjectInfo info, std::optional<std::string_view> sha256) {
        // The received size stays at 9; cases vary the announced values. Storage messages use the
        // object name "k/f.jar", the manifest message the file name "f.jar".
        const auto checked = check_download("k/f.jar", "f.jar", 9, digests, info, sha256);
        return checked ? std::string("ok") : error::debug_string(checked.error());
    };
    // Changes a copy of the good metadata, so one case cannot affect the next.
    const auto with = [&](auto change) {
        infra::GcsObjectInfo info = good;
        change(info);
        return info;
    };
    EXPECT_EQ(check(good, std::nullopt), "ok");
    EXPECT_EQ(check(good, "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225"),
              "ok");
    // A missing MD5 is accepted, whereas a missing CRC32C is refused further down.
    EXPECT_EQ(check(with([](auto& i) { i.md5_hash.reset(); }), std::nullopt), "ok");
    EXPECT_EQ(check(with([](auto& i) { i.size = 10; }), std::nullopt),
              "GcsConnection(\"GCS download failed: k/f.jar arrived with 9 bytes, Cloud Storage "
              "announced 10\")");
    EXPECT_EQ(check(with([](auto& i) { i.crc32c.reset(); }), std::nullopt),
              "GcsConnection(\"GCS download failed: Cloud Storage's metadata of k/f.jar holds no "
              "CRC32C checksum\")");
    // The bytes little-endian: the wrong order.
    EXPECT_EQ(check(with([](auto& i) { i.crc32c = "g5IG4w=="; }), std::nullopt),
              "GcsConnection(\"GCS download failed: k/f.jar arrived damaged: its CRC32C does not "
              "match Cloud Storage's\")");
    // Only the last byte differs, 0x08 instead of 0x0b. The CRC32C still matches, so the check
    // gets as far as the MD5.
    EXPECT_EQ(check(with([](auto& i) { i.md5_hash = "JfnnlDI7RTiF9RgfG2JNCA=="; }), std::nullopt),
              "GcsConnection(\"GCS download failed: k/f.jar arrived damaged: its MD5 does not "
              "match Cloud Storage's\")");
    // Size and both storage checksums agree here, which leaves the manifest digest as the sole
    // reason to refuse.
    EXPECT_EQ(check(good, std::string(64, '0')),
              "Validation(\"f.jar: its SHA-256 digest does not match the release manifest\")");
}

TEST_F(BucketTest, KeyFileFaultsNameTheStep) {
    const auto missing = release_storage_client((work() / "none.json").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(error::debug_string(missing.error())
                    .starts_with("GcsConnection(\"Failed to load credentials: "))
        << error::debug_string(missing.error());
}

TEST(DownloadsDirTest, IsCreatedOrItsFailureNamed) {
    EXPECT_EQ(downloads_dir().value().path(), config::config_dir() / "downloads");
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "downloads"));
    EXPECT_EQ(downloads_dir("tavo-ledger").value().path(),
              config::config_dir() / "downloads" / "tavo-ledger");
    // The folder made above has to go first: if it were still there, there would be nothing to
    // create and so no failure to report.
    fs::remove_all(config::config_dir() / "downloads");
    // The guard lasts until the end of the test, so the final check also sees the folder in its
    // read-only state.
    const testutil::ReadOnlyDir read_only(config::config_dir());
    const auto refused = downloads_dir();
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::app_error_display(refused.error()),
              "File operation failed: " + (config::config_dir() / "downloads").string() +
                  ": Read-only file system");
    EXPECT_FALSE(fs::exists(config::config_dir() / "downloads"));
}

TEST(PlainNameTest, RefusesWhatCouldLeaveItsFolder) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the literal's full length. Built from a plain pointer, "a\0b" would end
    // at the zero byte and be tested as "a", which is a good name. Two dots in a row are refused
    // anywhere in a name, as in "a..b".
    for (const std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "a\\b"sv, "..jar"sv, "a..b"sv,
                                       "a\0b"sv, "a\nb"sv, "tab\there"sv, "del\x7f"sv}) {
        EXPECT_FALSE(require_plain_name("JAR", bad)) << '"' << bad << '"';
    }
    // Single dots and blanks are fine. The bytes of "é" lie above 0x7f and must not be taken for
    // control characters, which a comparison on signed char would do.
    for (const std::string_view good : {"tavo-brask-1.4.0.jar", "jre 21.tar.gz", "a.b.c", "é"}) {
        EXPECT_OK(require_plain_name("JAR", good));
    }
}

TEST(MegabytesTextTest, OneDecimalWhateverTheSize) {
    // Values are rounded, not cut: 0.06 becomes 0.1 and 1536.26 becomes 1536.3. Large sizes stay
    // in MB and are not turned into a bigger unit.
    const std::pair<double, std::string_view> cases[] = {{0.003, "0.0 MB"},
                                                         {0.06, "0.1 MB"},
                                                         {10, "10.0 MB"},
                                                         {12.34, "12.3 MB"},
                                                         {1536.26, "1536.3 MB"}};
    for (const auto& [size, text] : cases) {
        EXPECT_EQ(megabytes_text(size), text) << size;
    }
}

}  // namespace
}  // namespace corlen::releases
