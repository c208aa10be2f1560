/*
 * Scans console text byte by byte as a state machine and hands each finished statement to the
 * console as a list of words. In Run a pending escape has first claim on a byte, then a '$' name,
 * and HandleByte gets what remains. Quote, brace and name states are members, so they last from
 * one byte to the next. A '[' re-enters the console on the same text, and parsing resumes where
 * that inner run stopped. Bytes are counted through Hold before they join a word and are given
 * back once the statement has run.
 */
#include "console/c_consoleparser.h"

#include "console/c_console.h"
#include "console/c_consolecontext.h"
#include "console/c_cvar.h"
#include "foundation/text/number_format.h"

namespace {

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

CConsoleParser::CConsoleParser(CConsole& console, CConsoleContext& context, const char* text, size_t length,
                               bool nested)
    : console_(console), context_(context), text_(text), length_(length), nested_(nested) {}

CConsoleParser::~CConsoleParser() {
    // Needed for exits that skip RunStatement, such as a Return met while a statement is still
    // being collected.
    ReleaseHeld();
}

bool CConsoleParser::ShouldStop() const {
    return context_.returned || console_.IsAborting();
}

bool CConsoleParser::Hold(uint64_t bytes) {
    if (!console_.HoldValueBytes(bytes)) {
        return false;
    }
    // Added only after the console has accepted the bytes, so ReleaseHeld gives back exactly what
    // was taken.
    held_ += bytes;
    return true;
}

void CConsoleParser::ReleaseHeld() {
    console_.ReleaseValueBytes(held_);
    held_ = 0;
}

void CConsoleParser::StartWord() {
    words_.emplace_back();
    haveWord_ = true;
}

void CConsoleParser::EndWord() {
    // The finished word stays in words_. The next one is opened by the byte that needs it, so a
    // run of blanks makes no empty words.
    haveWord_ = false;
}

void CConsoleParser::Append(char byte) {
    // While a '$' name is being read, the name is the current word.
    if (inName_) {
        name_.push_back(byte);
        return;
    }
    if (!haveWord_) {
        StartWord();
    }
    if (Hold(1)) {
        words_.back().AppendChar(byte);
    }
}

void CConsoleParser::RunStatement() {
    // The list may be empty here, as after a blank line.
    console_.RunCommand(context_, words_);
    words_.clear();
    haveWord_ = false;
    // The words were the command's arguments until it returned.
    ReleaseHeld();
}

void CConsoleParser::Substitute() {
    const std::string name = std::move(name_);
    name_.clear();
    inName_ = false;
    if (words_.empty()) {
        words_.emplace_back();
    }
    CConsoleValue& word = words_.back();
    // The word stays open, so what follows the name joins it: with x set to 5, $x.txt becomes the
    // single word 5.txt.
    haveWord_ = true;
    // Locals are searched first, so a parameter hides a cvar of the same name.
    const auto local = context_.locals.find(name);
    if (local != context_.locals.end()) {
        if (!Hold(local->second.GetSize())) {
            return;
        }
        // Copied first: the local may be the very value the word is built from.
        const CConsoleValue value = local->second;
        word.AppendValue(value);
        return;
    }
    const CCvar* cvar = console_.FindCvar(name);
    const std::string text = cvar != nullptr ? cvar->ToString() : std::string("(UNDEFINED)");
    if (Hold(text.size())) {
        word.AppendText(text);
    }
}

size_t CConsoleParser::HandleEscape(size_t pos) {
    escape_ = false;
    const char c = text_[pos];
    switch (c) {
        case 'n':
            Append('\n');
            return pos + 1;
        case 't':
            Append('\t');
            return pos + 1;
        case 'x':
            // pos is below length_, so the subtraction cannot wrap. For \x41 the digits give (4 <<
            // 4) | 1 = 65, the letter A, and reading goes on three bytes further.
            if (length_ - pos - 1 < 2) {
                return pos + 1;  // too short: the 'x' is dropped, what follows reads normally
            }
            Append(static_cast<char>((HexDigitValue(text_[pos + 1]) << 4) | HexDigitValue(text_[pos + 2])));
            return pos + 3;
        default:
            // Any other byte stands for itself, which is how a quote, ';', '$' or '[' gets into a
            // word without its special meaning.
            Append(c);
            return pos + 1;
    }
}

size_t CConsoleParser::HandleByte(size_t pos, bool& endNested) {
    const char c = text_[pos];
    const bool literal = inQuotes_ || depth_ > 0;
    switch (c) {
        case '\t':
        case ' ':
            if (literal) {
                Append(c);
            } else {
                EndWord();
                // Lets a quote or brace that comes next act as an opener. In the middle of a word,
                // as in a"b, it is an ordinary byte.
                wordStart_ = true;
            }
            break;
        case '\n':
        case ';':
            if (literal) {
                Append(c);
            } else {
                RunStatement();
            }
            break;
        case '\r':
            break;  // never part of a word unless escaped
        case '"':
            if (depth_ == 0 && wordStart_ && !inQuotes_) {
                // Opened here and not by the first byte inside, so an empty pair of quotes still
                // yields an empty argument.
                StartWord();
                inQuotes_ = true;
            } else if (inQuotes_ && depth_ == 0) {
                inQuotes_ = false;  // the word goes on after the closing quote
            } else {
                Append(c);
            }
            break;
        case '$':
            // Braces keep '$', '[' and backslashes as they are, so braced text that is run later
            // is expanded then and not now.
            if (depth_ > 0) {
                Append(c);
            } else {
                name_.clear();
                if (!haveWord_) {
                    StartWord();
                }
                inName_ = true;
                // Run takes this as leave for a '{' directly after the '$'; the first byte of a
                // plain name clears it.
                wordStart_ = true;
            }
            break;
        case '[':
            if (depth_ > 0) {
                Append(c);
            } else {
                // Runs before the surrounding statement is complete. The inner text shares this
                // context, so its results are read from there and joined without separators:
                // results a and b turn x[...] into xab.
                const size_t stop = console_.ExecuteText(context_, text_, length_, pos + 1, true);
                if (!haveWord_) {
                    StartWord();
                }
                for (const CConsoleValue& result : context_.results) {
                    if (!Hold(result.GetSize())) {
                        break;
                    }
                    words_.back().AppendValue(result);
                }
                return stop;
            }
            break;
        case ']':
            if (nested_ && depth_ == 0) {
                // The last inner statement needs no ';' of its own, since the bracket runs it.
                RunStatement();
                endNested = true;
            } else {
                Append(c);
            }
            break;
        case '\\':
            if (depth_ > 0) {
                Append(c);
            } else {
                escape_ = true;
            }
            break;
        case '{':
            if (wordStart_ && !inQuotes_ && depth_ == 0) {
                StartWord();
                depth_ = 1;  // the outermost brace is not part of the word
            } else if (depth_ > 0) {
                // Inner braces are kept and only counted, so {a {b} c} becomes the one word a {b}
                // c.
                ++depth_;
                Append(c);
            } else {
                Append(c);
            }
            break;
        case '}':
            if (depth_ > 1) {
                --depth_;
                Append(c);
            } else if (depth_ == 1) {
                depth_ = 0;
            } else {
                Append(c);
            }
            break;
        default:
            wordStart_ = false;
            Append(c);
            break;
    }
    return pos + 1;
}

size_t CConsoleParser::Run(size_t start) {
    size_t pos = start;
    while (pos < length_) {
        // A Return (or a nesting overflow) stops the text at once; the statement being
        // collected is dropped.
        if (ShouldStop()) {
            return pos;
        }
        if (escape_) {
            pos = HandleEscape(pos);
            continue;
        }
        const char c = text_[pos];
        if (inName_) {
            if (c == '{' && wordStart_) {
                // The raised depth also stops HandleByte from treating blanks and ';' in the name
                // as separators.
                ++depth_;  // "${name}": any byte but '}' belongs to the name
                wordStart_ = false;
                ++pos;
                continue;
            }
            if (c == '}' && depth_ > 0) {
                Substitute();
                --depth_;
                ++pos;
                continue;
            }
            // In $a$b the second '$' ends the first name and then opens the next, and both values
            // land in the same word.
            if (depth_ == 0 && !IsNameByte(c)) {
                Substitute();  // the byte that ended the name is read normally below
            }
        }
        bool endNested = false;
        pos = HandleByte(pos, endNested);
        if (endNested) {
            return pos;
        }
    }
    // Text may end without a ';' or newline, so a trailing plain name is expanded and the last
    // statement still runs. A "${" left open is not expanded.
    if (!ShouldStop()) {
        if (inName_ && depth_ == 0) {
            Substitute();
        }
        if (!words_.empty()) {
            RunStatement();
        }
    }
    return length_;
}
