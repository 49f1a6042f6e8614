// A Cloud Storage client over the JSON API (libcurl): single-request media uploads, downloads to
// memory or to a file, and prefix listings.
//
// Requests go to https://storage.googleapis.com, or to the emulator that `STORAGE_EMULATOR_HOST`
// names. Every request carries an access token from the client's token source, asked for anew
// per request (the source caches it), the emulator's included.
//
// Time-outs: connecting has 10 s. Transfers of objects have no total time-out, since a large
// archive over a slow line takes as long as it takes; instead a transfer that moves less than
// 1 KiB/s on average over 60 s is abandoned. A listing page or an object's metadata has 60 s in
// all.
//
// Errors: every call fails with `GcsConnection` whose text holds, for an error answer, "Cloud
// Storage responded with status code <status>: <Google's error.message>", for a transport
// failure curl's description, and for a token failure "cannot get an access token: <reason>".
// The access token never appears in it.
//
// Thread safety: a client holds only constants and its token source (itself thread-safe); each
// call makes its own connection, so one client may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/google_auth.hpp"

namespace corlen::infra {

// The variable the Google Cloud client libraries read to reach a Cloud Storage emulator.
inline constexpr std::string_view k_storage_emulator_variable = "STORAGE_EMULATOR_HOST";

// Limits of a download whose object someone else named (an attachment of a message).
struct GcsFetchLimits {
    std::uint64_t max_bytes = 0;                 // a longer object is abandoned
    std::chrono::milliseconds total_timeout{0};  // for the whole transfer; zero: none
};

// How a limited download ended, when no error stopped it.
struct GcsFetch {
    enum class End {
        written,    // the object is at the destination
        refused,    // Cloud Storage answered with an error status: `status` and `error_body`
        too_large,  // the object is longer than the limit; nothing was written
    };
    End end = End::written;
    long status = 0;
    std::string error_body;   // cut at 64 KiB
    std::uint64_t bytes = 0;  // written
};

// The part of an object's metadata this program uses.
struct GcsObjectInfo {
    std::string name;
    std::uint64_t size = 0;  // bytes
    std::string updated;     // RFC 3339, as Cloud Storage gives it ("2025-03-07T14:05:09.123Z")
    // Checksums of the content as Cloud Storage gives them, in base64: the CRC32C's four bytes
    // most significant first (every object has one), the MD5's sixteen (composite objects have
    // none). Absent when the metadata lacks them.
    std::optional<std::string> crc32c;
    std::optional<std::string> md5_hash;
};

// "the object is larger than <max_bytes> bytes": how `GcsClient::download_object` refuses an
// object past its bound, so callers can tell that from a missing object.
[[nodiscard]] std::string object_too_large_text(std::uint64_t max_bytes);

class GcsClient {
  public:
    virtual ~GcsClient() = default;

    // `bucket` and `object_name` are sent percent-encoded, the object name as one path segment
    // ("a/b c" as "a%2Fb%20c"), so any name reaches the object of exactly that name.

    // Stores `bytes` as `object_name` in one request, replacing an object of that name. On
    // success: the stored object's metadata from Cloud Storage's answer.
    [[nodiscard]] virtual error::Result<GcsObjectInfo> upload_object(
        std::string_view bucket, std::string_view object_name, std::string_view bytes,
        std::string_view content_type) = 0;

    // As `upload_object`, streaming the content of the regular file `source`. Fails also when
    // `source` cannot be opened or read; the text then names the path.
    [[nodiscard]] virtual error::Result<GcsObjectInfo> upload_file(
        std::string_view bucket, std::string_view object_name, const std::filesystem::path& source,
        std::string_view content_type) = 0;

    // The whole content of the object, of at most `max_bytes` (zero: no limit). A missing
    // object is an error answer (404); a longer one fails with `GcsConnection`
    // `object_too_large_text(max_bytes)`, announced or as it arrives, without being kept.
    [[nodiscard]] virtual error::Result<std::string> download_object(std::string_view bucket,
                                                                     std::string_view object_name,
                                                                     std::uint64_t max_bytes) = 0;

    // Streams the object's content into a new temporary file beside `destination` (mode 0600:
    // backups hold patient data), flushes it and renames it over `destination`. On failure,
    // broken-off transfers included, `destination` is unchanged and the temporary file removed.
    // The directory must exist.
    [[nodiscard]] virtual error::Result<void> download_to_file(
        std::string_view bucket, std::string_view object_name,
        const std::filesystem::path& destination) = 0;

    // As `download_to_file`, within `limits` (the low-speed rule still applies). An error answer
    // and an object longer than `max_bytes` (announced, or as it arrives) are outcomes rather
    // than failures, with `destination` unchanged. Fails with `GcsConnection` when no token can
    // be had or the transfer fails or runs out of time, with `Io` when the file cannot be written.
    [[nodiscard]] virtual error::Result<GcsFetch> fetch_to_file(
        std::string_view bucket, std::string_view object_name,
        const std::filesystem::path& destination, const GcsFetchLimits& limits) = 0;

    // The object's metadata (no content). A missing object is an error answer (404).
    [[nodiscard]] virtual error::Result<GcsObjectInfo> object_info(
        std::string_view bucket, std::string_view object_name) = 0;

    // Every object whose name begins with `prefix` (all of them for an empty prefix), in Cloud
    // Storage's order (by name), following the listing's pages to the end.
    [[nodiscard]] virtual error::Result<std::vector<GcsObjectInfo>> list_objects(
        std::string_view bucket, std::string_view prefix) = 0;
};

// The base URL for `emulator_host`, the value of `STORAGE_EMULATOR_HOST` (absent when unset):
// "https://storage.googleapis.com" when absent or empty; a value with an "http://" or
// "https://" scheme as given, without trailing slashes; any other value ("localhost:9023") as
// a host and port reached over plain HTTP ("http://localhost:9023"). Fails with `GcsConnection`
// for a value with another scheme, or plain HTTP to a host that is not a loopback host (the
// token would cross the network in the clear).
[[nodiscard]] error::Result<std::string> storage_base_url(
    std::optional<std::string_view> emulator_host);

// A client for the base URL the environment selects, asking `tokens` for its access tokens.
// Fails as `storage_base_url` does. Contacts nothing yet.
[[nodiscard]] error::Result<std::unique_ptr<GcsClient>> make_gcs_client(
    std::shared_ptr<TokenSource> tokens);

// A client authorised by the service-account key file at `key_file_path` for reading and writing
// objects. Fails with `GcsConnection`: "Failed to load credentials: <reason>" when the file is
// missing, unreadable or not a key, "Failed to configure GCS client: <reason>" when no client
// can be made from it. Contacts nothing yet.
[[nodiscard]] error::Result<std::unique_ptr<GcsClient>> make_gcs_client_from_key_file(
    const std::filesystem::path& key_file_path);

}  // namespace corlen::infra
