#include "datareport/pipeline/c_uploadlog.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

#include "datareport/files/c_lockedfile.h"
#include "datareport/files/c_replacementfile.h"
#include "datareport/files/file_reading.h"
#include "datareport/identity/c_hardwareidcache.h"
#include "datareport/identity/os_version.h"
#include "datareport/pipeline/c_reportconnect.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/device_config_reply.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/report_query.h"
#include "datareport/pipeline/report_texts.h"

namespace datareport {

namespace {

constexpr uint32_t kReadyPollMs = 500;
constexpr uint32_t kStopWaitMs = 500;
constexpr const char* kLineEnd = "\r\n";

// The query keys of the fields of a counter line ("report" files), in line order.
constexpr std::array<const char*, 19> kCounterKeys = {
    "&log_time=", "&log_seid=",     "&guid=",          "&log_dur=",     "&cur=",
    "&resume_report=", "&succeed_report=", "&fail_report=", "&first_connect=", "&retry=",
    "&suc=",      "&fait=",         "&del=",           "&buf=",         "&appkey=",
    "&ver=",      "&from=",         "&uid=",           "&sdkver="};
// The query keys of the fields of a failure line ("report_err" files), in line order.
constexpr std::array<const char*, 12> kFailureKeys = {"&log_time=", "&log_seid=", "&guid=", "&fcode=",
                                                      "&appkey=",   "&ver=",      "&from=", "&uid=",
                                                      "&sdkver=",   "&fact=",     "&retry=", "&host="};

// Reads the tab-separated fields of a line from its start.
class CLineFields {
public:
    explicit CLineFields(const std::string& line) : line_(line) {}

    // The next field. False at the end of the line, or for an empty field unless
    // allowEmpty.
    bool Next(bool allowEmpty, std::string& field) {
        if (position_ >= line_.size()) {
            return false;
        }
        const size_t tab = line_.find('\t', position_);
        const size_t end = tab == std::string::npos ? line_.size() : tab;
        field = line_.substr(position_, end - position_);
        position_ = tab == std::string::npos ? line_.size() : tab + 1;
        return allowEmpty || !field.empty();
    }

private:
    const std::string& line_;
    size_t position_ = 0;
};

// A decimal number of seconds, optionally negative; nothing else.
bool ParseSeconds(const std::string& text, int64_t& out) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() - digits > 18 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos) {
        return false;
    }
    out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

std::string LocalDateText(int64_t seconds) {
    std::tm local{};
    char text[16] = "";
    if (ToLocalTime(seconds, local)) {
        std::strftime(text, sizeof(text), "%Y%m%d", &local);
    }
    return text;
}

bool MatchesName(const std::string& name, const std::string& prefix) {
    constexpr std::string_view kSuffix = ".log";
    return name.size() >= prefix.size() + kSuffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

// What the statistics timer calls: the report context, for as long as the job lives. The
// timer's thread shares it, so a call that is still running when the job ends finishes
// first, and a late one finds nothing to call.
struct CUploadLog::SStatisticsTarget {
    std::mutex mutex;
    CReportContext* context = nullptr;
};

class CUploadLog::CStatisticsTick : public CAbstractTimerCallback {
public:
    explicit CStatisticsTick(std::shared_ptr<SStatisticsTarget> target) : target_(std::move(target)) {}

    void Invoke(CTimer& timer) override {
        static_cast<void>(timer);
        std::lock_guard<std::mutex> lock(target_->mutex);
        if (target_->context != nullptr) {
            target_->context->WriteStatisticsLine(true, false);
        }
    }
    CAbstractTimerCallback* Clone() const override { return new (std::nothrow) CStatisticsTick(*this); }

private:
    std::shared_ptr<SStatisticsTarget> target_;
};

CUploadLog::CUploadLog(CReportContext* context)
    : context_(context), statisticsTarget_(std::make_shared<SStatisticsTarget>()) {
    statisticsTarget_->context = context;
}

CUploadLog::~CUploadLog() {
    {
        std::lock_guard<std::mutex> lock(statisticsTarget_->mutex);
        statisticsTarget_->context = nullptr;
    }
    statisticsTimer_.reset();
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
        stopChanged_.notify_all();
    }
    // Every wait of the thread is bounded and it looks at the stop flag between steps,
    // so it ends soon; nothing it uses is freed before.
    thread_.Join();
}

void CUploadLog::SetSessionIdAndProduct(const std::string& sessionId, const std::string& product) {
    CScopedLock lock(lock_);
    sessionId_ = sessionId;
    product_ = product;
}

void CUploadLog::SetMachineId(const std::string& machineId) {
    CScopedLock lock(lock_);
    if (ready_) {
        return;
    }
    machineId_ = machineId;
    ready_ = true;
}

void CUploadLog::AddUid(const std::string& userId) {
    CScopedLock lock(lock_);
    if (!userId.empty()) {
        userIds_.emplace(userId, false);
    }
    if (!thread_.HasHandle()) {
        try {
            thread_.Start(*this);
        } catch (...) {
            // No upload this run; the files wait for the next.
        }
    }
}

bool CUploadLog::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
        stopChanged_.notify_all();
    }
    // The upload pass starts the timer only under the lock and after looking at the stop
    // flag, so a timer it starts is seen here.
    CTimer* timer = nullptr;
    {
        CScopedLock lock(lock_);
        timer = statisticsTimer_.get();
    }
    if (timer != nullptr) {
        timer->Stop();
    }
    return thread_.Join(kStopWaitMs);
}

