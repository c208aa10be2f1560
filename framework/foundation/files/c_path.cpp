#include "foundation/files/c_path.h"

#include <algorithm>

#include "foundation/files/c_filemanager.h"

namespace {

std::string& RootFolderStorage() {
    static std::string folder;
    return folder;
}

std::string& UserFolderStorage() {
    static std::string folder;
    return folder;
}

std::string PathWithFinalSeparator(const std::string& folder) {
    if (folder.empty() || folder.back() == kPathSeparator) {
        return folder;
    }
    return folder + kPathSeparator;
}

// Texts starting with these are names of another kind (console and script
// tokens) and pass through untouched.
bool IsVerbatimMark(char c) { return c == '$' || c == '!' || c == '*'; }

// One-character roots that normalisation keeps at the front.
bool IsNamedRoot(char c) { return c == '~' || c == '#' || c == '@' || c == ':'; }

void BackslashesToSeparators(std::string& text) { std::replace(text.begin(), text.end(), '\\', kPathSeparator); }

// The current directory as a system text. It is a framework text, usually
// under the root folder; while a document from the user folder loads it
// starts with '~' and then lies under the user folder instead. Empty while
// that folder is not known.
std::string CurrentDirectoryAsSystemText() {
    const std::string& current = CFileManager::CurrentDirectoryText();
    const bool underUser = !current.empty() && current[0] == '~';
    const std::string& folder = underUser ? GetPathUserFolder() : GetPathRootFolder();
    if (folder.empty()) {
        return std::string();
    }
    return underUser ? folder + current.substr(1) : folder + current;
}

// Prefixes rest with folder; a folder that is not known yet gives no path at
// all rather than one at the top of the file system.
std::string UnderFolder(const std::string& folder, const std::string& rest) {
    return folder.empty() ? std::string() : folder + rest;
}

void CollapseSeparatorRuns(std::string& text) {
    const std::string pair(2, kPathSeparator);
    size_t c = 0;
    while ((c = text.find(pair, c)) != std::string::npos) {
        const size_t d = FindFirstNonSlash(text, c);
        if (d == std::string::npos) {
            text.erase(c + 1);
            break;
        }
        text.erase(c + 1, d - (c + 1));
    }
}

void FoldDotSegments(std::string& text) {
    while (text.compare(0, 2, "./") == 0) {
        text.erase(0, 2);
    }
    for (size_t p; (p = text.find("/./")) != std::string::npos;) {
        text.erase(p, 2);
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
        text.erase(text.size() - 2);
    }
    while (text.compare(0, 3, "../") == 0) {
        text.erase(0, 3);
    }
    // Each "/../" takes the segment before it along; one that would climb
    // above the front of the text is simply dropped, so a path never names a
    // place above its root.
    for (size_t e; (e = text.find("/../")) != std::string::npos;) {
        if (e == 0) {
            text.erase(0, 3);
            continue;
        }
        size_t s = text.rfind(kPathSeparator, e - 1);
        if (s == std::string::npos) {
            s = 0;
        }
        text.erase(s, e - s + 3);
    }
    // A trailing "/.." is only cut off: the segment before it stays.
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/..") == 0) {
        text.erase(text.size() - 3);
    }
}

}  // namespace

size_t FindFirstNonSlash(const std::string& text, size_t start) {
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] != '/') {
            return i;
        }
    }
    return std::string::npos;
}

void SetPathRoots(const std::string& rootFolder, const std::string& userFolder) {
    SetPathRootFolder(rootFolder);
    SetPathUserFolder(userFolder);
}

void SetPathRootFolder(const std::string& rootFolder) { RootFolderStorage() = PathWithFinalSeparator(rootFolder); }

void SetPathUserFolder(const std::string& userFolder) { UserFolderStorage() = PathWithFinalSeparator(userFolder); }

const std::string& GetPathRootFolder() { return RootFolderStorage(); }

const std::string& GetPathUserFolder() { return UserFolderStorage(); }

CPath::CPath(const char* text, int32_t kind) : kind_(kind), text_(text != nullptr ? text : "") { Normalise(true); }

CPath::CPath(const std::string& text, int32_t kind) : kind_(kind), text_(text) { Normalise(true); }

CPath::CPath(const CPath& other, int32_t kind) : kind_(kind) {
    const std::string& source = other.text_;
    if (other.kind_ == kind || source.empty()) {
        text_ = source;
    } else if (kind == kSystem) {
        const std::string& current = CFileManager::CurrentDirectoryText();
        if (source[0] == '~') {
            // "~name" is short for the current directory's "name" under the user folder.
            const bool shortForm = source.size() > 1 && source[1] != kPathSeparator;
            text_ = UnderFolder(GetPathUserFolder(), (shortForm ? current : std::string()) + source.substr(1));
        } else if (source[0] == kPathSeparator) {
            text_ = UnderFolder(GetPathRootFolder(), source);
        } else {
            const std::string base = CurrentDirectoryAsSystemText();
            text_ = base.empty() ? std::string() : base + source;
        }
    } else {
        // The user folder may lie inside the root folder, so it is tried first.
        const std::string& user = GetPathUserFolder();
        const std::string& root = GetPathRootFolder();
        if (!user.empty() && source.compare(0, user.size(), user) == 0) {
            text_ = "~" + source.substr(user.size() - 1);
        } else if (!root.empty() && source.compare(0, root.size(), root) == 0) {
            text_ = source.substr(root.size() - 1);
        } else {
            text_ = source;
        }
    }
    Normalise(false);
}

void CPath::Normalise(bool expand) {
    std::string& t = text_;
    if (t.empty() || (kind_ == kFramework && IsVerbatimMark(t[0]))) {
        return;
    }
    BackslashesToSeparators(t);

    if (expand) {
        const std::string& current = CFileManager::CurrentDirectoryText();
        if (kind_ == kFramework) {
            if (IsNamedRoot(t[0])) {
                if (t.size() > 1 && t[1] != kPathSeparator) {
                    t = t[0] + current + t.substr(1);
                }
            } else if (t[0] != kPathSeparator) {
                t = current + t;
            }
        } else if (t[0] == '~') {
            std::string rest = t.substr(1);
            if (t.size() > 1 && t[1] != kPathSeparator) {
                rest = current + rest;
            }
            t = UnderFolder(GetPathUserFolder(), rest);
        } else if (t[0] != kPathSeparator) {
            const std::string base = CurrentDirectoryAsSystemText();
            t = base.empty() ? std::string() : base + t;
        }
        BackslashesToSeparators(t);
    }

    CollapseSeparatorRuns(t);
    FoldDotSegments(t);
}

std::string CPath::GetSystemPathString() const {
    if (kind_ == kSystem) {
        return text_;
    }
    return CPath(*this, kSystem).text_;
}

std::string CPath::GetFrameworkPathString() const {
    if (kind_ == kFramework) {
        return text_;
    }
    return CPath(*this, kFramework).text_;
}

CPath CPath::GetDirectory() const {
    const size_t p = text_.rfind(kPathSeparator);
    if (p != std::string::npos) {
        return CPath(text_.substr(0, p + 1), kind_);
    }
    if (!text_.empty() && (text_[0] == '~' || text_[0] == '#' || text_[0] == ':')) {
        return CPath(std::string(1, text_[0]), kind_);
    }
    return CPath();
}

CPath operator+(const CPath& path, char c) { return path + std::string(1, c); }

CPath operator+(const CPath& path, const char* text) { return path + std::string(text != nullptr ? text : ""); }

CPath operator+(const CPath& path, const std::string& text) {
    CPath result(path);
    result.text_ += text;
    result.Normalise(false);
    return result;
}
