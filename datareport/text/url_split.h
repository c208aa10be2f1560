#pragma once

#include <cstdint>
#include <string>

namespace datareport {

// The parts of a URL, as SplitUrl gives them.
struct UrlComponents {
    std::u16string scheme;
    std::u16string hostName;
    uint16_t port = 0;
    std::u16string urlPath;
    std::u16string userName;
    std::u16string password;
    std::u16string extraInfo;  // the query and fragment, with their leading '?' or '#'
};

// Splits scheme://user:password@host:port/path?query#fragment. A missing port is the
// scheme's own (http 80, https 443, ftp 21, else 0); an IPv6 host keeps its brackets.
// False for a null out, a text without a scheme, or a port that is not a number below
// 65536.
bool SplitUrl(std::u16string url, UrlComponents* out);

}  // namespace datareport
