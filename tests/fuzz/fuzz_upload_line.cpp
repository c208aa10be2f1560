// The analytics library's stored statistics lines, as the upload turns each into the query
// of a statistics request. The first byte says whether the line is a counter or a failure
// line and whether a recent time is put in front of it. Checked: a line is taken only
// when it has every field (an empty one only for the user id) and a time of the last two
// days; the query it gives splits back, pair by pair, into the keys of its kind in order
// and the line's own fields, so no text of a line can add, split or move a pair.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "datareport/pipeline/c_uploadlog.h"
#include "datareport/pipeline/report_clock.h"
#include "fuzz_target.h"

namespace {

const std::vector<std::string> kCounterKeys = {
    "log_time", "log_seid", "guid", "log_dur", "cur", "resume_report", "succeed_report", "fail_report",
    "first_connect", "retry", "suc", "fait", "del", "buf", "appkey", "ver", "from", "uid", "sdkver"};
const std::vector<std::string> kFailureKeys = {"log_time", "log_seid", "guid", "fcode", "appkey", "ver",
                                               "from", "uid", "sdkver", "fact", "retry", "host"};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            FUZZ_CHECK(i + 2 < text.size(), "a cut escape in the query: " + text);
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0, "a broken escape in the query: " + text);
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const bool failure = (data[0] & 1) != 0;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 2) != 0) {
        line = std::to_string(datareport::WallClockSeconds() - 100) + "\t" + line;
    }
    const std::vector<std::string>& keys = failure ? kFailureKeys : kCounterKeys;

    // What the line's fields allow.
    // The fields as the reader meets them: a tab at the very end starts none.
    std::vector<std::string> fields = Split(line, '\t');
    if (line.empty() || line.back() == '\t') {
        fields.pop_back();
    }
    bool usable = fields.size() >= keys.size();
    for (size_t i = 0; usable && i < keys.size(); ++i) {
        usable = !fields[i].empty() || keys[i] == "uid";
    }
    // Years 1000 to 9999 have a yyyymmdd day; within two days of either end the local time
    // zone decides.
    constexpr long long kFirstDay = -30610224000LL;  // 1000-01-01
    constexpr long long kEndDay = 253402300800LL;    // 10000-01-01
    constexpr long long kTwoDays = 2 * 86400;
    bool nearEdge = false;
    if (usable) {
        const std::string& time = fields[0];
        const size_t digits = time[0] == '-' ? 1 : 0;
        usable = time.size() > digits && time.size() - digits <= 18 &&
                 time.find_first_not_of("0123456789", digits) == std::string::npos &&
                 datareport::WallClockSeconds() - std::stoll(time) <= datareport::CUploadLog::kMaxLineAgeSeconds;
        if (usable) {
            const long long seconds = std::stoll(time);
            nearEdge = std::llabs(seconds - kFirstDay) < kTwoDays || std::llabs(seconds - kEndDay) < kTwoDays;
            usable = seconds > kFirstDay && seconds < kEndDay;
        }
    }

    std::string query;
    const bool taken = datareport::CUploadLog::BuildLineQuery(line, failure, query);
    if (!taken || !usable) {
        // The time check reads the clock again: only a line at the very edge of two days may differ.
        FUZZ_CHECK(taken == usable || nearEdge || fields.empty() || fields[0].empty() ||
                       datareport::WallClockSeconds() - std::atoll(fields[0].c_str()) >=
                           datareport::CUploadLog::kMaxLineAgeSeconds - 2,
                   std::string("the line was ") + (taken ? "taken" : "refused") + ": " + line);
        return;
    }
    FUZZ_CHECK(!query.empty() && query[0] == '&', "a query that does not begin with a pair");
    const std::vector<std::string> pairs = Split(query.substr(1), '&');
    size_t field = 0;
    for (const std::string& pair : pairs) {
        const size_t equals = pair.find('=');
        FUZZ_CHECK(equals != std::string::npos && pair.find('=', equals + 1) == std::string::npos,
                   "a pair without exactly one '=': " + pair);
        const std::string key = pair.substr(0, equals);
        const std::string value = Unescape(pair.substr(equals + 1));
        if (key == "logdate") {
            FUZZ_CHECK(!failure && value.size() == 8, "a date that is not yyyymmdd: " + value);
            continue;
        }
        if (key == "fguid") {
            FUZZ_CHECK(failure && value == fields[2], "fguid is not the guid");
            continue;
        }
        while (field < keys.size() && keys[field] == "uid" && fields[field].empty() && key != "uid") {
            ++field;  // an empty user id is left out
        }
        FUZZ_CHECK(field < keys.size() && key == keys[field], "the key " + key + " out of its place");
        FUZZ_CHECK(value == fields[field], "the value of " + key + " is not the line's field");
        ++field;
    }
    if (field < keys.size() && keys[field] == "uid" && fields[field].empty()) {
        ++field;
    }
    FUZZ_CHECK(field == keys.size(), "fields missing from the query");
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("counter", "\x02session-0\tguid-c\t42\t3\t1\t2\t1\t1\t2\t1\t1\t1\t0\tvellmark\t1.0\tchan\tuid-1\tzr-cpp-2.2.5");
    seeds.Add("counter_no_uid", "\x02s\tg\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\tapp\t1.0\tchan\t\tzr-cpp-2.2.5\textra");
    seeds.Add("failure", "\x03session-0\tguid-f\t8\tvellmark\t1.0\tchan\tuid=&x\tzr-cpp-2.2.5\tods_action_log\t1\t127.0.0.1");
    seeds.Add("old", "\x01" "1000\ts\tg\t8\tv\t1\tc\tu\tz\ta\t1\th");
    seeds.Add("odd_bytes", "\x02s%41\tg+ \xe4\xb8\xad\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\ta\r\t1\tc\tu\tz");
}
