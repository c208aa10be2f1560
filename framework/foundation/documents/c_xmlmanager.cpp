#include "foundation/documents/c_xmlmanager.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/documents/c_rootxmlprocessor.h"
#include "foundation/documents/rapidxml_wrap.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_currentdirectoryscope.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/i_file.h"
#include "foundation/text/c_logline.h"
#include "foundation/text/number_format.h"
#include "foundation/text/string_utils.h"

namespace {

// Thrown by the parser's error callback once the message is logged; the parse
// call that started the parser catches it, so it never leaves this file.
struct CXMLParseAbandoned {};

using XMLTables = rapidxml::internal::lookup_tables<0>;

bool IsBlank(char c) { return XMLTables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool IsNameChar(char c) { return XMLTables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool IsAttributeNameChar(char c) { return XMLTables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0; }
bool IsDataChar(char c) { return XMLTables::lookup_text[static_cast<unsigned char>(c)] != 0; }
bool IsAttributeValueChar(char c, char quote) {
    const unsigned char u = static_cast<unsigned char>(c);
    return quote == '\'' ? XMLTables::lookup_attribute_data_1[u] != 0 : XMLTables::lookup_attribute_data_2[u] != 0;
}

// Walks a zero-terminated document the way the parser will, without building
// anything, and measures what the parse would build: the nesting depth (the
// parser recurses once per open element), the nodes and the attributes. It
// follows the parser's grammar and character classes step by step; where the
// parser would fail, the walk stops and leaves the error to the parser, which
// then has gone no deeper than the walk saw. Entity references need no care:
// none of them can hide a quote, '<' or the end of the text.
class CXMLPrescan {
public:
    explicit CXMLPrescan(const char* text) : p_(text) {}

    // False with the reason when the document breaks a limit.
    bool Run(std::string& reason) {
        if (static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF) {
            p_ += 3;
        }
        for (;;) {
            SkipBlanks();
            const char c = *p_;
            if (c == '\0') {
                return true;
            }
            if (c != '<') {
                if (depth_ == 0) {
                    return true;  // the parser expects '<' here
                }
                if (!AddNode(reason)) {
                    return false;
                }
                while (IsDataChar(*p_)) {
                    ++p_;
                }
                continue;
            }
            if (depth_ > 0 && p_[1] == '/') {
                p_ += 2;
                while (IsNameChar(*p_)) {
                    ++p_;
                }
                SkipBlanks();
                if (*p_ != '>') {
                    return true;
                }
                ++p_;
                --depth_;
                continue;
            }
            ++p_;
            const Step step = *p_ == '?' ? Instruction(reason) : *p_ == '!' ? Markup(reason) : Element(reason);
            if (step != Step::kGoOn) {
                return step == Step::kLeaveToParser;
            }
        }
    }

private:
    enum class Step { kGoOn, kLeaveToParser, kRefuse };

    void SkipBlanks() {
        while (IsBlank(*p_)) {
            ++p_;
        }
    }

    // Moves past the next occurrence of terminator; false at the end of the text.
    bool SkipPast(const char* terminator) {
        const size_t length = std::strlen(terminator);
        while (std::strncmp(p_, terminator, length) != 0) {
            if (*p_ == '\0') {
                return false;
            }
            ++p_;
        }
        p_ += length;
        return true;
    }

    bool AddNode(std::string& reason) {
        if (++nodes_ > CXMLManager::kMaxNodes) {
            reason = "more than " + UIntToStringFmt(CXMLManager::kMaxNodes, 0, 0, 10) + " nodes";
            return false;
        }
        return true;
    }

    // After "<?": the declaration (skipped) or a processing instruction (a node).
    Step Instruction(std::string& reason) {
        ++p_;
        if ((p_[0] == 'x' || p_[0] == 'X') && (p_[1] == 'm' || p_[1] == 'M') && (p_[2] == 'l' || p_[2] == 'L') &&
            IsBlank(p_[3])) {
            p_ += 4;
            return SkipPast("?>") ? Step::kGoOn : Step::kLeaveToParser;
        }
        const char* target = p_;
        while (IsNameChar(*p_)) {
            ++p_;
        }
        if (p_ == target) {
            return Step::kLeaveToParser;
        }
        if (!AddNode(reason)) {
            return Step::kRefuse;
        }
        return SkipPast("?>") ? Step::kGoOn : Step::kLeaveToParser;
    }

    // After "<!": a comment, a CDATA section (a node), a DOCTYPE or other markup.
    Step Markup(std::string& reason) {
        if (p_[1] == '-' && p_[2] == '-') {
            p_ += 3;
            return SkipPast("-->") ? Step::kGoOn : Step::kLeaveToParser;
        }
        if (std::strncmp(p_ + 1, "[CDATA[", 7) == 0) {
            p_ += 8;
            if (!AddNode(reason)) {
                return Step::kRefuse;
            }
            return SkipPast("]]>") ? Step::kGoOn : Step::kLeaveToParser;
        }
        if (std::strncmp(p_ + 1, "DOCTYPE", 7) == 0 && IsBlank(p_[8])) {
            p_ += 9;
            while (*p_ != '>') {
                if (*p_ == '\0') {
                    return Step::kLeaveToParser;
                }
                if (*p_ != '[') {
                    ++p_;
                    continue;
                }
                ++p_;
                for (uint64_t brackets = 1; brackets > 0; ++p_) {
                    if (*p_ == '\0') {
                        return Step::kLeaveToParser;
                    }
                    brackets += *p_ == '[' ? 1 : 0;
                    brackets -= *p_ == ']' ? 1 : 0;
                }
            }
            ++p_;
            return Step::kGoOn;
        }
        ++p_;
        while (*p_ != '>') {
            if (*p_ == '\0') {
                return Step::kLeaveToParser;
            }
            ++p_;
        }
        ++p_;
        return Step::kGoOn;
    }

    // After "<": an element with its attributes; "/>" closes it at once.
    Step Element(std::string& reason) {
        const char* name = p_;
        while (IsNameChar(*p_)) {
            ++p_;
        }
        if (p_ == name) {
            return Step::kLeaveToParser;
        }
        if (!AddNode(reason)) {
            return Step::kRefuse;
        }
        SkipBlanks();
        while (IsAttributeNameChar(*p_)) {
            while (IsAttributeNameChar(*p_)) {
                ++p_;
            }
            if (++attributes_ > CXMLManager::kMaxAttributes) {
                reason = "more than " + UIntToStringFmt(CXMLManager::kMaxAttributes, 0, 0, 10) + " attributes";
                return Step::kRefuse;
            }
            SkipBlanks();
            if (*p_ != '=') {
                return Step::kLeaveToParser;
            }
            ++p_;
            SkipBlanks();
            const char quote = *p_;
            if (quote != '\'' && quote != '"') {
                return Step::kLeaveToParser;
            }
            ++p_;
            while (IsAttributeValueChar(*p_, quote)) {
                ++p_;
            }
            if (*p_ != quote) {
                return Step::kLeaveToParser;
            }
            ++p_;
            SkipBlanks();
        }
        if (*p_ == '/' && p_[1] == '>') {
            p_ += 2;
            return Step::kGoOn;
        }
        if (*p_ != '>') {
            return Step::kLeaveToParser;
        }
        ++p_;
        if (++depth_ > kXMLMaxDepth) {
            reason = "elements nested deeper than " + UIntToStringFmt(kXMLMaxDepth, 0, 0, 10) + " levels";
            return Step::kRefuse;
        }
        return Step::kGoOn;
    }

    const char* p_;
    uint32_t depth_ = 0;
    uint32_t nodes_ = 0;
    uint32_t attributes_ = 0;
};

std::string_view NameOf(const rapidxml::xml_base<char>& item) { return {item.name(), item.name_size()}; }
std::string_view ValueOf(const rapidxml::xml_base<char>& item) { return {item.value(), item.value_size()}; }

}  // namespace

// The parser's error callback. It must not return into the parser: the parse
// is abandoned by the exception, which ParseText catches.
void rapidxml::parse_error_handler(const char* what, void* where) {
    (void)where;
    LOG_LINE << "Parse error: " << what << kEndLine;
    throw CXMLParseAbandoned();
}

CXMLManager::ParsedDocument::ParsedDocument() = default;
CXMLManager::ParsedDocument::~ParsedDocument() = default;

namespace {

alignas(CXMLManager) unsigned char g_storage[sizeof(CXMLManager)];
CXMLManager* g_instance = nullptr;

}  // namespace

CXMLManager& CXMLManager::Get() {
    if (g_instance == nullptr) {
        g_instance = new (g_storage) CXMLManager();
    }
    return *g_instance;
}

bool CXMLManager::ProcessFile(const CPath& path, const std::string& rootName, void* context,
                              CPath* systemPathOut) const {
    CCurrentDirectoryScope keepCurrentDirectory;
    ParsedDocument parsed;
    if (!ParseFile(path, rootName, parsed, systemPathOut)) {
        return false;
    }
    RunProcessors(parsed, context);
    return true;
}

bool CXMLManager::ProcessBuffer(const IBuffer& text, const std::string& rootName, void* context) const {
    CCurrentDirectoryScope keepCurrentDirectory;
    ParsedDocument parsed;
    if (!ParseBuffer(text, rootName, parsed)) {
        return false;
    }
    RunProcessors(parsed, context);
    return true;
}

bool CXMLManager::ParseFile(const CPath& path, const std::string& rootName, ParsedDocument& out,
                            CPath* systemPathOut) const {
    CBinaryFile file(path, IFile::READ);
    if (!file.IsOpen()) {
        return false;
    }
    IFile* opened = file.GetFile();
    if (systemPathOut != nullptr && opened->HasSystemPath()) {
        *systemPathOut = opened->GetSystemPath();
    }
    CFileManager::Get().SetCurrentDirectoryToFile(path);
    LOG_LINE << "Loading XML " << SingleQuote(path.GetText()) << kEndLine;

    const uint64_t length = file.GetLength();
    if (length > kMaxTextSize) {
        LOG_LINE << "Parse error: document larger than " << kMaxTextSize << " bytes"
                 << kEndLine;
        return false;
    }
    out.text.assign(static_cast<size_t>(length) + 1, '\0');
    const uint32_t count = file.Read(out.text.data(), static_cast<uint32_t>(length));
    // A file that shrank while it was read parses as far as it was read.
    out.text.resize(count + 1);
    out.text[count] = '\0';
    return ParseText(rootName, out);
}

bool CXMLManager::ParseBuffer(const IBuffer& text, const std::string& rootName, ParsedDocument& out) const {
    const uint8_t* data = text.GetData();
    const uint32_t size = data != nullptr ? text.GetSize() : 0;
    if (size > kMaxTextSize) {
        LOG_LINE << "Parse error: document larger than " << kMaxTextSize << " bytes"
                 << kEndLine;
        return false;
    }
    out.text.assign(data, data + size);
    out.text.push_back('\0');
    return ParseText(rootName, out);
}

bool CXMLManager::ParseText(const std::string& rootName, ParsedDocument& out) const {
    out.root = nullptr;
    std::string reason;
    if (!CXMLPrescan(out.text.data()).Run(reason)) {
        LOG_LINE << "Parse error: " << reason << kEndLine;
        return false;
    }
    try {
        out.document = std::make_unique<rapidxml::xml_document<char>>();
        out.document->parse<kXMLParseFlags>(out.text.data());
    } catch (const CXMLParseAbandoned&) {
        out.document.reset();
        return false;
    } catch (const std::bad_alloc&) {
        LOG_LINE << "Parse error: out of memory" << kEndLine;
        out.document.reset();
        return false;
    }
    const rapidxml::xml_node<char>* first = out.document->first_node();
    if (first == nullptr) {
        LOG_LINE << "No root node" << kEndLine;
        return false;
    }
    if (NameOf(*first) != rootName) {
        LOG_LINE << "Invalid root node " << Quote(std::string(NameOf(*first))) << kEndLine;
        return false;
    }
    out.root = first;
    return true;
}

void CXMLManager::RunProcessors(const ParsedDocument& parsed, void* context) const {
    CXMLElement wrapper;
    wrapper.name = "root";
    wrapper.children.emplace_back();
    BuildElement(parsed.root, wrapper.children.back(), &wrapper);
    CRootXMLProcessor::Get().Process(wrapper, context);
}

void CXMLManager::BuildElement(const rapidxml::xml_node<char>* node, CXMLElement& element, CXMLElement* parent) {
    struct Pending {
        const rapidxml::xml_node<char>* node;
        CXMLElement* element;
        CXMLElement* parent;
    };
    // Each element's children are created in one go, after reserving room for
    // all of them, so the pointers kept here stay valid until they are built.
    std::vector<Pending> pending;
    pending.push_back({node, &element, parent});
    while (!pending.empty()) {
        const Pending item = pending.back();
        pending.pop_back();
        if (item.node == nullptr) {
            continue;
        }
        CXMLElement& target = *item.element;
        target.name = NameOf(*item.node);
        if (item.node->type() == rapidxml::node_pi) {
            target.text = ValueOf(*item.node);
        } else if (item.node->type() == rapidxml::node_data && item.parent != nullptr) {
            item.parent->text = ValueOf(*item.node);
        }
        for (const auto* a = item.node->first_attribute(); a != nullptr; a = a->next_attribute()) {
            target.attributes[NameOf(*a)] = ValueOf(*a);
        }
        size_t count = 0;
        for (const auto* c = item.node->first_node(); c != nullptr; c = c->next_sibling()) {
            ++count;
        }
        if (count == 0) {
            continue;
        }
        const size_t first = target.children.size();
        target.children.resize(first + count);
        // Pushed last to first, so siblings are built in document order and the
        // last data run of an element is the text it keeps.
        size_t index = first + count;
        for (const auto* c = item.node->last_node(); c != nullptr; c = c->previous_sibling()) {
            pending.push_back({c, &target.children[--index], &target});
        }
    }
}
