#pragma once

// The exported interface of the analytics library libqxdata_report_telvo.so. Callers
// and the library are built with one toolchain and the same flags: standard strings
// cross this boundary. Narrow texts are UTF-8 unless a code page is given; wide texts
// are UTF-16. No function throws to its caller; a null text pointer that a function
// cannot do without makes it answer false.
//
// The calling order: AddEidDescList, EidEscape, EidUnescape, the value stores,
// GetSDKVersion, GetOsPlatformVersion and the internal functions at any time;
// GetMachineIdTimeout and SetMachineId also before Init; then Init, optionally
// SetOutputDebugString, SetSilent, SetDefaultUrl, SetDefaultPostPriority and
// AddMachineIdCallback; InitSessionInfo; Run; events; Exit. The library's timers belong
// to the thread that called Init and fire when that thread calls DispatchTimers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// One event: narrow UTF-8 keys and values, ordered by byte comparison of the keys.
using ReportMap = std::map<std::string, std::string>;

// The session record that InitSessionInfo turns into the parameters every later event
// carries. The comment after each field names the key it feeds.
struct SessionInfo {
    std::string channel;             // "cha" (required; every "null" in it becomes "OTHER")
    std::string runSource;           // "rso" (required; likewise)
    std::string clientVersion;       // "ive" (required)
    std::string channelDesc;         // "channel_desc"
    std::string passport;            // "pas"
    std::string platformUserId;      // "qxuid"
    std::string runSourceDesc;       // "rso_desc"
    std::string updateVersion;       // "uve"
    std::string browserVersion;      // "bve"
    std::string language;            // "lla"
    std::string operatingSystem;     // "os"
    std::string screenColourDepth;   // "sco"
    std::string screenResolution;    // "sre"
    std::string machine;             // "machine"
    std::string networkType;         // "net_type"
    bool addAccessTime = true;       // "ati", the local time of the call
    std::map<std::string, std::string> extraPairs;  // not read by the library
    std::string sessionType;         // "session_type"
    std::string game;                // "gam"
    std::string gameServer;          // "gse"
    std::string referrer;            // "ref"
    std::string referrerDesc;        // "ref_desc"
    std::string mpassport;           // "mpassport"
    std::string reserved;            // not read by the library
    std::string traceId;             // "trace_id"
};

// An event id and its description, for the vector form of AddEidDescList.
struct EidDescPair {
    std::string eid;
    std::u16string desc;
};

// An event id and its description as NUL-terminated texts, for the array form of
// AddEidDescList; the array ends with an entry whose eid is null.
struct EidDescPtrPair {
    const char* eid;
    const char16_t* desc;
};

// The game texts of PostCustomInfo and PostErrorInfo.
struct InfoCData {
    std::u16string game;
    std::u16string gameServer;
    std::u16string referrer;
    std::u16string passport;
};

// Runs the library's due timers (the heartbeat, the 250 ms tick and the session-info
// timer) on the thread that started the library, as that thread's message pump would:
// call it from the pump. A timer that fell behind fires once, not once per missed
// period. Calls from any other thread do nothing.
QXDATA_REPORT_EXPORT void DispatchTimers();

// ---- Life of the library -----------------------------------------------------------

// Starts the library: timers on the calling thread, the report thread (waiting for Run),
// a new session id. url is not used: reports go to the analytics service's report host.
// packFile: where posts that the report thread cannot take wait (and are read back from
// at the next start); empty for none. eventMask: 1 start-up, 2 end-up, 4 heartbeat
// events. False for an empty app key or product or a heartbeat under 5000 ms.
QXDATA_REPORT_EXPORT bool Init(const std::u16string& url, const std::string& appKey, const std::string& product,
                               uint32_t heartbeatMs, void* window, const std::u16string& packFile,
                               uint32_t eventMask, bool debugOutput);
// Lets the report thread run.
QXDATA_REPORT_EXPORT void Run();
// Stops the library: the session record and the closing events are handed over (with
// flush, also what waits in the priority queues) and the report thread is waited for at
// most waitMs.
QXDATA_REPORT_EXPORT void Exit(bool flush, uint32_t waitMs);

// Builds the session record and hands it to the report thread; false when the channel,
// run source or client version is empty. The two names are one function.
QXDATA_REPORT_EXPORT bool InitSessionInfo(const SessionInfo& info);
QXDATA_REPORT_EXPORT bool PostSessionInfo(const SessionInfo& info);

