#include "net/c_datareport.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "foundation/text/c_logline.h"
#include "platform/network_posix.h"

namespace {

struct RedisContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
};
using CRedisContext = std::unique_ptr<redisContext, RedisContextDeleter>;

struct RedisReplyDeleter {
    void operator()(void* reply) const { freeReplyObject(reply); }
};

timeval ToTimeval(std::chrono::seconds duration) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(duration.count());
    return value;
}

int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// What the worker uses. The queue, its signal and the counters are shared with the
// producers; the connection and the reconnection time belong to the worker alone (or to
// the caller, while no worker runs).
struct CDataReport::SCore {
    DataReportServer servers[2];
    CRedisContext connection;
    std::optional<int64_t> lastConnectAttempt;
    Clock clock;

    mutable std::mutex queueLock;
    std::condition_variable queueSignal;
    std::deque<std::string> queue;

    std::atomic<bool> stop{false};
    std::atomic<int32_t> firstConnectResult{kFirstConnectResultUnknown};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> errorReplies{0};
    // The kinds of error reply already logged (worker only).
    std::set<std::string> loggedErrorKinds;

    // Set by the worker as its last step, so that Stop can wait for it with a limit.
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;

    int64_t Now() const { return clock ? clock() : SteadySeconds(); }
    bool IsConnected() const { return connection && connection->err == 0; }

    bool Connect();
    bool PushLine(const std::string& line);
    void NoteErrorReply(const std::string& text);
    bool SendLine(const std::string& line);
    void Run();
    // Appends under the lock; false when the queue is full.
    bool Append(const std::string& line);
};

bool CDataReport::SCore::Connect() {
    const int64_t now = Now();
    if (lastConnectAttempt && now - *lastConnectAttempt <= kReconnectSeconds) {
        return false;
    }
    lastConnectAttempt = now;
    connection.reset();
    for (const DataReportServer& server : servers) {
        if (!server.enabled) {
            continue;
        }
        CRedisContext context(redisConnectWithTimeout(server.host.c_str(), server.port, ToTimeval(kConnectTimeout)));
        if (!context || context->err != 0) {
            continue;
        }
        // A peer that accepts and then says nothing must not hold the worker (and with it
        // the program's shutdown) for ever.
        if (redisSetTimeout(context.get(), ToTimeval(kCommandTimeout)) != REDIS_OK) {
            continue;
        }
        connection = std::move(context);
        break;
    }
    return IsConnected();
}

bool CDataReport::SCore::PushLine(const std::string& line) {
    if (!IsConnected()) {
        return false;
    }
    // %b: the line goes as one binary-safe argument, blanks, NULs and all.
    std::unique_ptr<void, RedisReplyDeleter> reply(
        redisCommand(connection.get(), "RPUSH %s %b", kListName, line.data(), line.size()));
    if (!reply) {
        connection.reset();
        return false;
    }
    const auto* answer = static_cast<const redisReply*>(reply.get());
    if (answer->type == REDIS_REPLY_ERROR) {
        // The server is there and answered: a full server, a read-only replica or a list key
        // of another type will answer the next line the same way, on this connection or a
        // new one. The line counts as handed over; the kind of error is logged once.
        NoteErrorReply(std::string(answer->str != nullptr ? answer->str : "", answer->len));
    }
    return true;
}

void CDataReport::SCore::NoteErrorReply(const std::string& text) {
    // The kind is the error's first word ("WRONGTYPE", "READONLY", "OOM", "ERR", ...).
    const std::string kind = text.substr(0, text.find(' '));
    errorReplies.fetch_add(1);
    if (loggedErrorKinds.size() >= kMaxLoggedErrorKinds || !loggedErrorKinds.insert(kind).second) {
        return;
    }
    LOG_LINE << "CDataReport - the server answered RPUSH " << kListName << " with an error: " << text.substr(0, 200)
             << kEndLine;
}

bool CDataReport::SCore::SendLine(const std::string& line) {
    bool sent = PushLine(line);
    if (!sent && Connect()) {
        sent = PushLine(line);
    }
    if (sent) {
        delivered.fetch_add(1);
    } else {
        dropped.fetch_add(1);
    }
    return sent;
}

bool CDataReport::SCore::Append(const std::string& line) {
    if (queue.size() >= kMaxQueuedLines) {
        refused.fetch_add(1);
        return false;
    }
    queue.push_back(line);
    return true;
}

void CDataReport::SCore::Run() {
    // The program ignores SIGPIPE; a test program or another host may not, and a write to
    // a server that went away must fail here, not end the process.
    int error = 0;
    BlockBrokenPipeSignalOnThisThread(error);

    firstConnectResult.store(Connect() ? kFirstConnectResultSuccess : kFirstConnectResultFailed);
    std::deque<std::string> batch;
    while (!stop.load()) {
        {
            std::unique_lock<std::mutex> lock(queueLock);
            queueSignal.wait(lock, [this] { return stop.load() || !queue.empty(); });
            if (stop.load()) {
                break;
            }
            batch.swap(queue);
        }
        // A batch taken from the queue is sent whole, also when a stop comes meanwhile:
        // its lines are no longer in the queue, and nobody else would send them.
        for (const std::string& line : batch) {
            SendLine(line);
        }
        batch.clear();
    }
    connection.reset();
    {
        std::lock_guard<std::mutex> lock(doneLock);
        done = true;
    }
    doneSignal.notify_all();
}

