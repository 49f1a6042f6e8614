#include "remote_shell/arguments.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "infra/text.hpp"
#include "remote_shell/masking.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::remote_shell {
namespace {

using Refused = std::optional<Refusal>;
using Names = std::span<const std::string_view>;

bool is_one_of(Names names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

Refusal refusal_of(const Word& word) {
    return Refusal{&word, word.value};
}

bool any_value(std::string_view /*option*/, std::string_view /*value*/) {
    return true;
}

bool any_positional(std::string_view /*word*/) {
    return true;
}

// The options a command may take. Short options are single letters, grouped behind one '-';
// every long option is named in full, so a program's own abbreviations (`--pl` for
// `--plugin-dir`) never pass.
struct OptionRules {
    std::string_view flags;     // short options without a value
    std::string_view valued;    // short options with a value, attached or in the next word
    std::string_view attached;  // short options with an optional value, attached only (-psecret)
    Names long_flags;
    Names long_valued;    // --name=value or --name value
    Names long_attached;  // --name or --name=value
    bool (*value_ok)(std::string_view option, std::string_view value) = any_value;
    bool (*positional_ok)(std::string_view word) = nullptr;  // none allowed when null
};

class OptionChecker {
  public:
    OptionChecker(std::span<const Word> args, const OptionRules& rules)
        : m_args(args), m_rules(rules) {}

    Refused check() {
        bool options_ended = false;
        for (m_index = 0; m_index < m_args.size(); ++m_index) {
            const Word& word = m_args[m_index];
            const std::string_view text = word.value;
            Refused refused;
            if (options_ended || text == "-" || !text.starts_with('-')) {
                refused = positional(word);
            } else if (text == "--") {
                options_ended = true;
            } else if (text.starts_with("--")) {
                refused = long_option(word);
            } else {
                refused = short_group(word);
            }
            if (refused) {
                return refused;
            }
        }
        return std::nullopt;
    }

  private:
    Refused positional(const Word& word) const {
        if (m_rules.positional_ok == nullptr || !m_rules.positional_ok(word.value)) {
            return refusal_of(word);
        }
        return std::nullopt;
    }

    Refused long_option(const Word& word) {
        const std::string_view text = word.value;
        const std::size_t equals = text.find('=');
        const std::string_view name = text.substr(0, equals);
        const Refusal refused{&word, std::string(name)};
        if (equals == std::string_view::npos &&
            (is_one_of(m_rules.long_flags, name) || is_one_of(m_rules.long_attached, name))) {
            return std::nullopt;
        }
        if (equals != std::string_view::npos && is_one_of(m_rules.long_attached, name)) {
            return value(name, text.substr(equals + 1), refused);
        }
        if (!is_one_of(m_rules.long_valued, name)) {
            return refused;
        }
        if (equals != std::string_view::npos) {
            return value(name, text.substr(equals + 1), refused);
        }
        return next_word_value(name, refused);
    }

    Refused short_group(const Word& word) {
        const std::string_view text = word.value;
        for (std::size_t k = 1; k < text.size(); ++k) {
            const char letter = text[k];
            const std::string name = fmt::format("-{}", letter);
            const Refusal refused{&word, name};
            const std::string_view rest = text.substr(k + 1);
            if (contains(m_rules.flags, letter)) {
                continue;
            }
            if (contains(m_rules.attached, letter)) {
                return rest.empty() ? std::nullopt : value(name, rest, refused);
            }
            if (!contains(m_rules.valued, letter)) {
                return refused;
            }
            return rest.empty() ? next_word_value(name, refused) : value(name, rest, refused);
        }
        return std::nullopt;
    }

    Refused next_word_value(std::string_view name, const Refusal& refused) {
        if (m_index + 1 >= m_args.size()) {
            return refused;
        }
        ++m_index;
        const Word& next = m_args[m_index];
        return value(name, next.value, refusal_of(next));
    }

    Refused value(std::string_view name, std::string_view text, const Refusal& refused) const {
        return m_rules.value_ok(name, text) ? std::nullopt : Refused(refused);
    }

    std::span<const Word> m_args;
    const OptionRules& m_rules;
    std::size_t m_index = 0;
};

bool is_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// http(s) to this machine only: no user part (as in http://localhost@evil.example), no other
// host, and nothing curl would expand into further URLs.
bool is_local_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (rest.substr(authority_end).find_first_of("{}[]") != std::string_view::npos) {
        return false;
    }
    const std::size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string_view::npos && authority.substr(colon) != ":1]";
    const std::string_view host = has_port ? authority.substr(0, colon) : authority;
    const std::string_view port = has_port ? authority.substr(colon + 1) : std::string_view{};
    const bool port_ok =
        !has_port || (!port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }));
    return host != "::1" && is_local_host(host) && port_ok;
}

