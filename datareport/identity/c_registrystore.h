#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace datareport {

// The per-user registry of the library: a file store under the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config). A key path such as
// "Software\ferrow\datareportsdk" is a chain of folders (case-folded, '\' or '/' between
// the parts); each value is one file "<name>.value" in its key's folder that holds a type
// tag line ("REG_SZ", "REG_DWORD", "REG_BINARY") and then the value's bytes. Folders are
// made 0700 and files 0600, and a value is replaced whole through a temporary file.
class CRegistryStore {
public:
    enum class EType { String, Dword, Binary };

    struct SValue {
        EType type = EType::String;
        std::string data;  // for a string: its bytes and the terminating NUL
    };

    // root empty: the default root (DefaultRoot).
    explicit CRegistryStore(std::string root = std::string());

    // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty when
    // neither is known.
    static std::string DefaultRoot();

    const std::string& Root() const { return root_; }

    // False when the key path or name is not acceptable, the value is absent, its file
    // cannot be read, is larger than 64 KiB or has an unknown tag.
    bool ReadValue(const std::string& keyPath, const std::string& name, SValue& out) const;
    // Makes the key's folders as needed. False when the key path or name is not
    // acceptable or the value could not be written in full.
    bool WriteValue(const std::string& keyPath, const std::string& name, const SValue& value) const;

    // A string value: its text up to the first NUL; false unless the value is a string.
    bool ReadString(const std::string& keyPath, const std::string& name, std::string& out) const;
    // Writes text as a string value (with its terminating NUL).
    bool WriteString(const std::string& keyPath, const std::string& name, const std::string& text) const;

    // The folder of a key, or empty when the key path is not acceptable: empty parts, "."
    // or "..", NUL, or a part ending in ".value".
    std::string KeyFolder(const std::string& keyPath) const;

private:
    std::string ValueFile(const std::string& keyPath, const std::string& name) const;

    std::string root_;
};

}  // namespace datareport
