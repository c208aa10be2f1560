/*
 * Carries arguments into a command and results out of it, converting both between stored bytes and
 * narrow or wide text. Reads by index fall back to a default value instead of failing. The
 * transfer methods pass results and arguments from one context to another.
 */
#include "console/c_consolecontext.h"

#include <iterator>

#include "foundation/text/string_utils.h"

CConsoleContext::CConsoleContext(CConsole& console_, ITextStream& output_, const void* source_)
    : console(&console_), output(&output_), source(source_) {}

std::string CConsoleContext::GetArg(int32_t i) const {
    return GetArg(i, std::string());
}

std::string CConsoleContext::GetArg(int32_t i, const std::string& def) const {
    if (i < 0 || i >= GetArgCount()) {
        return def;
    }
    return args[static_cast<size_t>(i)].ToString();
}

std::u16string CConsoleContext::GetArgW(int32_t i) const {
    return GetArgW(i, std::u16string());
}

std::u16string CConsoleContext::GetArgW(int32_t i, const std::u16string& def) const {
    if (i < 0 || i >= GetArgCount()) {
        return def;
    }
    return args[static_cast<size_t>(i)].ToWString();
}

void CConsoleContext::AddResult(const std::string& text) {
    results.emplace_back(text);
}

void CConsoleContext::AddResultWide(const std::u16string& text) {
    CConsoleValue value;
    value.SetWideText(text);
    results.push_back(std::move(value));
}

void CConsoleContext::TakeResults(CConsoleContext& other) {
    // With the same object, the insert would read from the vector it is growing and the clear
    // would then drop everything.
    if (&other == this) {
        return;
    }
    // With {c} here and {a, b} in other, the outcome is {a, b, c}.
    results.insert(results.begin(), std::make_move_iterator(other.results.begin()),
                   std::make_move_iterator(other.results.end()));
    // Moved-from values still count as elements, so they are removed here.
    other.results.clear();
}

void CConsoleContext::CopyArgsAfterFirst(const CConsoleContext& other) {
    if (other.args.size() < 2) {
        return;
    }
    // Copied first: other may be this very context.
    std::vector<CConsoleValue> rest(other.args.begin() + 1, other.args.end());
    args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
}

std::string CConsoleContext::JoinArgs() const {
    std::string joined;
    for (const CConsoleValue& arg : args) {
        // Tests the text and not the position: the arguments "", "a", "" give "a " with no leading
        // blank.
        if (!joined.empty()) {
            joined.push_back(' ');
        }
        joined.append(arg.bytes.begin(), arg.bytes.end());
    }
    return joined;
}

std::vector<std::string> CConsoleContext::GetArgList() const {
    if (args.size() < 2) {
        return {};
    }
    return SplitString(" ", args[1].ToString());
}
