/*
 * Turns loose caller texts into an SBuiltEvent: a slash-joined path, a description looked up from
 * that path when none is given, and for the fixed actions a set of key-value pairs. Builders check
 * their inputs first and answer false before writing to the event, so a refused event keeps its
 * defaults. The path has to be complete before ChooseDescription runs, because the path is the
 * lookup key. URL builders share SplitForEvent, and the click, custom and error builders share
 * AddFixedPairs. Nothing is sent or stored here.
 */
#include "datareport/front/event_builders.h"

#include "datareport/front/c_eventdescriptions.h"
#include "datareport/front/event_path_escape.h"
#include "datareport/text/text_conversion.h"
#include "datareport/text/url_split.h"

namespace datareport {

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }
bool IsEmpty(const char16_t* text) { return text == nullptr || text[0] == u'\0'; }

// Appends "/" and piece when the piece is given.
void AppendPiece(std::string& path, const char* piece) {
    // A missing piece adds no slash either: "a" with pieces null and "c" gives "a/c", not "a//c",
    // so the reader cannot tell which of the two pieces was left out.
    if (!IsEmpty(piece)) {
        path.push_back('/');
        path += piece;
    }
}

// Only text is folded to lower case, so word must already be lower case; "CHROME" matches
// u"chrome", while a word with a capital in it could never match.
bool EqualsIgnoringAsciiCase(const std::u16string& text, const char16_t* word) {
    size_t i = 0;
    for (; i < text.size() && word[i] != u'\0'; ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    // Both must end together, otherwise a mere prefix such as "chrom" would pass for "chrome".
    return i == text.size() && word[i] == u'\0';
}

// The host and the escaped path of a URL; false when it cannot be split.
bool SplitForEvent(const std::u16string& url, UrlComponents& parts, std::string& host, std::string& escapedPath) {
    if (!SplitUrl(url, &parts)) {
        return false;
    }
    host = Utf16ToUtf8(parts.hostName);
    // Slashes are escaped too, so the whole URL path stays one piece of the event path: "/a/b.c"
    // becomes ".2fa.2fb..c".
    escapedPath = EscapeEventPiece(Utf16ToUtf8(parts.urlPath), true);
    return true;
}

// The fixed pairs of the click, custom and error events.
void AddFixedPairs(KeyValueMap& extra) {
    extra["fla"] = "Y";
    extra["jav"] = "1";
    extra["coo"] = "1";
    extra["nve"] = "1.0";
}

// "gam", "gse", "pas" and "ref" from a game record that may be missing.
void AddGamePairs(const qxdata_report_telvo::InfoCData* info, KeyValueMap& extra) {
    // A null record and an empty field end the same way: "gam" and "gse" are always present, with
    // "default" standing in, while "pas" and "ref" are left out when there is nothing to put in
    // them.
    const std::string game = info != nullptr ? Utf16ToUtf8(info->game) : std::string();
    const std::string server = info != nullptr ? Utf16ToUtf8(info->gameServer) : std::string();
    extra["gam"] = game.empty() ? "default" : game;
    extra["gse"] = server.empty() ? "default" : server;
    if (info != nullptr && !info->passport.empty()) {
        extra["pas"] = Utf16ToUtf8(info->passport);
    }
    if (info != nullptr && !info->referrer.empty()) {
        extra["ref"] = Utf16ToUtf8(info->referrer);
    }
}

}  // namespace

std::string WideToUtf8(const char16_t* text) { return text != nullptr ? Utf16ToUtf8(text) : std::string(); }

// The lookup needs the finished path, so call this only after the last piece is appended. A given
// description equal to the path is dropped as well, since it would add nothing to the event id.
std::string ChooseDescription(const char* given, const std::string& path) {
    std::string description = IsEmpty(given) ? CEventDescriptions::Instance().Describe(path) : std::string(given);
    if (description == path) {
        description.clear();
    }
    return description;
}

bool BuildEventWithSrc(const char* eid, const char* src, const char* desc, const char* content, SBuiltEvent& out) {
    if (IsEmpty(eid)) {
        return false;
    }
    out.path = eid;
    AppendPiece(out.path, src);
    out.description = ChooseDescription(desc, out.path);
    out.content = IsEmpty(content) ? std::string() : std::string(content);
    return true;
}

bool BuildEventWithDur(const char* eid, int32_t durMs, const char* desc, SBuiltEvent& out) {
    // Zero is a valid duration, but a negative one refuses the event; BuildSimpleEvent instead
    // accepts it as "no duration".
    if (IsEmpty(eid) || durMs < 0) {
        return false;
    }
    out.path = eid;
    out.description = ChooseDescription(desc, out.path);
    out.durMs = durMs;
    return true;
}

bool BuildEventWithInt(const char* eid, int32_t value, const char* desc, SBuiltEvent& out) {
    if (IsEmpty(eid)) {
        return false;
    }
    // The number becomes the last piece of the path, so each value is an event id of its own and
    // is described separately: eid "step" with -5 gives "step/-5".
    out.path = std::string(eid) + "/" + std::to_string(value);
    out.description = ChooseDescription(desc, out.path);
    return true;
}

bool BuildSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc, int32_t durMs,
                      SBuiltEvent& out) {
    if (IsEmpty(eid)) {
        return false;
    }
    out.path = eid;
    AppendPiece(out.path, part1);
    AppendPiece(out.path, part2);
    out.description = ChooseDescription(desc, out.path);
    // Every negative duration is folded into -1, the default of SBuiltEvent, so callers may pass
    // any of them to mean none.
    out.durMs = durMs < 0 ? -1 : durMs;
    return true;
}

