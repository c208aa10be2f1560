// Runs the real updater program in a scratch installation (program folder, home folder)
// against a stand-in version service, on a pseudo-terminal so that its log shows.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "launcher/update/update_test_support.h"
#include "support/child_processes.h"
#include "support/stand_in_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadWholeFile;

constexpr uint8_t kChannelFileKey = 0x5A;
constexpr const char* kAnalyticsLibrary = "libqxdata_report_telvo.so";

// One run of the updater on a pseudo-terminal.
class UpdaterRun {
public:
    ~UpdaterRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& environment) {
        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), arguments.begin(), arguments.end());
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("UPDATER_MESSAGEBOX_ANSWER");
            for (const auto& [name, value] : environment) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            std::vector<char*> argv;
            for (std::string& text : argvText) {
                argv.push_back(text.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        return true;
    }

    // Collects the output until the program ends; its exit code, -1 on a time-out.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (master_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                int status = 0;
                if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    Finish(status);
                    Drain();
                    return exitCode_;
                }
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(master_, chunk, sizeof(chunk));
            if (got <= 0) {
                break;  // EIO: every holder of the terminal has closed it
            }
            output_.append(chunk, static_cast<size_t>(got));
        }
        if (pid_ > 0) {
            int status = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    Finish(status);
                    return exitCode_;
                }
                ::usleep(10000);
            }
            return -1;
        }
        return exitCode_;
    }

    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
    }

    const std::string& Output() const { return output_; }

private:
    void Finish(int status) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = 0;
    }
    void Drain() {
        for (;;) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0) {
                return;
            }
            char chunk[4096];
            const ssize_t got = ::read(master_, chunk, sizeof(chunk));
            if (got <= 0) {
                return;
            }
            output_.append(chunk, static_cast<size_t>(got));
        }
    }

    pid_t pid_ = 0;
    int master_ = -1;
    int exitCode_ = -1;
    std::string output_;
};

