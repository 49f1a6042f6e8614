// The statements of a script, each as the file holds it from its first byte to its delimiter,
// whatever pieces the text comes in.
#include "backup/sql_script.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace corlen::backup {
namespace {

// What reading a whole script came to: the statements in order, each with the line it is counted
// from, and the error that ended the reading, empty when the text was read to its end. The
// defaulted comparison lets a test check texts, lines and error in a single EXPECT_EQ.
struct Read {
    std::vector<std::pair<std::string, std::uint64_t>> statements;  // text, line
    std::string error;
    bool operator==(const Read&) const = default;
};

// GoogleTest finds this through the namespace of its argument when it prints a Read, so it must
// stay beside the type. The brackets show blanks at the ends of a text, as in [SELECT 3 ].
void PrintTo(const Read& read, std::ostream* out) {
    for (const auto& [text, line] : read.statements) {
        *out << "\n  " << line << ": [" << text << "]";
    }
    if (!read.error.empty()) {
        *out << "\n  error: " << read.error;
    }
}

// Reads `text` fed in pieces of `piece` bytes; `quoting` is what the session says after each
// statement. With `give_back`, a larger used text is handed back after every step.
Read read_script(std::string_view text, std::size_t piece, infra::MySqlQuoting quoting = {},
                 bool give_back = false, std::optional<std::size_t> limit = std::nullopt) {
    SqlScript script;
    if (limit) {
        script.set_limit(*limit);
    }
    Read read;
    std::size_t at = 0;
    bool finished = false;
    // Grows by 64 before each use, so the first text handed back is 128 bytes long and the next
    // 192. They consist of '#', which starts a comment in SQL: read as input, they would change
    // the statements.
    std::size_t spare = 64;
    // next() has three outcomes: an error, which ends the reading; a statement, after which the
    // text already fed may hold another; or nothing, which calls for more text. A further piece
    // goes in only once next() has nothing to give.
    for (;;) {
        auto next = script.next();
        if (give_back) {
            script.reuse(std::string(spare += 64, '#'));
        }
        if (!next) {
            read.error = next.error();
            if (limit) {
                read.error += script.over_limit() ? " (over the limit)" : "";
            }
            return read;
        }
        if (*next) {
            read.statements.emplace_back((*next)->text, (*next)->line);
            // Takes effect from the second statement on; the first is read with the quoting a new
            // SqlScript starts with.
            script.set_quoting(quoting);
            continue;
        }
        // After finish(), nothing from next() means the end of the script. Before that, finish()
        // may still let out a last statement that has no delimiter, such as "  SELECT 3" in the
        // first case below.
        if (finished) {
            return read;
        }
        if (at == text.size()) {
            script.finish();
            finished = true;
            continue;
        }
        // substr cuts the last piece short and min() stops `at` at the size: 10 bytes in pieces of
        // 7 go in as 7 and 3, with `at` at 7 and then 10. For a text that is not empty, `piece`
        // must be at least 1, or `at` would never move.
        script.feed(text.substr(at, piece));
        at = std::min(at + piece, text.size());
    }
}

TEST(SqlScriptTest, StatementsAsTheFileHoldsThem) {
    // Blanks before a statement are dropped, those before its delimiter stay: "SELECT 3 ;" gives
    // "SELECT 3 ". Two backslash forms do not arrive as written: a backslash that ends a line goes
    // and the line break stays, and the \- in the sandbox line is taken out. \N passes unchanged.
    const struct {
        std::string label;
        std::string text;
        Read read;
    } cases[] = {
        {"one per line, the last without a delimiter",
         "SELECT 1;\nSELECT 2;\n  SELECT 3",
         {{{"SELECT 1", 1}, {"SELECT 2", 2}, {"SELECT 3", 3}}}},
        {"several on a line, a statement over lines",
         "SELECT 1; SELECT\n2;\n\nSELECT 3 ;",
         {{{"SELECT 1", 1}, {"SELECT\n2", 1}, {"SELECT 3 ", 4}}}},
        {"delimiters and comment marks in strings and names",
         "INSERT INTO `a;b` VALUES ('x;y', \"-- z\", '#', 'it''s', '/* no */');\n",
         {{{"INSERT INTO `a;b` VALUES ('x;y', \"-- z\", '#', 'it''s', '/* no */')", 1}}}},
        {"escaped quotes and a string over lines",
         "INSERT INTO t VALUES ('a\\';b', \"c\\\"\", 'd\ne;');\n",
         {{{"INSERT INTO t VALUES ('a\\';b', \"c\\\"\", 'd\ne;')", 1}}}},
        {"comments passed over between statements, kept inside one",
         "-- a line; 'x\n# another;\nSELECT /* one; */ 1 -- two; 'y\n, 2 # three\n;\n"
         "/*!40101 SET NAMES utf8mb4 */;\n/*M!100000 SELECT 4 */;\n",
         {{{"SELECT /* one; */ 1 -- two; 'y\n, 2 # three\n", 3},
           {"/*!40101 SET NAMES utf8mb4 */", 6},
           {"/*M!100000 SELECT 4 */", 7}}}},
        {"a stored program's body: empty lines, comments of every kind, trailing blanks",
         "DELIMITER ;;\nCREATE PROCEDURE p()\nBEGIN\n\n  -- it's; done\n"
         "  SELECT 1; # no ' here;;\n  /* a;; 'b */ /*!100000 SELECT 2; */\n"
         "  SELECT '\U0001F600';   \n\t\nEND;;\nDELIMITER ;\n",
         {{{"CREATE PROCEDURE p()\nBEGIN\n\n  -- it's; done\n  SELECT 1; # no ' here;;\n"
            "  /* a;; 'b */ /*!100000 SELECT 2; */\n  SELECT '\U0001F600';   \n\t\nEND",
            2}}}},
        {"line ends of another system and blanks before the delimiter",
         "SELECT 1 \r\n, 2\t;\r\nSELECT 3;",
         {{{"SELECT 1 \r\n, 2\t", 1}, {"SELECT 3", 3}}}},
        {"a statement after another on its last line counts from the first one's line",
         "SELECT\n1; SELECT 2;",
         {{{"SELECT\n1", 1}, {"SELECT 2", 1}}}},
        {"a comment between words", "SELECT/* x */1;", {{{"SELECT/* x */1", 1}}}},
        {"-- without a blank after it is no comment inside a statement",
         "SELECT 1--1;\nSELECT 2 --\t;\n;",
         {{{"SELECT 1--1", 1}, {"SELECT 2 --\t;\n", 2}}}},
        {"a comment over lines",
         "SELECT 1 /* a\n; b */ + 1;",
         {{{"SELECT 1 /* a\n; b */ + 1", 1}}}},
        {"comments between statements hold no commands",
         "/* \\! ;\nDELIMITER x */ -- \\q\n# \\!\n--\\!\nSELECT 1;",
         {{{"SELECT 1", 5}}}},
        {"a backslash in a comment inside a statement is text",
         "SELECT 1 -- C:\\dir\\!x\n, 2 # \\q\n/* \\! */ + 3 /* \\\n */;",
         {{{"SELECT 1 -- C:\\dir\\!x\n, 2 # \\q\n/* \\! */ + 3 /* \\\n */", 1}}}},
        {"the dump's request for sandbox mode",
         "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump\n/*!40101 SET a=1 */;\n",
         {{{"/*M!999999 enable the sandbox mode */ \n-- MariaDB dump\n/*!40101 SET a=1 */", 1}}}},
        {"DELIMITER changes it, ; then stays in the statement",
         "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; END;;\ndelimiter ;\nSELECT 2;",
         {{{"CREATE PROCEDURE p() BEGIN SELECT 1; END", 2}, {"SELECT 2", 4}}}},
        {"DELIMITER inside a statement is part of it",
         "SELECT\nDELIMITER ;;\nSELECT 2;",
         {{{"SELECT\nDELIMITER ", 1}, {"SELECT 2", 3}}}},
        {"empty statements are not sent", ";;\n ; SELECT 1;;", {{{"SELECT 1", 2}}}},
        {"\\N and a backslash that ends a line",
         "SELECT \\N, 'a\\\nb' \\\n;\n\\N;",
         {{{"SELECT \\N, 'a\nb' \n", 1}, {"\\N", 4}}}},
        {"the last statement keeps what follows it",
         "SELECT 1;\nSELECT 2 -- done\n",
         {{{"SELECT 1", 1}, {"SELECT 2 -- done\n", 2}}}},
        {"a client command is refused",
         "SELECT 1;\nSELECT 2 \\! ls;\n",
         {{{"SELECT 1", 1}}, "ERROR at line 2: Unknown command '\\!'."}},
        {"DELIMITER without one",
         "DELIMITER\nSELECT 1;",
         {{}, "ERROR at line 1: DELIMITER must be followed by a 'delimiter' character or string"}},
        {"only comments", "-- dump\n/* done */\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.text.size()}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(read_script(c.text, piece), c.read);
        }
    }
}

// The client reads on after each statement as the server then reads quotes.
// The text of a statement that ran may come back as room for the next, at any point of the
// reading, also within a statement: nothing of it shows.
TEST(SqlScriptTest, TextsGivenBackReadTheSame) {
    const std::string text =
        "SET @a = 1;\nINSERT INTO t VALUES ('x;y', \"z\"), (2, 'w\n-- no comment');\n-- c\n"
        "SELECT 3 /* c */ ;\nDELIMITER //\nSELECT 4; SELECT 5//\n";
    for (const std::size_t piece : {1, 5, 64}) {
        SCOPED_TRACE(piece);
        const Read plain = read_script(text, piece);
        // Four, because after DELIMITER // the text "SELECT 4; SELECT 5" is one statement. The
        // check also keeps the comparison below from passing on two readings that both found
        // nothing.
        ASSERT_EQ(plain.statements.size(), 4);
        EXPECT_EQ(read_script(text, piece, {}, true), plain);
    }
}

TEST(SqlScriptTest, QuotesAreReadAsTheSessionReadsThem) {
    const std::string text = "INSERT INTO t VALUES ('a\\'), ('b;c');\nSELECT \"q\\\";\n";
    const struct {
        std::string label;
        infra::MySqlQuoting quoting;
        Read read;
    } cases[] = {
        {"backslash escapes",
         {true, false},
         {{{"INSERT INTO t VALUES ('a\\'), ('b", 1}, {"c');\nSELECT \"q\\\";\n", 1}}}},
        {"NO_BACKSLASH_ESCAPES",
         {false, false},
         {{{"INSERT INTO t VALUES ('a\\'), ('b;c')", 1}, {"SELECT \"q\\\"", 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SqlScript script;
        // Set before any text goes in, as the first statement must already be read this way;
        // read_script sets it only after a statement.
        script.set_quoting(c.quoting);
        script.feed(text);
        script.finish();
        Read read;
        while (auto next = script.next()) {
            if (!*next) {
                break;
            }
            read.statements.emplace_back((*next)->text, (*next)->line);
        }
        EXPECT_EQ(read, c.read);
    }
    // ANSI_QUOTES: '"' quotes a name, and a backslash in it is plain.
    SqlScript script;
    // Backslash escapes are on here too. If \" counted as one inside the name, the name would run
    // on past FROM t and take the ; with it.
    script.set_quoting({true, true});
    script.feed("SELECT \"a\\\" FROM t; SELECT 2;");
    script.finish();
    const auto first = script.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->text, "SELECT \"a\\\" FROM t");
}

// A statement is read up to the limit and no further, whatever pieces it comes in; blanks and
// comments between statements never count.
TEST(SqlScriptTest, AStatementLongerThanTheLimitIsNotReadToItsEnd) {
    const std::string blanks(100, '\n');
    const std::string fits = "SELECT '" + std::string(8, 'x') + "'";  // 17 bytes
    struct Case {
        std::string name;
        std::string text;
        Read read;
    };
    const std::vector<Case> cases = {
        {"at the limit", fits + ";", {{{fits, 1}}, ""}},
        {"one byte over",
         "SELECT '" + std::string(9, 'x') + "';\nSELECT 2;",
         {{}, "statement at line 1 is longer than 17 bytes (over the limit)"}},
        {"without an end",
         "SELECT 1;\nSELECT '" + std::string(200, 'x'),
         {{{"SELECT 1", 1}}, "statement at line 2 is longer than 17 bytes (over the limit)"}},
        {"the last, without a delimiter",
         "SELECT '" + std::string(20, 'x') + "'",
         {{}, "statement at line 1 is longer than 17 bytes (over the limit)"}},
        {"blank lines and comments between",
         blanks + "-- " + std::string(100, 'c') + "\n" + "/* " + std::string(100, 'c') + " */" +
             fits + ";",
         {{{fits, 102}}, ""}},
        {"a DELIMITER line",
         "DELIMITER " + std::string(100, ';') + "\nSELECT 1;",
         {{}, "statement at line 1 is longer than 17 bytes (over the limit)"}},
    };
    for (const Case& c : cases) {
        // The largest piece is longer than any text here, so a script arrives whole, including
        // what follows the long statement; the error must be the same as when it comes byte by
        // byte.
        for (const std::size_t piece : {1UL, 7UL, 4096UL}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read_script(c.text, piece, {}, false, 17), c.read);
        }
    }
}

}  // namespace
}  // namespace corlen::backup
