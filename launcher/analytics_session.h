#pragma once

// The program's calls into the reporting library. The analytics session is not connected
// yet: every hook below stands where the session's call belongs and does nothing, so the
// event sites are already in place when the session arrives.

#include <string>

// Opens the session with the run source ("click" for a start by the user).
inline void OpenAnalyticsSession(const std::string& runSource) {
    static_cast<void>(runSource);
}

// Closes the session (the library's Exit with its time limit).
inline void CloseAnalyticsSession() {}

// Posts one event: the event path is eid + "/" + src; an empty desc lets the library take
// the description from its event-description list.
inline void PostEvent(const std::string& eid, const std::string& src, const std::string& desc = std::string()) {
    static_cast<void>(eid);
    static_cast<void>(src);
    static_cast<void>(desc);
}
