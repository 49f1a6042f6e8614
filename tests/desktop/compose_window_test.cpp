// The Compose screen in the real window (compose_window.test.mjs under xvfb-run), against the fake
// Google server set up here: the release bucket holds Compose fragments and env templates, the
// hospital's document turns one module off, and an older Compose file stands where the
// configuration puts the deployment's. Afterwards the saved Compose file is read back by the real
// docker-compose, and the cloud holds what the screen uploaded.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "infra/process.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"
#include "window_script.hpp"

namespace corlen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// core.yml has no line break at its end, frontend.yml none either: the assembly adds the one the
// next fragment needs. pacs.yml belongs to the module the hospital's document turns off.
constexpr std::pair<std::string_view, std::string_view> k_fragments[] = {
    {"core.yml", "version: \"3.8\"\n# Hospital {{HOSPITAL_CODE}}"},
    {"auth.yml",
     "  auth:\n"
     "    image: registry.example/tavo/auth:{{AUTH_TAG}}\n"
     "    network_mode: none\n"
     "    env_file:\n"
     "      - ./env/general.env\n"
     "    environment:\n"
     "      HOSPITAL_CODE: {{HOSPITAL_CODE}}\n"
     "      SERVER_IP: {{SERVER_IP}}\n"},
    {"backend.yml",
     "  backend:\n"
     "    image: registry.example/tavo/brask:{{BRASK_TAG}}\n"
     "    network_mode: none\n"
     "    env_file:\n"
     "      - ./env/general.env\n"
     "      - ./env/database.env\n"
     "    environment:\n"
     "      HOSPITAL_NAME: {{HOSPITAL_NAME}}\n"
     "      SPRING_RABBITMQ_PASSWORD: \"{{RABBITMQ_PASSWORD}}\"\n"},
    {"pacs.yml", "  pacs:\n    image: registry.example/tavo/pacs:{{PACS_TAG}}\n"},
    {"frontend.yml",
     "  frontend:\n"
     "    image: registry.example/tavo/quillet:{{QUILLET_TAG}}\n"
     "    network_mode: none\n"
     "    labels:\n"
     "      - \"logo={{HOSPITAL_LOGO_URL}}\""},
};

constexpr std::pair<std::string_view, std::string_view> k_env_templates[] = {
    {"general.env",
     "HOSPITAL_CODE={{HOSPITAL_CODE}}\nHOSPITAL_NAME={{HOSPITAL_NAME}}\n"
     "EMPLOYEE_PREFIX={{EMPLOYEE_PREFIX}}\n"},
    {"database.env", "MYSQL_PASSWORD={{MYSQL_PASSWORD}}\n"},
};

constexpr std::string_view k_old_compose =
    "version: \"3.8\"\nservices:\n  old:\n    image: busybox:latest\n    network_mode: none\n";

// The configuration docker-compose reads from `file`, as JSON; its own output writes each '$'
// doubled again.
Json compose_config(const fs::path& file) {
    const auto config = infra::run_process(
        infra::Command{.argv = {"docker-compose", "-f", file.string(), "config"}}, 2min);
    EXPECT_OK(config);
    EXPECT_TRUE(config && config->success()) << (config ? config->err : "");
    const auto json =
        infra::run_process(infra::Command{.argv = {"python3", "-c",
                                                   "import json, sys, yaml\n"
                                                   "print(json.dumps(yaml.safe_load(sys.stdin)))"},
                                          .stdin_data = config ? config->out : ""},
                           1min);
    EXPECT_TRUE(json && json->success());
    return json && json->success() ? Json::parse(json->out) : Json();
}

TEST(ComposeWindow, AssemblesFillsEditsSavesAndUploadsInTheRealWindow) {
    testutil::FirestoreSetup setup("H042");
    testutil::FakeGoogle& google = setup.google();
    const testutil::ScopedEnv storage("STORAGE_EMULATOR_HOST", google.emulator_host());
    const testutil::TempDir work;
    const fs::path compose_file = work.path() / "deploy" / "docker-compose.yml";
    fs::create_directories(compose_file.parent_path());
    std::ofstream(compose_file, std::ios::binary) << k_old_compose;

    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H042";
    config.server_ip = "10.20.30.40";
    config.mysql_password = "Db!pass#1";
    config.gcs_credentials_path = setup.key_path().string();
    config.docker_compose_path = compose_file.string();
    ASSERT_OK(config::write_config(config));

    google.create_bucket("tavo-releases");
    google.create_bucket("tavo-automated-backup");
    for (const auto& [name, text] : k_fragments) {
        google.put_object("tavo-releases", "templates/fragments/" + std::string(name),
                          std::string(text));
    }
    for (const auto& [name, text] : k_env_templates) {
        google.put_object("tavo-releases", "templates/env/" + std::string(name), std::string(text));
    }
    google.put_document(
        "hospital/H042",
        {{"modules", {{"mapValue", {{"fields", {{"pacs", {{"booleanValue", false}}}}}}}}}});

    const auto ran = run_window_script("compose_window.test.mjs",
                                       {{"CORLEN_COMPOSE_FILE", compose_file.string()},
                                        {"CORLEN_OLD_COMPOSE", std::string(k_old_compose)}});
    ASSERT_OK(ran);
    ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;

    // What the services get from the saved file: the entered values exactly, the disabled module
    // left out, the hand edit kept.
    const Json saved = compose_config(compose_file);
    ASSERT_TRUE(saved.is_object());
    std::vector<std::string> services;
    for (const auto& [name, service] : saved["services"].items()) {
        services.push_back(name);
    }
    EXPECT_EQ(services, (std::vector<std::string>{"auth", "backend", "frontend"}));
    const Json& auth = saved["services"]["auth"];
    EXPECT_EQ(auth["image"], "registry.example/tavo/auth:1.4.2");
    EXPECT_EQ(auth["environment"]["HOSPITAL_CODE"], "H042");
    EXPECT_EQ(auth["environment"]["SERVER_IP"], "10.20.30.40");
    EXPECT_EQ(auth["environment"]["HOSPITAL_NAME"], "St. Mary's: General");
    const Json& backend = saved["services"]["backend"];
    EXPECT_EQ(backend["image"], "registry.example/tavo/brask:latest");
    EXPECT_EQ(backend["environment"]["HOSPITAL_NAME"], "St. Mary's: General");
    EXPECT_EQ(backend["environment"]["MYSQL_PASSWORD"], "Db!pass#1");
    // docker-compose writes a '$' of a value as "$$".
    EXPECT_EQ(backend["environment"]["SPRING_RABBITMQ_PASSWORD"], "r@bbit $$ecret");
    EXPECT_EQ(saved["services"]["frontend"]["environment"]["EDITED_BY_HAND"], "yes");

    // The upload sent the files as they are on disk.
    const std::string compose_text = testutil::read_file(compose_file);
    const auto uploaded = google.object("tavo-automated-backup", "H042/config/docker-compose.yml");
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_EQ(uploaded->bytes, compose_text);
    for (const auto& [name, text] : k_env_templates) {
        const fs::path env_file = compose_file.parent_path() / "env" / name;
        const auto env_object =
            google.object("tavo-automated-backup", "H042/config/env/" + std::string(name));
        ASSERT_TRUE(env_object.has_value()) << name;
        EXPECT_EQ(env_object->bytes, testutil::read_file(env_file));
        EXPECT_EQ(fs::status(env_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
}

}  // namespace
}  // namespace corlen::desktop
