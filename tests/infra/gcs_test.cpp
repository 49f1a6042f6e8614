/*
 * Runs the Cloud Storage client end to end against a fake Google server. Each fixture test starts
 * with a bucket, a scratch folder and a client that STORAGE_EMULATOR_HOST steers to the fake.
 * Tests plant objects or inject faults in the fake, call the client, then compare the outcome with
 * what the fake stored, the requests it counted and the files left on disk. Failed calls pass
 * through one helper that demands the storage error type and returns its text. The last test needs
 * no server: it checks how the variable's value becomes a base URL.
 */
#include "infra/gcs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"

namespace corlen::infra {
namespace {

using testutil::FakeEndpoint;
using testutil::FakeGoogle;
using testutil::InjectedFault;

constexpr std::string_view k_bucket = "tavo-backups";
constexpr std::string_view k_archive_type = "application/gzip";

// Gives `repeats` runs of the bytes 0 to 255, so 4 gives 1024 bytes. They hold NUL, line feeds and
// sequences that are not UTF-8, so a step that took the body for text or a C string would change
// it.
std::string every_byte_value(std::size_t repeats) {
    std::string bytes;
    for (std::size_t i = 0; i < repeats; ++i) {
        // The counter is an int: an unsigned 8-bit one would wrap from 255 to 0 and never reach
        // 256.
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(value);
        }
    }
    return bytes;
}

// Lists the names directly inside the folder, hidden ones too, so a temporary file left beside a
// target shows up in the comparison.
std::vector<std::string> files_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, and callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A client of the fake, reached through STORAGE_EMULATOR_HOST as in development set-ups.
class GcsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_google.create_bucket(std::string(k_bucket));
        m_client = client_with_key(m_google.key_file_json());
        // A fatal failure in SetUp keeps the test body from running, so the tests may use m_client
        // without checking it for null.
        ASSERT_NE(m_client, nullptr);
    }

    // Goes from key text to token source to client, recording a failure at each step that goes
    // wrong. It can return null, so callers assert on the result. They set STORAGE_EMULATOR_HOST
    // before the call and keep it set while the client is in use.
    std::unique_ptr<GcsClient> client_with_key(const std::string& key_json) {
        auto key = parse_service_account_key(key_json);
        EXPECT_TRUE(key.has_value()) << key.error();
        // After a failed expectation `value_or` passes on an empty key, so the helper runs on
        // without reading an absent value; the test has failed by then anyway.
        auto tokens = make_token_source(key.value_or(ServiceAccountKey{}),
                                        {std::string(k_scope_storage_read_write)});
        EXPECT_TRUE(tokens.has_value()) << tokens.error();
        auto client = make_gcs_client(tokens.value_or(nullptr));
        EXPECT_TRUE(client.has_value());
        return client ? std::move(*client) : nullptr;
    }

    // The text of a GcsConnection error; fails the test for any other outcome.
    template <class T>
    std::string gcs_error_text(const error::Result<T>& result) const {
        // EXPECT with an explicit return, since gtest's ASSERT macros return void and do not
        // compile in a function that returns a string.
        EXPECT_FALSE(result.has_value());
        if (result.has_value()) {
            return {};
        }
        const auto* gcs = result.error().template get_if<error::GcsConnection>();
        EXPECT_NE(gcs, nullptr) << error::debug_string(result.error());
        const std::string text = gcs != nullptr ? gcs->message : std::string();
        // An access token is a credential and error texts end up in logs, so none that the fake
        // has issued so far may appear in the message.
        for (const auto& token : m_google.issued_tokens()) {
            EXPECT_EQ(text.find(token), std::string::npos) << text;
        }
        return text;
    }

    // Order matters here: m_emulator takes its value from m_google, so the fake is built first.
    // Destruction runs backwards, so the client goes before the variable's scope ends and the fake
    // goes last.
    FakeGoogle m_google;
    testutil::ScopedEnv m_emulator{"STORAGE_EMULATOR_HOST", m_google.emulator_host()};
    testutil::TempDir m_dir;
    std::unique_ptr<GcsClient> m_client;
};

