#pragma once

// Helpers for the XML tests: log capture, an owning copy of element records
// (their views die with the parse) and a processor that records what reaches it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/documents/c_xmlelement.h"
#include "foundation/documents/i_xmlprocessor.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"

// Collects the log lines written while it is installed: each as the source file
// named in its header and the message after it.
class CLogCapture {
public:
    struct Line {
        std::string file;
        std::string message;
    };

    CLogCapture() {
        Lines().clear();
        output_.write = [](const std::string& text) {
            const size_t open = text.find('[');
            const size_t close = text.find("]:");
            std::string header = open == 0 && close != std::string::npos ? text.substr(0, close) : "";
            std::string message = close != std::string::npos ? text.substr(close + 2) : text;
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            Lines().push_back({header, message});
        };
        output_.addHeader = [] { return true; };
        SetLogOutput(&output_);
    }
    ~CLogCapture() { SetLogOutput(nullptr); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    static std::vector<Line>& Lines() {
        static std::vector<Line> lines;
        return lines;
    }
    static std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const Line& line : Lines()) {
            messages.push_back(line.message);
        }
        return messages;
    }
    static void Clear() { Lines().clear(); }

private:
    LogOutput output_;
};

// An element record with its own copies of every text.
struct OwnedElement {
    std::string name;
    std::string text;
    std::map<std::string, std::string> attributes;
    std::vector<OwnedElement> children;
};

inline OwnedElement Own(const CXMLElement& element) {
    OwnedElement owned{std::string(element.name), std::string(element.text), {}, {}};
    for (const auto& [name, value] : element.attributes) {
        owned.attributes.emplace(std::string(name), std::string(value));
    }
    for (const CXMLElement& child : element.children) {
        owned.children.push_back(Own(child));
    }
    return owned;
}

// A compact form for comparing trees: name, [attributes], 'text', (children);
// a nameless record shows as '#'.
inline std::string Describe(const OwnedElement& element) {
    std::string out = element.name.empty() ? "#" : element.name;
    if (!element.attributes.empty()) {
        out += "[";
        bool first = true;
        for (const auto& [name, value] : element.attributes) {
            out += (first ? "" : ",") + name + "=" + value;
            first = false;
        }
        out += "]";
    }
    if (!element.text.empty()) {
        out += "'" + element.text + "'";
    }
    if (!element.children.empty()) {
        out += "(";
        for (size_t i = 0; i < element.children.size(); ++i) {
            out += (i > 0 ? "," : "") + Describe(element.children[i]);
        }
        out += ")";
    }
    return out;
}

// What a recording processor saw: one description per Process call, and the
// file manager's current directory at the first call.
struct Recording {
    std::vector<std::string> processed;
    std::string currentDirectory;
};

// Records every element it gets (the context is a Recording*) and dispatches
// the element's children to its own children.
class CRecordingProcessor : public IXMLProcessor {
public:
    explicit CRecordingProcessor(const std::string& name) : IXMLProcessor(name) {}

    void Register() override {}

    void Process(const CXMLElement& element, void* context) override {
        auto* recording = static_cast<Recording*>(context);
        if (recording->processed.empty()) {
            recording->currentDirectory = CFileManager::Get().GetCurrentDirectory();
        }
        recording->processed.push_back(Describe(Own(element)));
        ProcessChildren(element, context);
    }
};

inline CBuffer BufferOf(const std::string& text) {
    CBuffer buffer;
    buffer.Assign(text.data(), static_cast<uint32_t>(text.size()));
    return buffer;
}
