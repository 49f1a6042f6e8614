#include "error/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace corlen::error {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::string app_error_display(const AppError& error) {
    return std::visit(
        Overloaded{
            [](const Validation& e) { return "Validation failed: " + e.message; },
            [](const Network& e) { return "Network error: " + e.description; },
            [](const GcsConnection& e) { return "Failed to connect to GCS: " + e.message; },
            [](const FirestoreConnection& e) {
                return "Failed to connect to Firestore: " + e.message;
            },
            [](const FirestoreQuery& e) { return "Firestore query error: " + e.message; },
            [](const FirestoreAuth& e) { return "Firestore auth error: " + e.message; },
            [](const PermissionDenied& e) { return "Permission denied: " + e.message; },
            [](const NotFound& e) { return e.what + " not found"; },
            [](const DockerNotRunning&) { return std::string("Docker not running"); },
            [](const Docker& e) { return "Docker error: " + e.message; },
            [](const MySqlConnection& e) { return "MySQL connection failed: " + e.message; },
            [](const DiskSpaceLow& e) {
                return fmt::format("Disk space low: {}GB available, {}GB required", e.available_gb,
                                   e.required_gb);
            },
            [](const InvalidConfig& e) { return "Invalid configuration: " + e.message; },
            [](const Io& e) { return "File operation failed: " + e.description; },
            [](const Json& e) { return "JSON error: " + e.description; },
            [](const Internal& e) { return "Unexpected error: " + e.message; },
            [](const Incomplete& e) { return e.message; },
            [](const Busy& e) { return e.message; },
        },
        error.value());
}

std::string user_message(const AppError& error) {
    return std::visit(
        Overloaded{
            [](const Network&) {
                return std::string("Network connection failed. Check your internet.");
            },
            [](const GcsConnection&) {
                return std::string("Cannot connect to cloud storage. Check credentials.");
            },
            [](const FirestoreConnection&) {
                return std::string("Cannot connect to Firestore. Check internet and credentials.");
            },
            [](const FirestoreQuery&) {
                return std::string("Failed to read data from cloud. Try again.");
            },
            [](const FirestoreAuth&) {
                return std::string("Cloud authentication failed. Check credentials in Settings.");
            },
            [](const DockerNotRunning&) {
                return std::string("Docker is not running. Please start Docker.");
            },
            [](const MySqlConnection&) {
                return std::string("Cannot connect to MySQL. Check database settings.");
            },
            [&](const DiskSpaceLow&) { return app_error_display(error) + "."; },
            [&](const auto&) { return app_error_display(error); },
        },
        error.value());
}

std::string debug_string(const AppError& error) {
    return std::visit(
        Overloaded{
            [](const Validation& e) { return fmt::format("Validation({:?})", e.message); },
            [](const Network& e) { return fmt::format("Network({:?})", e.description); },
            [](const GcsConnection& e) { return fmt::format("GcsConnection({:?})", e.message); },
            [](const FirestoreConnection& e) {
                return fmt::format("FirestoreConnection({:?})", e.message);
            },
            [](const FirestoreQuery& e) { return fmt::format("FirestoreQuery({:?})", e.message); },
            [](const FirestoreAuth& e) { return fmt::format("FirestoreAuth({:?})", e.message); },
            [](const PermissionDenied& e) {
                return fmt::format("PermissionDenied({:?})", e.message);
            },
            [](const NotFound& e) { return fmt::format("NotFound({:?})", e.what); },
            [](const DockerNotRunning&) { return std::string("DockerNotRunning"); },
            [](const Docker& e) { return fmt::format("Docker({:?})", e.message); },
            [](const MySqlConnection& e) {
                return fmt::format("MySqlConnection({:?})", e.message);
            },
            [](const DiskSpaceLow& e) {
                return fmt::format("DiskSpaceLow {{ available_gb: {}, required_gb: {} }}",
                                   e.available_gb, e.required_gb);
            },
            [](const InvalidConfig& e) { return fmt::format("InvalidConfig({:?})", e.message); },
            [](const Io& e) {
                return fmt::format("Io {{ code: {}, description: {:?} }}", e.code.value(),
                                   e.description);
            },
            [](const Json& e) { return fmt::format("Json({:?})", e.description); },
            [](const Internal& e) { return fmt::format("Internal({:?})", e.message); },
            [](const Incomplete& e) { return fmt::format("Incomplete({:?})", e.message); },
            [](const Busy& e) { return fmt::format("Busy({:?})", e.message); },
        },
        error.value());
}

std::string reason_text(const AppError& error) {
    const auto* io = error.get_if<Io>();
    return io != nullptr ? io->description : app_error_display(error);
}

AppError io_error(std::error_code code, std::string_view path) {
    return error::Io{code, fmt::format("{}: {}", path, code.message())};
}

AppError io_error_from_errno(std::string_view path) {
    return io_error(std::error_code(errno, std::generic_category()), path);
}

}  // namespace corlen::error
