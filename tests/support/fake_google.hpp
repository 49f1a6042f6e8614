// A stand-in for Google Cloud on loopback, since the real one cannot be reached from tests: one
// cpp-httplib server on 127.0.0.1 with
//  - the OAuth 2.0 token endpoint of a service account whose RSA key pair it generates: it checks
//    a JWT bearer assertion's RS256 signature and its iss, aud, scope, iat and exp, and issues
//    opaque tokens with a lifetime the test chooses;
//  - a Cloud Storage JSON API subset (media upload, get with alt=media, list with prefix and
//    pages) over in-memory buckets, answering only requests with a token it issued, for a
//    Cloud Storage scope; object metadata carries the size, the CRC32C and the MD5 (none for a
//    composite object) in the service's encoding;
//  - a Firestore REST v1 subset (fake_firestore.hpp) for the database of `k_firestore_project`,
//    answering only requests with a token it issued for the datastore or cloud-platform scope.
// Failures the real services give on their own terms (an error answer, a broken-off download)
// are injected per endpoint. More services join by adding an endpoint and a `register_*_routes`.
//
// Thread safety: every public member may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corlen::testutil {

// A new 2048-bit RSA private key as PKCS#8 PEM, as Google puts it in key files.
std::string generate_rsa_private_key_pem();

// Google's JSON error body: {"error": {"code": status, "message": message, "errors": [...]}}.
std::string google_error_body(int status, std::string_view message);

enum class FakeEndpoint {
    token,
    storage_upload,
    storage_download,
    storage_list,
    firestore_get,
    firestore_patch,
    firestore_create,
    firestore_list,
    firestore_query
};

// What the next request to an endpoint gets instead of its normal answer (after the token
// check, for Cloud Storage).
struct InjectedFault {
    // An answer with `status` and the JSON `body`.
    static InjectedFault answer(int status, std::string body);
    // A download that announces the whole object but sends only its first `bytes` bytes, then
    // closes the connection.
    static InjectedFault break_off(std::size_t bytes);

    int status = 500;
    std::string body;
    std::optional<std::size_t> break_after;
};

struct StoredObject {
    std::string bytes;
    std::string content_type;
    std::string updated;     // RFC 3339
    bool composite = false;  // made by a compose request: no MD5 in its metadata
};

// One request that reached the Firestore routes, as it came: `target` is the raw path and
// query, still percent-encoded.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

class FakeFirestore;

class FakeGoogle {
  public:
    static constexpr std::string_view k_client_email = "backup@tavo-test.iam.gserviceaccount.com";
    static constexpr std::string_view k_private_key_id = "0123456789abcdef";
    static constexpr std::string_view k_project_id = "tavo-test";
    // The project whose "(default)" database the Firestore routes serve; other projects are
    // refused as the service refuses a project the account has no access to.
    static constexpr std::string_view k_firestore_project = "tavo-418093";

    // Generates the key pair and listens once constructed. Throws std::runtime_error when it
    // cannot.
    FakeGoogle();
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    // "127.0.0.1:<port>": a value for STORAGE_EMULATOR_HOST.
    std::string emulator_host() const;
    std::string token_uri() const { return base_url() + "/token"; }

    // The key the token endpoint trusts.
    const std::string& private_key_pem() const { return m_private_key_pem; }
    // A service-account key file for the fake's account, `token_uri` pointing here, holding
    // `private_key_pem` (the trusted key when absent).
    std::string key_file_json(const std::optional<std::string>& private_key_pem = {}) const;
    void write_key_file(const std::filesystem::path& path,
                        const std::optional<std::string>& private_key_pem = {}) const;

    // The "expires_in" of tokens issued from now on (3600 s at first); they are refused after it.
    void set_token_lifetime(std::chrono::seconds lifetime);
    // Every token issued, oldest first.
    std::vector<std::string> issued_tokens() const;
    // Every assertion the token endpoint received, oldest first.
    std::vector<std::string> received_assertions() const;

