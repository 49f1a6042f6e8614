// Calls one desktop command by its name, as the window's dispatcher would, and prints its answer:
// "answer <JSON>" or "error <text>" on standard output, after one line "event <name> <JSON>" per
// event the command sent to the page. For the tests that need a command run from an ordinary
// account (under setpriv).
//
//   command_runner NAME [ARGUMENTS-JSON]
//   command_runner ARGUMENTS...      any other first word: the program's own command line, as
//                                    `tavo-corlen ARGUMENTS...`, for a command that runs its own
//                                    executable again (as root: `service share-config`)
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "desktop/dispatcher.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) {
    using namespace corlen;
    if (argc < 2) {
        std::fputs("usage: command_runner NAME [ARGUMENTS-JSON]\n", stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto table = desktop::command_table();
    const auto row = std::ranges::find(table, name, &desktop::CommandRow::name);
    if (row == table.end() || row->command == nullptr) {
        return main::run_main(argc, argv);
    }
    const commands::Payload payload =
        argc > 2 ? commands::Json::parse(argv[2]) : commands::Json::object();
    const commands::EmitEvent events = [](std::string_view event, const commands::Json& body) {
        std::printf("event %.*s %s\n", static_cast<int>(event.size()), event.data(),
                    body.dump().c_str());
        std::fflush(stdout);
    };
    const commands::Answer answer = row->command(commands::Arguments(name, payload, &events));
    std::printf("%s %s", answer ? "answer" : "error",
                answer ? answer->c_str() : answer.error().c_str());
    return 0;
}
