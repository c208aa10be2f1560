// Crash reports from real crashes. A forked child installs the crash-report client, loads
// the stand-in engine module "j7.dll" from a scratch folder and crashes; the stand-in
// reporter (tests/servers/crash_reporter.py, copied beside the module as
// "dump_report.exe") reads the context block out of the crashed child on its own, works
// the crash signature out again from the child's stack, and writes down what it found.
//
// AddressSanitizer installs handlers for SIGSEGV, SIGBUS and SIGFPE when a program starts.
// In its default modes (handle_segv=1, handle_sigbus=1, handle_sigfpe=1: "register the
// handler and allow user to set own") the client's sigaction calls replace them, and the
// client keeps them as the earlier actions: a crash that was reported ends the child by
// its own signal, one that was not goes on to the sanitizer's report. So both work
// together without turning the sanitizer's handler off (handle_segv=0 would work too, but
// would also hide the hand-on). The "previous handler" cases show the hand-on with a
// handler of the test's own, which behaves the same with and without the sanitizer. Mode
// 2 ("block user from changing it") would keep the client out: Install then fails and the
// children end with kInstallFailed. __asan_default_options below names the modes the test
// needs, so that it does not depend on the sanitizer's defaults; ASAN_OPTIONS in the
// environment still has the last word.

#include "launcher/c_crashreporter.h"

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/proc_info.h"

extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "handle_segv=1:handle_sigbus=1:handle_sigfpe=1";
}

namespace crash_test {

// While PureBase is being constructed, the object's virtual table is PureBase's, whose
// slot for Run is the runtime's pure-call entry. The classes have external linkage: in an
// unnamed namespace the compiler would see every override and call PureDerived::Run
// directly.
struct PureBase {
    PureBase();
    virtual ~PureBase() = default;
    virtual void Run() = 0;
};

__attribute__((noinline)) void CallRun(PureBase* object) {
    object->Run();
}

PureBase::PureBase() {
    CallRun(this);
}

struct PureDerived : PureBase {
    void Run() override {}
};

}  // namespace crash_test

namespace {

namespace fs = std::filesystem;
using crash_test::PureDerived;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kChildTimeLimit(60);

// How a child ends when something other than its crash ended it.
constexpr int kPreviousHandlerExit = 42;
constexpr int kInstallFailed = 90;
constexpr int kEngineNotLoaded = 91;
constexpr int kCrashReturned = 92;

// Set in a child that a copy of this program runs: the child's scratch folder.
constexpr const char* kChildFolderVariable = "CRASH_TEST_CHILD_FOLDER";

enum class Crash {
    kFault,
    kFaultWithoutFrames,
    kBusError,
    kIllegalInstruction,
    kDivideByZero,
    kAbort,
    kPureCall,
    kFaultOnThread,
    kStackOverflow,
    kBreakpoint,
};

struct ChildSetup {
    Crash crash = Crash::kFault;
    bool loadEngine = true;
    std::string product = "rathen";
    std::string version = "0.2.0.0";
    std::string displayName = "Glimmerhold";
    std::string logPath = "/games/vellmark/vellmark_update.log";
    std::vector<std::pair<std::string, std::string>> values = {{"type", "updater"}};
    // A SIGSEGV handler set before the client's, which ends the child with 42.
    bool previousHandler = false;
};

void EndInPreviousHandler(int) {
    ::_exit(kPreviousHandlerExit);
}

__attribute__((noinline)) void StoreAt(volatile int* address, int value) {
    *address = value;
}

volatile int* MakeFaultPage() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<volatile int*>(page);
}

