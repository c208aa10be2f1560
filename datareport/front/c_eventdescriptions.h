#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace datareport {

// The process's table of event-path piece descriptions: callers register a description
// for each word they use in event paths, and every event built without a description of
// its own carries the descriptions of its pieces. Ids are compared without regard to
// ASCII letter case; an id registered again in other letters keeps its first spelling and
// takes the new description. Made empty when the library is loaded, never cleared.
class CEventDescriptions {
public:
    // Never destroyed: events may be built while the process exits.
    static CEventDescriptions& Instance();

    CEventDescriptions() = default;
    CEventDescriptions(const CEventDescriptions&) = delete;
    CEventDescriptions& operator=(const CEventDescriptions&) = delete;

    // Sets the description (UTF-8) of an id.
    void Set(const std::string& eid, const std::string& description);
    // The description of one id; false when none is registered.
    bool Find(const std::string& eid, std::string& description) const;
    // The description text of an event path: each non-empty piece replaced by its
    // description when it has one, the "/" separators kept. A path without a registered
    // piece comes back unchanged.
    std::string Describe(const std::string& path) const;

    size_t Count() const;

private:
    // Orders ids as the C library's case-blind comparison does: ASCII letters folded to
    // lower case, then bytes.
    struct SCaseBlindLess {
        bool operator()(const std::string& left, const std::string& right) const;
    };

    // Registration and look-ups may come from different threads.
    mutable std::shared_mutex lock_;
    std::map<std::string, std::string, SCaseBlindLess> descriptions_;
};

}  // namespace datareport
