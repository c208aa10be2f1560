/*
 * Keeps registry-style values as one file each in folders below root_. ReadValue and WriteValue
 * take their path from ValueFile, which builds on KeyFolder; an empty path means the key or name
 * was refused, and no file is touched. ReadString and WriteString sit on top of them and handle
 * the terminating NUL. No value is cached, so a read goes to the file.
 */
#include "datareport/identity/c_registrystore.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datareport/files/file_reading.h"
#include "datareport/files/file_writing.h"

namespace datareport {

namespace {

constexpr size_t kMaxValueSize = 64 * 1024;
// KeyFolder refuses parts with this ending, so a key's folder cannot collide with a value's file.
constexpr const char* kValueSuffix = ".value";

// Folds only the ASCII letters, whatever the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string FoldCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const char* TagOf(CRegistryStore::EType type) {
    switch (type) {
        case CRegistryStore::EType::String: return "REG_SZ";
        case CRegistryStore::EType::Dword: return "REG_DWORD";
        case CRegistryStore::EType::Binary: return "REG_BINARY";
    }
    return "REG_BINARY";
}

bool TypeOf(const std::string& tag, CRegistryStore::EType& type) {
    if (tag == "REG_SZ") {
        type = CRegistryStore::EType::String;
    } else if (tag == "REG_DWORD") {
        type = CRegistryStore::EType::Dword;
    } else if (tag == "REG_BINARY") {
        type = CRegistryStore::EType::Binary;
    } else {
        return false;
    }
    return true;
}

}  // namespace

CRegistryStore::CRegistryStore(std::string root) : root_(root.empty() ? DefaultRoot() : std::move(root)) {
    // Callers join with '/', so "/home/u/.config//" is cut to "/home/u/.config". A lone "/" is
    // kept, since an empty root means that none is known.
    while (root_.size() > 1 && root_.back() == '/') {
        root_.pop_back();
    }
}

std::string CRegistryStore::DefaultRoot() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative path is passed over because its meaning would change with the working directory.
    if (config != nullptr && config[0] == '/') {
        return config;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config";
    }
    return std::string();
}

std::string CRegistryStore::KeyFolder(const std::string& keyPath) const {
    // With an empty root the folders would start at "/", so every key is refused. A NUL would cut
    // the path short in the system calls.
    if (root_.empty() || keyPath.empty() || keyPath.find('\0') != std::string::npos) {
        return std::string();
    }
    std::string folder = root_;
    size_t start = 0;
    for (;;) {
        const size_t end = keyPath.find_first_of("\\/", start);
        const std::string part = FoldCase(keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // An empty part comes from a leading, doubled or trailing separator. Refusing ".." keeps
        // the key from climbing out of root_.
        if (part.empty() || part == "." || part == ".." || EndsWith(part, kValueSuffix)) {
            return std::string();
        }
        // With the root "/r", the key "Software\ferrow" grows to "/r/software" and then
        // "/r/software/ferrow".
        folder += '/';
        folder += part;
        if (end == std::string::npos) {
            return folder;
        }
        start = end + 1;
    }
}

std::string CRegistryStore::ValueFile(const std::string& keyPath, const std::string& name) const {
    const std::string folder = KeyFolder(keyPath);
    // The length 3 is given because the set itself contains a NUL, which would otherwise end it
    // after two characters.
    if (folder.empty() || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." ||
        name == "..") {
        return std::string();
    }
    // The unnamed (default) value of a key is the file ".value".
    return folder + "/" + FoldCase(name) + kValueSuffix;
}

bool CRegistryStore::ReadValue(const std::string& keyPath, const std::string& name, SValue& out) const {
    const std::string path = ValueFile(keyPath, name);
    std::string content;
    // The extra 32 bytes leave room for the tag line, of which the longest, "REG_BINARY" and its
    // newline, takes 11; the data alone is measured below.
    if (path.empty() || !ReadSmallFile(path, content, kMaxValueSize + 32)) {
        return false;
    }
    // Only the first newline separates tag and data, so binary data may contain newlines of its
    // own.
    const size_t newline = content.find('\n');
    if (newline == std::string::npos || content.size() - newline - 1 > kMaxValueSize) {
        return false;
    }
    SValue value;
    if (!TypeOf(content.substr(0, newline), value.type)) {
        return false;
    }
    value.data = content.substr(newline + 1);
    // out changes only on success, so a caller's earlier value survives a failed read.
    out = std::move(value);
    return true;
}

bool CRegistryStore::WriteValue(const std::string& keyPath, const std::string& name, const SValue& value) const {
    const std::string path = ValueFile(keyPath, name);
    if (path.empty() || value.data.size() > kMaxValueSize) {
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!EnsureDirectory(folder)) {
        return false;
    }
    return ReplaceFileContents(path, std::string(TagOf(value.type)) + "\n" + value.data);
}

bool CRegistryStore::ReadString(const std::string& keyPath, const std::string& name, std::string& out) const {
    SValue value;
    if (!ReadValue(keyPath, name, value) || value.type != EType::String) {
        return false;
    }
    out = value.data.substr(0, value.data.find('\0'));
    return true;
}

bool CRegistryStore::WriteString(const std::string& keyPath, const std::string& name, const std::string& text) const {
    SValue value;
    value.type = EType::String;
    // Text after a NUL is dropped and one NUL added: "ab" is stored as three bytes. That NUL
    // counts towards kMaxValueSize.
    value.data = text.substr(0, text.find('\0'));
    value.data.push_back('\0');
    return WriteValue(keyPath, name, value);
}

}  // namespace datareport
