/*
 * Connects the page to the detection and adoption of a deployment. The search for an existing
 * setup needs no path; the two environment commands first settle on one compose file through a
 * shared helper and stop with an error text when there is none. Detection errors are turned into
 * display text, while an adoption error is already text and is passed on.
 */
#include "commands/detection_commands.hpp"

#include "detection/compose_env.hpp"
#include "services/detection.hpp"
#include "setup/adoption.hpp"

namespace corlen::commands {
namespace {

// The given path, else the configured one; empty when neither names a file.
Decoded<std::string> compose_path_of(const Arguments& args) {
    auto given = args.optional_text("composePath");
    if (!given) {
        return std::unexpected(given.error());
    }
    // A missing key, null and "" all fall through to the configured path; a number such as 5 has
    // already failed above as an argument error.
    if (given->has_value() && !(*given)->empty()) {
        return **given;
    }
    return setup::configured_compose_path();
}

}  // namespace

Answer detect_existing_setup(const Arguments& /*args*/) {
    const auto result = services::detect_existing_deployment();
    if (!result) {
        return fail(result.error(), ErrorText::display);
    }
    return encode(services::to_json(*result));
}

Answer detect_environment(const Arguments& args) {
    CORLEN_DECODE(path, compose_path_of(args));
    // Decoding succeeds even when no path is known, so emptiness needs a test of its own.
    if (path->empty()) {
        return std::unexpected(
            std::string("No docker-compose.yml path configured. Set it in Settings."));
    }
    const auto detected = detection::detect_compose_environment(*path);
    if (!detected) {
        return fail(detected.error(), ErrorText::display);
    }
    return encode(detection::to_json(*detected));
}

Answer apply_detected_environment(const Arguments& args) {
    CORLEN_DECODE(path, compose_path_of(args));
    if (path->empty()) {
        return std::unexpected(std::string("No docker-compose.yml path configured."));
    }
    const auto applied = setup::apply_detected_environment(*path);
    if (!applied) {
        return std::unexpected(applied.error());
    }
    return encode(setup::to_json(*applied));
}

}  // namespace corlen::commands
