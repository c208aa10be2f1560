// The developer console on a real terminal: the core runs in a child process under a
// pseudo-terminal made by the test, which types keys into it, reads what it draws, and
// checks the terminal's settings while the console runs and after the child ended in
// every way: ctrl+q, a console command, a signal, a crash, a stop and a continue (also
// one that comes right after the terminal was switched to raw mode).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits on a process or a peer are bounded generously: they catch hangs, not slowness.
constexpr auto kLimit = std::chrono::seconds(30);

bool IsRaw(const termios& settings) {
    return (settings.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

bool IsCooked(const termios& settings) {
    return (settings.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG);
}

// One run of the helper under a pseudo-terminal of its own.
class TerminalSession {
public:
    // environment: NAME=VALUE entries the helper gets on top of the test's own.
    explicit TerminalSession(const fs::path& scratch, std::vector<std::pair<std::string, std::string>> environment = {})
        : scratch_(scratch), environment_(std::move(environment)) {}
    ~TerminalSession() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    bool Start() {
        const fs::path home = scratch_ / "home";
        const fs::path root = scratch_ / "root";
        fs::create_directories(home);
        fs::create_directories(root);
        const std::string rootText = root.string() + "/";
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        child_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (child_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("TERM", "xterm", 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("XDG_CONFIG_HOME");
            for (const auto& [name, value] : environment_) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            ::execl(VM_TERMINAL_CONSOLE_HELPER, VM_TERMINAL_CONSOLE_HELPER, rootText.c_str(), nullptr);
            ::_exit(127);
        }
        if (child_ < 0) {
            return false;
        }
        // The terminal's settings outlive the child while the test holds its side open.
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return slave_ >= 0;
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until text shows up after what earlier waits found; false when it did not
    // come within the limit.
    bool WaitFor(const std::string& text) {
        const auto deadline = Clock::now() + kLimit;
        for (;;) {
            const size_t found = output_.find(text, searchFrom_);
            if (found != std::string::npos) {
                searchFrom_ = found + text.size();
                return true;
            }
            if (Clock::now() >= deadline || !ReadSome(100)) {
                if (Clock::now() >= deadline) {
                    return false;
                }
            }
        }
    }

    // Waits for the child's end, reading what it still writes; the wait status, or -1.
    int WaitForExit() {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                ReadSome(50);
                return status;
            }
            ReadSome(20);
        }
        return -1;
    }

    // Waits until the child has stopped, reading what it writes meanwhile; false when it
    // did not stop within the limit (or ended).
    bool WaitForStop() {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t got = ::waitpid(child_, &status, WUNTRACED | WNOHANG);
            if (got == child_) {
                if (WIFSTOPPED(status)) {
                    return true;
                }
                child_ = -1;
                return false;
            }
            ReadSome(10);
        }
        return false;
    }

    termios Settings() const {
        termios settings{};
        tcgetattr(slave_, &settings);
        return settings;
    }
    // Waits until the terminal's settings satisfy check (they change without output).
    template <typename Check>
    bool WaitForSettings(Check check) {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            if (check(Settings())) {
                return true;
            }
            ReadSome(20);
        }
        return false;
    }

    pid_t Child() const { return child_; }
    const std::string& Output() const { return output_; }
    std::string Since(size_t at) const { return output_.substr(std::min(at, output_.size())); }
    size_t Mark() const { return output_.size(); }

private:
    bool ReadSome(int waitMs) {
        pollfd entry{master_, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof(buffer));
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            return false;
        }
        output_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    fs::path scratch_;
    std::vector<std::pair<std::string, std::string>> environment_;
    pid_t child_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
    size_t searchFrom_ = 0;
};

class TerminalConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "terminal_console_XXXXXX").string();
        scratch = fs::path(::mkdtemp(pattern.data()));
        session = std::make_unique<TerminalSession>(scratch);
        ASSERT_TRUE(session->Start());
        ASSERT_TRUE(session->WaitFor("\x1b]0;Vellmark Console\x07")) << session->Output();
        ASSERT_TRUE(session->WaitFor(">")) << "the prompt is drawn: " << session->Output();
        ASSERT_TRUE(session->WaitForSettings(IsRaw)) << "keys reach the console one by one, unechoed";
    }
    void TearDown() override {
        session.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    fs::path scratch;
    std::unique_ptr<TerminalSession> session;
};

TEST_F(TerminalConsoleTest, TypedLinesRunAndCtrlQEndsWithTheTerminalRestored) {
    session->Send("Echo hello\r");
    ASSERT_TRUE(session->WaitFor(">Echo hello")) << "the entered line is echoed: " << session->Output();
    ASSERT_TRUE(session->WaitFor("\nhello")) << session->Output();

    // Up brings the line back; the edits go where the cursor is.
    session->Send("\x1b[A");
    session->Send("\x1b[D\x1b[D\x1b[D\x1b[D\x1b[DX\r");
    ASSERT_TRUE(session->WaitFor(">Echo Xhello")) << session->Output();
    ASSERT_TRUE(session->WaitFor("\nXhello")) << session->Output();

    session->Send("\x11");  // ctrl+q
    const int status = session->WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(IsCooked(session->Settings())) << "line editing, echo and signals are back";
    EXPECT_NE(session->Output().find("\x1b[?2004l"), std::string::npos) << "paste marking is switched off";
}

