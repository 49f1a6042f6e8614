// The operations of the window that the page may call besides the commands, the addresses the
// window may show, and the check of addresses the link opener hands to the system.
//
// Pure functions over constant tables; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corlen::desktop {

// The operations built for the interface. Every other name, including those that would move,
// resize, hide or close the window or run a program, is refused.
enum class PageOperation {
    set_title,     // "window.set_title" {title}
    message,       // "dialog.message" {message, title?}
    ask,           // "dialog.ask" {message, title?}: true for Yes
    confirm,       // "dialog.confirm" {message, title?}: true for OK
    open_file,     // "dialog.open" {title?, filters?, directory?}: the chosen path or null
    save_file,     // "dialog.save" {title?, filters?}: the chosen path or null
    open_address,  // "shell.open" {url}: opened with the system's default handler
};

[[nodiscard]] std::optional<PageOperation> find_page_operation(std::string_view name);

// One choice of a file dialog's filter list: files whose name ends in "." and one of
// `extensions` (letter case aside).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // letters and digits only, without the dot
    bool operator==(const FileFilter&) const = default;
};

// The "filters" of a file dialog's arguments, [{name, extensions: ["json"]}]: a leading "." of an
// extension is dropped; an extension that is empty or holds anything but letters and digits, and
// an entry that is not of this shape or keeps no extension, are left out.
[[nodiscard]] std::vector<FileFilter> file_dialog_filters(const nlohmann::ordered_json& args);

// True when a "dialog.open" asks for a folder rather than a file: "directory" is true.
[[nodiscard]] bool is_folder_dialog(const nlohmann::ordered_json& args);

// `filters` as the window module takes them: one line per filter, its name then each extension,
// tab-separated; tabs and line breaks in a name become spaces.
[[nodiscard]] std::string file_filters_text(std::span<const FileFilter> filters);

// The refusal of an operation that is not granted: "Permission denied: the page may not call
// <name>".
[[nodiscard]] std::string refused_operation_text(std::string_view name);

// True for an address of the application's own pages: "app://localhost" and below it.
[[nodiscard]] bool is_app_address(std::string_view address);

// True for an address the window may show: the application's own, "about:blank", and the page's
// own blob addresses. Everything else is refused, so the window never shows another site.
[[nodiscard]] bool may_navigate_to(std::string_view address);

// True for an address the system may open: "http://" or "https://", "mailto:" or "tel:" (the
// scheme in any letter case) followed by a letter, digit or underscore. Control characters and
// blanks anywhere refuse it.
[[nodiscard]] bool is_openable_address(std::string_view address);

}  // namespace corlen::desktop
