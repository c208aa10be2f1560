// The shared library as its callers see it: only the functions of its interface header
// leave it, and they work through the library alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "datareport/qxdata_report_telvo.h"

namespace {

// Works in place and resumes behind the inserted text, so a replacement that contains from is not
// replaced again. from must not be empty: an empty text is found at every position and the loop
// would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A demangled signature in the short words of the interface header: "string" and
// "u16string", "vector<ReportMap>", no namespace of the library.
std::string ShortSignature(std::string text) {
    // The compiler puts this tag behind the names of functions that return a std::string. The
    // expected list is written without it.
    ReplaceAll(text, "[abi:cxx11]", "");
    // The order of the steps matters, since later patterns are written in the words that earlier
    // ones produce. The text types come first because the map pattern below already says "string".
    ReplaceAll(text, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string");
    ReplaceAll(text,
               "std::__cxx11::basic_string<char16_t, std::char_traits<char16_t>, std::allocator<char16_t> >",
               "u16string");
    // The blank in "string >" is what remains of the demangler's "> >" once the inner type has
    // been shortened, so the pattern must keep it.
    ReplaceAll(text, "std::map<string, string, std::less<string >, std::allocator<std::pair<string const, string > > >",
               "ReportMap");
    // Matches only after the map has become ReportMap.
    ReplaceAll(text, "std::vector<ReportMap, std::allocator<ReportMap > >", "vector<ReportMap>");
    // This pattern still contains the library's namespace, so it must run before that prefix is
    // removed below.
    ReplaceAll(text,
               "std::vector<qxdata_report_telvo::EidDescPair, std::allocator<qxdata_report_telvo::EidDescPair> >",
               "vector<EidDescPair>");
    // The inner namespace keeps a short prefix instead of losing it: GetOsPlatformVersion() exists
    // in both namespaces, and without the prefix the two would fall together into one entry of the
    // set.
    ReplaceAll(text, "qxdata_report_telvo_internal::", "internal::");
    ReplaceAll(text, "qxdata_report_telvo::", "");
    return text;
}

// The signatures of the functions the library defines for others (nm -DC).
std::set<std::string> ExportedSignatures() {
    std::set<std::string> names;
    // -D reads the dynamic symbols, -C demangles them, and --defined-only leaves out what the
    // library itself imports. The quotes keep a path with blanks in one piece for the shell.
    const std::string command = std::string("nm -DC --defined-only '") + VM_DATAREPORT_LIBRARY + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty set cannot equal the expected one, so a failure to run the command fails the
        // test instead of passing unnoticed. The same holds when nm prints nothing.
        return names;
    }
    // Takes a line of up to 8,191 characters. A longer one would arrive in pieces, each parsed as
    // a line of its own.
    char line[8192];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        // Only the first two blanks separate columns; later ones belong to the signature. In
        // "0000000000001234 T Flush()" they stand at 16 and 18, and the name starts at 19. The
        // npos test is needed because npos + 1 wraps to 0 and would search from the front again.
        const size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
        if (second != std::string::npos) {
            names.insert(ShortSignature(text.substr(second + 1)));
        }
    }
    ::pclose(pipe);
    return names;
}

