/*
 * Checks byte-exact results of helpers that decode UTF-8, find a failure's reason in a tool's
 * output, split, join and shorten text, and handle percent escapes. Larger tests walk a table of
 * inputs and expected results; the rows share no state, so they can be added or moved freely.
 * Limits on length count bytes, an ellipsis counts towards its limit, and a cut may not land
 * inside a UTF-8 sequence.
 */
#include "infra/text.hpp"

#include <gtest/gtest.h>

namespace corlen::infra {
namespace {

// Bytes that could still begin a valid sequence become one U+FFFD together; a byte that cannot
// continue the one before it is counted anew. F0 9F 98 starts a real four-byte character, so it
// gives one replacement. F4 90 would pass U+10FFFF, so F4 stands alone and the three stray
// continuation bytes bring the count to four.
TEST(TextTest, LossyDecodingReplacesEachMaximalSubpart) {
    const struct {
        // Some literals are split before a "b" because a hex escape takes in every hex digit that
        // follows. The row with a NUL states its length, 8, since a string built from the bare
        // literal would end after "nul".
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
        // Text is valid exactly when decoding leaves it unchanged, so the table needs no column
        // for validity.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

// What the tools of the set-up, the installers and the updates print when they fail, as they
// print it (progress, notes and warnings first, summaries after): the reason is the line that
// names the failure.
TEST(TextTest, ReasonFromOutputIsTheLineThatSaysWhatFailed) {
    // Where several lines name a failure, the earliest usually wins: apt-get's "Could not open
    // lock file" is kept over "Unable to acquire". The Python traceback goes the other way and
    // gives the last exception, not the FileNotFoundError that led to it.
    const struct {
        std::string_view tool;
        // Lines from sudo count only when nothing better follows: "unable to resolve host" gives
        // way to the words of rabbitmqctl or systemctl, but "a password is required" is the reason
        // when it stands alone.
        std::string output;
        // Not always a verbatim line: runs of blanks shrink to one, and a chosen line that ends in
        // a colon takes the next one with it. So dpkg's "error processing package tavo-corlen
        // (--install):" gains "dependency problems - leaving unconfigured".
        std::string reason;
    } cases[] = {
        {"docker-compose 1.29 offline",
         "Creating network \"docker_default\" with the default driver\n"
         "Pulling tavosql (mysql:8.0)...\n"
         "ERROR: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io "
         "on 10.0.2.3:53: no such host\n",
         "ERROR: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io "
         "on 10.0.2.3:53: no such host"},
        {"docker-compose 1.29, a container that cannot start",
         "Creating network \"docker_default\" with the default driver\n"
         "Creating tavosql ... \n"
         "Creating tavosql ... error\n"
         "\n"
         "ERROR: for tavosql  Cannot start service tavosql: driver failed programming external "
         "connectivity on endpoint tavosql: Bind for 0.0.0.0:3306 failed: port is already "
         "allocated\n"
         "ERROR: Encountered errors while bringing up the project.\n",
         "ERROR: for tavosql Cannot start service tavosql: driver failed programming external "
         "connectivity on endpoint tavosql: Bind for 0.0.0.0:3306 failed: port is already "
         "allocated"},
        {"docker-compose 1.29 without an engine (a Python traceback)",
         "Traceback (most recent call last):\n"
         "  File \"/usr/lib/python3/dist-packages/urllib3/connectionpool.py\", line 705, in "
         "urlopen\n"
         "    httplib_response = self._make_request(\n"
         "                       ^^^^^^^^^^^^^^^^^^^\n"
         "FileNotFoundError: [Errno 2] No such file or directory\n"
         "\n"
         "During handling of the above exception, another exception occurred:\n"
         "\n"
         "docker.errors.DockerException: Error while fetching server API version: ('Connection "
         "aborted.', FileNotFoundError(2, 'No such file or directory'))\n",
         "docker.errors.DockerException: Error while fetching server API version: ('Connection "
         "aborted.', FileNotFoundError(2, 'No such file or directory'))"},
        {"docker compose 2, an image that cannot be pulled",
         " tavosql Pulling \n"
         " tavosql Error \n"
         "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
         "registry-1.docker.io: no such host\n",
         "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
         "registry-1.docker.io: no such host"},
        {"docker compose 2, a port in use",
         " Network docker_default  Creating\n"
         " Network docker_default  Created\n"
         " Container tavosql  Starting\n"
         "Error response from daemon: driver failed programming external connectivity on "
         "endpoint tavosql: Bind for 0.0.0.0:3306 failed: port is already allocated\n",
         "Error response from daemon: driver failed programming external connectivity on "
         "endpoint tavosql: Bind for 0.0.0.0:3306 failed: port is already allocated"},
        {"apt-get without root",
         "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission "
         "denied)\n"
         "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you "
         "root?\n",
         "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission "
         "denied)"},
        {"apt-get offline, warnings first",
         "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary "
         "failure resolving 'deb.debian.org'\n"
         "W: Some index files failed to download. They have been ignored, or old ones used "
         "instead.\n"
         "E: Unable to locate package rabbitmq-server\n",
         "E: Unable to locate package rabbitmq-server"},
        {"dpkg, a missing archive",
         "dpkg: error: cannot access archive '/tmp/none.deb': No such file or directory\n",
         "dpkg: error: cannot access archive '/tmp/none.deb': No such file or directory"},
        {"dpkg, unmet dependencies",
         "dpkg: dependency problems prevent configuration of tavo-corlen:\n"
         " tavo-corlen depends on libstatgrab10; however:\n"
         "  Package libstatgrab10 is not installed.\n"
         "\n"
         "dpkg: error processing package tavo-corlen (--install):\n"
         " dependency problems - leaving unconfigured\n"
         "Errors were encountered while processing:\n"
         " tavo-corlen\n",
         "dpkg: error processing package tavo-corlen (--install): dependency problems - leaving "
         "unconfigured"},
        {"sudo's warning before the program's words",
         "sudo: unable to resolve host tavo-server: Name or service not known\n"
         "Error: unable to perform an operation on node 'rabbit@tavo-server'. Please see "
         "diagnostics information and suggestions below.\n",
         "Error: unable to perform an operation on node 'rabbit@tavo-server'. Please see "
         "diagnostics information and suggestions below."},
        {"sudo's warnings before systemctl's words",
         "sudo: unable to resolve host tavo-server: Name or service not known\n"
         "sudo: setrlimit(RLIMIT_CORE): Operation not permitted\n"
         "Failed to disable unit: Unit file rabbitmq-server.service does not exist.\n",
         "Failed to disable unit: Unit file rabbitmq-server.service does not exist."},
        {"sudo itself", "sudo: a password is required\n", "sudo: a password is required"},
        {"rabbitmqctl, the node down",
         "Error: unable to perform an operation on node 'rabbit@tavo'. Please see diagnostics "
         "information and suggestions below.\n"
         "\n"
         "Most common reasons for this are:\n"
         "\n"
         " * Target node is unreachable (e.g. due to hostname resolution, TCP connection or "
         "firewall issues)\n"
         " * CLI tool fails to authenticate with the server (e.g. due to CLI tool's Erlang "
         "cookie not matching that of the server)\n"
         " * Target node is not running\n"
         "\n"
         "DIAGNOSTICS\n"
         "===========\n"
         "\n"
         "attempted to contact: [rabbit@tavo]\n",
         "Error: unable to perform an operation on node 'rabbit@tavo'. Please see diagnostics "
         "information and suggestions below."},
        {"rabbitmqctl, a user that exists",
         "Adding user \"tavo\" ...\nError:\nuser_already_exists: tavo\n",
         "Error: user_already_exists: tavo"},
        {"Debian's rabbitmqctl for an ordinary account",
         "\x1B[1mUsage\x1B[0m\n\nrabbitmqctl [--node <node>] [--timeout <timeout>] <command> "
         "[<command options>]\n\nOnly root or rabbitmq should run rabbitmqctl\n\n",
         "Only root or rabbitmq should run rabbitmqctl"},
        {"nginx -t, a wrong directive",
         "2026/12/18 03:59:11 [emerg] 29431#29431: unknown directive \"foo\" in "
         "/etc/nginx/conf.d/tavo-https.conf:2\n"
         "nginx: configuration file /etc/nginx/nginx.conf test failed\n",
         "2026/12/18 03:59:11 [emerg] 29431#29431: unknown directive \"foo\" in "
         "/etc/nginx/conf.d/tavo-https.conf:2"},
        {"nginx -t without root",
         "2026/12/18 03:59:11 [warn] 29437#29437: the \"user\" directive makes sense only if the "
         "master process runs with super-user privileges, ignored in /etc/nginx/nginx.conf:1\n"
         "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
         "2026/12/18 03:59:11 [emerg] 29437#29437: open() \"/run/nginx.pid\" failed (13: "
         "Permission denied)\n"
         "nginx: configuration file /etc/nginx/nginx.conf test failed\n",
         "2026/12/18 03:59:11 [emerg] 29437#29437: open() \"/run/nginx.pid\" failed (13: "
         "Permission denied)"},
        {"nginx -s reload, nginx not running",
         "nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)\n",
         "nginx: [error] open() \"/run/nginx.pid\" failed (2: No such file or directory)"},
        {"mkcert, notes first",
         "Created a new local CA \xF0\x9F\x92\xA5\n"
         "Note: the local CA is not installed in the system trust store.\n"
         "Run \"mkcert -install\" for certificates to be trusted automatically "
         "\xE2\x9A\xA0\xEF\xB8\x8F\n"
         "ERROR: \"a b\" is not a valid hostname, IP, URL or email\n",
         "ERROR: \"a b\" is not a valid hostname, IP, URL or email"},
        {"mkcert -install without the trust store's tools",
         "Sudo password:\nERROR: failed to execute \"tee\": exit status 1\n\n",
         "ERROR: failed to execute \"tee\": exit status 1"},
        {"tar, a missing archive",
         "tar (child): /tmp/none.tgz: Cannot open: No such file or directory\n"
         "tar (child): Error is not recoverable: exiting now\n"
         "tar: Child returned status 2\n"
         "tar: Error is not recoverable: exiting now\n",
         "tar (child): /tmp/none.tgz: Cannot open: No such file or directory"},
        {"tar, a folder it may not write",
         "tar: dist/index.html: Cannot open: Permission denied\n"
         "tar: Exiting with failure status due to previous errors\n",
         "tar: dist/index.html: Cannot open: Permission denied"},
        {"mysql", "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)\n",
         "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(reason_from_output(c.output), c.reason);
    }
}

// The reason is one clean line: terminal codes and blank runs gone, cut short.
TEST(TextTest, ReasonFromOutputIsCleanAndShort) {
    // With no failure named, the last meaningful line is the reason. In the "50%" row the carriage
    // return makes the progress figure a line of its own, so only the text after it is left.
    const struct {
        // C2 9B is valid UTF-8 for the 8-bit CSI, so it is removed along with its parameters
        // ("1m", "0m"), while the invalid FF is shown as U+FFFD.
        std::string output;
        // After "Error:" the blank line is skipped and "{:badrpc, :nodedown}" is joined with one
        // space; joining stops there, so "more" stays out.
        std::string reason;
    } cases[] = {
        {"", ""},
        {" \n\t\n", ""},
        // Colours, cursor moves, a window title (OSC ended by a bell or ST), 8-bit CSI.
        {"\x1B[1;31mError\x1B[0m: \x1B[2Kdenied", "Error: denied"},
        {"\x1B]0;title\x07Usage\x1B]8;;http://x\x1B\\ here", "Usage here"},
        {"\xC2\x9B"
         "1mbold\xC2\x9B"
         "0m text",
         "bold text"},
        {"\x1B(Bplain\x1B=", "plain"},
        // A carriage return ends a line as a terminal shows it; tabs and runs of blanks are one.
        {"50%\rdone:\tall   of it\n", "done: all of it"},
        {"\rstep\t\tone", "step one"},
        // "Error:" alone says what follows: the next meaningful lines are joined on.
        {"Error:\n\n  {:badrpc, :nodedown}\nmore", "Error: {:badrpc, :nodedown}"},
        {"ERROR: The Compose file is invalid because:\nservices.a: 'imagee'\nx",
         "ERROR: The Compose file is invalid because: services.a: 'imagee'"},
        // Labels are words: "Errors were encountered" and "terror:" name no failure.
        {"Errors were encountered\nterror: none\nthe end", "the end"},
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

    // A usage text of thousands of characters gives one of its lines, within the bound and never
    // cut inside a character.
    std::string usage = "\x1B[1mUsage\x1B[0m\n\nrabbitmqctl " + std::string(400, 'x');
    for (int i = 0; i < 300; ++i) {
        usage += "\n  \x1B[4mcommand\x1B[0m <argument> \xC3\xA9";
    }
    std::string reason = reason_from_output(usage);
    // Neither "Usage" nor the command lines name a failure, so the last line is the answer,
    // without its indent and underline codes.
    EXPECT_EQ(reason, "command <argument> \xC3\xA9");
    // The colour codes stay around the new label, so it is recognised only once they are stripped.
    // Standing alone, it pulls in the rabbitmqctl line: 7 + 12 + 400 = 419 bytes, which must
    // exceed the limit for the ellipsis below to appear.
    usage.replace(usage.find("Usage"), 5, "Error:");
    reason = reason_from_output(usage);
    EXPECT_LE(reason.size(), k_reason_max_bytes);
    EXPECT_TRUE(reason.starts_with("Error: rabbitmqctl xxx")) << reason;
    EXPECT_TRUE(reason.ends_with("\u2026")) << reason;
    EXPECT_TRUE(is_valid_utf8(reason));
    const std::string accents(200, 'a');
    std::string wide;
    for (int i = 0; i < 200; ++i) {
        wide += "\xC3\xA9";
    }
    // The single "a" puts each two-byte letter at an odd offset, so a plain cut after an even
    // number of bytes would split one: two bytes would keep "a" and a lone C3.
    reason = reason_from_output(accents.substr(0, 1) + wide);
    EXPECT_LE(reason.size(), k_reason_max_bytes);
    EXPECT_TRUE(is_valid_utf8(reason)) << reason;
}

// A line ends at LF, and a CR right before it belongs to the ending; any other CR is text, though
// reason_from_output does break there. A final LF closes the last line without opening another:
// "a\n\nb\n\n" gives "a", "", "b", "".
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
    // Joining puts LF between lines and none after the last, so the round trip is not exact: the
    // CR and the final LF are lost.
    EXPECT_EQ(join_lines(lines), "x\ny");
}

// Line endings are normalised as by splitting and joining: CRLF becomes LF and the closing LF
// goes, even when all lines are kept.
TEST(TextTest, LastLinesKeepsTheTail) {
    EXPECT_EQ(last_lines("a\nb\r\nc\n", 2), "b\nc");
    EXPECT_EQ(last_lines("a\nb\n", 5), "a\nb");
    // No count means no limit, unlike 0, which keeps nothing.
    EXPECT_EQ(last_lines("a\nb\n", std::nullopt), "a\nb");
    EXPECT_EQ(last_lines("a\nb\n", 0), "");
    EXPECT_EQ(last_lines("", 3), "");
}

// Unlike last_lines, this keeps an exact tail of the input, closing LF included. With 10, the byte
// before the tail is an LF, so "two" is whole and stays; with 9, the tail "wo\nthree\n" is trimmed
// to "three\n".
TEST(TextTest, NewestLinesWithinKeepsWholeLinesOrCutsAtACharacter) {
    const struct {
        std::string_view text;
        // An upper bound, not a target: with 3, the accented row's tail is A9 C3 A9, whose first
        // byte is half a letter and is dropped, so two bytes come back.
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
    // Sigma goes from CE A3 to CF 83: the lead byte changes too, so lowering has to work on whole
    // code points, not single bytes.
    EXPECT_EQ(to_lower("\xC3\x84RZTE \xCE\xA3\xCE\xA9"), "\xC3\xA4rzte \xCF\x83\xCF\x89");
    // The invalid byte is copied through, where decode_utf8_lossy would replace it, and the
    // letters on both sides are still lowered.
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\xFF"
              "b");
}

TEST(TextTest, PercentDecodeTakesPairsOfHexDigitsOnly) {
    // Malformed escapes are no error: %zz has no hex digits and %4 has only one, so both stay as
    // written.
    EXPECT_EQ(percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
    // A plus stays a plus and is not read as a blank. %FF yields the raw byte, so the result need
    // not be valid UTF-8.
    EXPECT_EQ(percent_decode("+%FF%"), "+\xff%");
}

TEST(TextTest, ShortenMiddleKeepsBothEndsAndWholeSequences) {
    EXPECT_EQ(shorten_middle("short", 5), "short");
    // The ellipsis takes 3 of the 9 bytes; the other 6 are shared, 3 in front and 3 behind.
    EXPECT_EQ(shorten_middle("abcdefghij", 9), "abc\u2026hij");
    const std::string shortened = shorten_middle(std::string(1000, 'x') + "\u00e9" + "end", 64);
    EXPECT_LE(shortened.size(), 64U);
    EXPECT_TRUE(shortened.ends_with("end")) << shortened;
    EXPECT_TRUE(is_valid_utf8(shortened));
    // Cuts land beside two-byte letters, never inside them.
    for (std::size_t max = 4; max < 20; ++max) {
        // The text is 16 bytes, so limits of 4 to 15 force a cut and 16 to 19 do not. At 4 the
        // ellipsis leaves one byte, too little for a letter.
        const std::string cut =
            shorten_middle("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", max);
        EXPECT_TRUE(is_valid_utf8(cut)) << max;
        EXPECT_LE(cut.size(), max);
    }
}

// A cut lands between escapes, never inside one: "\\" pairs, "\n", "\x1f", "\u2028", "\u{85}".
TEST(TextTest, ShortenMiddleKeepsEscapesWhole) {
    // A limit of 16 leaves 13 bytes beside the ellipsis: 7 for the head, 6 for the tail. A side
    // drops an escape it would hold only in part, and the other side does not take up the spare
    // bytes. In the "\\x1f" row a head of 7 would end in "\\x", so it falls back to five letters.
    const struct {
        std::string text;
        std::size_t max;
        // Backslashes pair up from the left. In the last row a tail of 6 would look like the
        // escape "\\b" and four letters, but its backslash is the second half of a pair, so only
        // the five letters stay.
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
    // The server's version follows "Distrib" or "from" and ends by the comma; "Ver 15.1" and
    // "client 15.2" are the client's own. A packaging suffix such as "-0+deb10u2" is dropped. A
    // marker with nothing after it gives no version rather than an empty one.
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
    // Vertical tab and form feed count as blanks too; the blank between the words stays.
    EXPECT_EQ(trim(" \t a b \r\n\f\v"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
}

// Escapes work byte by byte with upper-case hex digits, so C3 A4 becomes %C3%A4. A slash is
// escaped as well, and a blank becomes %20, not a plus, which percent_decode would leave alone.
// Dots are unreserved, so ".." comes back unchanged.
TEST(TextTest, PercentEncodingKeepsOnlyUnreservedBytes) {
    // The row that begins with a NUL states its length, 4; a view of the bare literal would be
    // empty.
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
