#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/streams/c_buffer.h"
#include "platform/c_childprocess.h"

// A child program started from an argument list: optional pipes to its standard
// streams, its standard output collected without ever blocking, its exit code, and
// its end when the object goes while it still runs.
class CProcess {
public:
    struct StartInfo {
        // Argument 0 names the program (a path, or a name looked up on PATH); each
        // argument reaches the child exactly as given, never through a shell.
        std::vector<std::string> arguments;
        bool redirectOutput = false;
        bool redirectInput = false;
        bool redirectError = false;
    };

    // The buffer that collects standard output is raised to this capacity at a start.
    static constexpr uint32_t kOutputCapacity = 4096;

    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    // Ends a child that still runs, then closes as Close does.
    ~CProcess();

    // Creates the pipes asked for and the child. A pipe that cannot be made abandons
    // the start silently; a child that cannot be started is logged.
    void Start(const StartInfo& info);

    // True when the child has ended (or none runs); stores its exit code.
    bool HasExited();

    // Moves waiting standard output into the output buffer without blocking and never
    // beyond its capacity. False once nothing more can come: no pipe, or the pipe is
    // empty and the child has ended or closed its output.
    bool PumpOutput();

    // Appends the collected output to text without '\r' bytes, empties the buffer and
    // answers the number of bytes taken from it ('\r' included).
    uint32_t DrainOutputBuffer(std::string& text);

    // Stops watching the child and closes the pipes; the child goes on running.
    void Close();

    // The exit code HasExited stored: the child's own, or 128 + the signal that ended
    // it; -1 before any was stored.
    int32_t GetExitCode() const { return exitCode_; }
    bool HasOutputWaiting() const { return output_.GetSize() > 0; }
    const CBuffer& GetOutput() const { return output_; }
    // The child's process id; -1 when no child is held.
    int32_t GetProcessId() const { return static_cast<int32_t>(child_.GetPid()); }

private:
    CChildProcess::Pipes pipes_;
    CChildProcess child_;
    CBuffer output_;
    int32_t exitCode_ = -1;
};
