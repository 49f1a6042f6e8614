// Which service modules a hospital runs, as its cloud document says: the switches that choose the
// Compose fragments.
//
// Thread safety: no shared state.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::compose_template {

// One flag per module; all on unless the hospital's document turns one off.
struct ServiceModules {
    bool auth = true;
    bool brask = true;
    bool wexa = true;
    bool pacs = true;
    bool pelto = true;
    bool comm = true;
    bool realtime = true;
    bool dravi = true;
    bool bridge = true;
    bool integration = true;
    bool quillet = true;
    bool operator==(const ServiceModules&) const = default;
};

struct ServiceModule {
    std::string_view key;  // the JSON key and the module key of `COMPOSE_FRAGMENTS`
    bool ServiceModules::*member;
};

// The 11 modules in their declared order.
extern const std::array<ServiceModule, 11> SERVICE_MODULES;

// Whether the module `key` is on; false for a key that names no module.
[[nodiscard]] bool module_enabled(const ServiceModules& modules, std::string_view key);

// Reads the 11 flags from a JSON object (every key required, other keys ignored) or from an array
// of 11 booleans in declared order. Fails with `Json` naming the fault.
[[nodiscard]] error::Result<ServiceModules> parse_service_modules(
    const nlohmann::ordered_json& json);

// {"auth": true, ...} in declared order.
[[nodiscard]] nlohmann::ordered_json service_modules_to_json(const ServiceModules& modules);

// The modules of `hospital_code` read now from its cloud document: a flag is off only when the
// document's "modules" map holds it as the boolean false. Fails as the document-database client
// and the hospital document read fail.
[[nodiscard]] error::Result<ServiceModules> fetch_service_modules(std::string_view hospital_code);

}  // namespace corlen::compose_template
