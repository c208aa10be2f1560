#pragma once

// Reading the analytics service's device-configuration reply: a JSON object whose "code"
// is 1 and whose "data" is the base64 of a DES-ECB cipher text keyed from its "time";
// the plain text is a JSON object whose "tzConfig" member holds "open". The reader takes
// outside bytes as they come (sizes and nesting are bounded) and never throws.

#include <string_view>

namespace datareport {

// Whether the reply allows the upload of stored statistics: "code" 1, "data" that
// deciphers to a JSON object, and an integer "tzConfig"."open" other than 0. Anything
// else, malformed input included, is a refusal.
bool IsUploadAllowedByDeviceConfig(std::string_view reply);

}  // namespace datareport
