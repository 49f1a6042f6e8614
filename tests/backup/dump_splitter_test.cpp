#include "backup/dump_splitter.hpp"

#include <gtest/gtest.h>

#include "support/expected.hpp"

namespace corlen::backup {
namespace {

// mysqldump's opening settings, two tables' parts and its closing lines, as it writes them.
const std::string k_header =
    "-- MariaDB dump 10.19\n--\n-- Host: 127.0.0.1    Database: clinic\n\n"
    "/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n";
const std::string k_patients =
    "\n--\n-- Table structure for table `patients`\n--\n\nDROP TABLE IF EXISTS `patients`;\n"
    "CREATE TABLE `patients` (`id` int(11)) ENGINE=InnoDB;\n\n--\n-- Dumping data for table "
    "`patients`\n--\n\nINSERT INTO `patients` VALUES\n(1),\n(2);\n";
// A name with a backquote and a line feed; its rows quote another table's marker, escaped.
const std::string k_odd =
    "\n--\n-- Table structure for table `we``ird\n-- name`\n--\n\nCREATE TABLE `we``ird\nname` "
    "(`note` text);\nINSERT INTO `we``ird\nname` VALUES ('\\n--\\n-- Table structure for table "
    "`patients`\\n--\\n');\n";
const std::string k_footer = "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n\n-- Dump completed\n";

struct Split {
    std::vector<std::string> tables;
    std::vector<std::size_t> order;  // the table of each sink call
};

error::Result<Split> split(const std::string& output, std::size_t piece,
                           const std::vector<std::string>& names) {
    Split result;
    DumpSplitter splitter(names, [&](std::size_t table, std::string_view bytes) {
        result.order.push_back(table);
        result.tables.resize(std::max(result.tables.size(), table + 1));
        result.tables[table] += bytes;
        return error::Result<void>{};
    });
    for (std::size_t at = 0; at < output.size(); at += piece) {
        if (auto fed = splitter.feed(std::string_view(output).substr(at, piece)); !fed) {
            return std::unexpected(fed.error());
        }
    }
    if (auto finished = splitter.finish(); !finished) {
        return std::unexpected(finished.error());
    }
    return result;
}

TEST(DumpSplitterTest, EachTableGetsTheOpeningSettingsAndItsPart) {
    const std::string output = k_header + k_patients + k_odd + k_footer;
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, output.size()}) {
        SCOPED_TRACE(piece);
        const auto result = split(output, piece, {"patients", "we`ird\nname"});
        ASSERT_OK(result);
        ASSERT_EQ(result->tables.size(), 2U);
        EXPECT_EQ(result->tables[0], k_header + k_patients);
        EXPECT_EQ(result->tables[1], k_header + k_odd + k_footer);
        EXPECT_TRUE(std::is_sorted(result->order.begin(), result->order.end()));
    }
    // One table: its dump is the whole output, as a run for it alone writes it.
    const auto one = split(k_header + k_patients + k_footer, 5, {"patients"});
    ASSERT_OK(one);
    EXPECT_EQ(one->tables, std::vector<std::string>{k_header + k_patients + k_footer});
}

TEST(DumpSplitterTest, OutputOfAnotherFormIsRefused) {
    const struct {
        std::string label;
        std::string output;
        std::vector<std::string> names;
    } cases[] = {
        {"no markers at all", "-- dumped clinic patients visits\n", {"patients", "visits"}},
        {"a table missing", k_header + k_patients + k_footer, {"patients", "visits"}},
        {"tables in another order", k_header + k_patients + k_odd, {"we`ird\nname", "patients"}},
        {"opening settings without end", k_header + std::string(70000, 'x'), {"patients"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = split(c.output, 4096, c.names);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<error::Internal>());
    }
    // The sink's own failure comes back as it is.
    DumpSplitter failing({"patients"}, [](std::size_t, std::string_view) -> error::Result<void> {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::no_space_on_device), "full"});
    });
    const auto fed = failing.feed(k_header + k_patients);
    ASSERT_FALSE(fed);
    EXPECT_TRUE(fed.error().is<error::Io>());
}

}  // namespace
}  // namespace corlen::backup
