// The channel file beside the program: read from disk, descrambled, cut at its first
// NUL and read as JSON; and the same JSON reading of a text given in the clear, which
// lets the fuzzer's comparisons steer the JSON itself.

#include <string>

#include "fuzz_target.h"
#include "launcher/channel_settings.h"

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    ReadChannelFrom(FuzzWriteScratchFile("channels.ini", data, size));
    (void)GetChannel();
    (void)IsVantuChannel();
    (void)ParseChannelText(std::string(reinterpret_cast<const char*>(data), size));
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    // make_seeds.sh adds files from tools/make_channels.py; these are the clear texts.
    seeds.Add("clear_object.txt", R"({"channel": "cn_prod_vantu"})");
    seeds.Add("clear_comments.txt", "/* c */ {\"channel\" : \"x\", // c\n \"n\": [1, 2.5e3, null, true]}");
}