// A page of an empty file: touching it is a bus error.
volatile int* MakeBusPage(const std::string& folder) {
    const int fd = ::open((folder + "/empty").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<volatile int*>(page);
}

// Integer division by zero in the processor itself (the sanitizer would catch it in C++).
__attribute__((noinline)) int DivideInAssembly(int dividend, int divisor) {
    asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx", "cc");
    return dividend;
}

// Recurses until the stack runs out: the handler can only run on its alternate stack.
__attribute__((noinline)) int Recurse(volatile char* previous, uint64_t depth) {
    volatile char frame[1024];
    frame[0] = *previous;
    if (depth == 0) {
        return frame[0];
    }
    return Recurse(frame, depth - 1) + frame[0];
}

using EngineStore = void (*)(volatile int*, int);
using EngineStoreWithoutFrames = void (*)(volatile int*);

[[noreturn]] void RunChild(const ChildSetup& setup, const std::string& folder) {
    const rlimit noCoreFiles = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCoreFiles);
    if (setup.previousHandler) {
        std::signal(SIGSEGV, &EndInPreviousHandler);
    }
    CCrashReporter& reporter = CCrashReporter::GetInstance();
    if (!reporter.Install()) {
        ::_exit(kInstallFailed);
    }
    reporter.SetProduct(setup.product);
    reporter.SetDisplayName(setup.displayName);
    for (const auto& [key, value] : setup.values) {
        reporter.SetValue(key, value);
    }
    reporter.SetVersion(setup.version);
    reporter.SetLogPath(setup.logPath);

    EngineStore store = &StoreAt;
    EngineStoreWithoutFrames storeWithoutFrames = nullptr;
    if (setup.loadEngine) {
        void* engine = ::dlopen((folder + "/j7.dll").c_str(), RTLD_NOW);
        store = engine != nullptr ? reinterpret_cast<EngineStore>(::dlsym(engine, "j7_store")) : nullptr;
        storeWithoutFrames =
            engine != nullptr ? reinterpret_cast<EngineStoreWithoutFrames>(::dlsym(engine, "j7_store_without_frames"))
                              : nullptr;
        if (store == nullptr || storeWithoutFrames == nullptr) {
            ::_exit(kEngineNotLoaded);
        }
    }

    switch (setup.crash) {
        case Crash::kFault:
            store(MakeFaultPage(), 1);
            break;
        case Crash::kFaultWithoutFrames:
            if (storeWithoutFrames != nullptr) {
                storeWithoutFrames(MakeFaultPage());
            }
            break;
        case Crash::kBusError:
            store(MakeBusPage(folder), 1);
            break;
        case Crash::kIllegalInstruction:
            __builtin_trap();
        case Crash::kDivideByZero:
            DivideInAssembly(1, 0);
            break;
        case Crash::kAbort:
            std::abort();
        case Crash::kPureCall: {
            PureDerived object;
            break;
        }
        case Crash::kFaultOnThread: {
            std::thread thread([&] {
                std::ofstream(folder + "/thread_id") << GetCurrentThreadId();
                store(MakeFaultPage(), 1);
            });
            thread.join();
            break;
        }
        case Crash::kStackOverflow: {
            const rlimit smallStack = {1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_STACK, &smallStack);
            volatile char start = 0;
            Recurse(&start, UINT64_MAX);
            break;
        }
        case Crash::kBreakpoint:
            std::raise(SIGTRAP);
            break;
    }
    ::_exit(kCrashReturned);
}

// A copy of this program started by a test becomes a crashing child before its tests
// could start: a fault in the program's own code, with no engine module loaded.
[[maybe_unused]] const bool kRunsAsCrashingCopy = [] {
    const char* folder = std::getenv(kChildFolderVariable);
    if (folder != nullptr) {
        ChildSetup setup;
        setup.loadEngine = false;
        RunChild(setup, folder);
    }
    return false;
}();

struct ChildEnd {
    pid_t pid = -1;
    bool ended = false;  // false: it did not start, or ran past the time limit and was killed
    int signal = 0;      // the signal that ended it, 0 when it exited
    int exitCode = -1;
};

ChildEnd AwaitChild(pid_t pid) {
    if (pid <= 0) {
        return ChildEnd{};
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ChildEnd{pid};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ChildEnd end;
    end.pid = pid;
    end.ended = true;
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        end.exitCode = WEXITSTATUS(status);
    }
    return end;
}

// The stand-in reporter's "key=value" lines.
struct Findings {
    bool written = false;
    std::multimap<std::string, std::string> lines;

    std::string Get(const std::string& key) const {
        const auto it = lines.find(key);
        return it != lines.end() ? it->second : "<missing " + key + ">";
    }
    std::vector<std::string> Errors() const {
        std::vector<std::string> errors;
        for (auto [it, end] = lines.equal_range("error"); it != end; ++it) {
            errors.push_back(it->second);
        }
        return errors;
    }
};

Findings ReadFindings(const std::string& path) {
    Findings findings;
    std::ifstream file(path);
    findings.written = file.is_open();
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            findings.lines.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return findings;
}

std::string CutTo259(const std::string& text) {
    return text.substr(0, 259);
}

