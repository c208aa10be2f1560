#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace datareport {

// Three named-value stores that every module of the process shares through the library:
// 32-bit numbers, narrow texts and wide texts, each its own map (names compared byte by
// byte). The library itself never reads them; they last as long as the process.
class CValueStores {
public:
    // Never destroyed: another module may still read a value while the process exits.
    static CValueStores& Instance();

    CValueStores() = default;
    CValueStores(const CValueStores&) = delete;
    CValueStores& operator=(const CValueStores&) = delete;

    void SetDword(const std::string& name, uint32_t value);
    // False, with out unchanged, when the name was never set.
    bool GetDword(const std::string& name, uint32_t& out) const;
    void SetText(const std::string& name, const std::string& value);
    // Empty when the name was never set.
    std::string GetText(const std::string& name) const;
    void SetWideText(const std::string& name, const std::u16string& value);
    std::u16string GetWideText(const std::string& name) const;

private:
    // Modules may set and read from different threads.
    mutable std::mutex lock_;
    std::map<std::string, uint32_t> dwords_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, std::u16string> wideTexts_;
};

}  // namespace datareport
