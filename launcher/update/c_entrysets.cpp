/*
 * Empties the sets together, since obsolete points into madeEntries, and keeps obsolete entries as
 * owned copies.
 */
#include "launcher/update/c_entrysets.h"

void CEntrySets::Clear() {
    missing.clear();
    changed.clear();
    unchanged.clear();
    obsolete.clear();
    refused.clear();
    madeEntries.clear();
}

void CEntrySets::AddObsolete(const CManifestEntry& entry) {
    obsolete.push_back(&madeEntries.emplace_back(entry));
}
