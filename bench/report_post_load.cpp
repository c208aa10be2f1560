// Posts events to the analytics library as fast as the callers can, and prints what the
// callers saw: events accepted per second, the 50th, 99th and 99.9th percentile and the
// longest time of one call, and the process's peak memory. The library is the shared
// library the updater loads; where its service is comes from the environment
// (QXDATA_REPORT_*_HOST), so the script decides whether the service is up or down.
//
//   report_post_load immediate EVENTS THREADS PACK_FILE   PostImmediately, THREADS threads
//   report_post_load src EVENTS THREADS PACK_FILE         PostEventWithSrc, as the updater
//   report_post_load refused 0 1 PACK_FILE SERVICE_LOG    10 events the service refuses,
//       then 45 good ones (PostEventWithSrc); prints how long the good ones took to reach
//       the service (its request log)
//
// PACK_FILE "-" starts the library without a pack file; otherwise what it cannot hand on
// waits there.
//
// It also prints the page faults and context switches the posting threads took while
// posting. With REPORT_POST_SLOW_US set, every call longer than that many microseconds is
// told on stderr with its index, its start (seconds of CLOCK_MONOTONIC, to match with
// `perf record -k CLOCK_MONOTONIC`), and the page faults and context switches of its
// thread during it; a call without any was held up outside the process (the machine).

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

#include <sys/resource.h>

#include "datareport/qxdata_report_telvo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Call times in steps of 100 ns up to 10 ms; slower calls share the last bucket.
class CCallTimes {
public:
    static constexpr size_t kBuckets = 100001;
    static constexpr double kStepMicroseconds = 0.1;

    void Add(Clock::duration spent) {
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
        longest_ = std::max<int64_t>(longest_, nanoseconds);
        const auto steps = nanoseconds / 100;
        ++counts_[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(steps, 0)), kBuckets - 1)];
    }
    void Merge(const CCallTimes& other) {
        for (size_t i = 0; i < kBuckets; ++i) {
            counts_[i] += other.counts_[i];
        }
        longest_ = std::max(longest_, other.longest_);
    }
    double LongestMicroseconds() const { return static_cast<double>(longest_) / 1000.0; }
    // How many calls took at least the given microseconds (a whole number of steps).
    uint64_t CallsOver(double microseconds) const {
        uint64_t count = 0;
        for (size_t i = std::min(kBuckets - 1, static_cast<size_t>(microseconds / kStepMicroseconds)); i < kBuckets; ++i) {
            count += counts_[i];
        }
        return count;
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
    int64_t longest_ = 0;
};

// The calling thread's page faults and context switches so far.
struct SThreadCounts {
    long faults = 0;
    long switches = 0;
};

SThreadCounts ThreadCounts() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return SThreadCounts{usage.ru_minflt + usage.ru_majflt, usage.ru_nvcsw + usage.ru_nivcsw};
}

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

// How many lines of a file hold a text.
size_t LinesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

namespace qx = qxdata_report_telvo;

bool Start(const std::u16string& packFile) {
    qx::GetMachineIdTimeout(10000);
    if (!qx::Init(u"http://statistics.invalid/data.do", "pas", "vellmark", 30000, nullptr, packFile, 0, false)) {
        std::fprintf(stderr, "Init failed\n");
        return false;
    }
    qx::SessionInfo info;
    info.channel = "pc_mPelto";
    info.runSource = "click";
    info.clientVersion = "1.0";
    qx::InitSessionInfo(info);
    qx::Run();
    return true;
}

