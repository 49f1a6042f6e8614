#include "commands/backup_commands.hpp"

#include <optional>

#include "backup/binlog.hpp"
#include "backup/history.hpp"
#include "backup/lan_path.hpp"
#include "backup/restore.hpp"
#include "backup/run.hpp"
#include "config/records.hpp"
#include "infra/json.hpp"

namespace corlen::commands {
namespace {

// Only the two exact words: "Full" or " partial" would otherwise run a full backup.
std::optional<config::BackupType> backup_type_of(std::string_view text) {
    for (const config::BackupType type : {config::BackupType::full, config::BackupType::partial}) {
        if (text == config::backup_type_text(type)) {
            return type;
        }
    }
    return std::nullopt;
}

}  // namespace

Answer start_backup(const Arguments& args) {
    CORLEN_DECODE(text, args.text("type"));
    const auto type = backup_type_of(*text);
    if (!type) {
        return std::unexpected(std::string("Invalid backup type"));
    }
    auto result = backup::run_backup(*type);
    if (!result) {
        return fail(result.error(), ErrorText::display);
    }
    return encode(backup::to_json(*result));
}

Answer get_backup_history(const Arguments& /*args*/) {
    auto records = backup::list_backups();
    if (!records) {
        return fail(records.error(), ErrorText::display);
    }
    return encode(
        infra::json_array(*records, [](const auto& record) { return config::to_json(record); }));
}

Answer restore_backup(const Arguments& args) {
    CORLEN_DECODE(id, args.text("backupId"));
    if (auto restored = backup::restore_from_backup(*id); !restored) {
        return fail(restored.error(), ErrorText::display);
    }
    return encode_unit();
}

Answer validate_lan_path(const Arguments& args) {
    CORLEN_DECODE(path, args.text("path"));
    if (auto checked = backup::validate_lan_path(*path); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return encode_unit();
}

Answer ship_binlogs_lan(const Arguments& /*args*/) {
    auto result = backup::ship_binlogs_to_lan();
    if (!result) {
        return fail(result.error(), ErrorText::user);
    }
    return encode(backup::to_json(*result));
}

Answer get_binlog_status(const Arguments& /*args*/) {
    auto status = backup::binlog_status();
    if (!status) {
        return fail(status.error(), ErrorText::user);
    }
    return encode(backup::to_json(*status));
}

}  // namespace corlen::commands