bool CUploadLog::WaitForStop(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stop_.load(); });
}

bool CUploadLog::IsReady() {
    CScopedLock lock(lock_);
    return ready_;
}

bool CUploadLog::NextUid(std::string& userId) {
    CScopedLock lock(lock_);
    for (auto& [id, taken] : userIds_) {
        if (!taken) {
            taken = true;
            userId = id;
            return true;
        }
    }
    return false;
}

void CUploadLog::Run() {
    try {
        if (stop_) {
            return;
        }
        CHardwareIdCache::Instance().Get(hardwareId_);
        while (!stop_ && !IsReady()) {
            WaitForStop(kReadyPollMs);
        }
        if (stop_) {
            return;
        }
        std::string userId;
        NextUid(userId);
        if (IsUploadAllowed(userId)) {
            UploadPass();
            return;
        }
        while (!stop_) {
            if (NextUid(userId) && IsUploadAllowed(userId)) {
                UploadPass();
                return;
            }
            WaitForStop(kReadyPollMs);
        }
    } catch (...) {
        // The upload ends quietly; the files wait for the next run.
    }
}

bool CUploadLog::IsUploadAllowed(const std::string& userId) {
    std::string query;
    {
        CScopedLock lock(lock_);
        const std::pair<const char*, const std::string*> pairs[] = {
            {"&uid=", &userId}, {"&appkey=", &product_}, {"&deviceid=", &machineId_}, {"&hmid=", &hardwareId_}};
        for (const auto& [key, value] : pairs) {
            if (!value->empty()) {
                query += key + UrlEscape(*value);
            }
        }
    }
    if (query.empty()) {
        return false;
    }
    CStrategy& strategy = context_->GetStrategy();
    CReportConnect connection(strategy.DeviceConfigHost().host, strategy.DeviceConfigHost().port, context_,
                              &strategy.DeviceConfigFallbackList(), &strategy.DeviceConfigFallbackList());
    std::string body;
    return connection.GetSecure(kDeviceConfigPath + query, 0, std::string(), body) && !body.empty() &&
           IsUploadAllowedByDeviceConfig(body);
}

void CUploadLog::UploadPass() {
    {
        CScopedLock lock(lock_);
        commonQuery_ += "&session_id=" + UrlEscape(sessionId_) + "&telvo_mid=" + UrlEscape(hardwareId_) +
                        "&sys=10&mbos=" + UrlEscape(ReadOsVersionText()) + "&imei=" + UrlEscape(machineId_);
    }
    context_->GetStrategy().SetUploadStarted();
    {
        CScopedLock lock(lock_);
        if (stop_) {
            return;
        }
        if (!statisticsTimer_) {
            statisticsTimer_ = std::make_unique<CTimer>(kStatisticsIntervalMs, kStatisticsIntervalMs);
        }
        if (!statisticsTimer_->IsStarted()) {
            statisticsTimer_->Start(CStatisticsTick(statisticsTarget_));
        }
    }
    const std::string folder = context_->GetLogFolder();
    if (stop_ || folder.empty()) {
        return;
    }
    ProcessFolder(folder, "report", false);
    if (!stop_) {
        ProcessFolder(folder + "err/", "report_err", true);
    }
}

void CUploadLog::ProcessFolder(const std::string& folder, const std::string& prefix, bool failure) {
    // Sorted by name, so that older files (their names carry the time) go first.
    for (const std::string& name : ListFolder(folder)) {
        if (stop_) {
            return;
        }
        const std::string path = folder + name;
        if (MatchesName(name, prefix) && !IsFolder(path)) {
            ProcessFile(path, failure);
        }
    }
}

