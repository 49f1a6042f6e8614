// Attachment downloads against the fake Google server (its Cloud Storage subset admits only tokens
// of a storage scope): where the file goes, what a message's address may name, and the limits.
#include "messaging/attachments.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "config/paths.hpp"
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

TEST(AttachmentFileName, IsOnePlainSegmentOfTheObjectPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"dir/report.pdf", "report.pdf"}, {"config.json", "config.json"},
        {"dir/", "attachment_3"},         {"dir/..", "attachment_3"},
        {"dir/.", "attachment_3"},        {"..%2F..%2Fcorlen.toml", "attachment_3"},
        {"dir/a\\..\\b", "attachment_3"}, {"dir/line\nbreak", "attachment_3"},
    };
    for (const auto& [object, name] : cases) {
        SCOPED_TRACE(object);
        EXPECT_EQ(attachment_file_name(object, 3), name);
    }
    EXPECT_EQ(attachment_file_name(std::string_view("dir/nul\0x", 9), 3), "attachment_3");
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
    const auto result = download_attachment("m1", 0, "gs://tavo-inbox/H1/dir/report.pdf");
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

TEST_F(AttachmentDownload, AnUnsafeObjectNameBecomesAPlainFileName) {
    google().put_object("tavo-inbox", "H1/..", "payload");
    const auto result = download_attachment("m1", 2, "gs://tavo-inbox/H1/..");
    ASSERT_OK(result);
    EXPECT_EQ(result->file_path, (config::downloads_path() / "m1" / "attachment_2").string());
    EXPECT_EQ(testutil::read_file(config::downloads_path() / "m1" / "attachment_2"), "payload");
}

TEST_F(AttachmentDownload, RefusalsAndOversizedObjectsAreAnswersAndLeaveNoFile) {
    google().put_object("tavo-inbox", "big.bin", std::string(4096, 'x'));
    const auto too_large =
        download_attachment("m1", 0, "gs://tavo-inbox/big.bin",
                            {.max_bytes = 1024, .total_timeout = std::chrono::seconds(60)});
    ASSERT_OK(too_large);
    EXPECT_FALSE(too_large->success);
    EXPECT_EQ(too_large->error,
              "Attachment big.bin is larger than the download limit of 1024 bytes");

    google().inject(FakeEndpoint::storage_download,
                    testutil::InjectedFault::answer(403, R"({"error":{"message":"denied"}})"));
    const auto refused = download_attachment("m1", 0, "gs://tavo-inbox/big.bin");
    ASSERT_OK(refused);
    EXPECT_EQ(to_json(*refused).dump(),
              R"({"success":false,"file_path":null,"error":"GCS download failed (403 Forbidden): )"
              R"({\"error\":{\"message\":\"denied\"}}"})");

    const auto missing = download_attachment("m1", 0, "gs://tavo-inbox/none.json");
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
        EXPECT_TRUE(
            validation_text(download_attachment("m1", 0, url)).starts_with("Invalid GCS URL"));
    }
    EXPECT_EQ(google().requests(FakeEndpoint::token), 0);

    const auto elsewhere = download_attachment("m1", 0, "gs://evil.example.com/a.json");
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
        EXPECT_TRUE(validation_text(download_attachment(id, 0, "gs://tavo-inbox/a.json"))
                        .starts_with("Invalid message id"));
    }
    EXPECT_FALSE(fs::exists(config::downloads_path()));
}

TEST_F(AttachmentDownload, KeyFailuresAreAuthenticationErrors) {
    testutil::FirestoreSetup::write_config("H1", std::nullopt);
    const auto no_key = download_attachment("m1", 0, "gs://tavo-inbox/a.json");
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(error::app_error_display(no_key.error()),
              "Firestore auth error: GCS credentials path not configured.");
    // The folder comes first, as a download would have it.
    EXPECT_TRUE(fs::is_directory(config::downloads_path() / "m1"));

    testutil::FirestoreSetup::write_config("H1", "/nonexistent/key.json");
    const auto unreadable = download_attachment("m1", 0, "gs://tavo-inbox/a.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is<error::FirestoreAuth>())
        << error::debug_string(unreadable.error());
}

}  // namespace
}  // namespace corlen::messaging
