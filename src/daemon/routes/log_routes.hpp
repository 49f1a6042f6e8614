// The host log-file routes: the log sources, the log files of one directory or of every source,
// and one page of one file. Paths from the query go to the logs module, whose check (resolved,
// inside the allowed roots, no denied name, no NUL) refuses them before anything is read.
// Handlers keep no state; safe from any thread.
#pragma once

#include <vector>

#include "daemon/http/message.hpp"
#include "daemon/http/request_input.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

// The query fields of GET "/api/logs/files" and GET "/api/logs/file".
[[nodiscard]] std::vector<QueryField> log_files_query();
[[nodiscard]] std::vector<QueryField> log_file_query();

// GET "/api/logs/sources": the array of `LogSource`.
[[nodiscard]] http::Response route_log_sources(const RouteInput& input);

// GET "/api/logs/files" with "path" (an empty one included): the files of that directory;
// without it, the files of every source, merged newest first (never an error).
[[nodiscard]] http::Response route_log_files(const RouteInput& input);

// GET "/api/logs/file" with "path" (required), "tail", "offset" and "limit": a `LogFileContent`.
[[nodiscard]] http::Response route_log_file(const RouteInput& input);

}  // namespace corlen::daemon
