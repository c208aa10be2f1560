// JSON replies of the online services: CJSONValue::Parse, then every accessor and both
// text forms over the whole tree.

#include <string>
#include <vector>

#include "foundation/documents/c_jsonvalue.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"

namespace {

// Walks the tree without recursion, touching every accessor on every value.
void TouchEveryValue(const CJSONValue& top) {
    // The list of pending pointers takes the place of the call stack, so a deeply nested tree
    // costs heap memory here. The pointers stay good because nothing changes the tree during the
    // walk.
    std::vector<const CJSONValue*> pending{&top};
    while (!pending.empty()) {
        const CJSONValue* value = pending.back();
        pending.pop_back();
        (void)value->ToInt();
        (void)value->ToFloat();
        (void)value->ToBool();
        const uint32_t count = value->GetCount();
        const bool container =
            value->GetType() == CJSONValue::TYPE_ARRAY || value->GetType() == CJSONValue::TYPE_OBJECT;
        FUZZ_CHECK(!container || count == value->GetMembers().size(), "count differs from the member list");
        // Indexes run from 0 to count - 1, so count itself is the first one past the end.
        FUZZ_CHECK(value->GetElement(count).IsNull(),
                   "an element past the end is not null");
        for (const CJSONValue::Member& member : value->GetMembers()) {
            if (value->GetType() == CJSONValue::TYPE_OBJECT) {
                const CJSONValue* found = value->FindMember(member.name);
                // Only presence is checked: with a repeated name, the member found may be another
                // one of that name.
                FUZZ_CHECK(found != nullptr, "a member is not found by its own name: " + member.name);
                (void)value->GetMemberString(member.name, "fallback");
            }
            // This pointer is used after the loop ends, so GetMembers must hand out the tree's own
            // list, not a temporary copy.
            pending.push_back(&member.value);
        }
    }
}

}  // namespace

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    // Built with an explicit length, so zero bytes in the input stay part of the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CJSONValue value;
    if (!value.Parse(text)) {
        FUZZ_CHECK(value.IsNull(), "a failed parse changed the value");
        return;
    }
    FUZZ_CHECK(value.GetType() == CJSONValue::TYPE_ARRAY || value.GetType() == CJSONValue::TYPE_OBJECT,
               "the root is neither an array nor an object");
    TouchEveryValue(value);
    (void)value.ToString();
    CStringStream dump;
    value.Print(dump);

    // Copies and moves of the tree, and the builders, on a tree of outside shape.
    CJSONValue copy = value;
    FUZZ_CHECK(copy.ToString() == value.ToString(), "a copy prints differently");
    const std::vector<CJSONValue> values = value.GetValues();
    FUZZ_CHECK(values.size() == value.GetCount(), "GetValues gives another count");
    // front() needs at least one member; an empty root such as [] skips this part.
    if (!value.GetMembers().empty()) {
        // The source belongs to the tree being replaced, so it must not be freed before it is
        // taken over: from [1, -2], copy becomes 1.
        copy = copy.GetMembers().front().value;  // assignment from inside the tree itself
        CJSONValue appended = value;
        // The root may be an array or an object, so Append and the lookup by name each meet both
        // kinds.
        appended.Append(appended.GetElement(0));
        appended["x"] = CJSONValue(static_cast<int32_t>(1));
    }
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("object.json", R"({"a": 1, "b": "two", "c": [true, false, null], "d": {"e": 1.5}})");
    seeds.Add("array.json", R"([1, -2, 3.25e2, "x", [], {}, [[1], {"y": null}]])");
    seeds.Add("duplicates.json", R"({"k": 1, "k": 2, "a": 0, "b": 0, "c": 0, "d": 0, "e": 0, "f": 0, "g": 0, "k": 3})");
    // Edges of the number types: 2^32, the lowest int64, the highest uint64, a value beyond
    // double, and negative zero.
    seeds.Add("numbers.json", R"([4294967296, -9223372036854775808, 18446744073709551615, 1e400, -0.0])");
    seeds.Add("strings.json", R"(["\u0000x", "\ud834\udd1e", "tab\tnew\nline", "\"q\""])");
    seeds.Add("deep.json", std::string(600, '[') + std::string(600, ']'));
}
