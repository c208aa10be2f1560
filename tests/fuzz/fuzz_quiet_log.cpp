// The framework's log lines in a fuzz target: still formatted, as every parse formats
// them, but kept off stderr, where the fuzzer prints its own progress many thousand inputs
// a second. Installed while the program starts, before the first input or seed.

#include <string>

#include "foundation/text/c_logline.h"

namespace {

void DiscardLogText(const std::string&) {}
bool NoLogHeader() { return false; }
const LogOutput kQuietLog{DiscardLogText, NoLogHeader};

struct QuietLog {
    QuietLog() { SetLogOutput(&kQuietLog); }
} g_quietLog;

}  // namespace
