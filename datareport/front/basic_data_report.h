#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datareport/front/basic_data_report_base.h"
#include "datareport/front/c_eventdescriptions.h"
#include "datareport/front/report_events.h"
#include "datareport/identity/c_registrystore.h"
#include "datareport/pipeline/report_texts.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/text/random_text.h"
#include "datareport/text/text_conversion.h"
#include "datareport/threads/c_clock.h"
#include "datareport/threads/c_threadtimers.h"

namespace qxdata_report_telvo {

// The report front object: what one reporting session knows (session id, app key,
// product, machine id, default URL and priority, event switches, the session record),
// the three timers it sets on the thread that started it, and the standard events it
// builds. Every exported function reaches the one instance and makes one call into it.
template <class ReportThread>
class BasicDataReport : public BasicDataReportBase<ReportThread> {
    using Base = BasicDataReportBase<ReportThread>;

public:
    using KeyValueMap = datareport::KeyValueMap;
    using MachineIdSource = std::function<std::string()>;

    static constexpr uint32_t kMinimumHeartbeatMs = 5000;
    static constexpr uint32_t kTickMs = 250;
    static constexpr uint32_t kSessionInfoMs = 14400000;
    static constexpr uint32_t kExitMachineIdWaitMs = 10000;
    // Event switches: which standard events the session sends.
    static constexpr uint32_t kStartUpEvent = 1;
    static constexpr uint32_t kEndUpEvent = 2;
    static constexpr uint32_t kHeartbeatEvent = 4;
    // The registry keys that keep the machine id, each in a value "mid".
    static constexpr const char* kFirstMachineIdKey = "SOFTWARE\\ferrow\\qxdata_report";
    static constexpr const char* kSecondMachineIdKey = "SOFTWARE\\ferrow\\qxdata_report_telvo";
    static constexpr const char* kMachineIdValue = "mid";
    static constexpr size_t kMaxMachineIdLength = 32;
    // A "showup" event longer than this is sent with its duration modulo this.
    static constexpr uint32_t kShowUpWrapMs = 10000;

    // registry: where the machine id is kept; computeMachineId: how a new one is made
    // (empty: from the hardware).
    explicit BasicDataReport(datareport::CRegistryStore registry = datareport::CRegistryStore(),
                             MachineIdSource computeMachineId = MachineIdSource())
        : registry_(std::move(registry)), computeMachineId_(std::move(computeMachineId)) {}

    ~BasicDataReport() override { KillTimers(); }

    // The address Init is given in place of the caller's: the report host's "/d.gif".
    static std::u16string BuiltInReportUrl() {
        return datareport::Utf8ToUtf16("https://" + datareport::GetServiceEndpoints().report.host + "/d.gif");
    }

    // Starts a session: timers, report thread (suspended), session id. False for an
    // empty URL, app key or product, a heartbeat under 5000 ms, a pack-file path that
    // cannot be one or that the process could not write (with a warning line:
    // CPackFile::NameProblem), a timer or thread that could not be made, while a session
    // runs (with a warning line; the running session is left as it is), or after Exit
    // (with a warning line: the report thread of the session is stopped for good, and a
    // process has one session). Calls of several threads at once go one after another:
    // one makes the session, and every later one finds it running.
    virtual bool Init(const std::u16string& url, const std::string& appKey, const std::string& product,
                      uint32_t heartbeatMs, void* window, const std::u16string& packFile, uint32_t eventSwitches,
                      bool debugOutput) {
        datareport::CScopedLock lock(initLock_);
        if (this->exited_.load(std::memory_order_acquire)) {
            datareport::WriteWarningLine("refused Init after Exit: a process has one session, and it has ended");
            return false;
        }
        if (this->state_ != Base::kMade) {
            datareport::WriteWarningLine("refused Init while a session runs: a process has one session");
            return false;
        }
        if (url.empty() || appKey.empty() || product.empty() || heartbeatMs < kMinimumHeartbeatMs) {
            return false;
        }
        if (!packFile.empty() && !Base::PackPathFits(datareport::Utf16ToUtf8(packFile))) {
            return false;
        }
        datareport::CThreadTimers& timers = datareport::CThreadTimers::Instance();
        heartbeatTimer_ = timers.SetTimer(heartbeatMs, &BasicDataReport::HeartbeatProcedure, this);
        if (heartbeatTimer_ == 0) {
            return false;
        }
        tickTimer_ = timers.SetTimer(kTickMs, &BasicDataReport::TickProcedure, this);
        if (tickTimer_ == 0) {
            KillTimers();
            return false;
        }
        this->reportThread_.AddStartCallback(&BasicDataReport::StartProcedure, this);
        if (!this->CreateReportThread(window, packFile)) {
            KillTimers();
            return false;
        }
        {
            datareport::CScopedLock lock(this->queueLock_);
            defaultUrl_ = url;
        }
        appKey_ = appKey;
        product_ = product;
        sessionId_ = MakeSessionId();
        this->reportThread_.SetSessionIdAndProduct(sessionId_, product_);
        startTick_ = CurrentTick();
        eventSwitches_ = eventSwitches;
        debugOutput_ = debugOutput;
        return true;
    }

