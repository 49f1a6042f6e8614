// Filling placeholders: the order of the steps, the plain values kept byte for byte, and hostile
// values read back by the real docker-compose, which must see exactly what was entered and no
// other line, key or service.
#include "compose_template/substitution.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::compose_template {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TemplateVariables all_set_to(const std::string& value) {
    TemplateVariables variables;
    for (const auto& variable : TEMPLATE_VARIABLES) {
        variables.*(variable.member) = value;
    }
    variables.auth_tag = "latest";
    return variables;
}

// `yaml` read by PyYAML, the reader docker-compose is built on, as JSON; `fast` with its libyaml
// loader, for large texts written by docker-compose itself.
Json read_yaml(const std::string& yaml, bool fast = false) {
    const std::string loader = fast ? "yaml.CSafeLoader" : "yaml.SafeLoader";
    const auto json =
        infra::run_process(infra::Command{.argv = {"python3", "-c",
                                                   "import json, sys, yaml\n"
                                                   "print(json.dumps(yaml.load(sys.stdin, Loader=" +
                                                       loader + ")))"},
                                          .stdin_data = yaml},
                           std::chrono::minutes(2));
    EXPECT_TRUE(json && json->success()) << (json ? json->err : "");
    return json && json->success() ? Json::parse(json->out) : Json();
}

// The configuration docker-compose reads from `text`, as JSON.
Json compose_config(const fs::path& dir, const std::string& text) {
    { std::ofstream(dir / "docker-compose.yml") << text; }
    const auto config = infra::run_process(
        infra::Command{
            .argv = {"docker-compose", "-f", (dir / "docker-compose.yml").string(), "config"}},
        std::chrono::minutes(5));
    EXPECT_TRUE(config && config->success())
        << (config ? config->err : error::debug_string(config.error())) << "\n"
        << text.substr(0, 4096);
    return config && config->success() ? read_yaml(config->out, text.size() > (1U << 20)) : Json();
}

// A value as Compose takes it: "$$" stands for "$".
std::string unescaped(std::string text) {
    return replace_all(text, "$$", "$");
}

constexpr std::string_view k_env_template =
    "GENERAL_NAME={{HOSPITAL_NAME}}\n# {{HOSPITAL_CODE}}\nGENERAL_PREFIX=X{{EMPLOYEE_PREFIX}}\n";

// A service of a template, for the order of the steps.
constexpr std::string_view k_service_template = R"(    image: busybox:{{AUTH_TAG}}
    environment:
      PLAIN: {{HOSPITAL_NAME}}
      DOUBLE: "{{HOSPITAL_LINE2}}"
      SINGLE: '{{HOSPITAL_LINE3}}'
      MIXED: pre-{{HOSPITAL_REG_NO}}-post  # a comment {{HOSPITAL_CODE}}
    labels:
      - LIST={{HOSPITAL_LOGO_URL}}
      - "QUOTED_LIST={{SERVER_IP}}"
)";

// The hostile values: YAML's indicators, types and breaks, Compose's variables, env-file quoting
// and comments, text that is not UTF-8.
const std::vector<std::string> k_hostile_values = {"latest",
                                                   "2526S",
                                                   "10.0.0.5",
                                                   "https://logo.example/a.png?x=1&y=2",
                                                   "",
                                                   " ",
                                                   "true",
                                                   "no",
                                                   "0123",
                                                   "1.5",
                                                   "~",
                                                   "null",
                                                   "2024-01-02",
                                                   "a: b",
                                                   "a #b",
                                                   "#x",
                                                   "- x",
                                                   "-",
                                                   "\"quoted\"",
                                                   "'single'",
                                                   "it's",
                                                   "back\\slash",
                                                   "$HOME",
                                                   "${HOME}",
                                                   "$$",
                                                   "Pa$HOME #x",
                                                   "line1\nline2",
                                                   "x\n    evil: 1",
                                                   "x\nservices:\n  evil:\n    image: busybox",
                                                   "tab\there",
                                                   "cr\r",
                                                   "ünïcødé",
                                                   "line\u2028sep",
                                                   "next\u0085line",
                                                   "{a: b}",
                                                   "[1, 2]",
                                                   "&anchor",
                                                   "*alias",
                                                   "!tag",
                                                   "|",
                                                   ">",
                                                   "% pct",
                                                   "@at",
                                                   "`tick`",
                                                   ": colon",
                                                   "ends:",
                                                   "?",
                                                   "key=val",
                                                   "a,b",
                                                   "ctl\x01\x7f",
                                                   "a\x7f"
                                                   "b",
                                                   "trailing ",
                                                   " lead",
                                                   "\u00a0nbsp",
                                                   "0o17",
                                                   "1e3",
                                                   "y",
                                                   ".inf",
                                                   "1_000",
                                                   "1:20",
                                                   "#",
                                                   "x$",
                                                   "a\\",
                                                   "emoji\U0001F600",
                                                   "---",
                                                   "<<",
                                                   "=",
                                                   "{{SERVER_IP}}",
                                                   "bad\xC3\"q",
                                                   "cut\xE2\x80"};

