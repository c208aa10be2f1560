// The analytics library's plain HTTP client over a real loopback socket. The input is a
// script of requests, and for each the server's answer: the reply bytes it sends (whole,
// cut, malformed, beyond their end or none), and whether it then keeps the connection or
// closes it. The client makes the requests one after another with kept connections when
// asked. Checked: a request reaches the server at most once, unless an earlier arrival
// came on a connection that had carried an earlier request and got no byte of a reply back
// (the only case in which sending it again is sound: a kept connection that the server
// may have closed before it took the request); and a request that succeeds got a reply
// that the reply parser, given the same bytes, reads as a complete 200 with the same body.
// When the server closes after a reply, the next request waits until the close reached
// the client, so that the client finds its kept connection closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datareport/transport/c_httpclient.h"
#include "datareport/transport/http_reply_parser.h"
#include "datareport/transport/http_result.h"
#include "datareport/transport/socket_layer.h"
#include "fuzz_target.h"

namespace {

constexpr size_t kMaxSteps = 6;
constexpr uint8_t kKeepAlive = 1;     // the client asks to keep the connection
constexpr uint8_t kPost = 2;          // a POST with a body (else a GET)
constexpr uint8_t kCloseAfter = 4;    // the server closes once its reply is sent
constexpr uint8_t kWantBody = 8;      // the client wants the reply's body
constexpr uint8_t kSplitReply = 16;   // the reply goes out in two writes

struct Step {
    uint8_t flags = 0;
    std::string reply;
};

// One arrival of a request at the server.
struct Arrival {
    size_t replyBytes = 0;          // the reply bytes the server sent for it
    bool onUsedConnection = false;  // its connection had carried an earlier request
};

// What the server saw of one step: each arrival of the request, and whether the server
// closes the connection of the last one after its reply, and has closed it.
struct Arrivals {
    std::vector<Arrival> each;
    bool hangingUp = false;
    bool hungUp = false;
};

struct Shared {
    std::mutex lock;
    std::condition_variable hungUp;
    uint32_t generation = 0;
    std::vector<Step> steps;
    std::vector<Arrivals> arrivals;
};

Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
}

uint16_t g_port = 0;

// Steps: a flags byte, a two-byte length, then that many reply bytes (cut at the input's end).
std::vector<Step> ReadScript(const uint8_t* data, size_t size) {
    std::vector<Step> steps;
    size_t at = 0;
    while (at < size && steps.size() < kMaxSteps) {
        Step step;
        step.flags = data[at++];
        size_t length = 0;
        if (at + 2 <= size) {
            length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
        } else {
            at = size;
        }
        length = std::min(length, size - at);
        step.reply.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        steps.push_back(std::move(step));
    }
    return steps;
}

std::string WriteScript(const std::vector<Step>& steps) {
    std::string out;
    for (const Step& step : steps) {
        out += static_cast<char>(step.flags);
        out += static_cast<char>(step.reply.size() & 0xFF);
        out += static_cast<char>(step.reply.size() >> 8);
        out += step.reply;
    }
    return out;
}

// Whether the reply, sent whole, ends within its bytes (so the connection may stay).
bool IsCompleteReply(const std::string& reply) {
    datareport::HttpParseState state;
    return datareport::ParseHttpReply(reply, state) == datareport::EHttpParse::Complete;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// The length of the first whole request in buffer, or 0 while it is unfinished.
size_t RequestLength(const std::string& buffer) {
    const size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return 0;
    }
    size_t length = 0;
    std::string head = buffer.substr(0, headEnd);
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const size_t field = head.find("\r\ncontent-length:");
    if (field != std::string::npos) {
        length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    }
    const size_t total = headEnd + 4 + length;
    return buffer.size() >= total ? total : 0;
}

