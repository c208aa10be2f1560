#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datareport/pipeline/c_reportcounters.h"
#include "datareport/pipeline/c_reportfile.h"
#include "datareport/threads/c_criticalsection.h"

namespace datareport {

class CReportDispatchMap;
class CStrategy;
class CUploadLog;

// What the report thread's connection machinery shares: the server strategy, the upload
// job, the texts that describe the session and the counters. It makes the statistics
// lines (the counters) and the failure lines (one failed request each) once the upload
// job has begun its pass, offers each to the upload job to send at once, and appends
// what was not taken to a report file in the log folder for a later run.
class CReportContext {
public:
    // Lines are tab-separated; a statistics line has 19 fields, a failure line 12.
    static constexpr size_t kStatisticsFields = 19;
    static constexpr size_t kFailureFields = 12;

    // Makes the strategy and the upload job with the service endpoints and the report log
    // folder in force (service_settings.h), and starts the socket and TLS layers.
    explicit CReportContext(const std::string& sdkVersion);
    ~CReportContext();
    CReportContext(const CReportContext&) = delete;
    CReportContext& operator=(const CReportContext&) = delete;

    void SetDispatchMap(CReportDispatchMap* dispatchMap) { dispatchMap_ = dispatchMap; }
    CReportDispatchMap* GetDispatchMap() const { return dispatchMap_; }
    const std::string& GetSdkVersion() const { return sdkVersion_; }
    CStrategy& GetStrategy() { return *strategy_; }
    CUploadLog& GetUploadLog() { return *uploadLog_; }
    CReportCounters& GetCounters() { return counters_; }
    // Ends in "/"; the report files lie there, the failure files in its "err/".
    const std::string& GetLogFolder() const { return logFolder_; }

    // Set once, before any line is made; passed on to the upload job.
    void SetSessionIdAndProduct(const std::string& sessionId, const std::string& product);
    // Empty texts keep the values set before. The platform user id goes on to the upload
    // job, whose first one starts it.
    void SetSessionTexts(const std::string& passport, const std::string& platformUserId, const std::string& channel,
                         const std::string& clientVersion);
    void SetMachineId(const std::string& machineId);

    // The counters as one line: offered to the upload job (with once) when offer is set,
    // else, or when not taken, appended to the report file.
    void WriteStatisticsLine(bool offer, bool once);
    // One failed request: the result code and the failure fields (TAB act TAB attempt
    // TAB host). Offered to the upload job unless direct, else (or when not taken)
    // appended to the failure file.
    void WriteFailureLine(const std::string& code, const std::string& failureFields, bool direct);
    // Closes both files; the next line opens a new one.
    void CloseFiles();
    // Closes both files for good: the session's last line is written, no line follows
    // (a thread that a stop gave up on may still fail a request).
    void Close();
    // One statistics line, without offer, when the report file is open.
    void WriteFinalStatistics();

private:
    // TAB product, TAB client version, TAB channel, TAB platform user id, TAB SDK version.
    std::string Trailer() const;
    // Appends a line to a file, opening it for basePath first; the file is freed again
    // when it cannot be opened.
    void AppendToFile(std::unique_ptr<CReportFile>& file, const std::string& folder, const std::string& baseName,
                      const std::string& line);

    std::unique_ptr<CReportFile> reportFile_;
    std::unique_ptr<CReportFile> failureFile_;
    CReportDispatchMap* dispatchMap_ = nullptr;
    std::string sdkVersion_;
    CReportCounters counters_;
    // The upload job reads the strategy, so it goes first.
    std::unique_ptr<CStrategy> strategy_;
    std::unique_ptr<CUploadLog> uploadLog_;
    std::string logFolder_;
    int64_t creationTime_;
    std::string sessionId_;
    std::string product_;
    std::string platformUserId_;
    std::string channel_;
    std::string clientVersion_;
    CCriticalSection lineLock_;
    bool closed_ = false;
};

}  // namespace datareport
