#pragma once

// Starts and stops the stand-in servers of tests/servers/ (Python 3, bound to 127.0.0.1 on
// a free port), makes throw-away certificate authorities for their HTTPS form, and reads
// back the requests a server recorded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/documents/rapidjson_wrap.h"
#include "support/temp_directory.h"

extern char** environ;

namespace test_support {

// The folder of the stand-in servers in the source tree.
inline std::string ServersDirectory() {
    return std::string(VM_TEST_SERVERS_DIR) + "/";
}

// Runs a program from an argument vector (never through a shell) and waits for it.
inline int RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files of one test authority and the server certificate it signed.
struct TestAuthority {
    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;
};

// Makes an authority named name in folder (created as needed) with the openssl command;
// its server certificate is valid for the subject names (openssl's "IP:...,DNS:..." form).
inline bool MakeTestAuthority(const std::string& folder, const std::string& name, TestAuthority& out,
                              const std::string& subjectNames = "IP:127.0.0.1,DNS:localhost") {
    if (RunProgram({"sh", ServersDirectory() + "make_test_ca.sh", folder, name, subjectNames}) != 0) {
        return false;
    }
    out.caCertificate = folder + "/ca.crt";
    out.serverCertificate = folder + "/server.crt";
    out.serverKey = folder + "/server.key";
    return true;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool SameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// One request as a stand-in server saw it.
struct RecordedRequest {
    std::string requestLine;
    std::string method;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    // What only some servers record: the number of the connection the request came on
    // (1, 2, ... in accepting order; 0 when not recorded), the server name of its TLS
    // handshake and the analytics service's verdict on its report signature ("ok",
    // "bad", "none").
    int connection = 0;
    std::string serverName;
    std::string signature;

    // The value of the first header of that name (any case); empty when there is none.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(),
                           SameLetter)) {
                return value;
            }
        }
        return std::string();
    }
    bool HasHeader(const std::string& name) const {
        for (const auto& header : headers) {
            if (header.first.size() == name.size() &&
                std::equal(header.first.begin(), header.first.end(), name.begin(),
                           SameLetter)) {
                return true;
            }
        }
        return false;
    }
    // The names of the headers, in arrival order.
    std::vector<std::string> HeaderNames() const {
        std::vector<std::string> names;
        for (const auto& header : headers) {
            names.push_back(header.first);
        }
        return names;
    }
};

inline std::string DecodeHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A running tests/servers/http_stand_in.py. Start it with a JSON script (routes and
// answers, see the server's own description); Stop (or destruction) ends it.
class StandInHTTPServer {
public:
    StandInHTTPServer() = default;
    ~StandInHTTPServer() { Stop(); }
    StandInHTTPServer(const StandInHTTPServer&) = delete;
    StandInHTTPServer& operator=(const StandInHTTPServer&) = delete;

    // With a certificate and key the server speaks TLS only. program names another server
    // of tests/servers/ with the same command line. False when it did not come up within a
    // few seconds.
    bool Start(const std::string& scriptJSON, const std::string& certificate = std::string(),
               const std::string& key = std::string(), const std::string& program = "http_stand_in.py") {
        Stop();
        if (!folder_.IsValid()) {
            return false;
        }
        const std::string scriptPath = folder_.Path() + "script.json";
        logPath_ = folder_.Path() + "requests-" + std::to_string(++starts_) + ".jsonl";
        std::ofstream(scriptPath) << (scriptJSON.empty() ? std::string("{}") : scriptJSON);

        std::vector<std::string> arguments = {"python3", ServersDirectory() + program, "--script",
                                              scriptPath, "--log", logPath_};
        if (!certificate.empty()) {
            arguments.insert(arguments.end(), {"--cert", certificate, "--key", key});
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        errorPath_ = folder_.Path() + "server-" + std::to_string(starts_) + ".err";
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (spawned != 0) {
            pid_ = 0;
            ::close(pipeEnds[0]);
            return false;
        }
        port_ = ReadPort(pipeEnds[0]);
        ::close(pipeEnds[0]);
        if (port_ <= 0) {
            Stop();
            return false;
        }
        return true;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
        port_ = 0;
    }

    int Port() const { return port_; }
    // What the server wrote to its error output (a failed start says why here).
    std::string ErrorOutput() const { return errorPath_.empty() ? std::string() : ReadWholeFile(errorPath_); }
    // "127.0.0.1:<port>" + path: a target for the requests (the scheme is theirs).
    std::string Target(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }

    // The raw JSON lines the server logged since Start (servers other than the HTTP
    // stand-in log records of their own).
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream text(ReadWholeFile(logPath_));
        std::string line;
        while (std::getline(text, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // Every request recorded since Start, in arrival order.
    std::vector<RecordedRequest> Requests() const {
        std::vector<RecordedRequest> requests;
        std::istringstream lines(ReadWholeFile(logPath_));
        std::string line;
        while (std::getline(lines, line)) {
            rapidjson::Document doc;
            if (!ParseJSONDocument(line.c_str(), doc) || !doc.IsObject()) {
                continue;
            }
            RecordedRequest request;
            request.requestLine = doc["request_line"].GetString();
            request.method = doc["method"].GetString();
            request.target = doc["target"].GetString();
            request.path = doc["path"].GetString();
            for (const auto& header : doc["headers"].GetArray()) {
                request.headers.emplace_back(header[0].GetString(), header[1].GetString());
            }
            request.body = DecodeHex(doc["body_hex"].GetString());
            if (doc.HasMember("connection") && doc["connection"].IsInt()) {
                request.connection = doc["connection"].GetInt();
            }
            if (doc.HasMember("server_name") && doc["server_name"].IsString()) {
                request.serverName = doc["server_name"].GetString();
            }
            if (doc.HasMember("signature") && doc["signature"].IsString()) {
                request.signature = doc["signature"].GetString();
            }
            requests.push_back(std::move(request));
        }
        return requests;
    }

private:
    static int ReadPort(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            char chunk[64];
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(got));
        }
        if (text.rfind("PORT ", 0) != 0) {
            return 0;
        }
        return std::atoi(text.c_str() + 5);
    }

    TempDirectory folder_;
    std::string logPath_;
    std::string errorPath_;
    pid_t pid_ = 0;
    int port_ = 0;
    int starts_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released, just now).
inline int UnusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        socklen_t length = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

}  // namespace test_support
