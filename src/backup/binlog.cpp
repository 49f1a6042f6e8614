#include "backup/binlog.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "backup/run.hpp"
#include "backup/run_lock.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/rules.hpp"
#include "config/state_files.hpp"
#include "infra/files.hpp"
#include "infra/gzip_writer.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view k_target = "tavo_corlen::backup::binlog";
constexpr std::string_view k_fetch_dir_prefix = "tavo-binlog-";
// One log can be 1 GiB over a slow share: generous, but never for ever.
constexpr auto k_fetch_timeout = 2h;
// mysqlbinlog writes the log to a file; what it prints is only diagnostics.
constexpr std::size_t k_max_tool_output = 64 * 1024;

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<BinlogFile> pending_binlogs(const std::vector<BinlogFile>& logs,
                                        std::string_view current_file,
                                        const std::optional<std::string>& last_shipped) {
    return last_shipped ? filter_binlogs_after_last_shipped(logs, current_file, *last_shipped)
                        : filter_closed_binlogs(logs, current_file);
}

// A missing key and null are both absent; any other type makes the state unusable.
bool read_optional_text(const Json& json, const char* key, std::optional<std::string>& out) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return true;
    }
    if (!found->is_string()) {
        return false;
    }
    out = found->get<std::string>();
    return true;
}

