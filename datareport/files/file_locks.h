#pragma once

namespace datareport {

// What came of asking for a file's exclusive flock without waiting for it.
enum class EFlock {
    kTaken,
    kBusy,         // another holder has it (another process, or another open of the file)
    kUnsupported,  // a file system without locks (some network ones)
    kFailed,
};

// Takes the exclusive flock of an open file without waiting: its holder may keep it for
// as long as it likes.
EFlock TryExclusiveFlock(int fd);

}  // namespace datareport