void CUploadLog::ProcessFile(const std::string& path, bool failure) {
    CLockedFile file;
    if (!file.Open(path, false)) {
        return;  // in use by a writer, or gone
    }
    // The lines that did not go out (and, after a stop, the rest of the file) go to the
    // file's new contents; a file that cannot be rewritten stays whole.
    CReplacementFile kept;
    bool notDone = false;
    bool canRewrite = true;
    const auto keep = [&](std::string_view bytes) {
        notDone = true;
        if (canRewrite && !kept.IsOpen() && !kept.Begin(path)) {
            canRewrite = false;
        }
        if (canRewrite) {
            kept.Append(bytes);
        }
    };

    std::string line;
    bool lineTooLong = false;
    bool stopped = false;
    const auto finishLine = [&] {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (stop_) {
            stopped = true;
            if (!lineTooLong) {
                keep(line + kLineEnd);
            }
        } else if (!line.empty() && !lineTooLong) {
            if (!SendLine(line, failure, false)) {
                keep(line + kLineEnd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        line.clear();
        lineTooLong = false;
    };

    std::vector<char> buffer(4096);
    for (;;) {
        const int64_t got = file.Read(buffer.data(), buffer.size());
        if (got < 0) {
            // A read error: what was not read stays where it is.
            kept.Discard();
            return;
        }
        if (got == 0) {
            break;
        }
        std::string_view chunk(buffer.data(), static_cast<size_t>(got));
        while (!chunk.empty()) {
            if (stopped) {
                keep(chunk);
                break;
            }
            const size_t newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            if (line.size() + piece.size() > kMaxLineBytes) {
                lineTooLong = true;
            } else if (!lineTooLong) {
                line.append(piece);
            }
            if (newline == std::string_view::npos) {
                break;
            }
            chunk.remove_prefix(newline + 1);
            finishLine();
        }
    }
    if (!line.empty() || lineTooLong) {
        finishLine();
    }
    if (!notDone) {
        ::unlink(path.c_str());
    } else if (canRewrite) {
        kept.Commit();
    }
}

bool CUploadLog::BuildLineQuery(const std::string& line, bool failure, std::string& query) {
    CLineFields fields(line);
    const char* const* keys = failure ? kFailureKeys.data() : kCounterKeys.data();
    const size_t count = failure ? kFailureKeys.size() : kCounterKeys.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string key = keys[i];
        const bool isUserId = key == "&uid=";
        std::string value;
        if (!fields.Next(isUserId, value)) {
            return false;
        }
        if (key == "&log_time=") {
            int64_t logTime = 0;
            if (!ParseSeconds(value, logTime) || WallClockSeconds() - logTime > kMaxLineAgeSeconds) {
                return false;
            }
            // A time with no calendar day of the service's yyyymmdd form (a damaged line, a
            // clock thousands of years off) has no day to be counted under.
            const std::string date = LocalDateText(logTime);
            if (date.size() != 8) {
                return false;
            }
            query += key + UrlEscape(value);
            if (!failure) {
                query += "&logdate=" + date;
            }
            continue;
        }
        if (isUserId && value.empty()) {
            continue;
        }
        query += key + UrlEscape(value);
        if (failure && key == "&guid=") {
            query += "&fguid=" + UrlEscape(value);
        }
    }
    return true;
}

bool CUploadLog::SendLine(const std::string& line, bool failure, bool once) {
    if (line.empty()) {
        return true;
    }
    std::string query;
    {
        CScopedLock lock(lock_);
        query = commonQuery_;
    }
    if (!BuildLineQuery(line, failure, query)) {
        return true;  // unusable: dropped
    }
    const std::string act = failure ? "zhlogfail" : "zhlogtotal";
    std::string path;
    std::string content;
    std::string reportId;
    int64_t requestTime = 0;
    BuildSignedRequest(query, act, path, content, reportId, requestTime);
    CStrategy& strategy = context_->GetStrategy();
    CReportConnect connection(strategy.ReportHost().host, strategy.ReportHost().port, context_,
                              &strategy.GetFallbackList(), &strategy.PostFallbackList());
    return connection.GetWithId(path, 0, content, reportId, act, requestTime, once);
}

bool CUploadLog::IsStatisticsTimerStarted() {
    CScopedLock lock(lock_);
    return statisticsTimer_ && statisticsTimer_->IsStarted();
}

}  // namespace datareport
