/*
 * Uploads, downloads, inspects and lists Cloud Storage objects over the JSON API with libcurl, and
 * builds the client from a token source or a service-account key file. Each operation packs its
 * URL, body and limits into a `Request`, and `exchange` adds a token and runs it on a fresh curl
 * handle. `judged` then turns the transfer into success or one `GcsConnection` error, except in
 * `fetch_to_file`, which sorts the outcome itself. Downloads to disk go through a `PendingFile`,
 * so the destination changes only after the whole body has arrived. The client keeps only its base
 * URL and token source between calls.
 */
#include "infra/gcs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/address.hpp"
#include "infra/curl_support.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using error::Result;

constexpr std::string_view k_target = "tavo_corlen::infra::gcs";
constexpr std::string_view k_default_base_url = "https://storage.googleapis.com";

constexpr auto k_connect_timeout = 10s;
// Together with the window below: a transfer slower than 1024 bytes per second for 60 seconds is
// ended. Uploads and object downloads without a total timeout rely on this, so a large object may
// take hours while a stalled connection still fails.
constexpr long k_low_speed_bytes_per_second = 1024;
constexpr auto k_low_speed_window = 60s;
constexpr auto k_list_page_timeout = 60s;
constexpr auto k_metadata_timeout = 60s;
// Passed on as the total timeout, where zero sets no limit on the whole transfer.
constexpr auto k_no_total_timeout = 0ms;

// Counted in bytes and applied before trimming, so an HTML error page from a proxy cannot flood a
// message or the log.
constexpr std::size_t k_max_message = 500;

// Wraps a text as the error kind that most callers of the client see; local file errors are turned
// to text first.
AppError gcs_error(std::string message) {
    return error::GcsConnection{std::move(message)};
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// "Cloud Storage responded with status code 403: <message>". Google puts its reason in
// error.message of a JSON body; anything else is shown cut short, less the white space at its
// ends.
std::string status_error_text(long status, std::string_view body) {
    std::string message;
    // With exceptions off, a body that is not JSON gives a discarded value, for which `is_object`
    // is false, so plain text and empty bodies take the else branch. The `contains` tests must
    // come before each `[]`, because reading a missing key of a const object is undefined.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object() && json.contains("error") && json["error"].is_object() &&
        json["error"].contains("message") && json["error"]["message"].is_string()) {
        message = json["error"]["message"].get<std::string>();
    } else {
        message = trim(body.substr(0, k_max_message));
    }
    // Reached for an empty body, one of white space alone, or a JSON answer whose message is an
    // empty string: the status then stands without a trailing colon.
    if (message.empty()) {
        return fmt::format("Cloud Storage responded with status code {}", status);
    }
    return fmt::format("Cloud Storage responded with status code {}: {}", status, message);
}

// Where an upload's bytes come from: `bytes`, or the open file `fd` of `size` bytes.
struct UploadBody {
    std::string_view bytes;
    // Decides the source: when it holds a descriptor, `bytes` is not looked at. Closed with the
    // body.
    UniqueFd fd;
    // The whole length, set for both sources before the transfer. It stays fixed while `bytes`
    // shrinks as it is sent.
    std::uint64_t size = 0;
    std::string path;                    // names `fd` in errors
    std::optional<AppError> read_error;  // set when reading `fd` failed
};

