/*
 * Turns JSON bodies into typed requests. Each reader ties a table of fields to the members of a
 * local struct, `read_record` fills them from the body, and `finish` joins its outcome with the
 * struct. The rows' order is also the order of the values in a body's array form, so moving a row
 * changes what clients must send.
 */
#include "daemon/routes/request_bodies.hpp"

#include "infra/json.hpp"

namespace corlen::daemon {
namespace {

namespace record = infra::json_record;
using Json = nlohmann::ordered_json;

}  // namespace

error::Result<BackupRequest> deserialize_backup_request(const Json& body) {
    BackupRequest request;
    const record::Field fields[] = {{"type", true, record::text(request.type)}};
    return record::finish(record::read_record(body, "BackupRequest", fields), std::move(request));
}

error::Result<config::BackupScheduleChange> deserialize_schedule_input(const Json& body) {
    // Each member is optional, so a setting left out differs from one set to false or 0:
    // {"interval_hours": 6} fills that member and leaves the other two empty.
    config::BackupScheduleChange change;
    const record::Field fields[] = {
        {"enabled", false, record::optional_boolean(change.enabled)},
        {"interval_hours", false, record::optional_u32(change.interval_hours)},
        {"backup_type", false, record::optional_text(change.backup_type)},
    };
    return record::finish(record::read_record(body, "ScheduleInput", fields), std::move(change));
}

error::Result<RestoreRequest> deserialize_restore_request(const Json& body) {
    RestoreRequest request;
    // The last `true` lets "latest" be left out, and the struct's false then stands.
    const record::Field fields[] = {
        {"backup_id", false, record::optional_text(request.backup_id)},
        {"latest", true, record::boolean(request.latest), true},
    };
    return record::finish(record::read_record(body, "RestoreRequest", fields), std::move(request));
}

error::Result<UpdateRequest> deserialize_update_request(const Json& body) {
    UpdateRequest request;
    const record::Field fields[] = {{"tag", true, record::text(request.tag)}};
    return record::finish(record::read_record(body, "UpdateRequest", fields), std::move(request));
}

error::Result<PullJarsRequest> deserialize_pull_jars_request(const Json& body) {
    PullJarsRequest request;
    // Without "services" the optional stays empty, which means every native service; an empty
    // array is a list that is present and names none.
    const record::Field fields[] = {
        {"services", true, record::optional_text_list(request.services), true}};
    return record::finish(record::read_record(body, "PullJarsRequest", fields), std::move(request));
}

error::Result<ExecRequest> deserialize_exec_request(const Json& body) {
    ExecRequest request;
    const record::Field fields[] = {{"command", true, record::text(request.command)}};
    return record::finish(record::read_record(body, "ExecRequest", fields), std::move(request));
}

}  // namespace corlen::daemon
