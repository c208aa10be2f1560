#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One Redis server the reporter may use.
struct DataReportServer {
    std::string host;  // a name or a dotted address
    int32_t port = 0;
    bool enabled = false;  // false until the core fills the entry
};

// Pushes report lines (key=value&key=value texts) to a Redis list, one element per line,
// from a worker thread of its own: producers queue lines on the main thread, the worker
// drains them and sends each with RPUSH. It keeps one connection, to the first of its two
// servers that answers, and drops a line that still fails after one reconnection.
class CDataReport {
public:
    static constexpr int32_t kFirstConnectResultUnknown = 0;  // the worker has not tried yet
    static constexpr int32_t kFirstConnectResultSuccess = 1;
    static constexpr int32_t kFirstConnectResultFailed = 2;

    // The Redis list every line goes to.
    static constexpr const char* kListName = "rathen_data_report";
    // A new connection is tried only when more than this many seconds passed since the last try.
    static constexpr int64_t kReconnectSeconds = 15;
    // Lines waiting beyond this are refused (and counted), so a reporter whose worker never
    // runs or cannot keep up does not eat the program's memory.
    static constexpr size_t kMaxQueuedLines = 65536;
    // Waiting limits: connecting to one server, one command, and Stop for the worker.
    static constexpr std::chrono::seconds kConnectTimeout{5};
    static constexpr std::chrono::seconds kCommandTimeout{2};
    static constexpr std::chrono::seconds kStopTimeout{20};
    // At most this many kinds of error reply are logged (each once); the rest only counted.
    static constexpr size_t kMaxLoggedErrorKinds = 16;

    // Whole seconds of a clock that never goes back (the reconnection rule reads it).
    using Clock = std::function<int64_t()>;

    CDataReport();
    // Stops the worker (see Stop).
    ~CDataReport();
    CDataReport(const CDataReport&) = delete;
    CDataReport& operator=(const CDataReport&) = delete;

    // Fill the main server (entry 0) and the standby server (entry 1) and enable them.
    // Before StartWorker only: the worker reads them without a lock.
    void SetServer(const std::string& host, int32_t port);
    void SetStandbyServer(const std::string& host, int32_t port);
    const DataReportServer& GetServer(size_t index) const;

    // Starts the worker thread once. False when it runs already or could not be started.
    bool StartWorker();
    // Asks the worker to end and waits for it, at most kStopTimeout (a worker stuck past
    // that is left behind with everything it uses). The batch the worker has taken from
    // the queue is sent whole; lines still in the queue stay unsent. Nothing happens
    // without a worker.
    void Stop();
    bool HasWorker() const { return worker_.joinable(); }

    // Appends the line (or the lines, in order, in one critical section) to the queue.
    // Lines that do not fit the queue's bound are refused and counted.
    void PostLine(const std::string& line);
    void PostLines(const std::vector<std::string>& lines);

    int32_t GetFirstConnectResult() const;
    size_t GetQueuedCount() const;
    // Lines a server took, lines dropped after their tries, lines refused by the full queue.
    // A line the server answered with an error counts as delivered, and also as an error reply.
    uint64_t GetDeliveredCount() const;
    uint64_t GetDroppedCount() const;
    uint64_t GetRefusedCount() const;
    uint64_t GetErrorReplyCount() const;

    // ---- The worker's steps; tests call them on a reporter without a worker ----
    // Connects to the first enabled server that answers, unless the last try was at most
    // kReconnectSeconds ago (then false at once). True when the connection is usable.
    bool Connect();
    // RPUSH of the line on the current connection. True when the server answered, also
    // with an error reply (the first reply of each kind of error is logged): the server is
    // reachable and would answer a retry the same way. No reply closes the connection.
    bool PushLine(const std::string& line);
    // PushLine; on failure one Connect and, when that succeeds, PushLine once more.
    bool SendLine(const std::string& line);
    bool IsConnected() const;
    // Test seam: the clock of the reconnection rule (a steady clock by default).
    void SetClock(Clock clock);

private:
    struct SCore;

    // Everything the worker touches lives in the core, which the worker shares: a worker
    // left behind by Stop keeps it alive by itself.
    std::shared_ptr<SCore> core_;
    std::thread worker_;
};

// The text of a first-connect result: "kFirstConnectResultUnknown",
// "kFirstConnectResultSuccess" or "kFirstConnectResultFailed" (unknown for other values).
std::string FirstConnectResultToString(int32_t result);

// The program's reporter, built on first use and never destroyed.
CDataReport& GetDataReport();
// Queue one line, or several in order, on the program's reporter.
void PostDataReport(const std::string& line);
void PostDataReportLines(const std::vector<std::string>& lines);
