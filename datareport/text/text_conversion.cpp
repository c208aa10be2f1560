/*
 * Converts text between UTF-8 or a numbered code page and UTF-16. ZDA2W and ZDW2A cut their input
 * at the first NUL and ask CodePageCharset for a name: an empty one leads to the hand-written
 * UTF-8 converters, another one to iconv through RunIconv, with UTF-16LE bytes on the wide side.
 * Ill-formed input is replaced rather than refused, so false means that iconv_open did not accept
 * the charset pair or that an exception was caught. The output is then empty.
 */
#include "datareport/text/text_conversion.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <vector>

#include "datareport/qxdata_report_telvo.h"

namespace datareport {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Owns an iconv conversion descriptor.
class CIconv {
public:
    CIconv(const char* to, const char* from) : handle_(::iconv_open(to, from)) {}
    ~CIconv() {
        if (IsOpen()) {
            ::iconv_close(handle_);
        }
    }
    // A copy would close the same descriptor a second time.
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    // iconv_open reports failure as -1 cast to iconv_t, so a test against null would miss it.
    bool IsOpen() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return handle_; }

private:
    iconv_t handle_;
};

void AppendUtf16(std::u16string& out, char32_t code) {
    if (code >= 0x10000) {
        // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
        // 0x200, give DE00.
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(code));
    }
}

// Surrogate values would be encoded as they stand, so Utf16ToUtf8 joins pairs and replaces lone
// ones before calling this. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Runs an iconv conversion over all of input. At a sequence iconv cannot take, onBad
// appends its stand-in to the output and says how many of the input bytes left (at the
// given place) to pass over.
template <class OnBad>
bool RunIconv(const char* to, const char* from, const std::string& input, std::string& output, OnBad onBad) {
    CIconv converter(to, from);
    if (!converter.IsOpen()) {
        return false;
    }
    // The extra 16 bytes keep the buffer usable for very short input. Should it still fill up,
    // E2BIG brings the loop round again with the buffer free, as its content has already moved to
    // output.
    std::vector<char> buffer(input.size() * 4 + 16);
    // iconv takes a non-const pointer but does not write to the input; it moves in and inLeft past
    // what it has converted.
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = buffer.data();
        size_t outLeft = buffer.size();
        const size_t result = ::iconv(converter.Get(), &in, &inLeft, &out, &outLeft);
        // Saved before the result is looked at, because a call that stops at a bad sequence has
        // still converted everything in front of it.
        output.append(buffer.data(), buffer.size() - outLeft);
        if (result != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            continue;
        }
        // EILSEQ or EINVAL (a sequence cut off at the end): replace and go on.
        const size_t skip = std::clamp<size_t>(onBad(output, in, inLeft), 1, inLeft);
        in += skip;
        // The clamp makes each replacement pass over at least one byte, so the loop comes to an
        // end, and over no more than is left, so inLeft cannot wrap around.
        inLeft -= skip;
        ::iconv(converter.Get(), nullptr, nullptr, nullptr, nullptr);
    }
    // A call without input makes iconv write the closing shift sequence that a stateful target
    // such as UTF-7 may need, so it has to follow the last of the input.
    char* out = buffer.data();
    size_t outLeft = buffer.size();
    ::iconv(converter.Get(), nullptr, nullptr, &out, &outLeft);
    output.append(buffer.data(), buffer.size() - outLeft);
    return true;
}

