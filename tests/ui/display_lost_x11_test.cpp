// A display server that goes away mid-run: the windows on it close without ending the
// run, their UI thread ends, and message boxes fall back to their headless answers.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_display_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/c_window.h"

namespace {

// An Xvfb server of this test alone, which the test can kill.
class PrivateServer {
public:
    ~PrivateServer() { Kill(); }
    bool Start() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            ::dup2(ends[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                     "-noreset", nullptr);
            ::_exit(127);
        }
        ::close(ends[1]);
        std::string number;
        char c = 0;
        for (;;) {
            const ssize_t got = ::read(ends[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\n') break;
            number.push_back(c);
        }
        ::close(ends[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        while (!display_.empty() && (display_.back() == '\n')) display_.pop_back();
        // The number comes a moment before the server takes connections. The server
        // never resets when its last client leaves (-noreset): the probe below is its
        // only client, and a reset after it would refuse the test's own connection
        // that follows a moment later.
        for (int i = 0; i < 300; ++i) {
            if (Display* probe = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(probe);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the server as a lost display does for its clients, but through its own
    // shutdown: killed outright, it would leave its lock file and socket behind, and a
    // server that another test run starts at that moment could take the stale lock while
    // a third one does too, so that one display number leads to a server that is gone.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            bool reaped = false;
            for (int i = 0; i < 3000 && !reaped; ++i) {
                reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!reaped) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!reaped) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = 0;
        }
    }
    const std::string& Name() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

// The display the test program was started on.
const std::string g_startDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";

TEST(DisplayLostX11Test, WindowClosesWithoutQuittingAndBoxesGoHeadless) {
    ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
    PrivateServer server;
    ASSERT_TRUE(server.Start());
    ::setenv("DISPLAY", server.Name().c_str(), 1);

    // A thread of its own: its connection is opened on the private server.
    std::thread run([&] {
        const std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
        ASSERT_TRUE(CDesktopServicesX11::Install());
        auto window = std::make_shared<CSkiaWindow>(120, 60, true);
        ASSERT_TRUE(window->HasOwnWindow());
        for (int i = 0; i < 20; ++i) {
            pump->Pump();
            window->Frame();
            pump->WaitForWork(5);
        }
        server.Kill();

        bool quit = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (window->IsOpen() && std::chrono::steady_clock::now() < deadline) {
            quit = quit || pump->Pump().quit;
            window->Frame();
            pump->WaitForWork(10);
        }
        EXPECT_FALSE(window->IsOpen()) << "the window did not notice the server's end";
        EXPECT_FALSE(quit) << "a lost display must not end the run";
        EXPECT_FALSE(window->Frame());

        // The window's UI thread lost its connection too; letting go of the window
        // returns within the destructor's bound.
        const auto start = std::chrono::steady_clock::now();
        window.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

        EXPECT_EQ(GetDesktopServices(), nullptr);
        EXPECT_EQ(RunMessageBox("c", "t", EMessageBoxButtons::YesNo), EMessageBoxAnswer::Yes);
    });
    run.join();
    ::setenv("DISPLAY", g_startDisplay.c_str(), 1);
}

TEST(DisplayLostX11Test, UIThreadWithoutAServerReportsAtOnce) {
    // The main thread's connection works; the UI thread's cannot be opened. Its report
    // still comes, so creation neither hangs nor waits out its bound.
    std::thread run([&] {
        ASSERT_NE(CDisplay::ForCurrentThread(), nullptr);
        ::setenv("DISPLAY", ":65000", 1);
        const auto start = std::chrono::steady_clock::now();
        auto window = std::make_shared<CWindow>();
        window->Create(0, 0, 100, 50, 0x8, 1, "no container");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CWindow::kHandshakeTimeoutMs));
        EXPECT_FALSE(window->HasOwnWindow());
        EXPECT_EQ(window->GetContainer(), 0u);
        // The object still serves as a list member.
        EXPECT_TRUE(window->Frame());
        window.reset();
        ::setenv("DISPLAY", g_startDisplay.c_str(), 1);
    });
    run.join();
}

}  // namespace
