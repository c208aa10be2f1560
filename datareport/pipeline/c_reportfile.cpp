/*
 * Picks the first name that opens for a report file and appends lines to it until Close.
 */
#include "datareport/pipeline/c_reportfile.h"

#include "datareport/pipeline/report_texts.h"

namespace datareport {

namespace {

// Numbered names tried after the plain one.
constexpr int kMaxNameNumber = 100;

}  // namespace

bool CReportFile::Open(const std::string& basePath) {
    if (file_.IsOpen()) {
        return true;
    }
    const std::string stem = basePath + LocalTimeStamp();
    std::string path = stem + ".log";
    bool opened = file_.Open(path, true);
    // With a stem S the tries run S.log, S1.log, S2.log and so on up to S100.log, ending at the
    // first that opens.
    for (int i = 1; !opened && i <= kMaxNameNumber; ++i) {
        path = stem + std::to_string(i) + ".log";
        opened = file_.Open(path, true);
    }
    if (!opened) {
        return false;
    }
    // Set only on success, so a failed Open keeps the earlier path.
    currentPath_ = path;
    if (file_.Size() > 0) {
        file_.Append(kLineEnd);
    }
    return true;
}

bool CReportFile::WriteLine(const std::string& text) {
    if (!file_.IsOpen()) {
        return false;
    }
    return file_.Append(text + kLineEnd);
}

void CReportFile::Close() { file_.Close(); }

}  // namespace datareport