// A scratch installation: <temp>/game/bin/updater (a copy: the process list names a
// program by its real file) and the analytics library beside it, a fake game client that records its arguments, a home folder.
class UpdaterE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.IsValid());
        game = temp.Path() + "game/";
        bin = game + "bin/";
        home = temp.Path() + "home/";
        fs::create_directories(bin);
        fs::create_directories(home);
        program = bin + "updater";
        fs::copy_file(VM_UPDATER_BINARY, program);
        // The analytics library is found beside the program.
        fs::copy_file(fs::path(VM_UPDATER_BINARY).parent_path() / kAnalyticsLibrary, bin + kAnalyticsLibrary);
        WriteRecorder(bin + "vellmark.exe");
        WriteRecorder(bin + "restart.sh");
    }

    // A program that records its arguments in started.txt, after startDelay seconds (a
    // game client takes a moment to come up).
    void WriteRecorder(const std::string& path, const char* startDelay = "0") {
        std::ofstream(path) << "#!/bin/sh\nsleep " << startDelay << "\necho \"$@\" > '" << game
                            << "started.tmp' && mv '" << game << "started.tmp' '" << game << "started.txt'\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    void WriteChannel(const std::string& channel) {
        std::string text = R"({"channel":")" + channel + R"("})";
        for (char& c : text) {
            c = static_cast<char>(static_cast<uint8_t>(c) ^ kChannelFileKey);
        }
        std::ofstream(bin + "channels.ini", std::ios::binary) << text;
    }

    void WriteVersionFile(const std::string& version) {
        std::ofstream(game + "vellmark.version")
            << R"(<version version=")" << version
            << R"(" arch="x86" os="windows" buildType="client" branch="main" product="vellmark"/>)";
    }

    // Serves the version reply (the master-request envelope around body) at the service path.
    bool StartService(const std::string& bodyJSON, int status = 200, double delay = 0.0) {
        std::string reply = R"({"body":)" + bodyJSON + "}";
        std::string escaped;
        for (char c : reply) {
            if (c == '"' || c == '\\') {
                escaped.push_back('\\');
            }
            escaped.push_back(c);
        }
        const std::string script = R"({"routes":{"/windows/versions":{"status":)" + std::to_string(status) +
                                   R"(,"delay":)" + std::to_string(delay) + R"(,"body":")" + escaped + R"("}}})";
        return service.Start(script);
    }

    static std::string ManifestJSON(const std::string& major, const std::string& minor, const std::string& micro,
                                    const std::string& hotfix,
                                    const std::string& hash = "0123456789abcdef0123456789abcdef01234567",
                                    const std::string& checksum = "1a2b3c4d") {
        return R"({"manifest":{"major":)" + major + R"(,"minor":)" + minor + R"(,"micro":)" + micro +
               R"(,"hotfix":)" + hotfix + R"(,"manifestHash":")" + hash + R"(","containerChecksum":")" + checksum +
               R"(","downloadHosts":"http://127.0.0.1:9"}})";
    }

    // Puts a manifest where the updater takes it without a download ("updater/" + its
    // digest, gzip-framed) and serves a reply naming it as build 1.2.3.5.
    bool ServeCachedManifest(const std::string& manifestXML) {
        CHash160 digest;
        digest.ComputeSHA1(manifestXML.data(), static_cast<uint32_t>(manifestXML.size()));
        fs::create_directories(game + "updater");
        const std::string gzip = update_test::GzipOf(manifestXML, temp.Path() + "manifest.gz");
        update_test::WriteFile(game + "updater/" + digest.ToHex(), gzip);
        CHash32 checksum;
        checksum.ComputeCRC32(gzip.data(), static_cast<uint32_t>(gzip.size()));
        return StartService(ManifestJSON("1", "2", "3", "5", digest.ToHex(), checksum.ToHex()));
    }

    std::vector<std::string> AutoExec(int port) const {
        return {"-autoexec", "CreateSystemConsole; Set launcher_versionServiceAddress 127.0.0.1:" +
                                 std::to_string(port) + "; Set launcher_versionServiceSecure 0"};
    }

    std::vector<std::pair<std::string, std::string>> Environment(bool answerBoxes = true) const {
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", home}, {"XDG_CONFIG_HOME", home + ".config"}, {"XDG_DATA_HOME", home + ".local/share"}};
        if (analytics.Port() != 0) {
            const std::string address = "127.0.0.1:" + std::to_string(analytics.Port());
            for (const char* name :
                 {"QXDATA_REPORT_REPORT_HOST", "QXDATA_REPORT_STRATEGY_HOST", "QXDATA_REPORT_DEVICE_HOST"}) {
                environment.emplace_back(name, address);
            }
        }
        if (answerBoxes) {
            environment.emplace_back("UPDATER_MESSAGEBOX_ANSWER", "ok");
        }
        return environment;
    }

    int Run(const std::vector<std::string>& arguments, bool answerBoxes = true) {
        UpdaterRun run;
        if (!run.Start(program, arguments, Environment(answerBoxes))) {
            return -2;
        }
        const int code = run.Wait();
        output = run.Output();
        return code;
    }

    std::string Started() const {
        test_support::WaitUntil([this] { return fs::exists(game + "started.txt"); }, std::chrono::seconds(30));
        return ReadWholeFile(game + "started.txt");
    }

    // The events the analytics stand-in received, in order (report requests only).
    std::vector<std::string> ReportedEvents() const {
        std::vector<std::string> events;
        for (const test_support::RecordedRequest& request : analytics.Requests()) {
            if (request.path != "/d.gif") {
                continue;
            }
            const size_t at = request.target.find("&eid=");
            if (at != std::string::npos) {
                const size_t end = request.target.find('&', at + 1);
                events.push_back(request.target.substr(at + 5, end == std::string::npos ? end : end - at - 5));
            }
        }
        return events;
    }

    test_support::TempDirectory temp;
    test_support::StandInHTTPServer service;
    // The analytics service; not started, the library reaches for hosts that do not exist.
    test_support::StandInHTTPServer analytics;
    std::string game;
    std::string bin;
    std::string home;
    std::string program;
    std::string output;
};

TEST_F(UpdaterE2ETest, NoUpdateStartsTheGame) {
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));

    EXPECT_EQ(Run(AutoExec(service.Port())), 0) << output;
    EXPECT_NE(output.find("There are no updates for vellmark"), std::string::npos) << output;
    EXPECT_EQ(Started(), "updater=1\n");

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/windows/versions?branch=cn_prod_Pelto");
    EXPECT_FALSE(fs::exists(game + "check.log"));
}

