#include "console/c_consolevalue.h"

#include "foundation/text/string_utils.h"

std::u16string CConsoleValue::ToWString() const {
    if (bytes.empty()) {
        return std::u16string();
    }
    return UTF8ToWide(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint64_t CConsoleValue::GetSize() const {
    uint64_t size = bytes.size();
    for (const CConsoleValue& item : items) {
        size += item.GetSize();
    }
    return size;
}

void CConsoleValue::SetText(const std::string& text) {
    type = kTypeText;
    bytes.assign(text.begin(), text.end());
}

void CConsoleValue::SetWideText(const std::u16string& text) {
    SetText(WideToUTF8(text));
}

void CConsoleValue::AppendText(const std::string& text) {
    switch (type) {
        case kTypeEmpty:
            type = kTypeText;
            bytes.insert(bytes.end(), text.begin(), text.end());
            break;
        case kTypeList: {
            CConsoleValue item;
            item.SetText(text);
            items.push_back(std::move(item));
            break;
        }
        default:
            bytes.insert(bytes.end(), text.begin(), text.end());
            break;
    }
}

void CConsoleValue::AppendChar(char byte) {
    // The parser adds every byte of a word this way: no text is made for one byte.
    if (type == kTypeList) {
        AppendText(std::string(1, byte));
        return;
    }
    type = kTypeText;
    bytes.push_back(byte);
}

void CConsoleValue::AppendValue(const CConsoleValue& value) {
    // A value without text adds nothing, even when it is a list.
    if (value.bytes.empty()) {
        return;
    }
    if (type == kTypeEmpty) {
        type = value.type;
        bytes.insert(bytes.end(), value.bytes.begin(), value.bytes.end());
        if (value.type == kTypeList) {
            items = value.items;
        }
        return;
    }
    if (type == kTypeText && value.type == kTypeText) {
        bytes.insert(bytes.end(), value.bytes.begin(), value.bytes.end());
        return;
    }
    // One side is a list: this word becomes (or stays) a list and takes the value whole.
    if (type != kTypeList) {
        CConsoleValue self = *this;
        items.clear();
        items.push_back(std::move(self));
        type = kTypeList;
    }
    items.push_back(value);
}
