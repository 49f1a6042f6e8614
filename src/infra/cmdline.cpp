/*
 * Reads a command line against a tree of `CommandSpec` values and renders help, usage and error
 * text from the same tree. `parse` runs a `CommandLineParser`, which keeps a stack of
 * `LevelParser` objects, one for each subcommand entered, and hands each word to the top one. A
 * level is finished, with required arguments checked and defaults filled in, before the next one
 * opens or when the words run out. The levels' matches are then linked into a chain from the
 * outermost inwards. A step that returns a `ParseExit` stops everything: 0 and false for help and
 * version, 2 and true for usage errors.
 */
#include "infra/cmdline.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::infra::cmdline {
namespace {

constexpr std::string_view k_help_command_help =
    "Print this message or the help of the given subcommand(s)";

// An id "dry_run" is typed as "--dry-run". `find_long` compares against this form, so "--dry_run"
// is not recognized.
std::string long_name(const ArgSpec& arg) {
    std::string name = arg.id;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// How an argument is named in messages: "--lines <LINES>", "--json", "<SERVICE>".
std::string display_name(const ArgSpec& arg) {
    switch (arg.kind) {
        case ArgKind::flag:
            return "--" + long_name(arg);
        case ArgKind::option:
            return fmt::format("--{} <{}>", long_name(arg), arg.value_name);
        case ArgKind::positional:
            return "<" + arg.value_name + ">";
    }
    return arg.id;
}

// "-h" and "-V" are not in `args`, so a command with no named arguments of its own shows no
// "[OPTIONS]" in its usage line, although its help still lists them.
bool has_named_args(const CommandSpec& command) {
    return std::any_of(command.args.begin(), command.args.end(),
                       [](const ArgSpec& a) { return a.kind != ArgKind::positional; });
}

std::string usage_line(const CommandSpec& command, std::string_view path) {
    std::string usage(path);
    if (has_named_args(command)) {
        usage += " [OPTIONS]";
    }
    // Positionals appear in the order of the spec, which is also the order in which
    // `add_positional` fills them.
    for (const ArgSpec& arg : command.args) {
        if (arg.kind == ArgKind::positional) {
            usage += arg.required ? fmt::format(" <{}>", arg.value_name)
                                  : fmt::format(" [{}]", arg.value_name);
        }
    }
    if (command.subcommand_rule == SubcommandRule::required) {
        usage += " <COMMAND>";
    } else if (command.subcommand_rule == SubcommandRule::optional) {
        usage += " [COMMAND]";
    }
    return usage;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void append_section(std::string& out, std::string_view title, const Rows& rows) {
    if (rows.empty()) {
        return;
    }
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
        // The arguments are taken as text, width, text: the inner braces consume `width`, so the
        // left column is padded to the longest entry and the right one lines up.
        out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
}

std::string with_default(const ArgSpec& arg) {
    if (arg.default_value) {
        return fmt::format("{} [default: {}]", arg.help, *arg.default_value);
    }
    return arg.help;
}

// `path` and `command` must belong to the same level, so the usage line shows the subcommand in
// which the mistake was made.
ParseExit usage_error(const CommandSpec& command, std::string_view path, std::string_view message) {
    return ParseExit{2, true,
                     fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                 message, usage_line(command, path))};
}

// One level of the command line while it is being read.
class LevelParser {
  public:
    // The spec is held by reference and must outlive the parser; the path is owned, because it is
    // put together while parsing.
    LevelParser(const CommandSpec& command, std::string path)
        : m_command(command), m_path(std::move(path)) {}

    const CommandSpec& command() const { return m_command; }
    const std::string& path() const { return m_path; }
    Matches& matches() { return m_matches; }

    ParseExit error(std::string_view message) const {
        return usage_error(m_command, m_path, message);
    }

    const ArgSpec* find_long(std::string_view name) const {
        for (const ArgSpec& arg : m_command.args) {
            // Positionals are skipped, so a positional with the id "service" cannot be set by
            // typing "--service".
            if (arg.kind != ArgKind::positional && long_name(arg) == name) {
                return &arg;
            }
        }
        return nullptr;
    }

    const ArgSpec* find_short(char name) const {
        for (const ArgSpec& arg : m_command.args) {
            if (arg.kind != ArgKind::positional && arg.short_name == name) {
                return &arg;
            }
        }
        return nullptr;
    }

    const CommandSpec* find_subcommand(std::string_view name) const {
        for (const CommandSpec& sub : m_command.subcommands) {
            if (sub.name == name) {
                return &sub;
            }
        }
        return nullptr;
    }

    std::optional<ParseExit> set_flag(const ArgSpec& arg) {
        // The set itself detects a repeat: inserting an id that is already there reports false.
        if (!m_matches.flags.insert(arg.id).second) {
            return repeated(arg);
        }
        return std::nullopt;
    }

    std::optional<ParseExit> set_value(const ArgSpec& arg, std::string value) {
        if (arg.type == ValueType::unsigned_integer) {
            auto parsed = parse_unsigned(value);
            if (const auto* reason = std::get_if<std::string>(&parsed)) {
                return error(fmt::format("invalid value '{}' for '{}': {}", value,
                                         display_name(arg), *reason));
            }
        }
        // `m_given` records what the user supplied, which is what `finish` needs to tell a given
        // argument from one that still wants its default.
        if (!m_given.insert(arg.id).second) {
            return repeated(arg);
        }
        m_matches.values[arg.id] = std::move(value);
        return std::nullopt;
    }

    std::optional<ParseExit> add_positional(std::string value) {
        std::size_t seen = 0;
        for (const ArgSpec& arg : m_command.args) {
            // `seen` advances only at positionals because the kind test comes first. With the flag
            // "json" and the positionals SERVICE and HOST in the spec and one word already taken,
            // SERVICE compares 0 with 1, then HOST compares 1 with 1 and gets the value. Once all
            // are filled, the loop finds no match and the word is an error.
            if (arg.kind == ArgKind::positional && seen++ == m_positionals) {
                ++m_positionals;
                return set_value(arg, std::move(value));
            }
        }
        return error(fmt::format("unexpected argument '{}' found", value));
    }

    // Checks required arguments and fills in defaults once the level is read.
    std::optional<ParseExit> finish() {
        // Missing names are collected rather than reported at the first, so one message lists them
        // all.
        std::vector<std::string> missing;
        for (const ArgSpec& arg : m_command.args) {
            // A flag can be neither required nor defaulted: its absence simply means false.
            if (m_given.contains(arg.id) || arg.kind == ArgKind::flag) {
                continue;
            }
            if (arg.required) {
                missing.push_back(display_name(arg));
            } else if (arg.default_value) {
                // Defaults bypass the check in `set_value`, so the spec itself must hold a valid
                // number for an unsigned argument. A required argument does not get here, even if
                // it has a default.
                m_matches.values[arg.id] = *arg.default_value;
            }
        }
        if (!missing.empty()) {
            std::string message = "the following required arguments were not provided:";
            for (const auto& name : missing) {
                message += "\n  " + name;
            }
            return error(message);
        }
        return std::nullopt;
    }

  private:
    ParseExit repeated(const ArgSpec& arg) const {
        return error(
            fmt::format("the argument '{}' cannot be used multiple times", display_name(arg)));
    }

    const CommandSpec& m_command;
    std::string m_path;
    Matches m_matches;
    std::set<std::string, std::less<>> m_given;
    // How many positionals have been filled, and so the position of the next one.
    std::size_t m_positionals = 0;
};

// "tavo help backup list": the long help of the named level.
ParseExit help_subcommand(const CommandSpec& command, std::string path,
                          std::span<const std::string> names) {
    const CommandSpec* level = &command;
    // Each name descends one level, and no names at all leave the starting level. Options are not
    // recognized here: "help --json" looks for a subcommand called "--json".
    for (const std::string& name : names) {
        const auto found = std::find_if(level->subcommands.begin(), level->subcommands.end(),
                                        [&](const CommandSpec& s) { return s.name == name; });
        if (found == level->subcommands.end()) {
            // The usage shown is that of the deepest level reached, so "help backup nope" prints
            // the one for "backup".
            return usage_error(*level, path, fmt::format("unrecognized subcommand '{}'", name));
        }
        level = &*found;
        path += " " + name;
    }
    return ParseExit{0, false, render_help(*level, path, HelpLength::long_)};
}

// Reads an option's value: inline after '=' or attached to a short name, else the next word.
std::optional<std::string> take_value(std::optional<std::string> inline_value,
                                      std::span<const std::string> args, std::size_t& index) {
    // An inline value wins even when empty: "--name=" gives "" and leaves the next word alone.
    if (inline_value) {
        return inline_value;
    }
    if (index + 1 < args.size()) {
        const std::string& next = args[index + 1];
        // A word with a leading dash is taken for another option, so "--lines -5" reports a
        // missing value while "--lines=-5" hands "-5" on to the value check. A lone "-" is
        // accepted as a value.
        if (next == "-" || !next.starts_with('-')) {
            // `index` is the parser's own position; moving it keeps the word from being read a
            // second time as an argument.
            ++index;
            return next;
        }
    }
    return std::nullopt;
}

}  // namespace

bool Matches::flag(std::string_view id) const {
    return flags.contains(id);
}

// Holds defaults as well as typed values once the level is finished, so a result does not tell
// which of the two it was.
std::optional<std::string> Matches::value(std::string_view id) const {
    const auto found = values.find(id);
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Absent and unparsable text both give nothing; callers that need to tell them apart can ask
// `value`.
std::optional<std::uint64_t> Matches::number(std::string_view id) const {
    const auto text = value(id);
    if (!text) {
        return std::nullopt;
    }
    const auto parsed = parse_unsigned(*text);
    if (const auto* n = std::get_if<std::uint64_t>(&parsed)) {
        return *n;
    }
    return std::nullopt;
}

std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
    // A single plus sign is dropped: "+5" is 5, "+" alone counts as empty, and "++5" fails on the
    // second sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::string("cannot parse integer from empty string");
    }
    std::uint64_t value = 0;
    // All digits are checked before any is added up, so a long text with a stray letter is
    // reported as an invalid digit and not as too large.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::string("invalid digit found in string");
        }
    }
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest
        // value is 18446744073709551615: after 1844674407370955161 a digit 5 gives a limit of
        // 1844674407370955161 and passes, while a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::string("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string render_help(const CommandSpec& command, std::string_view path, HelpLength length) {
    const bool long_help = length == HelpLength::long_;
    // Decides both which text opens the help and whether the "-h, --help" row points to the other
    // length. A long text equal to the short one counts as none, so the hint does not promise more
    // than there is.
    const bool has_long_about = !command.long_about.empty() && command.long_about != command.about;
    std::string out = (long_help && has_long_about) ? command.long_about : command.about;
    out += fmt::format("\n\nUsage: {}\n", usage_line(command, path));

    Rows commands;
    for (const CommandSpec& sub : command.subcommands) {
        commands.emplace_back(sub.name, sub.about);
    }
    // "help" has no entry in the spec because `read_command_word` handles it itself, so its row is
    // added by hand, and only where that handling applies.
    if (!command.subcommands.empty()) {
        commands.emplace_back("help", std::string(k_help_command_help));
    }
    append_section(out, "Commands", commands);

    Rows positionals;
    Rows options;
    for (const ArgSpec& arg : command.args) {
        if (arg.kind == ArgKind::positional) {
            positionals.emplace_back(
                arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]",
                with_default(arg));
            continue;
        }
        // Four spaces take the place of "-n, ", so long names line up whether or not an option has
        // a short one.
        std::string left = arg.short_name ? fmt::format("-{}, ", arg.short_name) : "    ";
        left += "--" + long_name(arg);
        if (arg.kind == ArgKind::option) {
            left += " <" + arg.value_name + ">";
        }
        options.emplace_back(std::move(left), with_default(arg));
    }
    std::string help_text = "Print help";
    if (has_long_about) {
        help_text += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
    }
    // These two rows follow the declared options because `read_long_option` and
    // `read_short_option` answer them without an `ArgSpec`. The version row needs a version at
    // this very level.
    options.emplace_back("-h, --help", std::move(help_text));
    if (command.version) {
        options.emplace_back("-V, --version", "Print version");
    }
    append_section(out, "Arguments", positionals);
    append_section(out, "Options", options);
    return out;
}

