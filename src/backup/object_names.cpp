/*
 * Writes object names as file names and as SQL comment text by turning awkward bytes into %XX, and
 * reads file names back. Escaping '%' itself keeps the decoding unambiguous.
 */
#include "backup/object_names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::backup {

std::string object_file_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the < 0x20
        // test.
        const auto c = static_cast<unsigned char>(name[i]);
        // A dot counts only in first place: ".a.b" becomes "%2Ea.b".
        const bool unsafe =
            c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || (i == 0 && c == '.');
        out += unsafe ? fmt::format("%{:02X}", c) : std::string(1, static_cast<char>(c));
    }
    return out.empty() ? "%00" : out;
}

std::string comment_text(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' stays as it is, so this text cannot be decoded reliably.
        out += byte < 0x20 || byte == 0x7F ? fmt::format("%{:02X}", byte) : std::string(1, c);
    }
    return out;
}

std::string decode_object_file_name(std::string_view file_name) {
    return infra::percent_decode(file_name);
}

std::string routine_file_stem(std::string_view name, std::string_view routine_type,
                              const std::vector<std::pair<std::string, std::string>>& routines) {
    const std::string folded = infra::to_lower(name);
    // The procedure keeps the plain stem: beside procedure "Calc", function "calc" gives
    // "calc%function".
    const bool shared =
        routine_type == "FUNCTION" &&
        std::any_of(routines.begin(), routines.end(), [&](const auto& routine) {
            return routine.second == "PROCEDURE" && infra::to_lower(routine.first) == folded;
        });
    return object_file_name(name) + (shared ? std::string(k_function_file_mark) : "");
}

std::string routine_name_of_file(std::string_view stem) {
    // The mark goes before decoding; a name really ending in "%function" was written "%25function"
    // and does not match.
    if (stem.ends_with(k_function_file_mark)) {
        stem.remove_suffix(k_function_file_mark.size());
    }
    return decode_object_file_name(stem);
}

}  // namespace corlen::backup
