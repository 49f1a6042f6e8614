// The Compose and env-file commands as the page calls them: argument records, answers and texts,
// against real files and the fake Google services.
#include "commands/compose_commands.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/env_file_commands.hpp"
#include "compose_template/templates.hpp"
#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Shared by the module, Compose upload and env upload tests, which expect this same text from
// three commands when the stored code is empty.
constexpr std::string_view k_no_code = "Hospital code not configured. Set it in Settings first.";

// Gives every template variable the same value, keyed by its name in TEMPLATE_VARIABLES, so the
// record stays complete when that table changes. Tests then erase or overwrite single keys.
Json variables_json(const std::string& value = "v") {
    Json json = Json::object();
    for (const auto& variable : compose_template::TEMPLATE_VARIABLES) {
        json[std::string(variable.key)] = value;
    }
    return json;
}

// The full module record, with all eleven keys set to one value. It serves both as the answer
// expected from get_service_modules and as the argument of assemble_compose_file.
Json all_modules(bool on) {
    Json json = Json::object();
    for (const char* key : {"auth", "brask", "wexa", "pacs", "pelto", "comm", "realtime", "dravi",
                            "bridge", "integration", "quillet"}) {
        json[key] = on;
    }
    return json;
}

// Each test gets its own fake Google services, its own temporary directory and a stored
// configuration that points at both. The commands take no paths from the tests: they find the
// Compose file, and the fragments and env folders beside it, through that configuration.
class ComposeCommandsTest : public ::testing::Test {
  protected:
    // The body runs after all members are built, so configure() can already use the key path and
    // the directory. Templates are read from the first bucket and uploads land in the second.
    ComposeCommandsTest() {
        m_setup.google().create_bucket("tavo-releases");
        m_setup.google().create_bucket("tavo-automated-backup");
        configure("H1");
    }
    // Writes a whole configuration from the defaults, so a second call in a test changes only the
    // hospital code; the two paths stay the same. It returns void because ASSERT_OK needs that,
    // and a failed assertion leaves only this function, not the test that called it.
    void configure(const std::string& code) {
        config::CorlenConfig config = config::default_config();
        config.hospital_code = code;
        config.gcs_credentials_path = m_setup.key_path().string();
        config.docker_compose_path = (m_dir.path() / "docker-compose.yml").string();
        ASSERT_OK(config::write_config(config));
    }
    fs::path dir() const { return m_dir.path(); }

    testutil::FirestoreSetup m_setup;
    // Declared after m_setup because its initializer asks the fake service for its address.
    // Members are destroyed in reverse order, so the variable is restored before the fake goes
    // away.
    testutil::ScopedEnv m_storage{"STORAGE_EMULATOR_HOST", m_setup.google().emulator_host()};
    testutil::TempDir m_dir;
};

TEST_F(ComposeCommandsTest, ModulesComeFromTheHospitalDocument) {
    // A hospital document without a modules field counts as having every module on.
    m_setup.google().put_document("hospital/H1", {{"name", {{"stringValue", "General"}}}});
    EXPECT_EQ(answer_json(call(get_service_modules, "get_service_modules", Json::object())),
              all_modules(true));
    // Only a boolean false turns a module off. The string "false" on dravi leaves it on, and so
    // does leaving a module out, as with auth.
    m_setup.google().put_document("hospital/H1",
                                  {{"modules",
                                    {{"mapValue",
                                      {{"fields",
                                        {{"pacs", {{"booleanValue", false}}},
                                         {"wexa", {{"booleanValue", true}}},
                                         {"dravi", {{"stringValue", "false"}}},
                                         {"bridge", {{"booleanValue", false}}}}}}}}}});
    Json expected = all_modules(true);
    expected["pacs"] = false;
    expected["bridge"] = false;
    EXPECT_EQ(answer_json(call(get_service_modules, "get_service_modules", Json::object())),
              expected);

    configure("");
    // The count is taken before the call, so an equal count afterwards shows that an empty code is
    // refused without a request to Firestore.
    const int requests = static_cast<int>(m_setup.google().firestore_requests().size());
    EXPECT_EQ(call(get_service_modules, "get_service_modules", Json::object()).error(), k_no_code);
    EXPECT_EQ(static_cast<int>(m_setup.google().firestore_requests().size()), requests);
    // No document was stored for H9, and that is a failure, unlike a document that merely lacks
    // its modules.
    configure("H9");
    EXPECT_FALSE(call(get_service_modules, "get_service_modules", Json::object()));
}

