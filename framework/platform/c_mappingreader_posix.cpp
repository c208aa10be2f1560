#include "platform/c_mappingreader_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads a hex number; moves text past it. False when no digit stands there.
bool ParseHex(const char*& text, uintptr_t& value) {
    value = 0;
    const char* start = text;
    for (;; ++text) {
        const char c = *text;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = (value << 4) | static_cast<uintptr_t>(digit);
    }
    return text != start;
}

void SkipField(const char*& text) {
    while (*text != '\0' && *text != ' ') {
        ++text;
    }
    while (*text == ' ') {
        ++text;
    }
}

// "start-end perms offset device inode [path]"
bool ParseLine(const char* line, CMappingReader::SMapping& mapping) {
    const char* text = line;
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (!ParseHex(text, start) || *text++ != '-' || !ParseHex(text, end) || *text++ != ' ') {
        return false;
    }
    if (std::strlen(text) < 4 || end < start) {
        return false;
    }
    mapping.start = start;
    mapping.end = end;
    mapping.readable = text[0] == 'r';
    SkipField(text);  // permissions
    SkipField(text);  // offset
    SkipField(text);  // device
    SkipField(text);  // inode, and the blanks that pad the path's column
    mapping.path = text;
    return true;
}

}  // namespace

CMappingReader::CMappingReader(const char* mapsPath)
    : file_(::open(mapsPath, O_RDONLY | O_CLOEXEC)) {}

bool CMappingReader::Refill() {
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < kBufferSize) {
        const ssize_t got = ::read(file_.Get(), buffer_ + end_, kBufferSize - end_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            atEnd_ = true;
            return false;
        }
        end_ += static_cast<size_t>(got);
        return true;
    }
    return false;
}

bool CMappingReader::NextLine(char*& line) {
    bool skipping = false;  // inside a line too long for the buffer
    for (;;) {
        char* const from = buffer_ + begin_;
        char* const newline = static_cast<char*>(std::memchr(from, '\n', end_ - begin_));
        if (newline != nullptr) {
            *newline = '\0';
            begin_ = static_cast<size_t>(newline - buffer_) + 1;
            if (!skipping) {
                line = from;
                return true;
            }
            skipping = false;
            continue;
        }
        if (begin_ == 0 && end_ == kBufferSize) {
            // No line end in a full buffer: drop what is there and the rest of the line.
            skipping = true;
            end_ = 0;
        }
        if (!atEnd_ && Refill()) {
            continue;
        }
        // At the end of the list: what is left is a last line without its line end.
        if (end_ > begin_ && end_ < kBufferSize && !skipping) {
            buffer_[end_] = '\0';
            line = buffer_ + begin_;
            begin_ = end_;
            return true;
        }
        return false;
    }
}

bool CMappingReader::Next(SMapping& mapping) {
    if (!IsOpen()) {
        return false;
    }
    char* line = nullptr;
    while (NextLine(line)) {
        if (ParseLine(line, mapping)) {
            return true;
        }
    }
    return false;
}

bool CMappingReader::FindMappingOf(uintptr_t address, SMapping& mapping) {
    while (Next(mapping)) {
        if (address >= mapping.start && address < mapping.end) {
            return true;
        }
    }
    return false;
}
