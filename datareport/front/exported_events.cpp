// The exported event builders: each builds its event path and description and hands
// the event to the front object's custom-event operations.

#include "datareport/front/event_builders.h"
#include "datareport/front/export_guard.h"
#include "datareport/qxdata_report_telvo.h"

namespace qxdata_report_telvo {

using datareport::SBuiltEvent;
using datareport::WithFront;

namespace {

// Selects which front operation receives the finished event, PostCustomEvent or SendCustomEvent;
// the building is the same for both.
enum class EForm { Post, Send };

// Builds with build(event) and hands the event over in the given form; false when the
// builder refused.
template <class Build>
bool BuildAndHand(EForm form, Build&& build) {
    // The event is built inside WithFront, so the builder does not run at all without a front
    // object, and an exception from building or from handing over becomes false.
    return WithFront(false, [&](DataReport& front) {
        SBuiltEvent event;
        if (!build(event)) {
            return false;
        }
        // Both operations take the same arguments, and the final true asks for the time to be
        // added. A builder that sets no duration leaves durMs at -1, which goes through as "no
        // duration".
        if (form == EForm::Post) {
            return front.PostCustomEvent(event.path, event.description, event.content, event.durMs, true);
        }
        return front.SendCustomEvent(event.path, event.description, event.content, event.durMs, true);
    });
}

// The fixed-action builders end in the extra-pair form, whatever their name.
template <class Build>
bool BuildAndHandWithPairs(Build&& build) {
    return WithFront(false, [&](DataReport& front) {
        SBuiltEvent event;
        if (!build(event)) {
            return false;
        }
        // Only path, content and extra are taken from the event. The description is passed empty
        // and the duration as -1, so a builder used with this helper would set those two fields in
        // vain.
        return front.SendCustomEventExt(event.path, std::string(), event.content, -1, true, event.extra);
    });
}

// The lambda holds references to prefix and url, which is fine because BuildAndHand runs it before
// returning.
bool SiteEvent(EForm form, const std::string& prefix, const std::u16string& url) {
    return BuildAndHand(form, [&](SBuiltEvent& event) { return datareport::BuildSiteEvent(prefix, url, event); });
}

bool NarrowSiteEvent(EForm form, const char* prefix, const char* url, uint32_t codePage) {
    // The conversion and the std::string made from prefix can throw before BuildAndHand's own
    // guard is entered, hence this outer one.
    return datareport::Guarded(false, [&] {
        std::u16string wide;
        // The order matters: prefix is tested before it is turned into a std::string, and wide is
        // filled before SiteEvent reads it. A URL that does not convert ends here with false.
        return prefix != nullptr && datareport::WidenUrl(url, codePage, wide) && SiteEvent(form, prefix, wide);
    });
}

bool WideSiteEvent(EForm form, const char* prefix, const char16_t* url) {
    return datareport::Guarded(false, [&] {
        // Constructing either string from a null pointer is undefined, so both pointers are tested
        // first; the guard covers the allocations for the copies.
        return prefix != nullptr && url != nullptr && SiteEvent(form, prefix, std::u16string(url));
    });
}

}  // namespace

bool PostEventWithSrc(const char* eid, const char* src, const char* desc) {
    return BuildAndHand(EForm::Post, [&](SBuiltEvent& event) {
        // The Post form has no content parameter; the null makes the builder leave the content
        // empty.
        return datareport::BuildEventWithSrc(eid, src, desc, nullptr, event);
    });
}

bool SendEventWithSrc(const char* eid, const char* src, const char* desc, const char* content) {
    return BuildAndHand(EForm::Send, [&](SBuiltEvent& event) {
        // Content is passed as given; null and "" both end as empty content.
        return datareport::BuildEventWithSrc(eid, src, desc, content, event);
    });
}

bool PostEventWithDur(const char* eid, int32_t durMs, const char* desc) {
    // A negative durMs makes the builder refuse, so the answer is false and nothing reaches the
    // front.
    return BuildAndHand(EForm::Post,
                        [&](SBuiltEvent& event) { return datareport::BuildEventWithDur(eid, durMs, desc, event); });
}

bool SendEventWithDur(const char* eid, int32_t durMs, const char* desc) {
    return BuildAndHand(EForm::Send,
                        [&](SBuiltEvent& event) { return datareport::BuildEventWithDur(eid, durMs, desc, event); });
}

bool PostEventWithInt(const char* eid, int32_t value, const char* desc) {
    // The value ends up in the event id itself: eid "level" with 3 is posted as "level/3".
    return BuildAndHand(EForm::Post,
                        [&](SBuiltEvent& event) { return datareport::BuildEventWithInt(eid, value, desc, event); });
}

bool SendEventWithInt(const char* eid, int32_t value, const char* desc) {
    return BuildAndHand(EForm::Send,
                        [&](SBuiltEvent& event) { return datareport::BuildEventWithInt(eid, value, desc, event); });
}

bool PostSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc, int32_t durMs) {
    return BuildAndHand(EForm::Post, [&](SBuiltEvent& event) {
        // Either part may be null or empty and is then skipped along with its slash. A negative
        // durMs does not refuse the event here, it only leaves out the duration.
        return datareport::BuildSimpleEvent(eid, part1, part2, desc, durMs, event);
    });
}