std::optional<LanBinlogState> parse_binlog_state(std::string_view text) {
    auto parsed = infra::parse_json_strict(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const Json& json = *parsed;
    LanBinlogState state;
    std::optional<std::string> shipped_at;
    if (!read_optional_text(json, "last_shipped_file", state.last_shipped_file) ||
        !read_optional_text(json, "last_shipped_at", shipped_at) ||
        !read_optional_text(json, "last_error", state.last_error)) {
        return std::nullopt;
    }
    if (shipped_at) {
        auto time = config::parse_timestamp(*shipped_at);
        if (!time) {
            return std::nullopt;
        }
        state.last_shipped_at = *time;
    }
    const auto total = json.find("total_shipped");
    if (total == json.end() || !total->is_number_unsigned()) {
        return std::nullopt;
    }
    state.total_shipped = total->get<std::uint64_t>();
    return state;
}

Json time_or_null(const std::optional<config::UtcTime>& value) {
    return value ? Json(config::format_timestamp(*value)) : Json(nullptr);
}

// Fetches the log `name` into `dir`. With --raw, mysqlbinlog takes --result-file as a prefix of
// the file names it writes, so the log lands in `dir`/`name`; standard output stays empty.
error::Result<std::filesystem::path> fetch_binlog(const config::CorlenConfig& config,
                                                  const std::string& name,
                                                  const std::filesystem::path& dir) {
    infra::Command command{.argv = {"mysqlbinlog", "--read-from-remote-server",
                                    fmt::format("--host={}", config.mysql_host),
                                    fmt::format("--port={}", config.mysql_port),
                                    fmt::format("--user={}", config.mysql_user), "--raw",
                                    fmt::format("--result-file={}/", dir.string()), "--", name},
                           .max_output_bytes = k_max_tool_output};
    set_mysql_pwd_env(command, config.mysql_password);
    auto ran = run_mysql_tool(command, "Failed to run mysqlbinlog",
                              fmt::format("mysqlbinlog failed for {}", name), k_fetch_timeout);
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    const auto file = dir / name;
    std::error_code failed;
    // A binary log holds at least its magic number, so an empty file is a failed fetch too.
    if (std::filesystem::file_size(file, failed) == 0 || failed) {
        return std::unexpected(error::MySqlConnection{
            fmt::format("mysqlbinlog exited successfully but wrote no data for {}", name)});
    }
    return file;
}

// Stores one log on the share as `destination`/{name}.gz. On success: the compressed size; else
// the message for the run's errors.
std::expected<std::uint64_t, std::string> ship_binlog(const config::CorlenConfig& config,
                                                      const std::string& name,
                                                      const infra::Directory& destination) {
    // The name comes from the server and becomes a file name here and on the share.
    if (!infra::is_plain_file_name(name)) {
        return std::unexpected(
            fmt::format("Failed to read {}: the server's log name is not a plain file name", name));
    }
    auto dir = infra::TempDirectory::create(k_fetch_dir_prefix);
    if (!dir) {
        return std::unexpected(fmt::format("Failed to read {}: {}", name, dir.error()));
    }
    auto fetched = fetch_binlog(config, name, dir->path());
    if (!fetched) {
        return std::unexpected(fmt::format("Failed to read {}: {}", name, fetched.error()));
    }
    // Compressed as it is written (a 1 GiB log never sits in memory) into a fresh file of the
    // share's folder held open, which takes the log's name whole: others can write to the share.
    auto size = infra::gzip_file(*fetched, destination, name + ".gz", infra::FileAccess::private_);
    if (!size) {
        return std::unexpected(
            fmt::format("Failed to write {}: {}", name, error::reason_text(size.error())));
    }
    return *size;
}

error::Result<void> check_shipping_config(const config::CorlenConfig& config) {
    const auto refuse = [](std::string text) -> error::Result<void> {
        return std::unexpected(error::InvalidConfig{std::move(text)});
    };
    if (auto checked = config::require_hospital_code(config.hospital_code); !checked) {
        return checked;
    }
    if (!config.lan.enabled || config.lan.path.empty()) {
        return refuse("LAN backup is not enabled or path is not configured.");
    }
    if (!config.lan.binlog_enabled) {
        return refuse("LAN binlog shipping is not enabled in configuration.");
    }
    return {};
}

// The logs to ship after `last_shipped`. The pool is dropped on return, so no idle connection
// is held through the long transfers.
error::Result<std::vector<BinlogFile>> find_pending(
    const config::CorlenConfig& config, const std::optional<std::string>& last_shipped) {
    const auto pool = create_mysql_pool(config);
    auto current = master_status(*pool);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto logs = binary_logs(*pool);
    if (!logs) {
        return std::unexpected(std::move(logs.error()));
    }
    return pending_binlogs(*logs, current->file, last_shipped);
}

// Ships `pending` in order into the share, counting into `result` and `state`.
error::Result<void> ship_pending(const config::CorlenConfig& config,
                                 const std::vector<BinlogFile>& pending, LanBinlogState& state,
                                 BinlogShipResult& result) {
    const auto made = infra::make_real_directories(
        config.lan.path, std::filesystem::path(config.hospital_code) / "binlogs");
    if (!made) {
        return std::unexpected(made.error());
    }
    const infra::Directory& destination = *made;
    // The marker never passes a failed log: everything after it is offered again next run.
    bool failed_before = false;
    for (const BinlogFile& log : pending) {
        auto shipped = ship_binlog(config, log.name, destination);
        if (!shipped) {
            infra::log::warn(k_target, "LAN binlog ship: {}", shipped.error());
            result.errors.push_back(std::move(shipped.error()));
            failed_before = true;
            continue;
        }
        ++result.files_shipped;
        result.bytes_shipped += *shipped;
        ++state.total_shipped;
        if (!failed_before) {
            state.last_shipped_file = log.name;
            state.last_shipped_at = config::now_utc();
        }
        infra::log::info(k_target, "LAN binlog shipped: {} ({} bytes compressed)", log.name,
                         *shipped);
    }
    state.last_error =
        result.errors.empty() ? std::nullopt : std::optional<std::string>(result.errors.back());
    return {};
}

void save_binlog_state(const LanBinlogState& state) {
    const auto path = binlog_state_path();
    std::error_code failed;
    std::filesystem::create_directories(path.parent_path(), failed);
    error::Result<void> saved;
    if (failed) {
        saved = std::unexpected(error::io_error(failed, path.parent_path().string()));
    } else if (auto text = binlog_state_json(state); !text) {
        saved = std::unexpected(std::move(text.error()));
    } else {
        saved = infra::write_file_atomic(path, *text);
    }
    if (!saved) {
        infra::log::warn(k_target, "Failed to save LAN binlog state: {}", saved.error());
    }
}

std::uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace

Json to_json(const BinlogShipResult& result) {
    Json json;
    json["files_shipped"] = result.files_shipped;
    json["bytes_shipped"] = result.bytes_shipped;
    json["duration_seconds"] = result.duration_seconds;
    json["errors"] = result.errors;
    return json;
}

Json to_json(const BinlogStatus& status) {
    Json json;
    json["lan_enabled"] = status.lan_enabled;
    json["lan_last_shipped_file"] = infra::json_or_null(status.lan_last_shipped_file);
    json["lan_last_shipped_at"] = time_or_null(status.lan_last_shipped_at);
    json["lan_total_shipped"] = status.lan_total_shipped;
    json["lan_last_error"] = infra::json_or_null(status.lan_last_error);
    json["current_master_file"] = infra::json_or_null(status.current_master_file);
    json["current_master_position"] =
        status.current_master_position ? Json(*status.current_master_position) : Json(nullptr);
    json["files_pending"] = status.files_pending;
    return json;
}

std::filesystem::path binlog_state_path() {
    return config::config_dir() / config::k_binlog_state_file;
}

error::Result<std::string> binlog_state_json(const LanBinlogState& state) {
    Json json;
    json["last_shipped_file"] = infra::json_or_null(state.last_shipped_file);
    json["last_shipped_at"] = time_or_null(state.last_shipped_at);
    json["total_shipped"] = state.total_shipped;
    json["last_error"] = infra::json_or_null(state.last_error);
    try {
        return json.dump(2);
    } catch (const Json::exception& failure) {
        return std::unexpected(error::Json{failure.what()});
    }
}

LanBinlogState load_binlog_state() {
    auto text = infra::read_state_file(binlog_state_path());
    if (!text) {
        return {};
    }
    return parse_binlog_state(*text).value_or(LanBinlogState{});
}

error::Result<MasterStatus> master_status(infra::MySqlPool& pool) {
    auto result = pool.query("SHOW MASTER STATUS");
    if (!result) {
        return std::unexpected(mysql_error(result.error()));
    }
    if (result->rows.empty()) {
        return std::unexpected(error::MySqlConnection{
            "SHOW MASTER STATUS returned no rows. Is binary logging enabled?"});
    }
    const auto& row = result->rows.front();
    const std::string* file = column_value(*result, row, "File");
    if (file == nullptr) {
        return std::unexpected(error::MySqlConnection{"Missing 'File' in SHOW MASTER STATUS"});
    }
    const std::string* position_text = column_value(*result, row, "Position");
    const auto position = position_text != nullptr ? parse_unsigned(*position_text) : std::nullopt;
    if (!position) {
        return std::unexpected(error::MySqlConnection{"Missing 'Position' in SHOW MASTER STATUS"});
    }
    return MasterStatus{*file, *position};
}

error::Result<std::vector<BinlogFile>> binary_logs(infra::MySqlPool& pool) {
    auto result = pool.query("SHOW BINARY LOGS");
    if (!result) {
        return std::unexpected(mysql_error(result.error()));
    }
    std::vector<BinlogFile> logs;
    for (const auto& row : result->rows) {
        const std::string* name = column_value(*result, row, "Log_name");
        const std::string* size = column_value(*result, row, "File_size");
        logs.push_back(BinlogFile{name != nullptr ? *name : "",
                                  size != nullptr ? parse_unsigned(*size).value_or(0) : 0});
    }
    return logs;
}

std::vector<BinlogFile> filter_closed_binlogs(const std::vector<BinlogFile>& logs,
                                              std::string_view current_file) {
    std::vector<BinlogFile> pending;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(pending),
                 [&](const BinlogFile& log) { return log.name != current_file; });
    return pending;
}

