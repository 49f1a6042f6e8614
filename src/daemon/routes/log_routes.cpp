/*
 * Hands the query's values to the logs module and turns what comes back into JSON. The two field
 * lists declare the names and kinds that the handlers later read with `query_value`, so a field is
 * to be changed in both places together.
 */
#include "daemon/routes/log_routes.hpp"

#include "daemon/http/answers.hpp"
#include "infra/json.hpp"
#include "logs/log_files.hpp"

namespace corlen::daemon {
namespace {

nlohmann::ordered_json files_json(const std::vector<logs::LogFileInfo>& files) {
    return infra::json_array(files, [](const auto& file) { return logs::to_json(file); });
}

}  // namespace

std::vector<QueryField> log_files_query() {
    return {{"path", QueryKind::text}};
}

std::vector<QueryField> log_file_query() {
    using enum QueryKind;
    return {{"path", text, true},
            {"tail", unsigned_integer},
            {"offset", unsigned_integer},
            {"limit", unsigned_integer}};
}

http::Response route_log_sources(const RouteInput&) {
    return json_answer(infra::json_array(logs::known_log_sources(),
                                         [](const auto& source) { return logs::to_json(source); }));
}

http::Response route_log_files(const RouteInput& input) {
    // The test is on the optional, not on the text: "?path=" holds an empty text and takes this
    // branch, while a query without "path" goes on to the merged list.
    if (const auto path = query_value<std::string>(input.query, "path")) {
        return result_answer(logs::list_log_dir(*path), files_json);
    }
    return json_answer(files_json(logs::list_known_log_files()));
}

http::Response route_log_file(const RouteInput& input) {
    // Numbers left out are passed as empty optionals, so the logs module can tell "tail=0" from no
    // "tail".
    const auto page =
        logs::read_log_page(query_value<std::string>(input.query, "path").value_or(""),
                            query_value<std::uint64_t>(input.query, "tail"),
                            query_value<std::uint64_t>(input.query, "offset"),
                            query_value<std::uint64_t>(input.query, "limit"));
    return result_answer(page, [](const auto& content) { return logs::to_json(content); });
}

}  // namespace corlen::daemon
