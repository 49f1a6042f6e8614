#include "support/fake_google.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "infra/time_format.hpp"
#include "support/fake_firestore.hpp"
#include "support/loopback_http.hpp"

namespace corlen::testutil {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_jwt_grant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr auto k_max_assertion_lifetime = std::chrono::hours(1);
constexpr auto k_allowed_clock_skew = std::chrono::minutes(1);

const std::set<std::string_view> k_known_scopes = {
    "https://www.googleapis.com/auth/devstorage.read_write",
    "https://www.googleapis.com/auth/devstorage.full_control",
    "https://www.googleapis.com/auth/datastore", "https://www.googleapis.com/auth/cloud-platform"};
const std::set<std::string_view> k_storage_scopes = {
    "https://www.googleapis.com/auth/devstorage.read_write",
    "https://www.googleapis.com/auth/devstorage.full_control",
    "https://www.googleapis.com/auth/cloud-platform"};

const std::set<std::string_view> k_firestore_scopes = {
    "https://www.googleapis.com/auth/datastore", "https://www.googleapis.com/auth/cloud-platform"};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string public_key_pem_of(const std::string& private_key_pem) {
    Bio in(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    Bio out(BIO_new(BIO_s_mem()));
    if (!key || !out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
        throw std::runtime_error("cannot derive the public key");
    }
    return bio_text(out.get());
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-' || c == '_') {
            c = c == '-' ? '+' : '/';
        } else if (c == '+' || c == '/' || c == '=') {
            return std::nullopt;  // not base64url without padding
        }
    }
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string decoded(standard.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) {
        return std::nullopt;
    }
    decoded.resize(static_cast<std::size_t>(length) - padding);
    return decoded;
}

bool verify_rs256(const std::string& public_key_pem, std::string_view signed_part,
                  std::string_view signature) {
    Bio in(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    Pkey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

std::string random_hex(std::size_t bytes) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        text += fmt::format("{:02x}", static_cast<unsigned>(random() & 0xff));
    }
    return text;
}

std::string percent_decode(std::string_view text) {
    const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void answer_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json; charset=UTF-8");
}

void answer_google_error(httplib::Response& response, int status, std::string_view message) {
    response.status = status;
    response.set_content(google_error_body(status, message), "application/json; charset=UTF-8");
}

void answer_firestore_json(httplib::Response& response, const FirestoreAnswer& answer) {
    answer_json(response, answer.status, answer.body);
}

// The parts of a Firestore REST target: ".../v1/projects/<p>/databases/<d>/documents/<rest>",
// with `rest` still percent-encoded and ":runQuery" taken off its end.
struct FirestoreTarget {
    std::string project;
    std::string database;
    std::vector<std::string> raw_rest;
    bool run_query = false;
    // Decoded, in request order, repeats included (httplib's own map drops a repeated pair).
    QueryParams params;
};

QueryParams parse_query(std::string_view query) {
    const auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return percent_decode(plus_as_space);
    };
    QueryParams params;
    while (!query.empty()) {
        const auto amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        const auto equals = std::min(pair.find('='), pair.size());
        params.emplace_back(decode(pair.substr(0, equals)),
                            decode(pair.substr(std::min(equals + 1, pair.size()))));
        query.remove_prefix(std::min(amp + 1, query.size()));
    }
    return params;
}

std::optional<FirestoreTarget> parse_firestore_target(std::string_view target) {
    const auto question = std::min(target.find('?'), target.size());
    std::string_view path = target.substr(0, question);
    constexpr std::string_view k_prefix = "/v1/";
    if (!path.starts_with(k_prefix)) {
        return std::nullopt;
    }
    path.remove_prefix(k_prefix.size());
    std::vector<std::string> raw;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        raw.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    constexpr std::string_view k_run_query = ":runQuery";
    FirestoreTarget parsed;
    if (raw.back().ends_with(k_run_query)) {
        raw.back().resize(raw.back().size() - k_run_query.size());
        parsed.run_query = true;
    }
    if (raw.size() < 5 || raw[0] != "projects" || raw[2] != "databases" || raw[4] != "documents") {
        return std::nullopt;
    }
    parsed.project = percent_decode(raw[1]);
    parsed.database = percent_decode(raw[3]);
    parsed.raw_rest.assign(raw.begin() + 5, raw.end());
    parsed.params = parse_query(target.substr(std::min(question + 1, target.size())));
    return parsed;
}

