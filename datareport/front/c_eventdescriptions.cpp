/*
 * Turns slash-separated event paths into readable text through one shared table. Set takes the
 * lock exclusively, while Find, Describe and Count share it, so look-ups can overlap each other
 * but not a registration. The map's ordering supplies the case-blind matching, so no caller folds
 * an id first.
 */
#include "datareport/front/c_eventdescriptions.h"

#include <mutex>

namespace datareport {

namespace {

// Works on unsigned values, so bytes from 0x80 up pass through unchanged and sort after ASCII,
// whatever the locale.
unsigned char FoldAscii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

}  // namespace

bool CEventDescriptions::SCaseBlindLess::operator()(const std::string& left, const std::string& right) const {
    const size_t common = left.size() < right.size() ? left.size() : right.size();
    for (size_t i = 0; i < common; ++i) {
        const unsigned char a = FoldAscii(left[i]);
        const unsigned char b = FoldAscii(right[i]);
        if (a != b) {
            return a < b;
        }
    }
    // A shorter id sorts before a longer one it begins. With equal lengths this is false both
    // ways, which makes "Ab" and "aB" one key.
    return left.size() < right.size();
}

CEventDescriptions& CEventDescriptions::Instance() {
    static CEventDescriptions* table = new CEventDescriptions();
    return *table;
}

void CEventDescriptions::Set(const std::string& eid, const std::string& description) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    descriptions_[eid] = description;
}

bool CEventDescriptions::Find(const std::string& eid, std::string& description) const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    const auto found = descriptions_.find(eid);
    if (found == descriptions_.end()) {
        return false;
    }
    description = found->second;
    return true;
}

std::string CEventDescriptions::Describe(const std::string& path) const {
    // Held for the whole walk, so one path sees one state of the table. Calling Find inside would
    // lock again on the same thread, which std::shared_mutex forbids.
    std::shared_lock<std::shared_mutex> lock(lock_);
    std::string result;
    size_t start = 0;
    while (start < path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty pieces add nothing but their slashes stay: with "a" described as "Open", "/a//b"
        // gives "/Open//b".
        if (end > start) {
            const std::string piece = path.substr(start, end - start);
            const auto found = descriptions_.find(piece);
            result += found != descriptions_.end() ? found->second : piece;
        }
        if (slash == std::string::npos) {
            break;
        }
        result.push_back('/');
        start = slash + 1;
    }
    return result;
}

size_t CEventDescriptions::Count() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return descriptions_.size();
}

}  // namespace datareport
