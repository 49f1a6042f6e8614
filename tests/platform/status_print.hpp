// Failure messages of the platform tests name the status fields instead of dumping bytes.
#pragma once

#include <ostream>
#include <string>

#include "platform/system_service.hpp"

namespace corlen::platform {

inline void PrintTo(const SystemServiceStatus& status, std::ostream* out) {
    *out << "{installed " << status.installed << ", running " << status.running << ", enabled "
         << status.enabled << ", pid " << (status.pid ? std::to_string(*status.pid) : "none")
         << ", detail \"" << status.detail << "\", masked " << status.masked << "}";
}

inline void PrintTo(const ServiceResult<SystemServiceStatus>& result, std::ostream* out) {
    if (result) {
        PrintTo(*result, out);
    } else {
        *out << "failed: " << result.error();
    }
}

}  // namespace corlen::platform
