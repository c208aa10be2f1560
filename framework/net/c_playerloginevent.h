#pragma once

#include <cstdint>
#include <string>

// One player-login record, turned into a report line for the data reporter.
class CPlayerLoginEvent {
public:
    void SetRegion(const std::string& region) { region_ = region; }
    void SetQxUid(uint32_t userId) { userId_ = userId; }
    void SetNickName(const std::string& nickName) { nickName_ = nickName; }
    void SetUniqueId(const std::string& uniqueId) { uniqueId_ = uniqueId; }
    void SetIdentId(uint32_t identId) { identId_ = identId; }
    void SetIsLogin(bool isLogin) { isLogin_ = isLogin; }
    void SetIpAddress(const std::string& address) { loginAddress_ = address; }
    void SetMid(const std::string& machineId) { machineId_ = machineId; }
    // Seconds since 1970; 0 (the default) means the time at which the text is built.
    void SetEventTime(int64_t seconds) { eventTime_ = seconds; }

    // "region=...&qx_uid=...&nick_name=...&unique_id=...&ident_id=...&is_login=...&
    // login_ip=...&mid=...&event_time=...&event_name=PlayerLogin", the texts percent-encoded
    // (a blank as %20).
    std::string ToReportText() const;
    // Queues the text on the program's data reporter.
    void Post() const;

private:
    std::string region_;
    uint32_t userId_ = 0;
    std::string nickName_;
    std::string uniqueId_;
    uint32_t identId_ = 0;
    bool isLogin_ = false;
    std::string loginAddress_;
    std::string machineId_;
    int64_t eventTime_ = 0;
};

// A time as the report lines carry it: local time as "%Y:%m:%d %H:%M:%S".
std::string FormatEventTime(int64_t seconds);
