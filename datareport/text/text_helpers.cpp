/*
 * Sends debug and warning lines to a replaceable sink and offers helpers that format, escape,
 * split, cut and replace text. A line goes to the sink given to SetDebugLineSink, else to the one
 * the environment names; with neither, debug lines are dropped while warnings still reach standard
 * error. The chosen sink is atomic and the environment's is worked out once, so threads may look
 * up a sink at the same time. The text helpers share no state.
 */
#include "datareport/text/text_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "datareport/files/file_writing.h"
#include "datareport/qxdata_report_telvo.h"

namespace datareport {

namespace {

std::atomic<DebugLineSink> gDebugLineSink{nullptr};

// The descriptor of the environment's debug file; -1 when lines go to stderr.
int gDebugFile = -1;

void WriteToDebugFile(const std::string& line) { WriteAllBytes(gDebugFile, line); }
void WriteToStandardError(const std::string& line) { WriteAllBytes(STDERR_FILENO, line); }

// Read once: the environment of a process does not change its mind.
DebugLineSink EnvironmentSink() {
    // The initializer of a local static runs once even when threads arrive together, and it sets
    // gDebugFile before the sink that uses it is handed out.
    static const DebugLineSink sink = []() -> DebugLineSink {
        const char* value = std::getenv("QXDATA_REPORT_DEBUG_OUTPUT");
        if (value == nullptr || value[0] == '\0') {
            return nullptr;
        }
        if (std::string(value) == "stderr") {
            return &WriteToStandardError;
        }
        // O_APPEND puts each write at the end of the file, also when other processes write to it,
        // and 0600 limits a newly created file to its owner. A failed open is remembered as no
        // sink and not tried again.
        gDebugFile = ::open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        return gDebugFile >= 0 ? &WriteToDebugFile : nullptr;
    }();
    return sink;
}

// The sink set, else the environment's; null when there is none.
DebugLineSink CurrentSink() {
    const DebugLineSink sink = gDebugLineSink.load();
    return sink != nullptr ? sink : EnvironmentSink();
}

void AppendPair(const std::string& key, const std::string& value, bool& first, std::string& out) {
    if (!first) {
        out += ", ";
    }
    first = false;
    out += key;
    out += ": ";
    out += value;
}

}  // namespace

// Writes the pairs named in firstKeys in that order, then the rest in the map's order: with "b"
// first, a=1 and b=2 give "b: 2, a: 1". firstKeys must end with a null pointer or be null itself;
// keys the map lacks are passed over. The text is appended to out.
void FormatKeyValues(const KeyValueMap& values, const char* const* firstKeys, std::string& out) {
    bool first = true;
    std::vector<std::string> listed;
    for (const char* const* key = firstKeys; key != nullptr && *key != nullptr; ++key) {
        listed.emplace_back(*key);
        const auto found = values.find(*key);
        if (found != values.end()) {
            AppendPair(found->first, found->second, first, out);
        }
    }
    for (const auto& [key, value] : values) {
        if (std::find(listed.begin(), listed.end(), key) == listed.end()) {
            AppendPair(key, value, first, out);
        }
    }
}

// A null sink hands the choice back to the environment.
void SetDebugLineSink(DebugLineSink sink) { gDebugLineSink.store(sink); }

void WriteDebugLine(const std::string& text, const std::string& name) {
    // The sink is fetched once, so the pointer tested is the one called even if another thread
    // replaces it meanwhile.
    if (const DebugLineSink sink = CurrentSink(); sink != nullptr) {
        sink(name + "[" + text + "]\n");
    }
}

void WriteWarningLine(const std::string& text) {
    const DebugLineSink sink = CurrentSink();
    (sink != nullptr ? sink : &WriteToStandardError)("qxdata_report_telvo: " + text + "\n");
}

std::string EscapedForLine(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        // Escaping the backslash itself keeps a typed backslash and "n" distinct from a real line
        // feed.
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            // Tested as unsigned, so UTF-8 bytes from 0x80 up pass unchanged where a signed char
            // would be negative and count as below 0x20.
            if (byte < 0x20 || byte == 0x7f) {
                escaped += "\\x";
                escaped += kHex[byte >> 4];
                escaped += kHex[byte & 15];
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

// Appends to what out already holds. Empty pieces are kept except after a final delimiter: "a,,b,"
// split at ',' gives "a", "" and "b", and an empty text gives nothing.
bool SplitText(const std::string& text, char delimiter, std::vector<std::string>* out) {
    if (out == nullptr) {
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            out->push_back(text.substr(start));
            break;
        }
        out->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Appends "c.b.a" for "a.b.c". A final dot is lost, as SplitText gives no piece after it.
bool ReverseDottedName(const std::string& text, std::string* out) {
    if (out == nullptr) {
        return false;
    }
    std::vector<std::string> pieces;
    SplitText(text, '.', &pieces);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        if (piece != pieces.rbegin()) {
            out->push_back('.');
        }
        *out += *piece;
    }
    return true;
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // A continuation byte (10xxxxxx) at the cut means the cut falls inside a sequence;
    // a sequence has at most three of them.
    size_t cut = maxBytes;
    // text[cut] is the first byte left out, and it exists because the text is longer than
    // maxBytes. Cutting E2 82 AC at 2 steps back over AC and 82 to the lead byte, so the result is
    // empty rather than a broken character.
    for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = maxBytes;  // not UTF-8 here: a plain byte cut
    }
    return text.substr(0, cut);
}

}  // namespace datareport

namespace qxdata_report_telvo_internal {

void StrReplace(std::string& out, const std::string& in, const std::string& from, const std::string& to) {
    try {
        const std::string text = in.substr(0, in.find('\0'));
        const std::string search = from.substr(0, from.find('\0'));
        // Built aside, so that out may be the same string as in or to.
        std::string result;
        // An empty search text would be found at the same position again and again, and the loop
        // would not end.
        if (search.empty()) {
            result = text;
        } else {
            size_t position = 0;
            for (;;) {
                const size_t found = text.find(search, position);
                if (found == std::string::npos) {
                    break;
                }
                result.append(text, position, found - position);
                result += to;
                // Searching goes on behind the match in the source, so inserted text is not
                // searched again: "a" replaced by "aa" turns "aa" into "aaaa".
                position = found + search.size();
            }
            result.append(text, position, std::string::npos);
        }
        out.swap(result);
    } catch (...) {
        // A failed allocation gives an empty result instead of an exception for the caller.
        out.clear();
    }
}

}  // namespace qxdata_report_telvo_internal
