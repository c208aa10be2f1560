// One round of posts racing Exit, as a process of its own that uses the analytics
// library as the updater does (the shared library, its exported functions): threads post
// through every exported way of posting while the main thread calls Exit with a limit of
// 0, each until a few of its posts after the first one refused.
//
//   report_race_helper OUT PACK THREADS
//
// Each post carries a tag of its own, "T<thread>N<number>E", somewhere in its event. OUT
// gets one line "<tag> <way> <answer: 1 or 0>" per post; the library keeps what it holds
// at Exit in the pack file PACK. The caller points the library's hosts at a service that
// never answers, so that nothing is sent and every event answered true must be kept.
// Exit status 0 once OUT is complete; the process then ends at once, leaving the
// library's threads as they are, as a game that quits after Exit does.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datareport/qxdata_report_telvo.h"

namespace {

namespace report = qxdata_report_telvo;

// Posts made by each thread before Exit is called, and after its first refused one.
constexpr int kPostsBeforeExit = 40;
constexpr int kPostsAfterRefusal = 10;

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A way of posting, given the tag to carry. Timed events keep their starts without a lock
// (the library's caller owns them), so only one thread uses the last way.
struct SWay {
    const char* name;
    std::function<bool(const std::string& tag)> post;
};

std::vector<SWay> Ways() {
    const std::u16string url = u"https://report.invalid/d.gif";
    const auto events = [](const std::string& tag) {
        return std::vector<report::ReportMap>{{{"eid", "race"}, {"tag", tag}}};
    };
    return {
        {"PostImmediately",
         [=](const std::string& tag) { return report::PostImmediately(url, events(tag), nullptr, nullptr); }},
        {"PostWithPriority",
         [=](const std::string& tag) {
             return report::PostWithPriority(url, report::kDataReportPriority3, events(tag), nullptr, nullptr);
         }},
        {"PostCustomEvent",
         [](const std::string& tag) { return report::PostCustomEvent("race/" + tag, "", "", -1, true); }},
        {"SendCustomEvent",
         [](const std::string& tag) { return report::SendCustomEvent("race/" + tag, "", "c", 5, true); }},
        {"SendErrorEventEx", [](const std::string& tag) { return report::SendErrorEventEx(tag, "c", "", -1, true); }},
        {"SendErrorEvent", [](const std::string& tag) { return report::SendErrorEvent("race", "c", tag.c_str()); }},
        {"PostEventWithSrc", [](const std::string& tag) { return report::PostEventWithSrc("race", tag.c_str(), ""); }},
        {"SendEventWithSrc",
         [](const std::string& tag) { return report::SendEventWithSrc("race", tag.c_str(), "", "c"); }},
        {"PostEventWithDur", [](const std::string& tag) { return report::PostEventWithDur(tag.c_str(), 5, ""); }},
        {"SendEventWithDur", [](const std::string& tag) { return report::SendEventWithDur(tag.c_str(), 5, ""); }},
        {"PostEventWithInt", [](const std::string& tag) { return report::PostEventWithInt(tag.c_str(), 7, ""); }},
        {"SendEventWithInt", [](const std::string& tag) { return report::SendEventWithInt(tag.c_str(), 7, ""); }},
        {"PostSimpleEvent",
         [](const std::string& tag) { return report::PostSimpleEvent("race", tag.c_str(), "p", "", 3); }},
        {"SendSimpleEvent",
         [](const std::string& tag) { return report::SendSimpleEvent("race", tag.c_str(), "p", "", 3); }},
        {"PostUrlWithDur",
         [](const std::string& tag) {
             return report::PostUrlWithDur("race", "http://h.example/p", tag.c_str(), 4, "");
         }},
        {"SendUrlWithDur",
         [](const std::string& tag) {
             return report::SendUrlWithDur("race", "http://h.example/p", tag.c_str(), 4, "");
         }},
        {"PostOpenUrlEvent(narrow)",
         [](const std::string& tag) { return report::PostOpenUrlEvent(("http://h.example/" + tag).c_str(), 65001); }},
        {"PostOpenUrlEvent(wide)",
         [](const std::string& tag) { return report::PostOpenUrlEvent(Widen("http://h.example/" + tag).c_str()); }},
        {"SendOpenUrlEvent(narrow)",
         [](const std::string& tag) { return report::SendOpenUrlEvent(("http://h.example/" + tag).c_str(), 65001); }},
        {"SendOpenUrlEvent(wide)",
         [](const std::string& tag) { return report::SendOpenUrlEvent(Widen("http://h.example/" + tag).c_str()); }},
        {"PostReportUrlEvent(narrow)",
         [](const std::string& tag) {
             return report::PostReportUrlEvent(("http://h.example/" + tag).c_str(), "race", 65001);
         }},
        {"PostReportUrlEvent(wide)",
         [](const std::string& tag) {
             return report::PostReportUrlEvent(Widen("http://h.example/" + tag).c_str(), "race");
         }},
        {"SendEventWithGameInfo",
         [](const std::string& tag) {
             return report::SendEventWithGameInfo("race", tag.c_str(), u"g", u"s", u"f", u"");
         }},
        {"PostActionInfo", [](const std::string& tag) { return report::PostActionInfo(u"game", Widen(tag).c_str()); }},
        {"PostCustomInfo",
         [](const std::string& tag) {
             report::InfoCData info{u"game", u"server", u"", u""};
             return report::PostCustomInfo(&info, Widen(tag).c_str());
         }},
        {"PostErrorInfo",
         [](const std::string& tag) {
             report::InfoCData info{u"game", u"server", u"", u""};
             return report::PostErrorInfo(&info, 1, 2, Widen(tag).c_str());
         }},
        {"PostFailInfo",
         [](const std::string& tag) { return report::PostFailInfo(Widen(tag).c_str(), 1, u"e", u"c"); }},
        {"PostTimerInfo", [](const std::string& tag) { return report::PostTimerInfo(Widen(tag).c_str()); }},
        {"PostEventDurEnd",
         [](const std::string& tag) {
             const std::u16string eid = Widen(tag);
             return report::PostEventStart(eid.c_str()) && report::PostEventDurEnd(eid.c_str(), nullptr);
         }},
    };
}

struct SPost {
    std::string tag;
    const char* way = nullptr;
    bool answer = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string outPath = argv[1];
    const std::string packPath = argv[2];
    const int threadCount = std::atoi(argv[3]);
    if (threadCount < 1) {
        return 2;
    }
    // Known before the start, so that Exit does not wait for the machine id.
    if (!report::SetMachineId("0123456789abcdef0123456789abcdef") ||
        !report::Init(u"https://report.invalid/d.gif", "pas", "vellmark", 30000, nullptr, Widen(packPath), 0, false)) {
        return 3;
    }
    report::Run();

