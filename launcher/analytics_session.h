#pragma once

// The program's link to the analytics library: the session that starts the library with
// the program's settings and event descriptions, hands it the session record and stops
// it at the end of the run, and the one call every event site makes. Main thread only.

#include <string>

#include "datareport/qxdata_report_telvo.h"

// The analytics session of this process: made by the first OpenAnalyticsSession, deleted
// by CloseAnalyticsSession.
class CAnalyticsSession {
public:
    explicit CAnalyticsSession(std::string runSource) : runSource_(std::move(runSource)) {}

    const std::string& GetRunSource() const { return runSource_; }
    void SetRunSource(const std::string& runSource) { runSource_ = runSource; }

private:
    std::string runSource_;
};

// Opens the session with the run source ("click" for a start by the user) and starts the
// library; later calls leave the open session as it is.
CAnalyticsSession* OpenAnalyticsSession(const std::string& runSource);
// Stops the library (waiting at most 10 s for what is queued) and deletes the session;
// nothing when there is none.
void CloseAnalyticsSession();
// The open session, or null.
CAnalyticsSession* GetAnalyticsSession();

// Lets the library's timers fire from the main thread's pump and its modal loops; called
// once the system layer exists.
void HookAnalyticsTimers();

// Fills the record with the program's settings, the run source and the display's mode.
void FillSessionInfo(const std::string& passport, const std::string& platformUserId, const std::string& runSource,
                     qxdata_report_telvo::SessionInfo& info);
// The screen texts of the record: "width.height" and the depth, "0.0" and "0" when the
// display's mode cannot be read.
void FormatDisplayMode(bool known, int32_t width, int32_t height, int32_t bitsPerPixel, std::string& resolution,
                       std::string& depth);

// Posts one event: the event path is eid + "/" + src; an empty desc lets the library take
// the description from the event-description list.
void PostEvent(const std::string& eid, const std::string& src, const std::string& desc = std::string());
