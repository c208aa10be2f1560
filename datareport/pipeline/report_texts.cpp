/*
 * Makes the short texts that go into requests, report lines and file names. The time texts start
 * from the report clock, so a replaced clock changes them too. Escaping goes byte by byte through
 * a table filled on first use; besides that table, only the last local time text is kept between
 * calls, separately for each thread.
 */
#include "datareport/pipeline/report_texts.h"

#include <array>
#include <cstdio>
#include <limits>

#include "datareport/pipeline/report_clock.h"
#include "datareport/text/random_text.h"

namespace datareport {

namespace {

// The 86 characters a query value keeps as they are.
const std::array<bool, 256>& UnescapedCharacters() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> kept{};
        for (int c = 'A'; c <= 'Z'; ++c) {
            kept[static_cast<size_t>(c)] = true;
            kept[static_cast<size_t>(c - 'A' + 'a')] = true;
        }
        for (int c = '0'; c <= '9'; ++c) {
            kept[static_cast<size_t>(c)] = true;
        }
        // '%', '&', '=' and '+' must stay out of this list: kept as they are, they could split a
        // pair or be read as an escape or a space.
        for (const char mark : std::string("!$'()*-./:;<>?[]^_{|}~@`")) {
            kept[static_cast<unsigned char>(mark)] = true;
        }
        return kept;
    }();
    return table;
}

}  // namespace

std::string MakeReportId() {
    std::string uuid;
    if (!MakeUuidText(uuid)) {
        return std::string();
    }
    std::string id;
    // A GUID text has 36 characters, 4 of them dashes.
    id.reserve(32);
    for (const char c : uuid) {
        if (c != '-') {
            id.push_back(c);
        }
    }
    return id;
}

std::string WireTimeText(int64_t seconds) {
    // The casts keep the low 32 bits and read them as signed: 2147483648 becomes "-2147483648" and
    // 4294967296 becomes "0".
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds))));
}

std::string TimeField() { return WireTimeText(WallClockSeconds()) + "\t"; }

std::string LocalTimeStamp() {
    const int64_t milliseconds = WallClockMilliseconds();
    std::tm local{};
    if (!ToLocalTime(milliseconds / 1000, local)) {
        // Zeros keep the 17-digit width when there is no calendar time.
        return std::string(17, '0');
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

std::string LocalTimeText() {
    // Every event carries the time: within one second the text is made once per thread.
    thread_local int64_t lastSecond = std::numeric_limits<int64_t>::min();
    thread_local std::string lastText;
    const int64_t now = WallClockSeconds();
    // Tests for a different second, not a later one, so a clock set back also gets a new text. The
    // starting minimum makes the first call on a thread build one.
    if (now != lastSecond) {
        std::tm local{};
        // Starts empty, so a time that cannot be converted gives an empty text, which is then kept
        // for that second too.
        char text[32] = "";
        if (ToLocalTime(now, local)) {
            std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
        }
        lastText = text;
        lastSecond = now;
    }
    return lastText;
}

double SecondsSince(int64_t since) { return static_cast<double>(WallClockSeconds() - since); }

std::string UrlEscape(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    const std::array<bool, 256>& kept = UnescapedCharacters();
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative: without the cast, 0xE4 would index before the table. As
        // 228 it splits into 14 and 4, giving "%E4".
        const auto byte = static_cast<unsigned char>(c);
        if (kept[byte]) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace datareport