    void Run() override {
        Base::Run();
        PostStartUpEvent();
    }

    // Ends the session: timers killed, the session record and the closing events handed
    // over, then the report thread stopped within waitMs.
    void Exit(bool flush, uint32_t waitMs) override {
        if (this->state_ == Base::kMade) {
            return;
        }
        if (this->state_ == Base::kInitialised) {
            Run();
        }
        KillTimers();
        WaitForMachineId(kExitMachineIdWaitMs);
        PostSessionInfo();
        PostHeartBeatEvent();
        PostEndUpEvent();
        Base::Exit(flush, waitMs);
    }

    void OnTimerTick() override {
        Base::OnTimerTick();
        if (machineIdKnown_.load(std::memory_order_acquire) && !machineIdCallbacks_.empty()) {
            const std::vector<std::pair<MachineIdCallback, void*>> callbacks = std::move(machineIdCallbacks_);
            machineIdCallbacks_.clear();
            for (const auto& [callback, user] : callbacks) {
                if (callback != nullptr) {
                    callback(machineId_, user);
                }
            }
        }
    }

    // A new session id (a random UUID in 8-4-4-4-12 form); empty when none could be made.
    virtual std::string MakeSessionId() {
        std::string id;
        datareport::MakeUuidText(id);
        return id;
    }

    virtual void PostStartUpEvent() {
        if ((eventSwitches_ & kStartUpEvent) == 0) {
            return;
        }
        KeyValueMap event = ActionLogHead();
        event["eid"] = "startup";
        event["ati"] = datareport::LocalTimeText();
        WriteDebugLine("PostStartUpEvent", event, kStartUpKeys);
        this->PostWithPriority(GetDefaultUrl(), defaultPriority_, {event}, nullptr, nullptr);
    }

    virtual void PostEndUpEvent() {
        if ((eventSwitches_ & kEndUpEvent) == 0) {
            return;
        }
        KeyValueMap event = ActionLogHead();
        event["eid"] = "endup";
        event["ati"] = datareport::LocalTimeText();
        event["dur"] = MillisecondsSinceInit();
        WriteDebugLine("PostEndUpEvent", event, kDurationKeys);
        this->PostImmediately(GetDefaultUrl(), {event}, nullptr, nullptr);
    }

    // The heartbeat event; its map is made once and reused, so the session texts in it
    // are those of the first heartbeat.
    virtual void PostHeartBeatEvent() {
        if ((eventSwitches_ & kHeartbeatEvent) == 0) {
            return;
        }
        if (heartbeatList_.empty()) {
            KeyValueMap event = ActionLogHead();
            event["eid"] = "heartbeat";
            heartbeatList_.push_back(std::move(event));
        }
        KeyValueMap& event = heartbeatList_.front();
        event["dur"] = MillisecondsSinceInit();
        event["ati"] = datareport::LocalTimeText();
        WriteDebugLine("PostHeartBeatEvent", event, kDurationKeys);
        this->PostImmediately(GetDefaultUrl(), heartbeatList_, nullptr, nullptr);
    }

    // Hands the session record, with the machine id, to the report thread as its common
    // parameters; nothing until the machine id is known.
    virtual void PostSessionInfo() {
        if (!machineIdKnown_.load(std::memory_order_acquire)) {
            return;
        }
        std::vector<KeyValueMap> record;
        {
            datareport::CScopedLock lock(sessionLock_);
            record = sessionRecord_;
        }
        if (record.empty() || record.front().empty()) {
            return;
        }
        KeyValueMap& session = record.front();
        session["mid"] = machineId_;
        WriteDebugLine("PostSessionInfo", session, kSessionKeys);
        this->reportThread_.SetCommonParams(session);
        datareport::CScopedLock lock(sessionLock_);
        sessionHanded_ = true;
    }

