/*
 * Decides by fixed tables and string checks what a page may ask of the window and which addresses
 * may be shown or opened. A call's name is looked up first; a miss is what the refusal text is
 * for. File dialog arguments go from JSON to cleaned filters, then to tab-separated lines whose
 * separators the cleaning keeps out of the extensions. Nothing here holds mutable state, so no
 * order of calls is needed.
 */
#include "desktop/page_operations.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "desktop/app_context.hpp"

namespace corlen::desktop {
namespace {

struct OperationRow {
    std::string_view name;
    PageOperation operation;
};

constexpr std::array<OperationRow, 7> k_operations = {{
    {"window.set_title", PageOperation::set_title},
    {"dialog.message", PageOperation::message},
    {"dialog.ask", PageOperation::ask},
    {"dialog.confirm", PageOperation::confirm},
    {"dialog.open", PageOperation::open_file},
    {"dialog.save", PageOperation::save_file},
    {"shell.open", PageOperation::open_address},
}};

constexpr std::array<std::string_view, 4> k_openable_prefixes = {"http://", "https://",
                                                                 "mailto:", "tel:"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::optional<PageOperation> find_page_operation(std::string_view name) {
    // Exact and case-sensitive: "Dialog.open" finds nothing.
    const auto found = std::ranges::find(k_operations, name, &OperationRow::name);
    if (found == k_operations.end()) {
        return std::nullopt;
    }
    return found->operation;
}

std::vector<FileFilter> file_dialog_filters(const nlohmann::ordered_json& args) {
    std::vector<FileFilter> filters;
    // Arguments that are not an object take the same path as a missing key, so null yields no
    // filters instead of an exception.
    const auto list = args.is_object() ? args.find("filters") : args.end();
    if (list == args.end() || !list->is_array()) {
        return filters;
    }
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("extensions") || !entry["extensions"].is_array()) {
            continue;
        }
        FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const auto& extension : entry["extensions"]) {
            std::string text = extension.is_string() ? extension.get<std::string>() : "";
            // Drops one dot only: ".json" becomes "json", while ".tar.gz" becomes "tar.gz" and
            // fails the check below for its inner dot. A value that is not a string arrives here
            // empty and fails too.
            if (text.starts_with('.')) {
                text.erase(0, 1);
            }
            if (!text.empty() && std::ranges::all_of(text, [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) != 0;
                })) {
                filter.extensions.push_back(std::move(text));
            }
        }
        if (!filter.extensions.empty()) {
            filters.push_back(std::move(filter));
        }
    }
    return filters;
}

bool is_folder_dialog(const nlohmann::ordered_json& args) {
    const auto directory = args.is_object() ? args.find("directory") : args.end();
    return directory != args.end() && directory->is_boolean() && directory->get<bool>();
}

// A filter "Data" with json and txt becomes "Data\tjson\ttxt\n"; no filters give an empty text.
std::string file_filters_text(std::span<const FileFilter> filters) {
    std::string text;
    for (const FileFilter& filter : filters) {
        std::string name = filter.name;
        std::ranges::replace_if(name, [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                                ' ');
        text += name;
        for (const std::string& extension : filter.extensions) {
            text += '\t';
            text += extension;
        }
        text += '\n';
    }
    return text;
}

std::string refused_operation_text(std::string_view name) {
    return fmt::format("Permission denied: the page may not call {}", name);
}

// The slash after the origin matters: a bare prefix test would also accept a longer host that
// merely begins with the origin.
bool is_app_address(std::string_view address) {
    return address == k_app_origin || (address.starts_with(k_app_origin) &&
                                       address.substr(k_app_origin.size()).starts_with('/'));
}

// The size test refuses "blob:" followed by the bare origin, which `is_app_address` alone would
// accept.
bool may_navigate_to(std::string_view address) {
    constexpr std::string_view blob = "blob:";
    return is_app_address(address) || address == "about:blank" ||
           (address.starts_with(blob) && is_app_address(address.substr(blob.size())) &&
            address.size() > blob.size() + k_app_origin.size());
}

bool is_openable_address(std::string_view address) {
    const bool clean = std::ranges::none_of(address, [](char c) {
        // Unsigned, so that UTF-8 bytes above 0x7f do not turn negative and count as control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
    if (!clean) {
        return false;
    }
    for (const std::string_view prefix : k_openable_prefixes) {
        if (starts_with_ignoring_case(address, prefix) && address.size() > prefix.size()) {
            // The size test above keeps this index in range; "mailto:" alone never gets here.
            const auto next = static_cast<unsigned char>(address[prefix.size()]);
            return std::isalnum(next) != 0 || next == '_';
        }
    }
    return false;
}

}  // namespace corlen::desktop
