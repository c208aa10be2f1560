#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The one separator of both path namespaces: framework paths and the system's
// own paths both use '/', so every "cut at the last separator" rule uses this.
inline constexpr char kPathSeparator = '/';

// A file name with the namespace it belongs to; every construction normalises
// the text, so two spellings of one place compare equal as texts.
//
// A framework path (kind 0) is rooted in the installation: '/' is the root
// folder, '~' the user folder, and a relative text is taken from the file
// manager's current directory. A system path (kind 1) is the operating
// system's form: a leading '/' is absolute, anything else is taken from the
// root folder and the current directory.
class CPath {
public:
    static constexpr int32_t kFramework = 0;
    static constexpr int32_t kSystem = 1;

    // An empty framework path.
    CPath() = default;
    // Takes the text (a null text counts as empty) and normalises it with expansion.
    explicit CPath(const char* text, int32_t kind = kFramework);
    explicit CPath(const std::string& text, int32_t kind = kFramework);
    // Plain copy, without normalisation.
    CPath(const CPath& other) = default;
    CPath& operator=(const CPath& other) = default;
    CPath(CPath&& other) noexcept = default;
    CPath& operator=(CPath&& other) noexcept = default;
    // Conversion to the given kind, always followed by normalisation without
    // expansion (also when the kinds already agree).
    CPath(const CPath& other, int32_t kind);

    // Rewrites the text in place; with expand, relative texts and the
    // one-character roots are resolved through the current directory and,
    // for system paths, the root and user folders.
    void Normalise(bool expand);

    int32_t GetKind() const { return kind_; }
    const std::string& GetText() const { return text_; }
    bool IsEmpty() const { return text_.empty(); }

    // The text as a system path (converted when this is a framework path).
    std::string GetSystemPathString() const;
    // The text as a framework path (converted when this is a system path).
    std::string GetFrameworkPathString() const;

    // The text up to and including the last separator; without one, a lone
    // leading '~', '#' or ':' root; else an empty framework path.
    CPath GetDirectory() const;

    bool operator==(const CPath& other) const = default;

private:
    friend CPath operator+(const CPath& path, char c);
    friend CPath operator+(const CPath& path, const char* text);
    friend CPath operator+(const CPath& path, const std::string& text);

    int32_t kind_ = kFramework;
    std::string text_;
};

// The path's text with the character or text appended, same kind, normalised
// without expansion. No separator is inserted.
CPath operator+(const CPath& path, char c);
CPath operator+(const CPath& path, const char* text);
CPath operator+(const CPath& path, const std::string& text);

// The first position at or after start whose character is not '/', or
// std::string::npos when there is none.
size_t FindFirstNonSlash(const std::string& text, size_t start);

// The two folders that the framework namespace is rooted in, as absolute
// system texts ending with '/'. They belong to the system layer, which sets
// them at start-up and whenever the root directory changes; until then both
// are empty, and a path that needs an empty folder has no system form (its
// system text is empty, which every file operation refuses) rather than one
// at the top of the file system. A non-empty folder without a final '/' gets one.
void SetPathRoots(const std::string& rootFolder, const std::string& userFolder);
void SetPathRootFolder(const std::string& rootFolder);
void SetPathUserFolder(const std::string& userFolder);
const std::string& GetPathRootFolder();
const std::string& GetPathUserFolder();
