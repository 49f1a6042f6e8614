#include "remote_shell/masking.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/text.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::remote_shell {
namespace {

constexpr std::string_view k_mask = "***";

bool is_mysql_program(std::string_view program) {
    return program.starts_with("mysql") || program.starts_with("mariadb");
}

// "user:secret" -> "user:***"; a user without a password has nothing to mask.
std::optional<std::string> mask_credentials(std::string_view credentials) {
    const std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return fmt::format("{}{}", credentials.substr(0, colon + 1), k_mask);
}

std::optional<std::string> mask_header(std::string_view header) {
    const std::string lower = infra::to_lower(header);
    const std::string_view name = header.substr(0, header.find(':'));
    if (name.size() == header.size() ||
        (!lower.starts_with("authorization:") && !lower.starts_with("proxy-authorization:") &&
         !infra::names_secret(name))) {
        return std::nullopt;
    }
    return fmt::format("{} {}", header.substr(0, header.find(':') + 1), k_mask);
}

// "http://user:secret@host/" -> "http://user:***@host/".
std::optional<std::string> mask_url(std::string_view word) {
    const std::size_t scheme_end = word.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = scheme_end + 3;
    const std::size_t authority_end = std::min(word.find_first_of("/?#", start), word.size());
    const std::size_t at = word.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::nullopt;
    }
    const std::size_t colon = word.substr(0, at).find(':', start);
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return fmt::format("{}{}{}", word.substr(0, colon + 1), k_mask, word.substr(at));
}

// The `-p` value of a mysql short-option group: "-vpsecret" -> "-vp***".
std::optional<std::string> mask_mysql_short(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (word[k] == 'p') {
            if (k + 1 == word.size()) {
                return std::nullopt;
            }
            return fmt::format("{}{}", word.substr(0, k + 1), k_mask);
        }
        if (contains(k_mysql_valued_short, word[k])) {
            return std::nullopt;  // the rest is that option's value
        }
    }
    return std::nullopt;
}

// Where the value of the short option `letter` starts in a group such as "-su": absent when the
// group does not reach it, npos when the value is the next word.
std::optional<std::size_t> short_value_at(std::string_view word, std::string_view flags,
                                          char letter) {
    if (!word.starts_with('-') || word.starts_with("--")) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (word[k] == letter) {
            return k + 1 < word.size() ? k + 1 : std::string_view::npos;
        }
        if (!contains(flags, word[k])) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The user password and an Authorization header of curl. Returns the index of the last word
// looked at.
std::size_t mask_curl_word(std::span<const Word> words, std::size_t i, Masks& masked) {
    struct Secret {
        char letter;
        std::string_view name;
        std::optional<std::string> (*mask)(std::string_view value);
    };
    static constexpr std::array<Secret, 2> secrets = {
        {{'u', "--user", mask_credentials}, {'H', "--header", mask_header}}};
    const std::string_view word = words[i].value;
    const bool has_next = i + 1 < words.size();
    for (const Secret& secret : secrets) {
        const auto at = short_value_at(word, k_curl_flags, secret.letter);
        const bool value_is_next = word == secret.name || (at && *at == std::string_view::npos);
        if (value_is_next && has_next) {
            masked[i + 1] = secret.mask(words[i + 1].value);
            return i + 1;
        }
        if (at && *at != std::string_view::npos) {
            if (auto value = secret.mask(word.substr(*at))) {
                masked[i] = fmt::format("{}{}", word.substr(0, *at), *value);
            }
            return i;
        }
    }
    masked[i] = mask_url(word);
    return i;
}

// NAME=VALUE, or an option -NAME / --NAME and the word after it, where NAME names a secret.
// Returns the index of the last word masked; absent when the word is neither.
std::optional<std::size_t> mask_named_secret(std::span<const Word> words, std::size_t i,
                                             Masks& masked) {
    const std::string_view word = words[i].value;
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos) {
        if (equals == 0 || !infra::names_secret(word.substr(0, equals))) {
            return std::nullopt;
        }
        masked[i] = fmt::format("{}{}", word.substr(0, equals + 1), k_mask);
        return i;
    }
    if (!word.starts_with('-') || !infra::names_secret(word)) {
        return std::nullopt;
    }
    if (i + 1 < words.size()) {
        masked[i + 1] = std::string(k_mask);
        return i + 1;
    }
    return i;
}

// Masked words lose their quoting; one holding blanks or quotes is single-quoted again.
std::string requote(std::string_view word) {
    if (word.find_first_of(" \t'\"") == std::string_view::npos) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Ends a NAME=VALUE item's value, and starts the next name.
constexpr std::string_view k_item_breaks = ",;& \t\r\n";

enum class Member { environment, command, health_check, texts };

struct MaskedMember {
    std::string_view key;
    Member kind;
};

constexpr std::array<MaskedMember, 7> k_masked_members = {{
    {"\"Env\"", Member::environment},
    {"\"Cmd\"", Member::command},
    {"\"Entrypoint\"", Member::command},
    {"\"Args\"", Member::command},
    {"\"Test\"", Member::health_check},
    {"\"Labels\"", Member::texts},
    {"\"Options\"", Member::texts},
}};

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && contains(" \t\r\n", text[pos])) {
        ++pos;
    }
    return pos;
}

