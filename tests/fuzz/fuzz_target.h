#pragma once

// What one fuzz target is made of. A target is a single file that defines the three
// functions below; fuzz_main.cpp turns it into a libFuzzer program, and one line in
// tests/fuzz/CMakeLists.txt builds it, writes its seeds and runs it in the test suite.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The seed corpus of a target, written into a folder at build time.
class CFuzzSeeds {
public:
    explicit CFuzzSeeds(std::string folder) : folder_(std::move(folder)) {}

    // Writes one seed file; the name must be unique within the target.
    void Add(const std::string& name, std::string_view bytes);

private:
    std::string folder_;
};

// Once, before the first input: registers processors, builds the console, and so on.
void FuzzSetUp();
// One input. Memory errors and undefined behaviour are caught by the sanitizers; a
// broken round trip or other invariant is reported with FUZZ_CHECK.
void FuzzInput(const uint8_t* data, size_t size);
// The seeds: documents, archives and texts made by the project's own writers. Seeds
// that need a standard tool (zip, gzip, openssl, python) come from make_seeds.sh.
void FuzzSeeds(CFuzzSeeds& seeds);

// Reports the broken invariant with the input's own words and aborts, so that the
// fuzzer keeps the input as a finding.
[[noreturn]] void FuzzFail(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                    \
    do {                                                                 \
        if (!(condition)) FuzzFail(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

// A folder of this process for targets that must hand their input over as a file
// (zip archives, the channel file): made on first use, removed at exit.
const std::string& FuzzScratchFolder();
// Writes the bytes to a file in the scratch folder and returns its system path.
std::string FuzzWriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
// The whole content of a file a seed writer made; aborts when it cannot be read.
std::string FuzzReadFile(const std::string& path);