    // Builds the session record of a session and hands it to the report thread; false,
    // changing nothing, when the channel, run source or client version is empty.
    virtual bool InitSessionInfo(const SessionInfo& info) {
        if (info.channel.empty() || info.runSource.empty() || info.clientVersion.empty()) {
            return false;
        }
        KeepSessionRecord(datareport::BuildSessionRecord(info, sessionId_, appKey_, product_));
        PostSessionInfo();
        this->reportThread_.SetSessionTexts(info.passport, info.platformUserId,
                                            datareport::ReplaceNullWord(info.channel), info.clientVersion);
        return true;
    }

    // The custom event at once (the error form's id is "error/" + eid).
    virtual bool SendErrorEventEx(const std::string& eid, const std::string& content, const std::string& desc,
                                  int32_t durMs, bool addTime) {
        if (eid.empty()) {
            return false;
        }
        const std::string description =
            desc.empty() ? std::string() : datareport::CEventDescriptions::Instance().Describe("error/") + desc;
        KeyValueMap event = ActionLogHead();
        datareport::AddCustomEventPairs(event, "error/" + eid, description, content, durMs, addTime);
        WriteDebugLine("SendErrorEventEx", event, kCustomKeys);
        return HandOverEvent(std::move(event));
    }

    // A custom event: "eid" and what is given of the description, content, duration and
    // access time. True once built, whether or not the hand-over takes it.
    virtual bool PostCustomEvent(const std::string& eid, const std::string& desc, const std::string& content,
                                 int32_t durMs, bool addTime) {
        if (eid.empty()) {
            return false;
        }
        KeyValueMap event = CustomEvent("PostCustomEvent", eid, desc, content, durMs, addTime, {});
        return HandOverEvent(std::move(event));
    }

    virtual bool SendCustomEvent(const std::string& eid, const std::string& desc, const std::string& content,
                                 int32_t durMs, bool addTime) {
        if (eid.empty()) {
            return false;
        }
        KeyValueMap event = CustomEvent("SendCustomEvent", eid, desc, content, durMs, addTime, {});
        return HandOverEvent(std::move(event));
    }

    // SendCustomEvent with extra pairs (those the event already has keep their values);
    // an empty id is sent as it is.
    virtual bool SendCustomEventExt(const std::string& eid, const std::string& desc, const std::string& content,
                                    int32_t durMs, bool addTime, const KeyValueMap& extra) {
        KeyValueMap event = CustomEvent("SendCustomEventExt", eid, desc, content, durMs, addTime, extra);
        return HandOverEvent(std::move(event));
    }

    // The error event of id (+ "/" + sub), described by its pieces; false for a null id.
    virtual bool SendErrorEvent(const char* id, const char* content, const char* sub) {
        if (id == nullptr) {
            return false;
        }
        std::string eid = id;
        if (sub != nullptr && sub[0] != '\0') {
            eid += "/";
            eid += sub;
        }
        std::string description = datareport::CEventDescriptions::Instance().Describe(eid);
        if (description == eid) {
            description.clear();
        }
        return SendErrorEventEx(eid, content != nullptr ? content : "", description, -1, true);
    }

    // Notes the start of a timed event; works in any state.
    virtual bool PostEventStart(const char16_t* eid) {
        if (eid == nullptr) {
            return false;
        }
        eventStarts_[eid] = CurrentTick();
        return true;
    }

    // Sends a timed event with the milliseconds since its start (an over-long "showup"
    // counts modulo 10 s); false when it was never started.
    virtual bool PostEventDurEnd(const char16_t* eid, const char16_t* desc) {
        const uint32_t now = CurrentTick();
        if (eid == nullptr) {
            return false;
        }
        const auto found = eventStarts_.find(eid);
        if (found == eventStarts_.end()) {
            return false;
        }
        uint32_t duration = now - found->second;
        if (duration > kShowUpWrapMs && found->first == u"showup") {
            duration %= kShowUpWrapMs;
        }
        return SendCustomEvent(datareport::Utf16ToUtf8(found->first),
                               desc != nullptr ? datareport::Utf16ToUtf8(desc) : std::string(), std::string(),
                               static_cast<int32_t>(duration), true);
    }

    virtual void SetOutputDebugString(bool on) { debugOutput_ = on; }
    virtual bool GetOutputDebugString() { return debugOutput_; }
    // Kept unchecked, as callers may pass any number.
    virtual void SetDefaultPostPriority(DataReportPriority priority) { defaultPriority_ = priority; }
    virtual DataReportPriority GetDefaultPostPriority() { return defaultPriority_; }
    virtual void SetDefaultUrl(const std::u16string& url) {
        datareport::CScopedLock lock(this->queueLock_);
        defaultUrl_ = url;
    }
    virtual std::u16string GetDefaultUrl() {
        datareport::CScopedLock lock(this->queueLock_);
        return defaultUrl_;
    }

