// Filling placeholders: the order of the steps, the plain values kept byte for byte, and hostile
// values read back by the real docker-compose, which must see exactly what was entered and no
// other line, key or service.
#include "compose_template/substitution.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/process.hpp"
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

// `yaml` read by PyYAML, the reader docker-compose is built on, as JSON.
Json read_yaml(const std::string& yaml) {
    const auto json =
        infra::run_process(infra::Command{.argv = {"python3", "-c",
                                                   "import json, sys, yaml\n"
                                                   "print(json.dumps(yaml.safe_load(sys.stdin)))"},
                                          .stdin_data = yaml},
                           std::chrono::minutes(1));
    EXPECT_TRUE(json && json->success());
    return json && json->success() ? Json::parse(json->out) : Json();
}

// The configuration docker-compose reads from `text`, as JSON.
Json compose_config(const fs::path& dir, const std::string& text) {
    { std::ofstream(dir / "docker-compose.yml") << text; }
    const auto config = infra::run_process(
        infra::Command{
            .argv = {"docker-compose", "-f", (dir / "docker-compose.yml").string(), "config"}},
        std::chrono::minutes(2));
    EXPECT_TRUE(config && config->success())
        << (config ? config->err : error::debug_string(config.error())) << "\n"
        << text;
    return config && config->success() ? read_yaml(config->out) : Json();
}

// A value as Compose takes it: "$$" stands for "$".
std::string unescaped(std::string text) {
    return replace_all(text, "$$", "$");
}

// One service of the test file; each hostile value gets a service of its own, so one run of
// docker-compose reads them all.
constexpr std::string_view k_service_template = R"(    image: busybox:{{AUTH_TAG}}
    network_mode: none
    env_file:
      - ./env/general.env
    environment:
      PLAIN: {{HOSPITAL_NAME}}
      DOUBLE: "{{HOSPITAL_LINE2}}"
      SINGLE: '{{HOSPITAL_LINE3}}'
      MIXED: pre-{{HOSPITAL_REG_NO}}-post  # a comment {{HOSPITAL_CODE}}
    labels:
      - LIST={{HOSPITAL_LOGO_URL}}
      - "QUOTED_LIST={{SERVER_IP}}"
)";

constexpr std::string_view k_env_template =
    "GENERAL_NAME={{HOSPITAL_NAME}}\n# {{HOSPITAL_CODE}}\nGENERAL_PREFIX=X{{EMPLOYEE_PREFIX}}\n";

TEST(SubstitutionTest, HostileValuesReadBackExactlyByDockerCompose) {
    const std::vector<std::string> values = {"latest",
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
                                             "trailing ",
                                             "{{SERVER_IP}}"};
    testutil::TempDir dir;
    fs::create_directories(dir.path() / "env");
    std::ofstream(dir.path() / "env" / "general.env") << "FROM_FILE=1\n";
    std::string text = "version: \"3.8\"\nservices:\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(values[i]));
        TemplateVariables variables = all_set_to(values[i]);
        variables.server_ip = "10.1.2.3";
        variables.hospital_code = "H1";
        const auto service = substitute_variables(k_service_template, variables);
        ASSERT_OK(service);
        EXPECT_FALSE(first_unfilled_placeholder(*service)) << *service;
        text += "  app" + std::to_string(i) + ":\n" + *service;
    }
    // What the reader sees, and what docker-compose makes of it. Its own output writes U+0085 in a
    // form that reads back as a blank, so that value is compared as read only.
    const Json read = read_yaml(text);
    const Json config = compose_config(dir.path(), text);
    ASSERT_TRUE(config.is_object()) << text;
    ASSERT_EQ(read["services"].size(), values.size()) << text;
    ASSERT_EQ(config["services"].size(), values.size()) << text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(values[i]));
        const std::string expected = values[i] == "{{SERVER_IP}}" ? "10.1.2.3" : values[i];
        const std::string name = "app" + std::to_string(i);
        const Json& written = read["services"][name]["environment"];
        ASSERT_EQ(written.size(), 4U) << written.dump();
        EXPECT_EQ(unescaped(written["PLAIN"].get<std::string>()), expected);
        EXPECT_EQ(unescaped(written["MIXED"].get<std::string>()), "pre-" + expected + "-post");
        if (expected.find("\u0085") != std::string::npos) {
            continue;
        }
        const Json& app = config["services"][name];
        EXPECT_EQ(app["image"], "busybox:latest");
        const Json& environment = app["environment"];
        ASSERT_EQ(environment.size(), 5U) << environment.dump();
        for (const char* key : {"PLAIN", "DOUBLE", "SINGLE"}) {
            EXPECT_EQ(unescaped(environment[key].get<std::string>()), expected) << key;
        }
        EXPECT_EQ(unescaped(environment["MIXED"].get<std::string>()), "pre-" + expected + "-post");
        EXPECT_EQ(environment["FROM_FILE"], "1");
        ASSERT_EQ(app["labels"].size(), 2U) << app["labels"].dump();
        EXPECT_EQ(unescaped(app["labels"]["LIST"].get<std::string>()), expected);
        EXPECT_EQ(app["labels"]["QUOTED_LIST"], "10.1.2.3");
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

TEST(SubstitutionTest, ValuesOutsideAScalarMustBeWords) {
    const struct {
        std::string text;
        std::string value;
        bool placed;
    } cases[] = {
        {"services:\n  {{HOSPITAL_CODE}}-api:\n    image: x\n", "h1", true},
        {"services:\n  {{HOSPITAL_CODE}}-api:\n    image: x\n", "h1:\n  evil", false},
        {"ports: [{{HOSPITAL_CODE}}]\n", "8080", true},
        {"ports: [{{HOSPITAL_CODE}}]\n", "1, 2", false},
        {"command: >\n  run --site {{HOSPITAL_CODE}}\n", "H1", true},
        {"command: >\n  run --site {{HOSPITAL_CODE}}\n", "H1\nx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " with " + c.value);
        TemplateVariables variables = all_set_to("");
        variables.hospital_code = c.value;
        const auto filled = substitute_variables(c.text, variables);
        EXPECT_EQ(filled.has_value(), c.placed);
        if (filled) {
            EXPECT_EQ(*filled, replace_all(c.text, "{{HOSPITAL_CODE}}", c.value));
        }
    }
}

TEST(SubstitutionTest, FindsOnlyPlaceholderShapedBraces) {
    EXPECT_EQ(first_unfilled_placeholder("a {{.State}} b {{SERVER_IP}}").value_or(""),
              "{{SERVER_IP}}");
    EXPECT_FALSE(first_unfilled_placeholder("{{}} {{lower}} {{ SPACED }} {X}"));
}

}  // namespace
}  // namespace corlen::compose_template
