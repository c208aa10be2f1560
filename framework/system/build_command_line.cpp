/*
 * Joins an argument list into one UTF-16 command line. Plain arguments are copied as they are; the
 * others go between quotes, with each run of backslashes held back as a count until the unit after
 * it shows how many must be written.
 */
#include "system/build_command_line.h"

#include "foundation/text/string_utils.h"

namespace {

bool NeedsQuotes(const std::u16string& argument) {
    return argument.find_first_of(u" \f\n\r\t\v\"") != std::u16string::npos;
}

}  // namespace

std::u16string BuildCommandLine(const std::vector<std::string>& arguments) {
    std::u16string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line.push_back(u' ');
        }
        const std::u16string wide = UTF8ToWide(argument);
        if (!NeedsQuotes(wide)) {
            line += wide;
            continue;
        }
        line.push_back(u'"');
        size_t backslashes = 0;
        for (const char16_t unit : wide) {
            if (unit == u'\\') {
                ++backslashes;
            } else if (unit == u'"') {
                // One backslash before a quote comes out as three: two stand for the backslash,
                // the third escapes the quote.
                line.append(2 * backslashes + 1, u'\\');
                line.push_back(u'"');
                backslashes = 0;
            } else {
                line.append(backslashes, u'\\');
                line.push_back(unit);
                backslashes = 0;
            }
        }
        // Doubled, so that a trailing backslash does not escape the closing quote.
        line.append(2 * backslashes, u'\\');
        line.push_back(u'"');
    }
    return line;
}
