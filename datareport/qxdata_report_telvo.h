#pragma once

// The exported interface of the analytics library libqxdata_report_telvo.so. Callers
// and the library are built with one toolchain and the same flags: standard strings
// cross this boundary. Narrow texts are UTF-8 unless a code page is given; wide texts
// are UTF-16. No function throws to its caller.

#include <cstdint>
#include <string>

#define QXDATA_REPORT_EXPORT __attribute__((visibility("default")))

namespace qxdata_report_telvo {

// The version text of this library.
QXDATA_REPORT_EXPORT std::string GetSDKVersion();

// One word naming the operating system (see qxdata_report_telvo_internal).
QXDATA_REPORT_EXPORT std::string GetOsPlatformVersion();

}  // namespace qxdata_report_telvo

namespace qxdata_report_telvo_internal {

// The machine id: 32 lower-case hex digits digested from the hardware, or the empty
// text when nothing could be read. Computed anew on each call.
QXDATA_REPORT_EXPORT std::string GetMachineId();

// One word naming the operating system and its release, such as "LinuxDebian12".
QXDATA_REPORT_EXPORT std::string GetOsPlatformVersion();

// out = in with every occurrence of from replaced by to (in and from end at their first
// NUL). An empty from copies in unchanged.
QXDATA_REPORT_EXPORT void StrReplace(std::string& out, const std::string& in, const std::string& from,
                                     const std::string& to);

// Narrow text in a code page to UTF-16 and back. 0 (the system's code page) and 65001
// mean UTF-8; other Windows code page numbers go through iconv. False, with out empty,
// for a code page that cannot be used. Sequences that do not convert become U+FFFD on the
// way in and '?' on the way out.
QXDATA_REPORT_EXPORT bool ZDA2W(const std::string& text, std::u16string& out, uint32_t codePage);
QXDATA_REPORT_EXPORT bool ZDW2A(const std::u16string& text, std::string& out, uint32_t codePage);

// The addresses of the machine's network adapters, for the machine id.
QXDATA_REPORT_EXPORT std::string getMacAllInfo();

}  // namespace qxdata_report_telvo_internal
