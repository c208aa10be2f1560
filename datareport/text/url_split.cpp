#include "datareport/text/url_split.h"

namespace datareport {

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string LowerAscii(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return text;
}

uint16_t DefaultPort(const std::u16string& scheme) {
    const std::u16string lower = LowerAscii(scheme);
    if (lower == u"http") return 80;
    if (lower == u"https") return 443;
    if (lower == u"ftp") return 21;
    return 0;
}

}  // namespace

bool SplitUrl(std::u16string url, UrlComponents* out) {
    if (out == nullptr) {
        return false;
    }
    url = url.substr(0, url.find(u'\0'));
    const size_t colon = url.find(u':');
    if (colon == std::u16string::npos || colon == 0 || !IsAsciiLetter(url[0])) {
        return false;
    }
    for (size_t i = 1; i < colon; ++i) {
        const char16_t c = url[i];
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'+' && c != u'-' && c != u'.') {
            return false;
        }
    }
    UrlComponents parts;
    parts.scheme = url.substr(0, colon);
    parts.port = DefaultPort(parts.scheme);

    size_t position = colon + 1;
    if (url.compare(position, 2, u"//") == 0) {
        position += 2;
        size_t authorityEnd = url.find_first_of(u"/?#", position);
        if (authorityEnd == std::u16string::npos) {
            authorityEnd = url.size();
        }
        std::u16string authority = url.substr(position, authorityEnd - position);
        position = authorityEnd;

        const size_t at = authority.rfind(u'@');
        if (at != std::u16string::npos) {
            const std::u16string userInfo = authority.substr(0, at);
            authority.erase(0, at + 1);
            const size_t split = userInfo.find(u':');
            parts.userName = userInfo.substr(0, split);
            if (split != std::u16string::npos) {
                parts.password = userInfo.substr(split + 1);
            }
        }
        size_t portColon = std::u16string::npos;
        if (!authority.empty() && authority[0] == u'[') {
            const size_t close = authority.find(u']');
            if (close == std::u16string::npos) {
                return false;
            }
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != u':') {
                    return false;
                }
                portColon = close + 1;
            }
        } else {
            portColon = authority.rfind(u':');
        }
        if (portColon != std::u16string::npos) {
            const std::u16string portText = authority.substr(portColon + 1);
            authority.erase(portColon);
            if (!portText.empty()) {
                uint32_t port = 0;
                for (const char16_t c : portText) {
                    if (!IsAsciiDigit(c)) {
                        return false;
                    }
                    port = port * 10 + static_cast<uint32_t>(c - u'0');
                    if (port > 65535) {
                        return false;
                    }
                }
                parts.port = static_cast<uint16_t>(port);
            }
        }
        parts.hostName = authority;
    }
    const size_t extra = url.find_first_of(u"?#", position);
    if (extra == std::u16string::npos) {
        parts.urlPath = url.substr(position);
    } else {
        parts.urlPath = url.substr(position, extra - position);
        parts.extraInfo = url.substr(extra);
    }
    *out = std::move(parts);
    return true;
}

}  // namespace datareport