bool curl_value_ok(std::string_view option, std::string_view value) {
    if (option != "-H" && option != "--header") {
        return true;
    }
    // "@file" reads header lines from a file; X-HTTP-Method-Override and its kin turn a GET into
    // a POST or DELETE on servers that honour them.
    const std::string name = infra::to_lower(value.substr(0, value.find(':')));
    return !value.starts_with('@') && name.find("method") == std::string::npos;
}

bool mysql_value_ok(std::string_view option, std::string_view value) {
    // The client sends its credentials to whatever server it reaches.
    return !(option == "-h" || option == "--host") || is_local_host(value);
}

bool is_mysqladmin_read_command(std::string_view word) {
    static constexpr std::array<std::string_view, 6> commands = {
        "status", "ping", "version", "processlist", "variables", "extended-status"};
    return is_one_of(commands, word);
}

bool is_date_format(std::string_view word) {
    return word.starts_with('+');  // any other operand sets the clock
}

// ---------------------------------------------------------------------------------------------
// The option tables of the commands that could otherwise write, reach other hosts or set
// something.

constexpr auto k_curl_long_flags = std::to_array<std::string_view>(
    {"--silent", "--show-error", "--include", "--head", "--verbose", "--fail", "--fail-with-body",
     "--insecure", "--ipv4", "--ipv6", "--compressed", "--globoff", "--no-buffer", "--http1.0",
     "--http1.1", "--http2", "--no-progress-meter"});
constexpr auto k_curl_long_valued = std::to_array<std::string_view>(
    {"--max-time", "--connect-timeout", "--header", "--user-agent", "--user"});
constexpr OptionRules k_curl_options{.flags = k_curl_flags,
                                     .valued = "mHAu",
                                     .long_flags = k_curl_long_flags,
                                     .long_valued = k_curl_long_valued,
                                     .value_ok = curl_value_ok,
                                     .positional_ok = is_local_url};

constexpr auto k_mysqladmin_long_flags = std::to_array<std::string_view>(
    {"--force", "--compress", "--vertical", "--relative", "--silent", "--verbose", "--version",
     "--no-defaults", "--no-beep", "--help"});
constexpr auto k_mysqladmin_long_valued =
    std::to_array<std::string_view>({"--host", "--port", "--user", "--socket", "--protocol",
                                     "--sleep", "--count", "--connect-timeout"});
constexpr auto k_mysqladmin_long_attached =
    std::to_array<std::string_view>({"--password", "--wait"});
constexpr OptionRules k_mysqladmin_options{.flags = "fCErsvV",
                                           .valued = k_mysql_valued_short,
                                           .attached = "pw",
                                           .long_flags = k_mysqladmin_long_flags,
                                           .long_valued = k_mysqladmin_long_valued,
                                           .long_attached = k_mysqladmin_long_attached,
                                           .value_ok = mysql_value_ok,
                                           .positional_ok = is_mysqladmin_read_command};

constexpr auto k_systemctl_status_long_flags =
    std::to_array<std::string_view>({"--all", "--full", "--no-pager", "--quiet", "--no-legend",
                                     "--recursive", "--system", "--plain"});
constexpr auto k_systemctl_status_long_valued =
    std::to_array<std::string_view>({"--lines", "--output", "--type", "--state"});
