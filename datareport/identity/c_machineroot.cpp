/*
 * Maps relative paths onto a root folder and reads small files, folder lists and links below it,
 * with the processor query behind a replaceable function. The file methods build their paths with
 * Path, so a fixture tree can stand in for "/". Resolve also needs resolvedRoot_, which the
 * constructor works out once.
 */
#include "datareport/identity/c_machineroot.h"

#include <sys/stat.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "datareport/files/file_reading.h"

namespace datareport {

namespace {

// Identity files are a few lines long; anything larger is not what we look for.
constexpr size_t kMaxIdentityFileSize = 16 * 1024;

}  // namespace

CMachineRoot::CMachineRoot(std::string root, CpuidFunction cpuid)
    : root_(std::move(root)), cpuid_(cpuid ? std::move(cpuid) : CpuidFunction(&CMachineRoot::ReadProcessorCpuid)) {
    if (root_.empty() || root_.back() != '/') {
        root_ += '/';
    }
    resolvedRoot_ = ResolvePath(root_);
    // The closing '/' keeps a sibling from passing as inside: "/srv/fix2/a" does not begin with
    // "/srv/fix/". An empty path stays empty, which makes Resolve refuse everything.
    if (!resolvedRoot_.empty() && resolvedRoot_.back() != '/') {
        resolvedRoot_ += '/';
    }
}

bool CMachineRoot::ReadProcessorCpuid(uint32_t leaf, SCpuidRegisters& out) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means that the processor does not support this leaf; out is then left unchanged.
    if (__get_cpuid(leaf, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    out = SCpuidRegisters{eax, ebx, ecx, edx};
    return true;
#else
    (void)leaf;
    (void)out;
    return false;
#endif
}

bool CMachineRoot::Cpuid(uint32_t leaf, SCpuidRegisters& out) const { return cpuid_(leaf, out); }

std::string CMachineRoot::ReadText(const std::string& relative) const { return Trimmed(ReadBytes(relative)); }

std::string CMachineRoot::ReadBytes(const std::string& relative) const {
    std::string content;
    ReadSmallFile(Path(relative), content, kMaxIdentityFileSize);
    return content;
}

bool CMachineRoot::Exists(const std::string& relative) const {
    struct stat info {};
    // lstat does not follow a final link, so a link whose target is gone still counts as existing.
    return ::lstat(Path(relative).c_str(), &info) == 0;
}

std::vector<std::string> CMachineRoot::List(const std::string& relative) const { return ListFolder(Path(relative)); }

std::string CMachineRoot::Resolve(const std::string& relative) const {
    const std::string resolved = ResolvePath(Path(relative));
    if (resolvedRoot_.empty() || resolved.compare(0, resolvedRoot_.size(), resolvedRoot_) != 0) {
        return std::string();
    }
    // With the resolved root "/srv/fix/", "/srv/fix/sys/a" becomes "sys/a", which can be passed
    // back to the other methods.
    return resolved.substr(resolvedRoot_.size());
}

}  // namespace datareport
