#pragma once

// The one way into rapidjson. Every file that needs rapidjson includes this header
// instead of the library's own, so that all of them see the same checking macro:
// a failed internal check throws CRapidJSONError (caught by the parse that raised it)
// instead of aborting the program. Documents are parsed iteratively with a nesting
// limit, and only an object or an array is accepted as the root value.

#include <cstdint>
#include <stdexcept>
#include <string>

#ifdef RAPIDJSON_ASSERT
#error "rapidjson must be included only through foundation/rapidjson_wrap.h"
#endif

// A failed rapidjson check; its text names the header location and the condition.
class CRapidJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Kept out of line of the macro so that checks inside rapidjson's noexcept functions
// compile without a throw expression of their own.
[[noreturn]] inline void ThrowRapidJSONError(const char* location, const char* condition) {
    throw CRapidJSONError(std::string("rapidjson exception in ") + location + " : " + condition);
}

#define VM_RAPIDJSON_STRINGIFY2(x) #x
#define VM_RAPIDJSON_STRINGIFY(x) VM_RAPIDJSON_STRINGIFY2(x)
#define RAPIDJSON_ASSERT(x)                                                                      \
    ((x) ? static_cast<void>(0)                                                                  \
         : ThrowRapidJSONError(__FILE__ ":" VM_RAPIDJSON_STRINGIFY(__LINE__), #x))

#include <rapidjson/allocators.h>
#include <rapidjson/internal/swap.h>
// rapidjson 1.1.0's stack starts without storage and tests its first push as
// "null + size > null", which clang's pointer-overflow check reports as undefined
// although every compiler gives the intended answer (the stack then grows). The
// stack's own functions, and nothing else of rapidjson or of ours, are exempt from
// that one check; gcc's check does not report it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/internal/stack.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// Deepest nesting of objects and arrays a parsed document may have. Replies come from
// the network; the limit keeps every later walk over the tree shallow.
inline constexpr uint32_t kJSONMaxDepth = 512;

// Parses the zero-terminated text into doc. False (doc left null) when the text is not
// exactly one object or array, nests deeper than maxDepth, or a rapidjson check fails.
inline bool ParseJSONDocument(const char* text, rapidjson::Document& doc,
                              uint32_t maxDepth = kJSONMaxDepth) {
    // Forwards parse events to the document while it counts the nesting and refuses
    // a scalar root, which this rapidjson would otherwise accept.
    struct DepthGuard {
        rapidjson::Document& doc;
        uint32_t maxDepth;
        uint32_t depth = 0;

        bool Null() { return depth > 0 && doc.Null(); }
        bool Bool(bool b) { return depth > 0 && doc.Bool(b); }
        bool Int(int i) { return depth > 0 && doc.Int(i); }
        bool Uint(unsigned u) { return depth > 0 && doc.Uint(u); }
        bool Int64(int64_t i) { return depth > 0 && doc.Int64(i); }
        bool Uint64(uint64_t u) { return depth > 0 && doc.Uint64(u); }
        bool Double(double d) { return depth > 0 && doc.Double(d); }
        bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
            return depth > 0 && doc.RawNumber(s, n, copy);
        }
        bool String(const char* s, rapidjson::SizeType n, bool copy) {
            return depth > 0 && doc.String(s, n, copy);
        }
        bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
        bool StartObject() { return ++depth <= maxDepth && doc.StartObject(); }
        bool EndObject(rapidjson::SizeType count) {
            --depth;
            return doc.EndObject(count);
        }
        bool StartArray() { return ++depth <= maxDepth && doc.StartArray(); }
        bool EndArray(rapidjson::SizeType count) {
            --depth;
            return doc.EndArray(count);
        }
    };

    doc.SetNull();
    if (text == nullptr) return false;
    try {
        auto generate = [&](rapidjson::Document& target) -> bool {
            DepthGuard guard{target, maxDepth};
            rapidjson::StringStream stream(text);
            rapidjson::Reader reader;
            return !reader.Parse<rapidjson::kParseIterativeFlag>(stream, guard).IsError();
        };
        doc.Populate(generate);
    } catch (const CRapidJSONError&) {
        doc.SetNull();
        return false;
    }
    return doc.IsObject() || doc.IsArray();
}
