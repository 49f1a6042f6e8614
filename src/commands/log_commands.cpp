#include "commands/log_commands.hpp"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "logs/log_files.hpp"
#include "services/logs.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";
constexpr std::uint64_t k_default_container_lines = 200;
constexpr std::uint32_t k_default_daemon_lines = 100;

const auto to_json_of = [](const auto& row) { return logs::to_json(row); };

}  // namespace

Answer get_log_sources(const Arguments& /*args*/) {
    const auto sources = logs::known_log_sources();
    return encode(infra::json_array(sources, to_json_of));
}

Answer list_log_files(const Arguments& args) {
    CORLEN_DECODE(path, args.optional_text("path"));
    if (!*path) {
        const auto files = logs::list_known_log_files();
        return encode(infra::json_array(files, to_json_of));
    }
    auto files = logs::list_log_dir(**path);
    if (!files) {
        return fail(files.error(), ErrorText::display);
    }
    return encode(infra::json_array(*files, to_json_of));
}

Answer read_log_file(const Arguments& args) {
    CORLEN_DECODE(path, args.text("path"));
    CORLEN_DECODE(tail, args.optional_u64("tail"));
    CORLEN_DECODE(offset, args.optional_u64("offset"));
    CORLEN_DECODE(limit, args.optional_u64("limit"));
    auto page = logs::read_log_page(*path, *tail, *offset, *limit);
    if (!page) {
        return fail(page.error(), ErrorText::display);
    }
    return encode(logs::to_json(*page));
}

Answer get_container_logs(const Arguments& args) {
    CORLEN_DECODE(name, args.text("containerName"));
    CORLEN_DECODE(tail, args.optional_u64("tail"));
    CORLEN_DECODE(since, args.optional_i64("since"));
    CORLEN_DECODE(until, args.optional_i64("until"));
    std::optional<std::uint64_t> lines = tail->value_or(k_default_container_lines);
    if (lines == 0U) {
        lines.reset();
    }
    auto text = services::fetch_service_logs(*name, lines, *since, *until);
    if (!text) {
        return fail(text.error(), ErrorText::display);
    }
    return encode(Json(std::move(*text)));
}

Answer read_daemon_log(const Arguments& args) {
    CORLEN_DECODE(lines, args.optional_u32("lines"));
    const std::size_t wanted = lines->value_or(k_default_daemon_lines);
    const std::filesystem::path path = config::daemon_log_path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return encode(Json("No daemon log found. Start the daemon service to generate logs."));
    }
    auto text = infra::read_text_file(path);
    if (!text) {
        return std::unexpected(error::reason_text(text.error()));
    }
    return encode(Json(infra::last_lines(*text, wanted)));
}

Answer log_error(const Arguments& args) {
    CORLEN_DECODE(command, args.text("command"));
    CORLEN_DECODE(message, args.text("message"));
    CORLEN_DECODE(timestamp, args.optional_u64("timestamp"));
    std::vector<log::Field> fields{{"command", infra::escape_control_characters(*command)}};
    if (*timestamp) {
        fields.push_back({"timestamp", std::to_string(**timestamp)});
    }
    log::write(log::Level::error, k_target,
               "Frontend error: " + infra::escape_control_characters(*message), fields);
    return encode_unit();
}

}  // namespace corlen::commands
