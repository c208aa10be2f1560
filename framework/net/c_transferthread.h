#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/c_httpmanager.h"

// Drives libcurl transfers on a thread of its own, over a multi handle of its own: takes
// easy handles from its owner, runs them (their write callbacks run on this thread), and
// reports each one that ends, through a callback on this thread. Everything else about a
// transfer belongs to the owner, who must not touch a handle from Add until it is reported
// or Stop has returned.
class CTransferThread {
public:
    // Called on the transfer thread for every transfer that ended: the serial the owner
    // gave it and libcurl's result.
    using Finished = std::function<void(uint64_t serial, CURLcode result)>;

    explicit CTransferThread(Finished finished);
    // Stop.
    ~CTransferThread();
    CTransferThread(const CTransferThread&) = delete;
    CTransferThread& operator=(const CTransferThread&) = delete;

    // Whether the multi handle and the thread exist.
    bool IsRunning() const { return thread_.joinable(); }

    // Hands a prepared easy handle over; the thread adds it at its next pass. False when
    // the thread is not running (the handle stays the caller's).
    bool Add(CURL* handle, uint64_t serial);

    // Ends the thread after taking every transfer, ended or not, out of the multi handle:
    // afterwards all handles are the owner's again and no callback runs. Transfers that
    // were still running are not reported.
    void Stop();

private:
    void Run();

    Finished finished_;
    CurlMultiHandle multi_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::pair<CURL*, uint64_t>> incoming_;
    bool stopping_ = false;
    // The thread's own: the handles in the multi handle and their serials.
    std::map<CURL*, uint64_t> active_;
    std::thread thread_;
};
