#pragma once

#include <map>
#include <string>

class CPath;

// The launcher's display texts by key, read from a string-table file: one entry per
// line, the key up to the first blank or tab, then the text after the run of blanks and
// tabs.
class CStringTable {
public:
    CStringTable() = default;
    // Reads the file at the framework path; a file that does not open gives an empty table
    // that is not loaded.
    explicit CStringTable(const CPath& path);

    // The key's text, or fallback when the key has none.
    const std::string& Lookup(const std::string& key, const std::string& fallback) const;
    // True once at least one entry was read.
    bool IsLoaded() const { return loaded_; }
    size_t GetCount() const { return entries_.size(); }
    const std::string& GetFileName() const { return fileName_; }

    // Takes one line (with or without its line end) into the table.
    void ParseLine(const std::string& line);

private:
    std::string fileName_;
    std::map<std::string, std::string> entries_;
    bool loaded_ = false;
};

// The string-table key a status word of the update is shown with: "checking_files" for
// the manifest, self-update, runtime-installer and finishing words, "installing_files"
// for downloading and decrypting, nothing for "unknown", the word itself otherwise.
std::string GetStatusKey(const std::string& statusWord);
// The display text of a status word through the updater's string table (the key itself
// when the table has no entry).
std::string GetStatusText(const std::string& statusWord);
