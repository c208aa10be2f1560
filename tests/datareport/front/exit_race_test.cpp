// Posts that race Exit, through every exported way of posting, in a process that uses the
// shared library as the updater does: each post answered true is sent or kept, once; one
// that comes too late answers false and is neither (SendEventWithGameInfo answers true
// all the same). Each round is a process of its own (the library has one front object per
// process, and Exit ends its session).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datareport/packfile/pack_format.h"
#include "support/child_processes.h"
#include "support/library_process.h"
#include "support/pack_file_sharing.h"
#include "support/silent_listener.h"
#include "support/stand_in_server.h"

namespace {

// Rounds of one program run, and posting threads of each round: more threads than a
// machine of CI has cores, so that Exit often finds posts in the middle of their way.
constexpr int kRounds = 16;
constexpr int kThreads = 8;
// The way that answers true whatever became of its post, before Exit and after it (its
// drop is counted).
constexpr const char* kAlwaysTrue = "SendEventWithGameInfo";

// What a round's program answered for one post.
struct SAnswer {
    std::string way;
    bool answer = false;
};

std::map<std::string, SAnswer> ReadAnswers(const std::string& path) {
    std::map<std::string, SAnswer> answers;
    std::istringstream lines(test_support::ReadWholeFile(path));
    std::string tag;
    SAnswer answer;
    int value = 0;
    while (lines >> tag >> answer.way >> value) {
        answer.answer = value != 0;
        answers[tag] = answer;
    }
    return answers;
}

// The tags ("T<digits>N<digits>E") an event carries in its keys and values.
std::set<std::string> TagsOf(const datareport::KeyValueMap& event) {
    std::set<std::string> tags;
    const auto scan = [&](const std::string& text) {
        for (size_t at = text.find('T'); at != std::string::npos; at = text.find('T', at + 1)) {
            size_t i = at + 1;
            const auto digits = [&] {
                const size_t from = i;
                while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                    ++i;
                }
                return i > from;
            };
            if (digits() && i < text.size() && text[i] == 'N' && (++i, digits()) && i < text.size() && text[i] == 'E') {
                tags.insert(text.substr(at, i + 1 - at));
            }
        }
    };
    for (const auto& [key, value] : event) {
        scan(key);
        scan(value);
    }
    return tags;
}

// How often each tag is kept in the pack file and the side files beside it; events that
// carry no tag, or several, are counted under "".
std::map<std::string, int> KeptTags(const std::string& pack) {
    std::map<std::string, int> kept;
    const std::string folder = pack.substr(0, pack.rfind('/') + 1);
    for (const std::string& name : test_support::NamesBeside(pack)) {
        const std::string bytes = test_support::ReadWholeFile(folder + name);
        std::vector<datareport::SPackRecord> records;
        if (!datareport::ParsePackFile(bytes, records)) {
            ADD_FAILURE() << name << " beside the pack file is no pack file";
            continue;
        }
        for (const datareport::SPackRecord& record : records) {
            for (const datareport::KeyValueMap& event : record.events) {
                const std::set<std::string> tags = TagsOf(event);
                ++kept[tags.size() == 1 ? *tags.begin() : std::string()];
            }
        }
    }
    return kept;
}

// Runs one round's program with the library's hosts at port; its exit status, or -1.
int RunRound(const std::string& folder, int port) {
    // A round takes well under a second; the limit only catches a hang.
    const int status = test_support::RunLibraryProcess(
        VM_REPORT_RACE_HELPER, {folder + "answers", folder + "session.pack", std::to_string(kThreads)},
        test_support::LibraryProcessEnvironment(folder, "127.0.0.1:" + std::to_string(port)));
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExitRaceTest, EveryPostAnsweredTrueIsKeptOnceAndOneAnsweredFalseIsNot) {
    int lostRounds = 0;
    size_t lost = 0;
    size_t twice = 0;
    size_t keptAfterFalse = 0;
    size_t unknown = 0;
    size_t alwaysTrueDenied = 0;
    std::ostringstream examples;
    for (int round = 0; round < kRounds; ++round) {
        test_support::TempDirectory folder;
        // Takes connections and never answers a request: nothing is sent, so every event
        // the library holds at Exit is kept in its pack file.
        test_support::SilentListener service(128);
        ASSERT_NE(service.Port(), 0);
        ASSERT_EQ(RunRound(folder.Path(), service.Port()), 0) << "round " << round;
        const std::map<std::string, SAnswer> answers = ReadAnswers(folder.Path() + "answers");
        std::map<std::string, int> kept = KeptTags(folder.Path() + "session.pack");

        size_t trues = 0;
        size_t falses = 0;
        size_t lostHere = 0;
        for (const auto& [tag, answer] : answers) {
            const auto found = kept.find(tag);
            const int times = found == kept.end() ? 0 : found->second;
            if (found != kept.end()) {
                kept.erase(found);
            }
            (answer.answer ? trues : falses) += 1;
            if (answer.way == kAlwaysTrue && !answer.answer) {
                ++alwaysTrueDenied;
                examples << "round " << round << ": " << tag << " (" << answer.way << ") answered false\n";
            }
            if (times > 1) {
                ++twice;
                examples << "round " << round << ": " << tag << " (" << answer.way << ") kept " << times << " times\n";
            } else if (answer.answer && times == 0 && answer.way != kAlwaysTrue) {
                ++lostHere;
                examples << "round " << round << ": " << tag << " (" << answer.way << ") answered true, not kept\n";
            } else if (!answer.answer && times != 0) {
                ++keptAfterFalse;
                examples << "round " << round << ": " << tag << " (" << answer.way << ") answered false, kept\n";
            }
        }
        for (const auto& [tag, times] : kept) {
            unknown += static_cast<size_t>(times);
            examples << "round " << round << ": kept an event nobody posted: \"" << tag << "\"\n";
        }
        // Each round straddles Exit: posts before it are taken, those after it refused.
        EXPECT_GT(trues, 0u) << "round " << round;
        EXPECT_GT(falses, 0u) << "round " << round;
        lost += lostHere;
        lostRounds += lostHere > 0 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0u) << "posts answered true and lost, in " << lostRounds << " of " << kRounds << " rounds\n"
                        << examples.str();
    EXPECT_EQ(twice, 0u) << examples.str();
    EXPECT_EQ(keptAfterFalse, 0u) << examples.str();
    EXPECT_EQ(unknown, 0u) << examples.str();
    EXPECT_EQ(alwaysTrueDenied, 0u) << examples.str();
}

}  // namespace
