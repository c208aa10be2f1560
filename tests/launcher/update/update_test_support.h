#pragma once

// Shared pieces of the update engine's tests: an owner that records what the downloader and
// the decryption queue hand it, a throw-away game folder, and the making of the files the
// download hosts serve (gzip files, and ".aes" files made with the openssl command).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "launcher/update/c_updatecontroller.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/update_sizes.h"
#include "support/stand_in_server.h"

namespace update_test {

// Records every call of the downloader and the decryption queue.
class CRecordingOwner : public IUpdateOwner {
public:
    CPath GetGameFolder() const override { return CPath("/"); }
    void QueueDecrypt(const CHash160& digest, std::unique_ptr<IBuffer> data) override {
        decrypts.emplace_back(digest, std::move(data));
    }
    void OnFileReady(const CHash160& digest, std::unique_ptr<CCompressedFile> file) override {
        ready.emplace_back(digest, std::move(file));
    }
    void Fail(const std::string& text, bool fromExtraction) override {
        failures.push_back(text);
        failedFromExtraction = fromExtraction;
    }
    void Log(const std::string& text) override { logs.push_back(text); }
    void ShowUpdateError(int32_t code) override { errorCodes.push_back(code); }
    void WriteCheckLogLine(const std::string& text) override { checkLog.push_back(text); }
    void PostEvent(const std::string& eid, const std::string& src) override { events.emplace_back(eid, src); }

    // The URLs of the "Downloading " lines, in order.
    std::vector<std::string> DownloadedURLs() const {
        std::vector<std::string> urls;
        const std::string prefix = "Downloading ";
        for (const std::string& line : logs) {
            if (line.rfind(prefix, 0) == 0) {
                urls.push_back(line.substr(prefix.size()));
            }
        }
        return urls;
    }

