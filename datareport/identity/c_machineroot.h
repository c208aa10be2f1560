#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace datareport {

// The four registers a processor query returns.
struct SCpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// Where the machine-identity queries read: a folder that stands for "/" (the real root,
// or a fixture tree in tests) holding the read-only /sys, /proc and /etc entries, and
// the processor query. Nothing here needs root rights or opens a device.
class CMachineRoot {
public:
    // Runs the processor's identification instruction for a leaf; false when there is
    // none to run.
    using CpuidFunction = std::function<bool(uint32_t leaf, SCpuidRegisters& out)>;

    // root ends with '/'. cpuid empty: the processor's own.
    explicit CMachineRoot(std::string root = "/", CpuidFunction cpuid = CpuidFunction());

    static bool ReadProcessorCpuid(uint32_t leaf, SCpuidRegisters& out);

    bool Cpuid(uint32_t leaf, SCpuidRegisters& out) const;

    // root + relative (relative has no leading '/').
    std::string Path(const std::string& relative) const { return root_ + relative; }
    // A small text file below the root, trimmed; empty when it is absent or unreadable.
    std::string ReadText(const std::string& relative) const;
    // The raw bytes of a small file below the root; empty when absent.
    std::string ReadBytes(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    std::vector<std::string> List(const std::string& relative) const;
    // Where a link below the root leads, as a path relative to the root ("sys/devices/...");
    // empty when it does not resolve inside the root.
    std::string Resolve(const std::string& relative) const;

private:
    std::string root_;
    std::string resolvedRoot_;
    CpuidFunction cpuid_;
};

}  // namespace datareport
