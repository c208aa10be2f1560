#pragma once

// UTF-8 and code-page conversions of the library; ZDA2W and ZDW2A of the exported
// interface are built on them.

#include <cstdint>
#include <string>
#include <string_view>

namespace datareport {

// The code page numbers that mean UTF-8 here: the system's and the thread's code pages
// (Linux runs in UTF-8) and 65001 itself.
inline constexpr uint32_t kCodePageSystem = 0;
inline constexpr uint32_t kCodePageUtf8 = 65001;

// UTF-8 to UTF-16; every ill-formed sequence becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The iconv name of a Windows code page, or empty when the code page is UTF-8 here.
// Unknown numbers give "CP<n>", which iconv may or may not know.
std::string CodePageCharset(uint32_t codePage);

}  // namespace datareport