// A JSON string of the output: [begin, end) with its quotes; `text` its value, absent when the
// output ends inside it.
struct Token {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> text;

    [[nodiscard]] std::string_view raw(std::string_view output) const {
        return output.substr(begin + 1, end - begin - 1);
    }
};

Token read_token(std::string_view text, std::size_t quote) {
    std::size_t end = quote + 1;
    while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
    }
    if (end >= text.size()) {
        return {.begin = quote, .end = text.size()};
    }
    const auto value = nlohmann::json::parse(text.substr(quote, end + 1 - quote), nullptr, false);
    return {.begin = quote,
            .end = end + 1,
            .text = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt};
}

// A replacement of [begin, end) of the output.
struct Edit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// `value` as a JSON string, or cut after the mask like the output it stands in.
std::string token_text(std::string_view value, bool whole) {
    std::string encoded = nlohmann::json(value).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
    if (!whole) {
        encoded.pop_back();
    }
    return encoded;
}

// The strings of the array whose '[' is at `at`; stops at its end or at anything else.
std::vector<Token> read_string_array(std::string_view text, std::size_t at) {
    std::vector<Token> tokens;
    for (at = skip_blanks(text, at + 1); at < text.size() && text[at] == '"';) {
        tokens.push_back(read_token(text, at));
        at = skip_blanks(text, tokens.back().end);
        if (at >= text.size() || text[at] != ',') {
            break;
        }
        at = skip_blanks(text, at + 1);
    }
    return tokens;
}

// "NAME=VALUE" with everything after the first '=' masked; keys never hold '=' or an escape of
// it, so the raw text serves, also when cut off.
std::optional<Edit> environment_edit(std::string_view text, const Token& token) {
    const std::string_view content = token.raw(text);
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const bool whole = token.text.has_value();
    return Edit{token.begin, token.end,
                fmt::format("\"{}{}{}", content.substr(0, equals + 1), k_mask, whole ? "\"" : "")};
}

void command_edits(std::span<const Token> tokens, std::vector<Edit>& edits) {
    std::vector<Word> words;
    for (const Token& token : tokens) {
        words.push_back(Word{.value = token.text.value_or("")});
    }
    const Masks masks = secret_replacements(words);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].text) {
            edits.push_back({tokens[i].begin, tokens[i].end, "\"" + std::string(k_mask)});
        } else if (masks[i]) {
            edits.push_back({tokens[i].begin, tokens[i].end, token_text(*masks[i], true)});
        }
    }
}

void array_edits(std::string_view text, std::size_t at, Member kind, std::vector<Edit>& edits) {
    const std::vector<Token> tokens = read_string_array(text, at);
    if (kind == Member::environment) {
        for (const Token& token : tokens) {
            if (auto edit = environment_edit(text, token)) {
                edits.push_back(std::move(*edit));
            }
        }
        return;
    }
    if (kind == Member::command) {
        command_edits(tokens, edits);
        return;
    }
    // A health check: ["CMD-SHELL", line] or ["CMD", program, arguments...].
    if (tokens.size() < 2 || !tokens[0].text) {
        return;
    }
    if (*tokens[0].text == "CMD") {
        command_edits(std::span(tokens).subspan(1), edits);
    } else if (*tokens[0].text == "CMD-SHELL") {
        const Token& line = tokens[1];
        if (!line.text) {
            edits.push_back({line.begin, line.end, "\"" + std::string(k_mask)});
        } else if (const std::string masked = mask_secrets(*line.text); masked != *line.text) {
            edits.push_back({line.begin, line.end, token_text(masked, true)});
        }
    }
}

// What a free text such as a label's value may show.
std::optional<std::string> masked_text(std::string_view value) {
    if (auto url = mask_url(value)) {
        return url;
    }
    return mask_assignments(value);
}

// The members of the object whose '{' is at `at`, each "key": "text"; stops at anything else.
void object_edits(std::string_view text, std::size_t at, std::vector<Edit>& edits) {
    for (at = skip_blanks(text, at + 1); at < text.size() && text[at] == '"';) {
        const Token key = read_token(text, at);
        at = skip_blanks(text, key.end);
        if (!key.text || at >= text.size() || text[at] != ':') {
            return;
        }
        at = skip_blanks(text, at + 1);
        if (at >= text.size() || text[at] != '"') {
            return;
        }
        const Token value = read_token(text, at);
        if (!value.text) {
            // Cut off: its escapes cannot be read back, so a value that holds a secret goes whole.
            if (infra::names_secret(*key.text) || masked_text(value.raw(text))) {
                edits.push_back({value.begin, value.end, token_text(k_mask, false)});
            }
            return;
        }
        if (infra::names_secret(*key.text)) {
            edits.push_back({value.begin, value.end, token_text(k_mask, true)});
        } else if (auto masked = masked_text(*value.text)) {
            edits.push_back({value.begin, value.end, token_text(*masked, true)});
        }
        at = skip_blanks(text, value.end);
        if (at >= text.size() || text[at] != ',') {
            return;
        }
        at = skip_blanks(text, at + 1);
    }
}