// 10 events the service refuses, then 45 it takes: the seconds from the last post until
// the service saw all 45 (-1 when it did not within 30 s).
int Refused(const std::string& serviceLog) {
    for (int i = 0; i < 10; ++i) {
        qx::PostEventWithSrc("bench", "refuse_me", "");
    }
    for (int i = 0; i < 45; ++i) {
        qx::PostEventWithSrc("bench", "good", "");
    }
    const Clock::time_point posted = Clock::now();
    double seconds = -1;
    while (Clock::now() - posted < std::chrono::seconds(30)) {
        if (LinesWith(serviceLog, "eid=bench/good") >= 45) {
            seconds = std::chrono::duration<double>(Clock::now() - posted).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("good_delivered_seconds %.3f\n", seconds);
    qx::Exit(true, 2000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s immediate|src|refused EVENTS THREADS PACK_FILE [SERVICE_LOG]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const uint64_t events = std::strtoull(argv[2], nullptr, 10);
    const unsigned threadCount = static_cast<unsigned>(std::max(1L, std::atol(argv[3])));
    const std::u16string packFile = std::string(argv[4]) == "-" ? std::u16string() : Widen(argv[4]);
    if (mode != "immediate" && mode != "src" && mode != "refused") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (!Start(packFile)) {
        return 1;
    }
    if (mode == "refused") {
        return argc > 5 ? Refused(argv[5]) : 2;
    }

    const std::u16string url = qx::GetDefaultUrl();
    std::vector<CCallTimes> times(threadCount);
    std::vector<SThreadCounts> counts(threadCount);
    const char* slowText = std::getenv("REPORT_POST_SLOW_US");
    const int64_t slowNanoseconds = slowText != nullptr ? std::atoll(slowText) * 1000 : -1;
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
            const SThreadCounts first = ThreadCounts();
            SThreadCounts before = first;
            for (uint64_t i = 0; i < share; ++i) {
                bool accepted = false;
                Clock::time_point start;
                if (mode == "src") {
                    start = Clock::now();
                    accepted = qx::PostEventWithSrc("bench", "post", "");
                } else {
                    event["content"] = std::to_string(i);
                    start = Clock::now();
                    accepted = qx::PostImmediately(url, list, nullptr, nullptr);
                }
                const Clock::duration spent = Clock::now() - start;
                times[t].Add(spent);
                if (!accepted) {
                    refused.fetch_add(1, std::memory_order_relaxed);
                }
                if (slowNanoseconds >= 0) {
                    const SThreadCounts after = ThreadCounts();
                    if (std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count() > slowNanoseconds) {
                        std::fprintf(stderr, "slow call: thread %u call %llu at %.6f took %.1f us, faults %ld, switches %ld\n",
                                     t, static_cast<unsigned long long>(i),
                                     std::chrono::duration<double>(start.time_since_epoch()).count(),
                                     std::chrono::duration<double, std::micro>(spent).count(),
                                     after.faults - before.faults, after.switches - before.switches);
                    }
                    before = after;
                }
            }
            const SThreadCounts last = ThreadCounts();
            counts[t] = SThreadCounts{last.faults - first.faults, last.switches - first.switches};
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
    std::printf("calls_per_second %.0f accepted_per_second %.0f\n", static_cast<double>(events) / seconds,
                static_cast<double>(events - refused.load()) / seconds);
    std::printf("p50_us %.1f p99_us %.1f p999_us %.1f longest_us %.1f\n", times[0].Percentile(0.50),
                times[0].Percentile(0.99), times[0].Percentile(0.999), times[0].LongestMicroseconds());
    std::printf("calls_over_500us %llu calls_over_1ms %llu\n", static_cast<unsigned long long>(times[0].CallsOver(500)),
                static_cast<unsigned long long>(times[0].CallsOver(1000)));
    std::printf("peak_rss_mib_posting %.1f peak_rss_mib %.1f\n", peakAfterPosting / 1024.0,
                StatusKiB("VmHWM") / 1024.0);
    std::printf("exit_seconds %.2f\n", exitSeconds);
    SThreadCounts total;
    for (const SThreadCounts& count : counts) {
        total.faults += count.faults;
        total.switches += count.switches;
    }
    std::printf("caller_page_faults %ld caller_switches %ld\n", total.faults, total.switches);
    return 0;
}