// Without a NUL, find gives npos and substr keeps the whole text.
std::string BeforeNul(const std::string& text) { return text.substr(0, text.find('\0')); }
std::u16string BeforeNul(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no sequence gives more UTF-16 units than it has bytes.
    out.reserve(text.size());
    size_t i = 0;
    const size_t size = text.size();
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t code = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5
        // upwards would pass U+10FFFF; none can lead a sequence, so they reach the last branch.
        // The narrowed second-byte ranges do the same for E0 and F0 (overlong) and F4 (too large).
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // The longest valid start of the sequence is replaced as one unit.
        size_t taken = 1;
        bool valid = true;
        // On a bad byte, taken counts only the good bytes before it, and the bad one is read
        // afresh as a lead: E2 82 41 gives one U+FFFD for the first two bytes and then "A".
        for (; taken < length; ++taken) {
            if (i + taken >= size) {
                valid = false;
                break;
            }
            const unsigned char next = static_cast<unsigned char>(text[i + taken]);
            const unsigned char from = taken == 1 ? low : 0x80;
            const unsigned char to = taken == 1 ? high : 0xBF;
            if (next < from || next > to) {
                valid = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (valid) {
            AppendUtf16(out, code);
        } else {
            out.push_back(kReplacement);
        }
        i += taken;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // A single unit gives at most three bytes, and a surrogate pair gives four for its two units.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i below
            // then passes over the low half.
            const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendUtf8(out, code);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string CodePageCharset(uint32_t codePage) {
    switch (codePage) {
        case 0:      // the system's code page
        case 1:      // the OEM code page
        case 3:      // the thread's code page
        case 65001:
            return std::string();
        // These names cannot be built from the number, unlike that of 1252, which the last line
        // turns into "CP1252".
        case 20127: return "ASCII";
        case 936: return "GBK";
        case 54936: return "GB18030";
        case 950: return "BIG5";
        case 20866: return "KOI8-R";
        case 21866: return "KOI8-U";
        case 65000: return "UTF-7";
        case 51932: return "EUC-JP";
        case 51949: return "EUC-KR";
        default: break;
    }
    // The part number is the distance from 28590: 28591 gives ISO-8859-1, and below 28605 gives
    // ISO-8859-15.
    if (codePage >= 28591 && codePage <= 28599) {
        return "ISO-8859-" + std::to_string(codePage - 28590);
    }
    if (codePage == 28603 || codePage == 28605) {
        return "ISO-8859-" + std::to_string(codePage - 28590);
    }
    return "CP" + std::to_string(codePage);
}

}  // namespace datareport

namespace qxdata_report_telvo_internal {

using datareport::CodePageCharset;

bool ZDA2W(const std::string& text, std::u16string& out, uint32_t codePage) {
    out.clear();
    try {
        const std::string input = datareport::BeforeNul(text);
        const std::string charset = CodePageCharset(codePage);
        if (charset.empty()) {
            out = datareport::Utf8ToUtf16(input);
            return true;
        }
        std::string utf16;
        const bool converted =
            datareport::RunIconv("UTF-16LE", charset.c_str(), input, utf16, [](std::string& output, const char*, size_t) {
                output.push_back(static_cast<char>(0xFD));
                output.push_back(static_cast<char>(0xFF));
                return size_t{1};
            });
        if (!converted) {
            return false;
        }
        out.reserve(utf16.size() / 2);
        // Joins low byte and high byte whatever the byte order of the machine: AC 20 becomes
        // 0x20AC.
        for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16[i]) |
                                                (static_cast<unsigned char>(utf16[i + 1]) << 8)));
        }
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

bool ZDW2A(const std::u16string& text, std::string& out, uint32_t codePage) {
    out.clear();
    try {
        const std::u16string input = datareport::BeforeNul(text);
        const std::string charset = CodePageCharset(codePage);
        if (charset.empty()) {
            out = datareport::Utf16ToUtf8(input);
            return true;
        }
        std::string utf16;
        utf16.reserve(input.size() * 2);
        for (const char16_t unit : input) {
            // Low byte first, to match the "UTF-16LE" named to iconv.
            utf16.push_back(static_cast<char>(unit & 0xFF));
            utf16.push_back(static_cast<char>(unit >> 8));
        }
        const bool converted =
            datareport::RunIconv(charset.c_str(), "UTF-16LE", utf16, out, [](std::string& output, const char* at, size_t left) {
                // One '?' per character: a surrogate pair is passed over whole.
                output.push_back('?');
                // The argument is a byte offset, not a unit index: the second unit is unit(2).
                const auto unit = [at](size_t i) {
                    return static_cast<char16_t>(static_cast<unsigned char>(at[i]) |
                                                 (static_cast<unsigned char>(at[i + 1]) << 8));
                };
                // The length test must come first, since unit(2) reads the fourth byte. Anything
                // but a full pair counts as one unit of two bytes, which keeps the input aligned
                // on units.
                if (left >= 4 && unit(0) >= 0xD800 && unit(0) <= 0xDBFF && unit(2) >= 0xDC00 && unit(2) <= 0xDFFF) {
                    return size_t{4};
                }
                return size_t{2};
            });
        if (!converted) {
            out.clear();
            return false;
        }
        return true;
    } catch (...) {
        // RunIconv appends straight to out, so an exception may leave part of the text there.
        out.clear();
        return false;
    }
}

}  // namespace qxdata_report_telvo_internal