// curl's read callback: fills `buffer` with the next part of the body and returns the count, 0 at
// its end. With room for 65536 bytes, a body of 100000 in memory goes out as 65536 and then 34464.
// Reading uses the body up, so an `UploadBody` serves one transfer.
std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<UploadBody*>(user);
    const std::size_t room = size * count;
    if (!body.fd) {
        const std::size_t taken = std::min(room, body.bytes.size());
        std::copy_n(body.bytes.data(), taken, buffer);
        body.bytes.remove_prefix(taken);
        return taken;
    }
    auto got = read_some(body.fd.get(), {buffer, room}, body.path);
    if (!got) {
        // curl would report only that a callback aborted, so the real cause is kept here for
        // `judged` to find.
        body.read_error = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

// What one transfer needs. It borrows the upload body and the content type, so both must stay
// alive until the exchange has been judged.
struct Request {
    std::string url;
    UploadBody* upload = nullptr;  // a POST of this body when set
    std::string_view content_type;
    std::chrono::milliseconds total_timeout = k_no_total_timeout;  // zero: none
    std::uint64_t max_bytes = 0;  // a longer announced body is refused; zero: no limit
};

// curl copies the URL but keeps the pointers to the header list and to the upload body, so the
// caller holds both until the transfer is over. Numeric options go through a variadic call, hence
// the casts to exactly `long` or `curl_off_t`.
void set_transfer_options(CURL* curl, const Request& request, const curl_slist* headers) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using any other protocol it was built with, whatever the URL says.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The encoded names are sent exactly as built: curl would resolve a "." or ".." segment.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl::set_timeouts(curl, k_connect_timeout, request.total_timeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, k_low_speed_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::chrono::seconds(k_low_speed_window).count()));
    // curl compares this with the announced length and ends with `CURLE_FILESIZE_EXCEEDED`. A
    // length can be missing, so the downloads with a limit also count the bytes in their sinks.
    if (request.max_bytes != 0) {
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_bytes));
    }
    if (request.upload != nullptr) {
        // No POST fields are set, so curl takes the body from the read callback, and the size
        // given below becomes the announced length.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, request.upload);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.upload->size));
    }
}

// A new file beside `destination` (mode 0600: backups hold patient data; mkostemp never reuses
// another writer's name), removed unless `commit` renames it over `destination`.
class PendingFile {
  public:
    // Makes the temporary file in the destination's own folder, since a rename replaces a file in
    // one step only within one file system. For "backup.dump", which has no parent, the template
    // is "./.backup.dump.download-XXXXXX".
    static Result<PendingFile> create(const std::filesystem::path& destination) {
        const std::filesystem::path directory =
            destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
        std::string temporary =
            (directory / ("." + destination.filename().string() + ".download-XXXXXX")).string();
        // mkostemp writes the chosen characters over the X's in place, so `temporary` holds the
        // real name afterwards. O_CLOEXEC keeps the descriptor from programs the process starts.
        UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd) {
            return std::unexpected(error::io_error_from_errno(destination.string()));
        }
        return PendingFile(std::move(fd), std::move(temporary), destination);
    }

    // `create` returns its object by moving it into a `Result`. The name is exchanged for an empty
    // one because the source's destructor runs too and would otherwise unlink the file the new
    // object still writes.
    PendingFile(PendingFile&& other) noexcept
        : m_fd(std::move(other.m_fd)),
          m_temporary(std::exchange(other.m_temporary, {})),
          m_destination(std::move(other.m_destination)),
          m_committed(other.m_committed) {}
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Covers each early return of the downloads: an error, a refusal or a size limit leaves no
    // partial file behind. The result of unlink is ignored, as nothing more can be done here.
    ~PendingFile() {
        if (!m_committed && !m_temporary.empty()) {
            ::unlink(m_temporary.c_str());
        }
    }

    Result<void> write(std::string_view chunk) { return write_all(m_fd.get(), chunk, m_temporary); }

    // Flushes, closes and renames the file over the destination.
    Result<void> commit() {
        // The flush comes before the rename, so that the final name does not point to content
        // still missing from the disk after a crash. `release` hands the descriptor to close,
        // whose failure can report a late write error, and keeps the destructor from closing it
        // twice. When fsync fails, close is skipped and `m_fd` closes the descriptor.
        if (::fsync(m_fd.get()) != 0 || ::close(m_fd.release()) != 0) {
            return std::unexpected(error::io_error_from_errno(m_temporary));
        }
        if (::rename(m_temporary.c_str(), m_destination.c_str()) != 0) {
            return std::unexpected(error::io_error_from_errno(m_destination.string()));
        }
        // From here the temporary name no longer belongs to this object, so the destructor must
        // leave it alone.
        m_committed = true;
        return {};
    }

  private:
    PendingFile(UniqueFd fd, std::string temporary, std::filesystem::path destination)
        : m_fd(std::move(fd)),
          m_temporary(std::move(temporary)),
          m_destination(std::move(destination)) {}

    UniqueFd m_fd;
    std::string m_temporary;
    std::filesystem::path m_destination;
    bool m_committed = false;
};