// The program looks for the analytics library beside itself and nowhere else: its run
// path is its own folder alone, so a game folder without the library fails to start on a
// machine that holds the build tree, as it would on a player's.
TEST_F(UpdaterE2ETest, WithoutTheAnalyticsLibraryBesideItTheProgramDoesNotStart) {
    std::string dynamic;
    {
        FILE* pipe = ::popen(("readelf -d '" + program + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            dynamic.append(chunk, got);
        }
        ASSERT_EQ(::pclose(pipe), 0) << dynamic;
    }
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]\n"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;

    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));
    fs::remove(bin + kAnalyticsLibrary);
    EXPECT_EQ(Run(AutoExec(service.Port())), 127) << output;
    EXPECT_NE(output.find(std::string(kAnalyticsLibrary) + ": cannot open shared object file"), std::string::npos)
        << output;
    EXPECT_TRUE(service.Requests().empty());
    EXPECT_FALSE(fs::exists(game + "started.txt"));
}

TEST_F(UpdaterE2ETest, StartedGameOutlivesTheUpdaterThatLedItsTerminal) {
    // On its pseudo-terminal the updater leads the session, so its end hangs that session
    // up. A game client still starting up at that moment must come up all the same.
    WriteVersionFile("1.2.3.4");
    WriteRecorder(bin + "vellmark.exe", "0.3");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));
    for (int run = 0; run < 20; ++run) {
        fs::remove(game + "started.txt");
        ASSERT_EQ(Run(AutoExec(service.Port())), 0) << output;
        ASSERT_EQ(Started(), "updater=1\n") << "run " << run;
    }
}

struct UpdateDueCase {
    const char* name;
    bool versionFile;
    std::string localVersion;
    std::vector<std::string> remote;  // major, minor, micro, hotfix
    std::string modeText;
};

class UpdateDueTest : public UpdaterE2ETest, public ::testing::WithParamInterface<UpdateDueCase> {};