bool SendSimpleEvent(const char* eid, const char* part1, const char* part2, const char* desc, int32_t durMs) {
    return BuildAndHand(EForm::Send, [&](SBuiltEvent& event) {
        return datareport::BuildSimpleEvent(eid, part1, part2, desc, durMs, event);
    });
}

bool PostUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs, const char* desc) {
    return BuildAndHand(EForm::Post, [&](SBuiltEvent& event) {
        // url is read as UTF-8, with no code page to choose. Null for eid, url or suffix, a
        // negative durMs or a URL that cannot be split gives false.
        return datareport::BuildUrlWithDur(eid, url, suffix, durMs, desc, event);
    });
}

bool SendUrlWithDur(const char* eid, const char* url, const char* suffix, int32_t durMs, const char* desc) {
    return BuildAndHand(EForm::Send, [&](SBuiltEvent& event) {
        return datareport::BuildUrlWithDur(eid, url, suffix, durMs, desc, event);
    });
}

bool PostOpenUrlEvent(const char* url, uint32_t codePage) {
    return NarrowSiteEvent(EForm::Post, "OpenUrl", url, codePage);
}

bool PostOpenUrlEvent(const char16_t* url) { return WideSiteEvent(EForm::Post, "OpenUrl", url); }

bool SendOpenUrlEvent(const char* url, uint32_t codePage) {
    return NarrowSiteEvent(EForm::Send, "OpenUrl", url, codePage);
}

bool SendOpenUrlEvent(const char16_t* url) { return WideSiteEvent(EForm::Send, "OpenUrl", url); }

bool PostReportUrlEvent(const char* url, const char* eid, uint32_t codePage) {
    // The caller's eid takes the place of the "OpenUrl" prefix. It is not escaped, so slashes in
    // it add pieces to the event path; null gives false, but an empty eid is accepted.
    return NarrowSiteEvent(EForm::Post, eid, url, codePage);
}

bool PostReportUrlEvent(const char16_t* url, const char* eid) { return WideSiteEvent(EForm::Post, eid, url); }

bool SendEventWithGameInfo(const char* eid, const char* src, const std::u16string& gameId,
                           const std::u16string& serverId, const std::u16string& from, const std::u16string& traceId) {
    // Building the id allocates outside the guard that SendEventWithSrc brings along, so this
    // function needs its own.
    return datareport::Guarded(false, [&] {
        std::string eventId;
        if (!datareport::BuildGameInfoEventId(eid, src, gameId, serverId, from, traceId, eventId)) {
            return false;
        }
        // The empty src keeps the path equal to eventId, and the empty description leads to a
        // lookup of that id. The answer of this function tells whether the id could be built; the
        // result of the send is not passed on.
        SendEventWithSrc(eventId.c_str(), "", "", "");
        return true;
    });
}

bool PostActionInfo(const char16_t* game, const char16_t* pid) {
    // A null or empty game or pid makes the builder refuse, and then nothing is sent.
    return BuildAndHandWithPairs([&](SBuiltEvent& event) { return datareport::BuildActionInfo(game, pid, event); });
}

bool PostCustomInfo(InfoCData* info, const char16_t* eid) {
    // info may be null; the event then carries "default" for game and server and has neither "pas"
    // nor "ref".
    return BuildAndHandWithPairs([&](SBuiltEvent& event) { return datareport::BuildCustomInfo(info, eid, event); });
}

bool PostErrorInfo(InfoCData* info, uint32_t errorCode, uint32_t subErrorCode, const char16_t* content) {
    return BuildAndHandWithPairs([&](SBuiltEvent& event) {
        // The builder refuses nothing, so false can come only from the front: none could be made,
        // its send failed, or something was thrown.
        return datareport::BuildErrorInfo(info, errorCode, subErrorCode, content, event);
    });
}

bool PostFailInfo(const char16_t* step, int32_t isNumerator, const char16_t* errorCode, const char16_t* content) {
    return BuildAndHandWithPairs([&](SBuiltEvent& event) {
        return datareport::BuildFailInfo(step, isNumerator, errorCode, content, event);
    });
}

bool PostTimerInfo(const char16_t* stepGroup) {
    // stepGroup is the one required text; null or empty gives false before the front's send
    // operation is reached.
    return BuildAndHandWithPairs([&](SBuiltEvent& event) { return datareport::BuildTimerInfo(stepGroup, event); });
}

}  // namespace qxdata_report_telvo
