/*
 * Turns a text file into a map from keys to display texts and shows the update's status words
 * through it. The constructor feeds lines to ParseLine, which skips those without a key or a text.
 * GetStatusText maps a word to its key and looks that up in the updater's table.
 */
#include "launcher/c_stringtable.h"

#include "foundation/files/c_path.h"
#include "foundation/files/c_textfile.h"
#include "launcher/c_updater.h"

CStringTable::CStringTable(const CPath& path) : fileName_(path.GetText()) {
    CTextFile file(path, IFile::READ);
    if (!file.IsOpen()) {
        return;
    }
    for (;;) {
        const std::string line = file.ReadLine();
        if (line.empty()) {
            break;
        }
        ParseLine(line);
    }
}

void CStringTable::ParseLine(const std::string& line) {
    const size_t keyEnd = line.find_first_of(" \t");
    // A line that starts with a blank, or has none, gives no entry, so no empty key is stored.
    if (keyEnd == std::string::npos || keyEnd == 0) {
        return;
    }
    const size_t textStart = line.find_first_not_of(" \t", keyEnd);
    if (textStart == std::string::npos) {
        return;
    }
    // From "checking_files \tChecking\r\n", keyEnd is 14 and textStart 16, which leaves "Checking"
    // once the line end is off.
    std::string text = line.substr(textStart);
    // Line ends come off whole: the file may come from a system that ends lines in CR LF.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    // A key that comes twice keeps its last text.
    entries_[line.substr(0, keyEnd)] = text;
    loaded_ = true;
}

// The result may be fallback itself, so a temporary passed for it must not be kept by reference.
const std::string& CStringTable::Lookup(const std::string& key, const std::string& fallback) const {
    const auto found = entries_.find(key);
    return found != entries_.end() ? found->second : fallback;
}

std::string GetStatusKey(const std::string& statusWord) {
    if (statusWord == "retrieving_manifest" || statusWord == "updating_updater" ||
        statusWord == "running vcredist" || statusWord == "update_complete") {
        return "checking_files";
    }
    if (statusWord == "downloading_files" || statusWord == "decrypting_files") {
        return "installing_files";
    }
    if (statusWord == "unknown") {
        return std::string();
    }
    return statusWord;
}

std::string GetStatusText(const std::string& statusWord) {
    const std::string key = GetStatusKey(statusWord);
    const CUpdater* updater = CUpdater::GetInstance();
    if (updater == nullptr) {
        return key;
    }
    return updater->GetStringTable().Lookup(key, key);
}
