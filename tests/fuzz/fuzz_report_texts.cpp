// The analytics library's text readers that take outside text. The first byte picks one:
//   0 URL split: the parts lie in the URL, and a URL put together again from them splits
//     into the same parts;
//   1 event-path escape: any text, escaped (with and without slashes kept), holds only the
//     allowed characters and unescapes to itself; any text that unescapes, escaped and
//     unescaped again, gives the same;
//   2 UTF-8 to UTF-16: the result has no unpaired surrogate, goes to UTF-8 and back
//     unchanged, and well-formed UTF-8 comes back byte for byte;
//   3 UTF-16 to UTF-8 (the bytes as little-endian units): well-formed UTF-8 that reads back
//     as the units, with each unpaired surrogate as U+FFFD.

#include <cstdint>
#include <string>

#include "datareport/front/event_path_escape.h"
#include "datareport/text/text_conversion.h"
#include "datareport/text/url_split.h"
#include "fuzz_target.h"

using namespace std::string_literals;

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The units with each unpaired surrogate replaced by U+FFFD.
std::u16string Paired(const std::u16string& units) {
    std::u16string out;
    for (size_t i = 0; i < units.size(); ++i) {
        if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
            out += units[i];
            out += units[++i];
        } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
            out += u'\uFFFD';
        } else {
            out += units[i];
        }
    }
    return out;
}

// Whether bytes are well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool IsWellFormedUtf8(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && code < 0x10000) ||
            code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string Narrow(const std::u16string& text) { return datareport::Utf16ToUtf8(text); }

void CheckUrl(const std::string& bytes) {
    const std::u16string url = datareport::Utf8ToUtf16(bytes);
    datareport::UrlComponents parts;
    if (!datareport::SplitUrl(url, &parts)) {
        return;
    }
    const std::u16string head = url.substr(0, url.find(u'\0'));
    for (const std::u16string* part : {&parts.scheme, &parts.hostName, &parts.urlPath, &parts.userName,
                                       &parts.password, &parts.extraInfo}) {
        FUZZ_CHECK(head.find(*part) != std::u16string::npos, "a part that is not in the URL: " + Narrow(*part));
    }
    FUZZ_CHECK(!parts.scheme.empty(), "no scheme");
    std::u16string again = parts.scheme + u":";
    // The URL had an authority when "//" follows the scheme (it may hold only a port).
    const bool authority = head.compare(parts.scheme.size() + 1, 2, u"//") == 0;
    if (authority) {
        again += u"//";
        if (!parts.userName.empty() || !parts.password.empty()) {
            again += parts.userName + u":" + parts.password + u"@";
        }
        again += parts.hostName + u":" + datareport::Utf8ToUtf16(std::to_string(parts.port));
    }
    again += parts.urlPath + parts.extraInfo;
    datareport::UrlComponents second;
    FUZZ_CHECK(datareport::SplitUrl(again, &second), "the URL put together again does not split: " + Narrow(again));
    FUZZ_CHECK(second.scheme == parts.scheme && second.hostName == parts.hostName && second.port == parts.port &&
                   second.urlPath == parts.urlPath && second.userName == parts.userName &&
                   second.password == parts.password && second.extraInfo == parts.extraInfo,
               "the URL put together again splits otherwise: " + Narrow(again));
}

void CheckEscape(const std::string& text) {
    for (const bool escapeSlash : {true, false}) {
        const std::string escaped = datareport::EscapeEventPiece(text, escapeSlash);
        for (const char c : escaped) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '(' || c == ')' || (c == '/' && !escapeSlash);
            FUZZ_CHECK(allowed, "a character that may not stand in a path: " + escaped);
        }
        std::string back = "unchanged";
        FUZZ_CHECK(datareport::UnescapeEventPiece(escaped, back) && back == text, "does not unescape to itself");
    }
    std::string plain = "unchanged";
    if (datareport::UnescapeEventPiece(text, plain)) {
        std::string again;
        FUZZ_CHECK(datareport::UnescapeEventPiece(datareport::EscapeEventPiece(plain, true), again) && again == plain,
                   "an unescaped text does not come back");
    } else {
        FUZZ_CHECK(plain == "unchanged", "a failed unescape changed its output");
    }
}

void CheckUtf8(const std::string& bytes) {
    const std::u16string units = datareport::Utf8ToUtf16(bytes);
    FUZZ_CHECK(Paired(units) == units, "an unpaired surrogate from UTF-8");
    const std::string narrow = datareport::Utf16ToUtf8(units);
    FUZZ_CHECK(IsWellFormedUtf8(narrow), "UTF-8 written that is not well formed");
    FUZZ_CHECK(datareport::Utf8ToUtf16(narrow) == units, "UTF-16 changed through UTF-8");
    if (IsWellFormedUtf8(bytes)) {
        FUZZ_CHECK(narrow == bytes, "well-formed UTF-8 did not come back byte for byte");
    }
}

void CheckUtf16(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    const std::string narrow = datareport::Utf16ToUtf8(units);
    FUZZ_CHECK(IsWellFormedUtf8(narrow), "UTF-8 written that is not well formed");
    FUZZ_CHECK(datareport::Utf8ToUtf16(narrow) == Paired(units), "the units do not come back");
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: CheckUrl(text); break;
        case 1: CheckEscape(text); break;
        case 2: CheckUtf8(text); break;
        default: CheckUtf16(data + 1, size - 1); break;
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("url_full", "\x00https://user:pass@example.invalid:8443/path/a.do?x=1&y=2#top"s);
    seeds.Add("url_ipv6", "\x00http://[::1]:80/d.gif?rid=a"s);
    seeds.Add("url_bare", "\x00mailto:someone@host.invalid"s);
    seeds.Add("url_odd", "\x00h+t.t-p://a@b@c:/p#f?q"s);
    seeds.Add("url_wide", "\x00http://\xe6\x8a\xa5\xe5\x91\x8a.invalid/\xf0\x9f\x98\x80"s);
    seeds.Add("escape_plain", "\x01updater/run.start (1)");
    seeds.Add("escape_escaped", "\x01" "a..b.2fc.00d.zz");
    seeds.Add("escape_bytes", std::string("\x01\x00\xff. /\\\n", 8));
    seeds.Add("utf8_mixed", "\x02" "a\xc3\xa9\xe6\x9b\xb4\xf0\x9f\x98\x80");
    seeds.Add("utf8_broken", "\x02\xc3x\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xff");
    seeds.Add("utf16_pair", std::string("\x03" "a\x00=\xd8\x00\xde\x00\xd8x\x00", 11));
}
