#include "datareport/transport/c_httpclientbase.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "datareport/threads/c_clock.h"

namespace datareport {

namespace {

constexpr size_t kReceiveBufferSize = 1024;
constexpr int64_t kCloseDrainMs = 500;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool HasLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::atomic<NameLookUpFunction> gNameLookUp{nullptr};

// Looks a name up with the hints of every client request: any family, stream, TCP.
int LookUpName(const std::string& host, const std::string& port, AddrInfoPtr& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const NameLookUpFunction function = gNameLookUp.load();
    addrinfo* found = nullptr;
    const int result = (function != nullptr ? function : &::getaddrinfo)(host.c_str(), port.c_str(), &hints, &found);
    list.reset(found);
    if (result == 0 && !list) {
        return EAI_NONAME;
    }
    return result;
}

}  // namespace

void SetNameLookUpFunction(NameLookUpFunction function) { gNameLookUp.store(function); }

// The body of a look-up thread: it owns its copy of the name and shares only the
// address holder with the client, so it may outlive both the request and the client.
class CHttpClientBase::CLookUpJob : public CRunnable {
public:
    CLookUpJob(std::string host, std::string port, std::shared_ptr<CAddrInfoHolder> holder)
        : host_(std::move(host)), port_(std::move(port)), holder_(std::move(holder)) {}

