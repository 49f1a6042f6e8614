#include "commands/self_update.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "platform/host.hpp"
#include "platform/update_package.hpp"
#include "releases/self_update.hpp"

namespace corlen::commands {
namespace {

constexpr std::string_view k_target = "tavo_corlen::commands";

// The package types the maker publishes; each system installs one of them.
constexpr std::array<std::string_view, 3> k_package_types = {"deb", "msi", "dmg"};

error::Result<std::string> release_channel() {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    return std::move(config->release_channel);
}

std::string_view extension_of(std::string_view file) {
    const auto dot = file.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : file.substr(dot + 1);
}

// The file name decides the package type, not the manifest's slot that named it.
error::Result<void> require_installable(std::string_view file) {
    const std::string_view extension = extension_of(file);
    if (std::ranges::find(k_package_types, extension) == k_package_types.end()) {
        return std::unexpected(
            error::Validation{fmt::format("Unknown installer format: .{}", extension)});
    }
    if (extension != platform::k_update_package_type) {
        return std::unexpected(error::Validation{fmt::format(
            "A .{} installer cannot be installed on {}", extension, platform::k_build_os)});
    }
    return {};
}

error::Result<platform::UpdateOutcome> install(const releases::StagedSelfUpdate& staged) {
    if (auto installable = require_installable(staged.artifact.file); !installable) {
        return std::unexpected(std::move(installable.error()));
    }
    infra::log::info(k_target, "Installing corlen update {}", staged.artifact.file);
    return platform::install_update_package(staged.download.staged_path(), staged.version);
}

std::string installed_text(const platform::UpdateOutcome& outcome) {
    switch (outcome.installed) {
        case platform::UpdateInstalled::restarted:
            return "Update installed and service restarted";
        case platform::UpdateInstalled::no_service:
            return "Update installed. No background service is installed, so none was restarted.";
        case platform::UpdateInstalled::service_stopped:
            return "Update installed. The background service is stopped and disabled, so it was "
                   "not started.";
        case platform::UpdateInstalled::service_masked:
            if (outcome.running_pid) {
                return fmt::format(
                    "Update installed. The background service is masked, so it was not "
                    "restarted: {} still runs (PID {}).",
                    outcome.running_version ? "version " + *outcome.running_version
                                            : std::string("the previous version"),
                    *outcome.running_pid);
            }
            return "Update installed. The background service is masked, so it was not started.";
        case platform::UpdateInstalled::opened:
            return "DMG opened — drag to Applications to complete install";
    }
    return {};
}

}  // namespace

Answer check_corlen_update(const Arguments& /*args*/) {
    const auto channel = release_channel();
    if (!channel) {
        return fail(channel.error(), ErrorText::display);
    }
    return encode_result(releases::check_self_update(*channel),
                         releases::serialize_corlen_update_info, ErrorText::display);
}

Answer download_corlen_update(const Arguments& /*args*/) {
    const auto channel = release_channel();
    if (!channel) {
        return fail(channel.error(), ErrorText::display);
    }
    return encode_result(
        releases::download_self_update(*channel),
        [](const auto& done) { return download_result(done.file_path, done.size_mb); },
        ErrorText::display);
}

Answer download_and_install_corlen_update(const Arguments& /*args*/) {
    const auto channel = release_channel();
    if (!channel) {
        return fail(channel.error(), ErrorText::display);
    }
    auto staged = releases::stage_self_update(*channel);
    if (!staged) {
        return fail(staged.error(), ErrorText::display);
    }
    const auto installed = install(*staged);
    // The package stays in the downloads folder whatever the installation gave.
    const auto kept = releases::keep_self_update(*staged);
    if (!kept) {
        infra::log::warn(k_target, "Could not keep the update package: {}", kept.error());
    }
    if (!installed) {
        if (const auto* refused = installed.error().get_if<error::PermissionDenied>();
            refused != nullptr && kept) {
            return fail(
                error::PermissionDenied{fmt::format(
                    "{}. The package is saved at {}; install it as root with: apt install {}",
                    refused->message, kept->file_path, kept->file_path)},
                ErrorText::display);
        }
        return fail(installed.error(), ErrorText::display);
    }
    infra::log::info(k_target, "Corlen update {} installed", staged->artifact.file);
    return encode(Json(installed_text(*installed)));
}

}  // namespace corlen::commands
