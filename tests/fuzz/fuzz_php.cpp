// PHP-serialize replies of the online services: CPHPValue parsing of a bounded text,
// then the dump, the scalar readings and the conversion to JSON.

#include <string>
#include <vector>

#include "foundation/documents/c_phpvalue.h"
#include "foundation/text/c_stringstream.h"
#include "fuzz_target.h"

void FuzzSetUp() {}

void FuzzInput(const uint8_t* data, size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    CPHPValue value;
    const char* end = value.Parse(begin, begin + size);
    if (end == nullptr) {
        return;
    }
    FUZZ_CHECK(end >= begin && end <= begin + size, "the parse ended outside the text");

    std::vector<const CPHPValue*> pending{&value};
    while (!pending.empty()) {
        const CPHPValue* item = pending.back();
        pending.pop_back();
        (void)item->ToBool();
        (void)item->ToInt();
        (void)item->ToFloat();
        (void)item->ToString();
        for (const CPHPValue& child : item->GetChildren()) {
            pending.push_back(&child);
        }
    }
    CStringStream dump;
    value.Print(dump);
    (void)value.ToJSON(true).ToString();
    (void)value.ToJSON(false).ToString();

    // The zero-terminated form reads the same text up to its first NUL.
    const std::string text(begin, size);
    CPHPValue terminated(text);
    (void)terminated.IsValid();
}

void FuzzSeeds(CFuzzSeeds& seeds) {
    seeds.Add("array.php", R"(a:3:{i:0;s:3:"one";i:1;i:2;s:1:"k";a:1:{s:1:"x";d:1.5;}})");
    seeds.Add("scalars.php", R"(a:5:{i:0;b:1;i:1;N;i:2;d:-0.25;i:3;i:-2147483648;i:4;s:0:"";})");
    seeds.Add("object.php", R"(O:8:"stdClass":2:{s:4:"name";s:5:"value";s:3:"num";i:7;})");
    seeds.Add("reply.php", R"(a:1:{s:4:"body";a:1:{s:8:"manifest";a:2:{s:5:"major";i:1;s:5:"minor";s:1:"2";}}})");
    seeds.Add("string_nul.php", std::string("s:3:\"a\0b\";", 10));
    seeds.Add("numbers.php", R"(a:3:{i:0;d:1e308;i:1;d:NAN;i:2;i:0x1F;})");
}