    std::vector<std::pair<CHash160, std::unique_ptr<IBuffer>>> decrypts;
    std::vector<std::pair<CHash160, std::unique_ptr<CCompressedFile>>> ready;
    std::vector<std::string> failures;
    bool failedFromExtraction = false;
    std::vector<std::string> logs;
    std::vector<int32_t> errorCodes;
    std::vector<std::string> checkLog;
    std::vector<std::pair<std::string, std::string>> events;
};

// A file as the download hosts keep it: its bytes, their CRC-32 and the content's digest.
struct SServedFile {
    std::string content;  // what the file holds once inflated
    std::string bytes;    // what the host sends
    CHash160 digest;
    uint32_t checksum = 0;
    uint32_t size = 0;
    bool encrypted = false;
    // Path below "/archives/".
    std::string RelativePath() const {
        const std::string digits = digest.ToHex();
        return digits.substr(0, 2) + "/" + digits.substr(0, 4) + "/" + digits + (encrypted ? ".aes" : "");
    }
};

inline std::string ReadFile(const std::string& path) { return test_support::ReadWholeFile(path); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The gzip form of content, as the update's files travel: deflated, or stored as it is.
inline std::string GzipOf(const std::string& content, const std::string& scratch,
                          int32_t method = CCompressedFile::kMethodDeflate) {
    CBuffer source;
    source.Write(content.data(), static_cast<uint32_t>(content.size()));
    const CCompressedFile file(method, source, CCompressedFile::kLevelBest, CCompressedFile::kModeGzip);
    file.WriteToFile(CPath(scratch, CPath::kSystem));
    return ReadFile(scratch);
}

inline std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The initialisation vector, then the AES-128-CBC ciphertext of plain made by the openssl
// command with the key (32 hex digits). Empty when the command failed.
inline std::string EncryptWithOpenSSL(const std::string& plain, const std::string& keyHex, const std::string& folder) {
    const std::string iv = "0123456789abcdef";
    const std::string in = folder + "plain.bin";
    const std::string out = folder + "cipher.bin";
    WriteFile(in, plain);
    const int rc = test_support::RunProgram(
        {"openssl", "enc", "-aes-128-cbc", "-K", keyHex, "-iv", HexOf(iv), "-in", in, "-out", out});
    if (rc != 0) {
        return std::string();
    }
    return iv + ReadFile(out);
}

inline SServedFile MakeServedFile(const std::string& content, const std::string& scratchFolder, bool encrypted = false,
                                  const std::string& keyHex = std::string(),
                                  int32_t method = CCompressedFile::kMethodDeflate) {
    SServedFile file;
    file.content = content;
    file.encrypted = encrypted;
    const std::string gzip = GzipOf(content, scratchFolder + "gzip.bin", method);
    file.bytes = encrypted ? EncryptWithOpenSSL(gzip, keyHex, scratchFolder) : gzip;
    file.digest.ComputeSHA1(content.data(), static_cast<uint32_t>(content.size()));
    CHash32 crc;
    crc.ComputeCRC32(file.bytes.data(), static_cast<uint32_t>(file.bytes.size()));
    file.checksum = crc.GetValue();
    file.size = static_cast<uint32_t>(file.bytes.size());
    return file;
}

// Content of a given length that does not repeat quickly.
inline std::string PatternContent(size_t length, uint32_t seed) {
    std::string text(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

// Content that compresses well: a short unit repeated (a single NUL for zeros).
inline std::string RepeatedContent(size_t length, const std::string& unit = std::string(1, '\0')) {
    if (unit.empty()) {
        return std::string(length, '\0');
    }
    // The unit once, then the text so far appended to itself: a few appends, not one per unit.
    std::string text = unit;
    text.reserve(2 * length + unit.size());
    while (text.size() < length) {
        text.append(text, 0, std::min(text.size(), length - text.size()));
    }
    text.resize(length);
    return text;
}

// Lines of text of a given length, a few words varying from line to line.
inline std::string TextContent(size_t length, uint32_t seed) {
    static const char* const kWords[] = {"the", "game", "folder", "holds", "a", "new", "build", "of", "every",
                                         "file", "and", "archive", "patch", "level", "sound", "update"};
    std::string text;
    text.reserve(length + 64);
    uint32_t state = seed * 2654435761u + 1;
    for (int word = 1; text.size() < length; ++word) {
        state = state * 1103515245u + 12345u;
        text += kWords[(state >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
        text += word % 11 == 0 ? '\n' : ' ';
    }
    text.resize(length);
    return text;
}

// The update tests' large files, sized from the engine's sizes (update_sizes.h), which
// the ThreadSanitizer build divides: 17 MiB at full size. Their content is a pattern that
// deflate cannot shrink, just past the stream threshold, so that the file is streamed on
// the wire too, then a run of one byte a little longer than an inflate window, so that
// its last window fills from a few bits. In every build each such file crosses the
// sizes below, as it does at full size.
inline constexpr size_t kLargePatternSize = update_size::kStreamAbove + update_size::kPartBlock / 16;
inline constexpr size_t kLargeContentSize = kLargePatternSize + update_size::kInflatePiece;
static_assert(kLargePatternSize > update_size::kStreamAbove, "streamed to its \".part\" file, on the wire too");
static_assert(kLargePatternSize >= 8 * update_size::kPartBlock && kLargePatternSize >= 8 * update_size::kReceiveBuffer,
              "several part blocks and receive buffers");
static_assert(kLargeContentSize >= 8 * update_size::kInflatePiece, "several inflate windows and reads");
static_assert(kLargeContentSize >= 8 * update_size::kCheckReadChunk, "several reads of the file check");
static_assert(kLargeContentSize >= 8 * update_size::kSumPiece, "several pieces of the read-back of a copy");
static_assert(kLargeContentSize >= update_size::kThreadedSinkFrom, "digested and written by the sink's second thread");
static_assert(kLargeContentSize > update_size::kFileWriteBackStep, "written out past the write-back step of new files");
static_assert(kLargeContentSize > update_size::kArchiveWriteBackStep, "stored in an archive past its write-back step");
static_assert(kLargePatternSize > update_size::kRoomPiece, "copied into its archive's room in more than one piece");
static_assert(kLargePatternSize > 2 * update_size::kDecryptStep, "decrypted from its file in several steps");
static_assert(kLargePatternSize > update_size::kMaxBytesInFlight, "alone more than the transfers' byte budget");

// Large content of that shape; tailExtra makes the run of one byte longer.
inline std::string LargeContent(uint32_t seed, size_t tailExtra) {
    return PatternContent(kLargePatternSize, seed) + RepeatedContent(update_size::kInflatePiece + tailExtra);
}

// The inflated text of a finished file; empty when it does not inflate.
inline std::string Inflate(const CCompressedFile& file) {
    CBuffer out;
    if (!file.Decompress(out, true)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
}

// Runs step until done() holds or the time runs out; true when done() held.
template <typename Step, typename Done>
bool RunUntil(Step step, Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A controller that records what it would tell the rest of the program.
class CTestController : public CUpdateController {
public:
    using CUpdateController::CUpdateController;

    void PostEvent(const std::string& eid, const std::string& src) override { events.emplace_back(eid, src); }
    void ShowUpdateError(int32_t code) override { errorCodes.push_back(code); }
    void WriteCheckLogLine(const std::string&) override {}

    std::vector<std::pair<std::string, std::string>> events;
    std::vector<int32_t> errorCodes;
    int32_t notified = 0;

protected:
    void NotifyUpdateFailed() override { ++notified; }
};

}  // namespace update_test
