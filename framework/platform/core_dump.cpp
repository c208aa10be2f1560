#include "platform/core_dump.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/c_childprocess.h"

namespace {

// A dump of a large process takes a while; a tool that hangs longer than this is ended.
constexpr auto kDumpTimeLimit = std::chrono::minutes(10);
constexpr auto kDumpPollInterval = std::chrono::milliseconds(10);

// Lets the dump tool (and the debugger it starts) attach to this process where the
// kernel only lets ancestors trace, and takes that permission back when the dump ends.
class CTracerPermission {
public:
    explicit CTracerPermission(pid_t tracer) {
        // Fails harmlessly where the kernel has no such restriction.
        ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(tracer), 0, 0, 0);
    }
    ~CTracerPermission() { ::prctl(PR_SET_PTRACER, 0UL, 0, 0, 0); }
    CTracerPermission(const CTracerPermission&) = delete;
    CTracerPermission& operator=(const CTracerPermission&) = delete;
};

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindExecutableOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::string();
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::string();
    }
    const std::string directories = path;
    size_t start = 0;
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string directory = directories.substr(start, end - start);
        if (!directory.empty() && directory[0] == '/') {
            const std::string candidate =
                directory + (directory.back() == '/' ? "" : "/") + name;
            if (IsExecutableFile(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::string();
}

bool WriteProcessDump(const std::string& tool, const std::string& target, bool full) {
    if (tool.empty() || target.empty()) {
        return false;
    }
    const std::string pid = std::to_string(::getpid());
    // The tool names its output "<prefix>.<pid>"; the prefix keeps it beside the target
    // so that the final rename stays on one volume.
    const std::string prefix = target + ".part";
    const std::string written = prefix + "." + pid;

    std::vector<std::string> arguments{tool};
    if (full) {
        arguments.push_back("-a");
    }
    arguments.insert(arguments.end(), {"-o", prefix, pid});

    CChildProcess child;
    if (child.Spawn(arguments) != 0) {
        return false;
    }
    bool ended = false;
    {
        CTracerPermission permission(child.GetPid());
        const auto deadline = std::chrono::steady_clock::now() + kDumpTimeLimit;
        while (!(ended = child.HasEnded()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kDumpPollInterval);
        }
        if (!ended) {
            child.Kill();
        }
    }
    struct stat info {};
    const bool haveFile = ::stat(written.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    if (!ended || child.GetExitCode() != 0 || !haveFile) {
        ::unlink(written.c_str());
        return false;
    }
    if (std::rename(written.c_str(), target.c_str()) != 0) {
        ::unlink(written.c_str());
        return false;
    }
    return true;
}
