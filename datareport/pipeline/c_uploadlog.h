#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "datareport/threads/c_criticalsection.h"
#include "datareport/threads/c_runnable.h"
#include "datareport/threads/c_thread.h"
#include "datareport/threads/c_timer.h"

namespace datareport {

class CReportContext;

// Sends the library's own delivery statistics to the analytics service. Lines the report
// context makes are offered here to go out at once; lines it kept in its report files
// are sent once per run, on a thread of this job's own, after the service's device
// configuration allowed it: each line becomes a signed statistics request, and a file
// keeps only the lines that did not go out. The job also owns the 600000 ms timer at
// which the context makes a new statistics line.
class CUploadLog : public CRunnable {
public:
    static constexpr uint32_t kStatisticsIntervalMs = 600000;
    // Stored lines older than this many seconds are dropped.
    static constexpr int64_t kMaxLineAgeSeconds = 172800;
    // A stored line longer than this is not one of ours and is dropped.
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr const char* kDeviceConfigPath = "/api/getDeviceConfig?sys=10";

    explicit CUploadLog(CReportContext* context);
    ~CUploadLog() override;
    CUploadLog(const CUploadLog&) = delete;
    CUploadLog& operator=(const CUploadLog&) = delete;

    void SetSessionIdAndProduct(const std::string& sessionId, const std::string& product);
    // Keeps the first machine id and marks the job ready; later calls change nothing.
    void SetMachineId(const std::string& machineId);
    // Queues a platform user id (an empty one is not queued) and starts the upload thread
    // the first time; the thread runs at most once per job.
    void AddUid(const std::string& userId);

    // Turns one statistics line into a request and sends it (once: one attempt only).
    // True when the line is done: sent, empty or unusable (malformed, or older than two
    // days); false when sending failed.
    bool SendLine(const std::string& line, bool failure, bool once);

    // Ends the job: the thread is told to stop, the statistics timer is stopped, and the
    // thread is waited for at most 500 ms. Whether it ended.
    bool Stop();

    // The upload thread.
    void Run() override;

    bool IsStatisticsTimerStarted();

    // The statistics query of one line, appended to the common query; false when the
    // line is unusable.
    static bool BuildLineQuery(const std::string& line, bool failure, std::string& query);

private:
    struct SStatisticsTarget;
    class CStatisticsTick;

    bool WaitForStop(uint32_t milliseconds);
    bool IsReady();
    bool NextUid(std::string& userId);
    bool IsUploadAllowed(const std::string& userId);
    void UploadPass();
    void ProcessFolder(const std::string& folder, const std::string& prefix, bool failure);
    void ProcessFile(const std::string& path, bool failure);

    std::string sessionId_;
    std::string product_;
    std::string hardwareId_;
    bool ready_ = false;
    std::string machineId_;
    std::string commonQuery_;
    std::map<std::string, bool> userIds_;  // user id → taken
    CThread thread_;
    std::atomic<bool> stop_{false};
    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    CReportContext* context_;
    CCriticalSection lock_;
    std::unique_ptr<CTimer> statisticsTimer_;
    std::shared_ptr<SStatisticsTarget> statisticsTarget_;
};

}  // namespace datareport
