#pragma once

#include <cstdint>
#include <string>

#include "foundation/documents/i_xmlprocessor.h"

// The six texts that name one build of a product: what a version file holds.
class CVersionInfo {
public:
    CVersionInfo() = default;
    CVersionInfo(const std::string& product, const std::string& branch, const std::string& buildType,
                 const std::string& os, const std::string& arch, const std::string& version);

    // The record taken when the game folder holds no version file.
    static CVersionInfo MakeDefault();

    bool operator==(const CVersionInfo& other) const = default;

    std::string product;
    std::string branch;
    std::string buildType;
    std::string os;
    std::string arch;
    std::string version;
};

// Reads a "version" element (a version or override file) into a CVersionInfo. The context
// is the address of a CVersionInfo pointer.
class CVersionXMLProcessor : public IXMLProcessor {
public:
    CVersionXMLProcessor();

    // Links the processor under the "root" processor.
    void Register() override;
    void Process(const CXMLElement& element, void* context) override;
};

// Links the program's "version" processor under the "root" processor; linking again
// changes nothing.
void RegisterVersionXMLProcessor();

// The build number of a version text ("major.minor.micro.hotfix"), ordered as the builds
// are: major << 48, minor << 32, micro << 16 and hotfix, added with carry. Each piece is
// read like atoi (saturating at 32 bits); missing pieces count 0, pieces after the fourth
// are ignored.
int64_t ParseVersionNumber(const std::string& text);
