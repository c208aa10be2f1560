#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One argument or result of a console command: empty, a text, or a list of values.
class CConsoleValue {
public:
    static constexpr int32_t kTypeEmpty = 0;  // nothing appended yet
    static constexpr int32_t kTypeText = 1;
    static constexpr int32_t kTypeList = 3;

    CConsoleValue() = default;
    explicit CConsoleValue(const std::string& text) { SetText(text); }

    // The bytes as text; a list answers the text it had before it became one.
    std::string ToString() const { return std::string(bytes.begin(), bytes.end()); }
    std::u16string ToWString() const;

    void SetText(const std::string& text);
    void SetWideText(const std::u16string& text);

    // Empty values become texts, texts grow, lists get a new text item at the end.
    void AppendText(const std::string& text);
    void AppendChar(char byte);
    // Joins a substituted or bracketed value into this word (see the .cpp for the rules).
    void AppendValue(const CConsoleValue& value);

    // The bytes the value holds: its text and, for a list, those of its items.
    uint64_t GetSize() const;

    bool IsEmpty() const { return type == kTypeEmpty; }
    bool IsList() const { return type == kTypeList; }

    std::vector<char> bytes;  // not zero-terminated
    int32_t type = kTypeEmpty;
    std::vector<CConsoleValue> items;  // members of a list value
};
