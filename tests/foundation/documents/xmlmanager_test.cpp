/*
 * Feeds XML text, from memory and from files, to CXMLManager and compares the result, the elements
 * that reached a processor and the lines logged with what is expected. LinkRecorders hangs the
 * test processors under the shared CRootXMLProcessor, so it has to run before a document is handed
 * to the manager. A Recording travels through the manager as the untyped context and comes back
 * filled by those processors. Further tests build elements and processors by hand to check the
 * walk, the lookup of children and the reading of attributes without the parser. The file tests
 * also depend on the shared current directory of CFileManager.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/xml_test_support.h"
#include "foundation/files/c_currentdirectoryscope.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/file_test_support.h"
#include "foundation/streams/c_buffer.h"

namespace {

// Notes that it was reached (the context is a Recording*) and leaves the children alone.
class CQuietProcessor : public IXMLProcessor {
public:
    CQuietProcessor() : IXMLProcessor("quiet") {}
    void Register() override {}
    // Because ProcessChildren is not called here, children of "quiet" cause no "Unknown element"
    // lines. That is what lets the limit tests put thousands of elements under it and still expect
    // an empty log.
    void Process(const CXMLElement& element, void* context) override {
        static_cast<Recording*>(context)->processed.push_back(std::string(element.name));
    }
};

// Links recording processors for the documents "doc" (children "item" and "n",
// "n" nesting in itself) under the root for the length of the program.
void LinkRecorders() {
    // The processors are static because the shared root still refers to them after the calling
    // test has ended. Calling this again before another test links the same objects once more,
    // which changes nothing since a child is replaced by name.
    static CRecordingProcessor doc("doc");
    static CRecordingProcessor item("item");
    static CRecordingProcessor nested("n");
    doc.AddChild(&item);
    doc.AddChild(&nested);
    // Being its own child lets one object serve a chain of "n" elements of whatever depth, so
    // nesting alone does not produce an unknown element.
    nested.AddChild(&nested);
    CRootXMLProcessor::Get().AddChild(&doc);
    static CQuietProcessor quiet;
    CRootXMLProcessor::Get().AddChild(&quiet);
}

// One document and what it must lead to. An entry of processed is the element's name, then its
// attributes in brackets, its text in single quotes and its children in parentheses, with # for a
// nameless child: "doc'last'(#,item,#)". Parents come before their children.
struct BufferCase {
    const char* name;
    std::string xml;
    std::string rootName;
    bool result;
    std::vector<std::string> processed;
    std::vector<std::string> logs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BufferCase. It makes a failure show the case name in place of a dump of the struct.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class XMLManagerBufferTest : public testing::TestWithParam<BufferCase> {
protected:
    void SetUp() override { LinkRecorders(); }
};

TEST_P(XMLManagerBufferTest, ProcessesDocument) {
    const BufferCase& c = GetParam();
    // Made before the call so that the lines logged during it are captured. The expected list is
    // compared whole, so an unexpected extra line fails the case as well.
    CLogCapture logs;
    Recording recording;
    EXPECT_EQ(CXMLManager::Get().ProcessBuffer(BufferOf(c.xml), c.rootName, &recording), c.result);
    EXPECT_EQ(recording.processed, c.processed);
    EXPECT_EQ(CLogCapture::Messages(), c.logs);
}

// The UTF-8 byte order mark, held as a std::string so that + can join it to a literal.
const std::string kBOM = "\xEF\xBB\xBF";

// An unknown child is logged but does not fail the document; its siblings are still processed.
// Character data makes a nameless child: "first<item/>last" gives two of them, hence two log
// lines, and the element's text is the later run, "last". A processing instruction ahead of the
// root counts as the first node and so fails the root name check, while a comment or a doctype
// does not. ZeroByteEndsTheText passes a length of 11 since a plain literal would stop at the
// zero; those bytes are the element, the zero and "<jun".
INSTANTIATE_TEST_SUITE_P(
    Documents, XMLManagerBufferTest,
    testing::Values(
        BufferCase{"EmptyElement", "<doc/>", "doc", true, {"doc"}, {}},
        BufferCase{"WrongRoot", "<doc/>", "version", false, {}, {"Invalid root node \"doc\""}},
        BufferCase{"RootNameIsCaseSensitive", "<Doc/>", "doc", false, {}, {"Invalid root node \"Doc\""}},
        BufferCase{"ByteOrderMarkAndDeclaration", kBOM + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc a=\"1\"/>",
                   "doc", true, {"doc[a=1]"}, {}},
        BufferCase{"CommentBeforeRoot", "<!-- first --><doc/>", "doc", true, {"doc"}, {}},
        BufferCase{"DoctypeBeforeRoot", "<!DOCTYPE doc [<!ELEMENT doc ANY>]>\n<doc/>", "doc", true, {"doc"}, {}},
        BufferCase{"InstructionBeforeRootIsTheFirstNode", "<?style sheet?><doc/>", "doc", false, {},
                   {"Invalid root node \"style\""}},
        BufferCase{"TextBeforeRoot", "junk<doc/>", "doc", false, {}, {"Parse error: expected <"}},
        BufferCase{"Unterminated", "<doc><item>", "doc", false, {}, {"Parse error: unexpected end of data"}},
        BufferCase{"MissingQuote", "<doc a=1/>", "doc", false, {}, {"Parse error: expected ' or \""}},
        BufferCase{"Empty", "", "doc", false, {}, {"No root node"}},
        BufferCase{"OnlyComment", "  <!-- nothing -->  ", "doc", false, {}, {"No root node"}},
        BufferCase{"DuplicateAttributeKeepsLast", "<doc a=\"1\" b='x' a=\"2\"/>", "doc", true, {"doc[a=2,b=x]"}, {}},
        BufferCase{"EntitiesTranslated", "<doc a=\"&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&unknown;\"/>", "doc", true,
                   {"doc[a=<>&\"'AB&unknown;]"}, {}},
        BufferCase{"QuotedMarkupInAttribute", "<doc a=\"/>\" b='<x>'><item/></doc>", "doc", true,
                   {"doc[a=/>,b=<x>](item)", "item"}, {}},
        BufferCase{"UnknownChildSkippedSiblingsProcessed", "<doc><item k=\"1\"/><bogus/><item k=\"2\"/></doc>", "doc",
                   true, {"doc(item[k=1],bogus,item[k=2])", "item[k=1]", "item[k=2]"},
                   {"Unknown element \"bogus\" in \"doc\""}},
        BufferCase{"TextMakesNamelessChild", "<doc> hi &amp; bye </doc>", "doc", true, {"doc' hi & bye '(#)"},
                   {"Unknown element \"\" in \"doc\""}},
        BufferCase{"LastDataRunIsTheText", "<doc>first<item/>last</doc>", "doc", true,
                   {"doc'last'(#,item,#)", "item"}, {"Unknown element \"\" in \"doc\"", "Unknown element \"\" in \"doc\""}},
        BufferCase{"WhitespaceBetweenElementsMakesNoNode", "<doc>\n\t<item/>\n</doc>\n", "doc", true, {"doc(item)", "item"},
                   {}},
        BufferCase{"CDATATextNotKept", "<doc><![CDATA[a<b]]></doc>", "doc", true, {"doc(#)"},
                   {"Unknown element \"\" in \"doc\""}},
        BufferCase{"InstructionInsideIsAChild", "<doc><?pi some text?></doc>", "doc", true, {"doc(pi'some text')"},
                   {"Unknown element \"pi\" in \"doc\""}},
        BufferCase{"ClosingTagsNotCompared", "<doc><item></other></doc>", "doc", true, {"doc(item)", "item"}, {}},
        BufferCase{"SecondTopLevelElementIgnored", "<doc a=\"1\"/><doc a=\"2\"/>", "doc", true, {"doc[a=1]"}, {}},
        BufferCase{"ZeroByteEndsTheText", std::string("<doc/>\0<junk", 11), "doc", true, {"doc"}, {}}),
    [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// The two messages must come from different sources: text that does not parse is reported by the
// manager, an unknown child by the processor that walks the children. The second document still
// succeeds.
TEST(XMLManagerLogTest, MessagesBelongToTheirComponents) {
    LinkRecorders();
    CLogCapture logs;
    Recording recording;
    EXPECT_FALSE(CXMLManager::Get().ProcessBuffer(BufferOf("x"), "doc", &recording));
    EXPECT_TRUE(CXMLManager::Get().ProcessBuffer(BufferOf("<doc><bogus/></doc>"), "doc", &recording));
    // An ASSERT, because the next lines index the list and must not run when it is shorter.
    ASSERT_EQ(CLogCapture::Lines().size(), 2u);
    EXPECT_NE(CLogCapture::Lines()[0].file.find("c_xmlmanager"), std::string::npos);
    EXPECT_NE(CLogCapture::Lines()[1].file.find("i_xmlprocessor"), std::string::npos);
}

// The result is depth + 1 levels deep, as "doc" is a level too: depth 2 with "<n>" gives
// <doc><n><n></n></n></doc>. An empty close leaves the inner elements unclosed.
std::string NestedXml(int depth, const std::string& open, const std::string& close) {
    std::string text = "<doc>";
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text + "</doc>";
}

// count copies of part inside the element "quiet", which leaves its children alone.
std::string Repeated(const std::string& part, int count) {
    std::string text = "<quiet>";
    // 15 is the length of the two tags, 7 for "<quiet>" and 8 for "</quiet>". The count is widened
    // before the multiplication so that the product is computed in size_t, and the loop then
    // appends without reallocating.
    text.reserve(part.size() * static_cast<size_t>(count) + 15);
    for (int i = 0; i < count; ++i) {
        text += part;
    }
    return text + "</quiet>";
}

struct LimitCase {
    const char* name;
    std::string xml;
    bool result;
    std::string log;  // the only line logged, or empty for none
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class XMLManagerLimitTest : public testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override { LinkRecorders(); }
};

// Documents come from the network: deep or huge ones are refused before the
// parser recurses or allocates, and refusing never takes the process down.
TEST_P(XMLManagerLimitTest, RefusesPastTheLimits) {
    const LimitCase& c = GetParam();
    CLogCapture logs;
    Recording recording;
    // "<quiet>" is seven characters long, so comparing the first seven tells the two kinds of
    // document apart. The root name has to match the document, or the case would fail on the name
    // and not on its limit.
    const std::string rootName = c.xml.compare(0, 7, "<quiet>") == 0 ? "quiet" : "doc";
    EXPECT_EQ(CXMLManager::Get().ProcessBuffer(BufferOf(c.xml), rootName, &recording), c.result);
    // A refused document must not have reached a processor at all, not even for the part that lies
    // before the limit. An accepted one must have reached at least one.
    EXPECT_EQ(!recording.processed.empty(), c.result);
    // A refusal logs exactly one line, however far past the limit the document goes.
    const std::vector<std::string> expected = c.log.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{c.log};
    EXPECT_EQ(CLogCapture::Messages(), expected);
}

// Converted to int because it is passed as the int depth of NestedXml and compared with an int
// counter further down.
const int kLimit = static_cast<int>(kXMLMaxDepth);
// The 256 is plain text here and does not follow a change of kXMLMaxDepth.
const std::string kTooDeep = "Parse error: elements nested deeper than 256 levels";

// kLimit - 1 inner elements plus "doc" make exactly kLimit levels, and one more is refused. The
// cases with "</n>" inside comments, CDATA or instructions would seem flat to a check that counted
// those as closing tags. In TooManyNodes the "quiet" element comes on top of kMaxNodes children.
// TooManyAttributes uses 800001 elements of five attributes, 4000005 in all, which stays below the
// node limit so that the attribute limit is the one hit. TooLarge goes over by the 15 bytes of its
// tags.
INSTANTIATE_TEST_SUITE_P(
    Limits, XMLManagerLimitTest,
    testing::Values(
        // The document element is one level itself.
        LimitCase{"DepthAtTheLimit", NestedXml(kLimit - 1, "<n>", "</n>"), true, ""},
        LimitCase{"DepthPastTheLimit", NestedXml(kLimit, "<n>", "</n>"), false, kTooDeep},
        LimitCase{"TenThousandDeep", NestedXml(10000, "<n>", "</n>"), false, kTooDeep},
        LimitCase{"TenThousandDeepUnclosed", NestedXml(10000, "<n a='1'>", ""), false, kTooDeep},
        LimitCase{"QuotedSelfCloseDoesNotHideDepth", NestedXml(10000, "<n a=\"/>\" b='/>'>", "</n>"), false, kTooDeep},
        LimitCase{"ClosingTagsInCommentsDoNotCount", NestedXml(10000, "<n><!--</n>-->", "</n>"), false, kTooDeep},
        LimitCase{"ClosingTagsInCDATADoNotCount", NestedXml(10000, "<n><![CDATA[</n>]]>", "</n>"), false, kTooDeep},
        LimitCase{"ClosingTagsInInstructionsDoNotCount", NestedXml(10000, "<n><?p </n>?>", "</n>"), false, kTooDeep},
        LimitCase{"MarkupInsideDataIsNotNesting", Repeated("<![CDATA[<n>]]><!--<n>--><?p <n>?>", 10000), true, ""},
        LimitCase{"ManyFlatElementsAreFine", Repeated("<n/>", 20000), true, ""},
        LimitCase{"TooManyNodes", Repeated("<n/>", static_cast<int>(CXMLManager::kMaxNodes)), false,
                  "Parse error: more than 1000000 nodes"},
        LimitCase{"TooManyAttributes",
                  Repeated("<n a='' b='' c='' d='' e=''/>", static_cast<int>(CXMLManager::kMaxAttributes / 5) + 1),
                  false, "Parse error: more than 4000000 attributes"},
        LimitCase{"TooLarge", "<quiet>" + std::string(CXMLManager::kMaxTextSize, ' ') + "</quiet>", false,
                  "Parse error: document larger than 67108864 bytes"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Counts the elements it is handed and walks into every child of its own name.
class CCountingProcessor : public IXMLProcessor {
public:
    // Registered as its own child, so ProcessChildren comes back to this same object for each
    // nested "n".
    CCountingProcessor() : IXMLProcessor("n") { AddChild(this); }
    void Register() override {}
    void Process(const CXMLElement& element, void* context) override {
        // Counted before descending, so for a chain with one child per level the total is the
        // number of levels walked.
        ++*static_cast<int*>(context);
        ProcessChildren(element, context);
    }
};

// A tree built in code has not passed the parser's depth check, so the walk needs a limit of its
// own. The test fixes only a range for it: more than kLimit levels, fewer than the 3000 present.
TEST(XMLProcessorWalkTest, HandBuiltDeepTreeIsNotWalkedPastTheLimit) {
    const int chain = 3000;
    CXMLElement top;
    top.name = "n";
    // Stays valid while the chain grows, because each container gets a single child and later
    // additions go into containers further down.
    CXMLElement* last = &top;
    // Starts at 1 since top is the first of the 3000 elements.
    for (int i = 1; i < chain; ++i) {
        last->children.emplace_back();
        last = &last->children.back();
        last->name = "n";
    }
    CCountingProcessor processor;
    CLogCapture logs;
    int count = 0;
    processor.Process(top, &count);
    // Every depth a parsed document can have is walked; the rest is cut off once.
    EXPECT_GT(count, kLimit);
    EXPECT_LT(count, chain);
    // One message for the whole walk, even though thousands of elements remain below the cut.
    EXPECT_EQ(CLogCapture::Messages(), std::vector<std::string>{"Elements nested too deeply in \"n\""});
}

TEST(XMLProcessorTest, AddChildReplacesByName) {
    CRecordingProcessor parent("parent");
    CRecordingProcessor first("child");
    CRecordingProcessor second("child");
    EXPECT_EQ(parent.FindChild("child"), nullptr);
    parent.AddChild(&first);
    // Adding the same child again is allowed and leaves it in place.
    parent.AddChild(&first);
    EXPECT_EQ(parent.FindChild("child"), &first);
    parent.AddChild(&second);
    EXPECT_EQ(parent.FindChild("child"), &second);
    // Names of children are compared with case, as root names are.
    EXPECT_EQ(parent.FindChild("Child"), nullptr);
    // A null child is ignored and does not disturb the existing one.
    parent.AddChild(nullptr);
    EXPECT_EQ(parent.FindChild("child"), &second);
}

TEST(XMLElementTest, AttributeAccess) {
    const std::string values[] = {"12", "TRUE", "x"};
    CXMLElement element;
    element.attributes["size"] = values[0];
    element.attributes["flag"] = values[1];
    element.attributes["name"] = values[2];
    EXPECT_EQ(element.FindAttribute("size")->second, "12");
    EXPECT_EQ(element.FindAttribute("missing"), element.attributes.end());
    EXPECT_EQ(element.GetAttribute("name", "d"), "x");
    EXPECT_EQ(element.GetAttribute("missing", "d"), "d");
    EXPECT_EQ(element.GetAttributeString("name", "d"), "x");
    EXPECT_EQ(element.GetAttributeString("missing", "d"), "d");
    EXPECT_EQ(element.GetAttributeUInt("size"), 12u);
    EXPECT_EQ(element.GetAttributeUInt("missing"), 0u);
    // "TRUE" is accepted in capitals, while a text such as "x" reads as false, the same as a
    // missing attribute.
    EXPECT_TRUE(element.GetAttributeBool("flag"));
    EXPECT_FALSE(element.GetAttributeBool("name"));
    EXPECT_FALSE(element.GetAttributeBool("missing"));
}

// ReadXMLUInt stops at the 32-bit ceiling instead of wrapping, so "4294967295" and "4294967296"
// give the same value. XMLUIntFits is what tells them apart.
TEST(XMLElementTest, UnsignedReadingKeepsLargeSizes) {
    // fits: whether the reading is the number written rather than the 32-bit ceiling.
    struct Case {
        const char* text;
        uint32_t value;
        bool fits;
    };
    // Leading white space, a plus sign and leading zeros are accepted, and reading ends at the
    // first character that is no digit: "\t42abc" gives 42. Negative numbers and text without
    // digits give 0 and still count as fitting, so a true result does not mean that the text was a
    // valid number.
    const Case cases[] = {
        {"0", 0, true},
        {"2147483647", 2147483647u, true},
        {"2147483648", 2147483648u, true},
        {"3000000000", 3000000000u, true},
        {"4294967295", 4294967295u, true},
        {"004294967295", 4294967295u, true},
        {"4294967296", 4294967295u, false},
        {"5000000000", 4294967295u, false},
        {" +42949672950", 4294967295u, false},
        {"99999999999999999999999", 4294967295u, false},
        {"  +17", 17, true},
        {"\t42abc", 42, true},
        {"-1", 0, true},
        {"-5000000000", 0, true},
        {"abc", 0, true},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadXMLUInt(c.text), c.value) << c.text;
        EXPECT_EQ(XMLUIntFits(c.text), c.fits) << c.text;
    }
}

class XMLManagerFileTest : public TempRootsTest {
protected:
    void SetUp() override {
        // Must come first: it creates the temporary folders and sets root_, which RootFile uses
        // below.
        TempRootsTest::SetUp();
        LinkRecorders();
        ASSERT_EQ(::mkdir(RootFile("sub").c_str(), 0755), 0);
    }
};

TEST_F(XMLManagerFileTest, ProcessesFileFromItsFolder) {
    WriteRaw(RootFile("sub/doc.xml"), "<doc a=\"1\"><item/></doc>");
    // A directory other than the document's, so that both the switch to "/sub/" during processing
    // and the return afterwards can be seen.
    CFileManager::Get().SetCurrentDirectory("/other/");
    const std::string before = CFileManager::Get().GetCurrentDirectory();
    CLogCapture logs;
    Recording recording;
    CPath systemPath;
    EXPECT_TRUE(CXMLManager::Get().ProcessFile(Framework("/sub/doc.xml"), "doc", &recording, &systemPath));
    EXPECT_EQ(recording.processed, (std::vector<std::string>{"doc[a=1](item)", "item"}));
    // Noted by the recorder during processing; by now the manager has already put the old
    // directory back.
    EXPECT_EQ(recording.currentDirectory, "/sub/");
    EXPECT_EQ(CFileManager::Get().GetCurrentDirectory(), before);
    EXPECT_EQ(systemPath.GetText(), RootFile("sub/doc.xml"));
    EXPECT_EQ(CLogCapture::Messages(), std::vector<std::string>{"Loading XML '/sub/doc.xml'"});
}

// A missing file logs nothing, not even the loading line, whereas a file that is found logs that
// line first and its error second. A null pointer is accepted where the system path is not wanted.
TEST_F(XMLManagerFileTest, FailuresKeepTheCurrentDirectory) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"missing", nullptr, {}},
        {"broken", "<doc>", {"Loading XML '/sub/broken'", "Parse error: unexpected end of data"}},
        {"wrongroot", "<version/>", {"Loading XML '/sub/wrongroot'", "Invalid root node \"version\""}},
    };
    for (const Case& c : cases) {
        if (c.content != nullptr) {
            WriteRaw(RootFile(std::string("sub/") + c.name), c.content);
        }
        CFileManager::Get().SetCurrentDirectory("/");
        CLogCapture logs;
        Recording recording;
        EXPECT_FALSE(
            CXMLManager::Get().ProcessFile(Framework(std::string("/sub/") + c.name), "doc", &recording, nullptr))
            << c.name;
        EXPECT_TRUE(recording.processed.empty()) << c.name;
        EXPECT_EQ(CFileManager::Get().GetCurrentDirectory(), "/") << c.name;
        EXPECT_EQ(CLogCapture::Messages(), c.logs) << c.name;
    }
}

TEST_F(XMLManagerFileTest, RefusesOversizedFileWithoutReadingIt) {
    const std::string path = RootFile("sub/huge.xml");
    WriteRaw(path, "<doc/>");
    // Lengthens the file to one byte over the limit without writing the data. The added bytes read
    // as zeros, and a zero ends the text, so without the size check "<doc/>" would be processed
    // and the call would succeed.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(CXMLManager::kMaxTextSize) + 1), 0);
    CLogCapture logs;
    Recording recording;
    EXPECT_FALSE(CXMLManager::Get().ProcessFile(Framework("/sub/huge.xml"), "doc", &recording, nullptr));
    EXPECT_EQ(CLogCapture::Messages(), (std::vector<std::string>{"Loading XML '/sub/huge.xml'",
                                                                 "Parse error: document larger than 67108864 bytes"}));
}

}  // namespace
