#include "foundation/text/c_logline.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Until the console takes over, lines go to stderr. Control bytes other than tab and
// line feed are dropped there, so logged outside text cannot drive the terminal.
void WriteToStderr(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || c == '\n' || c == '\t') {
            clean.push_back(c);
        }
    }
    std::fwrite(clean.data(), 1, clean.size(), stderr);
    std::fflush(stderr);
}

std::atomic<const LogOutput*> g_logOutput{nullptr};

// The stamp is re-formatted at most once per tick and the date at most once per second,
// so a burst of log lines costs no strftime. Lives for the whole process.
struct TimestampCache {
    std::mutex mutex;
    bool haveStamp = false;
    bool haveDate = false;
    uint64_t lastTick = 0;
    int64_t lastTime = 0;
    char date[64] = {};  // "YYYYMMDDhhmmss" with room to spare; date + ":" + tick fits the stamp
    char stamp[128] = {};
};

TimestampCache g_stampCache;

constexpr size_t kHeaderBufferSize = 1024;

}  // namespace

void SetLogOutput(const LogOutput* output) {
    g_logOutput.store(output);
}

uint64_t GetTickCountMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void GetLogTimestamp(std::string& out) {
    std::lock_guard<std::mutex> lock(g_stampCache.mutex);
    const uint64_t tick = GetTickCountMs();
    if (g_stampCache.haveStamp && tick == g_stampCache.lastTick) {
        out = g_stampCache.stamp;
        return;
    }
    g_stampCache.lastTick = tick;

    const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
    if (!g_stampCache.haveDate || seconds != g_stampCache.lastTime) {
        g_stampCache.lastTime = seconds;
        const time_t t = static_cast<time_t>(seconds);
        tm local{};
        if (localtime_r(&t, &local) != nullptr &&
            std::strftime(g_stampCache.date, sizeof(g_stampCache.date), "%Y%m%d%H%M%S", &local) > 0) {
            g_stampCache.haveDate = true;
        }
    }

    // The tick printed is read again, so it may be a millisecond past the one compared.
    std::snprintf(g_stampCache.stamp, sizeof(g_stampCache.stamp), "%s:%llu", g_stampCache.date,
                  static_cast<unsigned long long>(GetTickCountMs()));
    g_stampCache.stamp[sizeof(g_stampCache.stamp) - 1] = '\0';
    g_stampCache.haveStamp = true;
    out = g_stampCache.stamp;
}

CLogLine::CLogLine(const char* sourceFile, int32_t line)
    : sourceFile_(sourceFile != nullptr ? sourceFile : ""), line_(line) {}

void CLogLine::WriteHeader(std::string& out) const {
    std::string stamp;
    GetLogTimestamp(stamp);
    char buffer[kHeaderBufferSize];
    std::snprintf(buffer, sizeof(buffer), "[0x%08X:%s:%s(%d)]:", static_cast<unsigned>(gettid()), stamp.c_str(),
                  sourceFile_.c_str(), static_cast<int>(line_));
    buffer[sizeof(buffer) - 1] = '\0';
    out = buffer;
}

CLogLine::~CLogLine() {
    // A log line must never take the program down, not even when memory runs out.
    try {
        const LogOutput* output = g_logOutput.load();
        const bool addHeader = (output != nullptr && output->addHeader != nullptr) ? output->addHeader() : true;
        std::string text;
        if (addHeader) {
            WriteHeader(text);
        }
        text += text_.GetText();
        if (text.empty() || text.back() != '\n') {
            text.push_back('\n');
        }
        if (output != nullptr && output->write != nullptr) {
            output->write(text);
        } else {
            WriteToStderr(text);
        }
    } catch (...) {
    }
}