// Each call makes its own handle, headers and buffers, and the members are constant, so no call
// leaves anything behind for the next one to depend on.
class CurlGcsClient final : public GcsClient {
  public:
    CurlGcsClient(std::string base_url, std::shared_ptr<TokenSource> tokens)
        : m_base_url(std::move(base_url)), m_tokens(std::move(tokens)) {}

    Result<GcsObjectInfo> upload_object(std::string_view bucket, std::string_view object_name,
                                        std::string_view bytes,
                                        std::string_view content_type) override {
        // The body only views `bytes`, which is enough because the upload is finished when this
        // returns.
        UploadBody body{.bytes = bytes, .size = bytes.size()};
        return upload(bucket, object_name, body, content_type);
    }

    Result<GcsObjectInfo> upload_file(std::string_view bucket, std::string_view object_name,
                                      const std::filesystem::path& source,
                                      std::string_view content_type) override {
        // The file is opened first and examined through its descriptor, so the type and size
        // belong to the very file that is sent, even if the path is replaced meanwhile.
        UploadBody body{.fd = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)),
                        .path = source.string()};
        struct stat info {};
        if (!body.fd || ::fstat(body.fd.get(), &info) != 0) {
            return std::unexpected(gcs_error(io_text(error::io_error_from_errno(body.path))));
        }
        // Only for a regular file is `st_size` the length of the content, and that length is
        // announced to the server before the first byte is read.
        if (!S_ISREG(info.st_mode)) {
            return std::unexpected(gcs_error(body.path + ": not a regular file"));
        }
        body.size = static_cast<std::uint64_t>(info.st_size);
        return upload(bucket, object_name, body, content_type);
    }

    Result<std::string> download_object(std::string_view bucket, std::string_view object_name,
                                        std::uint64_t max_bytes) override {
        std::string content;
        // Tells the limit apart from other reasons for ending the transfer. `max_bytes` of zero
        // means no limit here.
        bool too_large = false;
        const curl::BodySink collect = [&](std::string_view,
                                           std::string_view chunk) -> Result<void> {
            // Checked before appending, so the string never grows past the limit: with a limit of
            // 10 and 8 bytes held, a chunk of 3 is refused and a chunk of 2 is taken.
            if (max_bytes != 0 && content.size() + chunk.size() > max_bytes) {
                too_large = true;
                return std::unexpected(error::io_error(
                    std::make_error_code(std::errc::file_too_large), std::string(object_name)));
            }
            content.append(chunk);
            return {};
        };
        const Request request{.url = object_url(bucket, object_name), .max_bytes = max_bytes};
        auto exchanged = exchange(request, collect);
        // The limit can be hit in the sink or by curl from the announced length. An error status
        // is left to `judged`, so a 404 with a long error page is reported as a 404 and not as an
        // object that is too large. Status 0 means that no status was recorded.
        if (exchanged && (too_large || exchanged->code == CURLE_FILESIZE_EXCEEDED) &&
            (exchanged->status == 0 || is_success(exchanged->status))) {
            return std::unexpected(gcs_error(object_too_large_text(max_bytes)));
        }
        auto done = judged(request, std::move(exchanged));
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        return content;
    }

    Result<void> download_to_file(std::string_view bucket, std::string_view object_name,
                                  const std::filesystem::path& destination) override;

    Result<GcsFetch> fetch_to_file(std::string_view bucket, std::string_view object_name,
                                   const std::filesystem::path& destination,
                                   const GcsFetchLimits& limits) override;

    Result<GcsObjectInfo> object_info(std::string_view bucket,
                                      std::string_view object_name) override;

    Result<std::vector<GcsObjectInfo>> list_objects(std::string_view bucket,
                                                    std::string_view prefix) override;

  private:
    static std::string io_text(const AppError& error) { return error::app_error_display(error); }

    std::string metadata_url(std::string_view bucket, std::string_view object_name) const {
        return fmt::format("{}/storage/v1/b/{}/o/{}", m_base_url, percent_encode(bucket),
                           percent_encode(object_name));
    }

    // Without `alt=media` the same URL answers with the object's metadata instead of its content.
    std::string object_url(std::string_view bucket, std::string_view object_name) const {
        return metadata_url(bucket, object_name) + "?alt=media";
    }

    Result<GcsObjectInfo> upload(std::string_view bucket, std::string_view object_name,
                                 UploadBody& body, std::string_view content_type);

    // Runs `request` with a token; the status is not judged. Fails only when no token can be
    // had or no transfer can be made.
    Result<curl::Transfer> exchange(const Request& request, const curl::BodySink& sink);

    // `exchange`, with an error answer, a transport failure, the sink's or an upload's read
    // error as `GcsConnection`.
    Result<void> perform(const Request& request, const curl::BodySink& sink) {
        return judged(request, exchange(request, sink));
    }

    // The outcome of an exchange of `request`, judged as `perform` does.
    static Result<void> judged(const Request& request, Result<curl::Transfer> exchanged);

    // Constant after construction.
    const std::string m_base_url;
    // Shared, so several clients can draw on one source.
    const std::shared_ptr<TokenSource> m_tokens;
};