FakeEndpoint firestore_endpoint(const std::string& method, const FirestoreTarget& target) {
    const bool document = target.raw_rest.size() % 2 == 0;
    if (method == "PATCH") {
        return FakeEndpoint::firestore_patch;
    }
    if (method == "POST") {
        return target.run_query ? FakeEndpoint::firestore_query : FakeEndpoint::firestore_create;
    }
    return document ? FakeEndpoint::firestore_get : FakeEndpoint::firestore_list;
}

// The decoded segments, or the refusal of the first one that is not a valid id.
std::variant<Segments, FirestoreAnswer> decode_segments(const std::vector<std::string>& raw) {
    Segments segments;
    for (const std::string& one : raw) {
        std::string segment = percent_decode(one);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('/') != std::string::npos ||
            (segment.size() >= 4 && segment.starts_with("__") && segment.ends_with("__"))) {
            return firestore_error(400, fmt::format("Resource id \"{}\" is invalid", segment));
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

// The refusal of a target whose shape does not fit its method, if any.
std::optional<FirestoreAnswer> misplaced(const httplib::Request& request,
                                         const FirestoreTarget& target) {
    const bool document = target.raw_rest.size() % 2 == 0;
    const bool fits = request.method == "GET" ? !target.run_query
                      : request.method == "PATCH"
                          ? !target.run_query && document && !target.raw_rest.empty()
                      : target.run_query ? document
                                         : !document;
    if (!fits) {
        return firestore_error(
            400, fmt::format("Invalid resource name for {}: {}", request.method, request.target));
    }
    if (request.method != "GET" &&
        !request.get_header_value("Content-Type").starts_with("application/json")) {
        return firestore_error(400, "Invalid JSON payload received: the content type is not JSON");
    }
    return std::nullopt;
}

std::string base64_of(const unsigned char* bytes, std::size_t length) {
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes,
                                        static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

// Bit by bit, apart from the product's table, so a mistake in one does not hide in the other.
std::uint32_t castagnoli_crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0x82F63B78 & (0U - (crc & 1)));
        }
    }
    return ~crc;
}

// Cloud Storage's "crc32c": the four bytes, most significant first, in base64.
std::string crc32c_field(std::string_view bytes) {
    const std::uint32_t crc = castagnoli_crc(bytes);
    const unsigned char big_endian[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    return base64_of(big_endian, 4);
}

// Cloud Storage's "md5Hash": the sixteen bytes in base64.
std::string md5_field(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return base64_of(digest, length);
}

Json object_resource(const std::string& bucket, const std::string& name,
                     const StoredObject& object) {
    Json resource = {{"kind", "storage#object"},
                     {"id", bucket + "/" + name},
                     {"name", name},
                     {"bucket", bucket},
                     {"contentType", object.content_type},
                     {"size", std::to_string(object.bytes.size())},
                     {"updated", object.updated},
                     {"crc32c", crc32c_field(object.bytes)}};
    if (object.composite) {
        resource["componentCount"] = 2;
    } else {
        resource["md5Hash"] = md5_field(object.bytes);
    }
    return resource;
}

// Sends the first `bytes` of `content` under the whole length, then makes httplib drop the
// connection.
void break_off(httplib::Response& response, std::string content, std::size_t bytes) {
    const std::size_t length = content.size();
    response.set_content_provider(length, "application/octet-stream",
                                  [content = std::move(content), bytes](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= bytes) {
                                          return false;
                                      }
                                      return sink.write(content.data() + offset,
                                                        std::min(bytes, content.size()) - offset);
                                  });
}

}  // namespace

