#pragma once

// The exported interface of the analytics library libqxdata_report_telvo.so. Callers
// and the library are built with one toolchain and the same flags: standard strings
// cross this boundary. Narrow texts are UTF-8 unless a code page is given; wide texts
// are UTF-16. No function throws to its caller.

#include <cstdint>
#include <string>

#define QXDATA_REPORT_EXPORT __attribute__((visibility("default")))

namespace qxdata_report_telvo {

// The priority a caller gives a report, 0 to 5. Accepted and kept, but nothing is
// ordered by it: every report is handed to the report thread at once.
enum DataReportPriority : int32_t {
    kDataReportPriority0 = 0,
    kDataReportPriority1,
    kDataReportPriority2,
    kDataReportPriority3,
    kDataReportPriority4,
    kDataReportPriority5,
};

// A batch of reports as the report thread holds it (its URL, events, immediate flag,
// completion callback and user value); opaque to callers.
struct ReportBatch;

// What a completion callback receives: the answered batch and a status code. No batch is
// ever answered, so completion callbacks are kept with their batches but never called.
struct ReportResponed {
    ReportBatch* batch = nullptr;
    int32_t status = 0;
};
using ReportCompletionCallback = void (*)(ReportResponed& response);

// A callback that receives the machine id once it is known, with its user value.
using MachineIdCallback = void (*)(const std::string& machineId, void* user);

// Runs the library's due timers (the heartbeat, the 250 ms tick and the session-info
// timer) on the thread that started the library, as that thread's message pump would:
// call it from the pump. A timer that fell behind fires once, not once per missed
// period. Calls from any other thread do nothing.
QXDATA_REPORT_EXPORT void DispatchTimers();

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
