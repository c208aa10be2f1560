// The analytics library's registry store: key paths and value names as callers give them
// and value files as found on disk. The first byte picks the road:
//   0 the input is a key path, a NUL, a value name, a NUL and the value's bytes: a key
//     path is refused or names a folder below the root (no part "." or "..", none
//     empty, none a value file); a value written under an accepted path and name reads
//     back the same, also under the path in other case and with '/' for '\';
//   1 the input is a value file: it reads only with a known tag line and at most 64 KiB
//     after it, and a value read and written back gives the same file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "datareport/identity/c_registrystore.h"
#include "fuzz_target.h"

namespace {

using datareport::CRegistryStore;

std::string g_root;

std::string Swapped(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

void CheckPaths(const std::string& input) {
    const size_t first = input.find('\0');
    const std::string keyPath = input.substr(0, first);
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
    const std::string name = first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string bytes = second == std::string::npos ? std::string() : input.substr(second + 1);

    const CRegistryStore store(g_root);
    const std::string folder = store.KeyFolder(keyPath);
    if (!folder.empty()) {
        FUZZ_CHECK(folder.compare(0, g_root.size() + 1, g_root + "/") == 0, "a key folder outside the root: " + folder);
        const std::filesystem::path relative = std::filesystem::path(folder.substr(g_root.size() + 1));
        for (const auto& part : relative) {
            const std::string text = part.string();
            FUZZ_CHECK(!text.empty() && text != "." && text != ".." &&
                           (text.size() < 6 || text.compare(text.size() - 6, 6, ".value") != 0),
                       "a key folder with a part that may not be: " + folder);
        }
        FUZZ_CHECK(relative.lexically_normal() == relative, "a key folder that is not plain: " + folder);
    }
    CRegistryStore::SValue value;
    value.type = static_cast<CRegistryStore::EType>(bytes.size() % 3);
    value.data = bytes;
    const bool written = store.WriteValue(keyPath, name, value);
    FUZZ_CHECK(!written || !folder.empty(), "a value written under a refused key path");
    if (written) {
        CRegistryStore::SValue back;
        FUZZ_CHECK(store.ReadValue(keyPath, name, back) && back.type == value.type && back.data == value.data,
                   "a value did not read back");
        CRegistryStore::SValue other;
        FUZZ_CHECK(store.ReadValue(Swapped(keyPath), Swapped(name), other) && other.data == value.data,
                   "a value did not read back under the path in other case");
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

void CheckValueFile(const std::string& file) {
    const CRegistryStore store(g_root);
    std::filesystem::create_directories(g_root + "/software/key");
    const std::string path = g_root + "/software/key/name.value";
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        FUZZ_CHECK(out != nullptr, "cannot write " + path);
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    CRegistryStore::SValue value;
    const bool read = store.ReadValue("Software\\Key", "Name", value);
    const size_t newline = file.find('\n');
    const std::string tag = file.substr(0, newline);
    const bool expected = newline != std::string::npos && file.size() - newline - 1 <= 64 * 1024 &&
                          (tag == "REG_SZ" || tag == "REG_DWORD" || tag == "REG_BINARY");
    FUZZ_CHECK(read == expected, std::string("a value file ") + (read ? "read" : "refused") + " wrongly");
    if (read) {
        FUZZ_CHECK(store.WriteValue("software/key", "name", value), "a value read could not be written");
        FUZZ_CHECK(FuzzReadFile(path) == file, "a value written back gives another file");
    }
}

}  // namespace

void FuzzSetUp() { g_root = FuzzScratchFolder() + "/config"; }

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        CheckPaths(input);
    } else {
        CheckValueFile(input);
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    using namespace std::string_literals;
    seeds.Add("path", "\x00Software\\ferrow\\datareportsdk\x00" "HardwareId\x00" "0123456789abcdef"s);
    seeds.Add("path_default", "\x00Software/Key\x00\x00value"s);
    seeds.Add("path_dots", "\x00Software\\..\\x\x00name"s);
    seeds.Add("path_value", "\x00Software\\a.value\\b\x00name\x00x"s);
    seeds.Add("path_empty_part", "\x00Software\\\\b\x00name"s);
    seeds.Add("file_string", "\x01REG_SZ\nsome text\0"s);
    seeds.Add("file_dword", "\x01REG_DWORD\n\x01\x00\x00\x00"s);
    seeds.Add("file_binary", "\x01REG_BINARY\n\xff\x00\n\r"s);
    seeds.Add("file_unknown", "\x01REG_MULTI_SZ\nx"s);
    seeds.Add("file_no_line", "\x01REG_SZ"s);
}
