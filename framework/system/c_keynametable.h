#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

// The names of the framework key codes 0 to 130 (keys, mouse buttons and wheel steps)
// and the way back from a name to its code.
class CKeyNameTable {
public:
    static constexpr int32_t kKeyCount = 131;
    // The name of every code outside 0 to 130.
    static constexpr const char* kInvalidName = "invalid";

    // The program's one table, built in static storage on the first call and never
    // destroyed.
    static CKeyNameTable& Instance();

    CKeyNameTable();
    CKeyNameTable(const CKeyNameTable&) = delete;
    CKeyNameTable& operator=(const CKeyNameTable&) = delete;

    // The key's name; "invalid" for a code outside 0 to 130. Code 15 has the empty name.
    const std::string& GetName(int32_t code) const;

    // The code of a name exactly as GetName gives it (the empty name is 15); -1 for any
    // other text, "invalid" included.
    int32_t GetCode(const std::string& name) const;

private:
    // Entry 0 is "invalid"; entry code + 1 names code.
    std::array<std::string, kKeyCount + 1> names_;
    std::map<std::string, int32_t> codes_;
};
