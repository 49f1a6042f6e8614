/*
 * Turns a service-account key into OAuth access tokens by signing a short-lived JWT and posting it
 * to the key's token endpoint. Key text is parsed strictly and checked field by field into a
 * `ServiceAccountKey`, from which `make_token_source` builds a source holding the parsed signing
 * key. That source caches one token under its mutex; when renewal is due it signs a new assertion,
 * posts it as a form and reads the answer. Endpoint failures become a `TokenError` whose kind
 * separates a lasting rejection from one worth retrying. `shared_token_source` adds a process-wide
 * list, so callers with the same key and scopes use the same source and its cached token.
 */
#include "infra/google_auth.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "infra/curl_support.hpp"
#include "infra/digest.hpp"
#include "infra/files.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view k_target = "tavo_corlen::infra::google_auth";
constexpr std::string_view k_grant_type = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr auto k_assertion_lifetime = 1h;  // the longest Google accepts
constexpr auto k_connect_timeout = 10s;
// Token answers are a few hundred bytes; anything far longer is not one.
constexpr std::size_t k_max_answer = 64 * 1024;
// Bytes kept of the endpoint's own error text; a longer text is cut here and gets "..." appended,
// so 303 at most.
constexpr std::size_t k_max_reason = 300;
// Keys in use at once: the configured one, and its successor while a new key file comes in.
constexpr std::size_t k_shared_sources = 8;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never prompts on the terminal for the pass phrase of an encrypted key: it just fails.
int refuse_pass_phrase(char*, int, int, void*) {
    // A negative length tells OpenSSL that no pass phrase was obtained, so reading an encrypted
    // key ends in a null key.
    return -1;
}

// The RSA private key in `pem`, or null. OpenSSL's error queue is cleared either way, so its
// entries (which can quote the input) reach nobody.
Pkey parse_private_key(std::string_view pem) {
    Pkey key;
    // The BIO reads `pem` in place rather than copying it, so the text must stay alive until
    // `BIO_free`.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio != nullptr) {
        key.reset(PEM_read_bio_PrivateKey(bio, nullptr, refuse_pass_phrase, nullptr));
        BIO_free(bio);
    }
    ERR_clear_error();
    // The PEM reader accepts other key types too, such as EC, but the JWT header promises RS256,
    // which needs an RSA key.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        key.reset();
    }
    return key;
}

// JWT parts use the URL-safe alphabet without padding: the bytes FB FF are "+/8=" in plain base64
// and come out as "-_8".
std::string base64url(std::string_view bytes) {
    std::string encoded = base64_encode(bytes);
    while (!encoded.empty() && encoded.back() == '=') {
        encoded.pop_back();
    }
    for (char& c : encoded) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return encoded;
}

// The RS256 signature of `data`; absent when OpenSSL fails.
std::optional<std::string> sign_rs256(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The first `EVP_DigestSign` has a null output and only asks how much room a signature may
    // need: 256 bytes for a 2048-bit key. The second call, with the same data, does the signing.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes, data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The second call sets `length` to the bytes really written, which may be fewer than the room
    // asked for.
    signature.resize(length);
    return signature;
}

// The parser's account of a syntax fault can quote the text around it, which may be the key:
// only its position and the duplicate-field text, which names a field, are passed on.
std::string json_reason(std::string_view description) {
    if (description.starts_with("duplicate field")) {
        return fmt::format("the key file has a {}", description);
    }
    const auto at = description.find("at line ");
    if (at != std::string_view::npos) {
        const auto end = description.find(':', at);
        return fmt::format("the key file is not valid JSON (syntax error {})",
                           description.substr(at, end - at));
    }
    return "the key file is not valid JSON";
}

// Reads `name` from `object` into `out`. Absent is allowed only when `required` is false.
std::optional<std::string> read_string_field(const Json& object, std::string_view name,
                                             bool required, std::string& out) {
    // The returned optional holds the fault, so an empty one means success. `out` keeps its old
    // value when an optional field is absent.
    const auto found = object.find(name);
    if (found == object.end()) {
        return required ? std::optional(fmt::format("the key file has no `{}`", name))
                        : std::nullopt;
    }
    // A field that is present with a JSON null lands here, so null does not count as absent even
    // for an optional field.
    if (!found->is_string()) {
        return fmt::format("`{}` in the key file is not a string", name);
    }
    out = found->get<std::string>();
    if (required && out.empty()) {
        return fmt::format("`{}` in the key file is empty", name);
    }
    return std::nullopt;
}

