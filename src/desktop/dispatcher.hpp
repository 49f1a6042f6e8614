// The command dispatcher: maps the name of a call from the page to its command and sees to it
// that the page gets exactly one answer per call.
//
// Thread safety: the table is constant; `invoke_handler` keeps no state and may run on any
// thread. A `Responder` belongs to one call and may be moved to the thread that answers it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commands/conventions.hpp"

namespace corlen::desktop {

// Takes the one answer of a call. Answers after the first are dropped; a responder dropped
// without an answer answers an error text itself, so no call of the page stays pending.
class Responder {
  public:
    using Deliver = std::move_only_function<void(commands::Answer)>;

    explicit Responder(Deliver deliver) : m_deliver(std::move(deliver)) {}
    Responder(Responder&& other) noexcept : m_deliver(std::exchange(other.m_deliver, nullptr)) {}
    Responder& operator=(Responder&& other) = delete;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(commands::Answer answer);

  private:
    Deliver m_deliver;  // empty once answered
};

// One call as the window delivers it.
struct CommandCall {
    std::string name;
    commands::Payload payload;
    Responder responder;
    commands::EmitEvent events{};  // where the command's events go; empty: nowhere
};

enum class Runs {
    task,     // on a task of its own; the dispatcher returns at once
    inline_,  // on the delivering thread, answered before the dispatcher returns
};

using Command = commands::Answer (*)(const commands::Arguments& args);

struct CommandRow {
    std::string_view name;
    Runs runs = Runs::task;
    Command command = nullptr;
};

// The 88 commands the interface may call, names compared as exact bytes.
[[nodiscard]] std::span<const CommandRow> command_table();

// Starts `job` on a task of its own. The job must not throw.
using TaskSpawner = std::function<void(std::move_only_function<void()> job)>;

// For a name of the table: takes the call over (its payload and responder are moved out) and
// returns true, for a task command at once, for an inline one after answering. For any other name:
// leaves the call untouched and returns false; the window then answers `command_not_found_text`.
[[nodiscard]] bool invoke_handler(CommandCall& call, const TaskSpawner& spawn);

// "Command <name> not found".
[[nodiscard]] std::string command_not_found_text(std::string_view name);

}  // namespace corlen::desktop
