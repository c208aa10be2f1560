#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/c_stringstream.h"

// Where finished log lines go. The console installs its own; until then (and after
// SetLogOutput(nullptr)) lines go to stderr with the header on. A null member falls back
// to that default for that member alone.
struct LogOutput {
    void (*write)(const std::string& text) = nullptr;
    bool (*addHeader)() = nullptr;
};

// Installs the process-wide log output; the object must outlive its installation.
void SetLogOutput(const LogOutput* output);

// Milliseconds of the monotonic clock; the tick that log stamps carry.
uint64_t GetTickCountMs();

// Replaces out with the log time stamp "YYYYMMDDhhmmss:tick"; cached per tick.
void GetLogTimestamp(std::string& out);

// One log message: collects text and, when destroyed, writes it out as one line group.
class CLogLine {
public:
    CLogLine(const char* sourceFile, int32_t line);
    ~CLogLine();
    CLogLine(const CLogLine&) = delete;
    CLogLine& operator=(const CLogLine&) = delete;

    ITextStream& GetStream() { return text_; }

    // Replaces out with "[0x<thread>:<stamp>:<file>(<line>)]:", cut at 1023 characters.
    void WriteHeader(std::string& out) const;

private:
    std::string sourceFile_;
    int32_t line_;
    CStringStream text_;
};

// A log site is one statement: LOG_LINE << "message " << value << kEndLine;
#define LOG_LINE CLogLine(__FILE__, __LINE__).GetStream()
