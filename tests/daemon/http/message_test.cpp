// Reading request heads and chunked bodies, writing answers.
#include "daemon/http/message.hpp"

#include <gtest/gtest.h>

namespace corlen::daemon::http {
namespace {

// Each row is a complete head with its blank line, and every result of the parse is compared, so a
// row also pins the defaults of what it leaves out. HTTP/1.1 keeps the connection unless
// Connection lists close, in any case; HTTP/1.0 closes it unless keep-alive is given. Equal
// Content-Length headers count as one, and a length of 0 is reported as no body at all.
TEST(HttpHeadTest, AcceptedHeads) {
    const struct {
        const char* what;
        std::string head;
        std::string path, query;
        BodyFraming framing;
        // Stays 0 unless the framing is by length: a chunked body's size is not known from its
        // head.
        std::uint64_t length;
        bool keep_alive, expect_continue;
    } cases[] = {
        {"plain", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "/api/health", "",
         BodyFraming::none, 0, true, false},
        {"query", "GET /a?b=1&c HTTP/1.1\r\nHost: x\r\n\r\n", "/a", "b=1&c", BodyFraming::none, 0,
         true, false},
        {"absolute form", "GET http://host:9090/api/x?y HTTP/1.1\r\nHost: x\r\n\r\n", "/api/x", "y",
         BodyFraming::none, 0, true, false},
        {"absolute form, no path", "GET http://host HTTP/1.1\r\nHost: x\r\n\r\n", "/", "",
         BodyFraming::none, 0, true, false},
        {"length", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n",
         "/a", "", BodyFraming::length, 12, true, false},
        {"zero length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "/a", "",
         BodyFraming::none, 0, true, false},
        {"chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", "/a", "",
         BodyFraming::chunked, 0, true, false},
        {"close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", "/a", "",
         BodyFraming::none, 0, false, false},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "/a", "", BodyFraming::none, 0, false, false},
        {"HTTP/1.0 kept", "GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", "/a", "",
         BodyFraming::none, 0, true, false},
        {"expect",
         "PUT /a HTTP/1.1\r\nHost: x\r\nexpect: 100-Continue\r\ncontent-length: 3\r\n\r\n", "/a",
         "", BodyFraming::length, 3, true, true},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "*", "", BodyFraming::none, 0, true,
         false},
        {"empty host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", "/a", "", BodyFraming::none, 0, true,
         false},
        {"host and port", "GET /a HTTP/1.1\r\nHost: a.b-c_d~%41:9090\r\n\r\n", "/a", "",
         BodyFraming::none, 0, true, false},
        {"IPv6 host", "GET /a HTTP/1.1\r\nHost: [::1]:9090\r\n\r\n", "/a", "", BodyFraming::none, 0,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto head = parse_request_head(c.head);
        // A refused head has no value to look into, so the test must stop here rather than go on
        // to the fields.
        ASSERT_TRUE(head.has_value()) << head.error().reason;
        EXPECT_EQ(head->request.path, c.path);
        EXPECT_EQ(head->request.query, c.query);
        EXPECT_EQ(head->framing, c.framing);
        EXPECT_EQ(head->content_length, c.length);
        EXPECT_EQ(head->keep_alive, c.keep_alive);
        EXPECT_EQ(head->expect_continue, c.expect_continue);
    }
}

// The status tells apart why a head is refused: 400 for one that breaks the syntax or contradicts
// itself, 501 for a coding that is well formed but not supported, 505 for another HTTP version,
// 431 for too many headers. Neighbouring rows mark the borders: "chunked, gzip" is 400 because
// chunked must come last, "gzip, chunked" is 501; the HTTP/2.0 row has no Host either and still
// gets 505.
TEST(HttpHeadTest, RefusedHeads) {
    const struct {
        const char* what;
        // In a row with a "\x" escape, the character after it must not be a hex digit: "\x01z" is
        // two characters, while "\x01b" would be read as one longer escape.
        std::string head;
        int status;
    } cases[] = {
        {"bare line feed", "GET /a HTTP/1.1\nHost: x\r\n\r\n", 400},
        {"no version", "GET /a\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"byte past ASCII in target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"relative target", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"asterisk without OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"method not a token", "G(T /a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"HTTP/2", "GET /a HTTP/2.0\r\n\r\n", 505},
        {"not HTTP", "GET /a FTP/1.1\r\n\r\n", 400},
        {"folded header", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"blank before colon", "GET /a HTTP/1.1\r\nHost: x\r\nX-A : y\r\n\r\n", 400},
        {"control byte in value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
        {"delete byte in value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\x7fz\r\n\r\n", 400},
        {"length and chunked",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400},
        {"differing lengths",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"signed length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n", 400},
        {"listed length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n", 400},
        {"huge length",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"chunked not last",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"other coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         501},
        {"chunked on HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"no host", "GET /a HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"two hosts on HTTP/1.0", "GET /a HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"host with a path", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"host with a user", "GET /a HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        {"host with a blank", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"port not a number", "GET /a HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
        {"address not closed", "GET /a HTTP/1.1\r\nHost: [::1:90\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto head = parse_request_head(c.head);
        ASSERT_FALSE(head.has_value());
        EXPECT_EQ(head.error().status, c.status) << head.error().reason;
    }
    std::string many = "GET /a HTTP/1.1\r\nHost: x\r\n";
    // With "<=" the loop adds one X-A line more than the limit, and Host comes on top, so the head
    // is over it by two. The lines share one name: it is lines that are counted, not different
    // names.
    for (std::size_t i = 0; i <= k_max_headers; ++i) {
        many += "X-A: 1\r\n";
    }
    EXPECT_EQ(parse_request_head(many + "\r\n").error().status, 431);
}

// The end of a head is found however its bytes arrive; a line end that is not CRLF is refused as
// soon as it is seen, so a head that would never end is not waited for.
TEST(HttpHeadTest, HeadEndIsFoundAsBytesArrive) {
    // The head is 27 bytes long and the start of a next request follows it, so the end reported
    // must be the head's own and not simply the amount that has arrived.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string stream = head + "GET /next";
    // Step 1 delivers the stream byte by byte, the last step all at once. The sizes between cut it
    // in awkward places: with step 15 the first part ends between the CR and the LF of the request
    // line.
    for (std::size_t step = 1; step <= stream.size(); ++step) {
        SCOPED_TRACE(step);
        // Carried through all calls for one head and set to 0 for a new one. Each call gets the
        // text from its beginning again, not only the bytes that are new.
        std::size_t scanned = 0;
        std::optional<std::size_t> end;
        // With step 5 the calls see 5, 10, 15, 20, 25 and 30 bytes, and the last of them finds the
        // end at 27. The minimum keeps the count from running past the stream.
        for (std::size_t arrived = step; !end; arrived = std::min(arrived + step, stream.size())) {
            const auto found = find_head_end(std::string_view(stream).substr(0, arrived), scanned);
            ASSERT_TRUE(found.has_value());
            // Two layers: the outer one says whether the head is refused, the inner one is empty
            // while more bytes are needed.
            end = *found;
            // Once the whole stream has arrived the count no longer grows, so without this check a
            // missed end would keep the loop running forever.
            ASSERT_TRUE(end || arrived < stream.size());
        }
        EXPECT_EQ(*end, head.size());
    }
    // A line feed without its CR is refused in the first line, in a later line and as the very
    // first byte; a CR followed by anything but a line feed is refused as well.
    for (const std::string_view refused :
         {"GET / HTTP/1.1\n", "GET / HTTP/1.1\r\nHost: x\n", "\n", "GET /\rHTTP/1.1"}) {
        SCOPED_TRACE(refused);
        std::size_t scanned = 0;
        const auto found = find_head_end(refused, scanned);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().status, 400);
    }
    // A CR as the last byte is neither accepted nor refused yet, since the line feed may come with
    // the next read.
    std::size_t scanned = 0;
    const auto undecided = find_head_end("GET / HTTP/1.1\r", scanned);
    ASSERT_TRUE(undecided.has_value()) << "the next byte decides";
    EXPECT_FALSE(undecided->has_value());
}

// Blanks around a value are dropped and those inside it stay, so "  a b " reads as "a b". The
// second lookup asks for the beginning of a name that is present: only a whole name matches.
TEST(HttpHeadTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    const auto head =
        parse_request_head("GET / HTTP/1.1\r\nHost: x\r\nX-Api-Key:  a b \r\nx-api-key: c\r\n\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->request.header("X-API-KEY"), "a b");
    EXPECT_FALSE(head->request.header("x-api"));
}

// The third chunk's size, E, is 14 and covers " in", two CRLF pairs and "chunks.", so line ends
// inside the data must be passed on as data. The trailer after the last chunk is read and dropped.
TEST(ChunkedDecoderTest, DecodesAcrossAnySplitAndKeepsWhatFollows) {
    const std::string stream =
        "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n"
        "Trailer: x\r\n\r\nNEXT";
    // Every cut is tried, both ends included, so each state of the decoder is once interrupted and
    // resumed, such as between a size and its CRLF.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        ChunkedDecoder decoder;
        std::string body;
        std::string_view first = std::string_view(stream).substr(0, split);
        // The decoder moves the view past what it has consumed, so afterwards `first` holds only
        // the bytes left over.
        auto status = decoder.feed(first, body, 1000);
        // Bytes may be left over only once the body is complete; until then the decoder must take
        // in all it is given.
        EXPECT_TRUE(first.empty() || status == ChunkedDecoder::Status::done);
        // Continues at the first byte not consumed. When the cut falls within "NEXT", the first
        // call already finishes the body and leaves part of that word, and this view takes it up
        // again.
        std::string_view rest = std::string_view(stream).substr(split - first.size());
        if (status != ChunkedDecoder::Status::done) {
            status = decoder.feed(rest, body, 1000);
        }
        EXPECT_EQ(status, ChunkedDecoder::Status::done);
        EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.");
        EXPECT_EQ(rest, "NEXT");
    }
}

// An endless size line or trailer must be refused rather than waited for, and a size that does not
// fit must not wrap round to a small one: seventeen hex digits f need 68 bits.
TEST(ChunkedDecoderTest, RefusedStreams) {
    const struct {
        const char* what;
        std::string stream;
        ChunkedDecoder::Status status;
    } cases[] = {
        {"size not hex", "zz\r\n", ChunkedDecoder::Status::malformed},
        {"empty size", "\r\n", ChunkedDecoder::Status::malformed},
        {"signed size", "-1\r\n", ChunkedDecoder::Status::malformed},
        {"size overflows", "fffffffffffffffff\r\n", ChunkedDecoder::Status::malformed},
        {"bare line feed", "3\nabc\r\n", ChunkedDecoder::Status::malformed},
        {"data longer than size", "3\r\nabcd\r\n", ChunkedDecoder::Status::malformed},
        {"over the limit", "a\r\n", ChunkedDecoder::Status::too_large},
        {"over the limit in sum", "5\r\nabcde\r\n5\r\n", ChunkedDecoder::Status::too_large},
        {"size line without end", std::string(2000, '0'), ChunkedDecoder::Status::malformed},
        {"trailer past its limit", "0\r\nx: " + std::string(16 * 1024, 'y') + "\r\n",
         ChunkedDecoder::Status::malformed},
        // One line that brings the count exactly one byte past the limit, then endless text:
        // the limit must hold for what follows too.
        {"trailer line just past the limit, then more",
         "0\r\n" + std::string(16 * 1024 - 1, 'y') + "\r\n" + std::string(64 * 1024, 'z'),
         ChunkedDecoder::Status::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkedDecoder decoder;
        std::string body;
        std::string_view input = c.stream;
        // The limit of 9 bytes makes the chunk of size "a", which is 10, too large before any of
        // its data arrives, and likewise the second of two chunks of 5, whose sum is 10.
        EXPECT_EQ(decoder.feed(input, body, 9), c.status);
    }
}

// The date changes from run to run, so the answer is compared up to "date: " and again from " GMT"
// on.
TEST(HttpResponseTest, WritesLengthAndLeavesTheBodyOutForHead) {
    Response response = text_response(404, "gone");
    const std::string full = serialize_response(response, BodyPart::with_body, AfterAnswer::close);
    EXPECT_TRUE(
        full.starts_with("HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; "
                         "charset=utf-8\r\ncontent-length: 4\r\nconnection: close\r\ndate: "))
        << full;
    EXPECT_TRUE(full.ends_with(" GMT\r\n\r\ngone"));
    // An answer to HEAD states the length the body would have, here 4, and ends with the blank
    // line. An answer that keeps the connection open has no connection header, as staying open is
    // the default in HTTP/1.1.
    const std::string head =
        serialize_response(response, BodyPart::head_only, AfterAnswer::keep_open);
    EXPECT_NE(head.find("content-length: 4\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
    EXPECT_EQ(head.find("connection"), std::string::npos);
}

}  // namespace
}  // namespace corlen::daemon::http