TEST_F(ComposeCommandsTest, RecordArgumentsAreCheckedBeforeAnyWork) {
    Json variables = variables_json();
    variables.erase("bridge_tag");
    EXPECT_EQ(call(substitute_compose_variables, "substitute_compose_variables",
                   {{"content", "X={{BRIDGE_TAG}}"}, {"variables", variables}})
                  .error(),
              "invalid args `variables` for command `substitute_compose_variables`: missing field "
              "`bridge_tag`");
    // A key that is absent and a key that is null get different texts: this one says the key is
    // missing, the next reports the type of the null.
    EXPECT_EQ(call(assemble_compose_file, "assemble_compose_file", Json::object()).error(),
              "invalid args `modules` for command `assemble_compose_file`: command "
              "assemble_compose_file missing required key modules");
    EXPECT_TRUE(call(assemble_compose_file, "assemble_compose_file", {{"modules", nullptr}})
                    .error()
                    .starts_with("invalid args `modules` for command `assemble_compose_file`: "
                                 "invalid type: null"));
    // The number 1 is not accepted as true.
    Json modules = all_modules(true);
    modules["auth"] = 1;
    EXPECT_TRUE(call(assemble_compose_file, "assemble_compose_file", {{"modules", modules}})
                    .error()
                    .starts_with("invalid args `modules`"));

    // The array form, fields in declared order.
    Json as_array = Json::array();
    // Only the hospital_code position holds "H7" and the others hold "x", so the answer "CODE=H7"
    // shows that array elements are matched to variables by their position.
    for (const auto& variable : compose_template::TEMPLATE_VARIABLES) {
        as_array.push_back(std::string(variable.key) == "hospital_code" ? "H7" : "x");
    }
    EXPECT_EQ(answer_json(call(substitute_compose_variables, "substitute_compose_variables",
                               {{"content", "CODE={{HOSPITAL_CODE}}\n"}, {"variables", as_array}})),
              "CODE=H7\n");
    // Filled in as it stands, this value would turn one line into two, "CODE=a" and "SECRET=1".
    // Every variable holds it here, but the error names the one the content uses.
    EXPECT_EQ(call(substitute_compose_variables, "substitute_compose_variables",
                   {{"content", "CODE={{HOSPITAL_CODE}}\n"},
                    {"variables", variables_json("a\nSECRET=1")}})
                  .error(),
              "{{HOSPITAL_CODE}} cannot be filled on line 1: its value holds a line break");
}

