/*
 * Turns an event map into the text of a signed request. BuildQuery comes first and yields the
 * query and the act; BuildSignedRequest takes both, reads the clock and passes that time on to
 * BuildSignedContent, which puts the signature in front of the query. Nothing but the constant key
 * table outlives a call.
 */
#include "datareport/pipeline/report_query.h"

#include "datareport/crypto/c_md5.h"
#include "datareport/crypto/reply_keys.h"
#include "datareport/pipeline/report_clock.h"
#include "datareport/pipeline/report_texts.h"

namespace datareport {

namespace {

constexpr size_t kQueryReserve = 1024;

}  // namespace

const std::map<std::string, std::string>& ReportKeyTable() {
    // Never destroyed: a report thread may still build a query while the process ends.
    static const auto* const table = new std::map<std::string, std::string>{
        {"action", "act"},         {"duration", "dur"},         {"atime", "ati"},
        {"flag", "fla"},           {"product", "pro"},          {"proxy_ip", "pip"},
        {"stime", "sti"},          {"passport", "pas"},         {"game", "gam"},
        {"game_server", "gse"},    {"run_source", "rso"},       {"iver", "ive"},
        {"uver", "uve"},           {"channel", "cha"},          {"referrer", "ref"},
        {"brower_version", "bve"}, {"screen_resolution", "sre"}, {"screen_color", "sco"},
        {"local_language", "lla"}, {"java", "jav"},             {"cookies", "coo"},
        {"net_version", "nve"},    {"param", "par"},
    };
    return *table;
}

void ShortenKeys(KeyValueMap& event) {
    const std::map<std::string, std::string>& table = ReportKeyTable();
    // An event without long keys is left as it is, which spares building a second map.
    bool anyLong = false;
    for (const auto& entry : event) {
        if (table.count(entry.first) != 0) {
            anyLong = true;
            break;
        }
    }
    if (!anyLong) {
        return;
    }
    KeyValueMap shortened;
    for (auto& [key, value] : event) {
        const auto found = table.find(key);
        // Assignment through [] is what lets the later entry win; emplace would keep the earlier
        // one. Values are moved out, so the old map is of no use until the swap.
        shortened[found != table.end() ? found->second : key] = std::move(value);
    }
    event.swap(shortened);
}

void BuildQuery(const KeyValueMap& event, const KeyValueMap& commonParams, const std::string& hardwareId,
                std::string& query, std::string& act) {
    query.clear();
    act.clear();
    query.reserve(kQueryReserve);
    // Works on a copy because the caller's event may still be needed whole: the report thread
    // passes a held event, which TakeLeftovers can take back later.
    KeyValueMap merged = event;
    ShortenKeys(merged);
    KeyValueMap common = commonParams;
    // Assignment overrides a "telvo_mid" among the common parameters, while emplace below leaves
    // an "sdk_ver" already there.
    common["telvo_mid"] = hardwareId;
    common.emplace("sdk_ver", kReportSdkVersion);
    // merge moves entries out of its argument, hence the local copy of the common parameters.
    merged.merge(common);  // keys the event has keep the event's values

    const auto foundAct = merged.find("act");
    act = foundAct != merged.end() ? foundAct->second : std::string(kDefaultReportAct);
    for (const auto& [key, value] : merged) {
        if (key == "act" || key == "extra") {
            continue;
        }
        // Tests the text and not the position, since skipped entries may come first: act=a, gam="1
        // 2", uid=7 become "gam=1%202&uid=7".
        if (!query.empty()) {
            query.push_back('&');
        }
        query += UrlEscape(key);
        query.push_back('=');
        query += UrlEscape(value);
    }
}

void BuildSignedRequest(const std::string& query, const std::string& act, std::string& path, std::string& content,
                        std::string& reportId, int64_t& requestTime) {
    reportId = MakeReportId();
    // The clock is read once, so the time handed back is the very one that is signed.
    requestTime = WallClockSeconds();
    content = BuildSignedContent(query, act, requestTime);
    path = "/d.gif?rid=" + UrlEscape(act) + "&smkdata=0";
}

std::string BuildSignedContent(const std::string& query, const std::string& act, int64_t requestTime) {
    const std::string time = WireTimeText(requestTime);
    // The signed and the sent time must be the same text. For act "a" and time 100 the digest
    // covers "a100" plus the signing text, and the content ends in "&time=100" before the query.
    std::string content = "&key=" + MakeSignature(act + time + GetSigningKeyText()) + "&time=" + time;
    if (!query.empty()) {
        if (query[0] != '&') {
            content.push_back('&');
        }
        content += query;
    }
    return content;
}

std::string MakeSignature(const std::string& text) { return text.empty() ? std::string() : Md5Hex(text); }

}  // namespace datareport
