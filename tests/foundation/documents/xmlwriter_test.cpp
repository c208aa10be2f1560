/*
 * Builds documents with CXMLWriter and compares the bytes written with the expected text, in
 * memory through a CStringStream and on disk through SaveToFile. A writer is driven by
 * BeginElement, attribute setters and EndElement in nested order, and the setters act on the
 * element that is open at that moment. The round trip test passes the written text on to
 * CXMLManager, with a processor linked under the shared root, to show that values survive escaping
 * and parsing. The file tests use the temporary root folder of TempRootsTest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/documents/c_xmlmanager.h"
#include "foundation/documents/c_xmlwriter.h"
#include "foundation/documents/xml_test_support.h"
#include "foundation/files/file_test_support.h"
#include "foundation/text/c_stringstream.h"

namespace {

// Written even when the document has no element, so it is put in front of each expected body.
const std::string kWriterDeclarationLine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Written(const CXMLWriter& writer) {
    CStringStream out;
    writer.Write(out);
    return out.GetText();
}

struct WriteCase {
    const char* name;
    // Makes the calls on a fresh writer; the test itself adds none.
    std::function<void(CXMLWriter&)> build;
    std::string body;  // what follows the declaration line
};

// Shows the case name when a test fails; GoogleTest looks it up in the namespace of WriteCase.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class XMLWriterTest : public testing::TestWithParam<WriteCase> {};

TEST_P(XMLWriterTest, WritesDocument) {
    CXMLWriter writer;
    GetParam().build(writer);
    EXPECT_EQ(Written(writer), kWriterDeclarationLine + GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, XMLWriterTest,
    testing::Values(
        WriteCase{"Nothing", [](CXMLWriter&) {}, ""},
        WriteCase{"EmptyElement",
                  [](CXMLWriter& w) {
                      w.BeginElement("a");
                      w.EndElement();
                  },
                  "<a />\n"},
        WriteCase{"AttributesInOrderAndRepeated",
                  [](CXMLWriter& w) {
                      w.BeginElement("a");
                      w.SetAttribute("z", "1");
                      w.SetAttribute("b", "2");
                      // The writer does not merge repeated names: both "z" attributes are written,
                      // in the order they were set. The parser, on reading, keeps the last one.
                      w.SetAttribute("z", "3");
                      // The largest 32-bit value, which would come out as -1 if it were handled as
                      // signed.
                      w.SetAttributeUInt("n", 4294967295u);
                      // Hashes are written as eight lower-case hexadecimal digits, padded with
                      // zeros: 0xABC becomes 00000abc.
                      w.SetAttributeHash32("h", CHash32(0xABCu));
                      w.SetFlagAttribute("f");
                      w.EndElement();
                  },
                  "<a z=\"1\" b=\"2\" z=\"3\" n=\"4294967295\" h=\"00000abc\" f=\"true\" />\n"},
        WriteCase{"TextWithoutChildren",
                  [](CXMLWriter& w) {
                      // Without children the text stands directly between the tags, so no white
                      // space is added to it.
                      w.BeginElement("a", "hello");
                      w.SetAttribute("k", "v");
                      w.EndElement();
                  },
                  "<a k=\"v\">hello</a>\n"},
        WriteCase{"NestedWithTabsAndText",
                  [](CXMLWriter& w) {
                      // With children the text gets a line of its own and is not indented, while
                      // the elements are indented by one tab per level. The line breaks become
                      // part of the content.
                      w.BeginElement("a", "top text");
                      w.BeginElement("b");
                      w.BeginElement("c", "x");
                      w.EndElement();
                      w.EndElement();
                      w.BeginElement("d");
                      w.EndElement();
                      w.EndElement();
                  },
                  "<a>\ntop text\n\t<b>\n\t\t<c>x</c>\n\t</b>\n\t<d />\n</a>\n"},
        WriteCase{"NamelessElementSkippedWithItsSubtree",
                  [](CXMLWriter& w) {
                      w.BeginElement("a");
                      // An empty name still opens a level that needs its own EndElement. Nothing
                      // below it is written, even where an inner element has a name.
                      w.BeginElement("");
                      w.BeginElement("hidden");
                      w.EndElement();
                      w.EndElement();
                      // Lands directly under "a", which shows that the two ends above closed just
                      // the skipped levels.
                      w.BeginElement("b");
                      w.EndElement();
                      w.EndElement();
                  },
                  "<a>\n\t<b />\n</a>\n"},
        WriteCase{"SecondTopLevelElementReusesTheRoot",
                  [](CXMLWriter& w) {
                      w.BeginElement("a");
                      w.SetAttribute("k", "1");
                      w.EndElement();
                      // A document has one root, so this renames the existing one to "b"; the
                      // attribute set under the old name stays.
                      w.BeginElement("b");
                      w.EndElement();
                  },
                  "<b k=\"1\" />\n"},
        WriteCase{"ValuesAndTextEscaped",
                  [](CXMLWriter& w) {
                      w.BeginElement("a", "1 < 2 & 3 > 0");
                      // The quotes must be escaped, otherwise the value would end early and the
                      // rest would read as a second attribute.
                      w.SetAttribute("v", "x\" exec=\"true");
                      w.SetAttribute("w", "it's <&>");
                      // The length is given because the text holds a zero byte: three letters, the
                      // zero, four letters and the byte 7 make nine. Control bytes are written as
                      // decimal references.
                      w.SetAttribute("c", std::string("nul\0bell\x07", 9));
                      w.EndElement();
                  },
                  "<a v=\"x&quot; exec=&quot;true\" w=\"it&apos;s &lt;&amp;&gt;\" c=\"nul&#0;bell&#7;\">"
                  "1 &lt; 2 &amp; 3 &gt; 0</a>\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(XMLWriterStateTest, SettersAndEndNeedAnOpenElement) {
    CXMLWriter writer;
    EXPECT_FALSE(writer.SetAttribute("a", "1"));
    EXPECT_FALSE(writer.SetAttributeUInt("a", 1));
    EXPECT_FALSE(writer.SetAttributeHash32("a", CHash32(1)));
    EXPECT_FALSE(writer.SetFlagAttribute("a"));
    EXPECT_FALSE(writer.EndElement());
    EXPECT_TRUE(writer.BeginElement("a"));
    EXPECT_TRUE(writer.SetAttribute("a", "1"));
    EXPECT_TRUE(writer.EndElement());
    // Closing the root leaves no element open, so this fails just as it did before the first
    // BeginElement.
    EXPECT_FALSE(writer.EndElement());
    EXPECT_FALSE(writer.SetAttribute("b", "2"));
    // The refused calls leave no trace: neither the early attributes nor "b" appear.
    EXPECT_EQ(Written(writer), kWriterDeclarationLine + "<a a=\"1\" />\n");
}

// What the element "echo" reads back as: its attribute "v" and its text.
struct SEchoed {
    std::string attribute;
    std::string text;
};

class CEchoProcessor : public IXMLProcessor {
public:
    CEchoProcessor() : IXMLProcessor("echo") {}
    void Register() override {}
    void Process(const CXMLElement& element, void* context) override {
        auto* echoed = static_cast<SEchoed*>(context);
        // The default differs from every tested value, so a lost attribute cannot pass for an
        // empty one.
        echoed->attribute = element.GetAttributeString("v", "<missing>");
        // Copied into the struct because the buffer that is parsed is a temporary and is gone when
        // the test compares the strings.
        echoed->text = std::string(element.text);
    }
};

// Whatever a value or an element's text holds, the written document parses and gives it
// back unchanged (a text of whitespace alone included, which the parser would drop).
TEST(XMLWriterRoundTripTest, ValuesReadBackExactly) {
    // Static because the shared root keeps the link after this test has returned.
    static CEchoProcessor echo;
    CRootXMLProcessor::Get().AddChild(&echo);
    std::string allBytes;
    // Counts in an int, since an 8-bit counter could not reach 256 to end the loop. Zero is left
    // out here and covered by a value of its own below.
    for (int c = 1; c < 256; ++c) {
        allBytes.push_back(static_cast<char>(c));
    }
    const std::string values[] = {
        "plain",
        "x\" exec=\"true",
        "a'b\"c",
        "<tag attr=\"1\"/>",
        "&amp; stays &amp;",
        "&#65;",
        "tab\tline\ncr\r",
        std::string("zero\0byte", 9),
        "\xE4\xB8\xAD\xE6\x96\x87",
        allBytes,
        " ",
        "\t\n\r ",
        "  padded  ",
        "",
    };
    for (const std::string& value : values) {
        CXMLWriter writer;
        writer.BeginElement("echo", value);
        writer.SetAttribute("v", value);
        writer.EndElement();
        CLogCapture logs;
        SEchoed readBack;
        EXPECT_TRUE(CXMLManager::Get().ProcessBuffer(BufferOf(Written(writer)), "echo", &readBack)) << value;
        EXPECT_EQ(readBack.attribute, value);
        EXPECT_EQ(readBack.text, value);
        // The echo processor does not walk its children, so the nameless child made by the text
        // causes no message, and a line found here would be a real parse problem.
        EXPECT_TRUE(CLogCapture::Messages().empty());
    }
}

class XMLWriterFileTest : public TempRootsTest {};

TEST_F(XMLWriterFileTest, SaveReplacesTheFileWhole) {
    // Much longer than the new document, so a save that overwrote without shortening would leave a
    // tail of old bytes.
    WriteRaw(RootFile("doc.xml"), std::string(10000, 'o'));
    CXMLWriter writer;
    writer.BeginElement("a");
    writer.SetAttribute("k", "v");
    writer.EndElement();
    EXPECT_TRUE(writer.SaveToFile(Framework("/doc.xml")));
    EXPECT_EQ(ReadRaw(RootFile("doc.xml")), kWriterDeclarationLine + "<a k=\"v\" />\n");
    // No temporary file is left beside it.
    std::vector<std::string> names;
    // A directory iterator also returns names that begin with a dot, so a hidden leftover would be
    // found too.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"doc.xml"});
}

TEST_F(XMLWriterFileTest, SaveFailsWhereNoFileCanBe) {
    CXMLWriter writer;
    writer.BeginElement("a");
    writer.EndElement();
    ASSERT_EQ(::mkdir(RootFile("dir").c_str(), 0755), 0);
    // Saving does not create the missing folder, as the last check confirms.
    EXPECT_FALSE(writer.SaveToFile(Framework("/missing/doc.xml")));
    EXPECT_FALSE(writer.SaveToFile(Framework("/dir")));
    EXPECT_FALSE(Exists(RootFile("missing")));
}

}  // namespace
