/*
 * Makes the one-word name of the operating system from uname and an os-release file.
 * ReadOsVersionText collects the two inputs and ComposeOsVersionText joins them without touching
 * the system, reducing each part to ASCII letters and digits. A missing part shortens the word
 * instead of failing, and GetOsPlatformVersion turns an exception into plain "Linux".
 */
#include "datareport/identity/os_version.h"

#include <sys/utsname.h>

#include "datareport/files/file_reading.h"
#include "datareport/qxdata_report_telvo.h"

namespace datareport {

namespace {

constexpr size_t kMaxWordLength = 64;
constexpr size_t kMaxOsReleaseSize = 64 * 1024;

// Fixed ranges do not depend on the locale, and bytes outside ASCII never count as letters.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The value of KEY=VALUE in os-release text, unquoted ("..." or '...', with backslash
// escapes inside double quotes).
std::string OsReleaseValue(const std::string& text, const std::string& key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = Trimmed(text.substr(start, end - start));
        start = end + 1;
        // Comparing the "=" along with the key keeps "ID" from matching an "ID_LIKE=" line. The
        // first matching line decides.
        if (line.compare(0, key.size() + 1, key + "=") != 0) {
            continue;
        }
        const std::string raw = line.substr(key.size() + 1);
        if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) {
            return raw;
        }
        std::string value;
        const char quote = raw[0];
        for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
            // The character after the backslash is taken as it is, so an escaped quote does not
            // end the value. Without a closing quote the value runs to the end of the line.
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                ++i;
            }
            value.push_back(raw[i]);
        }
        return value;
    }
    return std::string();
}

// "opensuse-leap" gives "OpensuseLeap". Other dropped characters start no new part: "a.b" gives
// "Ab".
std::string CapitalisedWord(const std::string& text) {
    std::string word;
    bool startOfPart = true;
    for (const char c : text) {
        if (c == '-' || c == '_') {
            startOfPart = true;
        } else if (IsAsciiAlnum(c)) {
            word.push_back(startOfPart ? Upper(c) : c);
            startOfPart = false;
        }
    }
    return word;
}

std::string VersionWord(const std::string& text) {
    std::string word;
    for (const char c : text) {
        if (c == '.') {
            word += "dot";
        } else if (IsAsciiAlnum(c)) {
            word.push_back(c);
        }
    }
    return word;
}

}  // namespace

std::string ComposeOsVersionText(const std::string& sysname, const std::string& osReleaseText) {
    std::string word;
    for (const char c : sysname) {
        if (IsAsciiAlnum(c)) {
            word.push_back(c);
        }
    }
    if (word.empty()) {
        word = "Linux";
    }
    const std::string id = CapitalisedWord(OsReleaseValue(osReleaseText, "ID"));
    // The version is added only together with an ID, so a release number never follows the kernel
    // name directly.
    if (!id.empty()) {
        word += id;
        word += VersionWord(OsReleaseValue(osReleaseText, "VERSION_ID"));
    }
    return word.substr(0, kMaxWordLength);
}

std::string ReadOsVersionText(const std::string& root) {
    utsname names{};
    const std::string sysname = ::uname(&names) == 0 ? std::string(names.sysname) : std::string();
    std::string text;
    // The second file is read only when the first cannot be. Its result needs no check, as an
    // empty text just leaves the distribution out.
    if (!ReadSmallFile(root + "etc/os-release", text, kMaxOsReleaseSize)) {
        ReadSmallFile(root + "usr/lib/os-release", text, kMaxOsReleaseSize);
    }
    return ComposeOsVersionText(sysname, text);
}

}  // namespace datareport

namespace qxdata_report_telvo_internal {

std::string GetOsPlatformVersion() {
    try {
        return datareport::ReadOsVersionText();
    } catch (...) {
        return "Linux";
    }
}

}  // namespace qxdata_report_telvo_internal
