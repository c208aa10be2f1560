// The version service's reply as the updater reads it: the reply text in JSON form, or
// in PHP-serialize form converted to the same tree, its "body" (or its "error" list),
// the "manifest" object with the build's version parts, digests and download host, and
// the build number of that version.

#include <string>

#include "foundation/documents/c_jsonvalue.h"
#include "foundation/documents/c_phpvalue.h"
#include "foundation/text/string_utils.h"
#include "fuzz_target.h"
#include "launcher/c_updater.h"
#include "launcher/update/c_versioninfo.h"

namespace {

void ReadReply(const CJSONValue& reply) {
    const CJSONValue* body = reply.FindMember("body");
    if (body == nullptr) {
        if (const CJSONValue* errors = reply.FindMember("error")) {
            for (const CJSONValue::Member& member : errors->GetMembers()) (void)member.value.ToString();
        }
        return;
    }
    const CJSONValue* manifest = body->GetType() == CJSONValue::TYPE_OBJECT ? body->FindMember("manifest") : nullptr;
    if (manifest == nullptr) return;
    SVersionReply out;
    std::string error;
    if (!ReadVersionReply(*manifest, out, error)) {
        FUZZ_CHECK(!error.empty(), "a refused reply gives no reason");
        return;
    }
    (void)ParseVersionNumber(out.version);
    // What the downloads are later fetched from: only a web address without blanks.
    const std::string host = ToLowerCopy(out.downloadHost);
    const bool web = host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0;
    const bool blank = host.find_first_of(" \t\r\n") != std::string::npos;
    FUZZ_CHECK(host.empty() || (web && !blank), "a download host that is no plain web address passed: " + host);
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CJSONValue reply;
    if (reply.Parse(text)) ReadReply(reply);

    CPHPValue php;
    if (php.Parse(text.data(), text.data() + text.size()) != nullptr && php.IsValid()) {
        ReadReply(php.ToJSON(true));
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // make_seeds.sh adds the JSON replies of the version service's shapes.
    seeds.Add("reply.php",
              R"(a:1:{s:4:"body";a:1:{s:8:"manifest";a:7:{s:5:"major";i:1;s:5:"minor";s:1:"0";s:5:"micro";i:0;)"
              R"(s:6:"hotfix";i:3;s:12:"manifestHash";s:40:"0123456789abcdef0123456789abcdef01234567";)"
              R"(s:17:"containerChecksum";s:8:"89abcdef";s:13:"downloadHosts";s:22:"https://127.0.0.1:8443";}}})");
    seeds.Add("errors.php", R"(a:1:{s:5:"error";a:2:{i:0;s:7:"Unknown";i:1;s:5:"Later";}})");
}
