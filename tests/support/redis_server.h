#pragma once

// A real redis-server for the tests: started on a free port of 127.0.0.1 with a scratch
// folder and no persistence, stopped or killed on demand and restarted on the same port;
// plus a small hiredis client that reads back what the server holds.

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/silent_listener.h"
#include "support/stand_in_server.h"

extern char** environ;

namespace test_support {

struct RedisContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
};
struct RedisReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

class RedisServer {
public:
    RedisServer() = default;
    ~RedisServer() { Stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Starts the server on port (a free one when 0) and waits until it answers PING, at
    // most 30 s. False when it did not come up.
    bool Start(int port = 0) {
        Stop();
        if (!folder_.IsValid()) {
            return false;
        }
        port_ = port != 0 ? port : UnusedLoopbackPort();
        std::vector<std::string> arguments = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                              "--dir", folder_.Path(), "--save", "", "--appendonly", "no",
                                              "--logfile", folder_.Path() + "redis.log", "--daemonize", "no"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            RedisReplyPtr reply = Command("PING");
            if (reply && reply->type == REDIS_REPLY_STATUS) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
        return false;
    }

    // Ends the server: SIGTERM (an orderly stop) or SIGKILL (a crash).
    void Stop() { End(SIGTERM); }
    void Kill() { End(SIGKILL); }

    int Port() const { return port_; }

    // One command on a connection of its own; null when the server does not answer.
    RedisReplyPtr Command(const char* format, ...) const {
        timeval timeout{5, 0};
        RedisContextPtr context(redisConnectWithTimeout("127.0.0.1", port_, timeout));
        if (!context || context->err != 0) {
            return nullptr;
        }
        redisSetTimeout(context.get(), timeout);
        va_list arguments;
        va_start(arguments, format);
        void* reply = redisvCommand(context.get(), format, arguments);
        va_end(arguments);
        return RedisReplyPtr(static_cast<redisReply*>(reply));
    }

    // The elements of a list, in order.
    std::vector<std::string> List(const std::string& key) const {
        std::vector<std::string> elements;
        RedisReplyPtr reply = Command("LRANGE %s 0 -1", key.c_str());
        if (reply && reply->type == REDIS_REPLY_ARRAY) {
            for (size_t i = 0; i < reply->elements; ++i) {
                elements.emplace_back(reply->element[i]->str, reply->element[i]->len);
            }
        }
        return elements;
    }

    long long Length(const std::string& key) const {
        RedisReplyPtr reply = Command("LLEN %s", key.c_str());
        return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
    }

private:
    void End(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
    }

    TempDirectory folder_;
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace test_support
