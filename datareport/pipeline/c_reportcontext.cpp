/*
 * Builds the statistics and failure lines and brings each to the upload job or into a file. Both
 * kinds are made only once the strategy reports the upload as started, and none is written after
 * Close. lineLock_ guards the session texts, both files and closed_; it is held from building a
 * line until the line is taken or written, so lines from several connection threads do not mix.
 */
#include "datareport/pipeline/c_reportcontext.h"

#include <cstdio>

#include "datareport/files/file_writing.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/c_uploadlog.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/report_texts.h"
#include "datareport/pipeline/service_settings.h"
#include "datareport/transport/socket_layer.h"

namespace datareport {

CReportContext::CReportContext(const std::string& sdkVersion)
    : sdkVersion_(sdkVersion),
      strategy_(std::make_unique<CStrategy>(this, GetServiceEndpoints())),
      uploadLog_(std::make_unique<CUploadLog>(this)),
      logFolder_(ReportLogFolder()),
      creationTime_(WallClockSeconds()) {
    StartSocketLayer();
    StartTlsLayer(false);
}

CReportContext::~CReportContext() {
    CloseFiles();
    // The upload job goes first: its thread reads the strategy and writes lines here.
    uploadLog_.reset();
    strategy_.reset();
    // The socket and TLS layers stay started: they belong to the process, and a thread
    // that an Exit gave up on may still be sending through them.
}

void CReportContext::SetSessionIdAndProduct(const std::string& sessionId, const std::string& product) {
    {
        CScopedLock lock(lineLock_);
        sessionId_ = sessionId;
        product_ = product;
    }
    uploadLog_->SetSessionIdAndProduct(sessionId, product);
}

void CReportContext::SetSessionTexts(const std::string& passport, const std::string& platformUserId,
                                     const std::string& channel, const std::string& clientVersion) {
    static_cast<void>(passport);  // the lines carry no passport
    std::string userId;
    {
        CScopedLock lock(lineLock_);
        if (!platformUserId.empty()) {
            platformUserId_ = platformUserId;
        }
        if (!channel.empty()) {
            channel_ = channel;
        }
        if (!clientVersion.empty()) {
            clientVersion_ = clientVersion;
        }
        // The kept id is copied under the lock and handed on after it is released. An empty
        // argument therefore passes on the id set earlier.
        userId = platformUserId_;
    }
    uploadLog_->AddUid(userId);
}

void CReportContext::SetMachineId(const std::string& machineId) { uploadLog_->SetMachineId(machineId); }

// Reads the session texts without locking, so the caller must hold lineLock_.
std::string CReportContext::Trailer() const {
    return "\t" + product_ + "\t" + clientVersion_ + "\t" + channel_ + "\t" + platformUserId_ + "\t" + sdkVersion_;
}

void CReportContext::AppendToFile(std::unique_ptr<CReportFile>& file, const std::string& folder,
                                  const std::string& baseName, const std::string& line) {
    if (!file) {
        auto opened = std::make_unique<CReportFile>();
        if (!EnsureDirectory(folder) || !opened->Open(folder + baseName)) {
            return;  // the line is lost; the next one tries anew
        }
        // The file is stored only after a successful open, so a non-null pointer always means an
        // open file, which later lines reuse.
        file = std::move(opened);
    }
    file->WriteLine(line);
}

// The line holds time, session id, report id, seconds since creation, nine counters, the pending
// count and the five trailer texts, which makes 19 fields.
void CReportContext::WriteStatisticsLine(bool offer, bool once) {
    char seconds[64];
    std::snprintf(seconds, sizeof(seconds), "%.0f", SecondsSince(creationTime_));
    std::string body = seconds;
    for (const uint64_t count : counters_.Read()) {
        body += "\t" + std::to_string(count);
    }
    // PendingCount takes the dispatch map's lock, so it is called before lineLock_ is taken and
    // the two are not nested here.
    const uint64_t pending = dispatchMap_ != nullptr ? dispatchMap_->PendingCount() : 0;
    body += "\t" + std::to_string(pending);
    if (!strategy_->IsUploadStarted()) {
        return;
    }

    CScopedLock lock(lineLock_);
    if (closed_) {
        return;
    }
    const std::string line = TimeField() + sessionId_ + "\t" + MakeReportId() + "\t" + body + Trailer();
    if (offer && uploadLog_->SendLine(line, false, once)) {
        return;
    }
    AppendToFile(reportFile_, logFolder_, "report", line);
}

// The failure fields start with a tab and so follow the trailer directly. Time, session id, report
// id, code, five trailer texts and three failure fields make 12.
void CReportContext::WriteFailureLine(const std::string& code, const std::string& failureFields, bool direct) {
    if (!strategy_->IsUploadStarted()) {
        return;
    }
    CScopedLock lock(lineLock_);
    if (closed_) {
        return;
    }
    const std::string line =
        TimeField() + sessionId_ + "\t" + MakeReportId() + "\t" + code + Trailer() + failureFields;
    if (!direct && uploadLog_->SendLine(line, true, false)) {
        return;
    }
    AppendToFile(failureFile_, logFolder_ + "err/", "report_err", line);
}

void CReportContext::CloseFiles() {
    CScopedLock lock(lineLock_);
    reportFile_.reset();
    failureFile_.reset();
}

// Setting closed_ under the lock that the writers check it under means a line is either finished
// before the files close or not written at all.
void CReportContext::Close() {
    CScopedLock lock(lineLock_);
    closed_ = true;
    reportFile_.reset();
    failureFile_.reset();
}

void CReportContext::WriteFinalStatistics() {
    bool open = false;
    {
        CScopedLock lock(lineLock_);
        // The lock is released before the line is written, since WriteStatisticsLine takes it
        // itself.
        open = reportFile_ != nullptr;
    }
    if (open) {
        WriteStatisticsLine(false, false);
    }
}

}  // namespace datareport
