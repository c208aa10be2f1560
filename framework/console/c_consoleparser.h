#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/c_consolevalue.h"

class CConsole;
class CConsoleContext;

// Reads one run of console text in a context, statement by statement: words, quotes,
// braces, backslash escapes, '$' names and bracketed sub-commands. Each finished
// statement goes to CConsole::RunCommand.
class CConsoleParser {
public:
    // nested: the text after a '[', which a ']' at brace depth 0 ends.
    CConsoleParser(CConsole& console, CConsoleContext& context, const char* text, size_t length, bool nested);
    // Gives back the bytes its words still hold.
    ~CConsoleParser();
    CConsoleParser(const CConsoleParser&) = delete;
    CConsoleParser& operator=(const CConsoleParser&) = delete;

    // Parses from start; returns the position after the place where parsing stopped
    // (after the closing ']' of a nested text, where a Return stopped it, else the length).
    size_t Run(size_t start);

private:
    bool ShouldStop() const;
    // Counts bytes the statement's words take on against the console's bound; false
    // (the text stops) when they may not.
    bool Hold(uint64_t bytes);
    // The statement's words are gone: their bytes are given back.
    void ReleaseHeld();
    void Append(char byte);
    void StartWord();
    void EndWord();
    void RunStatement();
    void Substitute();
    // Handles the byte at pos that no escape or name took; returns the next position.
    // endNested is set when the byte was the ']' that ends a nested text.
    size_t HandleByte(size_t pos, bool& endNested);
    // The byte after a backslash; returns the next position.
    size_t HandleEscape(size_t pos);

    CConsole& console_;
    CConsoleContext& context_;
    const char* text_;
    size_t length_;
    bool nested_;

    std::vector<CConsoleValue> words_;  // the statement being collected
    bool haveWord_ = false;  // the last word of words_ is the current word
    bool wordStart_ = true;
    bool inQuotes_ = false;
    int64_t depth_ = 0;  // brace depth (also counts the braces of "${name}")
    bool escape_ = false;
    bool inName_ = false;  // a '$' name is being collected into name_
    std::string name_;
    uint64_t held_ = 0;  // bytes of words_ counted with the console
};