    const std::vector<SWay> ways = Ways();
    std::vector<std::vector<SPost>> posts(static_cast<size_t>(threadCount));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            std::vector<SPost>& mine = posts[static_cast<size_t>(t)];
            // Only a post after Exit is refused here; those that follow it are too.
            int afterRefusal = 0;
            for (int n = 0; afterRefusal < kPostsAfterRefusal; ++n) {
                if (afterRefusal > 0 || (!mine.empty() && !mine.back().answer)) {
                    ++afterRefusal;
                }
                // Every thread walks all the ways, each from a way of its own; the timed
                // events are the first thread's alone.
                const size_t count = t == 0 ? ways.size() : ways.size() - 1;
                const size_t way = (static_cast<size_t>(n) + static_cast<size_t>(t) * 7) % count;
                SPost post{"T" + std::to_string(t) + "N" + std::to_string(n) + "E", ways[way].name, false};
                post.answer = ways[way].post(post.tag);
                mine.push_back(std::move(post));
                if (n + 1 == kPostsBeforeExit) {
                    ready.fetch_add(1);
                }
            }
        });
    }
    while (ready.load() < threadCount) {
        std::this_thread::yield();
    }
    report::Exit(true, 0);
    for (std::thread& thread : threads) {
        thread.join();
    }

    FILE* out = std::fopen(outPath.c_str(), "w");
    if (out == nullptr) {
        return 4;
    }
    for (const std::vector<SPost>& mine : posts) {
        for (const SPost& post : mine) {
            std::fprintf(out, "%s %s %d\n", post.tag.c_str(), post.way, post.answer ? 1 : 0);
        }
    }
    const bool written = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    std::fclose(out);
    ::_exit(written ? 0 : 4);
}
