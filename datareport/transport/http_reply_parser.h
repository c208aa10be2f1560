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
    bool unframed = false;           // no length and no chunking: complete at the head's end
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

// Parses on from state.parsePosition. A reply without length and without chunking is
// complete, with an empty body, as soon as its head ends: nothing after it is read.
EHttpParse ParseHttpReply(std::string_view received, HttpParseState& state);

// The peer closed the connection after received. Every reply's end is known from its
// head, so an unfinished reply stays unfinished (NeedMore): the client fails it.
EHttpParse FinishHttpReplyAtClose(std::string_view received, HttpParseState& state);

// The body of a complete reply: the declared length of bytes after the head, or the
// de-chunked body; empty for a reply without either.
std::string HttpReplyBody(std::string_view received, const HttpParseState& state);

}  // namespace datareport
