#pragma once

#include <deque>
#include <vector>

#include "foundation/documents/c_manifestentry.h"

// The sorting of one manifest against the installed game that the installation plan
// works from: entries to fetch because they are missing or changed, entries to keep,
// archived files the manifest no longer lists, and entries refused for their paths.
class CEntrySets {
public:
    CEntrySets() = default;
    CEntrySets(const CEntrySets&) = delete;
    CEntrySets& operator=(const CEntrySets&) = delete;

    // Pointers into the manifest being installed.
    std::vector<const CManifestEntry*> missing;
    std::vector<const CManifestEntry*> changed;
    std::vector<const CManifestEntry*> unchanged;
    // Pointers into madeEntries: what the archives hold beyond the manifest.
    std::vector<const CManifestEntry*> obsolete;
    // Entries whose path, mod or archive would leave the game folder: nothing was
    // touched for them, and nothing may be installed for them.
    std::vector<const CManifestEntry*> refused;

    // Owns the obsolete entries; a deque so their addresses stay put as it grows.
    std::deque<CManifestEntry> madeEntries;

    // Empties every set and drops the obsolete entries.
    void Clear();
    // Adds a copy of entry to the obsolete set.
    void AddObsolete(const CManifestEntry& entry);
};
