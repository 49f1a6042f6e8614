// Calls one desktop command by its name, as the window's dispatcher would, and prints its answer:
// "answer <JSON>" or "error <text>" on standard output. For the tests that need a command run from
// an ordinary account (under setpriv).
//
//   command_runner NAME [ARGUMENTS-JSON]
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "desktop/dispatcher.hpp"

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
        std::fprintf(stderr, "no command %s\n", argv[1]);
        return 2;
    }
    const commands::Payload payload =
        argc > 2 ? commands::Json::parse(argv[2]) : commands::Json::object();
    const commands::Answer answer = row->command(commands::Arguments(name, payload));
    std::printf("%s %s", answer ? "answer" : "error", answer ? answer->c_str() : answer.error().c_str());
    return 0;
}
