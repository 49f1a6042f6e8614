// What the installer tests share: a sink that records the events in order, the event an
// installation should send, and readable failure messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "installer/brew_install.hpp"
#include "installer/progress.hpp"

namespace corlen::installer {

inline void PrintTo(const InstallProgress& progress, std::ostream* out) {
    *out << install_progress_to_json(progress).dump();
}
inline void PrintTo(const InstallResult& result, std::ostream* out) {
    *out << install_result_to_json(result).dump();
}

namespace testing_support {

class RecordingSink : public InstallEventSink {
  public:
    void emit(const InstallProgress& progress) override { events.push_back(progress); }
    std::vector<InstallProgress> events;
};

// The event of `stage` with its percentage: 100 when completed, else 0; no byte counts.
inline InstallProgress event(std::string software, InstallStage stage, std::string message) {
    return InstallProgress{
        .software = std::move(software),
        .stage = stage,
        .percent = static_cast<std::uint8_t>(stage == InstallStage::completed ? 100 : 0),
        .message = std::move(message),
        .bytes_downloaded = std::nullopt,
        .bytes_total = std::nullopt};
}

}  // namespace testing_support
}  // namespace corlen::installer