    // Sets the machine id from outside: refused once the session runs or the id is known.
    virtual bool SetMachineId(const std::string& machineId) {
        if (this->state_ == Base::kRunning || machineIdKnown_.load(std::memory_order_acquire)) {
            return false;
        }
        machineId_ = machineId;
        machineIdKnown_.store(true, std::memory_order_release);
        return true;
    }

    virtual std::string TryGetMachineId() {
        return machineIdKnown_.load(std::memory_order_acquire) ? machineId_ : std::string();
    }

    // Waits at most the given milliseconds for the report thread to learn the machine id.
    virtual std::string WaitForMachineId(uint32_t milliseconds) {
        if (milliseconds != 0) {
            const uint32_t start = datareport::GetTickCount32();
            while (!machineIdKnown_.load(std::memory_order_acquire) &&
                   datareport::GetTickCount32() - start < milliseconds) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return TryGetMachineId();
    }

    // Before Run the machine id is read or made at once on the calling thread; once the
    // report thread runs, it is waited for.
    virtual std::string GetMachineIdTimeout(uint32_t milliseconds) {
        if (this->state_ == Base::kRunning) {
            return WaitForMachineId(milliseconds);
        }
        return LoadMachineId();
    }

    // Called at the first tick after the machine id is known.
    virtual void AddMachineIdCallback(MachineIdCallback callback, void* user) {
        machineIdCallbacks_.emplace_back(callback, user);
    }

    virtual void MarkSessionInfoHanded(bool handed) {
        if (handed) {
            datareport::CScopedLock lock(sessionLock_);
            sessionHanded_ = true;
        }
    }

    // The machine id: the first registry key's, else the second's, else a new one; each
    // key that lacks it (or, for the second, holds another) is given it. An empty id is
    // never kept, and an empty stored one counts as none.
    virtual std::string LoadMachineId() {
        if (machineIdKnown_.load(std::memory_order_acquire)) {
            return machineId_;
        }
        std::string first;
        std::string second;
        const bool haveFirst = ReadStoredMachineId(kFirstMachineIdKey, first);
        const bool haveSecond = ReadStoredMachineId(kSecondMachineIdKey, second);
        std::string machineId;
        if (haveFirst) {
            machineId = first;
        } else if (haveSecond) {
            machineId = second;
        } else {
            machineId = computeMachineId_ ? computeMachineId_() : qxdata_report_telvo_internal::GetMachineId();
        }
        machineId_ = machineId;
        machineIdKnown_.store(true, std::memory_order_release);
        if (!machineId.empty()) {
            if (!haveFirst) {
                registry_.WriteString(kFirstMachineIdKey, kMachineIdValue, machineId);
            }
            if ((haveFirst && (!haveSecond || second != machineId)) || (!haveFirst && !haveSecond)) {
                registry_.WriteString(kSecondMachineIdKey, kMachineIdValue, machineId);
            }
        }
        return machineId;
    }

    virtual std::string GetSessionId() { return sessionId_; }

    virtual void PassMachineIdToThread() {
        if (machineIdKnown_.load(std::memory_order_acquire)) {
            this->reportThread_.SetMachineId(machineId_);
        }
    }

    uint32_t EventSwitches() const { return eventSwitches_; }
    bool IsSessionInfoHanded() {
        datareport::CScopedLock lock(sessionLock_);
        return sessionHanded_;
    }
    uint32_t HeartbeatTimer() const { return heartbeatTimer_; }
    uint32_t TickTimer() const { return tickTimer_; }
    uint32_t SessionInfoTimer() const { return sessionInfoTimer_; }

protected:
    // Keeps a new session record and hands it to the report thread; the first one also
    // sets the four-hour session-info timer.
    void KeepSessionRecord(const KeyValueMap& record) {
        datareport::CScopedLock lock(sessionLock_);
        if (sessionInfoTimer_ == 0) {
            sessionInfoTimer_ = datareport::CThreadTimers::Instance().SetTimer(
                kSessionInfoMs, &BasicDataReport::SessionInfoProcedure, this);
        }
        sessionRecord_.assign(1, record);
        this->reportThread_.SetCommonParams(record);
        sessionHanded_ = true;
    }

    // Hands one built event over at once. True once built, whether or not the hand-over
    // takes it, except when it was lost for a full queue without a pack file to keep it.
    bool HandOverEvent(KeyValueMap&& event) {
        std::vector<KeyValueMap> events;
        events.push_back(std::move(event));
        return this->PostOwned(GetDefaultUrl(), std::move(events)) != Base::EPost::kDropped;
    }

    // "act" = "ods_action_log", the session id, the app key ("dty") and the product.
    KeyValueMap ActionLogHead() const { return datareport::ActionLogHead(sessionId_, appKey_, product_); }

    std::string MillisecondsSinceInit() const { return std::to_string(static_cast<int32_t>(CurrentTick() - startTick_)); }

    // The tick counter that event durations are measured on (milliseconds, wrapping at
    // 2^32).
    virtual uint32_t CurrentTick() const { return datareport::GetTickCount32(); }

    // One debug line for an event, its listed keys first, when debug output is on. The
    // values that name a person are not shown.
    void WriteDebugLine(const char* name, const KeyValueMap& event, const char* const* keys) const {
        if (!debugOutput_) {
            return;
        }
        std::string text;
        datareport::FormatKeyValues(datareport::RedactedForDebugLine(event), keys, text);
        datareport::WriteDebugLine(text, name);
    }

    const std::string& AppKey() const { return appKey_; }
    const std::string& Product() const { return product_; }
    DataReportPriority DefaultPriority() const { return defaultPriority_; }

    static constexpr const char* kStartUpKeys[] = {"act", "eid", "session_id", "dty", "pro", "ati", nullptr};
    static constexpr const char* kDurationKeys[] = {"act", "eid", "dur", "session_id", "dty", "pro", "ati", nullptr};
    static constexpr const char* kCustomKeys[] = {"act", "eid", "eid_desc", "content", "dur",
                                                  "session_id", "dty", "pro", "ati", nullptr};
    static constexpr const char* kSessionKeys[] = {"act",        "ive", "cha", "rso", "ref", "pas", "qxuid", "session_id",
                                                   "mid",        "dty", "pro", "session_type", "gam", "gse", nullptr};

    // A custom event with its debug line.
    KeyValueMap CustomEvent(const char* name, const std::string& eid, const std::string& desc,
                            const std::string& content, int32_t durMs, bool addTime, const KeyValueMap& extra) const {
        KeyValueMap event = ActionLogHead();
        datareport::AddCustomEventPairs(event, eid, desc, content, durMs, addTime);
        event.insert(extra.begin(), extra.end());
        WriteDebugLine(name, event, kCustomKeys);
        return event;
    }

private:
    static void HeartbeatProcedure(void* self) { static_cast<BasicDataReport*>(self)->PostHeartBeatEvent(); }
    static void TickProcedure(void* self) { static_cast<BasicDataReport*>(self)->OnTimerTick(); }
    static void SessionInfoProcedure(void* self) { static_cast<BasicDataReport*>(self)->PostSessionInfo(); }
    // The report thread's first work: the machine id, the session record with it, and
    // the id for the upload job.
    static void StartProcedure(void* self) {
        auto* front = static_cast<BasicDataReport*>(self);
        front->LoadMachineId();
        front->PostSessionInfo();
        front->PassMachineIdToThread();
    }

    bool ReadStoredMachineId(const char* key, std::string& out) const {
        return registry_.ReadString(key, kMachineIdValue, out) && !out.empty() && out.size() <= kMaxMachineIdLength;
    }

    void KillTimers() {
        datareport::CThreadTimers& timers = datareport::CThreadTimers::Instance();
        for (uint32_t* id : {&tickTimer_, &heartbeatTimer_, &sessionInfoTimer_}) {
            if (*id != 0) {
                timers.KillTimer(*id);
                *id = 0;
            }
        }
    }

    // Held through Init, so that the one-session check and the making of the session are
    // one step.
    datareport::CCriticalSection initLock_;
    datareport::CRegistryStore registry_;
    MachineIdSource computeMachineId_;
    uint32_t startTick_ = 0;
    std::string sessionId_;
    std::string machineId_;
    std::atomic<bool> machineIdKnown_{false};
    uint32_t heartbeatTimer_ = 0;
    uint32_t sessionInfoTimer_ = 0;
    uint32_t tickTimer_ = 0;
    std::string appKey_;
    std::string product_;
    std::vector<KeyValueMap> heartbeatList_;
    // Guards the session record and the handed flag.
    datareport::CCriticalSection sessionLock_;
    std::vector<KeyValueMap> sessionRecord_;
    bool sessionHanded_ = false;
    std::vector<std::pair<MachineIdCallback, void*>> machineIdCallbacks_;
    uint32_t eventSwitches_ = 0;
    // Read on the report thread too (the session record's debug line).
    std::atomic<bool> debugOutput_{false};
    DataReportPriority defaultPriority_ = kDataReportPriority0;
    std::u16string defaultUrl_;
    // Starts of timed events, by their exact wide id.
    std::map<std::u16string, uint32_t> eventStarts_;
};

}  // namespace qxdata_report_telvo