TEST_P(UpdateDueTest, ReachesTheController) {
    const UpdateDueCase& c = GetParam();
    if (c.versionFile) {
        WriteVersionFile(c.localVersion);
    }
    ASSERT_TRUE(StartService(ManifestJSON(c.remote[0], c.remote[1], c.remote[2], c.remote[3])));

    // The reply's download host refuses connections: the controller asks it for the
    // manifest, gives up after its retries and the error box ends the run.
    EXPECT_EQ(Run(AutoExec(service.Port())), 1) << output;
    EXPECT_NE(output.find("CreateController"), std::string::npos) << output;
    EXPECT_NE(output.find(c.modeText), std::string::npos) << output;
    EXPECT_EQ(output.find("There are no updates"), std::string::npos) << output;
    EXPECT_NE(output.find("Downloading http://127.0.0.1:9/archives/01/0123/0123456789abcdef0123456789abcdef01234567"),
              std::string::npos)
        << output;
    const std::string updateLog = ReadWholeFile(game + "vellmark_update.log");
    EXPECT_NE(updateLog.find("Updater Error: Error downloading file 0123456789abcdef0123456789abcdef01234567"),
              std::string::npos)
        << updateLog;
    EXPECT_NE(ReadWholeFile(game + "check.log").find("download file fail ( 3 )"), std::string::npos);
    // An update that is due never starts the game on the old files.
    EXPECT_FALSE(test_support::WaitUntil([this] { return fs::exists(game + "started.txt"); },
                                         std::chrono::milliseconds(500)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateDueTest,
    ::testing::Values(UpdateDueCase{"NewerHotfix", true, "1.2.3.4", {"1", "2", "3", "5"}, "(mode 0"},
                      UpdateDueCase{"MicroPast32767", true, "1.2.3.4", {"1", "2", "32768", "0"}, "(mode 0"},
                      UpdateDueCase{"NoVersionFileChecksAll", false, "", {"0", "0", "0", "0"}, "(mode 1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string body;  // the reply's "body" member
    int status;
    int code;
    std::string logged;
};

class VersionFailureTest : public UpdaterE2ETest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VersionFailureTest, ShowsTheErrorBoxAndExitsWithOne) {
    const FailureCase& c = GetParam();
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(c.body, c.status));

    EXPECT_EQ(Run(AutoExec(service.Port())), 1) << output;
    EXPECT_NE(output.find("Error requesting manifest: " + c.logged), std::string::npos) << output;
    EXPECT_EQ(ReadWholeFile(game + "check.log"), "request mainifest fail ( " + std::to_string(c.code) + " ) \n");
    EXPECT_FALSE(test_support::WaitUntil([this] { return fs::exists(game + "started.txt"); },
                                         std::chrono::milliseconds(300)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionFailureTest,
    ::testing::Values(FailureCase{"ServerError", R"({"manifest":{}})", 500, 0, "Unknown Error"},
                      FailureCase{"NullBody", "null", 200, 1, "No body"},
                      FailureCase{"NoManifest", R"({"other":1})", 200, 2, "manifest missing in reply"},
                      FailureCase{"FileHost", R"({"manifest":{"downloadHosts":"file:///etc"}})", 200, 2,
                                  "bad manifest in reply"},
                      FailureCase{"BadHash", R"({"manifest":{"manifestHash":"zz"}})", 200, 2,
                                  "bad manifest in reply"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterE2ETest, UnreachableServiceShowsTheBoxTextAndAppendsToTheCheckLog) {
    WriteVersionFile("1.2.3.4");
    std::ofstream(game + "check.log") << "earlier\n";
    const int port = test_support::UnusedLoopbackPort();
    // No preset answer: without a display the box's caption and text go to the error output.
    EXPECT_EQ(Run(AutoExec(port), false), 1) << output;
    EXPECT_NE(output.find("error: \xE4\xB8\x8B\xE8\xBD\xBD\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5"
                          "\xEF\xBC\x8C\xE5\x85\xB3\xE9\x97\xAD\xE9\x87\x8D\xE5\x90\xAF ( 0 ) "),
              std::string::npos)
        << output;
    EXPECT_EQ(ReadWholeFile(game + "check.log"), "earlier\nrequest mainifest fail ( 0 ) \n");
}

// A manifest that names a file outside the game folder: the update fails without an
// error box.
const char* const kUnsafeManifest =
    R"(<manifest product="vellmark" version="1.2.3.5"><file path="../outside.txt" size="30" uncompressedSize="10"/></manifest>)";

TEST_F(UpdaterE2ETest, FailedUpdateWithoutWindowEndsTheRun) {
    // Without a retry delay a failed update waits for the user to close the window;
    // without a window there is nobody to close it, so the run ends by itself.
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(ServeCachedManifest(kUnsafeManifest));

    EXPECT_EQ(Run(AutoExec(service.Port())), 1) << output;
    EXPECT_NE(output.find("Updater Error: Manifest has an unsafe path: ../outside.txt"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(temp.Path() + "outside.txt"));
    EXPECT_FALSE(test_support::WaitUntil([this] { return fs::exists(game + "started.txt"); },
                                         std::chrono::milliseconds(300)));
}

TEST_F(UpdaterE2ETest, RetryDelayStartsTheLaunchListAfterAFailedUpdate) {
    WriteChannel("cn_prod_vantu");
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(ServeCachedManifest(kUnsafeManifest));
    std::vector<std::string> arguments = AutoExec(service.Port());
    arguments.insert(arguments.end(), {"-updateRetryOnFailureDelay", "1", "-update", bin + "restart.sh after failure"});

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(arguments), 0) << output;
    // The seconds clock must pass the deadline: more than one second later.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_NE(output.find("Updater Error: Manifest has an unsafe path"), std::string::npos) << output;
    EXPECT_EQ(Started(), "after failure\n");
}

TEST_F(UpdaterE2ETest, SecondCopyIsRefused) {
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4"), 200, 20.0));
    UpdaterRun first;
    ASSERT_TRUE(first.Start(program, AutoExec(service.Port()), Environment()));
    // The first copy is in its frame loop once the service sees its request.
    ASSERT_TRUE(test_support::WaitUntil([this] { return !service.Requests().empty(); }, std::chrono::seconds(30)));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({}, false), 1) << output;
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_NE(output.find("updater: \xE5\x8F\xA6\xE4\xB8\x80\xE4\xB8\xAA" "Quarrow"), std::string::npos) << output;
    first.Kill();
    first.Wait(std::chrono::seconds(10));
}

struct FirstRunCase {
    const char* name;
    std::vector<std::string> arguments;  // after the -update option
    std::string started;
};

class FirstRunTest : public UpdaterE2ETest, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(FirstRunTest, RestartedProgramLearnsOfAFirstRun) {
    const FirstRunCase& c = GetParam();
    WriteChannel("cn_prod_vantu");
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));
    std::vector<std::string> arguments = AutoExec(service.Port());
    arguments.push_back("-update");
    arguments.push_back(bin + "restart.sh one");
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

    EXPECT_EQ(Run(arguments), 0) << output;
    EXPECT_EQ(Started(), c.started);
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/windows/versions?branch=cn_prod_vantu");
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstRunTest,
                         ::testing::Values(FirstRunCase{"Marked", {"first_run"}, "one first_run\n"},
                                           FirstRunCase{"NotLast", {"first_run", "x"}, "one\n"},
                                           FirstRunCase{"Unmarked", {}, "one\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterE2ETest, VantuChannelWithoutACompleteUpdateOptionChecksNothing) {
    WriteChannel("cn_prod_vantu");
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));
    const std::vector<std::vector<std::string>> cases = {
        {},
        // "-resume" takes the mode word, the branch and the command line, or nothing.
        {"-resume", "update", "1.2.3.4"},
        {"-update"},
    };
    for (const std::vector<std::string>& options : cases) {
        std::vector<std::string> arguments = AutoExec(service.Port());
        arguments.insert(arguments.end(), options.begin(), options.end());
        UpdaterRun run;
        ASSERT_TRUE(run.Start(program, arguments, Environment()));
        // Nothing ends this run by itself: no request goes out.
        EXPECT_EQ(run.Wait(std::chrono::milliseconds(1500)), -1) << testing::PrintToString(options);
        EXPECT_TRUE(service.Requests().empty()) << testing::PrintToString(options);
        run.Kill();
        run.Wait(std::chrono::seconds(10));
    }
}

TEST_F(UpdaterE2ETest, VantuChannelResumesWithItsThreeWords) {
    WriteChannel("cn_prod_vantu");
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", "4")));
    std::vector<std::string> arguments = AutoExec(service.Port());
    arguments.insert(arguments.end(), {"-resume", "update", "1.2.3.4", bin + "restart.sh resumed"});

    EXPECT_EQ(Run(arguments), 0) << output;
    EXPECT_NE(output.find("There are no updates for vellmark"), std::string::npos) << output;
    EXPECT_EQ(Started(), "resumed\n");
    EXPECT_EQ(service.Requests().size(), 1u);
}

}  // namespace

// The updater's milestones reach the analytics service, each an event path of the
// updater's words.
struct MilestoneCase {
    const char* name;
    std::string remoteHotfix;  // the service offers 1.2.3.<this>; 1.2.3.4 is installed
    int exitCode;
    std::vector<std::string> events;
};

class MilestoneTest : public UpdaterE2ETest, public ::testing::WithParamInterface<MilestoneCase> {};

TEST_P(MilestoneTest, ReachTheAnalyticsService) {
    const MilestoneCase& c = GetParam();
    WriteVersionFile("1.2.3.4");
    ASSERT_TRUE(StartService(ManifestJSON("1", "2", "3", c.remoteHotfix)));
    ASSERT_TRUE(analytics.Start("{}", std::string(), std::string(), "analytics_service.py"));

    EXPECT_EQ(Run(AutoExec(service.Port())), c.exitCode) << output;
    // The session closes with the library's Exit, which sends what is queued first.
    EXPECT_EQ(ReportedEvents(), c.events) << output;
    for (const test_support::RecordedRequest& request : analytics.Requests()) {
        if (request.path == "/d.gif") {
            EXPECT_EQ(request.signature, "ok") << request.target;
            EXPECT_NE(request.target.find("&cha=pc_mPelto"), std::string::npos) << request.target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MilestoneTest,
    ::testing::Values(
        MilestoneCase{"NoUpdate", "4", 0,
                      {"updater/run", "updater/update_begin", "updater/update_success", "updater/start_game"}},
        // The failure text ends the event path, cut to the library's 99 bytes.
        MilestoneCase{"FailedUpdate", "5", 1,
                      {"updater/run", "updater/update_begin",
                       "updater/update_fail/Error%20downloading%20file%200123456789abcdef0123456789abcdef01234567"
                       "%20-%20max%20retries%20e",
                       "updater/update_error/3"}}),
    [](const auto& info) { return std::string(info.param.name); });
