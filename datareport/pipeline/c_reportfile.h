#pragma once

#include <string>

#include "datareport/files/c_lockedfile.h"

namespace datareport {

// One open report file of the report context: "report" or "report_err" plus a 17-digit
// local time stamp (and a number from 1 to 100 when that name is taken or locked), with
// ".log". Lines end in CR LF and are written one by one.
class CReportFile {
public:
    CReportFile() = default;
    CReportFile(const CReportFile&) = delete;
    CReportFile& operator=(const CReportFile&) = delete;

    // Opens a file for basePath (the folder followed by "report", or by "err/" and
    // "report_err"); nothing happens while one is open. A file that already holds bytes
    // gets a line end first, so that new lines start on a line of their own. False when
    // no name could be opened.
    bool Open(const std::string& basePath);
    // Writes the text and the line end; nothing when no file is open.
    bool WriteLine(const std::string& text);
    void Close();

    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& CurrentPath() const { return currentPath_; }

private:
    static constexpr const char* kLineEnd = "\r\n";

    std::string currentPath_;
    CLockedFile file_;
};

}  // namespace datareport