// The member of `k_masked_members` whose key starts at `pos`, with where its value starts.
std::optional<std::pair<Member, std::size_t>> masked_member_at(std::string_view text,
                                                               std::size_t pos) {
    for (const MaskedMember& member : k_masked_members) {
        if (text.substr(pos, member.key.size()) != member.key) {
            continue;
        }
        const std::size_t colon = skip_blanks(text, pos + member.key.size());
        if (colon >= text.size() || text[colon] != ':') {
            return std::nullopt;
        }
        return std::pair{member.kind, skip_blanks(text, colon + 1)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> mask_assignments(std::string_view text) {
    std::string masked;
    std::size_t copied = 0;
    for (std::size_t equals = text.find('='); equals != std::string_view::npos;
         equals = text.find('=', equals + 1)) {
        std::size_t name = equals;
        while (name > copied && !contains(k_item_breaks, text[name - 1]) && text[name - 1] != '=') {
            --name;
        }
        if (name == equals || !infra::names_secret(text.substr(name, equals - name))) {
            continue;
        }
        const std::size_t end = std::min(text.find_first_of(k_item_breaks, equals), text.size());
        masked.append(text.substr(copied, equals + 1 - copied));
        masked += k_mask;
        copied = end;
        equals = std::max(equals, end == 0 ? 0 : end - 1);
    }
    if (copied == 0) {
        return std::nullopt;
    }
    masked.append(text.substr(copied));
    return masked;
}

std::string mask_output_secrets(std::string_view output) {
    std::vector<Edit> edits;
    for (std::size_t quote = output.find('"'); quote != std::string_view::npos;) {
        const auto member = masked_member_at(output, quote);
        std::size_t next = quote + 1;
        if (member && member->second < output.size()) {
            const std::size_t value = member->second;
            const std::size_t before = edits.size();
            if (output[value] == '[') {
                array_edits(output, value, member->first, edits);
            } else if (output[value] == '{' && member->first == Member::texts) {
                object_edits(output, value, edits);
            }
            next = edits.size() > before ? edits.back().end : value;
        }
        quote = output.find('"', next);
    }
    std::string masked;
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        masked.append(output.substr(copied, edit.begin - copied));
        masked += edit.text;
        copied = edit.end;
    }
    masked.append(output.substr(copied));
    return masked;
}

Masks secret_replacements(std::span<const Word> words) {
    Masks masked(words.size());
    const std::string_view program = words.empty() ? "" : std::string_view(words[0].value);
    const bool mysql = is_mysql_program(program);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i].value;
        const std::size_t equals = word.find('=');
        if (word.starts_with("MYSQL_PWD=")) {
            masked[i] = fmt::format("MYSQL_PWD={}", k_mask);
        } else if (word.starts_with("--pass") && equals != std::string_view::npos) {
            masked[i] = fmt::format("{}{}", word.substr(0, equals + 1), k_mask);
        } else if (word.starts_with("--pass")) {
            if (i + 1 < words.size()) {
                masked[++i] = std::string(k_mask);
            }
        } else if (mysql && word.starts_with('-') && !word.starts_with("--")) {
            masked[i] = mask_mysql_short(word);
        } else if (program == "curl") {
            i = mask_curl_word(words, i, masked);
        } else if (const auto last = mask_named_secret(words, i, masked)) {
            i = *last;
        } else if (auto url = mask_url(word)) {
            masked[i] = std::move(url);
        } else {
            masked[i] = mask_assignments(word);
        }
    }
    return masked;
}

std::string hide_texts(std::string text, std::span<const std::string> hidden) {
    for (const std::string& secret : hidden) {
        if (secret.empty()) {
            continue;
        }
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + k_mask.size())) {
            text.replace(at, secret.size(), k_mask);
        }
    }
    return text;
}

std::string mask_secrets(std::string_view command, HiddenTexts hidden) {
    const auto holds_hidden = [&](std::string_view text) {
        return std::ranges::any_of(hidden, [&](const std::string& secret) {
            return !secret.empty() && text.find(secret) != std::string_view::npos;
        });
    };
    std::string masked;
    std::size_t copied = 0;
    for (const Segment& segment : read_leniently(command)) {
        auto replacements = secret_replacements(segment.words);
        for (std::size_t i = 0; i < segment.words.size(); ++i) {
            const Word& word = segment.words[i];
            // Quotes may split a hidden text that the program receives whole ('ab''cd').
            const std::string& shown = replacements[i] ? *replacements[i] : word.value;
            if (holds_hidden(shown)) {
                replacements[i] = hide_texts(shown, hidden);
            }
            if (!replacements[i]) {
                continue;
            }
            masked.append(command.substr(copied, word.begin - copied));
            masked += requote(*replacements[i]);
            copied = word.end;
        }
    }
    masked.append(command.substr(copied));
    return hide_texts(std::move(masked), hidden);
}

}  // namespace corlen::remote_shell
