// Filling placeholders: the order of the steps, the plain values kept byte for byte, and hostile
// values read back by the real docker-compose, which must see exactly what was entered and no
// other line, key or service.
#include "compose_template/substitution.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
const std::vector<std::string> k_hostile_values = {
    "latest", "2526S", "10.0.0.5", "https://logo.example/a.png?x=1&y=2", "", " ", "true", "no",
    "0123", "1.5", "~", "null", "2024-01-02", "a: b", "a #b", "#x", "- x", "-", "\"quoted\"",
    "'single'", "it's", "back\\slash", "$HOME", "${HOME}", "$$", "Pa$HOME #x", "line1\nline2",
    "x\n    evil: 1", "x\nservices:\n  evil:\n    image: busybox", "tab\there", "cr\r", "ünïcødé",
    "line\u2028sep", "next\u0085line", "{a: b}", "[1, 2]", "&anchor", "*alias", "!tag", "|", ">",
    "% pct", "@at", "`tick`", ": colon", "ends:", "?", "key=val", "a,b", "ctl\x01\x7f",
    "a\x7f"
    "b",
    "trailing ", " lead", "\u00a0nbsp", "0o17", "1e3", "y", ".inf", "1_000", "1:20", "#", "x$",
    "a\\", "emoji\U0001F600", "---", "<<", "=", "{{SERVER_IP}}", "bad\xC3\"q", "cut\xE2\x80",
    // A colon at the end before the template's own
    // text; what only a tag or an escape changes;
    // breaks and marks of other readers; a key
    // longer than an implicit key may be.
    "evil:", "yes", "0", "n", "x  ", "--- !!int 5", "...", "para\u2029graph", "\u200eltr",
    "\uFEFFbom", std::string(1100, 'k')};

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

// What a position must take: every value that is UTF-8 text; plain words; or only what reads
// back exactly (a value may be refused there whatever it is).
enum class Takes { any_text, words, exact_or_refused };

// One place a placeholder can stand, as lines of a service ("<>" is the placeholder, "@" the
// position's key). `takes`: what must go in there; any other value goes in exactly or is refused.
// `implicit_key`: the value stands in a key that YAML bounds to 1024 characters. `env_file`: lines
// of the service's env file. `compose_only`: what it means is docker-compose's reading alone (a
// list of labels).
struct Position {
    std::string_view name;
    std::string_view lines;
    std::vector<ReadBack> reads;
    Takes takes;
    bool env_file = false;
    bool compose_only = false;
    bool implicit_key = false;
};