// Exactly the documented functions (and the timer pump) leave the library, with
// fixed-width integers and UTF-16 wide texts in their signatures.
TEST(ExportedInterfaceTest, OnlyTheInterfaceFunctionsAreExported) {
    // Compared as a whole, so a missing function fails the test just as an extra one does, and a
    // change to the interface must be entered here too. Return types are not covered, since the
    // symbol of an ordinary function does not carry them. Where an entry spans two lines, the
    // adjacent literals join into one string; a forgotten comma would join two entries the same
    // way.
    const std::set<std::string> expected = {
        "AddEidDescList(EidDescPtrPair const*)",
        "AddEidDescList(vector<EidDescPair> const&)",
        "AddMachineIdCallback(void (*)(string const&, void*), void*)",
        "DispatchTimers()",
        "EidEscape(string const&, string*, bool)",
        "EidUnescape(string const&, string*)",
        "Exit(bool, unsigned int)",
        "Flush()",
        "FlushWithPriority(DataReportPriority)",
        "GetDWORD(string const&, unsigned int&)",
        "GetDefaultPostPriority()",
        "GetDefaultUrl()",
        "GetMachineIdTimeout(unsigned int)",
        "GetOsPlatformVersion()",
        "GetOutputDebugString()",
        "GetSDKVersion()",
        "GetSessionId()",
        "GetValue(string const&)",
        "GetWideValue(string const&)",
        "Init(u16string const&, string const&, string const&, unsigned int, void*, u16string const&, unsigned int, "
        "bool)",
        "InitSessionInfo(SessionInfo const&)",
        "IsSilent()",
        "IsStopOldSdk()",
        "PackNotSent(u16string const&)",
        "PostActionInfo(char16_t const*, char16_t const*)",
        "PostCustomEvent(string const&, string const&, string const&, int, bool)",
        "PostCustomInfo(InfoCData*, char16_t const*)",
        "PostErrorInfo(InfoCData*, unsigned int, unsigned int, char16_t const*)",
        "PostEventDurEnd(char16_t const*, char16_t const*)",
        "PostEventStart(char16_t const*)",
        "PostEventWithDur(char const*, int, char const*)",
        "PostEventWithInt(char const*, int, char const*)",
        "PostEventWithSrc(char const*, char const*, char const*)",
        "PostFailInfo(char16_t const*, int, char16_t const*, char16_t const*)",
        "PostImmediately(u16string const&, vector<ReportMap> const&, void (*)(ReportResponed&), void*)",
        "PostOpenUrlEvent(char const*, unsigned int)",
        "PostOpenUrlEvent(char16_t const*)",
        "PostReportUrlEvent(char const*, char const*, unsigned int)",
        "PostReportUrlEvent(char16_t const*, char const*)",
        "PostSessionInfo(SessionInfo const&)",
        "PostSimpleEvent(char const*, char const*, char const*, char const*, int)",
        "PostTimerInfo(char16_t const*)",
        "PostUrlWithDur(char const*, char const*, char const*, int, char const*)",
        "PostWithPriority(u16string const&, DataReportPriority, vector<ReportMap> const&, "
        "void (*)(ReportResponed&), void*)",
        "Run()",
        "SendCustomEvent(string const&, string const&, string const&, int, bool)",
        "SendErrorEvent(char const*, char const*, char const*)",
        "SendErrorEventEx(string const&, string const&, string const&, int, bool)",
        "SendEventWithDur(char const*, int, char const*)",
        "SendEventWithGameInfo(char const*, char const*, u16string const&, u16string const&, u16string const&, "
        "u16string const&)",
        "SendEventWithInt(char const*, int, char const*)",
        "SendEventWithSrc(char const*, char const*, char const*, char const*)",
        "SendOpenUrlEvent(char const*, unsigned int)",
        "SendOpenUrlEvent(char16_t const*)",
        "SendSimpleEvent(char const*, char const*, char const*, char const*, int)",
        "SendUrlWithDur(char const*, char const*, char const*, int, char const*)",
        "SetDWORD(string const&, unsigned int)",
        "SetDefaultPostPriority(DataReportPriority)",
        "SetDefaultUrl(u16string const&)",
        "SetMachineId(string const&)",
        "SetOutputDebugString(bool)",
        "SetSilent(bool)",
        "SetValue(string const&, string const&)",
        "SetWideValue(string const&, u16string const&)",
        "TryGetMachineId()",
        "internal::GetMachineId()",
        "internal::GetOsPlatformVersion()",
        "internal::StrReplace(string&, string const&, string const&, string const&)",
        "internal::ZDA2W(string const&, u16string&, unsigned int)",
        "internal::ZDW2A(u16string const&, string&, unsigned int)",
        "internal::getMacAllInfo()",
    };
    EXPECT_EQ(ExportedSignatures(), expected);
}

TEST(ExportedInterfaceTest, FunctionsWorkThroughTheSharedLibrary) {
    EXPECT_EQ(qxdata_report_telvo::GetSDKVersion(), "zr-cpp-2.2.5");
    const std::string os = qxdata_report_telvo::GetOsPlatformVersion();
    EXPECT_EQ(os, qxdata_report_telvo_internal::GetOsPlatformVersion());
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(os.rfind("Linux", 0), 0u) << os;

    std::u16string wide;
    // In UTF-8 the two letters outside ASCII take two bytes each, so seven bytes must become five
    // UTF-16 units; widening byte by byte would give seven. The assertion stops the test here on
    // failure, because the way back starts from this result.
    ASSERT_TRUE(qxdata_report_telvo_internal::ZDA2W("Grüße", wide, 65001));
    EXPECT_EQ(wide, u"Grüße");
    std::string narrow;
    ASSERT_TRUE(qxdata_report_telvo_internal::ZDW2A(wide, narrow, 65001));
    EXPECT_EQ(narrow, "Grüße");

    std::string replaced;
    // The result goes to the first argument and the source text is the second. Both dots are
    // replaced, not just the first.
    qxdata_report_telvo_internal::StrReplace(replaced, "a.b.c", ".", "%2E");
    EXPECT_EQ(replaced, "a%2Eb%2Ec");

    const std::string machineId = qxdata_report_telvo_internal::GetMachineId();
    // The value differs from machine to machine, so only its form is checked: 32 lower-case hex
    // digits.
    EXPECT_EQ(machineId.size(), 32u) << "this machine has at least a processor text: " << machineId;
    EXPECT_EQ(machineId.find_first_not_of("0123456789abcdef"), std::string::npos) << machineId;
    // Upper-case hex digits without separators. An empty text passes too, so the test does not
    // depend on a network adapter being present.
    EXPECT_EQ(qxdata_report_telvo_internal::getMacAllInfo().find_first_not_of("0123456789ABCDEF"),
              std::string::npos);
}

}  // namespace
