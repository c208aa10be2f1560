#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CPartProgress;
class CZipWriter;

// Room set aside in a temporary archive for a large entry whose download arrives while
// other entries of that archive are written behind it. It is reserved when the transfer
// starts, at the archive's end, for the longest data the download can hold; a thread
// copies the data into it out of the growing ".part" file as it arrives; and once the
// download has passed its check, Fill writes the entry's local header and lists it. The
// data ends where the room ends, its place known from its length alone; what it leaves
// over becomes a padding field that the local header and the directory record both
// carry, so the game finds the data from the directory. Data shorter than that follows
// the entry's name, and a room never filled (a cancel, a failed check) is left out: the
// zip writer gives back whatever bytes of a room no entry took when it finishes the
// archive, moving what was written behind them down.
class CArchiveRoom {
public:
    // A gzip file's shortest header and its trailer: an archived entry's data is what
    // lies between them.
    static constexpr uint64_t kGzipHeaderSize = 10;
    static constexpr uint64_t kGzipTrailerSize = 8;

    // Whether a download of that size can have room: its data fits an archive's 32-bit sizes.
    static bool Takes(uint64_t downloadSize);

    // Sets room aside at the end of archive for the entry name, whose download is a gzip
    // file of downloadSize bytes. False, with nothing set aside, when the download cannot
    // have room or the archive refuses it.
    bool Reserve(CZipWriter& archive, const std::string& name, uint64_t downloadSize);

    // Whether the room is still set aside in archive (not filled, not dropped with it).
    bool IsReservedIn(const CZipWriter& archive) const;
    // Whether both name the same room of the same archive.
    bool IsSameAs(const CArchiveRoom& other) const {
        return !archivePath_.empty() && archivePath_ == other.archivePath_ && slot_ == other.slot_;
    }

    // Where dataLength bytes of data go in the room; 0 when they are more than it takes.
    uint64_t GetDataOffset(uint64_t dataLength) const;

    // What a copy as the data arrives took: the range of the download, and the pieces it
    // went in (a piece each time update_size::kRoomPiece more of the download was in, and
    // the rest once it was complete), of which how many were copied before the last of
    // the data had arrived.
    struct SCopied {
        uint64_t from = 0;
        uint64_t taken = 0;
        uint32_t pieces = 0;
        uint32_t piecesBeforeEnd = 0;
    };

    // Copies the data of the download at downloadPath, a gzip file of downloadSize bytes
    // when complete, into the room as it arrives: the gzip header's length tells where the
    // data begins. copied counts the bytes as they go, and length is set to the data's
    // length once known. True, with done telling what was copied, once all the data is in
    // the room; false when the transfer ended or gave its bytes up first, stop was set, a
    // read or write failed, or the header is longer than the room takes while the data
    // arrives (the data is then copied in once the download is checked).
    bool CopyWhileArriving(const std::string& downloadPath, uint64_t downloadSize, CPartProgress& progress,
                           const std::atomic<bool>& stop, std::atomic<uint64_t>& copied,
                           std::atomic<uint64_t>& length, SCopied& done) const;

    // Lists the entry in archive once its data of compressedSize bytes lies at
    // GetDataOffset. False when the room is not set aside there or the header's write failed.
    bool Fill(CZipWriter& archive, uint16_t method, uint32_t crc, uint32_t compressedSize,
              uint32_t uncompressedSize) const;

private:
    std::string archivePath_;
    std::string name_;
    uint32_t slot_ = 0;
    uint32_t capacity_ = 0;
};
