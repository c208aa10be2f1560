#include "launcher/c_crashreporter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "foundation/hashes/c_hash32.h"
#include "foundation/text/c_logline.h"
#include "platform/c_mappingreader_posix.h"
#include "platform/proc_info.h"

namespace {

using Text = char[SCrashContextBlock::kTextSize];

// Room for a path on the crash path (the system's longest path).
constexpr size_t kPathRoom = 4096;
// How long the watcher waits for a setter that holds the client's lock: that setter may
// be the crashed thread itself, which never lets go.
constexpr int kLockTries = 2000;
constexpr std::chrono::milliseconds kLockRetryPause(1);

// Copies at most 259 bytes of text and a NUL; the rest of the field becomes zero.
void CopyText(Text& field, std::string_view text) {
    const size_t length = std::min(text.size(), sizeof(Text) - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, sizeof(Text) - length);
}

char* AppendText(char* out, const char* text) {
    const size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// value as exactly digits lower-case hex digits (the low ones).
char* AppendHex(char* out, uint64_t value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out + digits;
}

}  // namespace

CCrashReporter& CCrashReporter::GetInstance() {
    static CCrashReporter instance;
    return instance;
}

CCrashReporter::~CCrashReporter() {
    // A crash later in the process's exit takes the system's path: nothing of this
    // object may be used once it is gone.
    RemoveCrashHandlers();
}

bool CCrashReporter::Install() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watcher_.IsCreated()) {
        return true;
    }
    if (!watcher_.Create(&CCrashReporter::RunWatcher, this, kWatcherStackSize)) {
        LOG_LINE << "Crash reports are off: the watcher thread could not be made" << kEndLine;
        return false;
    }
    if (!reporter_.Prepare() || !InstallCrashHandlers(&CCrashReporter::OnCrash)) {
        watcher_.Forget();
        LOG_LINE << "Crash reports are off: the crash handlers could not be installed" << kEndLine;
        return false;
    }
    return true;
}

void CCrashReporter::SetProduct(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    CopyText(product_, text);
    CopyText(block_.product, text);
}

void CCrashReporter::SetVersion(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    CopyText(block_.version, text);
}

void CCrashReporter::SetDisplayName(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    CopyText(displayName_, text);
    CopyText(block_.displayName, text);
}

void CCrashReporter::SetLogPath(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    CopyText(block_.logPath, text);
}

bool CCrashReporter::SetValue(const std::string& key, const std::string& value) {
    if (key.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    return true;
}

bool CCrashReporter::OnCrash(const SCrashPointers& crash) {
    return GetInstance().Report(crash);
}

bool CCrashReporter::Report(const SCrashPointers& crash) {
    // One crash at a time. A thread that crashes while another one's crash is reported
    // waits: the process ends with that report. A thread that crashes again inside its
    // own report gives up, so the second crash takes the system's path.
    const uint32_t self = GetCurrentThreadId();
    uint32_t expected = 0;
    while (!crashingThread_.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            return false;
        }
        expected = 0;
        std::this_thread::sleep_for(kLockRetryPause);
    }
    bool reported = false;
    if (watcher_.IsCreated()) {
        crash_ = &crash;
        block_.crashPointersAddress = reinterpret_cast<uintptr_t>(&crash);
        block_.threadId = self;
        int32_t exitCode = -1;
        reported = watcher_.Resume() && watcher_.WaitForExit(exitCode) && exitCode == 0;
        // The watcher runs once, whatever came of it.
        watcher_.Forget();
    }
    crashingThread_.store(0);
    return reported;
}

int32_t CCrashReporter::RunWatcher(void* self) {
    return static_cast<CCrashReporter*>(self)->HandleCrash();
}

// Runs on the watcher's own stack while the crashed thread waits. The crashed thread may
// hold any lock of the process (the allocator's among them), so nothing here allocates.
int32_t CCrashReporter::HandleCrash() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    for (int i = 0; i < kLockTries && !lock.try_lock(); ++i) {
        std::this_thread::sleep_for(kLockRetryPause);
    }
    if (lock.owns_lock()) {
        CopyText(block_.product, product_);
        CopyText(block_.displayName, displayName_);
    }
    block_.processId = GetCurrentProcessId();
    FillSignature();
    if (lock.owns_lock()) {
        StoreValueText();
    }
    block_.filled = 1;
    block_.eventDescriptor = CInspectorProcess::kEventDescriptor;
    return StartReporter() ? 0 : 1;
}

