#include "config/config_keys.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace corlen::config {
namespace {

// The keys a table of the configuration may hold, and which of them are tables read in turn.
struct Schema {
    std::span<const std::string_view> keys;
    std::span<const std::pair<std::string_view, const Schema*>> tables;
};

constexpr Schema k_schedule{k_schedule_keys, {}};

constexpr std::array<std::pair<std::string_view, const Schema*>, 1> k_daemon_tables = {
    {{"backup_schedule", &k_schedule}}};
constexpr Schema k_daemon{k_daemon_keys, k_daemon_tables};

constexpr Schema k_lan{k_lan_keys, {}};

constexpr std::array<std::pair<std::string_view, const Schema*>, 2> k_top_tables = {
    {{"daemon", &k_daemon}, {"lan", &k_lan}}};
constexpr Schema k_top{k_config_keys, k_top_tables};

// A name longer than this is shown cut: the warning names keys, it does not repeat the file.
constexpr std::size_t k_shown_name_bytes = 64;

std::string shown_key(std::string_view key) {
    const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    std::string shown(key.substr(0, k_shown_name_bytes));
    if (!bare) {
        shown =
            nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return key.size() > k_shown_name_bytes ? shown + "…" : shown;
}

struct Found {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string name;
};

void collect(const toml::table& table, const Schema& schema, const std::string& prefix,
             std::vector<Found>& found) {
    for (const auto& [key, node] : table) {
        const std::string_view name = key.str();
        const std::string dotted = prefix + shown_key(name);
        if (std::ranges::find(schema.keys, name) == schema.keys.end()) {
            const std::string shown = node.is_table()             ? "[" + dotted + "]"
                                      : node.is_array_of_tables() ? "[[" + dotted + "]]"
                                                                  : dotted;
            found.push_back({key.source().begin.line, key.source().begin.column, shown});
            continue;
        }
        const auto below =
            std::ranges::find(schema.tables, name, [](const auto& entry) { return entry.first; });
        if (below != schema.tables.end() && node.is_table()) {
            collect(*node.as_table(), *below->second, dotted + ".", found);
        }
    }
}

}  // namespace

std::vector<std::string> unknown_keys(const toml::table& document) {
    std::vector<Found> found;
    collect(document, k_top, "", found);
    std::ranges::sort(found, {}, [](const Found& f) { return std::tie(f.line, f.column); });
    std::vector<std::string> names;
    for (Found& f : found) {
        names.push_back(std::move(f.name));
    }
    return names;
}

}  // namespace corlen::config
