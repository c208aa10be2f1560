// Opening and verifying a zip archive. ZIP_VERIFY_ARCHIVE names the archive to measure
// (zip_verify_bench.sh sets it to a large one made by the zip command); without it an
// archive of 20,000 small entries is written to a temporary folder first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/archives/c_zipwriter.h"
#include "foundation/files/c_path.h"
#include "foundation/files/file_system.h"
#include "foundation/streams/c_buffer.h"

namespace {

constexpr uint32_t kGeneratedEntries = 20000;

// A generated archive that is removed again when the program ends.
struct GeneratedArchive {
    std::string folder;
    std::string path;

    GeneratedArchive() {
        char pattern[] = "/tmp/vm-zipbench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        folder = pattern;
        path = folder + "/generated.zip";
        CZipWriter writer(CPath(path, CPath::kSystem), 0, false);
        CBuffer content;
        uint32_t state = 12345;
        for (uint32_t i = 0; i < kGeneratedEntries; ++i) {
            content.Clear();
            // Text-like lines with a share of noise: compresses about as game data does.
            for (uint32_t line = 0; line < 40 + i % 80; ++line) {
                state = state * 1664525u + 1013904223u;
                char text[64];
                const int length = std::snprintf(text, sizeof(text), "entry %u line %u value %08x\n", i, line, state);
                content.Write(text, static_cast<uint32_t>(length));
            }
            const CCompressedFile file(CCompressedFile::kMethodDeflate, content, CCompressedFile::kLevelDefault,
                                       CCompressedFile::kModeBare);
            char name[64];
            std::snprintf(name, sizeof(name), "data/%03u/file%05u.txt", i % 100, i);
            writer.AddFile(name, file);
        }
        writer.Finish();
    }

    ~GeneratedArchive() {
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

const std::string& ArchivePath() {
    static const std::string path = [] {
        const char* given = ::getenv("ZIP_VERIFY_ARCHIVE");
        if (given != nullptr && *given != '\0') {
            return std::string(given);
        }
        static GeneratedArchive generated;
        return generated.path;
    }();
    return path;
}

void BM_OpenArchive(benchmark::State& state) {
    const CPath path(ArchivePath(), CPath::kSystem);
    size_t entries = 0;
    for (auto _ : state) {
        const CZipReader reader(path, true);
        entries = reader.GetEntries().size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_VerifyArchive(benchmark::State& state) {
    const CPath path(ArchivePath(), CPath::kSystem);
    for (auto _ : state) {
        if (!CZipReader::VerifyArchive(path)) {
            state.SkipWithError("the archive does not verify");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(GetFileSizeOnDisk(ArchivePath())));
}

BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyArchive)->Unit(benchmark::kMillisecond);
// One pass exactly, for the script that times the whole program against unzip.
BENCHMARK(BM_VerifyArchive)->Name("BM_VerifyArchiveOnce")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