constexpr OptionRules k_systemctl_status_options{.flags = "alqr",
                                                 .valued = "not",
                                                 .long_flags = k_systemctl_status_long_flags,
                                                 .long_valued = k_systemctl_status_long_valued,
                                                 .positional_ok = any_positional};

// Fields of `docker ps` and `docker compose ps` that a --format template may print. Not
// .Command (a container's whole command line, passwords included), .Labels, nor the keyword
// "json", which prints every field.
constexpr auto k_listing_fields = std::to_array<std::string_view>(
    {"ID", "Image", "CreatedAt", "RunningFor", "Ports", "State", "Status", "Size", "Names",
     "Networks", "LocalVolumes", "Mounts", "Name", "Project", "Service", "Health", "ExitCode",
     "Publishers"});

// A template whose every action is one field of `k_listing_fields`: "table {{.Names}}\t{{.Status}}".
bool is_listing_template(std::string_view format) {
    for (std::size_t open = format.find("{{"); open != std::string_view::npos;
         open = format.find("{{", open)) {
        const std::size_t close = format.find("}}", open);
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view action = infra::trim(format.substr(open + 2, close - open - 2));
        if (!action.starts_with('.') || !is_one_of(k_listing_fields, action.substr(1))) {
            return false;
        }
        open = close + 2;
    }
    return infra::trim(format) != "json";
}

bool listing_value_ok(std::string_view option, std::string_view value) {
    return option != "--format" || is_listing_template(value);
}

// Compose's file and environment options also work after the subcommand; they would read any
// file and echo parts of it in their parse errors.
// No --no-trunc, and --format as for `docker ps`: both would show whole command lines.
constexpr auto k_compose_ps_long_flags =
    std::to_array<std::string_view>({"--all", "--orphans", "--quiet", "--services"});
constexpr auto k_compose_ps_long_valued =
    std::to_array<std::string_view>({"--filter", "--format", "--status"});
constexpr OptionRules k_compose_ps_options{.flags = "aq",
                                           .long_flags = k_compose_ps_long_flags,
                                           .long_valued = k_compose_ps_long_valued,
                                           .value_ok = listing_value_ok,
                                           .positional_ok = any_positional};

constexpr auto k_compose_logs_long_flags =
    std::to_array<std::string_view>({"--follow", "--no-color", "--no-log-prefix", "--timestamps"});
constexpr auto k_compose_logs_long_valued =
    std::to_array<std::string_view>({"--index", "--since", "--tail", "--until"});
constexpr OptionRules k_compose_logs_options{.flags = "ft",
                                             .valued = "n",
                                             .long_flags = k_compose_logs_long_flags,
                                             .long_valued = k_compose_logs_long_valued,
                                             .positional_ok = any_positional};

// Count and interval stay as given: no flood, preload or broadcast.
constexpr OptionRules k_ping_options{
    .flags = "46nqvDOU", .valued = "WwstQIp", .positional_ok = any_positional};

// No -K (kill sockets), -D (dump to a file), -F (filter from a file) or -N (other namespace).
constexpr auto k_ss_long_flags = std::to_array<std::string_view>(
    {"--help",      "--version",  "--no-header", "--numeric",  "--resolve",   "--all",
     "--listening", "--options",  "--extended",  "--memory",   "--processes", "--threads",
     "--info",      "--tos",      "--cgroup",    "--tipcinfo", "--summary",   "--events",
     "--context",   "--contexts", "--bpf",       "--ipv4",     "--ipv6",      "--packet",
     "--tcp",       "--mptcp",    "--sctp",      "--udp",      "--dccp",      "--raw",
     "--unix",      "--vsock",    "--xdp",       "--oneline"});
constexpr auto k_ss_long_valued =
    std::to_array<std::string_view>({"--family", "--query", "--socket"});
constexpr OptionRules k_ss_options{.flags = "hVHnraloempisEZzb460tSudwxOTM",
                                   .valued = "fA",
                                   .long_flags = k_ss_long_flags,
                                   .long_valued = k_ss_long_valued,
                                   .positional_ok = any_positional};

