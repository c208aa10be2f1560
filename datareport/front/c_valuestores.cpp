/*
 * Keeps numbers, byte strings and UTF-16 strings in separate maps under one mutex, so a name can
 * hold a value in each at once. Setting a name again replaces its value in that map alone.
 */
#include "datareport/front/c_valuestores.h"

namespace datareport {

namespace {

// The caller must hold lock_. Returning by value finishes the copy before that lock is released.
template <class Map>
typename Map::mapped_type FindOrEmpty(const Map& map, const std::string& name) {
    const auto found = map.find(name);
    return found != map.end() ? found->second : typename Map::mapped_type();
}

}  // namespace

CValueStores& CValueStores::Instance() {
    static CValueStores* stores = new CValueStores();
    return *stores;
}

void CValueStores::SetDword(const std::string& name, uint32_t value) {
    std::lock_guard<std::mutex> lock(lock_);
    dwords_[name] = value;
}

// Leaves out untouched when the name is absent, so a stored 0 differs from no value.
bool CValueStores::GetDword(const std::string& name, uint32_t& out) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto found = dwords_.find(name);
    if (found == dwords_.end()) {
        return false;
    }
    out = found->second;
    return true;
}

void CValueStores::SetText(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(lock_);
    texts_[name] = value;
}

// An unset name and one set to empty text both give an empty string.
std::string CValueStores::GetText(const std::string& name) const {
    std::lock_guard<std::mutex> lock(lock_);
    return FindOrEmpty(texts_, name);
}

void CValueStores::SetWideText(const std::string& name, const std::u16string& value) {
    std::lock_guard<std::mutex> lock(lock_);
    wideTexts_[name] = value;
}

std::u16string CValueStores::GetWideText(const std::string& name) const {
    std::lock_guard<std::mutex> lock(lock_);
    return FindOrEmpty(wideTexts_, name);
}

}  // namespace datareport