// A value that every position must take: a word that means nothing anywhere.
bool is_plain_word(std::string_view value) {
    if (value.empty() || value.front() == '-') {
        return false;
    }
    return std::ranges::all_of(value, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// Where a value is read back: a path below the service ("@" is the position's own key), the
// text around the value there, and whether the value stands in a key (the one key of the mapping
// at that path) rather than a value.
struct ReadBack {
    std::string_view path;
    std::string_view before;
    std::string_view after;
    bool key = false;
    bool holds_value = true;  // false: the text there is `before` alone
};

// One place a placeholder can stand, as lines of a service ("<>" is the placeholder, "@" the
// position's key). `any_text`: every value that is UTF-8 text must go in; elsewhere only plain
// words must, and any other value goes in exactly or is refused. `env_file`: a line of the
// service's env file. `compose_only`: what it means is docker-compose's reading alone (an env
// file, a list of labels).
struct Position {
    std::string_view name;
    std::string_view lines;
    std::vector<ReadBack> reads;
    bool any_text;
    bool env_file = false;
    bool compose_only = env_file;
};

const std::vector<Position> k_positions = {
    {"environment", "environment:\n  PLAIN: <>", {{"/environment/PLAIN", "", ""}}, true},
    {"label-item", "labels:\n  - LIST=<>", {{"/labels/LIST", "", ""}}, true, false, true},
    {"plain", "x-probe:\n  @: <>", {{"/x-probe/@", "", ""}}, true},
    {"commented", "x-probe:\n  @: pre-<>-post  # note", {{"/x-probe/@", "pre-", "-post"}}, true},
    {"double", "x-probe:\n  @: \"<>\"", {{"/x-probe/@", "", ""}}, true},
    {"single", "x-probe:\n  @: '<>'", {{"/x-probe/@", "", ""}}, true},
    {"after-double-key", "x-probe:\n  \"@\": <>", {{"/x-probe/@", "", ""}}, true},
    {"after-single-key", "x-probe:\n  '@': <>", {{"/x-probe/@", "", ""}}, true},
    {"plain-key", "x-probe:\n  @:\n    <>: v", {{"/x-probe/@", "", "", true}}, true},
    {"double-key", "x-probe:\n  @:\n    \"k-<>\": v", {{"/x-probe/@", "k-", "", true}}, true},
    {"single-key", "x-probe:\n  @:\n    '<>-k': v", {{"/x-probe/@", "", "-k", true}}, true},
    {"anchored",
     "x-probe:\n  @: &@ <>\n  @-alias: *@",
     {{"/x-probe/@", "", ""}, {"/x-probe/@-alias", "", ""}},
     true},
    {"tagged", "x-probe:\n  @: !!str <>", {{"/x-probe/@", "", ""}}, true},
    {"flow-sequence", "x-probe:\n  @: [<>, last]", {{"/x-probe/@/0", "", ""}}, true},
    {"flow-quoted",
     "x-probe:\n  @: [\"<>\", '<>']",
     {{"/x-probe/@/0", "", ""}, {"/x-probe/@/1", "", ""}},
     true},
    {"flow-mapping",
     "x-probe:\n  @: {k: <>, \"q\": pre <>}",
     {{"/x-probe/@/k", "", ""}, {"/x-probe/@/q", "pre ", ""}},
     true},
    {"flow-key", "x-probe:\n  @: {<>: v}", {{"/x-probe/@", "", "", true}}, true},
    {"flow-lines",
     "x-probe:\n  @: [\n      <>,\n      \"pre <>\"\n    ]",
     {{"/x-probe/@/0", "", ""}, {"/x-probe/@/1", "pre ", ""}},
     true},
    {"sequence-item", "x-probe:\n  @:\n    - <>", {{"/x-probe/@/0", "", ""}}, true},
    {"sequence-mapping", "x-probe:\n  @:\n    - k: <>", {{"/x-probe/@/0/k", "", ""}}, true},
    {"explicit-key", "x-probe:\n  @:\n    ? <>\n    : v", {{"/x-probe/@", "", "", true}}, true},
    {"literal", "x-probe:\n  @: |\n    <>\n    end", {{"/x-probe/@", "", "\nend\n"}}, false},
    {"literal-strip",
     "x-probe:\n  @: |-\n    pre <> post",
     {{"/x-probe/@", "pre ", " post"}},
     false},
    {"folded",
     "x-probe:\n  @: >\n    pre <> post\n    next",
     {{"/x-probe/@", "pre ", " post next\n"}},
     false},
    {"literal-keep", "x-probe:\n  @: |+\n    <>", {{"/x-probe/@", "", "\n"}}, false},
    {"plain-lines", "x-probe:\n  @: pre\n    <> post", {{"/x-probe/@", "pre ", " post"}}, false},
    {"double-lines",
     "x-probe:\n  @: \"pre\n    <> post\"",
     {{"/x-probe/@", "pre ", " post"}},
     false},
    {"single-lines", "x-probe:\n  @: 'pre\n    <> post'", {{"/x-probe/@", "pre ", " post"}}, false},
    {"comment", "x-probe:\n  # <>\n  @: v", {{"/x-probe/@", "v", "", false, false}}, false},
    {"trailing-comment", "x-probe:\n  @: v # <>", {{"/x-probe/@", "v", "", false, false}}, false},
};

// Env-file lines, read back from the service's environment.
const std::vector<Position> k_env_positions = {
    {"ENV_ALONE", "ENV_ALONE=<>", {{"/environment/ENV_ALONE", "", ""}}, false, true},
    {"ENV_AMID", "ENV_AMID=pre-<>-post", {{"/environment/ENV_AMID", "pre-", "-post"}}, false, true},
};

constexpr std::string_view k_placeholder = "{{HOSPITAL_NAME}}";

// `position`'s lines, indented by `indent`, for the service `service` of `value`; absent when
// refused (the refusal checked here).
std::optional<std::string> filled(const Position& position, const std::string& value,
                                  std::size_t indent, const std::string& service) {
    // Anchors are names of the whole document.
    std::string lines = replace_all(position.lines, "&@", "&" + service + "-@");
    lines = replace_all(lines, "*@", "*" + service + "-@");
    lines = replace_all(lines, "@", position.name);
    lines = replace_all(lines, "<>", k_placeholder);
    std::string text;
    for (const std::string_view line : infra::split_lines(lines)) {
        text += std::string(indent, ' ') + std::string(line) + "\n";
    }
    TemplateVariables variables;
    variables.hospital_name = value;
    variables.server_ip = "10.1.2.3";
    const auto result = substitute_variables(text, variables);
    const bool must_place =
        infra::is_valid_utf8(value) && (position.any_text || is_plain_word(value));
    if (result) {
        EXPECT_TRUE(infra::is_valid_utf8(value)) << position.name;
        EXPECT_FALSE(first_unfilled_placeholder(*result)) << *result;
        return *result;
    }
    const auto* refusal = result.error().get_if<error::Validation>();
    EXPECT_TRUE(refusal != nullptr) << error::debug_string(result.error());
    const std::string message = refusal != nullptr ? refusal->message : "";
    EXPECT_FALSE(must_place) << position.name << ": " << message;
    EXPECT_TRUE(message.starts_with("{{HOSPITAL_NAME}} cannot be filled on line ")) << message;
    if (value.size() >= 4) {
        EXPECT_EQ(message.find(value), std::string::npos) << message;
    }
    return std::nullopt;
}

// Every position with every hostile value, read back by PyYAML and by the real docker-compose:
// each value is read back exactly as typed, with nothing else around it, or refused.
TEST(SubstitutionTest, HostileValuesReadBackExactlyByDockerCompose) {
    testutil::TempDir dir;
    fs::create_directories(dir.path() / "env");
    std::string text = "version: \"3.8\"\nservices:\n";
    std::vector<std::vector<const Position*>> placed(k_hostile_values.size());
    for (std::size_t i = 0; i < k_hostile_values.size(); ++i) {
        const std::string& value = k_hostile_values[i];
        SCOPED_TRACE(testing::PrintToString(value));
        const std::string name = "app" + std::to_string(i);
        std::string service =
            "  " + name + ":\n    image: busybox\n    env_file: ./env/" + name + ".env\n";
        std::string probe;
        for (const Position& position : k_positions) {
            if (const auto lines = filled(position, value, 4, name)) {
                // The probes share one mapping: each goes in below its key.
                if (position.lines.starts_with("x-probe:\n")) {
                    probe += lines->substr(lines->find('\n') + 1);
                } else {
                    service += *lines;
                }
                placed[i].push_back(&position);
            }
        }
        service += "    x-probe:\n" + probe;
        std::string env;
        for (const Position& position : k_env_positions) {
            if (const auto line = filled(position, value, 0, name)) {
                env += *line;
                placed[i].push_back(&position);
            }
        }
        std::ofstream(dir.path() / "env" / (name + ".env"), std::ios::binary) << env;
        text += service;
    }
    const Json read = read_yaml(text);
    const Json config = compose_config(dir.path(), text);
    ASSERT_TRUE(config.is_object()) << text;
    ASSERT_EQ(config["services"].size(), k_hostile_values.size());
    for (std::size_t i = 0; i < k_hostile_values.size(); ++i) {
        const std::string& value = k_hostile_values[i];
        SCOPED_TRACE(testing::PrintToString(value));
        const std::string expected = value == "{{SERVER_IP}}" ? "10.1.2.3" : value;
        const std::string name = "app" + std::to_string(i);
        const Json& service = config["services"][name];
        EXPECT_EQ(service["image"], "busybox");
        for (const auto& [key, node] : service.items()) {
            EXPECT_TRUE(key == "image" || key == "environment" || key == "labels" ||
                        key == "x-probe")
                << key;
        }
        std::set<std::string> probes;
        for (const Position* position : placed[i]) {
            SCOPED_TRACE(position->name);
            if (position->lines.starts_with("x-probe:")) {
                probes.insert(std::string(position->name));
                if (position->lines.find("@-alias") != std::string_view::npos) {
                    probes.insert(std::string(position->name) + "-alias");
                }
            }
            for (const ReadBack& back : position->reads) {
                const Json::json_pointer path(replace_all(back.path, "@", position->name));
                const std::string want =
                    back.holds_value ? std::string(back.before) + expected + std::string(back.after)
                                     : std::string(back.before);
                // What docker-compose makes of the file (its output writes U+0085 in a form that
                // reads back as a blank, so that value is compared as read only), and what PyYAML
                // reads from it.
                std::vector<std::pair<const Json*, bool>> sources;
                if (value.find("\u0085") == std::string::npos) {
                    sources.emplace_back(&service, true);
                }
                if (!position->compose_only) {
                    sources.emplace_back(&read["services"][name], false);
                }
                for (const auto& [doc, from_compose] : sources) {
                    ASSERT_TRUE(doc->contains(path)) << path.to_string();
                    const Json& node = doc->at(path);
                    std::string got;
                    if (back.key) {
                        ASSERT_TRUE(node.is_object() && node.size() == 1) << node.dump();
                        got = node.begin().key();
                    } else {
                        ASSERT_TRUE(node.is_string()) << node.dump();
                        got = node.get<std::string>();
                    }
                    // Compose doubles '$' in what it writes; keys are not where its variables
                    // are read, so a key in the file holds the value as it is.
                    if (from_compose || !back.key) {
                        got = unescaped(got);
                    }
                    EXPECT_EQ(got, want)
                        << (from_compose ? "docker-compose " : "PyYAML ") << path.to_string();
                }
            }
        }
        std::set<std::string> keys;
        for (const auto& [key, node] : service["x-probe"].items()) {
            keys.insert(key);
        }
        EXPECT_EQ(keys, probes);
    }
}

TEST(SubstitutionTest, EnvValuesGoInAsTheyAreAndLineBreaksAreRefused) {
    const std::vector<std::string> values = {
        "latest",  "10.0.0.5",           "a=b",       "x#y",          "with space",
        "ünïcødé", "https://h/?a=1&b=2", "mid'quote", "{{SERVER_IP}}"};
    testutil::TempDir dir;
    fs::create_directories(dir.path() / "env");
    std::string text = "version: \"3.8\"\nservices:\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        TemplateVariables variables = all_set_to(values[i]);
        variables.server_ip = "10.1.2.3";
        const auto env = substitute_variables(k_env_template, variables);
        ASSERT_OK(env);
        const std::string expected = values[i] == "{{SERVER_IP}}" ? "10.1.2.3" : values[i];
        EXPECT_EQ(*env, "GENERAL_NAME=" + expected + "\n# " + expected + "\nGENERAL_PREFIX=X" +
                            expected + "\n");
        const std::string name = "app" + std::to_string(i);
        std::ofstream(dir.path() / "env" / (name + ".env")) << *env;
        text += "  " + name + ":\n    image: busybox\n    env_file: ./env/" + name + ".env\n";
    }
    const Json config = compose_config(dir.path(), text);
    ASSERT_TRUE(config.is_object());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        const Json& environment = config["services"]["app" + std::to_string(i)]["environment"];
        EXPECT_EQ(environment.size(), 2U) << environment.dump();
        EXPECT_EQ(environment["GENERAL_NAME"],
                  values[i] == "{{SERVER_IP}}" ? "10.1.2.3" : values[i]);
    }
    for (const std::string value : {"a\nEVIL=1", "a\rEVIL=1", "a\r\n", "a\u2028b"}) {
        TemplateVariables variables = all_set_to("ok");
        variables.employee_prefix = value;
        const auto refused = substitute_variables(k_env_template, variables);
        ASSERT_FALSE(refused) << testing::PrintToString(value);
        EXPECT_EQ(
            error::debug_string(refused.error()),
            R"(Validation("{{EMPLOYEE_PREFIX}} cannot be filled on line 3: its value holds a line break"))");
    }
}