std::vector<BinlogFile> filter_binlogs_after_last_shipped(const std::vector<BinlogFile>& logs,
                                                          std::string_view current_file,
                                                          std::string_view last_shipped) {
    std::vector<BinlogFile> pending;
    // string_view compares as unsigned bytes, a prefix before the longer name.
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(pending), [&](const BinlogFile& log) {
        return log.name != current_file && std::string_view(log.name) > last_shipped;
    });
    return pending;
}

error::Result<BinlogShipResult> ship_binlogs_to_lan() {
    auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    const config::CorlenConfig& config = *loaded;
    if (auto checked = check_shipping_config(config); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Two runs at once would ship the same logs and each rewrite the shipping state.
    auto lock = RunLock::acquire("binlog-ship.lock",
                                 "LAN binlog shipping is already running. Try again later.");
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    infra::TempDirectory::remove_abandoned(k_fetch_dir_prefix);
    const auto started = std::chrono::steady_clock::now();
    LanBinlogState state = load_binlog_state();
    auto pending = find_pending(config, state.last_shipped_file);
    if (!pending) {
        return std::unexpected(std::move(pending.error()));
    }
    BinlogShipResult result;
    // With nothing to ship the state file stays as it is, its last error too.
    if (!pending->empty()) {
        if (auto shipped = ship_pending(config, *pending, state, result); !shipped) {
            return std::unexpected(std::move(shipped.error()));
        }
        save_binlog_state(state);
    }
    result.duration_seconds = seconds_since(started);
    return result;
}

error::Result<BinlogStatus> binlog_status() {
    auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    const config::CorlenConfig& config = *loaded;
    const LanBinlogState state = load_binlog_state();
    BinlogStatus status{.lan_enabled = config.lan.enabled && config.lan.binlog_enabled,
                        .lan_last_shipped_file = state.last_shipped_file,
                        .lan_last_shipped_at = state.last_shipped_at,
                        .lan_total_shipped = state.total_shipped,
                        .lan_last_error = state.last_error};
    if (!status.lan_enabled) {
        return status;
    }
    const auto pool = create_mysql_pool(config);
    const auto current = master_status(*pool);
    // Without the current log nothing counts as pending, so the list is not worth asking for.
    if (!current) {
        return status;
    }
    status.current_master_file = current->file;
    status.current_master_position = current->position;
    if (const auto logs = binary_logs(*pool)) {
        status.files_pending = static_cast<std::uint32_t>(
            pending_binlogs(*logs, current->file, state.last_shipped_file).size());
    }
    return status;
}

}  // namespace corlen::backup
