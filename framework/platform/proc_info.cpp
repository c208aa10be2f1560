/*
 * Gathers facts about the process, its user and the machine from /proc, system calls and the
 * environment, and also supplies random bytes and heap settings. ReadTextLines splits a file into
 * lines, from which ReadKilobyteField and ParseUserDirsLine each extract one value for the public
 * functions. Symbolic links are read through ReadExecutableLink, except in the ReadProgramPath
 * form that fills a caller's buffer. Failures show as false, zero, an empty result or a fallback
 * value, so callers must check for these.
 */
#include "platform/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/files/c_filehandle.h"

namespace {

struct SProcDirCloser {
    void operator()(DIR* dir) const {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
};

// The user half of the x86-64 address space with 4-level page tables.
constexpr uint64_t kUserAddressSpace = 0x00007FFFFFFFF000ull;

bool IsAllDigits(std::string_view text) {
    // The loop below would accept an empty string, so it is refused here.
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// "Name:   1234 kB" -> 1234 * 1024; false when the line does not start with the key.
bool ReadKilobyteField(const std::string& line, std::string_view key, uint64_t& value) {
    if (line.compare(0, key.size(), key) != 0) {
        return false;
    }
    size_t pos = key.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    uint64_t number = 0;
    bool any = false;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
        // Tests before multiplying, so number cannot wrap: 1844674407370955161 may still take the
        // digit 5, giving UINT64_MAX, but not 6.
        if (number > (UINT64_MAX - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
        any = true;
        ++pos;
    }
    if (!any) {
        return false;
    }
    // Saturates when the conversion to bytes would overflow. On the false paths value is left
    // untouched, which callers rely on when they try several keys on a line.
    value = number > UINT64_MAX / 1024 ? UINT64_MAX : number * 1024;
    return true;
}

// The value of one user-dirs.dirs assignment: the quoted text with backslash escapes
// taken, "$HOME" at its start replaced. Empty when the line does not assign key or the
// value is not an absolute path.
std::string ParseUserDirsLine(const std::string& line, std::string_view key, const std::string& home) {
    size_t pos = 0;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    if (line.compare(pos, key.size(), key) != 0) {
        return std::string();
    }
    pos += key.size();
    // Requiring '=' right after the key keeps a longer name such as XDG_DOCUMENTS_DIR_OLD from
    // matching XDG_DOCUMENTS_DIR.
    if (pos >= line.size() || line[pos] != '=') {
        return std::string();
    }
    ++pos;
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            // The backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the value. A backslash that ends the line has nothing to escape and is
            // kept.
            if (line[pos] == '\\' && pos + 1 < line.size()) {
                ++pos;
            }
            value += line[pos];
            ++pos;
        }
    } else {
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '#') {
            value += line[pos];
            ++pos;
        }
    }
    // With home "/home/user", the value "$HOME/Docs" becomes "/home/user/Docs". Without a home the
    // assignment is treated as absent.
    if (value.compare(0, 5, "$HOME") == 0) {
        if (home.empty()) {
            return std::string();
        }
        value = home + value.substr(5);
    }
    if (value.empty() || value[0] != '/') {
        return std::string();
    }
    return value;
}

// The lines of a small text file (the kernel's status files report no size, so the file
// is read to its end), at most maxBytes of it. Opened close-on-exec, unlike a stream.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines, size_t maxBytes = 1u << 20) {
    CFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid()) {
        return false;
    }
    std::string text;
    char buffer[4096];
    while (text.size() < maxBytes) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Handles a last line without a line feed. "a\n\nb" yields "a", an empty line and "b",
        // while a final line feed adds no extra entry.
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

std::string WithoutTrailingSlashes(std::string path) {
    // Stops at one character so that the root directory "/" survives.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string ReadExecutableLink(const std::string& linkPath) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(linkPath.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return std::string();
        }
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // buffer may have been cut. Exactly 256 bytes in the first buffer therefore leads to
        // another try with 512.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        if (buffer.size() >= (1u << 16)) {
            return std::string();  // longer than any path the kernel hands out
        }
        buffer.resize(buffer.size() * 2);
    }
}

uint32_t GetCurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