// The token is asked for on each exchange and not kept, so a long listing gets whatever the source
// holds at each page. The headers are local and outlive the transfer, as curl needs.
Result<curl::Transfer> CurlGcsClient::exchange(const Request& request, const curl::BodySink& sink) {
    auto token = m_tokens->access_token();
    if (!token) {
        return std::unexpected(gcs_error("cannot get an access token: " + token.error().message));
    }
    curl::Easy handle = curl::new_easy();
    curl::HeaderList headers;
    bool headers_made = curl::append_header(headers, "Authorization: Bearer " + *token);
    if (request.upload != nullptr) {
        headers_made =
            headers_made &&
            curl::append_header(headers, fmt::format("Content-Type: {}", request.content_type));
    }
    // One check covers the handle and both headers. Going on without the authorization header
    // would send the request unauthenticated.
    if (!handle || !headers_made) {
        return std::unexpected(gcs_error("cannot create an HTTP transfer to Cloud Storage"));
    }
    set_transfer_options(handle.get(), request, headers.get());
    // Only the method and URL are logged: the token travels in a header and so stays out of the
    // log.
    log::debug(k_target, "{} {}", request.upload != nullptr ? "POST" : "GET", request.url);
    return curl::perform(handle.get(), is_success, sink);
}

// The order of the tests picks the most telling cause. A refusing sink or a failed read also makes
// curl report a failure of its own, so these come first. A status comes before the transport code
// because a server may answer 403 and close the connection while the upload is still running.
// `request.upload` must still be alive here.
Result<void> CurlGcsClient::judged(const Request& request, Result<curl::Transfer> exchanged) {
    if (!exchanged) {
        return std::unexpected(std::move(exchanged.error()));
    }
    const curl::Transfer& transfer = *exchanged;
    if (transfer.sink_error) {
        return std::unexpected(gcs_error(io_text(*transfer.sink_error)));
    }
    if (request.upload != nullptr && request.upload->read_error) {
        return std::unexpected(gcs_error(io_text(*request.upload->read_error)));
    }
    if (transfer.status != 0 && !is_success(transfer.status)) {
        return std::unexpected(gcs_error(status_error_text(transfer.status, transfer.error_body)));
    }
    if (transfer.code != CURLE_OK) {
        return std::unexpected(gcs_error(transfer.failure));
    }
    return {};
}

