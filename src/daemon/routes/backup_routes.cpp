#include "daemon/routes/backup_routes.hpp"

#include "backup/binlog.hpp"
#include "backup/history.hpp"
#include "backup/restore.hpp"
#include "backup/run.hpp"
#include "config/config.hpp"
#include "daemon/http/answers.hpp"
#include "daemon/routes/request_bodies.hpp"
#include "infra/json.hpp"

namespace corlen::daemon {
namespace {

using Json = nlohmann::ordered_json;

http::Response restore(const std::string& backup_id) {
    const auto restored = backup::restore_from_backup(backup_id);
    if (!restored) {
        return error_answer(restored.error());
    }
    return json_answer(Json{{"backup_id", backup_id},
                            {"ok", true},
                            {"replaced_tables", restored->replaced_tables},
                            {"added_tables", restored->added_tables},
                            {"created_databases", restored->created_databases},
                            {"kept_tables", restored->kept_tables},
                            {"kept_databases", restored->kept_databases}});
}

}  // namespace

http::Response route_run_backup(const RouteInput& input) {
    return with_body(input, deserialize_backup_request, [](const BackupRequest& request) {
        return result_answer(backup::run_backup(config::backup_type_from_text(request.type)),
                             [](const auto& result) { return backup::to_json(result); });
    });
}

http::Response route_backup_list(const RouteInput&) {
    return result_answer(backup::list_backups(), [](const auto& records) {
        return infra::json_array(records,
                                 [](const auto& record) { return config::to_json(record); });
    });
}

http::Response route_get_backup_schedule(const RouteInput&) {
    return result_answer(config::load_config(), [](const config::CorlenConfig& loaded) {
        return config::serialize_backup_schedule(config::backup_schedule_in_effect(loaded));
    });
}

http::Response route_put_backup_schedule(const RouteInput& input) {
    return with_body(input, deserialize_schedule_input,
                     [](const config::BackupScheduleChange& change) {
                         const auto changed = config::change_backup_schedule(change);
                         // A value the configuration's rules refuse is refused input, answered
                         // as a body that does not fit the request type is.
                         if (const auto* refused =
                                 changed ? nullptr : changed.error().get_if<error::Validation>()) {
                             return error_text(422, refused->message);
                         }
                         return result_answer(changed, config::serialize_backup_schedule);
                     });
}

http::Response route_restore(const RouteInput& input) {
    return with_body(input, deserialize_restore_request, [](const RestoreRequest& request) {
        if (request.latest) {
            const auto latest = backup::latest_restorable_backup_id();
            if (!latest) {
                return error_answer(latest.error());
            }
            return *latest ? restore(**latest)
                           : http::text_response(404, "No completed backups found");
        }
        if (!request.backup_id) {
            return http::text_response(400, "Specify backup_id or set latest: true");
        }
        return restore(*request.backup_id);
    });
}

http::Response route_ship_binlogs(const RouteInput&) {
    return result_answer(backup::ship_binlogs_to_lan(),
                         [](const auto& result) { return backup::to_json(result); });
}

}  // namespace corlen::daemon
