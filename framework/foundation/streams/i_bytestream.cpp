#include "foundation/streams/i_bytestream.h"

IByteStream& IByteStream::WriteData(const void* data, uint32_t len) {
    Write(data, len);
    return *this;
}

std::string IByteStream::ReadCString() {
    std::string text;
    char c = 0;
    while (Read(&c, 1) == 1 && c != '\0') {
        text.push_back(c);
    }
    return text;
}

std::pair<int32_t, int32_t> IByteStream::ReadInt32Pair() {
    // Each value starts at zero so a short stream never hands back stale stack bytes.
    std::pair<int32_t, int32_t> values{0, 0};
    int32_t first = 0;
    if (Read(&first, sizeof(first)) == sizeof(first)) {
        values.first = first;
    }
    int32_t second = 0;
    if (Read(&second, sizeof(second)) == sizeof(second)) {
        values.second = second;
    }
    return values;
}
