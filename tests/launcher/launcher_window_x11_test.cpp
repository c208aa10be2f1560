// The updater program with its launcher window on a private Xvfb server, during a demo
// update from local stand-in services: the window's pixels (progress bar, status text, no
// text left behind when the text shrinks), closing the window, the box that asks for
// running game clients to be closed, answered with keys, and how a canceled or failed
// update ends on the screen. The Chinese texts run in locale C, where the launcher's own
// font and fontconfig's face for the locale have no Chinese.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"
#include "support/stand_in_server.h"
// After the JSON reader, whose names the X headers' macros would take.
#include "support/missing_glyph.h"
#include "support/x11_client.h"
#include "ui/c_messagebox_x11.h"
#include "ui/c_typeface.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::ColorNear;
using test_support::ReadWholeFile;
using test_support::SScreenshot;
using test_support::X11Client;

// The faces this process renders for comparison are those the updater finds in locale C.
const bool kLocaleC = test_support::UseLocaleC();

constexpr uint32_t kBackground = 0x203050;
constexpr uint32_t kBar = 0x20E040;
constexpr int kBarWidth = 378;
constexpr int kBarHeight = 14;
constexpr int kBarLeft = 44;
constexpr int kBarTop = 198;
// The window's client area sits one border pixel inside the container.
constexpr int kBorder = 1;
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLongText = "Checking every file of the game, please wait ";
constexpr const char* kShortText = "Get ";
// The "zh" table: one character while the update runs, a long text once it has ended.
constexpr const char* kChineseTable =
    "checking_files\t查\ninstalling_files\t装\n"
    "update_canceled\t更新已取消，请重新启动\nupdate_error\t更新失败，请检查网络连接\n";
// Where the long texts reach and the short ones (one character, the percent) do not.
constexpr int kEndedTextLeft = 250;
constexpr int kEndedTextRight = 330;

// A started program whose output goes to a file.
class Program {
public:
    ~Program() { Kill(); }
    bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const std::string& outputPath) {
        std::vector<std::string> argvText = arguments;
        std::vector<char*> argv;
        for (std::string& text : argvText) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = text.rfind("UPDATER_MESSAGEBOX_ANSWER=", 0) == 0;
            for (const std::string& own : environment)
                replaced = replaced || text.rfind(own.substr(0, own.find('=') + 1), 0) == 0;
            if (!replaced) envText.push_back(text);
        }
        envText.insert(envText.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }
    // The exit code, -1 when the program did not end within limit.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (pid_ == 0) {
            return ended_;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    bool IsRunning() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    // True when the program has ended (its exit code is then kept for Wait).
    bool HasEnded() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid_ == 0;
    }

private:
    pid_t pid_ = 0;
    int ended_ = -1;
};

