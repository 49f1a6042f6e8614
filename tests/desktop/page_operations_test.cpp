// Which window operations the page may call, and which addresses the link opener hands on.
#include "desktop/page_operations.hpp"

#include <gtest/gtest.h>

namespace corlen::desktop {
namespace {

TEST(PageOperations, OnlyTheBuiltOperationsAreGranted) {
    for (const std::string_view name :
         {"window.set_title", "dialog.message", "dialog.ask", "dialog.confirm", "dialog.open",
          "dialog.save", "shell.open"}) {
        EXPECT_TRUE(find_page_operation(name).has_value()) << name;
    }
    // Moving, resizing, hiding or closing the window and running programs are never granted.
    for (const std::string_view name :
         {"window.set_size", "window.set_position", "window.hide", "window.close", "window.destroy",
          "window.set_fullscreen", "shell.execute", "shell.spawn", "tray.new", "menu.new",
          "Window.set_title", "window.set_title ", ""}) {
        // The last three names differ from a granted one only by a capital letter or a trailing
        // space, or are empty: the look-up neither folds case nor trims.
        EXPECT_FALSE(find_page_operation(name).has_value()) << name;
    }
    EXPECT_EQ(refused_operation_text("shell.execute"),
              "Permission denied: the page may not call shell.execute");
}

TEST(PageOperations, OnlyTheApplicationsOwnPagesAreShownAndAnswered) {
    struct Case {
        std::string_view address;
        bool own;
        bool shown;
    };
    const Case cases[] = {
        {"app://localhost/", true, true},
        {"app://localhost/logs?x=1", true, true},
        {"app://localhost", true, true},
        {"app://localhost.example.org/", false, false},
        {"app://localhost:8080/", false, false},
        {"app://other/", false, false},
        {"APP://localhost/", false, false},
        {"http://localhost/", false, false},
        {"https://example.org/", false, false},
        {"about:blank", false, true},
        {"about:srcdoc", false, false},
        {"blob:app://localhost/5d1e", false, true},
        {"blob:https://example.org/5d1e", false, false},
        {"data:text/html,<script>1</script>", false, false},
        {"file:///etc/passwd", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_app_address(c.address), c.own) << c.address;
        EXPECT_EQ(may_navigate_to(c.address), c.shown) << c.address;
    }
}

TEST(PageOperations, OpenableAddresses) {
    struct Case {
        std::string_view address;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.org/a", true},
        {"http://x", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:someone@example.org", true},
        {"tel:+123", false},  // a '+' is not a letter, digit or underscore
        {"tel:0123", true},
        {"https://_x", true},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"app://localhost/", false},
        {"ftp://example.org", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n", false},
        {"mailto:", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_openable_address(c.address), c.openable) << c.address;
    }
}

}  // namespace
TEST(PageOperations, FileDialogFiltersKeepOnlyPlainExtensions) {
    // The arguments are parsed from text, so the cases can hold wrong types as the page might send
    // them.
    const auto filters = [](std::string_view args) {
        return file_dialog_filters(nlohmann::ordered_json::parse(args));
    };
    EXPECT_EQ(filters(R"({"title": "Key"})"), std::vector<FileFilter>{});
    // Filters that are missing or not a list give no filters at all, not an error.
    EXPECT_EQ(filters(R"({"filters": "json"})"), std::vector<FileFilter>{});
    // ".JSON" loses its dot and keeps its case. "*" is dropped, which leaves "Any" without
    // extensions, so the whole filter goes. "Odd" keeps only "bak", and the entry without a name
    // and the bare string are skipped.
    EXPECT_EQ(filters(R"({"filters": [{"name": "JSON", "extensions": ["json", ".JSON"]},
                                      {"name": "Any", "extensions": ["*"]},
                                      {"name": "Odd", "extensions": ["j[s]", "", 5, "x y", "bak"]},
                                      {"extensions": ["txt"]}, "json"]})"),
              (std::vector<FileFilter>{{"JSON", {"json", "JSON"}}, {"Odd", {"bak"}}}));
    // The window module's form: a name cannot break its line or add an extension.
    EXPECT_EQ(file_filters_text(std::vector<FileFilter>{{"Key\tfile\nx", {"json", "JSON"}},
                                                        {"Backup", {"zip"}}}),
              "Key file x\tjson\tJSON\nBackup\tzip\n");
    // Each filter makes one line, its name and extensions parted by tabs, so no filters means
    // empty text and not a lone line break.
    EXPECT_EQ(file_filters_text({}), "");
}

TEST(PageOperations, OnlyATrueDirectoryAsksForAFolder) {
    // Only the JSON value true counts: the string "true" does not, nor does a missing key.
    // Arguments that are a list and not an object give false as well.
    for (const auto& [args, folder] : std::vector<std::pair<std::string_view, bool>>{
             {R"({"title": "Data", "directory": true})", true},
             {R"({"directory": false})", false},
             {R"({"directory": "true"})", false},
             {R"({"title": "Key"})", false},
             {R"([true])", false}}) {
        EXPECT_EQ(is_folder_dialog(nlohmann::ordered_json::parse(args)), folder) << args;
    }
}

}  // namespace corlen::desktop
