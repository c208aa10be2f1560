// Version and override documents as the updater reads them, written back with the
// manifest's version writer and read again: the six texts must come back unchanged.

#include <string>

#include "foundation/documents/c_manifest.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/streams/c_bufferview.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"
#include "launcher/update/c_versioninfo.h"

namespace {

// True when text is a version document; info then holds its six texts.
bool ReadVersion(const IBuffer& text, CVersionInfo& info) {
    CVersionInfo* target = &info;
    return CXMLManager::Get().ProcessBuffer(text, "version", &target);
}

std::string Describe(const CVersionInfo& info) {
    return info.product + "|" + info.branch + "|" + info.buildType + "|" + info.os + "|" + info.arch + "|" +
           info.version;
}

}  // namespace

void FuzzSetUp() { RegisterVersionXMLProcessor(); }

void FuzzInput(const uint8_t* data, size_t size) {
    CVersionInfo first;
    if (!ReadVersion(CBufferView(data, static_cast<uint32_t>(size)), first)) return;
    (void)ParseVersionNumber(first.version);

    const CManifest build(first.product, first.branch, first.buildType, first.os, first.arch, first.version);
    CStringStream written;
    build.WriteVersionXML(written);
    CVersionInfo second;
    const std::string& text = written.GetText();
    FUZZ_CHECK(ReadVersion(CBufferView(text.data(), static_cast<uint32_t>(text.size())), second),
               "the written version document does not read back:\n" + text);
    FUZZ_CHECK(first == second, Describe(first) + " came back as " + Describe(second));
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    CStringStream text;
    CManifest("vellmark", "main", "client", "linux", "x86_64", "1.0.0.1").WriteVersionXML(text);
    seeds.Add("writer.version", text.GetText());
    CStringStream odd;
    CManifest("a\"b<c>&d'e", "\t\n\r", "\x01\x7F", "\xE4\xB8\xAD", "", "65535.4294967296.-1.x").WriteVersionXML(odd);
    seeds.Add("odd.version", odd.GetText());
    seeds.Add("override.version", "<version product='vellmark' version='2.0.0.0'><extra/></version>");
}