    void Run() override {
        holder_->Clear();
        AddrInfoPtr list;
        if (LookUpName(host_, port_, list) == 0) {
            holder_->Store(std::move(list), host_ + ":" + port_);
        }
    }

private:
    std::string host_;
    std::string port_;
    std::shared_ptr<CAddrInfoHolder> holder_;
};

CHttpClientBase::CHttpClientBase(bool directLookupOnly, uint16_t defaultPort)
    : port_(defaultPort), fixedDirect_(directLookupOnly), nextDirect_(directLookupOnly) {}

CHttpClientBase::~CHttpClientBase() {
    // The derived client closes its connection while its transport still exists; what
    // is left here is the socket alone. A look-up thread that still runs goes on alone
    // with its own copy of what it needs.
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    lookUpThread_.Reset();
}

void CHttpClientBase::SetKeepAliveLimit(int32_t milliseconds) {
    std::lock_guard<std::mutex> lock(keepAliveLock_);
    keepAliveLimit_ = milliseconds;
}

std::string CHttpClientBase::LookUpKey() const { return host_ + ":" + std::to_string(port_); }

bool CHttpClientBase::WaitForSocket(bool forWriting, int64_t milliseconds) {
    const int64_t deadline = NowMs() + std::max<int64_t>(milliseconds, 0);
    for (;;) {
        pollfd entry{socket_, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        const int64_t left = std::max<int64_t>(deadline - NowMs(), 0);
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 0x7FFFFFFF)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

std::string CHttpClientBase::BuildRequestText(bool keepAlive, bool post, const std::string& path,
                                              const std::string& body) const {
    std::string text = post ? "POST " : "GET ";
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        text += '/';
    }
    text += path;
    text += " HTTP/1.1\r\n";
    text += "Accept: */*\r\n";
    text += "Content-Type: application/octet-stream\r\n";
    text += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    text += "Host: " + host_ + "\r\n";
    text += "Cache-Control: no-cache\r\n";
    if (post && !body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    } else {
        text += "Content-Length: 0\r\n";
    }
    text += "\r\n";
    if (post) {
        text += body;
    }
    return text;
}

int32_t CHttpClientBase::Request(bool keepAlive, bool post, const std::string& path, const std::string& body,
                                 bool wantBody, int32_t& status, bool& replyKeepAlive, std::string& replyBody) {
    status = 0;
    replyKeepAlive = false;
    replyBody.clear();
    int32_t code = kHttpOk;
    bool reusable = false;
    try {
        if (HasLineBreakOrNul(host_) || HasLineBreakOrNul(path)) {
            code = kHttpRequestRefused;
        }
        // A kept connection can be closed by the peer between the idle check and the
        // send; when it ends before a single byte of a reply, the peer never took the
        // request, and it goes once more on a new connection. That holds only for the
        // connection that was open before this call, never for one that Connect opened
        // (also in place of a kept one it found closed): a new connection that ends
        // without a reply may have carried the request to a server that acted on it. Once
        // a reply has begun the server may have acted on the request: a cut reply fails
        // the attempt.
        for (int attempt = 0; attempt < 2 && code == kHttpOk; ++attempt) {
            bool onKeptConnection = false;
            code = Connect(keepAlive, onKeptConnection);
            bool replyStarted = false;
            if (code == kHttpOk) {
                code = Send(BuildRequestText(keepAlive, post, path, body), keepAlive);
            }
            if (code == kHttpOk) {
                code = Receive(wantBody, status, replyKeepAlive, replyBody, reusable, replyStarted);
            }
            const STransferCodes codes = TransferCodes();
            const bool noReply = (code == codes.sendFailed || code == codes.receiveFailed) && !replyStarted;
            if (!(onKeptConnection && noReply)) {
                break;
            }
            Close();
            code = kHttpOk;
        }
    } catch (...) {
        // Out of memory in the middle of a request: it fails like a broken connection.
        code = kHttpReceiveFailed;
        lastError_ = ENOMEM;
    }
    if (code != kHttpOk) {
        Close();
        return code;
    }
    lastError_ = 0;
    if (!(keepAlive && replyKeepAlive && reusable)) {
        Close();
    }
    return kHttpOk;
}

bool CHttpClientBase::IsIdleConnection() {
    if (HasBufferedData()) {
        return false;
    }
    pollfd entry{socket_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

int32_t CHttpClientBase::Connect(bool keepAlive, bool& kept) {
    kept = false;
    const int32_t ready = CheckReady();
    if (ready != kHttpOk) {
        return ready;
    }
    if (socket_ >= 0) {
        int32_t limit = 0;
        {
            std::lock_guard<std::mutex> lock(keepAliveLock_);
            limit = keepAliveLimit_;
        }
        const uint32_t age = GetTickCount32() - lastSendTick_;
        if (!keepAlive || static_cast<int64_t>(age) >= limit || !IsIdleConnection()) {
            Close();
        }
        if (socket_ >= 0) {
            kept = true;
            return kHttpOk;
        }
    }
    if (host_.empty()) {
        return kHttpNoHost;
    }
    if (!addresses_) {
        try {
            addresses_ = std::make_shared<CAddrInfoHolder>();
        } catch (const std::bad_alloc&) {
            return kHttpHolderFailed;
        }
    }
    const int32_t lookedUp = LookUp();
    if (lookedUp != kHttpOk) {
        return lookedUp;
    }
    // Every new connection looks the name up again: the list goes with this attempt.
    const AddrInfoPtr list = addresses_->Take();
    if (!list) {
        return kHttpNoAddress;
    }
    const int32_t connected = ConnectToAddresses(list.get());
    if (connected != kHttpOk) {
        return connected;
    }
    return OpenTransport();
}

int32_t CHttpClientBase::LookUp() {
    const std::string port = std::to_string(port_);
    const std::string key = LookUpKey();
    if (nextDirect_) {
        addresses_->Clear();
        AddrInfoPtr owned;
        const int64_t start = NowMs();
        const int result = LookUpName(host_, port, owned);
        if (!fixedDirect_ && NowMs() - start > static_cast<int64_t>(timeout_)) {
            // A resolver this slow must not hold the caller again: the next look-up runs
            // on a thread of its own, which the client waits for only up to the time-out.
            nextDirect_ = false;
        }
        if (result != 0) {
            lastError_ = result;
            return kHttpLookupFailed;
        }
        addresses_->Store(std::move(owned), key);
        return kHttpOk;
    }
    // A look-up thread of an earlier attempt that still runs is waited for first. The
    // answer such a thread left serves this attempt when it was for the same name and
    // port; otherwise a new look-up starts.
    if (lookUpThread_.IsRunning() && !lookUpThread_.Join(timeout_)) {
        return kHttpLookupTimeout;
    }
    if (addresses_->HoldsFor(key)) {
        return kHttpOk;
    }
    try {
        lookUpThread_.Start(std::make_shared<CLookUpJob>(host_, port, addresses_));
    } catch (const std::bad_alloc&) {
        nextDirect_ = true;
        return kHttpLookupDataFailed;
    }
    if (!lookUpThread_.HasHandle()) {
        nextDirect_ = true;
        return kHttpLookupDataFailed;
    }
    if (!lookUpThread_.Join(timeout_)) {
        return kHttpLookupTimeout;
    }
    nextDirect_ = true;
    if (!addresses_->HoldsFor(key)) {
        return kHttpLookupNoAddress;
    }
    return kHttpOk;
}

int32_t CHttpClientBase::ConnectToAddresses(const addrinfo* list) {
    // Every address is tried in turn (a name such as localhost may give an IPv6 address
    // that nothing listens on before the IPv4 one that works); the code of the last
    // failure is the result.
    int32_t code = kHttpNoAddress;
    for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            lastError_ = errno;
            code = kHttpSocketFailed;
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            lastError_ = errno;
            ::close(fd);
            code = kHttpNonBlockingFailed;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        socket_ = fd;
        int result = 0;
        do {
            result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EISCONN) {
            if (errno != EINPROGRESS) {
                lastError_ = errno;
                code = kHttpConnectFailed;
            } else if (!WaitForSocket(true, timeout_)) {
                lastError_ = ETIMEDOUT;
                code = kHttpConnectTimeout;
            } else {
                // Writable means the attempt ended; whether it succeeded is in SO_ERROR.
                int error = 0;
                socklen_t length = sizeof(error);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
                if (error == 0) {
                    return kHttpOk;
                }
                lastError_ = error;
                code = kHttpConnectFailed;
            }
            socket_ = -1;
            ::close(fd);
            continue;
        }
        return kHttpOk;
    }
    return code;
}

int32_t CHttpClientBase::Send(const std::string& text, bool keepAlive) {
    const STransferCodes codes = TransferCodes();
    size_t position = 0;
    int64_t idleSince = NowMs();
    bool wantWrite = true;
    while (position < text.size()) {
        const int64_t left = static_cast<int64_t>(timeout_) - (NowMs() - idleSince);
        if (left <= 0 || !WaitForSocket(wantWrite, left)) {
            lastError_ = ETIMEDOUT;
            return codes.sendTimeout;
        }
        size_t written = 0;
        switch (Write(text.data() + position, text.size() - position, written)) {
            case EIo::Done:
                if (written == 0 || written > text.size() - position) {
                    return codes.sendFailed;
                }
                position += written;
                idleSince = NowMs();
                wantWrite = true;
                break;
            case EIo::WantWrite:
                wantWrite = true;
                break;
            case EIo::WantRead:
                wantWrite = false;
                break;
            case EIo::Closed:
            case EIo::Failed:
                return codes.sendFailed;
        }
    }
    if (keepAlive) {
        lastSendTick_ = GetTickCount32();
    }
    return kHttpOk;
}

int32_t CHttpClientBase::Receive(bool wantBody, int32_t& status, bool& replyKeepAlive, std::string& replyBody,
                                 bool& reusable, bool& replyStarted) {
    replyStarted = false;
    const STransferCodes codes = TransferCodes();
    std::string received;
    HttpParseState state;
    state.limit = replyLimit_;
    char buffer[kReceiveBufferSize];
    int64_t idleSince = NowMs();
    bool wantWrite = false;
    EHttpParse parsed = EHttpParse::NeedMore;
    for (;;) {
        // A secure transport may hold decrypted bytes already: the socket would not show
        // them, so they are read before any wait.
        if (!HasBufferedData()) {
            const int64_t left = static_cast<int64_t>(timeout_) - (NowMs() - idleSince);
            if (left <= 0 || !WaitForSocket(wantWrite, left)) {
                lastError_ = ETIMEDOUT;
                return codes.receiveTimeout;
            }
        }
        size_t got = 0;
        const EIo io = Read(buffer, sizeof(buffer), got);
        if (io == EIo::WantRead || io == EIo::WantWrite) {
            wantWrite = io == EIo::WantWrite;
            continue;
        }
        wantWrite = false;
        if (io == EIo::Failed) {
            return codes.receiveFailed;
        }
        if (io == EIo::Closed) {
            parsed = FinishHttpReplyAtClose(received, state);
            if (parsed != EHttpParse::Complete) {
                lastError_ = ECONNRESET;
                return codes.receiveFailed;
            }
            break;
        }
        received.append(buffer, got);
        replyStarted = replyStarted || got > 0;
        if (received.size() > replyLimit_) {
            lastError_ = EMSGSIZE;
            return kHttpReplyTooLarge;
        }
        parsed = ParseHttpReply(received, state);
        if (parsed == EHttpParse::Malformed) {
            return kHttpMalformed;
        }
        if (parsed == EHttpParse::TooLarge) {
            lastError_ = EMSGSIZE;
            return kHttpReplyTooLarge;
        }
        if (parsed == EHttpParse::Complete) {
            break;
        }
        idleSince = NowMs();
    }
    status = static_cast<int32_t>(state.statusCode);
    replyKeepAlive = state.keepAlive;
    // A reply whose body could not be framed, or one followed by more bytes, leaves a
    // connection whose next bytes are not a reply to the next request.
    reusable = !state.unframed && state.replyEnd == received.size() && !HasBufferedData();
    if (wantBody) {
        replyBody = HttpReplyBody(received, state);
    }
    return state.statusCode == 200 ? kHttpOk : kHttpStatusNotOk;
}

void CHttpClientBase::Close() {
    CloseTransport();
    if (socket_ >= 0) {
        if (::shutdown(socket_, SHUT_WR) == 0) {
            // What the peer still sends is read and dropped for a short while, so that
            // the close does not turn into a reset that could cut off our last bytes.
            const int64_t deadline = NowMs() + kCloseDrainMs;
            char buffer[kReceiveBufferSize];
            for (;;) {
                const int64_t left = deadline - NowMs();
                if (left <= 0 || !WaitForSocket(false, left)) {
                    break;
                }
                const ssize_t got = ::recv(socket_, buffer, sizeof(buffer), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    break;
                }
            }
        }
        ::close(socket_);
        socket_ = -1;
    }
    lastSendTick_ = 0;
}

}  // namespace datareport
