#include "infra/text.hpp"

#include <gtest/gtest.h>

namespace corlen::infra {
namespace {

TEST(TextTest, LossyDecodingReplacesEachMaximalSubpart) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"a\xE2\x9C", "a\xEF\xBF\xBD"},
        {"\xE2\x9C"
         "b",
         "\xEF\xBF\xBD"
         "b"},
        // Overlong forms and surrogates are refused byte by byte.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

// A tool's words in a message: the first line that says something, clean and short.
TEST(TextTest, ReasonFromOutputIsTheFirstMeaningfulLineWithoutTerminalCodes) {
    const struct {
        std::string output;
        std::string reason;
    } cases[] = {
        {"", ""},
        {" \n\t\n", ""},
        {"E: Unable to locate package x\nE: second\n", "E: Unable to locate package x"},
        {"\n==========\n  Only root or rabbitmq should run rabbitmqctl  \n\nmore\n",
         "Only root or rabbitmq should run rabbitmqctl"},
        // Colours, cursor moves, a window title (OSC ended by a bell or ST), 8-bit CSI.
        {"\x1B[1;31mError\x1B[0m: \x1B[2Kdenied", "Error: denied"},
        {"\x1B]0;title\x07Usage\x1B]8;;http://x\x1B\\ here", "Usage here"},
        {"\xC2\x9B"
         "1mbold\xC2\x9B"
         "0m text",
         "bold text"},
        {"\x1B(Bplain\x1B=", "plain"},
        // A carriage return ends a line as a terminal shows it; tabs and runs of blanks are one.
        {"50%\rdone:\tall   of it\n", "50%"},
        {"\rstep\t\tone", "step one"},
        // "Error:" alone says what follows: the next meaningful line is joined on.
        {"Error:\n\n  {:badrpc, :nodedown}\nmore", "Error: {:badrpc, :nodedown}"},
        {"ERROR: The Compose file is invalid because:\nservices.a: 'imagee'\nx",
         "ERROR: The Compose file is invalid because: services.a: 'imagee'"},
        // Box drawing and punctuation alone say nothing; letters of any script do.
        {"\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\n\xC3\xA9"
         "chec",
         "\xC3\xA9"
         "chec"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.output));
        EXPECT_EQ(reason_from_output(c.output), c.reason);
    }

    // A usage text of thousands of characters is cut to one line within the bound, never inside a
    // character.
    std::string usage = "\x1B[1mUsage\x1B[0m\n\nrabbitmqctl " + std::string(400, 'x');
    for (int i = 0; i < 300; ++i) {
        usage += "\n  \x1B[4mcommand\x1B[0m <argument> \xC3\xA9";
    }
    std::string reason = reason_from_output(usage);
    EXPECT_EQ(reason, "Usage");
    usage.replace(usage.find("Usage"), 5, "Usage:");
    reason = reason_from_output(usage);
    EXPECT_LE(reason.size(), k_reason_max_bytes);
    EXPECT_TRUE(reason.starts_with("Usage: rabbitmqctl xxx")) << reason;
    EXPECT_TRUE(reason.ends_with("\u2026")) << reason;
    EXPECT_TRUE(is_valid_utf8(reason));
    const std::string accents(200, 'a');
    std::string wide;
    for (int i = 0; i < 200; ++i) {
        wide += "\xC3\xA9";
    }
    reason = reason_from_output(accents.substr(0, 1) + wide);
    EXPECT_LE(reason.size(), k_reason_max_bytes);
    EXPECT_TRUE(is_valid_utf8(reason)) << reason;
}

TEST(TextTest, SplitLinesFollowsTheLineRule) {
    using Lines = std::vector<std::string_view>;
    const struct {
        std::string_view input;
        Lines expected;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"a\rb\r", {"a\rb\r"}},
        {"\r\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(split_lines(c.input), c.expected);
    }
    const Lines lines = split_lines("x\r\ny\n");
    EXPECT_EQ(join_lines(lines), "x\ny");
}

TEST(TextTest, LastLinesKeepsTheTail) {
    EXPECT_EQ(last_lines("a\nb\r\nc\n", 2), "b\nc");
    EXPECT_EQ(last_lines("a\nb\n", 5), "a\nb");
    EXPECT_EQ(last_lines("a\nb\n", std::nullopt), "a\nb");
    EXPECT_EQ(last_lines("a\nb\n", 0), "");
    EXPECT_EQ(last_lines("", 3), "");
}