// Debug lines of every event built; they reach a sink only when the environment names
// one (QXDATA_REPORT_DEBUG_OUTPUT: "stderr" or a file path).
QXDATA_REPORT_EXPORT void SetOutputDebugString(bool on);
QXDATA_REPORT_EXPORT bool GetOutputDebugString();
// While silent, batches are dropped.
QXDATA_REPORT_EXPORT void SetSilent(bool silent);
QXDATA_REPORT_EXPORT bool IsSilent();
// The switch that the service's strategy reply sets.
QXDATA_REPORT_EXPORT bool IsStopOldSdk();
// The version text of this library, "zr-cpp-2.2.5".
QXDATA_REPORT_EXPORT std::string GetSDKVersion();
// The session id Init made; empty before.
QXDATA_REPORT_EXPORT std::string GetSessionId();
// Writes what has not been handed to the report thread into a pack file; true also when
// nothing waits (then no file is touched).
QXDATA_REPORT_EXPORT bool PackNotSent(const std::u16string& path);

// ---- Posting maps --------------------------------------------------------------------

// Hands the maps to the report thread in batches of 20; false before Init, for an empty
// url or when every map is empty. The priority is not used.
QXDATA_REPORT_EXPORT bool PostWithPriority(const std::u16string& url, DataReportPriority priority,
                                           const std::vector<ReportMap>& events, ReportCompletionCallback callback,
                                           void* user);
QXDATA_REPORT_EXPORT bool PostImmediately(const std::u16string& url, const std::vector<ReportMap>& events,
                                          ReportCompletionCallback callback, void* user);
QXDATA_REPORT_EXPORT void Flush();
// False for a priority above 5.
QXDATA_REPORT_EXPORT bool FlushWithPriority(DataReportPriority priority);
QXDATA_REPORT_EXPORT void SetDefaultPostPriority(DataReportPriority priority);
QXDATA_REPORT_EXPORT DataReportPriority GetDefaultPostPriority();
QXDATA_REPORT_EXPORT void SetDefaultUrl(const std::u16string& url);
QXDATA_REPORT_EXPORT std::u16string GetDefaultUrl();

// ---- Events --------------------------------------------------------------------------
// An event path is pieces joined by "/"; without a description given, the event carries
// the descriptions of its pieces (AddEidDescList). A negative duration sends none.
// Builders answer true once the event is built, whether or not it will be sent.

QXDATA_REPORT_EXPORT bool PostCustomEvent(const std::string& eid, const std::string& desc,
                                          const std::string& content, int32_t durMs, bool addTime);
QXDATA_REPORT_EXPORT bool SendCustomEvent(const std::string& eid, const std::string& desc,
                                          const std::string& content, int32_t durMs, bool addTime);
// The event "error/" + eid.
QXDATA_REPORT_EXPORT bool SendErrorEventEx(const std::string& eid, const std::string& content,
                                           const std::string& desc, int32_t durMs, bool addTime);
// The event "error/" + eid (+ "/" + sub).
QXDATA_REPORT_EXPORT bool SendErrorEvent(const char* eid, const char* content, const char* sub);
// The event eid (+ "/" + src).
QXDATA_REPORT_EXPORT bool PostEventWithSrc(const char* eid, const char* src, const char* desc);
QXDATA_REPORT_EXPORT bool SendEventWithSrc(const char* eid, const char* src, const char* desc,
                                           const char* content);
QXDATA_REPORT_EXPORT bool PostEventWithDur(const char* eid, int32_t durMs, const char* desc);
QXDATA_REPORT_EXPORT bool SendEventWithDur(const char* eid, int32_t durMs, const char* desc);
// The event eid + "/" + value.
QXDATA_REPORT_EXPORT bool PostEventWithInt(const char* eid, int32_t value, const char* desc);
QXDATA_REPORT_EXPORT bool SendEventWithInt(const char* eid, int32_t value, const char* desc);
// The event eid (+ "/" + part1) (+ "/" + part2).
QXDATA_REPORT_EXPORT bool PostSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc,
                                          int32_t durMs);
QXDATA_REPORT_EXPORT bool SendSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc,
                                          int32_t durMs);
// The event eid + "/" + the URL's host + "/" + its escaped path + "/" + suffix.
QXDATA_REPORT_EXPORT bool PostUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs,
                                         const char* desc);
QXDATA_REPORT_EXPORT bool SendUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs,
                                         const char* desc);
