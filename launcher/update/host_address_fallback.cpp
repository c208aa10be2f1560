/*
 * Turns a host name into one usable address text by asking a web service, and formats that address
 * as a name pin for curl. RequestHostIP runs the look-up: it sends the request, blocks until it
 * ends, then passes the body through ParseHostAddressReply and PickHostAddress. Failure at any
 * step comes out as an empty string, so callers need just one test. MakeResolveEntry stands apart
 * and expects an address that was really found.
 */
#include "launcher/update/host_address_fallback.h"

#include <random>

#include "foundation/documents/c_jsonvalue.h"
#include "foundation/text/c_logline.h"
#include "net/c_httpmanager.h"
#include "net/c_httprequest.h"
#include "platform/network_posix.h"

namespace {

// Releases a request of the program's manager when the look-up is over.
class CScopedRequest {
public:
    CScopedRequest(CHTTPManager& manager, CHTTPRequest* request) : manager_(manager), request_(request) {}
    ~CScopedRequest() { manager_.ReleaseRequest(request_); }
    // A copy would release the same request a second time.
    CScopedRequest(const CScopedRequest&) = delete;
    CScopedRequest& operator=(const CScopedRequest&) = delete;
    CHTTPRequest* Get() const { return request_; }

private:
    CHTTPManager& manager_;
    CHTTPRequest* request_;
};

}  // namespace

bool IsHostAddressText(const std::string& text) {
    // A NUL inside the text is refused here, so the outcome does not depend on how IsIPAddressText
    // treats one.
    if (text.empty() || text.find('\0') != std::string::npos) {
        return false;
    }
    return IsIPAddressText(text);
}

std::vector<std::string> ParseHostAddressReply(const std::string& body) {
    std::vector<std::string> addresses;
    if (body.size() > update_size::kHostAddressMaxReply) {
        return addresses;
    }
    CJSONValue reply;
    if (!reply.Parse(body)) {
        return addresses;
    }
    const CJSONValue* ips = reply.FindMember("ips");
    if (ips == nullptr || ips->GetType() != CJSONValue::TYPE_ARRAY) {
        return addresses;
    }
    const uint32_t count = ips->GetCount();
    for (uint32_t i = 0; i < count; ++i) {
        const CJSONValue& element = ips->GetElement(i);
        // One bad element does not spoil the reply: an array of a number, a host name and a valid
        // address yields a list of just that address.
        if (element.GetType() != CJSONValue::TYPE_STRING) {
            continue;
        }
        std::string text = element.AsString();
        if (IsHostAddressText(text)) {
            addresses.push_back(std::move(text));
        }
    }
    return addresses;
}

std::string PickHostAddress(const std::vector<std::string>& addresses) {
    if (addresses.empty()) {
        return std::string();
    }
    // Seeded once from the system's entropy, so runs spread over the mirror's addresses.
    static std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive, so three addresses give an index from 0 to 2. The empty list must
    // have returned already, as size() - 1 would wrap round to a huge value.
    std::uniform_int_distribution<size_t> pick(0, addresses.size() - 1);
    return addresses[pick(generator)];
}

std::string RequestHostIP(const std::string& serviceBase, const std::string& host) {
    CHTTPManager* manager = CHTTPManager::GetInstance();
    if (manager == nullptr) {
        return std::string();
    }
    // The guard gives the request back on every return below, so the response has to be used
    // before the function ends.
    CScopedRequest request(*manager, manager->SpawnRequest(0));
    if (request.Get() == nullptr) {
        return std::string();
    }
    // The limit is set before sending and is the same one ParseHostAddressReply applies to the
    // body.
    request.Get()->SetMaxResponseSize(update_size::kHostAddressMaxReply);
    request.Get()->SetTargetURL(serviceBase + host);
    if (!request.Get()->SendRequest(CHTTPRequest::kMethodGet)) {
        return std::string();
    }
    request.Get()->Wait();
    if (!request.Get()->GetError().empty()) {
        LOG_LINE << "RequestHostIP - " << request.Get()->GetError() << kEndLine;
        return std::string();
    }
    return PickHostAddress(ParseHostAddressReply(request.Get()->GetResponse()));
}

std::string MakeResolveEntry(const std::string& host, uint32_t port, const std::string& address) {
    // Only IPv6 addresses hold a ':'; curl wants them in brackets.
    const std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port) + ":" + shown;
}
