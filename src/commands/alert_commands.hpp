// The desktop's alert commands: the hospital's alerts from the cloud document database, and
// acknowledging one. Nothing is kept locally; each call loads the configuration and talks to the
// cloud anew.
//
// Each decodes its arguments before any work and answers once, with the user-facing text of a
// failure. None keeps state; each may run on any thread, and calls may overlap.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// What `acknowledge_alert` answers when no hospital code is configured.
inline constexpr std::string_view k_no_hospital_text =
    "No hospital is set up on this server. Set the hospital code in Settings.";

// No arguments. Every alert document of the hospital as an `Alert`, in the listing's order
// (neither sorted nor filtered); the empty array when no hospital code is configured. A missing
// or unusable key file answers its error: an empty list would read as "no alerts".
[[nodiscard]] Answer get_alerts(const Arguments& args);

// `alertId` (text, one document-path segment). Marks the alert acknowledged now, without
// reading it first, and answers null; `k_no_hospital_text` without a hospital code.
[[nodiscard]] Answer acknowledge_alert(const Arguments& args);

}  // namespace corlen::commands