class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "crash_reporter_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::copy_file(VM_ENGINE_MODULE, folder_ + "/j7.dll");
        PlaceReporter(folder_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    static void PlaceReporter(const std::string& folder) {
        const std::string reporter = folder + "/dump_report.exe";
        fs::copy_file(VM_TEST_SERVERS_DIR "/crash_reporter.py", reporter);
        fs::permissions(reporter, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }

    std::string FindingsPath() const { return folder_ + "/findings"; }

    // Runs a child through its crash; its end.
    ChildEnd CrashChild(const ChildSetup& setup, const char* reporterMode = "exit") {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("CRASH_REPORTER_OUT", FindingsPath().c_str(), 1);
            ::setenv("CRASH_REPORTER_MODE", reporterMode, 1);
            RunChild(setup, folder_);
        }
        return AwaitChild(pid);
    }

    std::string ReporterPath() const { return folder_ + "/dump_report.exe"; }

    // What every report carries: the reporter's command line and descriptors, and the
    // block's identity fields, process, thread and event.
    void ExpectReport(const Findings& findings, pid_t child, pid_t crashedThread, const ChildSetup& setup) const {
        ASSERT_TRUE(findings.written);
        EXPECT_THAT(findings.Errors(), IsEmpty());
        EXPECT_EQ(findings.Get("argc"), "3");
        EXPECT_EQ(findings.Get("argv0"), ReporterPath());
        EXPECT_EQ(findings.Get("pid"), std::to_string(child));
        EXPECT_EQ(findings.Get("thread_id"), std::to_string(crashedThread));
        EXPECT_EQ(findings.Get("thread_found"), "1");
        EXPECT_EQ(findings.Get("descriptors"), "0,1,2,3");
        EXPECT_EQ(findings.Get("descriptor0"), "/dev/null");
        EXPECT_EQ(findings.Get("descriptor1"), "/dev/null");
        EXPECT_EQ(findings.Get("descriptor2"), "/dev/null");
        EXPECT_EQ(findings.Get("descriptor3"), "anon_inode:[eventfd]");
        EXPECT_EQ(findings.Get("event_descriptor"), "3");
        EXPECT_EQ(findings.Get("filled"), "1");
        EXPECT_EQ(findings.Get("product"), CutTo259(setup.product));
        EXPECT_EQ(findings.Get("version"), CutTo259(setup.version));
        EXPECT_EQ(findings.Get("display_name"), CutTo259(setup.displayName));
        EXPECT_EQ(findings.Get("log_path"), CutTo259(setup.logPath));
        // The block's module is the one the reporter finds for the context's instruction.
        EXPECT_EQ(findings.Get("module_path"), CutTo259(findings.Get("faulting_module")));
    }

    std::string folder_;
};

struct CrashCase {
    const char* name;
    Crash crash;
    int endSignal;        // what ends the child after the report
    const char* code;     // the record's exception code
    int recordSignal;     // the record's signal; 0 for a pure call
    bool faultInEngine;   // the faulting instruction lies in j7.dll
};

const CrashCase kCrashCases[] = {
    {"Fault", Crash::kFault, SIGSEGV, "c0000005", SIGSEGV, true},
    {"BusError", Crash::kBusError, SIGBUS, "c0000006", SIGBUS, true},
    {"IllegalInstruction", Crash::kIllegalInstruction, SIGILL, "c000001d", SIGILL, false},
    {"DivideByZero", Crash::kDivideByZero, SIGFPE, "c0000094", SIGFPE, false},
    {"StackOverflow", Crash::kStackOverflow, SIGSEGV, "c0000005", SIGSEGV, false},
    {"Abort", Crash::kAbort, SIGABRT, "40000015", SIGABRT, false},
    // A pure call that was reported ends the process as abort() does: never as success.
    {"PureCall", Crash::kPureCall, SIGABRT, "c0000025", 0, false},
};

class CrashCaseTest : public CrashReporterTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashCaseTest, IsReportedAndEndsTheProcessByItsSignal) {
    const CrashCase& crashCase = GetParam();
    ChildSetup setup;
    setup.crash = crashCase.crash;
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, crashCase.endSignal) << "exit code " << end.exitCode;

    const Findings findings = ReadFindings(FindingsPath());
    ExpectReport(findings, end.pid, end.pid, setup);
    EXPECT_EQ(findings.Get("code"), crashCase.code);
    EXPECT_EQ(findings.Get("signal"), std::to_string(crashCase.recordSignal));
    EXPECT_EQ(findings.Get("values"), "type=updater");
    EXPECT_EQ(findings.Get("values_size"), "14");
    if (crashCase.faultInEngine) {
        EXPECT_EQ(findings.Get("module_path"), folder_ + "/j7.dll");
        EXPECT_NE(findings.Get("fault_address"), "0");
        EXPECT_NE(findings.Get("frames"), "0");
    }
    if (crashCase.crash == Crash::kPureCall) {
        EXPECT_EQ(findings.Get("parameter_count"), "3");
        const std::string parameters = findings.Get("parameters");
        const std::string first = parameters.substr(0, parameters.find(','));
        EXPECT_NE(first, "0");
        EXPECT_EQ(parameters, first + "," + first + ",0");
        // The walk starts in the pure-call entry, whose caller is this test's code.
        EXPECT_NE(findings.Get("frames"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashCaseTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashReporterTest, CrashOnAnotherThreadNamesThatThread) {
    ChildSetup setup;
    setup.crash = Crash::kFaultOnThread;
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGSEGV);

    std::string threadId;
    std::ifstream(folder_ + "/thread_id") >> threadId;
    ASSERT_FALSE(threadId.empty());
    EXPECT_NE(threadId, std::to_string(end.pid));
    const Findings findings = ReadFindings(FindingsPath());
    ExpectReport(findings, end.pid, std::stoi(threadId), setup);
    EXPECT_EQ(findings.Get("module_path"), folder_ + "/j7.dll");
}

TEST_F(CrashReporterTest, BrokenFrameChainLeavesTrailingZerosAndStillACrc) {
    ChildSetup setup;
    setup.crash = Crash::kFaultWithoutFrames;
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGSEGV);

    const Findings findings = ReadFindings(FindingsPath());
    // No error line: the block's CRC is that of the signature the reporter worked out.
    ExpectReport(findings, end.pid, end.pid, setup);
    EXPECT_EQ(findings.Get("frames"), "0");
    const std::string signature = findings.Get("signature");
    EXPECT_THAT(signature, ::testing::StartsWith("c0000005,"));
    EXPECT_THAT(signature, ::testing::EndsWith(",0,0,0,0,0"));
}