TEST_F(GcsTest, UploadThenDownloadKeepsEveryByteUnderAnAwkwardName) {
    // Each odd character breaks a different encoding slip: a bare `+` can turn into a space, `&`
    // and `=` can split a query, and `%41` becomes `A` if the name is sent unescaped or decoded
    // twice. The slashes must stay part of one object name.
    const std::string name = "backups/2025-03 site A/dump 1+1&x=%41.sql.gz";
    const std::string bytes = every_byte_value(4);

    const auto uploaded = m_client->upload_object(k_bucket, name, bytes, k_archive_type);
    ASSERT_OK(uploaded);
    EXPECT_EQ(uploaded->name, name);
    EXPECT_EQ(uploaded->size, bytes.size());
    const auto stored = m_google.object(std::string(k_bucket), name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(stored->content_type, k_archive_type);
    EXPECT_EQ(uploaded->updated, stored->updated);

    const auto downloaded = m_client->download_object(k_bucket, name, 0);
    ASSERT_OK(downloaded);
    EXPECT_EQ(*downloaded, bytes);
    // One token served every request.
    EXPECT_EQ(m_google.requests(FakeEndpoint::token), 1);
}

// Cloud Storage writes the 64-bit size as a decimal string: anything else in its place means the
// answer is not the object resource it should be.
TEST_F(GcsTest, ObjectSizeMustBeAPlainDecimal) {
    struct Case {
        const char* size;                       // the JSON text of the answer's "size"
        std::optional<std::uint64_t> expected;  // absent: the answer is refused
    };
    // The largest 64-bit value passes and the next one is refused instead of wrapping to 0. Spaces
    // and signs have rows of their own because C's strtoull accepts them: it would turn "-12" into
    // 18446744073709551604. A bare JSON number is accepted as well, but not a negative one.
    const Case cases[] = {
        {R"("12")", 12},
        {"12", 12},
        {R"("18446744073709551615")", UINT64_MAX},
        {R"("18446744073709551616")", std::nullopt},
        {R"("")", std::nullopt},
        {R"(" 12")", std::nullopt},
        {R"("12 ")", std::nullopt},
        {R"("+12")", std::nullopt},
        {R"("-12")", std::nullopt},
        {R"(" -12")", std::nullopt},
        {R"("12x")", std::nullopt},
        {"-12", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The status is 200, so a refusal can come only from reading the body. Doubled braces are
        // fmt's escape for literal ones, and any quotes come from `c.size`: the first row sends
        // {"name":"x","size":"12"}.
        m_google.inject(
            FakeEndpoint::storage_upload,
            InjectedFault::answer(200, fmt::format(R"({{"name":"x","size":{}}})", c.size)));
        const auto uploaded = m_client->upload_object(k_bucket, "x", "data", k_archive_type);
        if (c.expected) {
            ASSERT_OK(uploaded);
            EXPECT_EQ(uploaded->size, *c.expected);
        } else {
            EXPECT_EQ(gcs_error_text(uploaded),
                      "Cloud Storage accepted the upload but its answer is not an object resource");
        }
    }
}

// The odd 17 bytes make the size 5242897, no multiple of a power-of-two buffer, so the last chunk
// is a short one in each direction.
TEST_F(GcsTest, FilesStreamBothWays) {
    // Larger than curl's buffers, so both directions take many chunks.
    const std::string bytes = testutil::random_bytes(5 * 1024 * 1024 + 17);
    const auto source = m_dir.path() / "source.sql.gz";
    const auto target = m_dir.path() / "restored.sql.gz";
    {
        std::FILE* file = std::fopen(source.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        // Closing flushes what stdio still buffers; the upload below would otherwise read a
        // shorter file.
        std::fclose(file);
    }

    const auto folder = Directory::open(m_dir.path());
    ASSERT_OK(folder);
    const auto uploaded = m_client->upload_file(k_bucket, "backups/big.sql.gz", *folder,
                                                "source.sql.gz", k_archive_type);
    ASSERT_OK(uploaded);
    EXPECT_EQ(uploaded->size, bytes.size());
    ASSERT_OK(
        m_client->download_to_file(k_bucket, "backups/big.sql.gz", *folder, "restored.sql.gz"));

    EXPECT_EQ(testutil::read_file(target), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits. A downloaded file is open to its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(files_in(m_dir.path()),
              (std::vector<std::string>{"restored.sql.gz", "source.sql.gz"}));
}

TEST_F(GcsTest, ListingFollowsEveryPageUnderThePrefix) {
    const std::vector<std::string> wanted = {"backups/a.sql.gz", "backups/b.sql.gz",
                                             "backups/c.sql.gz", "backups/d/e.sql.gz",
                                             "backups/f.sql.gz"};
    // Sizes run 0, 10, 20, 30, 40: all differ, so an entry paired with another's size is noticed,
    // and the first covers an empty object.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        m_google.put_object(std::string(k_bucket), wanted[i], std::string(i * 10, 'x'));
    }
    // Shares `backups` with the prefix but not the slash, so it must stay out of the listing.
    m_google.put_object(std::string(k_bucket), "backups-old/z.sql.gz", "x");
    m_google.put_object(std::string(k_bucket), "audit/log.json", "x");
    m_google.set_list_page_size(2);

    const auto listed = m_client->list_objects(k_bucket, "backups/");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(wanted[i]);
        EXPECT_EQ((*listed)[i].name, wanted[i]);
        EXPECT_EQ((*listed)[i].size, i * 10);
        EXPECT_EQ((*listed)[i].updated, m_google.object(std::string(k_bucket), wanted[i])->updated);
    }
    // Five matches at two a page come as 2, 2 and 1, hence three requests. The count is read
    // before the next listing adds to it.
    EXPECT_EQ(m_google.requests(FakeEndpoint::storage_list), 3);

    // A prefix that matches nothing is a success with an empty list, not an error.
    const auto none = m_client->list_objects(k_bucket, "nothing/");
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(GcsTest, FailuresNameTheStatusAndGooglesMessage) {
    const std::string denied =
        "backup@tavo-test.iam.gserviceaccount.com does not have storage.objects.create access";
    struct Case {
        const char* name;
        // Absent where the fake itself, or the local disk, produces the failure.
        std::optional<std::pair<FakeEndpoint, InjectedFault>> fault;
        // The client's methods return different result types; each row's lambda reduces its own to
        // the error text so that one loop can check them all.
        std::function<std::string(GcsClient&)> call;  // the error text
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"upload refused",
         std::pair{FakeEndpoint::storage_upload,
                   InjectedFault::answer(403, testutil::google_error_body(403, denied))},
         [this](GcsClient& client) {
             return gcs_error_text(client.upload_object(k_bucket, "x", "data", k_archive_type));
         },
         {"status code 403: " + denied}},
        {"upload answered by a proxy page",
         std::pair{FakeEndpoint::storage_upload, InjectedFault::answer(502, "Bad Gateway\n")},
         [this](GcsClient& client) {
             // This body is not JSON, so there is no message to extract and the text itself
             // follows the status.
             return gcs_error_text(client.upload_object(k_bucket, "x", "data", k_archive_type));
         },
         {"status code 502: Bad Gateway"}},
        {"missing object",
         std::nullopt,
         [this](GcsClient& client) {
             return gcs_error_text(client.download_object(k_bucket, "backups/none.sql.gz", 0));
         },
         {"status code 404: No such object: tavo-backups/backups/none.sql.gz"}},
        {"missing bucket",
         std::nullopt,
         [this](GcsClient& client) {
             return gcs_error_text(client.list_objects("no-such-bucket", ""));
         },
         {"status code 404", "bucket does not exist"}},
        {"missing source file",
         std::nullopt,
         [this](GcsClient& client) {
             // A local file that cannot be opened is reported as a GcsConnection error too, so
             // callers meet one error type for the whole upload. The folder is a temporary that
             // lives until the call has returned.
             return gcs_error_text(client.upload_file(k_bucket, "x",
                                                      Directory::open(m_dir.path()).value(),
                                                      "absent.gz", k_archive_type));
         },
         {"absent.gz", "No such file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            m_google.inject(c.fault->first, c.fault->second);
        }
        const std::string text = c.call(*m_client);
        for (const auto& fragment : c.expected) {
            EXPECT_NE(text.find(fragment), std::string::npos) << text;
        }
    }
    // Three rows tried to upload `x`; none may have left an object behind.
    EXPECT_FALSE(m_google.object(std::string(k_bucket), "x").has_value());
}

TEST_F(GcsTest, BrokenOffDownloadFailsAndLeavesTheFileAlone) {
    m_google.put_object(std::string(k_bucket), "backups/a.sql.gz",
                        testutil::random_bytes(256 * 1024));
    const auto target = m_dir.path() / "a.sql.gz";
    {
        std::FILE* file = std::fopen(target.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("previous", file);
        std::fclose(file);
    }

    m_google.inject(FakeEndpoint::storage_download, InjectedFault::break_off(1000));
    // The returned text is not needed: the helper's own expectations fail the test if the cut-off
    // download counts as a success.
    gcs_error_text(m_client->download_to_file(k_bucket, "backups/a.sql.gz",
                                              Directory::open(m_dir.path()).value(), "a.sql.gz"));
    // The old content survives, and the listing below shows no partial file beside it.
    EXPECT_EQ(testutil::read_file(target), "previous");
    EXPECT_EQ(files_in(m_dir.path()), std::vector<std::string>{"a.sql.gz"});

    // The in-memory download must fail as well, not hand back the part that arrived.
    m_google.inject(FakeEndpoint::storage_download, InjectedFault::break_off(1000));
    gcs_error_text(m_client->download_object(k_bucket, "backups/a.sql.gz", 0));
}

TEST_F(GcsTest, TokenAndTransportFailuresAreGcsErrors) {
    // This client signs with a freshly generated key that the fake does not accept. Building it
    // still succeeds, because the refusal surfaces only when the first request needs a token.
    const auto refused =
        client_with_key(m_google.key_file_json(testutil::generate_rsa_private_key_pem()));
    ASSERT_NE(refused, nullptr);
    const std::string refusal =
        gcs_error_text(refused->upload_object(k_bucket, "x", "data", k_archive_type));
    EXPECT_NE(refusal.find("cannot get an access token"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("invalid_grant"), std::string::npos) << refusal;
    // Without a token the upload is never sent.
    EXPECT_EQ(m_google.requests(FakeEndpoint::storage_upload), 0);

    // Overrides the fixture's value for the rest of the test. It relies on nothing listening on
    // that port, so the connection itself fails and the message must name the host.
    testutil::ScopedEnv nobody("STORAGE_EMULATOR_HOST", "127.0.0.1:1");
    const auto unreachable = client_with_key(m_google.key_file_json());
    ASSERT_NE(unreachable, nullptr);
    const std::string transport = gcs_error_text(unreachable->list_objects(k_bucket, ""));
    EXPECT_NE(transport.find("127.0.0.1"), std::string::npos) << transport;
}

// A limited download counts what arrives, since a server need not announce a length: a body sent
// in chunks beyond the limit is abandoned and leaves no file.
TEST_F(GcsTest, FetchCountsWhatArrivesWhenNoLengthIsAnnounced) {
    httplib::Server chunked;
    chunked.Get(".*", [](const httplib::Request&, httplib::Response& response) {
        // Sends 8 blocks of 1024 bytes, 8192 in all, with no Content-Length. `done` ends the body
        // properly, so the client sees a complete answer and not a broken one.
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t, httplib::DataSink& sink) {
                                                  const std::string block(1024, 'x');
                                                  for (int i = 0; i < 8; ++i) {
                                                      sink.write(block.data(), block.size());
                                                  }
                                                  sink.done();
                                                  return true;
                                              });
    });
    std::thread thread;
    const int port = testutil::serve_on_loopback(chunked, thread);
    const std::filesystem::path destination = m_dir.path() / "object.bin";
    // The results outlive the block so that they can be asserted after the join: an ASSERT that
    // returned while the thread was still joinable would end the process through std::terminate.
    std::optional<error::Result<GcsFetch>> small;
    std::optional<error::Result<GcsFetch>> large;
    {
        // Hides the fixture's address inside this block. The chunked server answers GET only, so
        // tokens still come from m_google.
        const testutil::ScopedEnv emulator("STORAGE_EMULATOR_HOST",
                                           fmt::format("127.0.0.1:{}", port));
        auto client = client_with_key(m_google.key_file_json());
        ASSERT_NE(client, nullptr);
        const auto folder = Directory::open(m_dir.path()).value();
        // With 4096 allowed, the fifth block takes the count to 5120 and the fetch stops. With
        // 8192 the body fits exactly, so the limit is inclusive.
        small =
            client->fetch_to_file(k_bucket, "o", folder, "object.bin",
                                  {.max_bytes = 4096, .total_timeout = std::chrono::seconds(60)});
        large =
            client->fetch_to_file(k_bucket, "o", folder, "object.bin",
                                  {.max_bytes = 8192, .total_timeout = std::chrono::seconds(60)});
    }
    chunked.stop();
    thread.join();
    ASSERT_OK(*small);
    // Passing the limit is a normal outcome told by `end`, not an error, so callers must look at
    // it before using the file.
    EXPECT_EQ((*small)->end, GcsFetch::End::too_large);
    ASSERT_OK(*large);
    EXPECT_EQ((*large)->end, GcsFetch::End::written);
    EXPECT_EQ((*large)->bytes, 8192U);
    EXPECT_EQ(files_in(m_dir.path()), std::vector<std::string>{"object.bin"});
    EXPECT_EQ(testutil::read_file(destination), std::string(8192, 'x'));
}

TEST(GcsEmulatorHostTest, BaseUrlFollowsTheVariable) {
    struct Case {
        std::optional<std::string_view> value;
        std::string_view expected;  // empty: refused
    };
    const Case cases[] = {
        {std::nullopt, "https://storage.googleapis.com"},
        {"", "https://storage.googleapis.com"},
        {"localhost:9023", "http://localhost:9023"},
        {"127.0.0.1:4443/", "http://127.0.0.1:4443"},
        {"http://localhost:9023", "http://localhost:9023"},
        {"http://[::1]:9023/prefix//", "http://[::1]:9023/prefix"},
        {"http://localhost", "http://localhost"},
        {"https://gcs.internal.example", "https://gcs.internal.example"},
        {"ftp://localhost:21", ""},
        // The token would cross the network in the clear.
        {"emulator:9023", ""},
        {"http://emulator:9023/prefix", ""},
        {"http://127.0.0.1.evil.example:80", ""},
        {"http://localhost@evil.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const auto url = storage_base_url(c.value);
        // An empty string can stand for a refusal because no accepted value yields an empty URL.
        if (c.expected.empty()) {
            ASSERT_FALSE(url.has_value());
            EXPECT_TRUE(url.error().is<error::GcsConnection>());
        } else {
            ASSERT_OK(url);
            EXPECT_EQ(*url, c.expected);
        }
    }
}

}  // namespace
}  // namespace corlen::infra