// The object resource of an upload answer or of a listing's item; absent when it lacks a name
// or has a malformed size. Cloud Storage writes the 64-bit size as a decimal string.
std::optional<GcsObjectInfo> read_object_info(const nlohmann::json& item) {
    // A failed parse also ends here, since a discarded value is not an object, so callers can pass
    // the parse result straight in.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
        return std::nullopt;
    }
    GcsObjectInfo info{.name = item["name"].get<std::string>()};
    // A missing size is accepted and leaves the field at its default, while a size of the wrong
    // form rejects the whole item. A negative JSON number is neither unsigned nor a string and is
    // rejected too.
    if (item.contains("size")) {
        const auto& size = item["size"];
        if (size.is_number_unsigned()) {
            info.size = size.get<std::uint64_t>();
        } else if (size.is_string()) {
            const auto& text = size.get_ref<const std::string&>();
            const char* end = text.data() + text.size();
            const auto [stop, failed] = std::from_chars(text.data(), end, info.size);
            // Both tests are needed: "" and a value too large for the field set `failed`, while
            // "12x" parses as 12 and is caught only because `stop` is short of the end. "1024"
            // passes.
            if (failed != std::errc{} || stop != end) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (item.contains("updated") && item["updated"].is_string()) {
        info.updated = item["updated"].get<std::string>();
    }
    // The checksums are optional: one that is missing or not a string leaves its field untouched
    // and does not reject the item.
    for (auto [key, target] : {std::pair{"crc32c", &info.crc32c}, {"md5Hash", &info.md5_hash}}) {
        if (item.contains(key) && item[key].is_string()) {
            *target = item[key].get<std::string>();
        }
    }
    return info;
}

// Sends the content as the whole body of a single POST, with the object's name in the query. No
// total timeout is set, so only the low-speed limit ends a stuck upload.
Result<GcsObjectInfo> CurlGcsClient::upload(std::string_view bucket, std::string_view object_name,
                                            UploadBody& body, std::string_view content_type) {
    std::string answer;
    const Request request{
        .url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}", m_base_url,
                           percent_encode(bucket), percent_encode(object_name)),
        .upload = &body,
        .content_type = content_type};
    auto done = perform(request, curl::collect_into(answer));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    auto info = read_object_info(nlohmann::json::parse(answer, nullptr, false));
    // The server has already answered with success at this point, so this error does not mean that
    // nothing was stored.
    if (!info) {
        return std::unexpected(gcs_error(
            "Cloud Storage accepted the upload but its answer is not an object resource"));
    }
    return *info;
}

// Every failure, local or remote, comes back as `GcsConnection`, and on each early return `file`
// removes its temporary while the destination stays as it was.
Result<void> CurlGcsClient::download_to_file(std::string_view bucket, std::string_view object_name,
                                             const std::filesystem::path& destination) {
    auto file = PendingFile::create(destination);
    if (!file) {
        return std::unexpected(gcs_error(io_text(file.error())));
    }
    const curl::BodySink write = [&file](std::string_view, std::string_view chunk) {
        return file->write(chunk);
    };
    auto done = perform({.url = object_url(bucket, object_name)}, write);
    if (!done) {
        return done;
    }
    if (auto committed = file->commit(); !committed) {
        return std::unexpected(gcs_error(io_text(committed.error())));
    }
    return {};
}