    void create_bucket(const std::string& bucket);
    // Stores an object as an upload would.
    void put_object(const std::string& bucket, const std::string& name, std::string bytes,
                    std::string content_type = "application/octet-stream");
    // Stores an object as a compose request would: its metadata has a CRC32C but no MD5.
    void put_composite_object(const std::string& bucket, const std::string& name,
                              std::string bytes);
    std::optional<StoredObject> object(const std::string& bucket, const std::string& name) const;
    // The most items one listing page holds (1000 at first, as Cloud Storage).
    void set_list_page_size(std::size_t size);

    // Stores a document at `path` below the documents root ("hospital/H1") with `fields`, an
    // object of typed values, checked and normalised as a write would. Throws
    // std::invalid_argument when the service would refuse them.
    void put_document(const std::string& path, const nlohmann::json& fields);
    // The stored fields of the document at `path`; absent when there is none.
    std::optional<nlohmann::json> document_fields(const std::string& path) const;
    // The most documents one listing page holds (300 at first).
    void set_firestore_page_size(std::size_t size);
    // Every request to the Firestore routes, oldest first.
    std::vector<RecordedRequest> firestore_requests() const;
    // The next download of the content of `name` (not of its metadata) sends only its first
    // `bytes` bytes under the whole length, then closes the connection; other objects' downloads
    // are unaffected.
    void break_off_object(const std::string& bucket, const std::string& name, std::size_t bytes);

    // The next download of the content of `name` sends it whole but with its last byte changed,
    // as a transfer that went wrong on the way; its metadata stays right.
    void damage_object(const std::string& bucket, const std::string& name);

    // Queues `fault` for `endpoint`; each request to it takes the oldest one queued.
    void inject(FakeEndpoint endpoint, InjectedFault fault);
    // How many requests reached `endpoint`, refused ones included.
    int requests(FakeEndpoint endpoint) const;

  private:
    struct IssuedToken {
        std::set<std::string> scopes;
        std::chrono::steady_clock::time_point expires;
    };
    using Bucket = std::map<std::string, StoredObject>;

    void register_token_routes();
    void register_storage_routes();
    void register_firestore_routes();

    void answer_token(const httplib::Request& request, httplib::Response& response);
    void answer_upload(const httplib::Request& request, httplib::Response& response);
    void answer_download(const httplib::Request& request, httplib::Response& response);
    void answer_list(const httplib::Request& request, httplib::Response& response);
    void answer_firestore(const httplib::Request& request, httplib::Response& response);

    // Counts the request, then: false with a 401 or 403 answered unless it carries a live token
    // for one of `scopes`; false with the fault answered when one is queued; else true. The
    // refusals have the error shape of Firestore when `firestore` is set, else of Cloud Storage.
    bool admit(FakeEndpoint endpoint, const httplib::Request& request, httplib::Response& response,
               const std::set<std::string_view>& scopes, bool firestore = false);
    // Why `assertion` is refused, or absent when it is good; records the token scopes asked.
    std::optional<std::string> check_assertion(const std::string& assertion,
                                               std::set<std::string>& scopes) const;

    // Constant after construction.
    std::string m_private_key_pem;
    std::string m_public_key_pem;
    std::unique_ptr<httplib::Server> m_server;
    // Set once the server thread runs, which reads it when it builds addresses.
    std::atomic<int> m_port{0};
    std::unique_ptr<FakeFirestore> m_firestore;  // thread-safe on its own

    // State below is protected by `m_mutex`.
    mutable std::mutex m_mutex;
    std::chrono::seconds m_token_lifetime{3600};
    std::map<std::string, IssuedToken> m_tokens;
    std::vector<std::string> m_issued_order;
    std::vector<std::string> m_assertions;
    std::map<std::string, Bucket> m_buckets;
    std::size_t m_list_page_size = 1000;
    std::map<FakeEndpoint, std::deque<InjectedFault>> m_faults;
    std::map<FakeEndpoint, int> m_requests;
    std::vector<RecordedRequest> m_firestore_requests;
    std::map<std::pair<std::string, std::string>, std::size_t> m_broken_objects;
    std::set<std::pair<std::string, std::string>> m_damaged_objects;

    std::thread m_thread;  // started last, joined first
};

}  // namespace corlen::testutil
