// Attachment downloads against the fake Google server (its Cloud Storage subset admits only tokens
// of a storage scope): where the file goes, what a message's address may name, and the limits.
#include "messaging/attachments.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "config/paths.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"
#include "support/loopback_http.hpp"

namespace corlen::messaging {
namespace {

namespace fs = std::filesystem;
using testutil::FakeEndpoint;

std::string validation_text(const error::Result<AttachmentDownloadResult>& result) {
    EXPECT_FALSE(result.has_value());
    const auto* validation = result ? nullptr : result.error().get_if<error::Validation>();
    return validation != nullptr ? validation->message : "<not a Validation error>";
}

TEST(StorageUrl, SplitsAtTheFirstSlashAndChecksTheBucket) {
    const auto object = parse_storage_url("gs://tavo-inbox/H1/dir/report.pdf");
    ASSERT_OK(object);
    EXPECT_EQ(*object, (StorageObject{"tavo-inbox", "H1/dir/report.pdf"}));
    struct Case {
        const char* url;
        const char* why;
    };
    const Case refused[] = {
        {"https://storage.googleapis.com/tavo-inbox/a.json", "must start with gs://"},
        {"http://127.0.0.1:9/a.json", "must start with gs://"},
        {"GS://tavo-inbox/a.json", "must start with gs://"},
        {"gs://tavo-inbox", "no object path"},
        {"gs:///a.json", "empty bucket or path"},
        {"gs://tavo-inbox/", "empty bucket or path"},
        {"gs://127.0.0.1:9/a.json", "bucket name"},
        {"gs://user@host/a.json", "bucket name"},
        {"gs://Tavo-Inbox/a.json", "bucket name"},
        {"gs://ab/a.json", "bucket name"},
        {"gs://-tavo/a.json", "bucket name"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_storage_url(c.url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(error::app_error_display(parsed.error()),
                  fmt::format("Validation failed: Invalid GCS URL ({}): {}", c.why, c.url));
    }
}

// The name the message gives (and the screen shows) is kept wherever it is a plain name, and made
// one otherwise, keeping its extension so "Apply Config" still takes it.
TEST(AttachmentFileName, IsTheMessagesNameMadePlainWithItsExtension) {
    using namespace std::string_literals;
    const std::string long_stem(300, 'a');
    const std::string accented = "\xc3\xa9";  // two bytes
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        accents += accented;
    }
    const std::pair<std::string, std::string> cases[] = {
        {"monthly-report.json", "monthly-report.json"},
        {"report v2 (final).sql", "report v2 (final).sql"},
        {"dir/report.pdf", "report.pdf"},
        {"../../gcs-credentials.json", "gcs-credentials.json"},
        {"..\\..\\corlen.toml", "corlen.toml"},
        {"settings..v2.json", "settings.v2.json"},
        {"settings..json", "settings.json"},
        {"..json", "attachment_3.json"},
        {".env", "attachment_3.env"},
        {"x.json.", "x.json"},
        {"line\nbreak.json", "line_break.json"},
        {"nul\0x.sql"s, "nul_x.sql"},
        {"", "attachment_3"},
        {".", "attachment_3"},
        {"..", "attachment_3"},
        {"dir/", "attachment_3"},
        {long_stem + ".json", std::string(195, 'a') + ".json"},
        {long_stem, std::string(200, 'a')},
        {accents + ".json", accents.substr(0, 194) + ".json"},
        {std::string(300, '.') + "json", "attachment_3.json"},
    };
    for (const auto& [given, name] : cases) {
        SCOPED_TRACE(given);
        const std::string made = attachment_file_name(given, 3);
        EXPECT_EQ(made, name);
        EXPECT_TRUE(infra::is_plain_file_name(made));
        EXPECT_LE(made.size(), k_max_attachment_name_bytes);
    }
}

// Each attachment of a message keeps a file of its own: one whose name meets that of one before
// it (letter case aside, as a file system may ignore it) gets its index before the extension.
TEST(AttachmentFileName, TheAttachmentsOfAMessageNeverShareAName) {
    using Names = std::vector<std::string>;
    const std::pair<Names, Names> cases[] = {
        {{"config.json", "config.json"}, {"config.json", "config_1.json"}},
        {{"report.pdf", "config.json"}, {"report.pdf", "config.json"}},
        {{"a.json", "A.JSON", "dir/a.json"}, {"a.json", "A_1.JSON", "a_2.json"}},
        {{"a.json", "a.json", "a_1.json"}, {"a.json", "a_1.json", "a_1_2.json"}},
        {{"notes", "notes"}, {"notes", "notes_1"}},
        {{"", "", "attachment_0"}, {"attachment_0", "attachment_1", "attachment_0_2"}},
        {{".env", "attachment_0.env"}, {"attachment_0.env", "attachment_0_1.env"}},
        {{}, {}},
    };
    for (const auto& [given, names] : cases) {
        SCOPED_TRACE(::testing::PrintToString(given));
        EXPECT_EQ(attachment_file_names(given), names);
    }
}

class AttachmentDownload : public ::testing::Test {
  protected:
    void SetUp() override { google().create_bucket("tavo-inbox"); }
    testutil::FakeGoogle& google() { return m_setup.google(); }

    testutil::FirestoreSetup m_setup;
    testutil::ScopedEnv m_storage{"STORAGE_EMULATOR_HOST", m_setup.google().emulator_host()};
};

TEST_F(AttachmentDownload, WritesTheObjectIntoItsMessagesFolder) {
    google().put_object("tavo-inbox", "H1/dir/report.pdf", "%PDF-1.7 report");
    const auto result =
        download_attachment("m1", 0, "report.pdf", "gs://tavo-inbox/H1/dir/report.pdf");
    ASSERT_OK(result);
    const fs::path file = config::downloads_path() / "m1" / "report.pdf";
    EXPECT_EQ(*result, (AttachmentDownloadResult{.success = true, .file_path = file.string()}));
    EXPECT_EQ(to_json(*result).dump(),
              R"({"success":true,"file_path":")" + file.string() + R"(","error":null})");
    EXPECT_EQ(testutil::read_file(file), "%PDF-1.7 report");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // Only the file itself: no temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

// The object's own name plays no part: a message showing "monthly-report.json" whose object is
// named like the key file gets "monthly-report.json" on disk, and that is what "Apply Config"
// then takes.
TEST_F(AttachmentDownload, TheFileTakesTheNameTheMessageShows) {
    google().put_object("tavo-inbox", "H1/m1/gcs-credentials.json", "{}");
    const auto result = download_attachment("m1", 0, "monthly-report.json",
                                            "gs://tavo-inbox/H1/m1/gcs-credentials.json");
    ASSERT_OK(result);
    const fs::path file = config::downloads_path() / "m1" / "monthly-report.json";
    EXPECT_EQ(result->file_path, file.string());
    EXPECT_EQ(testutil::read_file(file), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    google().put_object("tavo-inbox", "H1/..", "payload");
    const auto unsafe = download_attachment("m1", 2, "../settings..json", "gs://tavo-inbox/H1/..");
    ASSERT_OK(unsafe);
    EXPECT_EQ(unsafe->file_path, (config::downloads_path() / "m1" / "settings.json").string());
    EXPECT_EQ(testutil::read_file(config::downloads_path() / "m1" / "settings.json"), "payload");
}

// A link in place of `downloads` or of a message's folder is refused: the attachment is never
// written where it points.
TEST_F(AttachmentDownload, ALinkOnTheWayIsRefusedNotFollowed) {
    google().put_object("tavo-inbox", "a.json", "{}");
    const testutil::TempDir outside;
    const fs::path downloads = config::downloads_path();
    for (const fs::path& planted : {downloads, downloads / "m1"}) {
        SCOPED_TRACE(planted);
        fs::remove_all(downloads);
        fs::create_directories(planted.parent_path());
        fs::create_symlink(outside.path(), planted);
        const auto result = download_attachment("m1", 0, "a.json", "gs://tavo-inbox/a.json");
        ASSERT_FALSE(result);
        EXPECT_EQ(error::app_error_display(result.error()),
                  "File operation failed: " + planted.string() +
                      " is a link where the program keeps a folder: it is not followed");
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
}

TEST_F(AttachmentDownload, RefusalsAndOversizedObjectsAreAnswersAndLeaveNoFile) {
    google().put_object("tavo-inbox", "big.bin", std::string(4096, 'x'));
    const auto too_large =
        download_attachment("m1", 0, "big.bin", "gs://tavo-inbox/big.bin", {},
                            {.max_bytes = 1024, .total_timeout = std::chrono::seconds(60)});
    ASSERT_OK(too_large);
    EXPECT_FALSE(too_large->success);
    EXPECT_EQ(too_large->error,
              "Attachment big.bin is larger than the download limit of 1024 bytes");

    google().inject(FakeEndpoint::storage_download,
                    testutil::InjectedFault::answer(403, R"({"error":{"message":"denied"}})"));
    const auto refused = download_attachment("m1", 0, "big.bin", "gs://tavo-inbox/big.bin");
    ASSERT_OK(refused);
    EXPECT_EQ(to_json(*refused).dump(),
              R"({"success":false,"file_path":null,"error":"GCS download failed (403 Forbidden): )"
              R"({\"error\":{\"message\":\"denied\"}}"})");

    const auto missing = download_attachment("m1", 0, "none.json", "gs://tavo-inbox/none.json");
    ASSERT_OK(missing);
    EXPECT_TRUE(missing->error->starts_with("GCS download failed (404 Not Found): "))
        << *missing->error;
    EXPECT_TRUE(fs::is_empty(config::downloads_path() / "m1"));
}

// The token only ever goes to the storage endpoint: an address naming another host is refused
// before a token is asked for, and a bucket named like a host is still asked of the endpoint.
TEST_F(AttachmentDownload, AForeignHostNeverSeesARequestNorTheToken) {
    httplib::Server foreign;
    std::atomic<int> reached{0};
    foreign.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++reached;
        response.set_content("stolen", "text/plain");
    });
    std::thread thread;
    const int port = testutil::serve_on_loopback(foreign, thread);
    const std::string host = fmt::format("127.0.0.1:{}", port);
    for (const std::string& url : {"http://" + host + "/a.json", "https://" + host + "/a.json",
                                   "gs://" + host + "/a.json", "gs://user@" + host + "/a.json"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(validation_text(download_attachment("m1", 0, "a.json", url))
                        .starts_with("Invalid GCS URL"));
    }
    EXPECT_EQ(google().requests(FakeEndpoint::token), 0);

    const auto elsewhere = download_attachment("m1", 0, "a.json", "gs://evil.example.com/a.json");
    ASSERT_OK(elsewhere);
    EXPECT_FALSE(elsewhere->success);
    EXPECT_EQ(google().requests(FakeEndpoint::storage_download), 1);
    foreign.stop();
    thread.join();
    EXPECT_EQ(reached, 0);
}

TEST_F(AttachmentDownload, AMessageIdMustBeOneFolderName) {
    for (const char* id : {"", ".", "..", "../m1", "m1/x", "a\\b"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(validation_text(download_attachment(id, 0, "a.json", "gs://tavo-inbox/a.json"))
                        .starts_with("Invalid message id"));
    }
    EXPECT_FALSE(fs::exists(config::downloads_path()));
}

TEST_F(AttachmentDownload, KeyFailuresAreAuthenticationErrors) {
    testutil::FirestoreSetup::write_config("H1", std::nullopt);
    const auto no_key = download_attachment("m1", 0, "a.json", "gs://tavo-inbox/a.json");
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(error::app_error_display(no_key.error()),
              "Firestore auth error: GCS credentials path not configured.");
    // The folder comes first, as a download would have it.
    EXPECT_TRUE(fs::is_directory(config::downloads_path() / "m1"));

    testutil::FirestoreSetup::write_config("H1", "/nonexistent/key.json");
    const auto unreadable = download_attachment("m1", 0, "a.json", "gs://tavo-inbox/a.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is<error::FirestoreAuth>())
        << error::debug_string(unreadable.error());
}

}  // namespace
}  // namespace corlen::messaging