// The event "OpenUrl/" + the URL's reversed host + "/" + its escaped path.
QXDATA_REPORT_EXPORT bool PostOpenUrlEvent(const char* url, uint32_t codePage);
QXDATA_REPORT_EXPORT bool PostOpenUrlEvent(const char16_t* url);
QXDATA_REPORT_EXPORT bool SendOpenUrlEvent(const char* url, uint32_t codePage);
QXDATA_REPORT_EXPORT bool SendOpenUrlEvent(const char16_t* url);
// The event eid + "/" + the URL's reversed host + "/" + its escaped path.
QXDATA_REPORT_EXPORT bool PostReportUrlEvent(const char* url, const char* eid, uint32_t codePage);
QXDATA_REPORT_EXPORT bool PostReportUrlEvent(const char16_t* url, const char* eid);
// The event eid (+ "/" + src) + "/GameID=" ... "/ServerID=" ... "/From=" ...
QXDATA_REPORT_EXPORT bool SendEventWithGameInfo(const char* eid, const char* src, const std::u16string& gameId,
                                                const std::u16string& serverId, const std::u16string& from,
                                                const std::u16string& traceId);
// Fixed-action events with extra pairs: "click", "error", "fail", "timer", or eid.
QXDATA_REPORT_EXPORT bool PostActionInfo(const char16_t* game, const char16_t* pid);
QXDATA_REPORT_EXPORT bool PostCustomInfo(InfoCData* info, const char16_t* eid);
QXDATA_REPORT_EXPORT bool PostErrorInfo(InfoCData* info, uint32_t errorCode, uint32_t subErrorCode,
                                        const char16_t* content);
QXDATA_REPORT_EXPORT bool PostFailInfo(const char16_t* step, int32_t isNumerator, const char16_t* errorCode,
                                       const char16_t* content);
QXDATA_REPORT_EXPORT bool PostTimerInfo(const char16_t* stepGroup);
// A timed event: PostEventStart notes the time, PostEventDurEnd sends the event with the
// milliseconds since (false when it was never started).
QXDATA_REPORT_EXPORT bool PostEventStart(const char16_t* eid);
QXDATA_REPORT_EXPORT bool PostEventDurEnd(const char16_t* eid, const char16_t* desc);

// ---- Event descriptions and escaping -------------------------------------------------

// Registers descriptions of event-path pieces (ids compared without regard to ASCII
// case); false when a description was not valid UTF-16 (the others are kept).
QXDATA_REPORT_EXPORT bool AddEidDescList(const std::vector<EidDescPair>& list);
QXDATA_REPORT_EXPORT bool AddEidDescList(const EidDescPtrPair* list);
// Turns any text into one event-path piece ("." escapes: ".." for ".", ".2f" for "/"
// when escapeSlash) and back. False for a null out, or an unescape of a broken escape.
QXDATA_REPORT_EXPORT bool EidEscape(const std::string& in, std::string* out, bool escapeSlash);
QXDATA_REPORT_EXPORT bool EidUnescape(const std::string& in, std::string* out);

// ---- Machine id ------------------------------------------------------------------------

// Sets the machine id before Run, while it is not known yet.
QXDATA_REPORT_EXPORT bool SetMachineId(const std::string& machineId);
// The machine id when known, else empty.
QXDATA_REPORT_EXPORT std::string TryGetMachineId();
// Before Run the machine id is read or made at once; afterwards it is waited for at most
// the given milliseconds.
QXDATA_REPORT_EXPORT std::string GetMachineIdTimeout(uint32_t milliseconds);
// Called on the Init thread at the first tick after the machine id is known.
QXDATA_REPORT_EXPORT void AddMachineIdCallback(MachineIdCallback callback, void* user);

// One word naming the operating system (see qxdata_report_telvo_internal).
QXDATA_REPORT_EXPORT std::string GetOsPlatformVersion();

// ---- Value stores: named values that every module of the process shares --------------

QXDATA_REPORT_EXPORT void SetDWORD(const std::string& name, uint32_t value);
// False, with out unchanged, when the name was never set.
QXDATA_REPORT_EXPORT bool GetDWORD(const std::string& name, uint32_t& out);
QXDATA_REPORT_EXPORT void SetValue(const std::string& name, const std::string& value);
QXDATA_REPORT_EXPORT std::string GetValue(const std::string& name);
QXDATA_REPORT_EXPORT void SetWideValue(const std::string& name, const std::u16string& value);
QXDATA_REPORT_EXPORT std::u16string GetWideValue(const std::string& name);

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
