// Replies to the analytics library's HTTP client: ParseHttpReply over the whole text, and
// again over the same text arriving in pieces, as the client calls it after each read. Both
// ways must come to the same outcome, status, connection flag, end and body; the ends and
// the body stay inside the text and the limit.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "datareport/transport/http_reply_parser.h"
#include "fuzz_target.h"

using datareport::EHttpParse;
using datareport::HttpParseState;

namespace {

struct Outcome {
    EHttpParse result = EHttpParse::NeedMore;
    HttpParseState state;
    std::string body;
};

// The end of a parse as the client sees it: what the last parse said, and for a reply
// still unfinished, what the close of the connection makes of it.
void Finish(std::string_view received, Outcome& outcome) {
    if (outcome.result == EHttpParse::NeedMore) {
        outcome.result = datareport::FinishHttpReplyAtClose(received, outcome.state);
    }
    if (outcome.result == EHttpParse::Complete) {
        outcome.body = datareport::HttpReplyBody(received, outcome.state);
    }
}

// Parses received in pieces cut at random places (the generator is seeded by the input,
// so a finding repeats); stops at the first answer that is not NeedMore.
Outcome ParseInPieces(std::string_view received, size_t limit, std::mt19937& random) {
    Outcome outcome;
    outcome.state.limit = limit;
    std::uniform_int_distribution<size_t> pieceSize(1, random() % 2 == 0 ? 4 : 600);
    size_t arrived = 0;
    do {
        arrived = std::min(received.size(), arrived + pieceSize(random));
        outcome.result = datareport::ParseHttpReply(received.substr(0, arrived), outcome.state);
    } while (outcome.result == EHttpParse::NeedMore && arrived < received.size());
    Finish(received.substr(0, arrived), outcome);
    return outcome;
}

const char* Name(EHttpParse result) {
    switch (result) {
        case EHttpParse::NeedMore:
            return "NeedMore";
        case EHttpParse::Complete:
            return "Complete";
        case EHttpParse::Malformed:
            return "Malformed";
        case EHttpParse::TooLarge:
            return "TooLarge";
    }
    return "?";
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string_view>()(received)));
    // The default limit, or one near the size of the text, so that the limit's edges are met.
    size_t limit = datareport::kDefaultReplyLimit;
    if (random() % 2 == 0) {
        limit = size / 2 + random() % (size + 2);
    }

    Outcome whole;
    whole.state.limit = limit;
    whole.result = datareport::ParseHttpReply(received, whole.state);
    Finish(received, whole);

    const HttpParseState& state = whole.state;
    FUZZ_CHECK(state.parsePosition <= size, "the parse went past the text");
    if (whole.result == EHttpParse::Complete) {
        FUZZ_CHECK(state.headersDone && state.bodyStart <= state.replyEnd && state.replyEnd <= size,
                   "the reply ends outside the text");
        FUZZ_CHECK(whole.body.size() <= limit, "a body beyond the limit");
        if (state.contentLengthSeen) {
            FUZZ_CHECK(whole.body.size() == state.contentLength && state.replyEnd == state.bodyStart + state.contentLength,
                       "the body is not of the declared length");
        } else if (!state.chunked) {
            FUZZ_CHECK(whole.body == received.substr(state.bodyStart, state.replyEnd - state.bodyStart),
                       "the body is not the text after the head");
        }
    }

    const Outcome pieces = ParseInPieces(received, limit, random);
    FUZZ_CHECK(pieces.result == whole.result,
               std::string("whole: ") + Name(whole.result) + ", in pieces: " + Name(pieces.result));
    if (whole.result == EHttpParse::Complete) {
        FUZZ_CHECK(pieces.state.statusCode == state.statusCode && pieces.state.keepAlive == state.keepAlive &&
                       pieces.state.replyEnd == state.replyEnd,
                   "the pieces give another status, connection flag or end");
        FUZZ_CHECK(pieces.body == whole.body, "the pieces give another body");
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // The stand-in analytics service's replies come from make_seeds.sh; these are the
    // shapes it cannot send.
    seeds.Add("trailer.http", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n");
    seeds.Add("two_lengths.http", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n");
    seeds.Add("no_body_status.http", "HTTP/1.0 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n");
    seeds.Add("huge_chunk.http", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\n");
}