uint32_t GetCurrentThreadId() {
    // In the main thread this equals the process id; other threads have their own.
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

uint32_t GetEffectiveUserId() {
    return static_cast<uint32_t>(::geteuid());
}

std::string ReadProgramPath() {
    return ReadExecutableLink("/proc/self/exe");
}

size_t ReadProgramPath(char* buffer, size_t size) {
    if (size == 0) {
        return 0;
    }
    const ssize_t length = ::readlink("/proc/self/exe", buffer, size);
    // One byte is needed for the terminator, so a buffer of 16 holds a path of at most 15 bytes. A
    // path that may be truncated is refused, not returned in part.
    if (length <= 0 || static_cast<size_t>(length) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return static_cast<size_t>(length);
}

std::set<uint32_t> FindProcessIdsByExecutable(const std::string& path, const std::string& procRoot) {
    std::set<uint32_t> found;
    if (path.empty()) {
        return found;
    }
    std::unique_ptr<DIR, SProcDirCloser> dir(::opendir(procRoot.c_str()));
    if (!dir) {
        return found;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        // Entries of /proc that are not processes have other names. UINT32_MAX has ten digits, so
        // longer names cannot be valid ids, and the check below removes ten-digit values above it.
        if (!IsAllDigits(name) || name.size() > 10) {
            continue;
        }
        const unsigned long id = std::strtoul(entry->d_name, nullptr, 10);
        if (id == 0 || id > UINT32_MAX) {
            continue;
        }
        // The link is unreadable for kernel threads and often for other users' processes; those
        // give an empty target and are skipped. The comparison is plain text, so path must be the
        // resolved form that the kernel reports.
        const std::string target = ReadExecutableLink(procRoot + "/" + std::string(name) + "/exe");
        if (!target.empty() && target == path) {
            found.insert(static_cast<uint32_t>(id));
        }
    }
    return found;
}

bool ReadProcessMemory(SProcessMemory& memory, const std::string& statusPath) {
    std::vector<std::string> lines;
    if (!ReadTextLines(statusPath, lines)) {
        return false;
    }
    for (const std::string& line : lines) {
        // Stops at the first key that matches the line. A field missing from the file keeps the
        // caller's value, and the result is still true.
        if (!ReadKilobyteField(line, "VmSize:", memory.virtualSize) &&
            !ReadKilobyteField(line, "VmData:", memory.privateData)) {
            ReadKilobyteField(line, "VmRSS:", memory.residentSize);
        }
    }
    return true;
}

bool ReadSystemMemory(SSystemMemory& memory) {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return false;
    }
    // The counts are in units of mem_unit bytes; zero is taken as plain bytes so that the products
    // do not vanish.
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    memory.totalPhysical = static_cast<uint64_t>(info.totalram) * unit;
    memory.availablePhysical = static_cast<uint64_t>(info.freeram) * unit;
    memory.totalSwap = static_cast<uint64_t>(info.totalswap) * unit;
    memory.freeSwap = static_cast<uint64_t>(info.freeswap) * unit;

    // Free memory alone leaves out the page cache the kernel gives back on demand.
    std::vector<std::string> lines;
    // The result is ignored on purpose: if the file cannot be read there are no lines, and the
    // sysinfo figure set above stands.
    ReadTextLines("/proc/meminfo", lines);
    for (const std::string& line : lines) {
        uint64_t available = 0;
        if (ReadKilobyteField(line, "MemAvailable:", available)) {
            memory.availablePhysical = available;
            break;
        }
    }
    return true;
}

uint64_t GetAddressSpaceSize() {
    struct rlimit limit {};
    // The soft limit can only lower the answer: a limit of 4 GiB is returned as such, while no
    // limit or a larger one gives kUserAddressSpace.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(limit.rlim_cur) < kUserAddressSpace) {
        return static_cast<uint64_t>(limit.rlim_cur);
    }
    return kUserAddressSpace;
}

uint32_t GetPageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which the cast would turn into a huge size.
    return size > 0 ? static_cast<uint32_t>(size) : 4096u;
}

bool FillSecureRandom(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked, so the rest is requested again. With flags
        // 0 it waits until the kernel's generator is initialised. After a false return the buffer
        // may be partly filled and must not be used.
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

std::string GetHomeDirectory() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset and leads to the password database.
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384u);
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null result means that the user has no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        // pw_dir points into buffer, so it is copied into the returned string before buffer is
        // destroyed.
        return result->pw_dir;
    }
    return std::string();
}

// Looks for key in user-dirs.dirs and otherwise joins the home directory with fallbackName. The
// returned path is not checked for existence, and it is empty only when neither source gives a
// directory.
std::string GetUserDirectory(const char* key, const char* fallbackName) {
    const std::string home = WithoutTrailingSlashes(GetHomeDirectory());
    std::string configHome;
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of the .config folder under the home
    // directory.
    if (xdgConfig != nullptr && xdgConfig[0] == '/') {
        configHome = xdgConfig;
    } else if (!home.empty()) {
        configHome = home + "/.config";
    }
    if (!configHome.empty()) {
        std::vector<std::string> lines;
        // A missing file leaves lines empty, which leads to the fallback below.
        ReadTextLines(WithoutTrailingSlashes(configHome) + "/user-dirs.dirs", lines);
        std::string folder;
        for (const std::string& line : lines) {
            const std::string value = ParseUserDirsLine(line, key, home);
            if (!value.empty()) {
                folder = value;  // the last assignment wins, as in the shell
            }
        }
        if (!folder.empty()) {
            return WithoutTrailingSlashes(folder);
        }
    }
    if (home.empty()) {
        return std::string();
    }
    // A home of "/" is dropped before joining, giving "/Documents" and not "//Documents".
    return (home == "/" ? std::string() : home) + "/" + fallbackName;
}

std::string GetDocumentsDirectory() {
    return GetUserDirectory("XDG_DOCUMENTS_DIR", "Documents");
}

// Affects malloc in the whole process: memory freed by large blocks stays with the heap for later
// requests, at the price of a larger resident size. Setting these thresholds also stops glibc from
// adjusting the mapping threshold by itself.
void KeepLargeFreedBlocksForReuse() {
    // Blocks below this come from the heap, not from mappings of their own.
    constexpr int kMapThreshold = 32 * 1024 * 1024;
    // Free memory at the top of a heap is given back only beyond this.
    constexpr int kTrimThreshold = 256 * 1024 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}