// Returns the first fault found, or nothing when the key is usable. `key` is filled along the way,
// so after a fault it may be half filled and must be dropped, as `parse_service_account_key` does.
std::optional<std::string> check_key_fields(const Json& json, ServiceAccountKey& key) {
    if (!json.is_object()) {
        return "the key file is not a JSON object";
    }
    std::string type;
    if (auto fault = read_string_field(json, "type", true, type)) {
        return fault;
    }
    if (type != "service_account") {
        return "the key file is not a service-account key (`type` is not \"service_account\")";
    }
    const std::pair<std::string_view, std::string*> required[] = {
        {"client_email", &key.client_email},
        {"private_key", &key.private_key},
        {"token_uri", &key.token_uri}};
    for (const auto& [name, out] : required) {
        if (auto fault = read_string_field(json, name, true, *out)) {
            return fault;
        }
    }
    const std::pair<std::string_view, std::string*> optional[] = {
        {"private_key_id", &key.private_key_id}, {"project_id", &key.project_id}};
    // These may be absent, which leaves the member empty; `make_assertion` then omits the `kid`
    // header for an empty `private_key_id`.
    for (const auto& [name, out] : optional) {
        if (auto fault = read_string_field(json, name, false, *out)) {
            return fault;
        }
    }
    if (!key.token_uri.starts_with("https://") && !key.token_uri.starts_with("http://")) {
        return "`token_uri` in the key file is not an http or https URL";
    }
    // The parsed key is thrown away: this only makes a bad key fail at load time.
    // `make_token_source` parses the text again for the key it signs with.
    if (!parse_private_key(key.private_key)) {
        return "`private_key` in the key file is not an unencrypted PEM RSA private key";
    }
    return std::nullopt;
}

std::string form_body(std::string_view assertion) {
    return fmt::format("grant_type={}&assertion={}", percent_encode(k_grant_type),
                       percent_encode(assertion));
}

// An HTTP answer that arrived whole, whatever its status; transport failures are reported as a
// `TokenError` instead.
struct Answer {
    long status = 0;
    std::string body;
};

// Keeps the whole answer, whatever its status; a longer one than `k_max_answer` ends the
// transfer with a write error.
curl::BodySink collect_answer(std::string& body) {
    // The sink refers to the caller's `body`, which must outlive the transfer. The size is checked
    // before appending, so `body` never grows past the limit, and exactly 65536 bytes still pass.
    return [&body](std::string_view, std::string_view chunk) -> error::Result<void> {
        if (body.size() + chunk.size() > k_max_answer) {
            return std::unexpected(error::Network{"the token endpoint's answer is too long"});
        }
        body.append(chunk);
        return {};
    };
}

std::expected<Answer, TokenError> post_form(const std::string& url, const std::string& form,
                                            std::chrono::seconds timeout) {
    curl::Easy handle = curl::new_easy();
    curl::HeaderList headers;
    if (!handle ||
        !curl::append_header(headers, "Content-Type: application/x-www-form-urlencoded")) {
        return std::unexpected(TokenError{TokenError::Kind::unavailable,
                                          "cannot create an HTTP transfer to the token endpoint"});
    }
    CURL* transfer = handle.get();
    curl_easy_setopt(transfer, CURLOPT_URL, url.c_str());
    // The URL comes from the key file; this keeps curl to HTTP and HTTPS whatever other protocols
    // it was built with.
    curl_easy_setopt(transfer, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl keeps only the pointer to the form, and to the header list below, so both must stay
    // alive until `perform` returns.
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(transfer, CURLOPT_HTTPHEADER, headers.get());
    curl::set_timeouts(transfer, k_connect_timeout, timeout);

    Answer answer;
    // Error statuses are let through as well, because `refusal` needs their body for the reason.
    const auto any_status = [](long) { return true; };
    const curl::Transfer done = curl::perform(transfer, any_status, collect_answer(answer.body));
    // An overlong answer is reported as curl describes the write error it caused.
    if (done.code != CURLE_OK) {
        return std::unexpected(TokenError{TokenError::Kind::unavailable,
                                          "cannot reach the token endpoint: " + done.failure});
    }
    answer.status = done.status;
    return answer;
}

std::string shortened(std::string text) {
    if (text.size() > k_max_reason) {
        text.resize(k_max_reason);
        text += "...";
    }
    return text;
}

// An error answer carries {"error": code, "error_description": text}. Only those two are shown:
// the rest of a body from an unknown server might echo the request, assertion and all.
TokenError refusal(const Answer& answer) {
    std::string reason;
    // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
    // object, so an HTML error page simply yields no reason and the message holds only the status.
    const auto json = Json::parse(answer.body, nullptr, false);
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
        reason = json["error"].get<std::string>();
        if (json.contains("error_description") && json["error_description"].is_string()) {
            reason += ": " + json["error_description"].get<std::string>();
        }
    }
    // 408 and 429 say "later", like a 5xx.
    const bool lasting =
        answer.status >= 400 && answer.status < 500 && answer.status != 408 && answer.status != 429;
    std::string message =
        fmt::format("the token endpoint responded with status code {}", answer.status);
    if (!reason.empty()) {
        message += ": " + shortened(std::move(reason));
    }
    // So 400 and 401 are `rejected`, while 408, 429, 503 and also an unexpected 302 are
    // `unavailable`.
    return TokenError{lasting ? TokenError::Kind::rejected : TokenError::Kind::unavailable,
                      std::move(message)};
}