// Answers one request on a connection that carried `earlier` requests before it; false
// when the connection is to be closed. answered: the index of the step answered, or -1.
bool Answer(int fd, const std::string& request, size_t earlier, int& answered) {
    answered = -1;
    unsigned generation = 0;
    unsigned index = 0;
    const size_t space = request.find(' ');
    if (space == std::string::npos ||
        std::sscanf(request.c_str() + space + 1, "/s%u_%u", &generation, &index) != 2) {
        return false;
    }
    Step step;
    // A reply that is not complete on its own ends at the close, as it would from a server
    // that died; the client never waits out its time-out here.
    bool keep = false;
    {
        Shared& shared = State();
        std::lock_guard<std::mutex> guard(shared.lock);
        if (generation != shared.generation || index >= shared.steps.size()) {
            return false;  // a request of an earlier input
        }
        step = shared.steps[index];
        keep = (step.flags & kCloseAfter) == 0 && IsCompleteReply(step.reply);
        // Counted before a byte of the reply goes, so the client never sees it first.
        Arrivals& arrivals = shared.arrivals[index];
        arrivals.each.push_back(Arrival{step.reply.size(), earlier > 0});
        arrivals.hangingUp = !keep;
        arrivals.hungUp = false;
    }
    answered = static_cast<int>(index);
    if ((step.flags & kSplitReply) != 0 && step.reply.size() > 1) {
        const size_t half = step.reply.size() / 2;
        SendAll(fd, std::string_view(step.reply).substr(0, half));
        SendAll(fd, std::string_view(step.reply).substr(half));
    } else {
        SendAll(fd, step.reply);
    }
    return keep;
}

// Closes a connection after a reply once the client's side has taken the close (its
// acknowledgement of our end came back), so that the client's next look at the
// connection finds it closed; at most a few seconds.
void HangUp(int fd, int step) {
    if (::shutdown(fd, SHUT_WR) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            tcp_info info{};
            socklen_t length = sizeof(info);
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
                (info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_CLOSING &&
                 info.tcpi_state != TCP_LAST_ACK) ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ::close(fd);
    Shared& shared = State();
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (step >= 0 && static_cast<size_t>(step) < shared.arrivals.size()) {
            shared.arrivals[static_cast<size_t>(step)].hungUp = true;
        }
    }
    shared.hungUp.notify_all();
}

void Serve(int listener) {
    int connection = -1;
    size_t requestsOnConnection = 0;
    std::string buffer;
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {connection, POLLIN, 0}};
        if (::poll(entries, connection >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            const int accepted = ::accept(listener, nullptr, nullptr);
            if (accepted >= 0) {
                // The client holds one connection at most: a new one means it left the old.
                if (connection >= 0) {
                    ::close(connection);
                }
                connection = accepted;
                requestsOnConnection = 0;
                const int one = 1;
                ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                buffer.clear();
                continue;
            }
        }
        if (connection < 0 || entries[1].revents == 0) {
            continue;
        }
        char bytes[4096];
        const ssize_t got = ::recv(connection, bytes, sizeof(bytes), 0);
        if (got <= 0) {
            ::close(connection);
            connection = -1;
            continue;
        }
        buffer.append(bytes, static_cast<size_t>(got));
        while (connection >= 0) {
            const size_t length = RequestLength(buffer);
            if (length == 0) {
                break;
            }
            const std::string request = buffer.substr(0, length);
            buffer.erase(0, length);
            int answered = -1;
            const bool keep = Answer(connection, request, requestsOnConnection, answered);
            if (answered >= 0) {
                ++requestsOnConnection;
            }
            if (!keep) {
                if (answered >= 0) {
                    HangUp(connection, answered);
                } else {
                    ::close(connection);
                }
                connection = -1;
            }
        }
    }
}

}  // namespace

