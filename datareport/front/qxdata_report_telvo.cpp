// The exported functions of the qxdata_report_telvo namespace, apart from the event
// builders (exported_events.cpp): the life of the library, session info, posting maps,
// event descriptions and escaping, the machine id and the value stores.

#include "datareport/qxdata_report_telvo.h"

#include "datareport/front/c_eventdescriptions.h"
#include "datareport/front/c_valuestores.h"
#include "datareport/front/data_report.h"
#include "datareport/front/event_path_escape.h"
#include "datareport/front/export_guard.h"

namespace qxdata_report_telvo {

using datareport::Guarded;
using datareport::WithFront;

namespace {

// Windows' number for UTF-8, the form in which descriptions are stored.
constexpr uint32_t kUtf8CodePage = 65001;

// Registers one description; false when it is missing or does not convert.
bool AddDescription(const std::string& eid, const std::u16string& desc) {
    std::string text;
    // Conversion comes first, so a text that fails to convert leaves any earlier description of
    // this eid in place.
    if (!qxdata_report_telvo_internal::ZDW2A(desc, text, kUtf8CodePage)) {
        return false;
    }
    datareport::CEventDescriptions::Instance().Set(eid, text);
    return true;
}

}  // namespace

// ---- Life of the library -------------------------------------------------------------

bool Init(const std::u16string& url, const std::string& appKey, const std::string& product, uint32_t heartbeatMs,
          void* window, const std::u16string& packFile, uint32_t eventMask, bool debugOutput) {
    static_cast<void>(url);  // reports go to the service's report host
    return WithFront(false, [&](DataReport& front) {
        // Every other argument is passed on as it came. The result is the front's own, or false
        // when there is no front object to initialise.
        return front.Init(DataReport::BuiltInReportUrl(), appKey, product, heartbeatMs, window, packFile, eventMask,
                          debugOutput);
    });
}

void Run() {
    // Without a front object this does nothing, and the caller is not told; the same holds for the
    // other exports here that return void.
    WithFront([](DataReport& front) { front.Run(); });
}

void Exit(bool flush, uint32_t waitMs) {
    // WithFront makes the front object if none exists yet, so an Exit without an earlier Init
    // still reaches one.
    WithFront([&](DataReport& front) { front.Exit(flush, waitMs); });
}

bool InitSessionInfo(const SessionInfo& info) {
    return WithFront(false, [&](DataReport& front) { return front.InitSessionInfo(info); });
}

// A second name for the same operation; changing InitSessionInfo changes both.
bool PostSessionInfo(const SessionInfo& info) { return InitSessionInfo(info); }

void SetOutputDebugString(bool on) {
    WithFront([&](DataReport& front) { front.SetOutputDebugString(on); });
}

bool GetOutputDebugString() {
    // False can mean that the switch is off or that no front object could be made; the two look
    // alike to the caller.
    return WithFront(false, [](DataReport& front) { return front.GetOutputDebugString(); });
}

void SetSilent(bool silent) {
    WithFront([&](DataReport& front) { front.SetSilent(silent); });
}

bool IsSilent() {
    return WithFront(false, [](DataReport& front) { return front.IsSilent(); });
}

bool IsStopOldSdk() {
    return WithFront(false, [](DataReport& front) { return front.IsStopOldSdk(); });
}

std::string GetSDKVersion() {
    // Needs no front object, so the version is available even when one cannot be made. The guard
    // is there because building the string may allocate.
    return Guarded(std::string(), [] { return std::string(ReportThreadImpl::kSdkVersion); });
}

std::string GetSessionId() {
    // An empty answer also covers the case of no front object, so callers should treat it as "no
    // id available".
    return WithFront(std::string(), [](DataReport& front) { return front.GetSessionId(); });
}

bool PackNotSent(const std::u16string& path) {
    return WithFront(false, [&](DataReport& front) { return front.PackNotSent(path); });
}

// ---- Posting maps ----------------------------------------------------------------------

bool PostWithPriority(const std::u16string& url, DataReportPriority priority, const std::vector<ReportMap>& events,
                      ReportCompletionCallback callback, void* user) {
    // callback and user are handed on untouched. When there is no front object the answer is false
    // and the callback is not called from here.
    return WithFront(false, [&](DataReport& front) {
        return front.PostWithPriority(url, priority, events, callback, user);
    });
}

bool PostImmediately(const std::u16string& url, const std::vector<ReportMap>& events,
                     ReportCompletionCallback callback, void* user) {
    return WithFront(false, [&](DataReport& front) { return front.PostImmediately(url, events, callback, user); });
}

void Flush() {
    WithFront([](DataReport& front) { front.Flush(); });
}

bool FlushWithPriority(DataReportPriority priority) {
    return WithFront(false, [&](DataReport& front) { return front.FlushWithPriority(priority); });
}

void SetDefaultPostPriority(DataReportPriority priority) {
    WithFront([&](DataReport& front) { front.SetDefaultPostPriority(priority); });
}

DataReportPriority GetDefaultPostPriority() {
    // Falls back to kDataReportPriority0 when the front cannot be reached, so the result is always
    // a priority a caller can pass on.
    return WithFront(kDataReportPriority0, [](DataReport& front) { return front.GetDefaultPostPriority(); });
}

void SetDefaultUrl(const std::u16string& url) {
    WithFront([&](DataReport& front) { front.SetDefaultUrl(url); });
}

std::u16string GetDefaultUrl() {
    return WithFront(std::u16string(), [](DataReport& front) { return front.GetDefaultUrl(); });
}

// ---- Custom, error and timed events ----------------------------------------------------

bool PostCustomEvent(const std::string& eid, const std::string& desc, const std::string& content, int32_t durMs,
                     bool addTime) {
    return WithFront(false, [&](DataReport& front) {
        // The arguments go on unchanged: no description is looked up for an empty desc at this
        // level, unlike in the exported event builders.
        return front.PostCustomEvent(eid, desc, content, durMs, addTime);
    });
}

bool SendCustomEvent(const std::string& eid, const std::string& desc, const std::string& content, int32_t durMs,
                     bool addTime) {
    return WithFront(false, [&](DataReport& front) {
        return front.SendCustomEvent(eid, desc, content, durMs, addTime);
    });
}

bool SendErrorEventEx(const std::string& eid, const std::string& content, const std::string& desc, int32_t durMs,
                      bool addTime) {
    return WithFront(false, [&](DataReport& front) {
        // Content comes before desc here, the reverse of PostCustomEvent. Both are std::string, so
        // a swapped pair would compile without complaint.
        return front.SendErrorEventEx(eid, content, desc, durMs, addTime);
    });
}

bool SendErrorEvent(const char* eid, const char* content, const char* sub) {
    // The pointers are passed on unchecked; what a null means is decided by the front.
    return WithFront(false, [&](DataReport& front) { return front.SendErrorEvent(eid, content, sub); });
}

bool PostEventStart(const char16_t* eid) {
    return WithFront(false, [&](DataReport& front) { return front.PostEventStart(eid); });
}

bool PostEventDurEnd(const char16_t* eid, const char16_t* desc) {
    return WithFront(false, [&](DataReport& front) { return front.PostEventDurEnd(eid, desc); });
}

// ---- Event descriptions and escaping ---------------------------------------------------

bool AddEidDescList(const std::vector<EidDescPair>& list) {
    return Guarded(false, [&] {
        bool allAdded = true;
        for (const EidDescPair& pair : list) {
            // AddDescription stands left of && so that it runs for every pair, even after a
            // failure. If the second of three fails, the first and third are still registered and
            // the answer is false. An empty list gives true.
            allAdded = AddDescription(pair.eid, pair.desc) && allAdded;
        }
        return allAdded;
    });
}

bool AddEidDescList(const EidDescPtrPair* list) {
    if (list == nullptr) {
        return false;
    }
    return Guarded(false, [&] {
        bool allAdded = true;
        // The array has no length; an entry with a null eid ends it, and leaving that entry out
        // would make the loop read past the end.
        for (const EidDescPtrPair* entry = list; entry->eid != nullptr; ++entry) {
            // A null desc is tested before it would be turned into a string; such an entry is
            // skipped and makes the final answer false, while later entries are still added.
            allAdded = entry->desc != nullptr && AddDescription(entry->eid, entry->desc) && allAdded;
        }
        return allAdded;
    });
}

bool EidEscape(const std::string& in, std::string* out, bool escapeSlash) {
    if (out == nullptr) {
        return false;
    }
    return Guarded(false, [&] {
        *out = datareport::EscapeEventPiece(in, escapeSlash);
        // The escaped text is complete before it is assigned, so in and *out may be the same
        // string, and a failed allocation while escaping leaves *out as it was.
        return true;
    });
}

bool EidUnescape(const std::string& in, std::string* out) {
    if (out == nullptr) {
        return false;
    }
    // False comes from a malformed escape as well as from an exception; *out keeps its old text in
    // both cases.
    return Guarded(false, [&] { return datareport::UnescapeEventPiece(in, *out); });
}

// ---- Machine id --------------------------------------------------------------------------

bool SetMachineId(const std::string& machineId) {
    return WithFront(false, [&](DataReport& front) { return front.SetMachineId(machineId); });
}

std::string TryGetMachineId() {
    return WithFront(std::string(), [](DataReport& front) { return front.TryGetMachineId(); });
}

std::string GetMachineIdTimeout(uint32_t milliseconds) {
    // With no front object the empty string comes back at once, without waiting.
    return WithFront(std::string(), [&](DataReport& front) { return front.GetMachineIdTimeout(milliseconds); });
}

void AddMachineIdCallback(MachineIdCallback callback, void* user) {
    // When no front object can be made the callback is not registered, and the caller gets no sign
    // of it.
    WithFront([&](DataReport& front) { front.AddMachineIdCallback(callback, user); });
}

std::string GetOsPlatformVersion() {
    return Guarded(std::string(), [] { return qxdata_report_telvo_internal::GetOsPlatformVersion(); });
}

// ---- Value stores ------------------------------------------------------------------------

void SetDWORD(const std::string& name, uint32_t value) {
    // The value stores are reached directly, not through the front object, so they work before
    // Init. A failure while storing is swallowed, so the value may be missing later.
    Guarded([&] { datareport::CValueStores::Instance().SetDword(name, value); });
}

bool GetDWORD(const std::string& name, uint32_t& out) {
    // Check the result before using out: it is left alone for a name that was never set, so a
    // stored 0 and a missing value differ only in the answer.
    return Guarded(false, [&] { return datareport::CValueStores::Instance().GetDword(name, out); });
}

void SetValue(const std::string& name, const std::string& value) {
    Guarded([&] { datareport::CValueStores::Instance().SetText(name, value); });
}

std::string GetValue(const std::string& name) {
    // An empty result can be a stored empty text, a name never set or a failure; this call cannot
    // tell them apart.
    return Guarded(std::string(), [&] { return datareport::CValueStores::Instance().GetText(name); });
}

void SetWideValue(const std::string& name, const std::u16string& value) {
    Guarded([&] { datareport::CValueStores::Instance().SetWideText(name, value); });
}

std::u16string GetWideValue(const std::string& name) {
    // Wide texts have a map of their own, so a name stored with SetValue is not found here, and
    // the same name may hold a different value in each store.
    return Guarded(std::u16string(), [&] { return datareport::CValueStores::Instance().GetWideText(name); });
}

}  // namespace qxdata_report_telvo