// Differs from `download_to_file` in how it reports. Too large and refused are results in
// `GcsFetch`, not errors, and a local file error keeps its own kind, so the caller can tell a full
// disk from a failed transfer.
Result<GcsFetch> CurlGcsClient::fetch_to_file(std::string_view bucket, std::string_view object_name,
                                              const std::filesystem::path& destination,
                                              const GcsFetchLimits& limits) {
    auto file = PendingFile::create(destination);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    GcsFetch fetch;
    // The length a server announces may be missing or wrong: count what arrives.
    const curl::BodySink write = [&](std::string_view, std::string_view chunk) -> Result<void> {
        // Counted before the test, so the chunk that crosses the limit is not written. A limit of
        // zero refuses the first byte here, unlike in `download_object`, where zero means no
        // limit.
        fetch.bytes += chunk.size();
        if (fetch.bytes > limits.max_bytes) {
            fetch.end = GcsFetch::End::too_large;
            return std::unexpected(error::io_error(std::make_error_code(std::errc::file_too_large),
                                                   destination.string()));
        }
        return file->write(chunk);
    };
    auto exchanged = exchange({.url = object_url(bucket, object_name),
                               .total_timeout = limits.total_timeout,
                               .max_bytes = limits.max_bytes},
                              write);
    if (!exchanged) {
        return std::unexpected(std::move(exchanged.error()));
    }
    curl::Transfer& transfer = *exchanged;
    // Must come before the test of `sink_error`, because the sink also sets an error when it stops
    // at the limit, and that would turn this result into a failure.
    if (fetch.end == GcsFetch::End::too_large || transfer.code == CURLE_FILESIZE_EXCEEDED) {
        // A fresh value, so the count of the bytes thrown away is not passed on.
        return GcsFetch{.end = GcsFetch::End::too_large, .status = transfer.status};
    }
    if (transfer.sink_error) {
        return std::unexpected(std::move(*transfer.sink_error));
    }
    // The body goes along unparsed, leaving the caller to read the server's reason from it.
    if (transfer.status != 0 && !is_success(transfer.status)) {
        return GcsFetch{.end = GcsFetch::End::refused,
                        .status = transfer.status,
                        .error_body = std::move(transfer.error_body)};
    }
    if (transfer.code != CURLE_OK) {
        return std::unexpected(gcs_error(std::move(transfer.failure)));
    }
    // Reached only with a good status and a complete transfer, so a body cut off halfway never
    // replaces the destination.
    if (auto committed = file->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    fetch.status = transfer.status;
    return fetch;
}

// Asks for the metadata alone, without the content, which is why it can have a total timeout.
Result<GcsObjectInfo> CurlGcsClient::object_info(std::string_view bucket,
                                                 std::string_view object_name) {
    std::string answer;
    auto done =
        perform({.url = metadata_url(bucket, object_name), .total_timeout = k_metadata_timeout},
                curl::collect_into(answer));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    auto info = read_object_info(nlohmann::json::parse(answer, nullptr, false));
    if (!info) {
        return std::unexpected(gcs_error("Cloud Storage's object metadata is not readable"));
    }
    return *info;
}

// Appends the items of one listing page to `objects`. On success: the next page's token, absent
// on the last page.
Result<std::optional<std::string>> read_listing_page(std::string_view answer,
                                                     std::string_view page_token,
                                                     std::vector<GcsObjectInfo>& objects) {
    const auto unreadable = [] {
        return std::unexpected(gcs_error("Cloud Storage's object listing is not readable"));
    };
    const auto page = nlohmann::json::parse(answer, nullptr, false);
    if (!page.is_object()) {
        return unreadable();
    }
    // An empty page has no "items" at all.
    if (page.contains("items")) {
        if (!page["items"].is_array()) {
            return unreadable();
        }
        for (const auto& item : page["items"]) {
            auto info = read_object_info(item);
            if (!info) {
                return unreadable();
            }
            // Items before an unreadable one are already in `objects` when this fails, so the
            // caller must drop the list on an error.
            objects.push_back(std::move(*info));
        }
    }
    if (!page.contains("nextPageToken")) {
        return std::nullopt;
    }
    // The same token again would never end.
    if (!page["nextPageToken"].is_string() || page["nextPageToken"] == page_token) {
        return unreadable();
    }
    return page["nextPageToken"].get<std::string>();
}

// Follows the page tokens until a page has none. It is all or nothing: a failure on any page
// discards what earlier pages gave, so a caller never takes part of a listing for the whole. The
// timeout applies to each page, not to the whole listing.
Result<std::vector<GcsObjectInfo>> CurlGcsClient::list_objects(std::string_view bucket,
                                                               std::string_view prefix) {
    const std::string first_page = fmt::format("{}/storage/v1/b/{}/o?prefix={}", m_base_url,
                                               percent_encode(bucket), percent_encode(prefix));
    std::vector<GcsObjectInfo> objects;
    std::optional<std::string> page_token;
    do {
        std::string answer;
        // The prefix is repeated with each token, since a token continues the same query.
        const std::string url =
            page_token ? first_page + "&pageToken=" + percent_encode(*page_token) : first_page;
        auto done =
            perform({.url = url, .total_timeout = k_list_page_timeout}, curl::collect_into(answer));
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        // The first page has no token and passes an empty one, so an empty "nextPageToken" in its
        // answer counts as a repeat and is refused.
        auto next = read_listing_page(answer, page_token.value_or(""), objects);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        page_token = std::move(*next);
    } while (page_token);
    return objects;
}

}  // namespace

