/*
 * Lets environment settings kill the process or make a step fail at a named point. Plan reads them
 * once, on first use; both functions then count passes under one mutex, each with its own name and
 * counter.
 */
#include "foundation/files/fault_point.h"

#if defined(VM_FAULT_POINTS)

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct SFaultPlan {
    std::string name;
    unsigned long pass = 1;
    unsigned long seen = 0;
    int logFile = -1;
    // The failure point that fails, and at which pass.
    std::string failName;
    unsigned long failPass = 1;
    unsigned long failSeen = 0;
};

// "name[:n]" into the name and the pass (at least 1).
void ReadPointSetting(const char* variable, std::string& name, unsigned long& pass) {
    const char* setting = std::getenv(variable);
    if (setting == nullptr || *setting == '\0') {
        return;
    }
    const std::string text(setting);
    // The last colon splits: "save:3" gives "save" and 3. Without one the whole text is the name
    // and pass keeps the caller's value.
    const size_t colon = text.rfind(':');
    name = text.substr(0, colon);
    if (colon != std::string::npos) {
        pass = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
        if (pass == 0) {
            pass = 1;
        }
    }
}

SFaultPlan& Plan() {
    static SFaultPlan plan = [] {
        SFaultPlan made;
        ReadPointSetting("UPDATER_FAILPOINT", made.name, made.pass);
        ReadPointSetting("UPDATER_FAILPOINT_ERROR", made.failName, made.failPass);
        if (const char* log = std::getenv("UPDATER_FAILPOINT_LOG"); log != nullptr && *log != '\0') {
            // A failed open leaves -1, which turns logging off.
            made.logFile = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        return made;
    }();
    return plan;
}

std::mutex g_faultMutex;

}  // namespace

void PassFaultPoint(const char* name) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    SFaultPlan& plan = Plan();
    if (plan.logFile >= 0) {
        std::string line(name);
        line += '\n';
        // One write per line keeps lines whole when several processes share the file.
        static_cast<void>(::write(plan.logFile, line.data(), line.size()));
    }
    // Only passes of the matching name count. SIGKILL cannot be caught, so no destructors or exit
    // handlers run; the log line is already written by then.
    if (!plan.name.empty() && plan.name == name && ++plan.seen == plan.pass) {
        ::kill(::getpid(), SIGKILL);
    }
}

bool PassFailurePoint(const char* name) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    SFaultPlan& plan = Plan();
    // Exactly one pass fails: with "save:2" the first returns false, the second true, and later
    // ones false again.
    if (plan.failName.empty() || plan.failName != name || ++plan.failSeen != plan.failPass) {
        return false;
    }
    // Leaves errno as a failed system call would.
    errno = EIO;
    return true;
}

#endif