// The lifetime is relative, as the endpoint gives it; `access_token` turns it into a point in
// time.
struct IssuedToken {
    std::string value;
    std::chrono::seconds lifetime{0};
};

// A token goes into a header line: it must be visible ASCII, no blank or line break.
bool is_header_safe(const Json& token) {
    if (!token.is_string() || token.get<std::string>().empty()) {
        return false;
    }
    const std::string text = token.get<std::string>();
    // Bytes from 0x80 up fail whichever way `char` is signed: as negative values they fail the
    // first test, as positive ones the second.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::expected<IssuedToken, TokenError> read_issued_token(const Answer& answer) {
    const auto json = Json::parse(answer.body, nullptr, false);
    // The order matters: each `contains` guards the `[]` after it, which on a const object must
    // not be used with a missing key. An `expires_in` of 3600 passes; "3600" as a string, 3600.5,
    // 0 and -5 do not.
    const bool usable = json.is_object() && json.contains("access_token") &&
                        is_header_safe(json["access_token"]) && json.contains("expires_in") &&
                        json["expires_in"].is_number_integer() &&
                        json["expires_in"].get<std::int64_t>() > 0;
    if (!usable) {
        return std::unexpected(
            TokenError{TokenError::Kind::unavailable,
                       "the token endpoint's answer has no access token with a lifetime"});
    }
    return IssuedToken{json["access_token"].get<std::string>(),
                       std::chrono::seconds(json["expires_in"].get<std::int64_t>())};
}

// One key with one scope list and at most one cached token. Failures are not remembered, so the
// call after a failed one contacts the endpoint again.
class ServiceAccountTokenSource final : public TokenSource {
  public:
    ServiceAccountTokenSource(ServiceAccountKey key, Pkey signing_key, std::string scope,
                              TokenSourceOptions options)
        : m_key(std::move(key)),
          m_signing_key(std::move(signing_key)),
          m_scope(std::move(scope)),
          m_options(options) {}

    std::expected<std::string, TokenError> access_token() override {
        // Held across the fetch: callers arriving meanwhile wait for its token instead of each
        // sending an assertion of their own.
        std::lock_guard lock(m_mutex);
        // The steady clock is used because a change of the system time must not stretch or cut a
        // token's life.
        if (!m_token.empty() && std::chrono::steady_clock::now() < m_renew_at) {
            return m_token;
        }
        // Taken before the request, so the time the request takes counts against the token and
        // renewal comes early rather than late.
        const auto started = std::chrono::steady_clock::now();
        auto issued = fetch();
        if (!issued) {
            // The cached members stay as they were, but a token past `m_renew_at` is not handed
            // out in place of the error.
            return std::unexpected(std::move(issued.error()));
        }
        m_token = std::move(issued->value);
        // With a lifetime of 3600 s and a margin of 60 s, the token is reused until 3540 s after
        // `started`. A margin as long as the lifetime or longer makes every call fetch.
        m_renew_at = started + issued->lifetime - m_options.refresh_margin;
        return m_token;
    }

  private:
    // Runs with `m_mutex` held by `access_token`, so other callers can wait for as long as the
    // request time-out. It reads only the constant members and leaves storing the token to its
    // caller.
    std::expected<IssuedToken, TokenError> fetch() {
        auto assertion = make_assertion();
        if (!assertion) {
            return std::unexpected(
                TokenError{TokenError::Kind::unavailable, "cannot sign the token request"});
        }
        log::debug(k_target, "Requesting an access token for {} from {}", m_key.client_email,
                   m_key.token_uri);
        auto answer = post_form(m_key.token_uri, form_body(*assertion), m_options.request_timeout);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(refusal(*answer));
        }
        return read_issued_token(*answer);
    }

    // header.claims.signature, each base64url without padding.
    std::optional<std::string> make_assertion() const {
        // `iat` and `exp` are whole seconds since the Unix epoch, so this needs the system clock,
        // and a badly wrong local time can get the assertion refused.
        const auto issued_at = std::chrono::floor<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
        if (!m_key.private_key_id.empty()) {
            header["kid"] = m_key.private_key_id;
        }
        // An `issued_at` of 1700000000 gives an `exp` of 1700003600. The audience is the same URL
        // the form is posted to.
        const Json claims = {
            {"iss", m_key.client_email},
            {"scope", m_scope},
            {"aud", m_key.token_uri},
            {"iat", issued_at},
            {"exp", issued_at + std::chrono::seconds(k_assertion_lifetime).count()}};
        // The signature covers exactly these characters, so this same string is sent on; dumping
        // the JSON again after a change would not match it.
        const std::string signed_part = base64url(header.dump()) + "." + base64url(claims.dump());
        auto signature = sign_rs256(m_signing_key.get(), signed_part);
        if (!signature) {
            return std::nullopt;
        }
        return signed_part + "." + base64url(*signature);
    }

    // Constant after construction.
    const ServiceAccountKey m_key;
    const Pkey m_signing_key;
    const std::string m_scope;
    const TokenSourceOptions m_options;

    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::string m_token;  // empty until the first fetch succeeds
    // Means nothing while `m_token` is empty, which is why `access_token` tests that first.
    std::chrono::steady_clock::time_point m_renew_at;
};

