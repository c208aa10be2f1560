#pragma once

// The reply parser of the library's HTTP client. It works on the whole text received so
// far and goes on from where it stopped each time more arrives. It is safe on any bytes:
// ParseHttpReply is the entry point of the parser's fuzz target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datareport {

// The most reply bytes a client takes by default (head and body).
inline constexpr size_t kDefaultReplyLimit = 1024 * 1024;

struct HttpParseState {
    uint32_t statusCode = 0;         // 0 until the status line gave one
    bool keepAlive = false;          // "Connection: Keep-Alive"
    bool contentLengthSeen = false;
    uint32_t contentLength = 0;
    size_t bodyStart = 0;            // offset of the first body byte
    bool headersDone = false;
    size_t parsePosition = 0;        // offset of the next unparsed line
    bool chunked = false;            // "Transfer-Encoding: chunked"
    uint32_t chunkSize = 0;          // size of the chunk being read
    bool inChunkData = false;
    bool inTrailer = false;          // after the last chunk, reading trailer lines
    bool untilClose = false;         // no length and no chunking: the body ends at the close
    std::string body;                // the de-chunked body
    size_t replyEnd = 0;             // where a complete reply ends in the text
    size_t limit = kDefaultReplyLimit;  // the most reply bytes accepted
};

enum class EHttpParse {
    NeedMore,
    Complete,
    Malformed,  // a status line, chunk size or chunk framing that is not HTTP
    TooLarge,   // more than the limit, or a declared length beyond it
};

// Parses on from state.parsePosition. A reply without length and without chunking
// completes at its head when its status has no body (1xx, 204, 304); otherwise its body
// runs to the close of the connection (see FinishHttpReplyAtClose).
EHttpParse ParseHttpReply(std::string_view received, HttpParseState& state);

// The peer closed the connection after received: a body that runs to the close is
// complete; any other unfinished reply stays NeedMore.
EHttpParse FinishHttpReplyAtClose(std::string_view received, HttpParseState& state);

// The body of a complete reply: the declared length of bytes after the head, the
// de-chunked body, or everything after the head for a body that ran to the close.
std::string HttpReplyBody(std::string_view received, const HttpParseState& state);

}  // namespace datareport
