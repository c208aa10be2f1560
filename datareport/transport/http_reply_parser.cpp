#include "datareport/transport/http_reply_parser.h"

#include <limits>

namespace datareport {

namespace {

// A head line or a chunk-size line longer than this is not a reply of ours. It is refused
// whether or not its line end has arrived yet, so that how the reply was cut into reads
// does not decide.
constexpr size_t kMaxLineLength = 16 * 1024;

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Whether the line that starts at start is longer than kMaxLineLength: the line up to end,
// its line end, or, before that has arrived, all that did (less a last "\r", which may be
// the start of the line end).
bool IsLineTooLong(std::string_view received, size_t start, size_t end) {
    if (end != std::string_view::npos) {
        return end - start > kMaxLineLength;
    }
    size_t length = received.size() - start;
    if (length > 0 && received.back() == '\r') {
        --length;
    }
    return length > kMaxLineLength;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Reads a decimal number at the start of text, as "%lu" does after white space; false
// when no digit comes first. Values beyond 32 bits saturate.
bool ReadDecimal(std::string_view text, uint64_t& value) {
    text = TrimSpace(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) {
            value = std::numeric_limits<uint32_t>::max();
        }
    }
    return true;
}

int HttpReplyParserHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

EHttpParse ParseStatusLine(std::string_view line, HttpParseState& state) {
    if (line.size() < 4 || line.substr(0, 4) != "HTTP") {
        return EHttpParse::Malformed;
    }
    const size_t firstSpace = line.find_first_of(" \t");
    if (firstSpace != std::string_view::npos) {
        uint64_t status = 0;
        if (ReadDecimal(line.substr(firstSpace), status)) {
            state.statusCode = static_cast<uint32_t>(status);
        }
    }
    return EHttpParse::NeedMore;
}

EHttpParse ParseHeaderLine(std::string_view line, HttpParseState& state) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return EHttpParse::NeedMore;
    }
    const std::string_view name = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name.empty() || value.empty()) {
        return EHttpParse::NeedMore;
    }
    if (SameLetters(name, "Connection")) {
        state.keepAlive = SameLetters(value, "Keep-Alive");
    } else if (SameLetters(name, "Content-Length")) {
        uint64_t length = 0;
        if (ReadDecimal(value, length)) {
            if (length > state.limit) {
                return EHttpParse::TooLarge;
            }
            // Two lengths that disagree leave the reply's end unknown.
            if (state.contentLengthSeen && state.contentLength != length) {
                return EHttpParse::Malformed;
            }
            state.contentLength = static_cast<uint32_t>(length);
            state.contentLengthSeen = true;
        }
    } else if (SameLetters(name, "Transfer-Encoding")) {
        state.chunked = SameLetters(value, "chunked");
    }
    return EHttpParse::NeedMore;
}

EHttpParse ParseChunks(std::string_view received, HttpParseState& state) {
    for (;;) {
        if (state.inChunkData) {
            const size_t needed = static_cast<size_t>(state.chunkSize) + 2;
            if (received.size() - state.parsePosition < needed) {
                return EHttpParse::NeedMore;
            }
            if (received.compare(state.parsePosition + state.chunkSize, 2, "\r\n") != 0) {
                return EHttpParse::Malformed;
            }
            state.body.append(received.substr(state.parsePosition, state.chunkSize));
            state.parsePosition += needed;
            state.inChunkData = false;
            continue;
        }
        const size_t end = received.find("\r\n", state.parsePosition);
        if (IsLineTooLong(received, state.parsePosition, end)) {
            return EHttpParse::Malformed;
        }
        if (end == std::string_view::npos) {
            return EHttpParse::NeedMore;
        }
        const std::string_view line = received.substr(state.parsePosition, end - state.parsePosition);
        state.parsePosition = end + 2;
        if (state.inTrailer) {
            // Trailer fields are passed over; the empty line ends the reply.
            if (line.empty()) {
                state.replyEnd = state.parsePosition;
                return EHttpParse::Complete;
            }
            continue;
        }
        uint64_t size = 0;
        for (const char c : line) {
            const int digit = HttpReplyParserHexValue(c);
            if (digit < 0) {
                return EHttpParse::Malformed;
            }
            size = size * 16 + static_cast<uint64_t>(digit);
            if (size > state.limit) {
                return EHttpParse::TooLarge;
            }
        }
        if (state.body.size() + size > state.limit) {
            return EHttpParse::TooLarge;
        }
        if (size == 0) {
            state.inTrailer = true;
            continue;
        }
        state.chunkSize = static_cast<uint32_t>(size);
        state.inChunkData = true;
    }
}

}  // namespace

EHttpParse ParseHttpReply(std::string_view received, HttpParseState& state) {
    if (state.parsePosition > received.size()) {
        return EHttpParse::Malformed;
    }
    while (!state.headersDone) {
        const size_t end = received.find("\r\n", state.parsePosition);
        if (IsLineTooLong(received, state.parsePosition, end)) {
            return EHttpParse::TooLarge;
        }
        if (end == std::string_view::npos) {
            return received.size() > state.limit ? EHttpParse::TooLarge : EHttpParse::NeedMore;
        }
        const std::string_view line = received.substr(state.parsePosition, end - state.parsePosition);
        const bool first = state.parsePosition == 0;
        state.parsePosition = end + 2;
        if (state.parsePosition > state.limit) {
            return EHttpParse::TooLarge;
        }
        EHttpParse result = EHttpParse::NeedMore;
        if (first) {
            result = ParseStatusLine(line, state);
        } else if (line.empty()) {
            state.headersDone = true;
            state.bodyStart = state.parsePosition;
            if (!state.contentLengthSeen && !state.chunked) {
                // Nothing says where a body would end: the reply is its head. Whatever
                // follows is not read, and the connection is not used again.
                state.unframed = true;
                state.replyEnd = state.bodyStart;
                return EHttpParse::Complete;
            }
        } else {
            result = ParseHeaderLine(line, state);
        }
        if (result != EHttpParse::NeedMore) {
            return result;
        }
    }
    if (state.contentLengthSeen) {
        if (received.size() - state.bodyStart >= state.contentLength) {
            state.replyEnd = state.bodyStart + state.contentLength;
            return EHttpParse::Complete;
        }
        return EHttpParse::NeedMore;
    }
    if (state.chunked) {
        return ParseChunks(received, state);
    }
    return received.size() > state.limit ? EHttpParse::TooLarge : EHttpParse::NeedMore;
}

EHttpParse FinishHttpReplyAtClose(std::string_view received, HttpParseState& state) {
    // Every reply's end follows from its head, so a close never completes one.
    static_cast<void>(received);
    static_cast<void>(state);
    return EHttpParse::NeedMore;
}

std::string HttpReplyBody(std::string_view received, const HttpParseState& state) {
    if (!state.headersDone || state.bodyStart > received.size()) {
        return std::string();
    }
    if (state.contentLengthSeen) {
        return std::string(received.substr(state.bodyStart, state.contentLength));
    }
    if (state.chunked) {
        return state.body;
    }
    return std::string();
}

}  // namespace datareport
