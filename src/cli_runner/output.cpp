#include "cli_runner/output.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "infra/text.hpp"
#include "platform/privileged.hpp"

namespace corlen::cli_runner {
namespace {

bool set_and_not_zero(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "0") != 0;
}

std::string_view colour_code(Colour colour) {
    switch (colour) {
        case Colour::green:
            return "32";
        case Colour::cyan:
            return "36";
        case Colour::yellow:
            return "33";
        case Colour::red:
            return "31";
        case Colour::white:
            return "37";
        case Colour::none:
            break;
    }
    return "";
}

}  // namespace

std::string terminal_text(std::string_view text) {
    return infra::escape_control_characters(text);
}

bool colour_enabled() {
    if (set_and_not_zero("CLICOLOR_FORCE")) {
        return true;
    }
    if (std::getenv("NO_COLOR") != nullptr) {
        return false;
    }
    const char* clicolor = std::getenv("CLICOLOR");
    return isatty(STDOUT_FILENO) == 1 && (clicolor == nullptr || std::strcmp(clicolor, "0") != 0);
}

bool cell_colour_enabled() {
    return isatty(STDOUT_FILENO) == 1 && colour_enabled();
}

std::string paint(std::string_view text, Style style, bool enabled) {
    std::string codes;
    const auto add = [&](std::string_view code) {
        codes += codes.empty() ? "" : ";";
        codes += code;
    };
    if (style.bold) {
        add("1");
    }
    if (style.dimmed) {
        add("2");
    }
    if (style.colour != Colour::none) {
        add(colour_code(style.colour));
    }
    if (!enabled || codes.empty()) {
        return std::string(text);
    }
    return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

std::string styled(std::string_view text, Style style) {
    return paint(text, style, colour_enabled());
}

void print_blank_line() {
    fmt::print("\n");
}

void print_section_heading(std::string_view word) {
    fmt::print("\n{}\n\n", styled(word, k_title));
}

void print_big_heading(std::string_view title, int rule_width, bool blank_after) {
    fmt::print("\n{}\n{}\n", styled(title, k_title),
               std::string(static_cast<std::size_t>(rule_width), '='));
    if (blank_after) {
        print_blank_line();
    }
}

void begin_progress(std::string_view text) {
    fmt::print("  {}... ", text);
    std::fflush(stdout);
}

void finish_progress(bool ok) {
    fmt::print("{}\n", ok ? styled("OK", k_green) : styled("FAILED", k_red));
}

void print_done(std::string_view message) {
    fmt::print("  {} {}\n", styled(platform::k_done_mark, Style{Colour::green, true}), message);
}

void print_error_line(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "{} {}\n", styled(platform::k_error_label, Style{Colour::red, true}),
               message);
}

void fail(std::string_view message) {
    print_error_line(message);
    exit_with(1);
}

void fail_progress(std::string_view message) {
    finish_progress(false);
    std::fflush(stdout);
    fmt::print(stderr, "  {}\n", message);
    exit_with(1);
}

void exit_with(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads of the runtime are still running: skip static destructors.
    std::_Exit(status);
}

}  // namespace corlen::cli_runner