void FuzzSetUp() {
    datareport::StartSocketLayer();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    g_port = ntohs(address.sin_port);
    std::thread(Serve, listener).detach();
}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::vector<Step> steps = ReadScript(data, size);
    uint32_t generation = 0;
    {
        Shared& shared = State();
        std::lock_guard<std::mutex> guard(shared.lock);
        generation = ++shared.generation;
        shared.steps = steps;
        shared.arrivals.assign(steps.size(), Arrivals());
    }
    datareport::CHttpClient client(true);
    client.SetHost("127.0.0.1");
    client.SetPort(g_port);
    // Only a hang waits this long: the server always completes or closes.
    client.SetTimeout(20000);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::string path = "/s" + std::to_string(generation) + "_" + std::to_string(i);
        int32_t status = 0;
        bool replyKeepAlive = false;
        std::string body;
        const int32_t code = client.Request((step.flags & kKeepAlive) != 0, (step.flags & kPost) != 0, path,
                                            "event=" + std::to_string(i), (step.flags & kWantBody) != 0, status,
                                            replyKeepAlive, body);
        std::vector<Arrival> arrivals;
        {
            Shared& shared = State();
            std::unique_lock<std::mutex> guard(shared.lock);
            // Only a hang waits this long: the close reaches the client at once.
            shared.hungUp.wait_for(guard, std::chrono::seconds(20), [&] {
                return !shared.arrivals[i].hangingUp || shared.arrivals[i].hungUp;
            });
            arrivals = shared.arrivals[i].each;
        }
        std::string seen;
        for (const Arrival& arrival : arrivals) {
            seen += " " + std::to_string(arrival.replyBytes) + (arrival.onUsedConnection ? " (used)" : " (new)");
        }
        const std::string detail = "request " + std::to_string(i) + " (code " + std::to_string(code) +
                                   ") reached the server " + std::to_string(arrivals.size()) +
                                   " times; reply bytes sent each time, and on what connection:" + seen;
        for (size_t a = 0; a + 1 < arrivals.size(); ++a) {
            FUZZ_CHECK(arrivals[a].replyBytes == 0, "sent again after a reply began to come back: " + detail);
            FUZZ_CHECK(arrivals[a].onUsedConnection,
                       "sent again after no reply on a connection opened for the request: " + detail);
        }
        FUZZ_CHECK(arrivals.size() <= 2, detail);
        if (code == datareport::kHttpOk) {
            FUZZ_CHECK(!arrivals.empty(), "a success without a request: " + detail);
            datareport::HttpParseState state;
            datareport::EHttpParse parsed = datareport::ParseHttpReply(step.reply, state);
            if (parsed == datareport::EHttpParse::NeedMore) {
                parsed = datareport::FinishHttpReplyAtClose(step.reply, state);
            }
            FUZZ_CHECK(parsed == datareport::EHttpParse::Complete && state.statusCode == 200 && status == 200,
                       "a success the reply parser does not read as a complete 200: " + detail);
            if ((step.flags & kWantBody) != 0) {
                FUZZ_CHECK(body == datareport::HttpReplyBody(step.reply, state),
                           "the body differs from the parser's: " + detail);
            }
        }
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string kept = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nyes";
    const std::string chunked = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n";
    const std::string untilClose = "HTTP/1.0 200 OK\r\n\r\nbody to the close";
    const uint8_t keepPost = kKeepAlive | kPost | kWantBody;
    seeds.Add("one.script", WriteScript({{kWantBody, ok}}));
    seeds.Add("kept.script", WriteScript({{keepPost, kept}, {keepPost, chunked}, {keepPost, kept}}));
    // A kept connection closed by the server after its reply: the next request goes on a new one.
    seeds.Add("closed_kept.script",
              WriteScript({{keepPost | kCloseAfter, kept}, {keepPost, kept}, {keepPost | kSplitReply, kept}}));
    // ... and that new connection ends without a reply: the request is not sent a third time.
    seeds.Add("closed_kept_then_no_reply.script",
              WriteScript({{keepPost | kCloseAfter, kept}, {keepPost, ""}, {keepPost, kept}}));
    // A cut reply, then a server that closes before a byte of the reply.
    seeds.Add("cut.script", WriteScript({{keepPost, kept}, {keepPost, kept.substr(0, 12)}, {keepPost, ""},
                                         {keepPost, kept}}));
    seeds.Add("until_close.script", WriteScript({{keepPost, untilClose}, {kPost, kept + "extra"}}));
    seeds.Add("statuses.script",
              WriteScript({{keepPost, "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n"},
                           {keepPost, "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
                           {keepPost, "HTTP/1.1 100 Continue\r\n\r\n"}, {keepPost, "garbage\r\n\r\n"}}));
}