TEST_F(CrashReporterTest, TextsAreCutTo259BytesAndPairsJoinInKeyOrder) {
    ChildSetup setup;
    setup.product = std::string(300, 'p');
    setup.version = std::string(259, 'v');
    setup.displayName = std::string(260, 'd');
    setup.logPath = "/" + std::string(299, 'l');
    // Unescaped, in key order; a key set again keeps its last value.
    setup.values = {{"type", "first"}, {"a", "1 2&3"}, {"type", "updater"}};
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGSEGV);

    const Findings findings = ReadFindings(FindingsPath());
    ExpectReport(findings, end.pid, end.pid, setup);
    EXPECT_EQ(findings.Get("product"), std::string(259, 'p'));
    EXPECT_EQ(findings.Get("display_name").size(), 259u);
    EXPECT_EQ(findings.Get("values"), "a=1 2&3&type=updater");
    EXPECT_EQ(findings.Get("values_size"), "22");
}

TEST_F(CrashReporterTest, ReporterThatSignalsItsEventEndsTheWait) {
    ChildSetup setup;
    // The child ends although its reporter still runs: the reporter waits for that.
    const ChildEnd end = CrashChild(setup, "signal");
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGSEGV);
    ExpectReport(ReadFindings(FindingsPath()), end.pid, end.pid, setup);

    Findings after;
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    while (!(after = ReadFindings(FindingsPath() + ".after")).written && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(after.Get("crashed_process_gone"), "1");
}

TEST_F(CrashReporterTest, ReporterBesideTheProgramWhenNoEngineIsLoaded) {
    // A copy of this program in the scratch folder, with the reporter beside it.
    const std::string program = folder_ + "/crash_reporter_test";
    fs::copy_file(ReadProgramPath(), program);
    fs::permissions(program, fs::perms::owner_all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("CRASH_REPORTER_OUT", FindingsPath().c_str(), 1);
        ::setenv(kChildFolderVariable, folder_.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const ChildEnd end = AwaitChild(child);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGSEGV) << "exit code " << end.exitCode;

    const Findings findings = ReadFindings(FindingsPath());
    ExpectReport(findings, end.pid, end.pid, ChildSetup{});
    EXPECT_EQ(findings.Get("module_path"), program);
}

TEST_F(CrashReporterTest, BreakpointIsNotReported) {
    ChildSetup setup;
    setup.crash = Crash::kBreakpoint;
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGTRAP);
    EXPECT_FALSE(ReadFindings(FindingsPath()).written);
}

struct UnreportedCase {
    const char* name;
    Crash crash;
    bool previousHandler;
    int endSignal;
    int exitCode;
};

// Without a reporter to start, the crash goes on to what was there before the client:
// a handler of the program's own, or the runtime's pure-call path (which aborts).
const UnreportedCase kUnreportedCases[] = {
    {"FaultGoesToThePreviousHandler", Crash::kFault, true, 0, kPreviousHandlerExit},
    {"PureCallGoesToTheRuntime", Crash::kPureCall, false, SIGABRT, -1},
};

class UnreportedCrashTest : public CrashReporterTest, public ::testing::WithParamInterface<UnreportedCase> {};

TEST_P(UnreportedCrashTest, GoesOnAsBeforeTheClient) {
    const UnreportedCase& unreported = GetParam();
    fs::remove(folder_ + "/dump_report.exe");
    ChildSetup setup;
    setup.crash = unreported.crash;
    setup.previousHandler = unreported.previousHandler;
    const ChildEnd end = CrashChild(setup);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, unreported.endSignal);
    EXPECT_EQ(end.exitCode, unreported.exitCode);
    EXPECT_FALSE(ReadFindings(FindingsPath()).written);
}

INSTANTIATE_TEST_SUITE_P(Unreported, UnreportedCrashTest, ::testing::ValuesIn(kUnreportedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