// Tells keys and scope lists apart without keeping a second copy of the private key: the
// SHA-256 of every field a token depends on.
std::string source_identity(const ServiceAccountKey& key, std::string_view scope) {
    // The NUL after each part keeps the boundaries apart: "ab" with "c" and "a" with "bc" would
    // otherwise give the same material. `project_id` is left out because no token request uses it.
    std::string material;
    for (const std::string_view part :
         {std::string_view(key.client_email), std::string_view(key.private_key_id),
          std::string_view(key.private_key), std::string_view(key.token_uri), scope}) {
        material.append(part);
        material.push_back('\0');
    }
    return sha256_hex(material);
}

// OAuth wants one space-separated string. The order is kept, so the same scopes in another order
// give another identity and a source of their own.
std::string joined_scopes(const std::vector<std::string>& scopes) {
    std::string scope;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        scope += i == 0 ? scopes[i] : " " + scopes[i];
    }
    return scope;
}

}  // namespace

std::expected<ServiceAccountKey, std::string> load_service_account_key(
    const std::filesystem::path& path) {
    auto content = read_state_file(path);
    if (!content) {
        // Any error other than `Io` has no description to use here, so the text falls back to the
        // path.
        const auto* io = content.error().get_if<error::Io>();
        return std::unexpected("cannot read the key file: " +
                               (io != nullptr ? io->description : path.string()));
    }
    return parse_service_account_key(*content);
}

std::expected<ServiceAccountKey, std::string> parse_service_account_key(std::string_view json) {
    auto parsed = parse_json_strict(json);
    if (!parsed) {
        const auto* fault = parsed.error().get_if<error::Json>();
        return std::unexpected(json_reason(fault != nullptr ? fault->description : ""));
    }
    ServiceAccountKey key;
    if (auto fault = check_key_fields(*parsed, key)) {
        return std::unexpected(std::move(*fault));
    }
    return key;
}

std::expected<std::shared_ptr<TokenSource>, std::string> make_token_source(
    const ServiceAccountKey& key, std::vector<std::string> scopes,
    const TokenSourceOptions& options) {
    if (scopes.empty()) {
        return std::unexpected("no OAuth scope was asked for");
    }
    // Parsed once here and kept for the source's life, so a renewal only signs. The check is
    // repeated because a `ServiceAccountKey` need not have come from `parse_service_account_key`.
    Pkey signing_key = parse_private_key(key.private_key);
    if (!signing_key) {
        return std::unexpected("the private key is not an unencrypted PEM RSA private key");
    }
    return std::make_shared<ServiceAccountTokenSource>(key, std::move(signing_key),
                                                       joined_scopes(scopes), options);
}

std::expected<std::shared_ptr<TokenSource>, std::string> shared_token_source(
    const ServiceAccountKey& key, std::vector<std::string> scopes) {
    struct Entry {
        std::string identity;
        std::shared_ptr<TokenSource> source;
    };
    // Shared by the whole process; `mutex` guards `entries` only, while each source has a lock of
    // its own for its token.
    static std::mutex mutex;
    static std::deque<Entry> entries;  // oldest first

    // Has to come before `scopes` is moved from below; hashing outside the lock also keeps the
    // locked part short.
    const std::string identity = source_identity(key, joined_scopes(scopes));
    std::lock_guard lock(mutex);
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& entry) { return entry.identity == identity; });
    if (found != entries.end()) {
        return found->source;
    }
    // Made under the lock so that two callers with the same new key cannot each add a source. This
    // parses the key but contacts nothing, so the wait is brief. The source gets the default
    // options.
    auto made = make_token_source(key, std::move(scopes));
    if (!made) {
        // A failure is not added to the list, so a later call tries again.
        return made;
    }
    // The oldest by insertion goes, since a hit above does not move its entry: a ninth distinct
    // identity pushes out the first, even one still in use.
    if (entries.size() == k_shared_sources) {
        entries.pop_front();  // its holders keep it; only the sharing ends
    }
    entries.push_back(Entry{identity, *made});
    return made;
}

}  // namespace corlen::infra
