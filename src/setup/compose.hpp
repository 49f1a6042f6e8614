// The Compose file that the set-up writes for a new deployment from the program's own template:
// the database, the broker, eight application services and the front end.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace corlen::setup {

// The product images the set-up pulls, each "{IMAGE_REGISTRY}/{name}:latest", in pull order.
inline constexpr std::array<std::string_view, 9> SETUP_IMAGES = {
    "tavo-brask",    "tavo-wexa",  "tavo-pacs",   "tavo-pelto",  "tavo-comm",
    "tavo-realtime", "tavo-dravi", "tavo-bridge", "tavo-quillet"};

// The container names of the file's eleven services, in the file's order.
inline constexpr std::array<std::string_view, 11> SETUP_CONTAINERS = {
    "tavosql",     "rabbitmq", "backend", "wexa",   "pacs",    "pathology",
    "comm_server", "realtime", "medical", "bridge", "frontend"};

// "{registry}/{name}:latest".
[[nodiscard]] std::string setup_image(std::string_view registry, std::string_view name);

// `SETUP_COMPOSE_TEMPLATE` filled from `config` (hospital code, MySQL user, password and port),
// the image prefix `registry` and the broker user's password; each value stands as
// `compose_template::compose_scalar` writes it. The hospital code stands in a
// comment: as it is when `config::check_hospital_code` takes it, else escaped ("H1\nx" in quotes),
// so no reader finds a line break in it.
[[nodiscard]] std::string render_setup_compose(const config::CorlenConfig& config,
                                               std::string_view registry,
                                               std::string_view broker_password);

}  // namespace corlen::setup
