// Building a document-database client from the configuration, and its access tokens: the
// service-account token source of infra/google_auth with the datastore scope.
//
// Thread safety: no shared state of its own; the token sources are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "error/error.hpp"
#include "firestore/client.hpp"
#include "infra/google_auth.hpp"

namespace corlen::firestore {

// A token source of the datastore scope for the service-account key file at `key_file`. The
// file is read at each call (a replaced key takes effect at once), while tokens are shared with
// every other source of the same key and scope, so each is fetched once and renewed shortly
// before it expires. Fails with `FirestoreAuth`: "Failed to load credentials: {}" when the file
// is missing, unreadable or not a key, "Failed to create token source: {}" when its key is
// unusable.
[[nodiscard]] error::Result<std::shared_ptr<infra::TokenSource>> create_token_source(
    const std::filesystem::path& key_file);

// One access token (the bare text, no "Bearer"). Fails with `FirestoreAuth` "Failed to get
// token: {}" with the token endpoint's or the connection's reason.
[[nodiscard]] error::Result<std::string> fetch_access_token(infra::TokenSource& tokens);

// `fetch_access_token` on the client's token source.
[[nodiscard]] error::Result<std::string> bearer_token(const FirestoreClient& client);

// Calls `request(token, path)` with a token of the client and the checked `path`, or gives the
// failure of either (the path's first).
template <class Request>
auto with_token(const FirestoreClient& client, error::Result<DocumentPath> path, Request request)
    -> decltype(request(std::string(), *path)) {
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    auto token = bearer_token(client);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    return request(*token, *path);
}

// A client for the key file `config` names, sending to `documents_root_from_environment`.
// Fails with `FirestoreAuth` "GCS credentials path not configured. Set it in Settings." when
// `gcs_credentials_path` is absent or empty, as `create_token_source` does, or as
// `documents_root` does. Contacts nothing yet.
[[nodiscard]] error::Result<FirestoreClient> make_firestore_client(
    const config::CorlenConfig& config, RequestTimeouts timeouts = {});

// `make_firestore_client` with the configuration loaded now; its load failure is returned
// unchanged.
[[nodiscard]] error::Result<FirestoreClient> firestore_client(RequestTimeouts timeouts = {});

}  // namespace corlen::firestore