void WriteSolidPng(const std::string& path, int width, int height, uint32_t rgb) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* canvas = cairo_create(surface);
    cairo_set_source_rgb(canvas, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(canvas);
    cairo_destroy(canvas);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

// The width of the bar's filled part in a screenshot of the container.
int FilledWidth(const SScreenshot& shot) {
    int filled = 0;
    const int y = kBorder + kBarTop + kBarHeight / 2;
    while (filled < kBarWidth && ColorNear(shot.At(kBorder + kBarLeft + filled, y), kBar, 24)) ++filled;
    return filled;
}

// Pixels of text (near white) in a column range of the status line.
int TextPixels(const SScreenshot& shot, int fromX, int toX) {
    int count = 0;
    for (int y = kBorder + 208; y < kBorder + 237 && y < shot.height; ++y)
        for (int x = kBorder + fromX; x < kBorder + toX && x < shot.width; ++x)
            if (ColorNear(shot.At(x, y), 0xFFFFFF, 40)) ++count;
    return count;
}

// Pixels that are not the background in a column range of the status line.
int ForeignPixels(const SScreenshot& shot, int fromX, int toX) {
    int count = 0;
    for (int y = kBorder + 208; y < kBorder + 237 && y < shot.height; ++y)
        for (int x = kBorder + fromX; x < kBorder + toX && x < shot.width; ++x)
            if (!ColorNear(shot.At(x, y), kBackground, 4)) ++count;
    return count;
}

class LauncherWindowX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kLocaleC);
        ASSERT_TRUE(temp.IsValid());
        ASSERT_TRUE(client.IsOpen()) << "no X server";
        ASSERT_TRUE(fs::exists(kFont)) << "fonts-dejavu-core is not installed";
        game = temp.Path() + "game/";
        release = temp.Path() + "release/";
        home = temp.Path() + "home/";
        fs::create_directories(game + "bin");
        fs::create_directories(game + "updater");
        fs::create_directories(home);
        program = game + "bin/updater";
        fs::copy_file(VM_UPDATER_BINARY, program);
        // The program finds its analytics library beside it, and only there.
        fs::copy_file(fs::path(VM_UPDATER_BINARY).parent_path() / "libqxdata_report_telvo.so",
                      game + "bin/libqxdata_report_telvo.so");
        // The launcher's data files: no "zh" table, so the "en" one and game.ttf are used.
        WriteSolidPng(game + "updater/background_cn.png", 466, 237, kBackground);
        WriteSolidPng(game + "updater/moxel_progressbar.png", kBarWidth, kBarHeight, kBar);
        std::ofstream(game + "updater/updater_en.str")
            << "checking_files\t" << kLongText << "\ninstalling_files  " << kShortText << "\n";
        fs::copy_file(kFont, game + "updater/game.ttf");
        const char* screenshots = std::getenv("VM_SCREENSHOT_DIR");
        screenshotDir = screenshots != nullptr ? screenshots : "";
    }

    // Builds the demo release (one large file when big > 0) and starts its download host
    // with faults, then the version service that names that host.
    void StartServices(int big, const std::string& faults) {
        ASSERT_EQ(test_support::RunProgram({"python3", std::string(VM_TOOLS_DIR) + "/make_demo_release.py",
                                            "--release", release, "--game", game, "--big-file", std::to_string(big),
                                            "--download-host", "http://127.0.0.1:1"}),
                  0);
        // The largest download and the manifest (named by the reply) are the fault targets.
        std::string largest;
        uintmax_t largestSize = 0;
        for (const auto& entry : fs::recursive_directory_iterator(release + "archives")) {
            if (entry.is_regular_file() && entry.file_size() > largestSize) {
                largestSize = entry.file_size();
                largest = fs::relative(entry.path(), release + "archives").string();
            }
        }
        std::string script = ReadWholeFile(release + "version_service.json");
        const std::string manifestHash = Member(script, "manifestHash");
        const std::string manifest = manifestHash.substr(0, 2) + "/" + manifestHash.substr(0, 4) + "/" + manifestHash;
        std::string faultText = faults;
        ReplaceAll(faultText, "BIG", largest);
        ReplaceAll(faultText, "MANIFEST", manifest);
        ASSERT_TRUE(downloads.Start(R"({"archives":")" + release + R"(archives","faults":)" + faultText + "}",
                                    "", "", "download_host.py"))
            << downloads.ErrorOutput();
        ReplaceAll(script, "http://127.0.0.1:1", "http://127.0.0.1:" + std::to_string(downloads.Port()));
        ASSERT_TRUE(service.Start(script, "", "", "version_service.py")) << service.ErrorOutput();
    }

    static std::string Member(const std::string& json, const std::string& name) {
        const size_t at = json.find("\"" + name + "\"");
        const size_t open = json.find('"', json.find(':', at) + 1);
        return json.substr(open + 1, json.find('"', open + 1) - open - 1);
    }
    static void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    // The player's texts in Chinese, with the game's own font (which has no Chinese), in
    // the locale of most machines.
    void UseChineseTexts() {
        std::ofstream(game + "updater/updater_zh.str") << kChineseTable;
        fs::copy_file(kFont, game + "updater/game_zh.ttf");
        locale = {"LANG=C", "LC_ALL=C", "LANGUAGE=", "FC_LANG="};
    }

    void StartUpdater() {
        const std::string autoexec = "Set launcher_versionServiceAddress 127.0.0.1:" + std::to_string(service.Port()) +
                                     "; Set launcher_versionServiceSecure 0";
        std::vector<std::string> environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + ".config",
                                                "XDG_DATA_HOME=" + home + ".local/share"};
        environment.insert(environment.end(), locale.begin(), locale.end());
        environment.insert(environment.end(), analytics.begin(), analytics.end());
        std::vector<std::string> command = {program, "-noconfigwrite", "-autoexec", autoexec};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(updater.Start(command, environment, temp.Path() + "updater.out"));
        container = client.WaitForWindow("Q5_ContainerWindow");
        ASSERT_NE(container, 0u) << Output();
    }

    std::string Output() const { return ReadWholeFile(temp.Path() + "updater.out"); }

    // Takes screenshots until accept says yes (30 s at most); the last one.
    SScreenshot CaptureUntil(const std::function<bool(const SScreenshot&)>& accept) {
        SScreenshot shot;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            shot = client.Capture(container);
            if (shot.width > 0 && accept(shot)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return shot;
    }

    void Keep(const SScreenshot& shot, const std::string& name) const {
        if (!screenshotDir.empty()) shot.WritePng(screenshotDir + "/" + name + ".png");
    }

    test_support::TempDirectory temp;
    X11Client client;
    test_support::StandInHTTPServer downloads;
    test_support::StandInHTTPServer service;
    Program updater;
    Window container = 0;
    std::string game, release, home, program, screenshotDir;
    std::vector<std::string> locale;
    // The analytics library's hosts, when a test names its own.
    std::vector<std::string> analytics;
    // Options after the core's.
    std::vector<std::string> arguments;
};