// Printing only: an operand, -F/--file and -b/--boot set the name.
constexpr auto k_hostname_long_flags = std::to_array<std::string_view>(
    {"--short", "--fqdn", "--long", "--domain", "--ip-address", "--all-ip-addresses", "--alias",
     "--all-fqdns", "--yp", "--nis", "--version", "--help", "--verbose"});
constexpr OptionRules k_hostname_options{.flags = "sfdiIaAyVhv",
                                         .long_flags = k_hostname_long_flags};

// A format only. Every option reads or sets something: -s sets the clock, -f echoes a file's
// lines, -r tells whether any file exists and when it changed, and a date string of -d loads a
// time-zone file named in it.
constexpr OptionRules k_date_options{.positional_ok = is_date_format};

// No --no-trunc: the COMMAND column would show whole command lines.
constexpr auto k_docker_ps_long_flags =
    std::to_array<std::string_view>({"--all", "--quiet", "--latest", "--size"});
constexpr auto k_docker_ps_long_valued =
    std::to_array<std::string_view>({"--filter", "--last", "--format"});
constexpr OptionRules k_docker_ps_options{.flags = "aqls",
                                          .valued = "fn",
                                          .long_flags = k_docker_ps_long_flags,
                                          .long_valued = k_docker_ps_long_valued,
                                          .value_ok = listing_value_ok};

// The width after `-w` may be the next word ("-w 512").
bool is_number(std::string_view word) {
    return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

// Without -c, which shows every process's whole command line.
constexpr auto k_top_long_flags = std::to_array<std::string_view>(
    {"--batch-mode", "--threads-show", "--idle-toggle", "--list-fields", "--accum-time-toggle",
     "--secure-mode", "--single-cpu-toggle", "--help", "--version"});
constexpr auto k_top_long_valued = std::to_array<std::string_view>(
    {"--delay", "--scale-summary-mem", "--scale-task-mem", "--iterations", "--sort-override",
     "--pid", "--filter-any-user", "--filter-only-euser"});
constexpr auto k_top_long_attached = std::to_array<std::string_view>({"--width"});
constexpr OptionRules k_top_options{.flags = "bHhiOSsV1",
                                    .valued = "dEenopUu",
                                    .attached = "w",
                                    .long_flags = k_top_long_flags,
                                    .long_valued = k_top_long_valued,
                                    .long_attached = k_top_long_attached,
                                    .positional_ok = is_number};

// The mounted file systems only: a FILE operand tells whether any path exists.
constexpr auto k_df_long_flags = std::to_array<std::string_view>(
    {"--all", "--human-readable", "--si", "--inodes", "--local", "--no-sync", "--portability",
     "--sync", "--total", "--print-type", "--help", "--version"});
constexpr auto k_df_long_valued =
    std::to_array<std::string_view>({"--block-size", "--type", "--exclude-type"});
constexpr auto k_df_long_attached = std::to_array<std::string_view>({"--output"});
constexpr OptionRules k_df_options{.flags = "ahHiklPTv",
                                   .valued = "Btx",
                                   .long_flags = k_df_long_flags,
                                   .long_valued = k_df_long_valued,
                                   .long_attached = k_df_long_attached};

// No -f/--format: a template such as '{{.Config.Env}}' prints the environment unmasked.
constexpr auto k_docker_inspect_long_flags = std::to_array<std::string_view>({"--size"});
constexpr auto k_docker_inspect_long_valued = std::to_array<std::string_view>({"--type"});
constexpr OptionRules k_docker_inspect_options{.flags = "s",
                                               .long_flags = k_docker_inspect_long_flags,
                                               .long_valued = k_docker_inspect_long_valued,
                                               .positional_ok = any_positional};

// ---------------------------------------------------------------------------------------------
// The checks of the rule table.

using ArgumentCheck = Refused (*)(std::span<const Word> args);

template <const OptionRules& rules>
Refused with_options(std::span<const Word> args) {
    return OptionChecker(args, rules).check();
}

Refused any_arguments(std::span<const Word> /*args*/) {
    return std::nullopt;
}

Refused no_arguments(std::span<const Word> args) {
    return args.empty() ? std::nullopt : Refused(refusal_of(args.front()));
}

// `ip addr` shows by default; add, change, replace, del, flush and restore change the host, and
// ip takes any abbreviation of them, so only the listing words pass.
Refused ip_addr_arguments(std::span<const Word> args) {
    static constexpr std::array<std::string_view, 5> listing = {"show", "list", "ls", "lst",
                                                                "help"};
    if (args.empty() || is_one_of(listing, args.front().value)) {
        return std::nullopt;
    }
    return refusal_of(args.front());
}

}  // namespace

