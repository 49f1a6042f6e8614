/*
 * Serves the env files: fetching templates, listing, saving one and uploading them. The compose
 * template code does the work; the commands here pick the error text and shape the JSON. Upload is
 * stricter than download: refused templates are part of a successful answer, while a single failed
 * upload turns the whole answer into an error.
 */
#include "commands/env_file_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/compose_commands.hpp"
#include "compose_template/env_files.hpp"
#include "compose_template/paths.hpp"

namespace corlen::commands {

namespace compose = compose_template;

Answer download_env_templates(const Arguments& /*args*/) {
    const auto outcome = compose::download_env_templates();
    if (!outcome) {
        return fail(outcome.error(), ErrorText::user);
    }
    // Looked up only after the download, so a failure here answers an error even though templates
    // may already have been fetched.
    const auto dir = compose::env_dir();
    if (!dir) {
        return fail(dir.error(), ErrorText::user);
    }
    return encode(Json{{"files_downloaded", outcome->fetched},
                       {"files_skipped", outcome->skipped},
                       {"files_refused", refused_templates_json(outcome->refused)},
                       {"env_dir", dir->string()}});
}

Answer get_env_files(const Arguments& /*args*/) {
    const auto entries = compose::read_env_files();
    if (!entries) {
        return fail(entries.error(), ErrorText::user);
    }
    // Created as an array so that an empty list encodes as `[]`; a default-constructed value would
    // encode as `null`.
    Json list = Json::array();
    for (const auto& entry : *entries) {
        list.push_back(Json{{"name", entry.name}, {"content", entry.content}});
    }
    return encode(list);
}

Answer save_env_file(const Arguments& args) {
    CORLEN_DECODE(name, args.text("name"));
    CORLEN_DECODE(content, args.text("content"));
    const auto path = compose::save_env_file(*name, *content);
    if (!path) {
        return fail(path.error(), ErrorText::user);
    }
    // Parentheses give a JSON string; with braces the library may build a one-element array
    // instead.
    return encode(Json(path->string()));
}

Answer upload_env_files_to_cloud(const Arguments& /*args*/) {
    const auto code = configured_hospital_code();
    if (!code) {
        return std::unexpected(code.error());
    }
    const auto report = compose::upload_env_files(*code);
    if (!report) {
        return fail(report.error(), ErrorText::user);
    }
    if (!report->failed.empty()) {
        std::vector<std::string> failures;
        for (const auto& [name, why] : report->failed) {
            failures.push_back(fmt::format("{} ({})", name, error::user_message(why)));
        }
        // If a.env failed with reason R and nothing else went up, this reads "Env files not
        // uploaded: a.env (R). Uploaded: none". The inner format call gives both branches of the
        // conditional the type `std::string`.
        return std::unexpected(fmt::format(
            "Env files not uploaded: {}. Uploaded: {}", fmt::join(failures, ", "),
            report->uploaded.empty() ? std::string("none")
                                     : fmt::format("{}", fmt::join(report->uploaded, ", "))));
    }
    return encode(Json{{"success", true}, {"files_uploaded", report->uploaded}});
}

}  // namespace corlen::commands
