// Prints 100,000 lines into every open view of the developer console and times each
// frame: the terminal console (on a pseudo-terminal whose other side a thread drains),
// the console window and the console bitmap's window. Run under an X server (the script
// console_views_bench.sh starts a private Xvfb). Lines mix short and wrapping widths,
// colour codes and wide characters; the history is allowed to hold every line, so a
// frame that costs what the history holds rather than what is visible shows here.
//
//   console_views_frames [LINES [LINES_PER_FRAME]]
//
// Prints, per view, the mean, 99th percentile and worst frame in milliseconds (wall time
// and processor time of the main thread), and "goal met" when every frame of every view
// stayed under 16 ms of wall time.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/c_console.h"
#include "console/c_cvar.h"
#include "foundation/files/c_filehandle.h"
#include "platform/c_messagepump.h"
#include "platform/desktop_services.h"
#include "system/c_system.h"
#include "system/c_systemconsole.h"
#include "system/c_windowlist.h"
#include "ui/c_consolewindow.h"
#include "ui/c_desktopservices_x11.h"
#include "ui/c_skiawindow.h"
#include "ui/window_commands.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 16.0;

std::string MakeLine(int32_t index) {
    switch (index % 5) {
        case 0:
            return "line " + std::to_string(index);
        case 1:
            return "^1[net] ^7reply ^3" + std::to_string(index) + " ^2ok ^5" + std::string(40, '=');
        case 2:
            // Wraps over several rows of every view.
            return "^4" + std::string(150, 'w') + " " + std::to_string(index) + " " + std::string(150, 'v');
        case 3:
            return "\xE6\x9B\xB4\xE6\x96\xB0\xE4\xB8\xAD ^6" + std::to_string(index) +
                   " \xE8\xBF\x9B\xE5\xBA\xA6 \xEF\xBC\x85\xEF\xBC\x85\xEF\xBC\x85";
        default:
            return "\tfile\t" + std::to_string(index) + "\tsize\t" + std::to_string(index * 7);
    }
}

// The other side of the terminal: read and thrown away, as a terminal emulator would.
class TerminalDrain {
public:
    bool Open() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        winsize size{};
        size.ws_col = 120;
        size.ws_row = 40;
        ::ioctl(slave_, TIOCSWINSZ, &size);
        reader_ = std::thread([this] { Drain(); });
        return true;
    }
    ~TerminalDrain() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
    }
    // The console takes ownership of this descriptor.
    int ReleaseSlave() { return std::exchange(slave_, -1); }

private:
    void Drain() {
        char buffer[65536];
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0 && ::read(master_, buffer, sizeof(buffer)) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Wall time and the main thread's processor time of each frame: on a machine shared with
// other work the wall time also holds the moments the thread waited for a core.
struct SFrameTimes {
    const char* name;
    std::vector<double> ms;
    std::vector<double> cpuMs;

    void Report() {
        std::string late;
        for (size_t i = 0; i < ms.size(); ++i) {
            if (ms[i] >= kGoalMs) late += " " + std::to_string(i);
        }
        Print("wall", ms);
        Print("cpu", cpuMs);
        if (!late.empty()) std::printf("%-16s frames over the goal:%s\n", "", late.c_str());
    }
    bool MeetsGoal() const { return !ms.empty() && *std::max_element(ms.begin(), ms.end()) < kGoalMs; }

    void Print(const char* what, std::vector<double> values) const {
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (const double value : values) sum += value;
        const double p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
        std::printf("%-16s %-4s frames %zu  mean %7.3f ms  p99 %7.3f ms  worst %7.3f ms\n", name, what,
                    values.size(), sum / static_cast<double>(values.size()), p99, values.back());
    }
};

// One timed step: wall and thread processor time from construction to Stop.
class CFrameClock {
public:
    CFrameClock() : wall_(Clock::now()), cpu_(ThreadCpuMs()) {}
    void Stop(SFrameTimes& into) const {
        into.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall_).count());
        into.cpuMs.push_back(ThreadCpuMs() - cpu_);
    }

private:
    static double ThreadCpuMs() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    Clock::time_point wall_;
    double cpu_;
};