TEST(SubstitutionTest, PlainValuesStayByteForByte) {
    const std::string text =
        "services:\n  a:\n    image: repo/auth:{{AUTH_TAG}}\n    environment:\n"
        "      - PREFIX={{EMPLOYEE_PREFIX}}\n      IP: {{SERVER_IP}}\r\n      LOGO: "
        "{{HOSPITAL_LOGO_URL}}\n";
    TemplateVariables variables = all_set_to("x");
    variables.auth_tag = "1.4.2-rc1";
    variables.employee_prefix = "EMP";
    variables.server_ip = "192.168.1.20";
    variables.hospital_logo_url = "https://cdn.example/logo.png";
    EXPECT_EQ(
        substitute_variables(text, variables).value_or(""),
        "services:\n  a:\n    image: repo/auth:1.4.2-rc1\n    environment:\n"
        "      - PREFIX=EMP\n      IP: 192.168.1.20\r\n      LOGO: https://cdn.example/logo.png\n");
}

// A whole value written as a scalar of its own, as the built-in Compose file writes its values.
TEST(SubstitutionTest, ScalarsAreQuotedOnlyWhereTheyMustBe) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"S3cret", "S3cret"},
        {"tavo_admin", "tavo_admin"},
        {"192.168.1.20", "192.168.1.20"},
        {"host:5000/tavo", "host:5000/tavo"},
        {"", "\"\""},
        {"0123", "\"0123\""},
        {"1e3", "\"1e3\""},
        {"0o17", "\"0o17\""},
        {"0X1F", "\"0X1F\""},
        {"true", "\"true\""},
        {"No", "\"No\""},
        {"null", "\"null\""},
        {"-x", "\"-x\""},
        {"ends:", "\"ends:\""},
        {"a b", "\"a b\""},
        {"p$ss", "\"p$$ss\""},
        {"q\"uo\\te", "\"q\\\"uo\\\\te\""},
        {"line\nbreak", "\"line\\nbreak\""},
        // YAML 1.1's other numbers, and what only looks like one.
        {"1_000", "\"1_000\""},
        {"1:20:30", "\"1:20:30\""},
        {"1:20.5", "\"1:20.5\""},
        {"-.INF", "\"-.INF\""},
        {".NaN", "\".NaN\""},
        {"+0b101", "\"+0b101\""},
        {"1.", "\"1.\""},
        {"2001-12-14t21:59", "\"2001-12-14t21:59\""},
        {"<<", "\"<<\""},
        {"1:60", "1:60"},
        {"0x", "0x"},
        {"0b2", "0b2"},
        {"1e", "1e"},
        {"12-13", "12-13"},
        {".nan.", ".nan."},
        {"y2", "y2"},
        // Bytes that are not UTF-8 stand alone, never joined to the quote after them.
        {"bad\xC3", "\"bad\\xC3\""},
        {"x\xE2\x80", "\"x\\xE2\\x80\""},
    };
    for (const auto& [value, written] : cases) {
        EXPECT_EQ(compose_scalar(value), written) << value;
    }
}