// One row per entry of `ALLOWED_SHELL_PREFIXES`, in its order: how many words the arguments
// check skips, and the check. Read-only listings take any arguments.
struct CommandRule {
    std::string_view prefix;
    std::size_t skipped_words;
    ArgumentCheck arguments;
};

namespace {

constexpr std::array<CommandRule, 25> k_command_rules = {{
    {"docker ps", 2, with_options<k_docker_ps_options>},
    {"docker logs", 2, any_arguments},
    {"docker stats --no-stream", 3, any_arguments},
    {"docker inspect", 2, with_options<k_docker_inspect_options>},
    {"docker images", 2, any_arguments},
    {"docker compose ps", 3, with_options<k_compose_ps_options>},
    {"docker compose logs", 3, with_options<k_compose_logs_options>},
    {"df -h", 2, with_options<k_df_options>},
    {"free -m", 2, any_arguments},
    {"top -bn1", 2, with_options<k_top_options>},
    {"uptime", 1, any_arguments},
    {"uname -a", 2, any_arguments},
    {"cat /etc/os-release", 2, no_arguments},
    {"systemctl status", 2, with_options<k_systemctl_status_options>},
    {"mysqladmin", 1, with_options<k_mysqladmin_options>},
    {"ping -c 3", 3, with_options<k_ping_options>},
    {"curl -s http://localhost:", 1, with_options<k_curl_options>},  // the first URL is checked too
    {"netstat -tlnp", 2, any_arguments},
    {"ss -tlnp", 2, with_options<k_ss_options>},
    {"hostname", 1, with_options<k_hostname_options>},
    {"whoami", 1, any_arguments},
    {"date", 1, with_options<k_date_options>},
    {"ip addr", 2, ip_addr_arguments},
    {"docker-compose ps", 2, with_options<k_compose_ps_options>},
    {"docker-compose logs", 2, with_options<k_compose_logs_options>},
}};

constexpr bool rules_follow_prefixes() {
    for (std::size_t i = 0; i < k_command_rules.size(); ++i) {
        if (k_command_rules[i].prefix != ALLOWED_SHELL_PREFIXES[i]) {
            return false;
        }
    }
    return true;
}
static_assert(rules_follow_prefixes());

// Whole words; a prefix ending in ':' leaves the rest of its last word open (the port).
bool begins_with(const Segment& segment, std::string_view prefix) {
    std::size_t index = 0;
    std::size_t start = 0;
    while (start < prefix.size()) {
        const std::size_t end = std::min(prefix.find(' ', start), prefix.size());
        const std::string_view expected = prefix.substr(start, end - start);
        if (index >= segment.words.size()) {
            return false;
        }
        const std::string_view word = segment.words[index].value;
        const bool last = end == prefix.size();
        const bool open = last && expected.ends_with(':');
        if (open ? !word.starts_with(expected) : word != expected) {
            return false;
        }
        ++index;
        start = end + 1;
    }
    return true;
}

}  // namespace

const CommandRule* find_command_rule(const Segment& segment) {
    const auto found = std::ranges::find_if(k_command_rules, [&](const CommandRule& rule) {
        return begins_with(segment, rule.prefix);
    });
    return found == k_command_rules.end() ? nullptr : &*found;
}

std::optional<Refusal> refused_argument(const CommandRule& rule, const Segment& segment) {
    return rule.arguments(std::span(segment.words).subspan(rule.skipped_words));
}

}  // namespace corlen::remote_shell