TEST_F(TerminalConsoleTest, ColoursAreDrawnAndControlCharactersOfOutputAreNot) {
    session->Send("Echo \"^rred\\x1b]0;evil\\x07 done\"\r");
    ASSERT_TRUE(session->WaitFor("\x1b[0;91mred]0;evil done")) << session->Output();
    EXPECT_EQ(session->Output().find("\x1b]0;evil"), std::string::npos)
        << "an escape sequence in output never reaches the terminal";
    session->Send("Quit\r");
    const int status = session->WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_TRUE(IsCooked(session->Settings()));
}

TEST_F(TerminalConsoleTest, PastedLineBreaksDoNotSubmitTheLine) {
    session->Send("\x1b[200~Echo pas\nted\x1b[201~");
    session->Send("\r");
    ASSERT_TRUE(session->WaitFor("\npasted")) << session->Output();
    session->Send("\x11");
    EXPECT_TRUE(WIFEXITED(session->WaitForExit()));
}

TEST_F(TerminalConsoleTest, TerminationSignalRestoresTheTerminal) {
    ::kill(session->Child(), SIGTERM);
    const int status = session->WaitForExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(IsCooked(session->Settings()));
}

TEST_F(TerminalConsoleTest, HangupRestoresTheTerminal) {
    ::kill(session->Child(), SIGHUP);
    const int status = session->WaitForExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    EXPECT_TRUE(IsCooked(session->Settings()));
}

TEST_F(TerminalConsoleTest, CrashRestoresTheTerminal) {
    session->Send("Crash\r");
    const int status = session->WaitForExit();
    ASSERT_NE(status, -1) << "the crashed child ended";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a crash is no clean exit";
    EXPECT_TRUE(IsCooked(session->Settings()));
}

TEST_F(TerminalConsoleTest, StoppedTheTerminalIsCookedAndContinuedRawAgain) {
    ::kill(session->Child(), SIGTSTP);
    ASSERT_TRUE(session->WaitForSettings(IsCooked)) << "stopped, the terminal is the shell's again";
    int status = 0;
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline && ::waitpid(session->Child(), &status, WUNTRACED | WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFSTOPPED(status));
    ::kill(session->Child(), SIGCONT);
    ASSERT_TRUE(session->WaitForSettings(IsRaw));
    session->Send("Echo back\r");
    ASSERT_TRUE(session->WaitFor("\nback")) << session->Output();
    session->Send("\x11");
    EXPECT_TRUE(WIFEXITED(session->WaitForExit()));
    EXPECT_TRUE(IsCooked(session->Settings()));
}

// A stop signal at the worst moment: right after the terminal's settings became raw,
// before the code that changed them goes on (the helper stops itself there). Every such
// stop hands the terminal back cooked; continued, the console takes raw mode up again.
struct StopAfterRawCase {
    const char* name;
    // Whether the test stops and continues the running console first, so that the first
    // stop comes as raw mode is taken up again rather than as it is entered.
    bool stopAndContinueFirst;
    // How many raw changes in a row the helper stops after: each continue is followed by
    // another change to raw settings.
    int stops;
};

void PrintTo(const StopAfterRawCase& c, std::ostream* os) { *os << c.name; }

class TerminalStopAfterRawTest : public ::testing::TestWithParam<StopAfterRawCase> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "terminal_console_XXXXXX").string();
        scratch = fs::path(::mkdtemp(pattern.data()));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    fs::path scratch;
};

TEST_P(TerminalStopAfterRawTest, StoppedTheTerminalIsCooked) {
    const StopAfterRawCase& c = GetParam();
    const int skip = c.stopAndContinueFirst ? 1 : 0;
    TerminalSession session(scratch,
                            {{"VM_STOP_AFTER_RAW", std::to_string(skip) + "," + std::to_string(c.stops)}});
    ASSERT_TRUE(session.Start());
    if (c.stopAndContinueFirst) {
        ASSERT_TRUE(session.WaitFor(">")) << session.Output();
        ASSERT_TRUE(session.WaitForSettings(IsRaw));
        ::kill(session.Child(), SIGTSTP);
        ASSERT_TRUE(session.WaitForStop());
        ASSERT_TRUE(IsCooked(session.Settings()));
        ::kill(session.Child(), SIGCONT);
    }
    for (int stop = 0; stop < c.stops; ++stop) {
        ASSERT_TRUE(session.WaitForStop()) << "stop " << stop << ": " << session.Output();
        ASSERT_TRUE(IsCooked(session.Settings())) << "stop " << stop << ": the shell gets its terminal back as it was";
        ::kill(session.Child(), SIGCONT);
    }
    ASSERT_TRUE(session.WaitForSettings(IsRaw)) << "continued, raw mode is taken up again";
    session.Send("Echo back\r");
    ASSERT_TRUE(session.WaitFor("\nback")) << session.Output();
    session.Send("\x11");
    const int status = session.WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(IsCooked(session.Settings()));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, TerminalStopAfterRawTest,
    ::testing::Values(StopAfterRawCase{"entering_raw_mode", false, 2}, StopAfterRawCase{"resuming_raw_mode", true, 2}),
    [](const ::testing::TestParamInfo<StopAfterRawCase>& info) { return std::string(info.param.name); });

TEST_F(TerminalConsoleTest, KillSystemConsoleHandsTheTerminalBack) {
    session->Send("KillSystemConsole\r");
    ASSERT_TRUE(session->WaitForSettings(IsCooked));
    ::kill(session->Child(), SIGTERM);
    session->WaitForExit();
}

}  // namespace