namespace {

// Reads a whole command line, one rule per step. Each word is, in this order: "--", after which
// every word is positional; a long option ("--name", "--name=value"); a short option ("-n",
// "-n5", "-n=5", "-n 5"); at a level with subcommands, "help" or a subcommand's name; else a
// positional argument of the current level. A step that ends the parse (help, version, a usage
// error) returns its exit.
class CommandLineParser {
  public:
    CommandLineParser(const CommandSpec& command, std::span<const std::string> args)
        : m_command(command), m_args(args) {
        // The root level takes its path from the spec's name, not from the first word of `args`,
        // so messages do not depend on how the program was started.
        m_levels.emplace_back(command, command.name);
    }

    ParseOutcome run() {
        // All words are checked before the first is read, so broken text is never echoed in an
        // error message, and it takes priority even over "--help".
        if (auto invalid = refuse_invalid_utf8()) {
            return *invalid;
        }
        // Word 0 is the program name. The position is a member because `read_value` moves it past
        // a value taken from the next word.
        for (m_index = 1; m_index < m_args.size(); ++m_index) {
            if (auto ended = read_word(m_args[m_index])) {
                return *ended;
            }
        }
        return finish();
    }

  private:
    using Step = std::optional<ParseExit>;

    LevelParser& level() { return m_levels.back(); }

