/*
 * Turns queued report items into HTTP requests and decides what becomes of each item. Run takes an
 * item from the served queue, Send makes a pass over it through SendOnce and SendToFallback, and
 * BuildRequestText gives each attempt its text. A successful pass is settled inside Send; a failed
 * one goes from Run to HandleFailedPass, which posts it again through the dispatch map or settles
 * it as dropped. The synchronous calls share Send but pass silent, so they settle and count
 * nothing.
 */
#include "datareport/pipeline/c_reportconnect.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "datareport/pipeline/c_quickquitnotification.h"
#include "datareport/pipeline/c_reportcontext.h"
#include "datareport/pipeline/c_reportdispatchmap.h"
#include "datareport/pipeline/c_strategy.h"
#include "datareport/pipeline/report_texts.h"

namespace datareport {

namespace {

int32_t ClientKeepAliveLimit(uint32_t milliseconds) {
    // The clamp comes before the cast, so a large limit cannot turn negative: 3000000000 becomes
    // 2147483647.
    return static_cast<int32_t>(std::min<uint32_t>(milliseconds, std::numeric_limits<int32_t>::max()));
}

// With start position 0, rfind can match only at the very beginning, so a long text is not
// searched through.
bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

}  // namespace

// Without a served queue the connection points at its own, so servedQueue_ is never null. The
// context and the fallback lists may be null and are tested before use.
CReportConnect::CReportConnect(const std::string& host, uint16_t port, CConnectQueue* servedQueue,
                               CReportContext* context, CAddressList* getFallback, CAddressList* postFallback)
    : host_(host),
      port_(port),
      servedQueue_(servedQueue != nullptr ? servedQueue : &ownQueue_),
      getFallback_(getFallback),
      postFallback_(postFallback),
      context_(context) {}

CReportConnect::CReportConnect(const std::string& host, uint16_t port, CReportContext* context,
                               CAddressList* getFallback, CAddressList* postFallback)
    : CReportConnect(host, port, nullptr, context, getFallback, postFallback) {}

CReportConnect::~CReportConnect() = default;

// The port is the same for the main host and for fallback addresses. Without a context the client
// keeps the keep-alive limit it already has.
void CReportConnect::Prepare(CHttpClientBase& client, const std::string& host) {
    client.SetHost(host);
    client.SetPort(port_);
    client.SetTimeout(kRequestTimeoutMs);
    if (context_ != nullptr) {
        client.SetKeepAliveLimit(ClientKeepAliveLimit(context_->GetStrategy().KeepAliveLimit()));
    }
}

void CReportConnect::Raise(int counter) {
    if (context_ != nullptr) {
        context_->GetCounters().Raise(static_cast<CReportCounters::ECounter>(counter));
    }
}

// Only a quick quit notification ends the loop; after any other wake-up the item, if there is one,
// is handled and the wait begins again.
void CReportConnect::Run() {
    Prepare(mainClient_, host_);
    for (;;) {
        std::shared_ptr<CConnectData> item;
        const std::shared_ptr<CNotification> notification = servedQueue_->WaitNext(item);
        if (dynamic_cast<CQuickQuitNotification*>(notification.get()) != nullptr) {
            QuickQuit();
            break;
        }
        // An item whose event the stop took back is left alone: it is kept for a later run.
        if (item && !IsTakenBack(item->held)) {
            std::string reply;
            if (Send(mainClient_, *item, false, reply, false, false)) {
                // A success ends the backoff, so the next wait starts from the first step again.
                backoffMs_ = 0;
                servedQueue_->NoteSuccess();
            } else if (!IsTakenBack(item->held)) {
                // The item is posted again or dropped before the queue is asked whether everything
                // has failed, so the answer takes the outcome of this pass into account.
                HandleFailedPass(*item);
                // An item the service refuses goes behind the others, which go on at
                // once. Only when every waiting item has failed since the host last took
                // one (the host is down, or refuses everything) does the connection wait,
                // longer after each further failed pass, so that such a host does not see
                // every pass of every item within milliseconds. A new item ends the wait.
                if (servedQueue_->AllFailedSinceSuccess()) {
                    // The waits run 100, 200, 400 and so on up to 25600 ms; the tenth would be
                    // 51200 and is cut to 30000, where it stays.
                    backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLastBackoffMs);
                    servedQueue_->WaitBeforeNext(backoffMs_);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mainClient_.Close();
}

void CReportConnect::HandleFailedPass(const CConnectData& item) {
    CReportDispatchMap* dispatchMap = context_ != nullptr ? context_->GetDispatchMap() : nullptr;
    if (dispatchMap == nullptr) {
        return;
    }
    // Resend returns false when the item gets no further pass and is not held, or when it is too
    // old or has used up its passes. It is then settled as dropped.
    if (!dispatchMap->Resend(host_, port_, item)) {
        dispatchMap->Settle(item, false);
    }
}

// With a dispatch map, the map decides whether the item still counts. Without one, the check for a
// taken back event is made here.
void CReportConnect::Settle(const CConnectData& item, bool sent) {
    CReportDispatchMap* dispatchMap = context_ != nullptr ? context_->GetDispatchMap() : nullptr;
    if (dispatchMap != nullptr) {
        dispatchMap->Settle(item, sent);
    } else if (!IsTakenBack(item.held)) {
        Raise(sent ? CReportCounters::kItemsSent : CReportCounters::kItemsDropped);
    }
}

// Empties the queue without waiting for new items. Only items on their first pass get a request,
// and only while the budget lasts; a failed request uses up budget just as a successful one does,
// but a taken back item costs nothing.
void CReportConnect::QuickQuit() {
    // An item not sent is dropped, unless its event is held: then it stays held, and the
    // report thread's owner keeps it for a later run or counts it.
    const auto dropOrKeep = [&](const CConnectData& item) {
        if (!item.held) {
            Raise(CReportCounters::kItemsDropped);
        }
    };
    int budget = kQuickQuitBudget;
    while (std::shared_ptr<CConnectData> item = servedQueue_->TakeNext()) {
        if (IsTakenBack(item->held)) {
            continue;
        }
        if (item->tries == 1 && budget > 0) {
            std::string reply;
            // The last argument, once, makes a failure line go straight to the failure file
            // instead of being offered to the upload job.
            if (SendOnce(mainClient_, *item, 1, false, false, reply, true)) {
                Settle(*item, true);
            } else if (!IsTakenBack(item->held)) {
                Raise(CReportCounters::kPassesFailed);
                dropOrKeep(*item);
            }
            --budget;
        } else {
            dropOrKeep(*item);
        }
    }
}

bool CReportConnect::Send(CHttpClientBase& client, const CConnectData& item, bool silent, std::string& reply,
                          bool once, bool secure) {
    reply.clear();
    bool sent = SendOnce(client, item, 1, false, silent, reply, once);
    if (!once) {
        // The chain stops at the first success, so a later attempt is made only when all earlier
        // ones failed. Each attempt clears the reply first, which leaves the body of the last one.
        sent = sent || SendOnce(client, item, 2, false, silent, reply, once) ||
               SendToFallback(item, 3, silent, reply, once, secure) || SendToFallback(item, 4, silent, reply, once, secure);
    }
    if (!silent) {
        if (sent) {
            Settle(item, true);
        } else if (!IsTakenBack(item.held)) {
            // A failed pass is counted here but not settled, because the caller still has to
            // choose between another pass and a drop.
            Raise(CReportCounters::kPassesFailed);
        }
    }
    return sent;
}

bool CReportConnect::SendToFallback(const CConnectData& item, int attempt, bool silent, std::string& reply, bool once,
                                    bool secure) {
    reply.clear();
    CAddressList* list = item.IsPost() ? postFallback_ : getFallback_;
    const std::string address = list != nullptr ? list->Pick() : std::string();
    // With no list or no address, the attempt fails without a request, a counter or a failure
    // line.
    if (address.empty()) {
        return false;
    }
    CHttpClientBase& client = secure ? static_cast<CHttpClientBase&>(secureFallbackClient_) : fallbackClient_;
    // The client is set up anew each time, as attempts 3 and 4 may pick different addresses.
    Prepare(client, address);
    return SendOnce(client, item, attempt, true, silent, reply, once);
}

std::string CReportConnect::BuildRequestText(const CConnectData& item, int attempt, const std::string& sdkVersion) {
    std::string text;
    if (item.path.empty() || item.path[0] != '/') {
        text.push_back('/');
    }
    text += item.path;
    if (text.find('?') == std::string::npos) {
        text.push_back('?');
    }
    if (text.back() != '?') {
        text.push_back('&');
    }
    // Numbers the attempts on through all passes of four: attempt 3 of the second pass gives 3 + 4
    // * 1 = 7, so path "a" becomes "/a?EC=7". An item with tries 0 uses the bare attempt number.
    const int counter = item.tries >= 1 ? attempt + 4 * (item.tries - 1) : attempt;
    text += "EC=" + std::to_string(counter);
    // Requests without a report id, such as those of Get and GetSecure, end at the counter.
    if (item.reportId.empty()) {
        return text;
    }
    if (!item.content.empty() && item.encodeFlag != 0) {
        text += "&enc=b64";
    }
    text += "&action=" + item.reportId;
    // The version is added only when the content does not carry one already, as its first field or
    // after an "&". A name that merely ends in "sdkver" does not count.
    if (!sdkVersion.empty() && !StartsWith(item.content, "sdkver=") &&
        item.content.find("&sdkver=") == std::string::npos) {
        text += "&sdkver=" + sdkVersion;
    }
    // For POST the content is left out of the text and reaches the client as a separate argument.
    // For GET it is appended unescaped, with a separator only if it does not bring its own.
    if (item.IsPost()) {
        if (!item.act.empty()) {
            text += "&item=" + UrlEscape(item.act);
        }
    } else if (!item.content.empty()) {
        if (item.content[0] != '&') {
            text.push_back('&');
        }
        text += item.content;
    }
    return text;
}

// Makes one request and reports success only for result code 0. Counters and failure lines are
// skipped when silent, but the connection is looked after in either case.
bool CReportConnect::SendOnce(CHttpClientBase& client, const CConnectData& item, int attempt, bool fallback,
                              bool silent, std::string& reply, bool once) {
    reply.clear();
    // Once the stop took the event back, it is kept for a later run: no request goes out
    // for it any more.
    if (IsTakenBack(item.held)) {
        return false;
    }
    if (!silent) {
        Raise(attempt == 1 && item.tries == 1 ? CReportCounters::kFirstRequests : CReportCounters::kRepeatedRequests);
    }
    const std::string sdkVersion = context_ != nullptr ? context_->GetSdkVersion() : std::string();
    const bool keepAlive = item.keepAliveFlag != 0;
    int32_t code = -1;
    bool replyKeepAlive = false;
    try {
        int32_t status = 0;
        code = client.Request(keepAlive, item.IsPost(), BuildRequestText(item, attempt, sdkVersion), item.content,
                              silent, status, replyKeepAlive, reply);
    } catch (...) {
        // An exception becomes an ordinary failure, so it neither ends the connection thread nor
        // skips the closing and counting below.
        code = -1;
    }
    if (code != 0) {
        if (!silent && context_ != nullptr) {
            // The logged attempt number starts at 0, one below the "EC" value: attempt 3 of the
            // second pass gives 3 + 8 - 5 = 6.
            const std::string fields = "\t" + item.act + "\t" + std::to_string(attempt + 4 * item.tries - 5) + "\t" +
                                       client.GetHost();
            context_->WriteFailureLine(std::to_string(code), fields, once);
        }
        // Closing after a failure keeps the next attempt from reusing a connection in an unknown
        // state.
        client.Close();
    } else if (keepAlive && !replyKeepAlive) {
        // Keep-alive was asked for but the reply did not grant it, so the connection is not kept.
        client.Close();
    }
    if (fallback) {
        client.Close();
    }
    if (!silent) {
        Raise(code == 0 ? CReportCounters::kRequestsSucceeded : CReportCounters::kRequestsFailed);
    }
    return code == 0;
}

CConnectData CReportConnect::SynchronousItem(const std::string& path, int32_t postFlag, const std::string& content) {
    CConnectData item;
    item.path = path;
    item.postFlag = postFlag;
    item.content = content;
    return item;
}

bool CReportConnect::Get(const std::string& path, int32_t postFlag, const std::string& content, std::string& reply) {
    // The direct client is separate from the one Run uses, so a synchronous request leaves the
    // thread's kept connection alone.
    Prepare(directClient_, host_);
    return Send(directClient_, SynchronousItem(path, postFlag, content), true, reply, false, false);
}

bool CReportConnect::GetWithId(const std::string& path, int32_t postFlag, const std::string& content,
                               const std::string& reportId, const std::string& act, int64_t requestTime, bool once) {
    Prepare(directClient_, host_);
    CConnectData item = SynchronousItem(path, postFlag, content);
    item.reportId = reportId;
    item.act = act;
    item.requestTime = requestTime;
    std::string reply;
    // With once set, a failure ends the call after attempt 1, without a second try or a fallback.
    // The reply body is discarded.
    return Send(directClient_, item, true, reply, once, false);
}

bool CReportConnect::GetSecure(const std::string& path, int32_t postFlag, const std::string& content,
                               std::string& reply) {
    Prepare(secureClient_, host_);
    return Send(secureClient_, SynchronousItem(path, postFlag, content), true, reply, false, true);
}

void CReportConnect::SetKeepAliveLimit(uint32_t milliseconds) {
    // Only the main client needs the new value pushed to it; the others read the strategy's limit
    // in Prepare before each use.
    mainClient_.SetKeepAliveLimit(ClientKeepAliveLimit(milliseconds));
}

}  // namespace datareport
