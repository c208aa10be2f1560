// The reply parser of the library's HTTP client: a table of replies, each parsed whole,
// byte by byte and at every split point, with the same outcome every way.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "datareport/transport/http_reply_parser.h"

namespace {

using datareport::EHttpParse;
using datareport::FinishHttpReplyAtClose;
using datareport::HttpParseState;
using datareport::HttpReplyBody;
using datareport::ParseHttpReply;

// Each row drives three tests that feed the same bytes in different portions, so its expected
// values may not depend on how the bytes arrive. A test sets the limit in a fresh HttpParseState,
// passes ParseHttpReply prefixes of received that start at the first byte, and hands a final
// result and the state to ExpectOutcome, or, when splitting, compares the result alone. The
// long-line table below follows the same two-read pattern with cuts chosen around the line end.
struct ReplyCase {
    const char* name;
    std::string received;
    EHttpParse outcome;          // after all of received
    // Consulted only for rows that end in NeedMore; a row with a final outcome never reaches the
    // close check.
    bool completeAtClose;        // FinishHttpReplyAtClose completes it
    // Compared, like keepAlive, only after Complete or NeedMore, so in Malformed and TooLarge rows
    // these two columns are not checked.
    uint32_t status;
    bool keepAlive;
    std::string body;            // for complete replies
    size_t limit = datareport::kDefaultReplyLimit;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// The caller writes the framing by hand, sizes and closing zero chunk included; nothing is
// computed, so a row can carry broken framing.
std::string Chunked(const std::string& chunks) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// 26 letters, which is 1A in hex: the chunk rows declare that size, so a change in length must
// change them too.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

std::vector<ReplyCase> Cases() {
    // Numbers worth knowing: chunk size 65 is hex for 101, one past the limit of 100, and
    // 100000000 is 2^32, which would wrap to 0 in 32 bits and pass for the last chunk. The garbage
    // row gives its length, 12, because a plain literal would end at the embedded zero byte.
    return {
        {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", EHttpParse::Complete, false, 200,
         false, "hello"},
        {"content_length_waits_for_body", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello",
         EHttpParse::NeedMore, false, 200, false, ""},
        {"keep_alive_any_case", "HTTP/1.1 200 OK\r\nconnection:  kEEp-aLIVE \r\nContent-Length: 0\r\n\r\n",
         EHttpParse::Complete, false, 200, true, ""},
        {"connection_close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         EHttpParse::Complete, false, 200, false, "ok"},
        {"chunked_hex_sizes", Chunked("1A\r\n" + kAlphabet + "\r\n4\r\nWiki\r\n0\r\n\r\n"), EHttpParse::Complete, false,
         200, false, kAlphabet + "Wiki"},
        {"chunked_lower_case_size", Chunked("1a\r\n" + kAlphabet + "\r\n0\r\n\r\n"), EHttpParse::Complete, false,
         200, false, kAlphabet},
        {"chunked_trailer_fields", Chunked("3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n"), EHttpParse::Complete, false, 200,
         false, "abc"},
        {"chunked_empty_size_line_is_zero", Chunked("\r\n\r\n"), EHttpParse::Complete, false, 200, false, ""},
        {"chunk_extension_refused", Chunked("4;name=value\r\nWiki\r\n0\r\n\r\n"), EHttpParse::Malformed, false,
         200, false, ""},
        {"chunk_without_line_end", Chunked("4\r\nWikiXX0\r\n\r\n"), EHttpParse::Malformed, false, 200, false, ""},
        {"chunk_size_not_hex", Chunked("g\r\n"), EHttpParse::Malformed, false, 200, false, ""},
        {"length_wins_over_chunking",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", EHttpParse::Complete,
         false, 200, false, "abc"},
        // Without a length or chunks the reply is its head: what follows is never read.
        {"no_length_complete_at_head", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbytes nobody reads",
         EHttpParse::Complete, false, 200, false, ""},
        {"no_length_head_still_coming", "HTTP/1.1 200 OK\r\nServer: x\r\n", EHttpParse::NeedMore, false, 200,
         false, ""},
        {"no_content_status_ends_at_head", "HTTP/1.1 204 No Content\r\n\r\n", EHttpParse::Complete, false, 204,
         false, ""},
        {"not_modified_ends_at_head", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", EHttpParse::Complete, false,
         304, false, ""},
        {"status_line_not_http", "HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", EHttpParse::Malformed, false, 0,
         false, ""},
        {"status_line_too_short", "HTT\r\n", EHttpParse::Malformed, false, 0, false, ""},
        {"status_not_a_number", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n", EHttpParse::Complete, false, 0, false,
         ""},
        {"header_lines_without_colon_or_value", "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length:\r\n: x\r\n"
                                                "Content-Length: 2\r\n\r\nok",
         EHttpParse::Complete, false, 200, false, "ok"},
        {"garbage_without_line_end", std::string("\x16\x03\x01\x02\x00garbage", 12), EHttpParse::NeedMore, false, 0,
         false, ""},
        {"garbage_line", "<html>not a reply</html>\r\n", EHttpParse::Malformed, false, 0, false, ""},
        {"declared_length_beyond_limit", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", EHttpParse::TooLarge,
         false, 200, false, "", 100},
        {"lengths_that_disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         EHttpParse::Malformed, false, 200, false, ""},
        {"chunk_beyond_limit", Chunked("65\r\n"), EHttpParse::TooLarge, false, 200, false, "", 100},
        {"chunk_size_overflowing_32_bits", Chunked("100000000\r\n"), EHttpParse::TooLarge, false, 200, false, ""},
        {"no_length_bytes_beyond_the_limit_unread", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x'),
         EHttpParse::Complete, false, 200, false, "", 100},
    };
}

class ReplyParserTest : public ::testing::TestWithParam<ReplyCase> {
protected:
    // The how text names the way of feeding, since one row fails under the same case name in
    // several tests.
    static void ExpectOutcome(const ReplyCase& c, EHttpParse parsed, HttpParseState& state, const char* how) {
        EXPECT_EQ(parsed, c.outcome) << how;
        if (parsed == EHttpParse::Complete || parsed == EHttpParse::NeedMore) {
            EXPECT_EQ(state.statusCode, c.status) << how;
            EXPECT_EQ(state.keepAlive, c.keepAlive) << how;
        }
        if (parsed == EHttpParse::Complete) {
            // The body is taken from all of received, although byte-by-byte parsing may have
            // completed on a shorter prefix.
            EXPECT_EQ(HttpReplyBody(c.received, state), c.body) << how;
            EXPECT_LE(state.replyEnd, c.received.size()) << how;
        }
        if (parsed == EHttpParse::NeedMore) {
            // A close is tried only while the reply is unfinished. Comparing two booleans catches
            // both an unexpected completion and a missing one.
            const EHttpParse atClose = FinishHttpReplyAtClose(c.received, state);
            EXPECT_EQ(atClose == EHttpParse::Complete, c.completeAtClose) << how;
            if (atClose == EHttpParse::Complete) {
                EXPECT_EQ(HttpReplyBody(c.received, state), c.body) << how;
            }
        }
    }
};

TEST_P(ReplyParserTest, WholeReply) {
    const ReplyCase& c = GetParam();
    HttpParseState state;
    // The limit must be in place before the first parse, because a declared length is judged as
    // soon as the head is read.
    state.limit = c.limit;
    const EHttpParse parsed = ParseHttpReply(c.received, state);
    ExpectOutcome(c, parsed, state, "whole");
}

// One state lives through all the calls, while each view starts again at byte 0 and is one byte
// longer than the last.
TEST_P(ReplyParserTest, ByteByByte) {
    const ReplyCase& c = GetParam();
    HttpParseState state;
    state.limit = c.limit;
    EHttpParse parsed = EHttpParse::NeedMore;
    for (size_t size = 1; size <= c.received.size(); ++size) {
        parsed = ParseHttpReply(std::string_view(c.received).substr(0, size), state);
        // A final result ends the feeding: in no_length_complete_at_head the loop stops at the
        // blank line, and the bytes after it are never offered.
        if (parsed != EHttpParse::NeedMore) {
            break;
        }
    }
    ExpectOutcome(c, parsed, state, "byte by byte");
}

// Split 0 parses an empty view first; the last split offers the whole reply, and an unfinished one
// is then parsed again with nothing new, which must still give NeedMore.
TEST_P(ReplyParserTest, EverySplitPoint) {
    const ReplyCase& c = GetParam();
    for (size_t split = 0; split <= c.received.size(); ++split) {
        // The state remembers progress, so every split needs a new one.
        HttpParseState state;
        state.limit = c.limit;
        EHttpParse parsed = ParseHttpReply(std::string_view(c.received).substr(0, split), state);
        if (parsed == EHttpParse::NeedMore) {
            parsed = ParseHttpReply(c.received, state);
        }
        if (parsed != c.outcome) {
            ADD_FAILURE() << "split at " << split;
            // ADD_FAILURE does not stop the test; returning reports the first bad split instead of
            // one failure for each.
            return;
        }
    }
}

// GoogleTest needs these names unique and made of letters, digits and underscores, which binds the
// name column of the table.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyParserTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Lines of 16 KiB and more, too long for the table above's every-split tests: whether one
// is taken must not depend on where the reads cut the reply, nor on whether its line end
// came in the same read (the fuzz target's property; a 16.5 KiB line used to be refused
// when cut before its end and taken when it came whole).
struct LongLineCase {
    const char* name;
    std::string received;
    EHttpParse outcome;
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class ReplyParserLongLineTest : public ::testing::TestWithParam<LongLineCase> {};

// The limit stays at its default here, so the outcome turns on line length, not on a small body
// limit.
TEST_P(ReplyParserLongLineTest, SameOutcomeWhereverTheReadsCut) {
    const LongLineCase& c = GetParam();
    // Where the long line ends: cuts around its "\r\n" as well as every 1 KiB.
    size_t lineEnd = 0;
    size_t longest = 0;
    // Stepping by 2 skips the "\r\n", so the measured length leaves the line end out.
    for (size_t start = 0, end = 0; (end = c.received.find("\r\n", start)) != std::string::npos; start = end + 2) {
        if (end - start > longest) {
            longest = end - start;
            lineEnd = end;
        }
    }
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < c.received.size(); cut += 1024) {
        cuts.push_back(cut);
    }
    // Four cuts: one byte short of the line's end, just before "\r", between "\r" and "\n", and
    // just after "\n". The status line is not empty, so lineEnd - 1 cannot wrap below zero.
    for (size_t near = lineEnd - 1; near <= lineEnd + 2; ++near) {
        cuts.push_back(near);
    }
    // The loop above stops short of the full size, so the uncut reply is added here.
    cuts.push_back(c.received.size());
    for (const size_t cut : cuts) {
        HttpParseState state;
        EHttpParse parsed = ParseHttpReply(std::string_view(c.received).substr(0, cut), state);
        if (parsed == EHttpParse::NeedMore) {
            parsed = ParseHttpReply(c.received, state);
        }
        EXPECT_EQ(parsed, c.outcome) << "cut at " << cut;
    }
}

// "X-Long: " takes 8 characters of the line, hence the minus 8 in the rows: 8 + 16376 letters make
// exactly 16384.
const std::string kLongHeader = "HTTP/1.1 200 OK\r\nX-Long: ";
// Opens with the "\r\n" that ends the long line, then completes the reply, so an accepted line
// leads to Complete.
const std::string kLengthAndBody = "\r\nContent-Length: 2\r\n\r\nok";

// The size line of 16383 zeros and a 1 is 16384 characters long yet means one byte, "x". One more
// character is refused as Malformed, whereas an overlong head line gives TooLarge.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyParserLongLineTest,
    ::testing::Values(
        LongLineCase{"head_line_at_the_limit", kLongHeader + std::string(16384 - 8, 'a') + kLengthAndBody,
                     EHttpParse::Complete},
        LongLineCase{"head_line_beyond_the_limit", kLongHeader + std::string(16385 - 8, 'a') + kLengthAndBody,
                     EHttpParse::TooLarge},
        LongLineCase{"chunk_size_line_at_the_limit", Chunked(std::string(16383, '0') + "1\r\nx\r\n0\r\n\r\n"),
                     EHttpParse::Complete},
        LongLineCase{"chunk_size_line_beyond_the_limit", Chunked(std::string(16384, '0') + "1\r\nx\r\n0\r\n\r\n"),
                     EHttpParse::Malformed}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return std::string(info.param.name); });

// The head asks for Keep-Alive, yet unframed must be set, and "more" must count neither towards
// replyEnd nor as body.
TEST(ReplyParserEndTest, ReplyWithoutLengthEndsWithItsHead) {
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n";
    HttpParseState state;
    ASSERT_EQ(ParseHttpReply(head + "more", state), EHttpParse::Complete);
    EXPECT_EQ(state.replyEnd, head.size());
    EXPECT_TRUE(state.unframed) << "the client does not reuse the connection";
    EXPECT_EQ(HttpReplyBody(head + "more", state), "");
}

// The extra bytes begin another reply. Parsing still completes, and replyEnd being smaller than
// the received size is what reveals them.
TEST(ReplyParserEndTest, ReplyEndMarksBytesBeyondTheReply) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    HttpParseState state;
    const std::string received = reply + "HTTP/1.1 200 OK\r\n";
    ASSERT_EQ(ParseHttpReply(received, state), EHttpParse::Complete);
    EXPECT_EQ(state.replyEnd, reply.size()) << "the client sees the extra bytes and does not reuse the connection";
}

}  // namespace