TEST(TextTest, NewestLinesWithinKeepsWholeLinesOrCutsAtACharacter) {
    const struct {
        std::string_view text;
        std::size_t max;
        std::string_view kept;
    } cases[] = {
        {"one\ntwo\n", 8, "one\ntwo\n"},
        {"one\ntwo\nthree\n", 10, "two\nthree\n"},  // the part kept starts a line
        {"one\ntwo\nthree\n", 9, "three\n"},        // "wo" is only part of a line
        {"one\ntwo\nthree", 4, "hree"},             // no line starts within: a cut line
        {"ab\n\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},    // never inside a character
        {"x\ny\n", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(newest_lines_within(c.text, c.max), c.kept) << c.text << " within " << c.max;
    }
}

TEST(TextTest, ToLowerCoversUnicodeAndKeepsBadBytes) {
    EXPECT_EQ(to_lower("Tavo-Brask:1.4"), "tavo-brask:1.4");
    EXPECT_EQ(to_lower("\xC3\x84RZTE \xCE\xA3\xCE\xA9"), "\xC3\xA4rzte \xCF\x83\xCF\x89");
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\xFF"
              "b");
}

TEST(TextTest, PercentDecodeTakesPairsOfHexDigitsOnly) {
    EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
    EXPECT_EQ(percent_decode("+%FF%"), "+\xff%");
}

TEST(TextTest, ShortenMiddleKeepsBothEndsAndWholeSequences) {
    EXPECT_EQ(shorten_middle("short", 5), "short");
    EXPECT_EQ(shorten_middle("abcdefghij", 9), "abc\u2026hij");
    const std::string shortened = shorten_middle(std::string(1000, 'x') + "\u00e9" + "end", 64);
    EXPECT_LE(shortened.size(), 64U);
    EXPECT_TRUE(shortened.ends_with("end")) << shortened;
    EXPECT_TRUE(is_valid_utf8(shortened));
    // Cuts land beside two-byte letters, never inside them.
    for (std::size_t max = 4; max < 20; ++max) {
        const std::string cut =
            shorten_middle("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", max);
        EXPECT_TRUE(is_valid_utf8(cut)) << max;
        EXPECT_LE(cut.size(), max);
    }
}

// A cut lands between escapes, never inside one: "\\" pairs, "\n", "\x1f", "\u2028", "\u{85}".
TEST(TextTest, ShortenMiddleKeepsEscapesWhole) {
    const struct {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {std::string(40, '\\'), 16, std::string(6, '\\') + "\u2026" + std::string(6, '\\')},
        {"aaaaa\\x1fbbbbbbbbbbbbbbbbbbbb", 16, "aaaaa\u2026bbbbbb"},
        {std::string(22, 'a') + "\\u2028", 16, "aaaaaaa\u2026\\u2028"},
        {"aaaaaaaaaaaaaaaaaaaaa\\u2028b", 16, "aaaaaaa\u2026b"},
        {"aaaaaa\\u{85}bbbbbbbbbbbbbbbbbbbb", 16, "aaaaaa\u2026bbbbbb"},
        {"aaaaaa\\nbbbbbbbbbbbbbbbbbbbbbbbbbb\\b", 16, "aaaaaa\u2026bbbb\\b"},
        {std::string(30, 'a') + "\\\\bbbbb", 16, "aaaaaaa\u2026bbbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shorten_middle(c.text, c.max), c.expected);
    }
}

TEST(TextTest, MysqlDistributionVersionIsTheServerVersionTheClientNames) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64) using  EditLine "
         "wrapper\n",
         "10.11.6-MariaDB"},
        {"mysql  Ver 15.1 Distrib 10.3.39-MariaDB-0+deb10u2, for debian-linux-gnu (x86_64)",
         "10.3.39-MariaDB"},
        {"mariadb from 11.4.2-MariaDB, client 15.2 for debian-linux-gnu (x86_64) using  EditLine "
         "wrapper",
         "11.4.2-MariaDB"},
        {"mysql  Ver 14.14 Distrib 5.7.42, for Linux (x86_64) using  EditLine wrapper", "5.7.42"},
        // MySQL 8 names only one number, the server's own.
        {"mysql  Ver 8.0.36-0ubuntu0.22.04.1 for Linux on x86_64 ((Ubuntu))", std::nullopt},
        {"mysql  Ver 15.1 Distrib , for debian-linux-gnu", std::nullopt},
        {"Distrib", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, version] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(mysql_distribution_version(line), version);
    }
}

TEST(TextTest, TrimBothEnds) {
    EXPECT_EQ(trim(" \t a b \r\n\f\v"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
}

TEST(TextTest, PercentEncodingKeepsOnlyUnreservedBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Az09-._~", "Az09-._~"},
        {"a/b c", "a%2Fb%20c"},
        {"?&=+#%", "%3F%26%3D%2B%23%25"},
        {"..", ".."},
        {std::string_view("\0\xC3\xA4\xFF", 4), "%00%C3%A4%FF"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(percent_encode(text), encoded);
    }
}

}  // namespace
}  // namespace corlen::infra