std::string generate_rsa_private_key_pem() {
    Pkey key(EVP_RSA_gen(2048));
    Bio out(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY"), the form of Google's files.
    if (!key || !out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        throw std::runtime_error("cannot generate an RSA key");
    }
    return bio_text(out.get());
}

std::string google_error_body(int status, std::string_view message) {
    const Json body = {{"error",
                        {{"code", status},
                         {"message", message},
                         {"errors", Json::array({{{"message", message}, {"domain", "global"}}})}}}};
    return body.dump();
}

InjectedFault InjectedFault::answer(int status, std::string body) {
    return InjectedFault{.status = status, .body = std::move(body), .break_after = std::nullopt};
}

InjectedFault InjectedFault::break_off(std::size_t bytes) {
    return InjectedFault{.status = 200, .body = {}, .break_after = bytes};
}

FakeGoogle::FakeGoogle()
    : m_private_key_pem(generate_rsa_private_key_pem()),
      m_public_key_pem(public_key_pem_of(m_private_key_pem)),
      m_server(std::make_unique<httplib::Server>()),
      m_firestore(std::make_unique<FakeFirestore>(
          fmt::format("projects/{}/databases/(default)", k_firestore_project))) {
    register_token_routes();
    register_storage_routes();
    register_firestore_routes();
    m_port = serve_on_loopback(*m_server, m_thread);
}

FakeGoogle::~FakeGoogle() {
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string FakeGoogle::base_url() const {
    return "http://" + emulator_host();
}

std::string FakeGoogle::emulator_host() const {
    return fmt::format("127.0.0.1:{}", m_port.load());
}

std::string FakeGoogle::key_file_json(const std::optional<std::string>& private_key_pem) const {
    const nlohmann::ordered_json key = {
        {"type", "service_account"},
        {"project_id", k_project_id},
        {"private_key_id", k_private_key_id},
        {"private_key", private_key_pem.value_or(m_private_key_pem)},
        {"client_email", k_client_email},
        {"client_id", "100000000000000000001"},
        {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
        {"token_uri", token_uri()},
        {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
        {"universe_domain", "googleapis.com"}};
    return key.dump(2);
}

void FakeGoogle::write_key_file(const std::filesystem::path& path,
                                const std::optional<std::string>& private_key_pem) const {
    std::FILE* file = std::fopen(path.c_str(), "w");
    const std::string text = key_file_json(private_key_pem);
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void FakeGoogle::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(m_mutex);
    m_token_lifetime = lifetime;
}

std::vector<std::string> FakeGoogle::issued_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_issued_order;
}

std::vector<std::string> FakeGoogle::received_assertions() const {
    std::lock_guard lock(m_mutex);
    return m_assertions;
}

void FakeGoogle::create_bucket(const std::string& bucket) {
    std::lock_guard lock(m_mutex);
    m_buckets[bucket];
}

void FakeGoogle::put_object(const std::string& bucket, const std::string& name, std::string bytes,
                            std::string content_type) {
    const auto updated = infra::format_rfc3339_utc(std::chrono::system_clock::now(), 3);
    std::lock_guard lock(m_mutex);
    m_buckets[bucket][name] = StoredObject{
        .bytes = std::move(bytes), .content_type = std::move(content_type), .updated = updated};
}

void FakeGoogle::put_composite_object(const std::string& bucket, const std::string& name,
                                      std::string bytes) {
    put_object(bucket, name, std::move(bytes));
    std::lock_guard lock(m_mutex);
    m_buckets[bucket][name].composite = true;
}

std::optional<StoredObject> FakeGoogle::object(const std::string& bucket,
                                               const std::string& name) const {
    std::lock_guard lock(m_mutex);
    const auto found_bucket = m_buckets.find(bucket);
    if (found_bucket == m_buckets.end()) {
        return std::nullopt;
    }
    const auto found = found_bucket->second.find(name);
    if (found == found_bucket->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

void FakeGoogle::set_list_page_size(std::size_t size) {
    std::lock_guard lock(m_mutex);
    m_list_page_size = size;
}

void FakeGoogle::put_document(const std::string& path, const nlohmann::json& fields) {
    m_firestore->put(path, fields);
}

std::optional<nlohmann::json> FakeGoogle::document_fields(const std::string& path) const {
    return m_firestore->fields(path);
}

void FakeGoogle::set_firestore_page_size(std::size_t size) {
    m_firestore->set_page_size(size);
}

std::vector<RecordedRequest> FakeGoogle::firestore_requests() const {
    std::lock_guard lock(m_mutex);
    return m_firestore_requests;
}

void FakeGoogle::break_off_object(const std::string& bucket, const std::string& name,
                                  std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_broken_objects[{bucket, name}] = bytes;
}

void FakeGoogle::damage_object(const std::string& bucket, const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_damaged_objects.insert({bucket, name});
}

void FakeGoogle::inject(FakeEndpoint endpoint, InjectedFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[endpoint].push_back(std::move(fault));
}

int FakeGoogle::requests(FakeEndpoint endpoint) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_requests.find(endpoint);
    return found == m_requests.end() ? 0 : found->second;
}

void FakeGoogle::register_token_routes() {
    m_server->Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
        answer_token(request, response);
    });
}

void FakeGoogle::register_storage_routes() {
    m_server->Post("/upload/storage/v1/b/([^/]+)/o",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       answer_upload(request, response);
                   });
    m_server->Get("/storage/v1/b/([^/]+)/o",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      answer_list(request, response);
                  });
    // httplib matches the decoded path, where an encoded '/' in the name is a separator again;
    // the handler reads the name from the raw target instead.
    m_server->Get("/storage/v1/b/([^/]+)/o/(.+)",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      answer_download(request, response);
                  });
}

