/*
 * Looks up, reads and writes a hospital's module switches through one table that pairs a key with
 * a pointer to its flag. Parsing JSON, writing JSON and reading the cloud document each loop over
 * that table, so they share the same keys and order. The two readers fill a fresh local set and
 * hand it back as a result.
 */
#include "compose_template/modules.hpp"

#include <algorithm>
#include <vector>

#include "firestore/auth.hpp"
#include "firestore/queries.hpp"
#include "infra/json.hpp"

namespace corlen::compose_template {

// Row order matters: it is the order of the written JSON and the meaning of each position in the
// array form. A flag without a row here would keep its default whatever the JSON or the cloud
// document says.
const std::array<ServiceModule, 11> SERVICE_MODULES = {{
    {"auth", &ServiceModules::auth},
    {"brask", &ServiceModules::brask},
    {"wexa", &ServiceModules::wexa},
    {"pacs", &ServiceModules::pacs},
    {"pelto", &ServiceModules::pelto},
    {"comm", &ServiceModules::comm},
    {"realtime", &ServiceModules::realtime},
    {"dravi", &ServiceModules::dravi},
    {"bridge", &ServiceModules::bridge},
    {"integration", &ServiceModules::integration},
    {"quillet", &ServiceModules::quillet},
}};

bool module_enabled(const ServiceModules& modules, std::string_view key) {
    const auto found = std::ranges::find(SERVICE_MODULES, key, &ServiceModule::key);
    // The end test has to come first, since `found` points at no row for an unknown key.
    return found != SERVICE_MODULES.end() && modules.*(found->member);
}

error::Result<ServiceModules> parse_service_modules(const nlohmann::ordered_json& json) {
    namespace record = infra::json_record;
    ServiceModules modules;
    std::vector<record::Field> fields;
    for (const auto& [key, member] : SERVICE_MODULES) {
        // The row's flag is what the field is read into, so `modules` must stay in place while
        // `fields` is used.
        fields.push_back({key, true, record::boolean(modules.*member)});
    }
    return record::finish(record::read_record(json, "ServiceModules", fields), std::move(modules));
}

nlohmann::ordered_json service_modules_to_json(const ServiceModules& modules) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [key, member] : SERVICE_MODULES) {
        json[std::string(key)] = modules.*member;
    }
    return json;
}

error::Result<ServiceModules> fetch_service_modules(std::string_view hospital_code) {
    auto client = firestore::firestore_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto document = firestore::get_hospital_document(*client, hospital_code);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    const firestore::Fields* flags = firestore::hospital_modules(document->fields);
    ServiceModules modules;
    // Each flag is overwritten here, so the struct's defaults do not decide the answer.
    for (const auto& [key, member] : SERVICE_MODULES) {
        modules.*member = firestore::module_flag(flags, key);
    }
    return modules;
}

}  // namespace corlen::compose_template
