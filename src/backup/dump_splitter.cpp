#include "backup/dump_splitter.hpp"

#include <algorithm>

namespace corlen::backup {
namespace {

// More than mysqldump ever writes before its first table.
constexpr std::size_t k_max_header_bytes = 64 * 1024;

error::AppError unexpected_output(std::string_view what) {
    return error::Internal{"mysqldump's output is not of the expected form: " + std::string(what)};
}

}  // namespace

DumpSplitter::DumpSplitter(std::vector<std::string> tables, Sink sink) : m_sink(std::move(sink)) {
    for (const std::string& table : tables) {
        m_markers.push_back(table_marker(table));
    }
}

std::string DumpSplitter::table_marker(std::string_view table) {
    // The name quoted with backquotes, each doubled; a line feed in it continues the comment.
    std::string quoted = "`";
    for (const char c : table) {
        quoted += c == '`' ? "``" : c == '\n' ? "\n-- " : std::string(1, c);
    }
    quoted += '`';
    return "\n--\n-- Table structure for table " + quoted + "\n--\n";
}

error::Result<void> DumpSplitter::emit(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (m_started == 0) {
        if (m_header.size() + bytes.size() > k_max_header_bytes) {
            return std::unexpected(unexpected_output("no table in its first 64 KiB"));
        }
        m_header += bytes;
        return {};
    }
    return m_sink(m_started - 1, bytes);
}

error::Result<void> DumpSplitter::feed(std::string_view data) {
    m_pending += data;
    while (m_started < m_markers.size()) {
        const std::string& marker = m_markers[m_started];
        const std::size_t at = m_pending.find(marker);
        if (at == std::string::npos) {
            // All but what could be the start of the marker can go.
            const std::size_t keep = std::min(m_pending.size(), marker.size() - 1);
            if (auto sent = emit(std::string_view(m_pending).substr(0, m_pending.size() - keep));
                !sent) {
                return sent;
            }
            m_pending.erase(0, m_pending.size() - keep);
            return {};
        }
        if (auto sent = emit(std::string_view(m_pending).substr(0, at)); !sent) {
            return sent;
        }
        m_pending.erase(0, at);
        ++m_started;
        if (auto sent = m_sink(m_started - 1, m_header); !sent) {
            return sent;
        }
        // The marker itself goes with the table's part: the search for the next one starts past
        // it.
        if (auto sent = emit(std::string_view(m_pending).substr(0, marker.size())); !sent) {
            return sent;
        }
        m_pending.erase(0, marker.size());
    }
    auto sent = emit(m_pending);
    m_pending.clear();
    return sent;
}

error::Result<void> DumpSplitter::finish() {
    if (m_started < m_markers.size()) {
        return std::unexpected(unexpected_output("a table's part is missing"));
    }
    auto sent = emit(m_pending);
    m_pending.clear();
    return sent;
}

}  // namespace corlen::backup