void FakeGoogle::register_firestore_routes() {
    // httplib matches the decoded path; the handler reads the segments from the raw target.
    const std::string pattern = "/v1/projects/[^/]+/databases/[^/]+/documents.*";
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer_firestore(request, response);
    };
    m_server->Get(pattern, handler);
    m_server->Patch(pattern, handler);
    m_server->Post(pattern, handler);
}

void FakeGoogle::answer_firestore(const httplib::Request& request, httplib::Response& response) {
    {
        std::lock_guard lock(m_mutex);
        m_firestore_requests.push_back(RecordedRequest{request.method, request.target,
                                                       request.get_header_value("Authorization"),
                                                       request.body});
    }
    const auto target = parse_firestore_target(request.target);
    if (!target) {
        answer_firestore_json(response, firestore_error(404, "Not found"));
        return;
    }
    if (!admit(firestore_endpoint(request.method, *target), request, response, k_firestore_scopes,
               true)) {
        return;
    }
    if (target->project != k_firestore_project) {
        answer_firestore_json(
            response, firestore_error(403, fmt::format("Permission denied on resource project {}.",
                                                       target->project)));
        return;
    }
    if (target->database != "(default)") {
        answer_firestore_json(
            response, firestore_error(404, fmt::format("The database {} does not exist for project "
                                                       "{}",
                                                       target->database, target->project)));
        return;
    }
    if (auto refusal = misplaced(request, *target)) {
        answer_firestore_json(response, *refusal);
        return;
    }
    auto decoded = decode_segments(target->raw_rest);
    if (const auto* refusal = std::get_if<FirestoreAnswer>(&decoded)) {
        answer_firestore_json(response, *refusal);
        return;
    }
    const Segments& segments = std::get<Segments>(decoded);
    const QueryParams& params = target->params;
    switch (firestore_endpoint(request.method, *target)) {
        case FakeEndpoint::firestore_get:
            answer_firestore_json(response, m_firestore->get(segments, params));
            break;
        case FakeEndpoint::firestore_list:
            answer_firestore_json(response, m_firestore->list(segments, params));
            break;
        case FakeEndpoint::firestore_patch:
            answer_firestore_json(response, m_firestore->patch(segments, params, request.body));
            break;
        case FakeEndpoint::firestore_create:
            answer_firestore_json(response, m_firestore->create(segments, params, request.body));
            break;
        default:
            answer_firestore_json(response, m_firestore->run_query(segments, params, request.body));
            break;
    }
}

