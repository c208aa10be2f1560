/*
 * Runs a child program and gathers its standard output without blocking. After Start, the caller
 * alternates PumpOutput, which fills a bounded buffer, with DrainOutputBuffer, which empties it,
 * until the pump answers false. The exit code is stored only by HasExited, not by the pump or
 * Close.
 */
#include "system/c_process.h"

#include <algorithm>

#include "foundation/text/c_logline.h"
#include "platform/process_posix.h"
#include "system/c_system.h"

CProcess::~CProcess() {
    // Must come before Close, which detaches the child and would leave it running.
    if (child_.IsStarted() && !child_.HasEnded()) {
        child_.Kill();
    }
    Close();
}

void CProcess::Start(const StartInfo& info) {
    CChildProcess::StdStreams streams;
    streams.redirectOutput = info.redirectOutput;
    streams.redirectInput = info.redirectInput;
    streams.redirectError = info.redirectError;
    CChildProcess::Pipes pipes;
    if (!child_.PreparePipes(streams, pipes)) {
        return;
    }
    pipes_ = std::move(pipes);

    const int error = child_.Spawn(info.arguments);
    if (error != 0) {
        LOG_LINE << "Process start failed: "
                 << CSystem::FormatErrorText(static_cast<uint32_t>(error)) << kEndLine;
        return;
    }
    output_.Reserve(kOutputCapacity);
}

bool CProcess::HasExited() {
    if (!child_.IsStarted()) {
        return true;
    }
    if (!child_.HasEnded()) {
        return false;
    }
    exitCode_ = child_.GetExitCode();
    return true;
}

bool CProcess::PumpOutput() {
    const int fd = pipes_.outputRead.Get();
    bool writersGone = false;
    int64_t waiting = PeekPipe(fd, writersGone);
    if (waiting < 0) {
        return false;
    }
    if (waiting == 0) {
        if (writersGone) {
            return false;
        }
        if (!child_.HasEnded()) {
            return true;
        }
        // The child may have written its last bytes between the count and its end;
        // now that it is gone the count is final.
        waiting = PeekPipe(fd, writersGone);
        if (waiting <= 0) {
            return false;
        }
    }

    const uint32_t room = output_.GetCapacity() - output_.GetSize();
    // With capacity 4096, 4000 bytes held and 500 waiting, room is 96, so 96 bytes are read and
    // 404 stay in the pipe. The 64-bit minimum keeps a large count from being cut before the
    // comparison.
    const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(waiting, room));
    // A loop that pumps until false must also drain, or it never gets past this point.
    if (wanted == 0) {
        // Full: the rest stays in the pipe until the buffer is drained.
        return true;
    }
    const uint32_t oldSize = output_.GetSize();
    uint8_t* space = output_.AppendSpace(wanted);
    if (space == nullptr) {
        return false;
    }
    const int64_t got = ReadPipe(fd, space, wanted);
    // AppendSpace has already added all the wanted bytes to the size, so it is cut back to what
    // was really read; a failed read restores the old size.
    output_.Truncate(oldSize + static_cast<uint32_t>(got > 0 ? got : 0));
    return got >= 0;
}

uint32_t CProcess::DrainOutputBuffer(std::string& text) {
    const uint32_t size = output_.GetSize();
    const uint8_t* data = output_.GetData();
    text.reserve(text.size() + size);
    // For the bytes "a\r\n" text grows by two characters while the answer is 3.
    for (uint32_t i = 0; i < size; ++i) {
        if (data[i] != '\r') {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    output_.Clear();
    return size;
}

void CProcess::Close() {
    child_.Detach();
    pipes_ = CChildProcess::Pipes();
}
