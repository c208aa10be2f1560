#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/c_inspectorprocess_posix.h"
#include "platform/c_modulemap_posix.h"
#include "platform/c_pageblock_posix.h"
#include "platform/c_suspendedthread_posix.h"
#include "platform/crash_signals_posix.h"

// The block of crash facts whose address the crash reporter gets; the reporter reads it
// out of the crashed process, so its layout is fixed (little-endian, no padding). Texts
// are NUL-terminated and cut to 259 bytes; fields that are not written stay zero. The
// fields that hold an address are 64 bits wide, which moves every later field by 4 or 8
// bytes against the 32-bit Windows build.
//
//   offset  size  content
//        0     4  CRC-32 (zlib's, from 0) of the 28-byte crash signature
//        4   260  product name
//      264   260  version
//      524   260  (zero)
//      784   260  display name
//     1044   260  (zero)
//     1304     4  process id
//     1308     4  id of the thread that crashed (the kernel's thread id)
//     1312     8  address of the key/value text
//     1320     4  size of that text's buffer: its length + 2
//     1324    16  (zero)
//     1340   260  path of the module that holds the faulting instruction, or empty
//     1600     4  1 once the block has been filled for a crash
//     1604     8  address of the crash's SCrashPointers record
//     1612     4  the reporter's descriptor of the event (an eventfd) that ends our wait
//     1616   520  (zero)
//     2136   260  path of the update log
//     2396    36  (zero)
//     2432        size of the block
#pragma pack(push, 1)
struct SCrashContextBlock {
    static constexpr size_t kTextSize = 260;

    uint32_t signatureCrc;
    char product[kTextSize];
    char version[kTextSize];
    char reserved1[kTextSize];
    char displayName[kTextSize];
    char reserved2[kTextSize];
    uint32_t processId;
    uint32_t threadId;
    uint64_t valueTextAddress;
    uint32_t valueTextSize;
    uint8_t reserved3[16];
    char modulePath[kTextSize];
    uint32_t filled;
    uint64_t crashPointersAddress;
    int32_t eventDescriptor;
    uint8_t reserved4[520];
    char logPath[kTextSize];
    uint8_t reserved5[36];
};
#pragma pack(pop)
static_assert(sizeof(SCrashContextBlock) == 2432);

// The in-process client of the crash reporter "dump_report.exe": installs the process's
// last-chance handlers, keeps the product's identity in the context block, and on a crash
// fills the block from a thread made for it at start-up, starts the reporter with the
// process id and the block's address, and waits for it.
class CCrashReporter {
public:
    static constexpr const char* kReporterName = "dump_report.exe";
    // The game's engine module: when it is loaded, the reporter lies beside it.
    static constexpr const char* kEngineModuleName = "j7.dll";
    static constexpr size_t kWatcherStackSize = 0x10000;
    static constexpr size_t kSignatureItems = 7;

    // The client, constructed on first use; it lives until the process exits.
    static CCrashReporter& GetInstance();

    CCrashReporter(const CCrashReporter&) = delete;
    CCrashReporter& operator=(const CCrashReporter&) = delete;

    // Makes the watcher thread (waiting for a crash) and, when that worked, installs the
    // handlers. False when either failed; the process then runs without crash reports.
    bool Install();

    // Each copies the text into its field of the block, cut to 259 bytes.
    void SetProduct(std::string_view text);
    void SetVersion(std::string_view text);
    void SetDisplayName(std::string_view text);
    // The update log's path, given when an update starts.
    void SetLogPath(std::string_view text);

    // Keeps a pair for the key/value text; false for an empty key. A key set again keeps
    // its last value.
    bool SetValue(const std::string& key, const std::string& value);

    // Hands a crash to the watcher thread and waits until it is done: true when the
    // reporter was started and ended or signalled its event. Runs on the crashing thread,
    // inside a signal handler; the watcher runs once per process.
    bool Report(const SCrashPointers& crash);

    const SCrashContextBlock& GetContextBlock() const { return block_; }

private:
    CCrashReporter() = default;
    ~CCrashReporter();

    static bool OnCrash(const SCrashPointers& crash);
    static int32_t RunWatcher(void* self);

    // The watcher's work: fills the block and runs the reporter; 0 when it ran.
    int32_t HandleCrash();
    void FillSignature();
    void WalkFrames(const SCrashRegisters& registers, uint32_t* signature) const;
    void StoreValueText();
    bool StartReporter();
    // The reporter's path beside the engine module or else the program; false when it
    // cannot be made (or does not fit in size bytes).
    bool FindReporterPath(char* path, size_t size) const;

    // Guards the identity texts and the pairs.
    std::mutex mutex_;
    CSuspendedThread watcher_;
    uintptr_t moduleLoadAddress_ = 0;
    uint32_t signature_[kSignatureItems] = {};
    std::map<std::string, std::string> values_;
    SCrashContextBlock block_ = {};

    // The identity texts again, which the watcher writes into the block once more in
    // case a stray write spoiled them there.
    char product_[SCrashContextBlock::kTextSize] = {};
    char displayName_[SCrashContextBlock::kTextSize] = {};
    // The crash being reported, while its thread waits in Report.
    const SCrashPointers* crash_ = nullptr;
    // The thread whose crash is being reported, 0 when none; serialises crashes.
    std::atomic<uint32_t> crashingThread_{0};
    CInspectorProcess reporter_;
    CModuleMap modules_;
    CPageBlock valueText_;
};
