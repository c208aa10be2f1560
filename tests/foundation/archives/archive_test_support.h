#pragma once

// Shared pieces of the archive tests: a temporary folder with captured log lines, shell
// and file helpers, raw deflate and CRC-32 straight from zlib (independent of the code
// under test), and a builder for zip images whose every field a test can patch.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/files/c_path.h"
#include "foundation/files/file_test_support.h"
#include "foundation/text/c_logline.h"

namespace archive_test {

// Log lines written while an object lives, without headers, one entry per line.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        output_.write = [](const std::string& text) {
            std::string rest = text;
            while (!rest.empty()) {
                const size_t end = rest.find('\n');
                Lines().push_back(rest.substr(0, end));
                rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
            }
        };
        output_.addHeader = [] { return false; };
        SetLogOutput(&output_);
    }
    ~LogCapture() { SetLogOutput(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    LogOutput output_;
};

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command line; its exit status, or -1 when it did not exit normally.
inline int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a Python program with the given arguments; its exit status.
inline int RunPython(const std::string& folder, const std::string& program, const std::vector<std::string>& args) {
    const std::string script = folder + "/script.py";
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << program;
    }
    // The system's interpreter starts fastest; a wrapper on the search path serves otherwise.
    std::string command = (::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ") + Quote(script);
    for (const std::string& arg : args) {
        command += " " + Quote(arg);
    }
    return RunShell(command + " >&2");
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline uint32_t Crc32(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A raw deflate stream (no zlib header) of the bytes.
inline std::string RawDeflate(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Deterministic bytes: text-like runs (which compress) mixed with noise (which does not).
inline std::string SampleBytes(size_t length, uint32_t seed) {
    static const char* const kWords[] = {"archive ", "entry ", "vellmark ", "update ", "0123 ", "\n"};
    std::string out;
    out.reserve(length);
    uint32_t state = seed * 2654435761u + 1;
    while (out.size() < length) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) < 3) {
            out.push_back(static_cast<char>(state >> 16));
        } else {
            out += kWords[(state >> 20) % 6];
        }
    }
    out.resize(length);
    return out;
}

inline void PutLE16(std::string& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

inline void PutLE32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

inline uint16_t GetLE16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

inline uint32_t GetLE32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

// One entry of a hand-built zip image.
struct RawEntry {
    std::string name;
    std::string content;
    bool deflate = true;
    std::string localExtra;
    std::string centralExtra;
};

// A zip image built field by field, with the position of every structure kept so that
// tests can damage exactly the field they mean.
struct ZipImage {
    std::string bytes;
    std::vector<size_t> localAt;    // local headers
    std::vector<size_t> dataAt;     // compressed bytes
    std::vector<size_t> dataEnd;    // end of each entry's compressed bytes
    std::vector<size_t> centralAt;  // central headers
    size_t directoryAt = 0;
    size_t endAt = 0;

    static ZipImage Build(const std::vector<RawEntry>& entries, const std::string& comment = "") {
        ZipImage image;
        std::string directory;
        std::vector<size_t> centralOffsets;
        for (const RawEntry& entry : entries) {
            const std::string data = entry.deflate ? RawDeflate(entry.content) : entry.content;
            const uint32_t crc = Crc32(entry.content);
            const uint16_t method = entry.deflate ? 8 : 0;
            std::string local(30, '\0');
            PutLE32(local, 0, 0x04034b50);
            PutLE16(local, 4, 20);
            PutLE16(local, 8, method);
            PutLE32(local, 14, crc);
            PutLE32(local, 18, static_cast<uint32_t>(data.size()));
            PutLE32(local, 22, static_cast<uint32_t>(entry.content.size()));
            PutLE16(local, 26, static_cast<uint16_t>(entry.name.size()));
            PutLE16(local, 28, static_cast<uint16_t>(entry.localExtra.size()));
            image.localAt.push_back(image.bytes.size());
            image.bytes += local + entry.name + entry.localExtra;
            image.dataAt.push_back(image.bytes.size());
            image.bytes += data;
            image.dataEnd.push_back(image.bytes.size());

            std::string central(46, '\0');
            PutLE32(central, 0, 0x02014b50);
            PutLE16(central, 4, 20);
            PutLE16(central, 6, 20);
            PutLE16(central, 10, method);
            PutLE32(central, 16, crc);
            PutLE32(central, 20, static_cast<uint32_t>(data.size()));
            PutLE32(central, 24, static_cast<uint32_t>(entry.content.size()));
            PutLE16(central, 28, static_cast<uint16_t>(entry.name.size()));
            PutLE16(central, 30, static_cast<uint16_t>(entry.centralExtra.size()));
            PutLE32(central, 42, static_cast<uint32_t>(image.localAt.back()));
            centralOffsets.push_back(directory.size());
            directory += central + entry.name + entry.centralExtra;
        }
        image.directoryAt = image.bytes.size();
        for (size_t offset : centralOffsets) {
            image.centralAt.push_back(image.directoryAt + offset);
        }
        image.bytes += directory;
        image.endAt = image.bytes.size();
        std::string end(22, '\0');
        PutLE32(end, 0, 0x06054b50);
        PutLE16(end, 8, static_cast<uint16_t>(entries.size()));
        PutLE16(end, 10, static_cast<uint16_t>(entries.size()));
        PutLE32(end, 12, static_cast<uint32_t>(directory.size()));
        PutLE32(end, 16, static_cast<uint32_t>(image.directoryAt));
        PutLE16(end, 20, static_cast<uint16_t>(comment.size()));
        image.bytes += end + comment;
        return image;
    }
};

// A temporary folder (inside the framework roots) with log capture for each test.
class ArchiveTest : public TempRootsTest {
protected:
    std::string File(const std::string& name) const { return base_ + "/" + name; }
    static CPath SystemPath(const std::string& text) { return CPath(text, CPath::kSystem); }
    static const std::vector<std::string>& Logged() { return LogCapture::Lines(); }

    LogCapture capture_;
};

}  // namespace archive_test