TEST_F(ComposeCommandsTest, FetchesAssemblesSavesAndUploads) {
    auto& google = m_setup.google();
    // The text has no newline at its end, so the assembled file below also shows that one is added
    // before "services:".
    google.put_object("tavo-releases", "templates/fragments/core.yml", "version: \"3.8\"");
    google.put_object(
        "tavo-releases", "templates/fragments/auth.yml",
        "  auth:\n    image: busybox:{{AUTH_TAG}}\n    env_file: ./env/general.env\n");
    google.put_object("tavo-releases", "templates/env/general.env", "CODE={{HOSPITAL_CODE}}\n");
    // Past the bound of a template: found, not taken, and the answer says why.
    const std::string too_large((std::size_t{1} << 20) + 1, '#');
    // The size is 1048577 bytes, one more than 1 MiB, so the bound itself is not what gets
    // refused.
    google.put_object("tavo-releases", "templates/fragments/wexa.yml", too_large);
    google.put_object("tavo-releases", "templates/env/mail.env", too_large);
    const Json refused = {
        {{"name", "wexa.yml"}, {"reason", "larger than the 1 MiB a template may hold"}}};
    // The twelve fragments split into two downloaded, nine absent from the bucket and one refused.
    // An absent or oversized fragment does not fail the command. Comparing dumps also pins the
    // order of the keys and lists.
    EXPECT_EQ(
        answer_json(call(download_compose_template, "download_compose_template", Json::object()))
            .dump(),
        Json({{"downloaded", {"core.yml", "auth.yml"}},
              {"skipped",
               {"backend.yml", "pacs.yml", "pathology.yml", "comm_server.yml", "realtime.yml",
                "medical.yml", "bridge.yml", "integration.yml", "frontend.yml"}},
              {"refused", refused},
              {"fragments_dir", (dir() / "fragments").string()}})
            .dump());
    EXPECT_FALSE(fs::exists(dir() / "fragments" / "wexa.yml"));
    const Json env =
        answer_json(call(download_env_templates, "download_env_templates", Json::object()));
    EXPECT_EQ(env["files_downloaded"], Json({"general.env"}));
    EXPECT_EQ(env["files_skipped"].size(), 6U);
    EXPECT_EQ(env["files_refused"].dump(),
              R"([{"name":"mail.env","reason":"larger than the 1 MiB a template may hold"}])");
    EXPECT_EQ(env["env_dir"], (dir() / "env").string());

    // All modules are on, yet only auth has a fragment on disk; the others are left out without an
    // error. The "services:" line comes from the assembly, as neither stored fragment holds it.
    const Json assembled = answer_json(
        call(assemble_compose_file, "assemble_compose_file", {{"modules", all_modules(true)}}));
    EXPECT_EQ(assembled,
              "version: \"3.8\"\nservices:\n  auth:\n    image: busybox:{{AUTH_TAG}}\n"
              "    env_file: ./env/general.env\n");
    // Assembly keeps placeholders, so substitution has to come between assembling and saving.
    EXPECT_EQ(call(save_compose_content, "save_compose_content", {{"content", assembled}}).error(),
              "Validation failed: The Compose text still holds the placeholder {{AUTH_TAG}}. Apply "
              "the variables first.");
    Json variables = variables_json("H1");
    variables["auth_tag"] = "latest";
    const Json filled =
        answer_json(call(substitute_compose_variables, "substitute_compose_variables",
                         {{"content", assembled}, {"variables", variables}}));
    EXPECT_EQ(
        answer_json(call(save_compose_content, "save_compose_content", {{"content", filled}})),
        (dir() / "docker-compose.yml").string());
    EXPECT_EQ(answer_json(call(get_compose_content, "get_compose_content", Json::object())),
              filled);

    // Downloading and listing leave the env template's placeholder unfilled; the save that follows
    // replaces the content.
    const Json files = answer_json(call(get_env_files, "get_env_files", Json::object()));
    EXPECT_EQ(files,
              Json::parse(R"([{"name":"general.env","content":"CODE={{HOSPITAL_CODE}}\n"}])"));
    EXPECT_EQ(answer_json(call(save_env_file, "save_env_file",
                               {{"name", "general.env"}, {"content", "CODE=H1\n"}})),
              (dir() / "env" / "general.env").string());

    // The hospital code is the first part of the object path, which is why the uploads need one.
    EXPECT_EQ(answer_json(call(upload_compose_to_cloud, "upload_compose_to_cloud", Json::object())),
              Json({{"success", true},
                    {"gcs_path", "gs://tavo-automated-backup/H1/config/docker-compose.yml"}}));
    EXPECT_EQ(
        answer_json(call(upload_env_files_to_cloud, "upload_env_files_to_cloud", Json::object())),
        Json({{"success", true}, {"files_uploaded", {"general.env"}}}));
    EXPECT_EQ(google.object("tavo-automated-backup", "H1/config/env/general.env")->bytes,
              "CODE=H1\n");

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // upload reads it.
    std::ofstream(dir() / "env" / "mail.env") << "M=1\n";
    // The single injected fault meets the first upload, general.env. mail.env still goes up, so
    // one failed file does not stop the rest, and the error lists both outcomes.
    google.inject(testutil::FakeEndpoint::storage_upload,
                  testutil::InjectedFault::answer(403, testutil::google_error_body(403, "denied")));
    EXPECT_EQ(call(upload_env_files_to_cloud, "upload_env_files_to_cloud", Json::object()).error(),
              "Env files not uploaded: general.env (Cannot connect to cloud storage. Check "
              "credentials.). Uploaded: mail.env");
}

TEST_F(ComposeCommandsTest, MissingFilesAndCodeAnswerTheirTexts) {
    EXPECT_EQ(call(get_compose_content, "get_compose_content", Json::object()).error(),
              "Docker compose file not found. Download the template first. not found");
    EXPECT_EQ(call(assemble_compose_file, "assemble_compose_file", {{"modules", all_modules(true)}})
                  .error(),
              "core.yml fragment not found. Download fragments first. not found");
    // With no env folder yet, the list is empty rather than an error.
    EXPECT_EQ(answer_json(call(get_env_files, "get_env_files", Json::object())), Json::array());
    // Only the first 45 characters are compared, which ends inside the quoted name and leaves the
    // rest of the text open.
    EXPECT_EQ(call(save_env_file, "save_env_file", {{"name", "../x.env"}, {"content", ""}})
                  .error()
                  .substr(0, 45),
              "Validation failed: Unknown env file: '../x.en");
    // No Compose file exists in this test either, so getting the code's text shows that the code
    // is checked before the file is looked for.
    configure("");
    EXPECT_EQ(call(upload_compose_to_cloud, "upload_compose_to_cloud", Json::object()).error(),
              k_no_code);
    EXPECT_EQ(call(upload_env_files_to_cloud, "upload_env_files_to_cloud", Json::object()).error(),
              k_no_code);
}

}  // namespace
}  // namespace corlen::commands
