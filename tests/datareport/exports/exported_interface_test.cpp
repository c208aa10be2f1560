// The shared library as its callers see it: only the functions of its interface header
// leave it, and they work through the library alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "datareport/qxdata_report_telvo.h"

namespace {

// The demangled names of the functions the library defines for others (nm -DC).
std::set<std::string> ExportedFunctionNames() {
    std::set<std::string> names;
    const std::string command = std::string("nm -DC --defined-only '") + VM_DATAREPORT_LIBRARY + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
        if (second != std::string::npos) {
            const std::string name = text.substr(second + 1);
            names.insert(name.substr(0, name.find('(')));
        }
    }
    ::pclose(pipe);
    return names;
}

TEST(ExportedInterfaceTest, OnlyTheInterfaceFunctionsAreExported) {
    const std::set<std::string> expected = {
        "qxdata_report_telvo::DispatchTimers",
        "qxdata_report_telvo::GetSDKVersion[abi:cxx11]",
        "qxdata_report_telvo::GetOsPlatformVersion[abi:cxx11]",
        "qxdata_report_telvo_internal::GetMachineId[abi:cxx11]",
        "qxdata_report_telvo_internal::GetOsPlatformVersion[abi:cxx11]",
        "qxdata_report_telvo_internal::StrReplace",
        "qxdata_report_telvo_internal::ZDA2W",
        "qxdata_report_telvo_internal::ZDW2A",
        "qxdata_report_telvo_internal::getMacAllInfo[abi:cxx11]",
    };
    EXPECT_EQ(ExportedFunctionNames(), expected);
}

TEST(ExportedInterfaceTest, FunctionsWorkThroughTheSharedLibrary) {
    EXPECT_EQ(qxdata_report_telvo::GetSDKVersion(), "zr-cpp-2.2.5");
    const std::string os = qxdata_report_telvo::GetOsPlatformVersion();
    EXPECT_EQ(os, qxdata_report_telvo_internal::GetOsPlatformVersion());
    EXPECT_EQ(os.rfind("Linux", 0), 0u) << os;

    std::u16string wide;
    ASSERT_TRUE(qxdata_report_telvo_internal::ZDA2W("Grüße", wide, 65001));
    EXPECT_EQ(wide, u"Grüße");
    std::string narrow;
    ASSERT_TRUE(qxdata_report_telvo_internal::ZDW2A(wide, narrow, 65001));
    EXPECT_EQ(narrow, "Grüße");

    std::string replaced;
    qxdata_report_telvo_internal::StrReplace(replaced, "a.b.c", ".", "%2E");
    EXPECT_EQ(replaced, "a%2Eb%2Ec");

    const std::string machineId = qxdata_report_telvo_internal::GetMachineId();
    EXPECT_EQ(machineId.size(), 32u) << "this machine has at least a processor text: " << machineId;
    EXPECT_EQ(machineId.find_first_not_of("0123456789abcdef"), std::string::npos) << machineId;
    EXPECT_EQ(qxdata_report_telvo_internal::getMacAllInfo().find_first_not_of("0123456789ABCDEF"),
              std::string::npos);
}

}  // namespace