// The signature: the exception code, the low 16 bits of the faulting instruction's
// address, then those of up to five return addresses from the crashed thread's chain of
// frame pointers.
void CCrashReporter::FillSignature() {
    const SCrashRegisters registers = ReadCrashRegisters(crash_->context);
    uint32_t signature[kSignatureItems] = {};
    signature[0] = crash_->exception != nullptr ? crash_->exception->code : 0;
    signature[1] = static_cast<uint32_t>(registers.instruction & 0xFFFF);
    moduleLoadAddress_ = 0;
    if (modules_.Load()) {
        if (const CModuleMap::SModule* faulting = modules_.Find(registers.instruction)) {
            moduleLoadAddress_ = faulting->start;
            CopyText(block_.modulePath, modules_.GetPath(*faulting));
        }
        WalkFrames(registers, signature);
    }
    std::memcpy(signature_, signature, sizeof(signature_));
    CHash32 crc;
    crc.ComputeCRC32(signature_, sizeof(signature_));
    block_.signatureCrc = crc.GetValue();
}

// Follows the frame pointers while each frame lies inside the crashed thread's stack (the
// mapping that holds its stack pointer) and its return address inside a module.
void CCrashReporter::WalkFrames(const SCrashRegisters& registers, uint32_t* signature) const {
    CMappingReader reader;
    CMappingReader::SMapping stack;
    if (!reader.FindMappingOf(registers.stack, stack) || !stack.readable) {
        return;
    }
    constexpr uintptr_t kWord = sizeof(uintptr_t);
    uintptr_t frame = registers.frame;
    size_t filled = 2;
    while (filled < kSignatureItems) {
        if (frame % kWord != 0 || frame < stack.start || frame > stack.end - 2 * kWord) {
            break;
        }
        const uintptr_t next = ReadMachineWord(frame);
        const uintptr_t returnAddress = ReadMachineWord(frame + kWord);
        if (modules_.Find(returnAddress) == nullptr) {
            break;
        }
        signature[filled++] = static_cast<uint32_t>(returnAddress & 0xFFFF);
        if (next % kWord != 0 || next <= frame || returnAddress == 0) {
            break;
        }
        frame = next;
    }
}

// "key=value" pairs in key order joined with "&", unescaped, in fresh zero-filled pages:
// the text, its NUL and one spare byte.
void CCrashReporter::StoreValueText() {
    size_t length = 0;
    for (const auto& [key, value] : values_) {
        length += (length > 0 ? 1 : 0) + key.size() + 1 + value.size();
    }
    if (length > std::numeric_limits<uint32_t>::max() - 2 || !valueText_.Allocate(length + 2)) {
        return;
    }
    char* out = reinterpret_cast<char*>(valueText_.GetData());
    for (const auto& [key, value] : values_) {
        if (out != reinterpret_cast<char*>(valueText_.GetData())) {
            *out++ = '&';
        }
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = '=';
        std::memcpy(out, value.data(), value.size());
        out += value.size();
    }
    block_.valueTextAddress = reinterpret_cast<uintptr_t>(valueText_.GetData());
    block_.valueTextSize = static_cast<uint32_t>(length + 2);
}

// The reporter gets the process id in 8 hex digits and the block's address at full
// pointer width: "<path> pid=0x%08x context=0x%016x".
bool CCrashReporter::StartReporter() {
    char path[kPathRoom];
    if (!FindReporterPath(path, sizeof(path))) {
        return false;
    }
    char processArgument[32];
    char* end = AppendHex(AppendText(processArgument, "pid=0x"), block_.processId, 8);
    *end = '\0';
    char contextArgument[48];
    end = AppendHex(AppendText(contextArgument, "context=0x"), reinterpret_cast<uintptr_t>(&block_), 16);
    *end = '\0';
    char* const argv[] = {path, processArgument, contextArgument, nullptr};
    return reporter_.Start(path, argv) && reporter_.WaitUntilDone();
}

bool CCrashReporter::FindReporterPath(char* path, size_t size) const {
    size_t length = 0;
    if (const CModuleMap::SModule* engine = modules_.FindByFileName(kEngineModuleName)) {
        const char* enginePath = modules_.GetPath(*engine);
        length = std::strlen(enginePath);
        if (length >= size) {
            return false;
        }
        std::memcpy(path, enginePath, length + 1);
    } else {
        length = ReadProgramPath(path, size);
    }
    const char* slash = length > 0 ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr) {
        return false;
    }
    // A path cut to fit would name some other file: then no reporter starts at all.
    const size_t folderLength = static_cast<size_t>(slash - path);
    const size_t nameLength = std::strlen(kReporterName);
    if (folderLength + 1 + nameLength + 1 > size) {
        return false;
    }
    std::memcpy(path + folderLength + 1, kReporterName, nameLength + 1);
    return true;
}
