// The crash client's readers of a mapping list (as /proc/<pid>/maps gives it): the
// mapping reader, line by line through its fixed buffer, and the module map built on it.
// The list is the input after its first byte, repeated as that byte says so that lines
// cross the reader's buffer. Checked against a plain reading of the same text: every line
// of at most the buffer's length that reads as "start-end perms offset device inode
// [path]" gives that mapping, in order, and no other; the modules are the file mappings
// grouped by path as the loader lays them out, and each finds the addresses inside it;
// FindMappingOf finds the first mapping that holds an address.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "platform/c_mappingreader_posix.h"
#include "platform/c_modulemap_posix.h"

namespace {

// The reader's buffer holds a line of at most this many bytes with its line end.
constexpr size_t kLongestLine = 8191;

struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool readable = false;
    std::string path;
    bool operator==(const Mapping&) const = default;
};

bool ReadHex(const std::string& text, size_t& at, uintptr_t& value) {
    const size_t first = at;
    value = 0;
    while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) {
        value = (value << 4) | static_cast<uintptr_t>(std::stoi(text.substr(at, 1), nullptr, 16));
        ++at;
    }
    return at > first;
}

std::vector<Mapping> PlainReading(const std::string& list) {
    std::vector<Mapping> mappings;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        const bool ended = end != std::string::npos;
        if (!ended) {
            end = list.size();
        }
        std::string line = list.substr(start, end - start);
        start = end + 1;
        if (line.size() > kLongestLine) {
            continue;
        }
        line = line.substr(0, line.find('\0'));  // the reader sees a C text
        size_t at = 0;
        Mapping mapping;
        if (!ReadHex(line, at, mapping.start) || at >= line.size() || line[at++] != '-' ||
            !ReadHex(line, at, mapping.end) || at >= line.size() || line[at++] != ' ' || line.size() - at < 4 ||
            mapping.end < mapping.start) {
            continue;
        }
        mapping.readable = line[at] == 'r';
        for (int field = 0; field < 4; ++field) {
            while (at < line.size() && line[at] != ' ') ++at;
            while (at < line.size() && line[at] == ' ') ++at;
        }
        mapping.path = line.substr(at);
        mappings.push_back(mapping);
    }
    return mappings;
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const size_t repeats = 1 + data[0] % 64;
    std::string list;
    for (size_t i = 0; i < repeats; ++i) {
        list.append(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const std::string path = FuzzWriteScratchFile("maps", reinterpret_cast<const uint8_t*>(list.data()), list.size());
    const std::vector<Mapping> expected = PlainReading(list);

    std::vector<Mapping> read;
    {
        CMappingReader reader(path.c_str());
        FUZZ_CHECK(reader.IsOpen(), "the list did not open");
        CMappingReader::SMapping mapping;
        while (reader.Next(mapping) && read.size() <= expected.size()) {
            read.push_back(Mapping{mapping.start, mapping.end, mapping.readable, mapping.path});
        }
    }
    FUZZ_CHECK(read == expected, "read " + std::to_string(read.size()) + " mappings, expected " +
                                     std::to_string(expected.size()));

    // The modules, built the same way from the plain reading.
    std::vector<Mapping> modules;
    for (const Mapping& mapping : expected) {
        if (mapping.path.empty() || mapping.path[0] != '/') {
            continue;
        }
        if (!modules.empty() && modules.back().path == mapping.path && mapping.start >= modules.back().start) {
            modules.back().end = std::max(modules.back().end, mapping.end);
            continue;
        }
        if (modules.size() < CModuleMap::kMaxModules) {
            modules.push_back(mapping);
        }
    }
    static CModuleMap map;  // large: kept out of the stack
    FUZZ_CHECK(map.Load(path.c_str()), "the module map did not load");
    FUZZ_CHECK(map.GetCount() == modules.size(), "modules: " + std::to_string(map.GetCount()) + ", expected " +
                                                     std::to_string(modules.size()));
    size_t pathsUsed = 1;  // the storage begins with the empty text
    for (size_t i = 0; i < modules.size(); ++i) {
        const CModuleMap::SModule& module = map.GetModule(i);
        FUZZ_CHECK(module.start == modules[i].start && module.end == modules[i].end, "a module's span differs");
        std::string expectedPath;
        if (modules[i].path.size() + 1 <= CModuleMap::kPathStorage - pathsUsed) {
            expectedPath = modules[i].path;
            pathsUsed += modules[i].path.size() + 1;
        }
        FUZZ_CHECK(map.GetPath(module) == expectedPath, std::string("a module's path differs: ") + map.GetPath(module));
        if (module.end - module.start >= 2) {
            const CModuleMap::SModule* found = map.Find(module.start + 1);
            FUZZ_CHECK(found != nullptr && found->start < module.start + 1 && module.start + 1 < found->end,
                       "an address inside a module finds none that holds it");
        }
    }
    FUZZ_CHECK(map.Find(0) == nullptr, "address 0 is in a module");

    // FindMappingOf: the first mapping that holds the address, from the start.
    if (!expected.empty()) {
        const uintptr_t address = expected.back().start;
        const Mapping* first = nullptr;
        for (const Mapping& mapping : expected) {
            if (address >= mapping.start && address < mapping.end) {
                first = &mapping;
                break;
            }
        }
        CMappingReader reader(path.c_str());
        CMappingReader::SMapping found;
        const bool hit = reader.FindMappingOf(address, found);
        FUZZ_CHECK(hit == (first != nullptr), "FindMappingOf disagrees on whether a mapping holds the address");
        if (hit) {
            FUZZ_CHECK(found.start == first->start && found.end == first->end && first->path == found.path,
                       "FindMappingOf found another mapping");
        }
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const std::string list =
        "55d0c0a00000-55d0c0a02000 r--p 00000000 08:01 1312                       /usr/bin/updater\n"
        "55d0c0a02000-55d0c0a10000 r-xp 00002000 08:01 1312                       /usr/bin/updater\n"
        "55d0c0a10000-55d0c0a11000 rw-p 00000000 00:00 0 \n"
        "7f1e2c000000-7f1e2c021000 rw-p 00000000 00:00 0\n"
        "7f1e30000000-7f1e30028000 r--p 00000000 08:01 2048                       /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "7f1e30028000-7f1e301bd000 r-xp 00028000 08:01 2048                       /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "7ffd8c3a0000-7ffd8c3c1000 rw-p 00000000 00:00 0                          [stack]\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]";
    seeds.Add("self", std::string("\x00", 1) + list);
    seeds.Add("repeated", "\x3f" + list + "\n");
    seeds.Add("deleted", std::string("\x00", 1) + "1000-2000 r-xp 00000000 08:01 7 /tmp/a file (deleted)\n"
                                                  "3000-2000 r-xp 0 0 0 /tmp/backwards\nzz-10 r 0\n");
    seeds.Add("long_line", "\x01" "1000-2000 r-xp 0 0 0 /" + std::string(9000, 'p') + "\n4000-5000 r-xp 0 0 0 /x\n");
}