Result<std::unique_ptr<GcsClient>> make_gcs_client_from_key_file(
    const std::filesystem::path& key_file_path) {
    auto key = load_service_account_key(key_file_path);
    if (!key) {
        return std::unexpected(gcs_error("Failed to load credentials: " + key.error()));
    }
    auto tokens = shared_token_source(*key, {std::string(k_scope_storage_read_write)});
    if (!tokens) {
        return std::unexpected(gcs_error("Failed to configure GCS client: " + tokens.error()));
    }
    auto client = make_gcs_client(*tokens);
    if (!client) {
        // Takes the bare message out of a `GcsConnection` error, because this function wraps it in
        // the same kind again and the display text is meant for a whole error. Other kinds use
        // their display text.
        const auto* gcs = client.error().get_if<error::GcsConnection>();
        return std::unexpected(
            gcs_error("Failed to configure GCS client: " +
                      (gcs != nullptr ? gcs->message : error::app_error_display(client.error()))));
    }
    return std::move(*client);
}

std::string object_too_large_text(std::uint64_t max_bytes) {
    return fmt::format("the object is larger than {} bytes", max_bytes);
}

Result<std::string> storage_base_url(std::optional<std::string_view> emulator_host) {
    if (!emulator_host || emulator_host->empty()) {
        return std::string(k_default_base_url);
    }
    std::string url(*emulator_host);
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        // Go's client library takes a bare host:port, Python's a URL; an emulator speaks plain
        // HTTP.
        url = "http://" + url;
    } else if (const auto scheme = url.substr(0, scheme_end);
               scheme != "http" && scheme != "https") {
        return std::unexpected(
            gcs_error(fmt::format("{} has the scheme \"{}\"; only http and https are supported",
                                  k_storage_emulator_variable, scheme)));
    }
    // The request paths are appended with their own leading slash, so one left here would be
    // doubled.
    while (url.ends_with('/')) {
        url.pop_back();
    }
    // The service-account token goes with every request: in the clear only to this machine.
    if (url.starts_with("http://")) {
        const std::string_view authority = std::string_view(url).substr(7);
        const std::string_view host_port = authority.substr(0, authority.find('/'));
        if (!is_loopback_host_port(host_port) && !is_loopback_host(host_port)) {
            return std::unexpected(gcs_error(fmt::format(
                "{} must name a loopback host (localhost, 127.0.0.1, [::1]) for plain HTTP, not "
                "\"{}\"",
                k_storage_emulator_variable, *emulator_host)));
        }
    }
    return url;
}

Result<std::unique_ptr<GcsClient>> make_gcs_client(std::shared_ptr<TokenSource> tokens) {
    if (!tokens) {
        return std::unexpected(error::Internal{"a Cloud Storage client needs a token source"});
    }
    // Read once, when the client is made: a later change of the variable does not affect it. The
    // name is copied into a string because getenv needs a terminated one.
    const char* emulator = std::getenv(std::string(k_storage_emulator_variable).c_str());
    // A null pointer must not reach the `string_view` constructor, so an unset variable is passed
    // on as an absent value.
    auto base_url = storage_base_url(emulator != nullptr ? std::optional<std::string_view>(emulator)
                                                         : std::nullopt);
    if (!base_url) {
        return std::unexpected(std::move(base_url.error()));
    }
    return std::make_unique<CurlGcsClient>(std::move(*base_url), std::move(tokens));
}

}  // namespace corlen::infra