TEST(SubstitutionTest, StepsRunInTableOrderOnTheTextLeftBefore) {
    TemplateVariables variables = all_set_to("");
    variables.hospital_name = "{{SERVER_IP}}";
    variables.server_ip = "10.0.0.5";
    variables.hospital_code = "H1";
    EXPECT_EQ(substitute_variables("NAME={{HOSPITAL_NAME}}\n", variables).value_or(""),
              "NAME=10.0.0.5\n");
    variables.server_ip = "{{HOSPITAL_CODE}}";
    EXPECT_EQ(substitute_variables("IP={{SERVER_IP}}\n", variables).value_or(""),
              "IP={{HOSPITAL_CODE}}\n");
    // Nothing left to fill: a second pass changes nothing.
    variables = all_set_to("a \"b\" $c");
    const auto once = substitute_variables(k_service_template, variables);
    ASSERT_OK(once);
    EXPECT_EQ(substitute_variables(*once, variables).value_or(""), *once);
}

// Where the text around a value cannot change its style, the value goes in as it is or is
// refused with the reason; elsewhere the scalar holding it is quoted as needed.
TEST(SubstitutionTest, EachPlaceEitherKeepsTheValueOrSaysWhyNot) {
    const std::string long_word(2000, 'k');
    const struct {
        std::string text;
        std::string value;
        std::string result;  // the filled text, or the refusal after "{{HOSPITAL_CODE}} ..."
    } cases[] = {
        {"services:\n  {{HOSPITAL_CODE}}-api:\n    image: x\n", "h1",
         "services:\n  h1-api:\n    image: x\n"},
        {"services:\n  {{HOSPITAL_CODE}}-api:\n    image: x\n", "h1:\n  evil",
         "services:\n  \"h1:\\n  evil-api\":\n    image: x\n"},
        {"ports: [{{HOSPITAL_CODE}}]\n", "8080:80", "ports: [\"8080:80\"]\n"},
        {"ports: [{{HOSPITAL_CODE}}]\n", "1, 2", "ports: [\"1, 2\"]\n"},
        {"ports: [{{HOSPITAL_CODE}}]\n", "x1", "ports: [x1]\n"},
        // A "?" inside a plain scalar is text, not a key indicator.
        {"test: [CMD, curl, http://h/health?token={{HOSPITAL_CODE}}]\n", "abc",
         "test: [CMD, curl, http://h/health?token=abc]\n"},
        {"\"KEY\": {{HOSPITAL_CODE}}\n", "Pa$HOME #x", "\"KEY\": \"Pa$$HOME #x\"\n"},
        {"a: &anchor {{HOSPITAL_CODE}}\n", "", "a: &anchor \"\"\n"},
        {"a: &{{HOSPITAL_CODE}} x\nb: *{{HOSPITAL_CODE}}\n", "h-1", "a: &h-1 x\nb: *h-1\n"},
        {"a: &{{HOSPITAL_CODE}} x\n", "h 1", "line 1: its value would need quoting there"},
        {"{{HOSPITAL_CODE}}: x\n", long_word,
         "line 1: its value makes the key longer than YAML allows"},
        {"command: >\n  run --site {{HOSPITAL_CODE}}\n", "H1", "command: >\n  run --site H1\n"},
        {"command: >\n  run --site {{HOSPITAL_CODE}}\n", "H1\nx",
         "line 2: its value holds a line break"},
        {"command: |\n  {{HOSPITAL_CODE}}\n",
         "a\x7f"
         "b",
         "line 2: its value holds a control character"},
        {"command: |\n  {{HOSPITAL_CODE}}\n", " x",
         "line 2: its value would start a line of a block scalar with a blank"},
        {"command: |\n  a\n  {{HOSPITAL_CODE}}\n", "",
         "line 3: its value would leave a line of a block scalar empty"},
        {"command: |\n  {{HOSPITAL_CODE}} $HOME\n", "$x", "command: |\n  $$x $HOME\n"},
        {"a: pre\n  {{HOSPITAL_CODE}}\n", "a b",
         "line 2: its value would need quoting inside a multi-line scalar"},
        {"a: \"pre\n  {{HOSPITAL_CODE}} post\"\n", "a b", "a: \"pre\n  a\\x20b post\"\n"},
        {"a: 'pre\n  {{HOSPITAL_CODE}} post'\n", "\tx",
         "line 2: its value needs quoting inside a multi-line scalar"},
        {"a: 'pre\n  {{HOSPITAL_CODE}} post'\n", "",
         "line 2: an empty value there would change how the lines of a multi-line scalar are "
         "joined"},
        {"a: x # {{HOSPITAL_CODE}}\n", "bad\xC3", "line 1: its value is not valid UTF-8"},
        {"KEY={{HOSPITAL_CODE}}\n", "pa$word",
         "line 1: its value holds \"$\" before a name or "
         "brace, which an env file reads as a variable"},
        {"KEY={{HOSPITAL_CODE}}\n", "pa$", "KEY=pa$\n"},
        {"KEY={{HOSPITAL_CODE}}\n", "'x'",
         "line 1: its value starts with a blank, a quote or "
         "\"#\", which an env file does not keep"},
        {"KEY={{HOSPITAL_CODE}}\n", "x ",
         "line 1: its value ends with a blank, which an env "
         "file does not keep"},
        {"KEY=a{{HOSPITAL_CODE}}\n", " #b",
         "line 1: its value holds \" #\", which an env file "
         "reads as a comment"},
        {"KEY=\"{{HOSPITAL_CODE}}\"\n", "a \"b\"",
         "line 1: its value holds a quote or backslash, "
         "which ends or escapes the env file's quoting"},
        {"KEY=\"{{HOSPITAL_CODE}}\"\n", " a #b ", "KEY=\" a #b \"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " with " + testing::PrintToString(c.value));
        TemplateVariables variables;
        variables.hospital_code = c.value;
        const auto filled = substitute_variables(c.text, variables);
        if (c.result.starts_with("line ")) {
            ASSERT_FALSE(filled) << *filled;
            EXPECT_EQ(error::debug_string(filled.error()),
                      "Validation(\"{{HOSPITAL_CODE}} cannot be filled on " +
                          replace_all(c.result, "\"", "\\\"") + "\")");
        } else {
            ASSERT_TRUE(filled) << error::debug_string(filled.error());
            EXPECT_EQ(*filled, c.result);
        }
    }
}

// A line or a value of any length is scanned, never matched by recursion: a megabyte comment,
// template line and values are filled and read back by docker-compose as typed, and a filled text
// larger than a Compose file may be is refused.
TEST(SubstitutionTest, MegabyteLinesAndValuesAreFilledAndReadBack) {
    constexpr std::size_t k_mebibyte = std::size_t{1} << 20;
    const std::string digits(k_mebibyte, '7');
    std::string hostile;
    while (hostile.size() < k_mebibyte) {
        hostile += "Pa$HOME #x\t'\"\\ \xC3\xBC: {a} ";
    }
    const std::string text = "# " + std::string(k_mebibyte, 'c') +
                             "\nversion: \"3.8\"\nservices:\n  app:\n    image: busybox\n"
                             "    env_file: ./env/app.env\n    x-probe:\n"
                             "      plain: {{MYSQL_PASSWORD}}\n"
                             "      hostile: {{HOSPITAL_NAME}}\n"
                             "      block: |\n        {{HOSPITAL_NAME}}\n"
                             "      long-line: " +
                             std::string(k_mebibyte, 'a') + "-{{HOSPITAL_CODE}}\n";
    TemplateVariables variables;
    variables.mysql_password = digits;
    variables.hospital_name = hostile;
    variables.hospital_code = "H1";
    const auto filled = substitute_variables(text, variables);
    ASSERT_OK(filled);
    const auto env = substitute_variables("PASSWORD={{MYSQL_PASSWORD}}\n", variables);
    ASSERT_OK(env);

    testutil::TempDir dir;
    fs::create_directories(dir.path() / "env");
    std::ofstream(dir.path() / "env" / "app.env", std::ios::binary) << *env;
    const Json config = compose_config(dir.path(), *filled);
    ASSERT_TRUE(config.is_object());
    const Json& app = config["services"]["app"];
    EXPECT_EQ(unescaped(app["x-probe"]["plain"].get<std::string>()), digits);
    EXPECT_EQ(unescaped(app["x-probe"]["hostile"].get<std::string>()), hostile);
    EXPECT_EQ(unescaped(app["x-probe"]["block"].get<std::string>()), hostile + "\n");
    EXPECT_EQ(app["x-probe"]["long-line"], std::string(k_mebibyte, 'a') + "-H1");
    EXPECT_EQ(app["environment"]["PASSWORD"], digits);

    // In a key the value would pass what YAML takes; and the filled text must stay a size that
    // can be read back.
    variables.hospital_code = digits;
    EXPECT_EQ(
        error::debug_string(substitute_variables("{{HOSPITAL_CODE}}: x\n", variables).error()),
        "Validation(\"{{HOSPITAL_CODE}} cannot be filled on line 1: its value makes the key "
        "longer than YAML allows\")");
    std::string many;
    for (int i = 0; i < 17; ++i) {
        many += "- {{HOSPITAL_CODE}}\n";
    }
    EXPECT_EQ(error::debug_string(substitute_variables(many, variables).error()),
              "Validation(\"The filled text would be larger than 16 MiB\")");
}

TEST(SubstitutionTest, FindsOnlyPlaceholderShapedBraces) {
    EXPECT_EQ(first_unfilled_placeholder("a {{.State}} b {{SERVER_IP}}").value_or(""),
              "{{SERVER_IP}}");
    EXPECT_FALSE(first_unfilled_placeholder("{{}} {{lower}} {{ SPACED }} {X}"));
}

}  // namespace
}  // namespace corlen::compose_template