// ---- CDataReport ---------------------------------------------------------------------------

CDataReport::CDataReport() : core_(std::make_shared<SCore>()) {}

CDataReport::~CDataReport() {
    Stop();
}

void CDataReport::SetServer(const std::string& host, int32_t port) {
    core_->servers[0] = {host, port, true};
}

void CDataReport::SetStandbyServer(const std::string& host, int32_t port) {
    core_->servers[1] = {host, port, true};
}

const DataReportServer& CDataReport::GetServer(size_t index) const {
    return core_->servers[index < 2 ? index : 1];
}

bool CDataReport::StartWorker() {
    if (worker_.joinable()) {
        return false;
    }
    core_->stop.store(false);
    {
        std::lock_guard<std::mutex> lock(core_->doneLock);
        core_->done = false;
    }
    try {
        worker_ = std::thread([core = core_] { core->Run(); });
    } catch (const std::system_error& error) {
        LOG_LINE << "CDataReport - the worker thread did not start: " << error.what() << kEndLine;
        return false;
    }
    return true;
}

void CDataReport::Stop() {
    if (!worker_.joinable()) {
        return;
    }
    {
        // Set under the queue lock: the worker tests the flag under it before it sleeps.
        std::lock_guard<std::mutex> lock(core_->queueLock);
        core_->stop.store(true);
    }
    core_->queueSignal.notify_all();
    std::unique_lock<std::mutex> lock(core_->doneLock);
    const bool finished = core_->doneSignal.wait_for(lock, kStopTimeout, [this] { return core_->done; });
    lock.unlock();
    if (finished) {
        worker_.join();
    } else {
        LOG_LINE << "CDataReport - the worker did not stop within " << static_cast<uint32_t>(kStopTimeout.count())
                 << " s; it is left behind" << kEndLine;
        worker_.detach();
        // The worker keeps the old core; this reporter starts from a fresh one.
        auto fresh = std::make_shared<SCore>();
        fresh->servers[0] = core_->servers[0];
        fresh->servers[1] = core_->servers[1];
        fresh->clock = core_->clock;
        core_ = std::move(fresh);
    }
}

void CDataReport::PostLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(core_->queueLock);
        if (!core_->Append(line)) {
            return;
        }
    }
    core_->queueSignal.notify_one();
}

void CDataReport::PostLines(const std::vector<std::string>& lines) {
    {
        std::lock_guard<std::mutex> lock(core_->queueLock);
        for (const std::string& line : lines) {
            core_->Append(line);
        }
    }
    core_->queueSignal.notify_one();
}

int32_t CDataReport::GetFirstConnectResult() const {
    return core_->firstConnectResult.load();
}

size_t CDataReport::GetQueuedCount() const {
    std::lock_guard<std::mutex> lock(core_->queueLock);
    return core_->queue.size();
}

uint64_t CDataReport::GetDeliveredCount() const {
    return core_->delivered.load();
}

uint64_t CDataReport::GetDroppedCount() const {
    return core_->dropped.load();
}

uint64_t CDataReport::GetRefusedCount() const {
    return core_->refused.load();
}

uint64_t CDataReport::GetErrorReplyCount() const {
    return core_->errorReplies.load();
}

bool CDataReport::Connect() {
    return core_->Connect();
}

bool CDataReport::PushLine(const std::string& line) {
    return core_->PushLine(line);
}

bool CDataReport::SendLine(const std::string& line) {
    return core_->SendLine(line);
}

bool CDataReport::IsConnected() const {
    return core_->IsConnected();
}

void CDataReport::SetClock(Clock clock) {
    core_->clock = std::move(clock);
}

// ---- Free functions ------------------------------------------------------------------------

std::string FirstConnectResultToString(int32_t result) {
    switch (result) {
        case CDataReport::kFirstConnectResultSuccess:
            return "kFirstConnectResultSuccess";
        case CDataReport::kFirstConnectResultFailed:
            return "kFirstConnectResultFailed";
        default:
            return "kFirstConnectResultUnknown";
    }
}

CDataReport& GetDataReport() {
    // Never destroyed: a worker left behind at shutdown may still use it.
    alignas(CDataReport) static unsigned char storage[sizeof(CDataReport)];
    static CDataReport* instance = ::new (static_cast<void*>(storage)) CDataReport();
    return *instance;
}

void PostDataReport(const std::string& line) {
    GetDataReport().PostLine(line);
}

void PostDataReportLines(const std::vector<std::string>& lines) {
    GetDataReport().PostLines(lines);
}
