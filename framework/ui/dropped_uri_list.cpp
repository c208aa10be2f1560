/*
 * Turns the text of a dropped URI list into local file paths. The list is cut into lines, each
 * line that is neither blank nor a comment is tested as a file URI of this host, and what follows
 * the host is percent-decoded into a path. An entry that fails a step is logged by its length
 * alone and skipped, so one bad entry does not spoil the others.
 */
#include "ui/dropped_uri_list.h"

#include "foundation/text/c_logline.h"
#include "foundation/text/i_textstream.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

namespace {

// The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing as negative and
// counting as control characters where char is signed.
bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes %XX escapes; false on a broken escape or an encoded control character (a path
// that would break the one-per-line text the paths are handed over in).
bool DecodePercentEscapes(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsControl(text[i])) {
            return false;
        }
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: in "a%4" the percent sign is at index 1, and 1 + 2 reaches the
        // size of 3, so the escape is refused.
        if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
            return false;
        }
        const char byte = static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
        if (IsControl(byte)) {
            return false;
        }
        out.push_back(byte);
        // Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    return true;
}

// The path of one "file" URI of this host, or false.
bool LocalPathOf(const std::string& uri, const std::string& hostName, std::string& path) {
    const size_t colon = uri.find(':');
    if (colon == std::string::npos || ToLowerCopy(uri.substr(0, colon)) != "file") {
        return false;
    }
    std::string rest = uri.substr(colon + 1);
    if (rest.compare(0, 2, "//") == 0) {
        const size_t slash = rest.find('/', 2);
        if (slash == std::string::npos) {
            return false;
        }
        const std::string host = ToLowerCopy(rest.substr(2, slash - 2));
        if (!host.empty() && host != "localhost" && host != ToLowerCopy(hostName)) {
            return false;
        }
        rest.erase(0, slash);
    }
    // A query or fragment names no part of a file.
    if (rest.find_first_of("?#") != std::string::npos || rest.empty() || rest[0] != '/') {
        return false;
    }
    // Decoding comes last, so an escaped %3F or %23 gets past the query and fragment test and
    // becomes a literal character of the file name.
    return DecodePercentEscapes(rest, path);
}

}  // namespace

std::vector<std::string> LocalPathsFromUriList(const std::string& list, const std::string& hostName) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string line = list.substr(start, end - start);
        // Advances before either way out of this pass; with no final line feed, start becomes size
        // + 1 and the loop ends.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string path;
        if (LocalPathOf(line, hostName, path)) {
            paths.push_back(std::move(path));
        } else {
            LOG_LINE << "Dropped item refused: not a local file (" << static_cast<uint64_t>(line.size()) << " bytes)"
                     << kEndLine;
        }
    }
    return paths;
}