// The process's processor time (every thread, the windows' UI threads included) while
// frame() runs for 5 s, in percent of one core.
template <typename Frame>
double MeasureIdleCpu(Frame frame) {
    const auto processMs = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    };
    const auto start = Clock::now();
    const double cpuStart = processMs();
    while (Clock::now() - start < std::chrono::seconds(5)) {
        frame();
    }
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return (processMs() - cpuStart) / wallMs * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t totalLines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int32_t linesPerFrame = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

    InitDisplayThreads();
    CConsole console;
    console.MakeCurrent();
    RegisterConsoleCvars();
    con_addLogHeader.value = false;
    con_maxOutputHistory.value = totalLines + 1000;
    CSystem system("console_views_frames", "Rathen\\Updater");
    CWindow::SetWindowTitle("Vellmark Updater");
    std::shared_ptr<CMessagePump> pump = CMessagePump::ForCurrentThread();
    if (!CDesktopServicesX11::Install()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    // The main loop's own idle cost, before any view is open, for comparison.
    const double baselinePercent = MeasureIdleCpu([&] {
        pump->Pump();
        system.UpdateCursorPosition();
        console.Frame();
        CWindowList::Instance().Frame();
        pump->WaitForWork(1);
    });

    TerminalDrain terminal;
    if (!terminal.Open()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    CSystemConsole& systemConsole = CSystemConsole::Instance();
    systemConsole.OpenOn(CFileHandle(terminal.ReleaseSlave()), "Vellmark Console");

    std::shared_ptr<CConsoleWindow> window = CreateConsoleWindow();
    std::shared_ptr<CSkiaWindow> bitmapWindow = CreateSkiaConsoleWindow();
    const auto shownBy = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < shownBy && !(window->IsInFront() || bitmapWindow->IsInFront())) {
        pump->Pump();
        CWindowList::Instance().Frame();
        pump->WaitForWork(5);
    }

    SFrameTimes terminalTimes{"terminal", {}, {}};
    SFrameTimes windowTimes{"console window", {}, {}};
    SFrameTimes bitmapTimes{"console bitmap", {}, {}};
    SFrameTimes allTimes{"whole frame", {}, {}};
    int32_t printed = 0;
    while (printed < totalLines) {
        const CFrameClock frame;
        pump->Pump();
        system.UpdateCursorPosition();
        // Printing reaches the terminal at once; the windows pick the lines up in their frames.
        const CFrameClock terminalStep;
        for (int32_t i = 0; i < linesPerFrame && printed < totalLines; ++i, ++printed) {
            console << MakeLine(printed) << kEndLine;
        }
        console.Frame();
        systemConsole.Frame();
        terminalStep.Stop(terminalTimes);
        const CFrameClock windowStep;
        window->Frame();
        windowStep.Stop(windowTimes);
        const CFrameClock bitmapStep;
        bitmapWindow->Frame();
        bitmapStep.Stop(bitmapTimes);
        frame.Stop(allTimes);
    }
    std::printf("%d lines, %d per frame, history %zu lines\n", totalLines, linesPerFrame, console.GetOutput().size());
    terminalTimes.Report();
    windowTimes.Report();
    bitmapTimes.Report();
    allTimes.Report();
    const bool met = terminalTimes.MeetsGoal() && windowTimes.MeetsGoal() && bitmapTimes.MeetsGoal();
    std::printf("%s (every frame of every view under %.0f ms)\n", met ? "goal met" : "GOAL MISSED", kGoalMs);

    // Then the views idle as the main loop leaves them: a frame, a wait of 1 ms, for 5 s.
    const double idlePercent = MeasureIdleCpu([&] {
        pump->Pump();
        system.UpdateCursorPosition();
        console.Frame();
        systemConsole.Frame();
        CWindowList::Instance().Frame();
        pump->WaitForWork(1);
    });
    std::printf("idle: %.2f %% of one core over 5 s with every view open, %.2f %% with none (the views' share: "
                "%.2f %%, goal <= 2 %%)\n",
                idlePercent, baselinePercent, idlePercent - baselinePercent);

    CWindowList::Instance().Clear();
    window.reset();
    bitmapWindow.reset();
    systemConsole.Close();
    SetDesktopServices(nullptr);
    return met ? 0 : 2;
}