const std::vector<Position> k_positions = {
    {"environment", "environment:\n  PLAIN: <>", {{"/environment/PLAIN", "", ""}}, Takes::any_text},
    {"label-item",
     "labels:\n  - LIST=<>\n  - AMID=x <> y",
     {{"/labels/LIST", "", ""}, {"/labels/AMID", "x ", " y"}},
     Takes::any_text,
     false,
     true},
    {"plain", "x-probe:\n  @: <>", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"commented",
     "x-probe:\n  @: pre-<>-post  # note",
     {{"/x-probe/@", "pre-", "-post"}},
     Takes::any_text},
    {"double", "x-probe:\n  @: \"<>\"", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"single", "x-probe:\n  @: '<>'", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"after-double-key", "x-probe:\n  \"@\": <>", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"after-single-key", "x-probe:\n  '@': <>", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"plain-key",
     "x-probe:\n  @:\n    <>: v",
     {{"/x-probe/@", "", "", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"double-key",
     "x-probe:\n  @:\n    \"k-<>\": v",
     {{"/x-probe/@", "k-", "", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"single-key",
     "x-probe:\n  @:\n    '<>-k': v",
     {{"/x-probe/@", "", "-k", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"anchored",
     "x-probe:\n  @: &@ <>\n  @-alias: *@",
     {{"/x-probe/@", "", ""}, {"/x-probe/@-alias", "", ""}},
     Takes::any_text},
    {"tagged", "x-probe:\n  @: !!str <>", {{"/x-probe/@", "", ""}}, Takes::any_text},
    {"flow-sequence", "x-probe:\n  @: [<>, last]", {{"/x-probe/@/0", "", ""}}, Takes::any_text},
    {"flow-quoted",
     "x-probe:\n  @: [\"<>\", '<>']",
     {{"/x-probe/@/0", "", ""}, {"/x-probe/@/1", "", ""}},
     Takes::any_text},
    {"flow-mapping",
     "x-probe:\n  @: {k: <>, \"q\": pre <>}",
     {{"/x-probe/@/k", "", ""}, {"/x-probe/@/q", "pre ", ""}},
     Takes::any_text},
    {"flow-key",
     "x-probe:\n  @: {<>: v}",
     {{"/x-probe/@", "", "", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"flow-lines",
     "x-probe:\n  @: [\n      <>,\n      \"pre <>\"\n    ]",
     {{"/x-probe/@/0", "", ""}, {"/x-probe/@/1", "pre ", ""}},
     Takes::any_text},
    {"sequence-item", "x-probe:\n  @:\n    - <>", {{"/x-probe/@/0", "", ""}}, Takes::any_text},
    {"sequence-mapping",
     "x-probe:\n  @:\n    - k: <>",
     {{"/x-probe/@/0/k", "", ""}},
     Takes::any_text},
    {"explicit-key",
     "x-probe:\n  @:\n    ? <>\n    : v",
     {{"/x-probe/@", "", "", true}},
     Takes::any_text},
    {"literal", "x-probe:\n  @: |\n    <>\n    end", {{"/x-probe/@", "", "\nend\n"}}, Takes::words},
    {"literal-strip",
     "x-probe:\n  @: |-\n    pre <> post",
     {{"/x-probe/@", "pre ", " post"}},
     Takes::words},
    {"folded",
     "x-probe:\n  @: >\n    pre <> post\n    next",
     {{"/x-probe/@", "pre ", " post next\n"}},
     Takes::words},
    {"literal-keep", "x-probe:\n  @: |+\n    <>", {{"/x-probe/@", "", "\n"}}, Takes::words},
    {"plain-lines",
     "x-probe:\n  @: pre\n    <> post",
     {{"/x-probe/@", "pre ", " post"}},
     Takes::words},
    {"double-lines",
     "x-probe:\n  @: \"pre\n    <> post\"",
     {{"/x-probe/@", "pre ", " post"}},
     Takes::words},
    {"single-lines",
     "x-probe:\n  @: 'pre\n    <> post'",
     {{"/x-probe/@", "pre ", " post"}},
     Takes::words},
    {"comment", "x-probe:\n  # <>\n  @: v", {{"/x-probe/@", "v", "", false, false}}, Takes::words},
    {"trailing-comment",
     "x-probe:\n  @: v # <>",
     {{"/x-probe/@", "v", "", false, false}},
     Takes::words},
    // Template text around the value: the whole scalar decides its style.
    {"plain-amid", "x-probe:\n  @: x <> y", {{"/x-probe/@", "x ", " y"}}, Takes::any_text},
    {"key-amid",
     "x-probe:\n  @:\n    <> x: v",
     {{"/x-probe/@", "", " x", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"anchored-key",
     "x-probe:\n  @:\n    &@-k <>: v",
     {{"/x-probe/@", "", "", true}},
     Takes::any_text,
     false,
     false,
     true},
    {"env-shaped-key",
     "x-probe:\n  @:\n    A=B: <>",
     {{"/x-probe/@/A=B", "", ""}},
     Takes::any_text},
    // Keys of flow mappings without a value: no '$' of Compose there.
    {"flow-explicit-key", "x-probe:\n  @: {? <>}", {{"/x-probe/@", "", "", true}}, Takes::any_text},
    {"flow-pair", "x-probe:\n  @: [{ <> }]", {{"/x-probe/@/0", "", "", true}}, Takes::any_text},
    // The non-specific tag resolves even a quoted scalar by its text.
    {"nonspecific", "x-probe:\n  @: ! <>", {{"/x-probe/@", "", ""}}, Takes::exact_or_refused},
    {"nonspecific-quoted",
     "x-probe:\n  @: ! \"<>\"",
     {{"/x-probe/@", "", ""}},
     Takes::exact_or_refused},
    {"nonspecific-below",
     "x-probe:\n  @: !\n    <>",
     {{"/x-probe/@", "", ""}},
     Takes::exact_or_refused},
    {"nonspecific-flow",
     "x-probe:\n  @: [! <>]",
     {{"/x-probe/@/0", "", ""}},
     Takes::exact_or_refused},
};

// Env-file lines, read back from the service's environment and by python-dotenv.
const std::vector<Position> k_env_positions = {
    {"ENV_ALONE", "ENV_ALONE=<>", {{"/ENV_ALONE", "", ""}}, Takes::words, true},
    {"ENV_AMID", "ENV_AMID=pre-<>-post", {{"/ENV_AMID", "pre-", "-post"}}, Takes::words, true},
    {"ENV_COMMENTED",
     "ENV_COMMENTED=<>  # third line",
     {{"/ENV_COMMENTED", "", ""}},
     Takes::words,
     true},
    {"ENV_BEFORE_COMMENT",
     "ENV_BEFORE_COMMENT=pre <> # note",
     {{"/ENV_BEFORE_COMMENT", "pre ", ""}},
     Takes::words,
     true},
    {"ENV_EXPORT", "export ENV_EXPORT=<>", {{"/ENV_EXPORT", "", ""}}, Takes::words, true},
    {"ENV_INDENTED", "  ENV_INDENTED=<>", {{"/ENV_INDENTED", "", ""}}, Takes::words, true},
    {"ENV_SPACED", "ENV_SPACED = <>", {{"/ENV_SPACED", "", ""}}, Takes::words, true},
    {"ENV_COLON", "ENV_COLON=B: <>", {{"/ENV_COLON", "B: ", ""}}, Takes::words, true},
    {"ENV_DOUBLE", "ENV_DOUBLE=\"<>\"", {{"/ENV_DOUBLE", "", ""}}, Takes::words, true},
    {"ENV_SINGLE", "ENV_SINGLE='<>'", {{"/ENV_SINGLE", "", ""}}, Takes::words, true},
    {"ENV_LINES",
     "ENV_LINES=\"pre\n  <> post\"",
     {{"/ENV_LINES", "pre\n  ", " post"}},
     Takes::words,
     true},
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
    const bool must_place = infra::is_valid_utf8(value) &&
                            (position.takes == Takes::any_text ||
                             (position.takes == Takes::words && is_plain_word(value))) &&
                            !(position.implicit_key && value.size() > 1000);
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

// What python-dotenv, the reader docker-compose takes env files with, reads from each file of
// `files` (by name), as JSON: a variable without "=" reads as null.
Json read_env_files(const std::map<std::string, fs::path>& files) {
    Json paths = Json::object();
    for (const auto& [name, path] : files) {
        paths[name] = path.string();
    }
    const auto json = infra::run_process(
        infra::Command{.argv = {"python3", "-c",
                                "import json, sys, dotenv\n"
                                "paths = json.load(sys.stdin)\n"
                                "print(json.dumps({name: dotenv.dotenv_values(path, "
                                "encoding='utf-8-sig') for name, path in paths.items()}))"},
                       .stdin_data = paths.dump()},
        std::chrono::minutes(2));
    EXPECT_TRUE(json && json->success()) << (json ? json->err : "");
    return json && json->success() ? Json::parse(json->out) : Json();
}

// Every position with every hostile value, read back by PyYAML, by python-dotenv and by the real
// docker-compose: each value is read back exactly as typed, with nothing else around it, or
// refused.
TEST(SubstitutionTest, HostileValuesReadBackExactlyByDockerCompose) {
    testutil::TempDir dir;
    fs::create_directories(dir.path() / "env");
    std::string text = "version: \"3.8\"\nservices:\n";
    std::vector<std::vector<const Position*>> placed(k_hostile_values.size());
    std::map<std::string, fs::path> env_files;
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
        env_files[name] = dir.path() / "env" / (name + ".env");
        std::ofstream(env_files[name], std::ios::binary) << env;
        text += service;
    }
    const Json read = read_yaml(text);
    const Json dotenv = read_env_files(env_files);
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
        std::set<std::string> variables;  // from the env file
        bool environment_placed = false;  // the service's own variable
        for (const Position* position : placed[i]) {
            SCOPED_TRACE(position->name);
            if (position->lines.starts_with("x-probe:")) {
                probes.insert(std::string(position->name));
                if (position->lines.find("@-alias") != std::string_view::npos) {
                    probes.insert(std::string(position->name) + "-alias");
                }
            }
            if (position->env_file) {
                variables.insert(std::string(position->name));
            }
            environment_placed = environment_placed || position->name == "environment";
            for (const ReadBack& back : position->reads) {
                const std::string path = replace_all(back.path, "@", position->name);
                const std::string want =
                    back.holds_value ? std::string(back.before) + expected + std::string(back.after)
                                     : std::string(back.before);
                // What docker-compose makes of the files (its output writes U+0085 in a form that
                // reads back as a blank, so that value is compared as read only), what PyYAML
                // reads from the Compose file and what python-dotenv reads from the env file.
                struct Source {
                    const Json* doc;
                    std::string path;
                    std::string_view reader;
                };
                std::vector<Source> sources;
                if (value.find("\u0085") == std::string::npos) {
                    sources.push_back({&service, position->env_file ? "/environment" + path : path,
                                       "docker-compose"});
                }
                if (position->env_file) {
                    sources.push_back({&dotenv[name], path, "python-dotenv"});
                } else if (!position->compose_only) {
                    sources.push_back({&read["services"][name], path, "PyYAML"});
                }
                for (const Source& source : sources) {
                    const Json::json_pointer pointer(source.path);
                    ASSERT_TRUE(source.doc->contains(pointer)) << source.reader << " " << path;
                    const Json& node = source.doc->at(pointer);
                    std::string got;
                    if (back.key) {
                        ASSERT_TRUE(node.is_object() && node.size() == 1) << node.dump();
                        got = node.begin().key();
                    } else {
                        ASSERT_TRUE(node.is_string()) << source.reader << " " << node.dump();
                        got = node.get<std::string>();
                    }
                    // Compose doubles '$' in what it writes; keys are not where its variables
                    // are read, so a key in the file holds the value as it is. An env file
                    // holds the value as it is.
                    if (source.reader == "docker-compose" ||
                        (source.reader == "PyYAML" && !back.key)) {
                        got = unescaped(got);
                    }
                    EXPECT_EQ(got, want) << source.reader << " " << path;
                }
            }
        }
        // No value adds a variable: the environment holds the position's own and those placed.
        std::set<std::string> read_variables;
        for (const auto& [key, node] : dotenv[name].items()) {
            read_variables.insert(key);
        }
        EXPECT_EQ(read_variables, variables);
        if (value.find("\u0085") == std::string::npos) {
            if (environment_placed) {
                variables.insert("PLAIN");
            }
            read_variables.clear();
            for (const auto& [key, node] : service["environment"].items()) {
                read_variables.insert(key);
            }
            EXPECT_EQ(read_variables, variables);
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

// Template shapes where a value could change what a reader sees: text after a value ending in
// ":", env lines of every form, line breaks only some readers take, the non-specific tag, keys
// and their bounds, document markers and a template's own backslash.
TEST(SubstitutionTest, TemplateShapesKeepTheValueOrRefuseIt) {
    const std::string key_1021(1021, 'k');
    const std::string key_1022(1022, 'k');
    const std::string long_word(2000, 'k');
    const struct {
        std::string text;
        std::string value;
        std::string result;  // the filled text, or the refusal after "{{HOSPITAL_CODE}} ..."
    } cases[] = {
        // The whole filled scalar decides plain or quoted.
        {"labels:\n  - A=x {{HOSPITAL_CODE}} y\n", "evil:", "labels:\n  - \"A=x evil: y\"\n"},
        {"k: {{HOSPITAL_CODE}} b\n", "evil:", "k: \"evil: b\"\n"},
        {"{{HOSPITAL_CODE}} x: v\n", "evil:", "\"evil: x\": v\n"},
        {"k: a:{{HOSPITAL_CODE}} b\n", "", "k: \"a: b\"\n"},
        {"k: [x{{HOSPITAL_CODE}}, y]\n", "", "k: [x, y]\n"},
        {"k: pre\n  a:{{HOSPITAL_CODE}} b\n", "",
         "line 2: its value would need quoting inside a multi-line scalar"},
        // Env lines in every form readers take, and what they would read otherwise.
        {"K={{HOSPITAL_CODE}}  # third line\n", "",
         "line 1: its value would not read back as typed from the env line"},
        {"K=a{{HOSPITAL_CODE}} # c\n", "b  ",
         "line 1: its value would not read back as typed from the env line"},
        {"K=a{{HOSPITAL_CODE}} # c\n", "b c", "K=ab c # c\n"},
        {"export K={{HOSPITAL_CODE}}\n", "a b", "export K=a b\n"},
        {" K={{HOSPITAL_CODE}}\n", "a b", " K=a b\n"},
        {"K = {{HOSPITAL_CODE}}\n", "a b", "K = a b\n"},
        {"K={{HOSPITAL_CODE}}\n", "\"x\"",
         "line 1: its value starts with a blank, a quote or \"#\", which an env file does not "
         "keep"},
        {"K={{HOSPITAL_CODE}}\"x\"\n", "",
         "line 1: its value would not read back as typed from "
         "the env line"},
        {"K=\"pre\n{{HOSPITAL_CODE}} post\"\nL=1\n", "a b", "K=\"pre\na b post\"\nL=1\n"},
        {"K=\"pre\n{{HOSPITAL_CODE}} post\"\nL=1\n", "a\"b",
         "line 2: its value holds a quote or backslash, which ends or escapes the env file's "
         "quoting"},
        {"K='pre\n  {{HOSPITAL_CODE}}'\n", "$HOME",
         "line 2: its value holds \"$\" before a name or brace, which an env file reads as a "
         "variable"},
        {"{{HOSPITAL_CODE}}_URL=x\n", "H1", "H1_URL=x\n"},
        {"{{HOSPITAL_CODE}}_URL=x\n", "a=b",
         "line 1: its value cannot stand in an env file's variable name"},
        // A line of both shapes: in an env file an env line, among YAML a key.
        {"A=B: {{HOSPITAL_CODE}}\n", "yes", "A=B: yes\n"},
        {"services: {}\nA=B: {{HOSPITAL_CODE}}\n", "yes", "services: {}\nA=B: \"yes\"\n"},
        {"services: {}\nK={{HOSPITAL_CODE}}\n", "a: b", "services: {}\n\"K=a: b\"\n"},
        // A template's own backslash would escape the value's first character.
        {"KEY=\"x\\{{HOSPITAL_CODE}}\"\n", "n",
         "line 1: the backslash before it would escape its value's first character"},
        {"KEY='x\\{{HOSPITAL_CODE}}'\n", "",
         "line 1: the backslash before it would escape its value's first character"},
        {"KEY=\"x\\\\{{HOSPITAL_CODE}}\"\n", "n", "KEY=\"x\\\\n\"\n"},
        {"k: \"x\\{{HOSPITAL_CODE}}\"\n", "n",
         "line 1: the backslash before it would escape its value's first character"},
        {"k: \"a\n  x\\{{HOSPITAL_CODE}}\"\n", "n",
         "line 2: the backslash before it would escape its value's first character"},
        // Line breaks that YAML readers take and the line reader here does not.
        {"k: {{HOSPITAL_CODE}}\u2028j: 1\n", "yes",
         "line 1: the text ends a line with a lone CR, NEL, U+2028 or U+2029"},
        {"a: 1\nk: {{HOSPITAL_CODE}}\r", "x",
         "line 2: the text ends a line with a lone CR, NEL, U+2028 or U+2029"},
        {"k: {{HOSPITAL_CODE}}\u0085j: 1\n", "x",
         "line 1: the text ends a line with a lone CR, NEL, U+2028 or U+2029"},
        {"k: {{HOSPITAL_CODE}}\r\nj: \u2029\n", "x",
         "line 2: the text ends a line with a lone CR, NEL, U+2028 or U+2029"},
        {"k: {{HOSPITAL_CODE}}\r\n", "x", "k: x\r\n"},
        // The non-specific tag resolves the scalar's text, quoted or not.
        {"k: ! {{HOSPITAL_CODE}}\n", "latest", "k: ! latest\n"},
        {"k: ! {{HOSPITAL_CODE}}\n", "yes",
         "line 1: its value would not stay a string under the tag \"!\""},
        {"k: ! \"{{HOSPITAL_CODE}}\"\n", "0",
         "line 1: its value would not stay a string under the tag \"!\""},
        {"k: !\n  {{HOSPITAL_CODE}}\n", "",
         "line 2: its value would not stay a string under the tag \"!\""},
        {"k: [! {{HOSPITAL_CODE}}]\n", "0",
         "line 1: its value would not stay a string under the tag \"!\""},
        {"k: ! |-\n  {{HOSPITAL_CODE}}\n", "yes",
         "line 2: its value would not stay a string under the tag \"!\""},
        {"k: !\n  - {{HOSPITAL_CODE}}\n", "yes", "k: !\n  - \"yes\"\n"},
        // Keys: an implicit one up to 1024 characters from its first property to its ':', an
        // explicit one of any length, and '$' of Compose only in values.
        {"&a {{HOSPITAL_CODE}}: v\n", key_1021, "&a " + key_1021 + ": v\n"},
        {"&a {{HOSPITAL_CODE}}: v\n", key_1022,
         "line 1: its value makes the key longer than YAML allows"},
        {"\"{{HOSPITAL_CODE}}\" : v\n", key_1022,
         "line 1: its value makes the key longer than YAML allows"},
        {"k: {&a {{HOSPITAL_CODE}}: v}\n", key_1022,
         "line 1: its value makes the key longer than YAML allows"},
        {"? {{HOSPITAL_CODE}}\n: v\n", long_word, "? " + long_word + "\n: v\n"},
        {"k: {? {{HOSPITAL_CODE}}}\n", long_word, "k: {? " + long_word + "}\n"},
        {"k: {? {{HOSPITAL_CODE}}}\n", "a$b", "k: {? \"a$b\"}\n"},
        {"k: [{ {{HOSPITAL_CODE}} }]\n", "a$b", "k: [{ \"a$b\" }]\n"},
        {"k: {a: {{HOSPITAL_CODE}}, {{HOSPITAL_CODE}}}\n", "a$b", "k: {a: \"a$$b\", \"a$b\"}\n"},
        // A document marker at a line's start ends the document.
        {"--- |\n{{HOSPITAL_CODE}}\n", "--- !!int 5",
         "line 2: its value would start a line with a document marker"},
        {"--- |\n{{HOSPITAL_CODE}}\n", "...",
         "line 2: its value would start a line with a document marker"},
        {"a\n{{HOSPITAL_CODE}}\n", "---",
         "line 2: its value would start a line with a document marker"},
        {"--- |\n{{HOSPITAL_CODE}}\n", "----", "--- |\n----\n"},
        // A marker of the template ends what was open before it.
        {"--- |\n  x\n--- {{HOSPITAL_CODE}}\n", "yes", "--- |\n  x\n--- \"yes\"\n"},
        {"a\n--- {{HOSPITAL_CODE}}\n", "yes", "a\n--- \"yes\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text).substr(0, 200) + " with " +
                     testing::PrintToString(c.value).substr(0, 200));
        TemplateVariables variables;
        variables.hospital_code = c.value;
        const auto filled = substitute_variables(c.text, variables);
        if (!c.result.starts_with("line ")) {
            EXPECT_EQ(filled ? *filled : error::debug_string(filled.error()), c.result);
        } else if (filled) {
            ADD_FAILURE() << "filled as " << testing::PrintToString(*filled);
        } else {
            EXPECT_EQ(error::debug_string(filled.error()),
                      "Validation(\"{{HOSPITAL_CODE}} cannot be filled on " +
                          replace_all(c.result, "\"", "\\\"") + "\")");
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