// A port on 127.0.0.1 that takes connections and never answers: an analytics service
// behind a firewall that swallows what it is sent. Each connection is closed unanswered
// after a while, so that the library's threads end within its exit wait's limit.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        holder_ = std::thread([this] { Hold(); });
    }
    ~SilentPort() {
        stop_.store(true);
        if (holder_.joinable()) holder_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int Port() const { return port_; }

private:
    static constexpr auto kHold = std::chrono::milliseconds(1500);
    void Hold() {
        std::vector<std::pair<int, std::chrono::steady_clock::time_point>> held;
        while (!stop_.load()) {
            const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (taken >= 0) held.emplace_back(taken, std::chrono::steady_clock::now());
            const auto now = std::chrono::steady_clock::now();
            for (auto it = held.begin(); it != held.end();) {
                if (now - it->second >= kHold) {
                    ::close(it->first);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const auto& entry : held) ::close(entry.first);
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread holder_;
};

// The missing-glyph box of the launcher's font at the status line's size.
test_support::SGlyphMask LauncherFontBox() {
    std::ifstream file(kFont, std::ios::binary);
    std::shared_ptr<CTypeface> face = CTypeface::FromMemory(
        std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    return test_support::RenderMissingGlyph(face->GetScaledFont(14.0f), 14.0);
}

// White text on its black outline: the ink of the status line.
int StatusLineBoxes(const SScreenshot& shot) {
    return test_support::CountMaskMatches(shot, kBorder + 150, kBorder + 200, shot.width, shot.height, 0x000000,
                                          0xFFFFFF, LauncherFontBox());
}

TEST_F(LauncherWindowX11Test, ShowsBarAndStatusDuringAnUpdateAndQuitsWithZeroWhenClosed) {
    // The manifest comes late (the long status text shows meanwhile); the large file stops
    // at half its bytes for two minutes.
    StartServices(4000000, R"({"MANIFEST":{"delay":1,"delay_seconds":3.0},"BIG":{"stall":1,"stall_seconds":120}})");
    StartUpdater();
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(client.Geometry(container, x, y, width, height));
    EXPECT_EQ(width, 466 + 2 * kBorder);
    EXPECT_EQ(height, 237 + 2 * kBorder);

    const SScreenshot checking = CaptureUntil([](const SScreenshot& shot) { return TextPixels(shot, 330, 440) > 20; });
    Keep(checking, "launcher-checking");
    ASSERT_GT(TextPixels(checking, 330, 440), 20) << "the long status text never showed\n" << Output();
    EXPECT_TRUE(ColorNear(checking.At(kBorder + 10, kBorder + 100), kBackground));

    const SScreenshot half = CaptureUntil([](const SScreenshot& shot) { return FilledWidth(shot) >= kBarWidth * 45 / 100; });
    Keep(half, "launcher-half");
    const int filled = FilledWidth(half);
    EXPECT_GE(filled, kBarWidth * 45 / 100) << Output();
    EXPECT_LE(filled, kBarWidth * 55 / 100);
    // Past the filled part the background shows, not the bar.
    EXPECT_TRUE(ColorNear(half.At(kBorder + kBarLeft + filled + 3, kBorder + kBarTop + 7), kBackground, 4));
    // The short text is there, and nothing of the long one is left where it was.
    EXPECT_GT(TextPixels(half, 150, 330), 20);
    EXPECT_EQ(ForeignPixels(half, 330, 466), 0) << "the old status text smeared";

    client.RequestClose(container);
    EXPECT_EQ(updater.Wait(), 0) << Output();
    // What arrived of the stalled file stays for the next run.
    uintmax_t kept = 0;
    if (fs::exists(game + "updater_resume_data")) {
        for (const auto& entry : fs::recursive_directory_iterator(game + "updater_resume_data"))
            if (entry.is_regular_file()) kept += entry.file_size();
    }
    EXPECT_GT(kept, 1000000u) << Output();
    EXPECT_NE(ReadWholeFile(game + "vellmark.version").find("1.0.0.0"), std::string::npos);
}

TEST_F(LauncherWindowX11Test, WindowIsGoneWhenTheGameStartsWhileTheAnalyticsExitWaitGoesOn) {
    // Every analytics host takes connections and answers none: at its end the updater
    // waits for the library to send what it holds (the game's start among it).
    SilentPort silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
    analytics = {"QXDATA_REPORT_REPORT_HOST=" + host, "QXDATA_REPORT_STRATEGY_HOST=" + host,
                 "QXDATA_REPORT_DEVICE_HOST=" + host};
    // The game the update hands over to lists the screen's windows the moment it starts.
    const std::string probe = temp.Path() + "probe/vellmark.exe";
    const std::string started = temp.Path() + "probe/started";
    fs::create_directories(temp.Path() + "probe");
    std::ofstream(probe) << "#!/bin/sh\nxwininfo -root -children > \"$1.windows\" 2>&1\necho started > \"$1\"\n";
    fs::permissions(probe, fs::perms::owner_all);
    ASSERT_EQ(test_support::RunProgram({"python3", std::string(VM_TOOLS_DIR) + "/make_channels.py", "cn_prod_vantu",
                                        game + "bin/channels.ini"}),
              0);
    arguments = {"-update", probe + " " + started};
    StartServices(0, "{}");
    StartUpdater();
    char id[32];
    std::snprintf(id, sizeof(id), "0x%lx ", static_cast<unsigned long>(container));
    ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(started) || updater.HasEnded(); },
                                        std::chrono::seconds(60)))
        << Output();
    ASSERT_TRUE(fs::exists(started)) << "the game was not started\n" << Output();
    const std::string windows = ReadWholeFile(started + ".windows");
    ASSERT_NE(windows.find("child"), std::string::npos) << windows;
    // By the game's start the launcher window is destroyed...
    EXPECT_EQ(windows.find(id), std::string::npos) << "the launcher window " << id << "was there:\n" << windows;
    // ...while the updater is still at the library's exit wait, which nothing on the
    // screen waits for.
    EXPECT_FALSE(updater.HasEnded()) << "the updater ended before the exit wait could be seen\n" << Output();
    EXPECT_EQ(updater.Wait(), 0) << Output();
}

TEST_F(LauncherWindowX11Test, RunningGameClientBoxAnsweredRetryThenCancel) {
    StartServices(0, "{}");
    // A stand-in game client: a running program whose file is the game's client.
    fs::copy_file("/bin/sleep", game + "bin/vellmark.exe");
    Program client;
    ASSERT_TRUE(client.Start({game + "bin/vellmark.exe", "600"}, {}, temp.Path() + "client.out"));
    StartUpdater();

    int boxes = 0;
    for (const KeySym answer : {XK_Return, XK_Escape}) {
        const Window box = this->client.WaitForWindow("Q5_MessageBox");
        ASSERT_NE(box, 0u) << "no box asked for the game client\n" << Output();
        ++boxes;
        ASSERT_TRUE(test_support::WaitUntil([&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(this->client.Get(), &focus, &revert);
            return focus == box;
        }, std::chrono::seconds(30)));
        if (boxes == 1) Keep(this->client.Capture(box), "game-client-box");
        this->client.Tap(answer);
        ASSERT_TRUE(test_support::WaitUntil([&] {
            const std::vector<Window> shown = this->client.FindWindows("Q5_MessageBox");
            return std::find(shown.begin(), shown.end(), box) == shown.end();
        }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(boxes, 2);
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return ReadWholeFile(game + "vellmark_update.log").find("Update canceled.") != std::string::npos;
    }, std::chrono::seconds(30))) << Output();
    EXPECT_NE(ReadWholeFile(game + "vellmark.version").find("1.0.0.0"), std::string::npos);
    EXPECT_TRUE(client.IsRunning());
    // The canceled update leaves the window up until the user closes it.
    this->client.RequestClose(container);
    EXPECT_EQ(updater.Wait(), 0) << Output();
}

TEST_F(LauncherWindowX11Test, CanceledUpdateShowsTheCanceledTextInChinese) {
    UseChineseTexts();
    // The large file stops at half its bytes; the configuration script cancels the update
    // once the test says so (as the console command would).
    StartServices(4000000, R"({"BIG":{"stall":1,"stall_seconds":120}})");
    const std::string signal = temp.Path() + "cancel-now";
    std::ofstream(game + "main.lua") << "newthread(function()\n"
                                     << "  while true do\n"
                                     << "    local f = io.open('" << signal << "', 'r')\n"
                                     << "    if f then f:close() break end\n"
                                     << "    wait(20)\n"
                                     << "  end\n"
                                     << "  Cmd('CancelUpdate')\n"
                                     << "end)\n";
    StartUpdater();

    // While the update runs: one character and the percent.
    const SScreenshot running =
        CaptureUntil([](const SScreenshot& shot) { return FilledWidth(shot) >= kBarWidth * 45 / 100; });
    ASSERT_GE(FilledWidth(running), kBarWidth * 45 / 100) << Output();
    EXPECT_GT(TextPixels(running, 150, kEndedTextLeft), 20);
    EXPECT_LE(TextPixels(running, kEndedTextLeft, kEndedTextRight), 20);
    std::ofstream(signal) << "now\n";

    // The update has ended; the window stays and says so until the user closes it.
    const SScreenshot canceled = CaptureUntil(
        [](const SScreenshot& shot) { return TextPixels(shot, kEndedTextLeft, kEndedTextRight) > 20; });
    Keep(canceled, "launcher-canceled-chinese");
    EXPECT_GT(TextPixels(canceled, kEndedTextLeft, kEndedTextRight), 20)
        << "the canceled update's text never showed\n" << Output();
    EXPECT_EQ(StatusLineBoxes(canceled), 0) << "a character of the status line shows the missing-glyph box";
    // The bar stays where the update stopped.
    EXPECT_GE(FilledWidth(canceled), kBarWidth * 45 / 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(TextPixels(client.Capture(container), kEndedTextLeft, kEndedTextRight), 20) << "the text went again";
    EXPECT_TRUE(updater.IsRunning());
    client.RequestClose(container);
    EXPECT_EQ(updater.Wait(), 0) << Output();
}

TEST_F(LauncherWindowX11Test, FailedUpdateShowsItsTextBehindAReadableErrorBox) {
    UseChineseTexts();
    // Every copy of the large file arrives damaged: the download fails, the error box comes.
    StartServices(4000000, R"({"BIG":{"corrupt":20}})");
    StartUpdater();

    const Window box = client.WaitForWindow(CMessageBoxX11::kClassName, std::chrono::seconds(60));
    ASSERT_NE(box, 0u) << "no error box\n" << Output();
    SScreenshot boxShot;
    ASSERT_TRUE(test_support::WaitUntil([&] {
        boxShot = client.Capture(box);
        int dark = 0;
        for (const uint32_t pixel : boxShot.pixels) dark += pixel < 0x404040 ? 1 : 0;
        return dark > 100;
    }, std::chrono::seconds(30)));
    Keep(boxShot, "update-error-box");
    const SScreenshot behind = client.Capture(container);
    Keep(behind, "launcher-failed-chinese");

    // The box's Chinese text, in locale C, shows no missing-glyph box.
    const test_support::SGlyphMask defaultBox = test_support::RenderMissingGlyph(
        CTypeface::GetDefault()->GetScaledFont(CMessageBoxX11::kTextSize), CMessageBoxX11::kTextSize);
    EXPECT_EQ(test_support::CountMaskMatches(boxShot, 0, 0, boxShot.width, boxShot.height - 48,
                                             CMessageBoxX11::kBackgroundColor & 0xFFFFFF, 0x000000, defaultBox),
              0)
        << "a character of the error box shows the missing-glyph box";
    // Behind it the window tells that the update failed.
    EXPECT_GT(TextPixels(behind, kEndedTextLeft, kEndedTextRight), 20) << "the failed update's text is not shown";
    EXPECT_EQ(StatusLineBoxes(behind), 0) << "a character of the status line shows the missing-glyph box";

    client.Tap(XK_Return);
    EXPECT_EQ(updater.Wait(), 1) << Output();
    EXPECT_NE(ReadWholeFile(game + "check.log").find("download file fail ( 4 ) "), std::string::npos);
}

// The demo (docs/demo.md) with a large file to watch in the window: a file beyond what the
// random generator gives in one piece, made in a process allowed far less memory than the
// file, and every byte of it checked against the manifest.
TEST_F(LauncherWindowX11Test, DemoReleaseWithAFileLargerThanItsMemory) {
    constexpr const char* kBigFile = "300000000";
    ASSERT_EQ(test_support::RunProgram({"prlimit", "--as=268435456", "python3",
                                        std::string(VM_TOOLS_DIR) + "/make_demo_release.py", "--release", release,
                                        "--game", game, "--big-file", kBigFile}),
              0);
    // Read back a piece at a time: the gzip file named by the SHA-1 of its content, its
    // sizes and CRCs as the manifest gives them.
    const char* check = R"(
import gzip, hashlib, os, sys, xml.etree.ElementTree as tree, zlib
release, size = sys.argv[1], int(sys.argv[2])
entry = [e for e in tree.parse(os.path.join(release, "manifest.xml")).getroot() if e.get("path") == "data/video.bin"][0]
digest = entry.get("hash")
path = os.path.join(release, "archives", digest[:2], digest[:4], digest)
framed_crc, content_crc, content, read = 0, 0, hashlib.sha1(), 0
with open(path, "rb") as raw:
    for piece in iter(lambda: raw.read(1 << 20), b""):
        framed_crc = zlib.crc32(piece, framed_crc)
with gzip.open(path, "rb") as unpacked:
    for piece in iter(lambda: unpacked.read(1 << 20), b""):
        content.update(piece)
        content_crc = zlib.crc32(piece, content_crc)
        read += len(piece)
assert read == size == int(entry.get("uncompressedSize")), (read, entry.get("uncompressedSize"))
assert os.path.getsize(path) == int(entry.get("size"))
assert content.hexdigest() == digest
assert "%08x" % framed_crc == entry.get("checksum") and "%08x" % content_crc == entry.get("sc")
)";
    EXPECT_EQ(test_support::RunProgram({"python3", "-c", check, release, kBigFile}), 0);
}

}  // namespace