    Step refuse_invalid_utf8() const {
        for (std::size_t i = 1; i < m_args.size(); ++i) {
            if (!is_valid_utf8(m_args[i])) {
                return usage_error(m_command, m_command.name,
                                   "invalid UTF-8 was detected in one or more arguments");
            }
        }
        return std::nullopt;
    }

    Step read_word(const std::string& word) {
        if (!m_only_positionals) {
            // The exact "--" has to be tested before the prefix, which it also matches. Once it is
            // seen, subcommand names are plain positionals too, for the rest of the line.
            if (word == "--") {
                m_only_positionals = true;
                return std::nullopt;
            }
            if (word.starts_with("--")) {
                return read_long_option(word);
            }
            // A lone "-" is no option and falls through: a command word at a level with
            // subcommands, a positional elsewhere.
            if (word.size() > 1 && word.starts_with('-')) {
                return read_short_option(word);
            }
            if (!level().command().subcommands.empty()) {
                return read_command_word(word);
            }
        }
        return level().add_positional(word);
    }

    // "-V"/"--version" where the level offers it: the top-level name and the level's version.
    ParseExit version_text() {
        // Callers test that the level has a version before they come here; the dereference relies
        // on it.
        return ParseExit{0, false,
                         fmt::format("{} {}\n", m_command.name, *level().command().version)};
    }

