// Writes TOML text line by line, so files keep a fixed key order. Strings are written as basic
// strings with every character that needs it escaped. Internal to the config module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corlen::config {

// `value` as a TOML basic string, quotes included.
[[nodiscard]] std::string toml_string(std::string_view value);

class TomlText {
  public:
    void line(std::string_view key, std::string_view value);
    void line(std::string_view key, const char* value) { line(key, std::string_view(value)); }
    void line(std::string_view key, bool value);
    void line(std::string_view key, std::int64_t value);
    // A blank line (unless at the start) and the header `[name]` or `[[name]]`.
    void header(std::string_view header);

    [[nodiscard]] const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

}  // namespace corlen::config
