/*
 * Decides by text alone, without asking the file system, whether an entry's names stay below the
 * folder they are joined to.
 */
#include "foundation/documents/c_manifestentry.h"

bool CManifestEntry::IsSafeRelativePath(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    const char first = text[0];
    if (first == '/' || first == '~' || first == '#' || first == '@' || first == ':') {
        return false;
    }
    if (text.find('\\') != std::string::npos || text.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('/', start);
        const size_t length = (end == std::string::npos ? text.size() : end) - start;
        // Only a whole segment counts: "a/../b" fails at its second segment, while "a..b" passes.
        // A trailing slash leaves an empty last segment, which passes.
        if (text.compare(start, length, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool CManifestEntry::HasSafePaths() const {
    // Mod and archive may be absent, but an empty path fails.
    return IsSafeRelativePath(path) && (mod.empty() || IsSafeRelativePath(mod)) &&
           (archive.empty() || IsSafeRelativePath(archive));
}
