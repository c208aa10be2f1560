// Posts events to the analytics library from several threads, as fast as the callers can,
// and prints what the callers saw: events accepted per second, the 50th, 99th and 99.9th
// percentile time of one call, and the process's peak memory. The library is the shared
// library the updater loads; where its service is comes from the environment
// (QXDATA_REPORT_*_HOST), so the script decides whether the service is up or down.
//
//   report_post_load EVENTS THREADS PACK_FILE
//
// The library starts with PACK_FILE as its pack file: what it cannot hand on waits there.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datareport/qxdata_report_telvo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Call times in steps of 100 ns up to 10 ms; slower calls share the last bucket.
class CCallTimes {
public:
    static constexpr size_t kBuckets = 100001;
    static constexpr double kStepMicroseconds = 0.1;

    void Add(Clock::duration spent) {
        const auto steps = std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count() / 100;
        ++counts_[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(steps, 0)), kBuckets - 1)];
    }
    void Merge(const CCallTimes& other) {
        for (size_t i = 0; i < kBuckets; ++i) {
            counts_[i] += other.counts_[i];
        }
    }
    // The time that the given share of calls stayed within, in microseconds.
    double Percentile(double share) const {
        uint64_t total = 0;
        for (const uint64_t count : counts_) {
            total += count;
        }
        const auto wanted = static_cast<uint64_t>(share * static_cast<double>(total));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= wanted && seen > 0) {
                return static_cast<double>(i + 1) * kStepMicroseconds;
            }
        }
        return 0.0;
    }

private:
    std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
};

// A /proc/self/status value in KiB ("VmHWM", "VmRSS").
long StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0 && line.size() > std::string(key).size() && line[std::string(key).size()] == ':') {
            return std::atol(line.c_str() + std::string(key).size() + 1);
        }
    }
    return -1;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s EVENTS THREADS PACK_FILE\n", argv[0]);
        return 2;
    }
    const uint64_t events = std::strtoull(argv[1], nullptr, 10);
    const unsigned threadCount = static_cast<unsigned>(std::max(1L, std::atol(argv[2])));
    const std::u16string packFile = Widen(argv[3]);

    namespace qx = qxdata_report_telvo;
    qx::GetMachineIdTimeout(10000);
    if (!qx::Init(u"http://statistics.invalid/data.do", "pas", "vellmark", 30000, nullptr, packFile, 0, false)) {
        std::fprintf(stderr, "Init failed\n");
        return 1;
    }
    qx::SessionInfo info;
    info.channel = "pc_mPelto";
    info.runSource = "click";
    info.clientVersion = "1.0";
    qx::InitSessionInfo(info);
    qx::Run();

    const std::u16string url = qx::GetDefaultUrl();
    std::vector<CCallTimes> times(threadCount);
    std::atomic<uint64_t> refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t share = events / threadCount + (t < events % threadCount ? 1 : 0);
            std::vector<qx::ReportMap> list(1);
            qx::ReportMap& event = list[0];
            event = {{"act", "ods_action_log"}, {"eid", "bench/post"}, {"src", "thread" + std::to_string(t)},
                     {"session_id", qx::GetSessionId()}, {"dty", "pas"}, {"pro", "vellmark"}};
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (uint64_t i = 0; i < share; ++i) {
                event["content"] = std::to_string(i);
                const Clock::time_point start = Clock::now();
                const bool accepted = qx::PostImmediately(url, list, nullptr, nullptr);
                times[t].Add(Clock::now() - start);
                if (!accepted) {
                    refused.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakAfterPosting = StatusKiB("VmHWM");
    for (size_t t = 1; t < times.size(); ++t) {
        times[0].Merge(times[t]);
    }

    // Exit hands what still waits to the pack file.
    const Clock::time_point exitStart = Clock::now();
    qx::Exit(true, 2000);
    const double exitSeconds = std::chrono::duration<double>(Clock::now() - exitStart).count();

    std::printf("events %llu threads %u refused %llu\n", static_cast<unsigned long long>(events), threadCount,
                static_cast<unsigned long long>(refused.load()));
    std::printf("accepted_per_second %.0f\n", static_cast<double>(events - refused.load()) / seconds);
    std::printf("p50_us %.1f p99_us %.1f p999_us %.1f\n", times[0].Percentile(0.50), times[0].Percentile(0.99),
                times[0].Percentile(0.999));
    std::printf("peak_rss_mib_posting %.1f peak_rss_mib %.1f\n", peakAfterPosting / 1024.0,
                StatusKiB("VmHWM") / 1024.0);
    std::printf("exit_seconds %.2f\n", exitSeconds);
    return 0;
}
