// The desktop's cloud settings commands over the hospital's document in the cloud document
// database: its master data, this server's sync record, and that record's status.
//
// Each loads the configuration and builds its own client at every call; a failure answers the
// user text of its error. None keeps state; each may run on any thread.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. {hospital_info: {name, short_name, city, email}} of the hospital document.
// "Hospital code not configured." without a hospital code, before any request. Stores nothing.
[[nodiscard]] Answer pull_settings(const Arguments& args);

// No arguments. `firestore::sync_config_to_cloud` for this program's version at the current
// time; answers null. "No hospital is set up for this server." without a hospital code, before
// any request.
[[nodiscard]] Answer sync_config_to_cloud(const Arguments& args);

// No arguments. {last_synced, pending_count} of the hospital document. Without a hospital code,
// without a key file path, or when no client can be made from the key file: null and 0, without
// a request. A failed token or document read fails it.
[[nodiscard]] Answer get_sync_status(const Arguments& args);

}  // namespace corlen::commands
