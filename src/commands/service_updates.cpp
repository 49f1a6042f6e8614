#include "commands/service_updates.hpp"

#include "docker_update/update.hpp"
#include "infra/json.hpp"
#include "releases/manifests.hpp"
#include "releases/pull.hpp"
#include "releases/service_versions.hpp"
#include "releases/update_check.hpp"

namespace corlen::commands {
namespace {

constexpr ErrorText k_text = ErrorText::display;

template <class ToJson>
auto each(ToJson to_json) {
    return [to_json](const auto& items) { return infra::json_array(items, to_json); };
}

const auto update_result_json = [](const docker_update::DockerUpdateResult& result) {
    return docker_update::to_json(result);
};

}  // namespace

Answer check_service_updates(const Arguments& /*args*/) {
    return encode_result(releases::find_service_updates(),
                         each(releases::serialize_service_update_info), k_text);
}

Answer download_service_jar(const Arguments& args) {
    CORLEN_DECODE(service, args.text("serviceName"));
    CORLEN_DECODE(version, args.text("version"));
    return encode_result(
        releases::download_service_version(*service, *version),
        [](const auto& jar) { return download_result(jar.file_path, jar.size_mb); }, k_text);
}

Answer list_service_versions(const Arguments& args) {
    CORLEN_DECODE(service, args.text("serviceName"));
    return encode_result(releases::fetch_service_manifest(*service),
                         releases::serialize_service_manifest, k_text);
}

Answer pull_jars(const Arguments& args) {
    CORLEN_DECODE(services, args.text_list("services"));
    return encode(releases::serialize_pull_all_result(releases::pull_service_jars(*services)));
}

Answer pull_single_jar(const Arguments& args) {
    CORLEN_DECODE(service, args.text("serviceName"));
    return encode_result(releases::pull_jar(*service), releases::serialize_jar_pull_result,
                         k_text);
}

Answer check_jar_updates(const Arguments& args) {
    CORLEN_DECODE(services, args.text_list("services"));
    return encode_result(releases::find_jar_updates(*services),
                         each(releases::serialize_jar_update_check), k_text);
}

Answer update_docker_service(const Arguments& args) {
    CORLEN_DECODE(service, args.text("serviceName"));
    CORLEN_DECODE(tag, args.text("newTag"));
    return encode_result(docker_update::update_service_image(*service, *tag), update_result_json,
                         k_text);
}

Answer rollback_docker_service(const Arguments& args) {
    CORLEN_DECODE(service, args.text("serviceName"));
    return encode_result(docker_update::rollback_service_image(*service), update_result_json,
                         k_text);
}

Answer get_update_history(const Arguments& /*args*/) {
    return encode_result(docker_update::list_update_records(),
                         each([](const auto& record) { return config::to_json(record); }), k_text);
}

}  // namespace corlen::commands
