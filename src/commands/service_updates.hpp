// The desktop's service update commands: updates published for the deployment's services (image
// tags in Docker mode, JAR builds in native mode), the download of one version's JAR, the pulls of
// the newest JARs, the image update and its rollback, and the history of image updates.
//
// Arguments as each command names them, all required. Each answers once; failures answer the
// error's display text. No state is kept; calls may overlap, also for one service.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// The list of `ServiceUpdateInfo` of `releases::find_service_updates`.
[[nodiscard]] Answer check_service_updates(const Arguments& args);

// `serviceName`, `version`: `DownloadResult` of the JAR of that version, checked against the
// manifest's digest, in the downloads folder.
[[nodiscard]] Answer download_service_jar(const Arguments& args);

// `serviceName`: the service's release manifest as read.
[[nodiscard]] Answer list_service_versions(const Arguments& args);

// `services`: `PullAllResult` of the pulls of exactly those names ([] pulls nothing).
[[nodiscard]] Answer pull_jars(const Arguments& args);

// `serviceName`: `JarPullResult` of one pull.
[[nodiscard]] Answer pull_single_jar(const Arguments& args);

// `services`: the list of `JarUpdateCheck` for exactly those names.
[[nodiscard]] Answer check_jar_updates(const Arguments& args);

// `serviceName` (an updatable image name), `newTag`: the `DockerUpdateResult`, also when the
// update was rolled back because the service did not come up.
[[nodiscard]] Answer update_docker_service(const Arguments& args);

// `serviceName`: the `DockerUpdateResult` of the update back to the tag before its last
// successful update.
[[nodiscard]] Answer rollback_docker_service(const Arguments& args);

// The list of `UpdateRecord` of `update_history.toml`, newest first.
[[nodiscard]] Answer get_update_history(const Arguments& args);

}  // namespace corlen::commands