bool FakeGoogle::admit(FakeEndpoint endpoint, const httplib::Request& request,
                       httplib::Response& response, const std::set<std::string_view>& scopes,
                       bool firestore) {
    const auto refuse = [&](int status, std::string_view storage_message,
                            std::string_view firestore_message) {
        if (firestore) {
            answer_firestore_json(response, firestore_error(status, firestore_message));
        } else {
            answer_google_error(response, status, storage_message);
        }
    };
    std::unique_lock lock(m_mutex);
    ++m_requests[endpoint];
    if (!scopes.empty()) {
        const std::string authorization = request.get_header_value("Authorization");
        const auto token = authorization.starts_with("Bearer ")
                               ? m_tokens.find(authorization.substr(7))
                               : m_tokens.end();
        if (token == m_tokens.end() || Clock::now() >= token->second.expires) {
            lock.unlock();
            refuse(401, "Invalid Credentials",
                   "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                   "login cookie or other valid authentication credential.");
            return false;
        }
        const bool allowed =
            std::any_of(token->second.scopes.begin(), token->second.scopes.end(),
                        [&scopes](const std::string& scope) { return scopes.contains(scope); });
        if (!allowed) {
            lock.unlock();
            refuse(403, "Provided scope(s) are not authorized",
                   "Request had insufficient authentication scopes.");
            return false;
        }
    }
    auto& queued = m_faults[endpoint];
    if (queued.empty() || queued.front().break_after) {
        return true;  // a break-off is the handler's to carry out
    }
    const InjectedFault fault = std::move(queued.front());
    queued.pop_front();
    lock.unlock();
    response.status = fault.status;
    response.set_content(fault.body, "application/json; charset=UTF-8");
    return false;
}

std::optional<std::string> FakeGoogle::check_assertion(const std::string& assertion,
                                                       std::set<std::string>& scopes) const {
    const auto first_dot = assertion.find('.');
    const auto second_dot = assertion.find('.', first_dot + 1);
    if (first_dot == std::string::npos || second_dot == std::string::npos ||
        assertion.find('.', second_dot + 1) != std::string::npos) {
        return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe";
    }
    const std::string_view text(assertion);
    const auto header_text = base64url_decode(text.substr(0, first_dot));
    const auto claims_text =
        base64url_decode(text.substr(first_dot + 1, second_dot - first_dot - 1));
    const auto signature = base64url_decode(text.substr(second_dot + 1));
    if (!header_text || !claims_text || !signature) {
        return "Invalid JWT: not base64url";
    }
    const Json header = Json::parse(*header_text, nullptr, false);
    const Json claims = Json::parse(*claims_text, nullptr, false);
    if (!header.is_object() || header.value("alg", "") != "RS256" ||
        header.value("typ", "") != "JWT" || header.value("kid", "") != k_private_key_id) {
        return "Invalid JWT header";
    }
    if (!verify_rs256(m_public_key_pem, text.substr(0, second_dot), *signature)) {
        return "Invalid JWT Signature.";
    }
    if (!claims.is_object() || claims.value("iss", "") != k_client_email ||
        claims.value("aud", "") != token_uri()) {
        return "Invalid JWT: iss or aud";
    }
    if (!claims.contains("iat") || !claims["iat"].is_number_integer() || !claims.contains("exp") ||
        !claims["exp"].is_number_integer()) {
        return "Invalid JWT: iat and exp must be integers";
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto iat = claims["iat"].get<std::int64_t>();
    const auto exp = claims["exp"].get<std::int64_t>();
    const auto skew = std::chrono::seconds(k_allowed_clock_skew).count();
    if (iat > now + skew || exp <= now || exp <= iat ||
        exp - iat > std::chrono::seconds(k_max_assertion_lifetime).count()) {
        return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe";
    }
    const std::string scope = claims.value("scope", "");
    std::size_t start = 0;
    while (start <= scope.size()) {
        const auto end = std::min(scope.find(' ', start), scope.size());
        const std::string one = scope.substr(start, end - start);
        if (!k_known_scopes.contains(one)) {
            return "Invalid OAuth scope or ID token audience provided.";
        }
        scopes.insert(one);
        start = end + 1;
    }
    return std::nullopt;
}

void FakeGoogle::answer_token(const httplib::Request& request, httplib::Response& response) {
    const std::string assertion = request.get_param_value("assertion");
    {
        std::lock_guard lock(m_mutex);
        m_assertions.push_back(assertion);
    }
    if (!admit(FakeEndpoint::token, request, response, {})) {
        return;
    }
    if (request.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        request.get_param_value("grant_type") != k_jwt_grant) {
        answer_json(
            response, 400,
            {{"error", "unsupported_grant_type"}, {"error_description", "Invalid grant_type."}});
        return;
    }
    std::set<std::string> scopes;
    const auto refused = check_assertion(assertion, scopes);
    std::lock_guard lock(m_mutex);
    if (refused) {
        answer_json(response, 400, {{"error", "invalid_grant"}, {"error_description", *refused}});
        return;
    }
    const std::string token = "ya29.fake-" + random_hex(24);
    m_tokens[token] = IssuedToken{std::move(scopes), Clock::now() + m_token_lifetime};
    m_issued_order.push_back(token);
    answer_json(response, 200,
                {{"access_token", token},
                 {"expires_in", m_token_lifetime.count()},
                 {"token_type", "Bearer"}});
}

void FakeGoogle::answer_upload(const httplib::Request& request, httplib::Response& response) {
    if (!admit(FakeEndpoint::storage_upload, request, response, k_storage_scopes)) {
        return;
    }
    const std::string bucket = request.matches[1];
    const std::string name = request.get_param_value("name");
    if (request.get_param_value("uploadType") != "media" || name.empty()) {
        answer_google_error(response, 400, "Required parameter: name, uploadType=media");
        return;
    }
    const auto updated = infra::format_rfc3339_utc(std::chrono::system_clock::now(), 3);
    std::lock_guard lock(m_mutex);
    const auto found = m_buckets.find(bucket);
    if (found == m_buckets.end()) {
        answer_google_error(response, 404, "The specified bucket does not exist.");
        return;
    }
    StoredObject& stored = found->second[name];
    stored = StoredObject{.bytes = request.body,
                          .content_type = request.get_header_value("Content-Type"),
                          .updated = updated};
    answer_json(response, 200, object_resource(bucket, name, stored));
}

void FakeGoogle::answer_download(const httplib::Request& request, httplib::Response& response) {
    if (!admit(FakeEndpoint::storage_download, request, response, k_storage_scopes)) {
        return;
    }
    // "/storage/v1/b/<bucket>/o/<name>": the name must be one segment, its '/' encoded.
    const std::string_view path =
        std::string_view(request.target)
            .substr(0, std::min(request.target.find('?'), request.target.size()));
    const std::string bucket = request.matches[1];
    const std::string prefix = "/storage/v1/b/" + bucket + "/o/";
    const std::string_view raw_name =
        path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
    const std::string name = percent_decode(raw_name);
    std::unique_lock lock(m_mutex);
    std::optional<StoredObject> found;
    const auto in_bucket = m_buckets.find(bucket);
    if (in_bucket != m_buckets.end() && raw_name.find('/') == std::string_view::npos) {
        if (const auto object = in_bucket->second.find(name); object != in_bucket->second.end()) {
            found = object->second;
        }
    }
    if (!found) {
        lock.unlock();
        answer_google_error(response, 404, fmt::format("No such object: {}/{}", bucket, name));
        return;
    }
    if (request.get_param_value("alt") != "media") {
        lock.unlock();
        answer_json(response, 200, object_resource(bucket, name, *found));
        return;
    }
    if (const auto broken = m_broken_objects.find({bucket, name});
        broken != m_broken_objects.end()) {
        const std::size_t bytes = broken->second;
        m_broken_objects.erase(broken);
        lock.unlock();
        break_off(response, found->bytes, bytes);
        return;
    }
    if (m_damaged_objects.erase({bucket, name}) > 0 && !found->bytes.empty()) {
        found->bytes.back() = static_cast<char>(found->bytes.back() ^ 0x01);
    }
    auto& queued = m_faults[FakeEndpoint::storage_download];
    if (!queued.empty()) {
        const std::size_t bytes = *queued.front().break_after;
        queued.pop_front();
        lock.unlock();
        break_off(response, found->bytes, bytes);
        return;
    }
    lock.unlock();
    response.set_content(found->bytes, found->content_type.c_str());
}

void FakeGoogle::answer_list(const httplib::Request& request, httplib::Response& response) {
    if (!admit(FakeEndpoint::storage_list, request, response, k_storage_scopes)) {
        return;
    }
    const std::string bucket = request.matches[1];
    const std::string prefix = request.get_param_value("prefix");
    const std::string page_token = request.get_param_value("pageToken");
    std::unique_lock lock(m_mutex);
    const auto found = m_buckets.find(bucket);
    if (found == m_buckets.end()) {
        lock.unlock();
        answer_google_error(response, 404, "The specified bucket does not exist.");
        return;
    }
    // The page token is the name the next page starts at.
    Json items = Json::array();
    std::string next;
    for (auto it = found->second.lower_bound(std::max(prefix, page_token));
         it != found->second.end() && it->first.starts_with(prefix); ++it) {
        if (items.size() == m_list_page_size) {
            next = it->first;
            break;
        }
        items.push_back(object_resource(bucket, it->first, it->second));
    }
    lock.unlock();
    Json page = {{"kind", "storage#objects"}};
    // Like Cloud Storage, an empty page leaves "items" out.
    if (!items.empty()) {
        page["items"] = std::move(items);
    }
    if (!next.empty()) {
        page["nextPageToken"] = next;
    }
    answer_json(response, 200, page);
}

}  // namespace corlen::testutil