bool BuildUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs, const char* desc,
                     SBuiltEvent& out) {
    // Only null is refused here. An empty eid or suffix passes and keeps its slash, so the path
    // still has its four positions.
    if (eid == nullptr || url == nullptr || suffix == nullptr || durMs < 0) {
        return false;
    }
    UrlComponents parts;
    std::string host;
    std::string escapedPath;
    if (!SplitForEvent(Utf8ToUtf16(url), parts, host, escapedPath)) {
        return false;
    }
    // With eid "open", host "a.com", URL path "/x/y" and suffix "end" this gives
    // "open/a.com/.2fx.2fy/end". The host goes in unescaped, the URL path as one escaped piece.
    out.path = std::string(eid) + "/" + host + "/" + escapedPath + "/" + suffix;
    out.description = ChooseDescription(desc, out.path);
    out.durMs = durMs;
    return true;
}

bool BuildSiteEvent(const std::string& prefix, const std::u16string& url, SBuiltEvent& out) {
    UrlComponents parts;
    std::string host;
    std::string escapedPath;
    if (!SplitForEvent(url, parts, host, escapedPath)) {
        return false;
    }
    std::string site;
    if (EqualsIgnoringAsciiCase(parts.scheme, u"chrome") || EqualsIgnoringAsciiCase(parts.scheme, u"qxe")) {
        site = "local.";
    }
    // site may already hold "local.", which has to stay in front of the reversed host; that is why
    // the prefix is stored before this call.
    ReverseDottedName(host, &site);
    out.path = prefix + "/" + site + "/" + escapedPath;
    // These events have no caller's description, so only a registered text for the full path can
    // supply one.
    out.description = ChooseDescription(nullptr, out.path);
    return true;
}

bool WidenUrl(const char* url, uint32_t codePage, std::u16string& out) {
    return url != nullptr && qxdata_report_telvo_internal::ZDA2W(url, out, codePage);
}

bool BuildGameInfoEventId(const char* eid, const char* src, const std::u16string& gameId,
                          const std::u16string& serverId, const std::u16string& from, const std::u16string& traceId,
                          std::string& out) {
    if (IsEmpty(eid)) {
        return false;
    }
    // The pieces are joined as UTF-16, the form the ids arrive in, and converted to UTF-8 once at
    // the end.
    std::u16string text = Utf8ToUtf16(eid);
    if (!IsEmpty(src)) {
        text += u"/" + Utf8ToUtf16(src);
    }
    std::u16string source = from;
    // A slash in from would start another piece of the id, so "a/b" is written as "From=a_b".
    // Slashes in gameId and serverId are kept as they come.
    for (char16_t& c : source) {
        if (c == u'/') {
            c = u'_';
        }
    }
    text += u"/GameID=" + gameId + u"/ServerID=" + serverId + u"/From=" + source;
    if (!traceId.empty()) {
        text += u"_TraceId=" + traceId;
    }
    out = Utf16ToUtf8(text);
    return true;
}

bool BuildActionInfo(const char16_t* game, const char16_t* pid, SBuiltEvent& out) {
    // Both texts are required, so unlike in AddGamePairs "gam" needs no default here.
    if (IsEmpty(game) || IsEmpty(pid)) {
        return false;
    }
    out.path = "click";
    out.extra["gam"] = WideToUtf8(game);
    out.extra["gse"] = "default";
    out.extra["pid"] = WideToUtf8(pid);
    AddFixedPairs(out.extra);
    return true;
}

// Nothing is refused: a null info yields the default game pairs and a null eid yields an empty
// path.
bool BuildCustomInfo(const qxdata_report_telvo::InfoCData* info, const char16_t* eid, SBuiltEvent& out) {
    out.path = WideToUtf8(eid);
    AddGamePairs(info, out.extra);
    AddFixedPairs(out.extra);
    return true;
}

bool BuildErrorInfo(const qxdata_report_telvo::InfoCData* info, uint32_t errorCode, uint32_t subErrorCode,
                    const char16_t* content, SBuiltEvent& out) {
    out.path = "error";
    out.content = WideToUtf8(content);
    AddGamePairs(info, out.extra);
    // The codes are written as unsigned decimals, so 0xFFFFFFFF appears as "4294967295" and not as
    // "-1".
    out.extra["error_code"] = std::to_string(errorCode);
    out.extra["sub_error_code"] = std::to_string(subErrorCode);
    AddFixedPairs(out.extra);
    return true;
}

bool BuildFailInfo(const char16_t* step, int32_t isNumerator, const char16_t* errorCode, const char16_t* content,
                   SBuiltEvent& out) {
    if (IsEmpty(step)) {
        return false;
    }
    out.path = "fail";
    out.content = WideToUtf8(content);
    out.extra["step"] = WideToUtf8(step);
    out.extra["is_numerator"] = isNumerator != 0 ? "Y" : "N";
    out.extra["error_code"] = WideToUtf8(errorCode);
    // "fla" is the reverse of "is_numerator": any nonzero isNumerator gives "Y" there and "N"
    // here, zero gives "N" and "Y". AddFixedPairs must not be called in this builder, as it would
    // overwrite "fla" with "Y".
    out.extra["fla"] = isNumerator != 0 ? "N" : "Y";
    return true;
}

bool BuildTimerInfo(const char16_t* stepGroup, SBuiltEvent& out) {
    if (IsEmpty(stepGroup)) {
        return false;
    }
    out.path = "timer";
    out.extra["step_group"] = WideToUtf8(stepGroup);
    out.extra["fla"] = "Y";
    return true;
}

}  // namespace datareport