    ParseExit help_text(HelpLength length) {
        return ParseExit{0, false, render_help(level().command(), level().path(), length)};
    }

    Step read_long_option(const std::string& word) {
        const std::size_t equals = word.find('=');
        // In "--lines=5" the sign is at 7, so the name is the 5 characters from 2 on, "lines".
        // Only the first '=' splits: "--set=a=b" has the value "a=b".
        const std::string name = word.substr(2, equals == std::string::npos ? word.npos : equals - 2);
        std::optional<std::string> inline_value;
        if (equals != std::string::npos) {
            inline_value = word.substr(equals + 1);
        }
        // Help ends the parse at once, before required arguments are checked, so it works on an
        // incomplete line. With a value attached, "--help=x" is looked up like any other option.
        if (name == "help" && !inline_value) {
            return help_text(HelpLength::long_);
        }
        // Where the level has no version, the name goes to the lookup below, so a spec may declare
        // its own "version" argument there.
        if (name == "version" && !inline_value && level().command().version) {
            return version_text();
        }
        const ArgSpec* arg = level().find_long(name);
        if (arg == nullptr) {
            return level().error(fmt::format("unexpected argument '{}' found", word));
        }
        if (arg->kind != ArgKind::flag) {
            return read_value(*arg, std::move(inline_value));
        }
        if (inline_value) {
            return level().error(fmt::format(
                "unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                display_name(*arg)));
        }
        return level().set_flag(*arg);
    }

    Step read_short_option(const std::string& word) {
        // `read_word` guarantees at least two characters.
        const char letter = word[1];
        const std::string rest = word.substr(2);
        if (rest.empty() && letter == 'h') {
            return help_text(HelpLength::short_);
        }
        if (rest.empty() && letter == 'V' && level().command().version) {
            return version_text();
        }
        const ArgSpec* arg = level().find_short(letter);
        // Short flags cannot be bundled: for a flag "a", "-ab" is refused as a whole instead of
        // being read as "-a -b".
        if (arg == nullptr || (arg->kind == ArgKind::flag && !rest.empty())) {
            return level().error(fmt::format("unexpected argument '{}' found", word));
        }
        if (arg->kind == ArgKind::flag) {
            return level().set_flag(*arg);
        }
        std::optional<std::string> attached;
        if (!rest.empty()) {
            // "-n5" and "-n=5" both give "5", and "-n=" gives an empty value. With nothing after
            // the letter, `attached` stays absent and the next word is tried.
            attached = rest.starts_with('=') ? rest.substr(1) : rest;
        }
        return read_value(*arg, std::move(attached));
    }

    // An option's value: given inline or attached, else the next word.
    Step read_value(const ArgSpec& arg, std::optional<std::string> given) {
        auto value = take_value(std::move(given), m_args, m_index);
        if (!value) {
            return level().error(fmt::format("a value is required for '{}' but none was supplied",
                                             display_name(arg)));
        }
        return level().set_value(arg, std::move(*value));
    }

    // "help" shows the help of the levels named after it; a subcommand opens the next level once
    // this one is complete.
    Step read_command_word(const std::string& word) {
        if (word == "help") {
            // The current word exists, so the span after it is valid, possibly empty. All
            // remaining words are used up as level names.
            return help_subcommand(level().command(), level().path(),
                                   m_args.subspan(m_index + 1));
        }
        const CommandSpec* sub = level().find_subcommand(word);
        if (sub == nullptr) {
            return level().error(fmt::format("unrecognized subcommand '{}'", word));
        }
        // The parent is closed here for good: options after the subcommand's name are looked up in
        // the subcommand alone, so a parent's required argument must come before it.
        if (auto failed = level().finish()) {
            return failed;
        }
        level().matches().subcommand_name = sub->name;
        // Composed before `emplace_back`, which may move the levels to new storage and so
        // invalidate any reference obtained from `level()`.
        std::string path = level().path() + " " + sub->name;
        m_levels.emplace_back(*sub, std::move(path));
        return std::nullopt;
    }

    // The last level must not lack a required subcommand or argument; each level's matches then
    // hang under its parent's.
    ParseOutcome finish() {
        LevelParser& last = level();
        // A missing subcommand is answered with the level's short help instead of an error line,
        // but still with code 2. This comes before the check for missing arguments.
        if (last.command().subcommand_rule == SubcommandRule::required) {
            return ParseExit{2, true, render_help(last.command(), last.path(), HelpLength::short_)};
        }
        if (auto failed = last.finish()) {
            return *failed;
        }
        // Must run from the innermost level outwards: with three levels, 2 moves into 1, and then
        // 1 with its child into 0. The other way round, level 1 would be moved away before level 2
        // was attached to it.
        for (std::size_t i = m_levels.size() - 1; i > 0; --i) {
            m_levels[i - 1].matches().subcommand =
                std::make_unique<Matches>(std::move(m_levels[i].matches()));
        }
        return std::move(m_levels.front().matches());
    }

    // The root command; its name starts the version text at every level.
    const CommandSpec& m_command;
    std::span<const std::string> m_args;
    // Never empty after construction; the last element is the level being read.
    std::vector<LevelParser> m_levels;
    std::size_t m_index = 1;
    bool m_only_positionals = false;
};

}  // namespace

ParseOutcome parse(const CommandSpec& command, std::span<const std::string> args) {
    return CommandLineParser(command, args).run();
}

}  // namespace corlen::infra::cmdline
