#include "launcher/update/file_check_support.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/archives/little_endian.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/file_system.h"
#include "foundation/files/c_path.h"
#include "foundation/hashes/c_encryptedbuffer.h"
#include "foundation/hashes/c_hash160.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/streams/c_bufferview.h"
#include "launcher/update/c_partprogress.h"
#include "launcher/update/update_sizes.h"
#include "platform/file_ops_posix.h"

namespace {

// The CRC-32 and the size that end a gzip member.
constexpr uint64_t kGzipTrailerBytes = 8;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Reads a gzip member's header a byte at a time, however its bytes are split, and takes
// exactly the headers a deflated member may have: the magic bytes, method 8, no reserved
// flag, and the optional extra field, name, comment and header CRC (which must match).
// A stored member (method 0, which only this program's own writer uses) is read as a file
// in memory reads it: its header is the ten fixed bytes, whatever its flags say.
class CGzipHeaderReader {
public:
    enum class EState { kMore, kDone, kBad };

    // Whether the member is stored: its data is the content itself.
    bool IsStored() const { return stored_; }

    // Takes header bytes from the front of data; consumed tells how many.
    EState Take(const uint8_t* data, uint32_t length, uint32_t& consumed) {
        consumed = 0;
        while (state_ == EState::kMore && consumed < length) {
            Step(data[consumed++]);
        }
        return state_;
    }

private:
    enum class EPart { kFixed, kExtraLength, kExtra, kName, kComment, kHeaderCrc };
    static constexpr uint8_t kHeaderCRC = 2, kExtra = 4, kName = 8, kComment = 16;

    void Step(uint8_t byte) {
        if (part_ != EPart::kHeaderCrc) {
            crc_ = crc32_gzip_refl(crc_, &byte, 1);
        }
        switch (part_) {
            case EPart::kFixed:
                fixed_[count_++] = byte;
                if (count_ == 10) {
                    if (fixed_[0] == 0x1f && fixed_[1] == 0x8b && fixed_[2] == 0) {
                        stored_ = true;
                        state_ = EState::kDone;
                        return;
                    }
                    if (fixed_[0] != 0x1f || fixed_[1] != 0x8b || fixed_[2] != 8 || (fixed_[3] & 0xE0) != 0) {
                        state_ = EState::kBad;
                        return;
                    }
                    flags_ = fixed_[3];
                    Next(EPart::kExtraLength);
                }
                return;
            case EPart::kExtraLength:
                left_ |= uint32_t{byte} << (8 * count_++);
                if (count_ == 2) {
                    if (left_ == 0) {
                        Next(EPart::kName);
                    } else {
                        part_ = EPart::kExtra;
                    }
                }
                return;
            case EPart::kExtra:
                if (--left_ == 0) {
                    Next(EPart::kName);
                }
                return;
            case EPart::kName:
                if (byte == 0) {
                    Next(EPart::kComment);
                }
                return;
            case EPart::kComment:
                if (byte == 0) {
                    Next(EPart::kHeaderCrc);
                }
                return;
            case EPart::kHeaderCrc:
                left_ |= uint32_t{byte} << (8 * count_++);
                if (count_ == 2) {
                    state_ = left_ == (headerCrc_ & 0xFFFF) ? EState::kDone : EState::kBad;
                }
                return;
        }
    }
    // Moves on to the next part the flags ask for (or to the end of the header).
    void Next(EPart after) {
        count_ = 0;
        left_ = 0;
        const EPart order[] = {EPart::kExtraLength, EPart::kName, EPart::kComment, EPart::kHeaderCrc};
        const uint8_t wanted[] = {kExtra, kName, kComment, kHeaderCRC};
        bool reached = false;
        for (size_t i = 0; i < std::size(order); ++i) {
            reached = reached || order[i] == after;
            if (reached && (flags_ & wanted[i]) != 0) {
                part_ = order[i];
                if (part_ == EPart::kHeaderCrc) {
                    headerCrc_ = crc_;
                }
                return;
            }
        }
        state_ = EState::kDone;
    }

    EState state_ = EState::kMore;
    bool stored_ = false;
    EPart part_ = EPart::kFixed;
    uint8_t fixed_[10] = {};
    uint8_t flags_ = 0;
    uint32_t count_ = 0;
    uint32_t left_ = 0;
    uint32_t crc_ = 0;
    uint32_t headerCrc_ = 0;
};

// ISA-L's streaming inflater (several times zlib's speed), fed piece by piece. A raw
// stream ends where its last block ends. A gzip member has its header read by
// CGzipHeaderReader (ISA-L's own reader differs from the format's rules in places); the
// inflater then gets a plain header of its own in its place, and reads and checks the
// trailer (the CRC-32 and the size of the content) itself. A stored member's data is
// copied out as it is: it runs to the last eight bytes of the source, its trailer, which
// are known only once the source has ended (EndInput); the trailer must then state the
// size and the CRC-32 of what was copied.
class CStreamInflater {
public:
    enum class EForm { kRaw, kGzip };
    enum class EStep { kMore, kEnd, kBad };
    // Whose rules the deflated data is read by. ISA-L's inflater is the faster, and takes
    // some streams that zlib refuses (a Huffman code that leaves codes unused, among them):
    // their content is right, but a zlib reader cannot read them. Data that stays or is
    // copied as it lies, for the game to inflate later, is read by zlib itself.
    enum class ERules { kFast, kZlib };

    explicit CStreamInflater(EForm form, ERules rules = ERules::kFast) : form_(form), rules_(rules) {
        if (rules == ERules::kZlib) {
            zlib_ = std::make_unique<z_stream>();
            zlibReady_ = inflateInit2(zlib_.get(), -MAX_WBITS) == Z_OK;
            return;
        }
        state_ = std::make_unique<inflate_state>();
        isal_inflate_init(state_.get());
        state_->crc_flag = form == EForm::kGzip ? ISAL_GZIP : ISAL_DEFLATE;
    }
    ~CStreamInflater() {
        if (zlibReady_) {
            inflateEnd(zlib_.get());
        }
    }
    CStreamInflater(const CStreamInflater&) = delete;
    CStreamInflater& operator=(const CStreamInflater&) = delete;

    // The next piece of the source; what the last one held must have been taken.
    void SetInput(const uint8_t* data, uint32_t length) {
        next_ = data;
        left_ = length;
        given_ += length;
    }
    uint32_t InputLeft() const { return left_; }
    // No input comes after what was given.
    void EndInput() { inputEnded_ = true; }
    // The source bytes taken up to the end of the stream (a gzip member's trailer
    // included); bytes after it are not taken.
    uint64_t Consumed() const { return given_ - left_; }
    // A gzip member's CRC-32, once its end is reached.
    uint32_t GetCrc() const {
        if (header_.IsStored()) {
            return storedCrc_;
        }
        return rules_ == ERules::kZlib ? zlibCrc_ : state_->crc;
    }
    // The CRC-32 of a gzip member's data as it lies in the source, between its header and
    // its trailer, once its end is reached; false when the inflater gave bytes back that it
    // had taken, so that it is not known. A stored member's data is its content.
    bool GetDataCrc(uint32_t& crc) const {
        crc = header_.IsStored() ? storedCrc_ : dataCrc_;
        return header_.IsStored() || (dataCrcKnown_ && heldLength_ == kGzipTrailerBytes);
    }
    // The length of a gzip member's header, once it has been read.
    uint64_t GetHeaderLength() const { return headerLength_; }
    // Whether the gzip member's data is stored rather than deflated, once its header has been read.
    bool IsStored() const { return header_.IsStored(); }

    // Inflates into out (room bytes at most); got tells how many bytes came. kMore:
    // the stream goes on (more input or more room wanted), kEnd: it has ended whole.
    EStep Inflate(uint8_t* out, uint32_t room, uint32_t& got) {
        got = 0;
        if (form_ == EForm::kGzip && !headerRead_) {
            uint32_t taken = 0;
            const CGzipHeaderReader::EState header = header_.Take(next_, left_, taken);
            next_ += taken;
            left_ -= taken;
            if (header == CGzipHeaderReader::EState::kBad) {
                return EStep::kBad;
            }
            if (header == CGzipHeaderReader::EState::kMore) {
                return EStep::kMore;
            }
            headerRead_ = true;
            headerLength_ = Consumed();
            if (header_.IsStored()) {
                return CopyStored(out, room, got);
            }
            if (rules_ == ERules::kZlib) {
                return InflateByZlib(out, room, got);
            }
            // The member's own header has been checked: the inflater reads a plain one.
            static const uint8_t kPlainHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
            state_->next_in = const_cast<uint8_t*>(kPlainHeader);
            state_->avail_in = sizeof(kPlainHeader);
            state_->next_out = out;
            state_->avail_out = 0;
            if (isal_inflate(state_.get()) != ISAL_DECOMP_OK || state_->avail_in != 0) {
                return EStep::kBad;
            }
        }
        if (header_.IsStored()) {
            return CopyStored(out, room, got);
        }
        if (rules_ == ERules::kZlib) {
            return InflateByZlib(out, room, got);
        }
        state_->next_in = const_cast<uint8_t*>(next_);
        state_->avail_in = left_;
        state_->next_out = out;
        state_->avail_out = room;
        const int result = isal_inflate(state_.get());
        got = room - state_->avail_out;
        if (form_ == EForm::kGzip) {
            TakeData(next_, state_->next_in);
        }
        next_ = state_->next_in;
        left_ = state_->avail_in;
        if (result != ISAL_DECOMP_OK) {
            return EStep::kBad;
        }
        return state_->block_state == ISAL_BLOCK_FINISH ? EStep::kEnd : EStep::kMore;
    }

private:
    // zlib stops at the deflate stream's last byte; a gzip member's trailer is then read
    // here and checked against what was inflated.
    EStep InflateByZlib(uint8_t* out, uint32_t room, uint32_t& got) {
        got = 0;
        if (!zlibReady_) {
            return EStep::kBad;
        }
        if (!zlibEnded_) {
            z_stream& stream = *zlib_;
            stream.next_in = const_cast<Bytef*>(next_);
            stream.avail_in = left_;
            stream.next_out = out;
            stream.avail_out = room;
            const int result = inflate(&stream, Z_NO_FLUSH);
            got = room - stream.avail_out;
            if (form_ == EForm::kGzip) {
                TakeData(next_, stream.next_in);
            }
            next_ = stream.next_in;
            left_ = stream.avail_in;
            zlibCrc_ = crc32_gzip_refl(zlibCrc_, out, got);
            zlibSize_ += got;
            if (result == Z_STREAM_END) {
                zlibEnded_ = true;
            } else if (result == Z_OK || result == Z_BUF_ERROR) {
                // More input or more room: the caller tells a stream cut short by the lack of progress.
                return EStep::kMore;
            } else {
                return EStep::kBad;
            }
        }
        if (form_ == EForm::kRaw) {
            return EStep::kEnd;
        }
        const auto take = static_cast<uint32_t>(std::min<uint64_t>(kGzipTrailerBytes - trailerHave_, left_));
        TakeData(next_, next_ + take);
        std::memcpy(trailer_ + trailerHave_, next_, take);
        trailerHave_ += take;
        next_ += take;
        left_ -= take;
        if (trailerHave_ < kGzipTrailerBytes) {
            return EStep::kMore;
        }
        return TrailerStates(trailer_, zlibCrc_, static_cast<uint32_t>(zlibSize_)) ? EStep::kEnd : EStep::kBad;
    }

    // Adds the source bytes the inflater took, from to end, to the data's CRC-32. The last
    // eight taken are held back, as they may be the trailer: they count once more follow.
    void TakeData(const uint8_t* from, const uint8_t* end) {
        if (end < from) {
            dataCrcKnown_ = false;
            return;
        }
        const auto length = static_cast<uint64_t>(end - from);
        if (length >= kGzipTrailerBytes) {
            dataCrc_ = crc32_gzip_refl(dataCrc_, held_, heldLength_);
            dataCrc_ = crc32_gzip_refl(dataCrc_, from, length - kGzipTrailerBytes);
            std::memcpy(held_, end - kGzipTrailerBytes, kGzipTrailerBytes);
            heldLength_ = kGzipTrailerBytes;
            return;
        }
        uint8_t joined[2 * kGzipTrailerBytes];
        std::memcpy(joined, held_, heldLength_);
        std::memcpy(joined + heldLength_, from, length);
        const auto total = static_cast<uint32_t>(heldLength_ + length);
        const uint32_t counted = total > kGzipTrailerBytes ? total - static_cast<uint32_t>(kGzipTrailerBytes) : 0;
        dataCrc_ = crc32_gzip_refl(dataCrc_, joined, counted);
        heldLength_ = total - counted;
        std::memcpy(held_, joined + counted, heldLength_);
    }

    // A stored member's data: every byte but the last eight of the source, held back as
    // the trailer might be among them.
    EStep CopyStored(uint8_t* out, uint32_t room, uint32_t& got) {
        got = 0;
        const uint64_t held = uint64_t{tailLength_} + left_;
        if (held > kGzipTrailerBytes) {
            const auto copy = static_cast<uint32_t>(std::min<uint64_t>(room, held - kGzipTrailerBytes));
            const uint32_t fromTail = std::min(copy, tailLength_);
            if (fromTail > 0) {
                std::memcpy(out, tail_, fromTail);
                std::memmove(tail_, tail_ + fromTail, tailLength_ - fromTail);
                tailLength_ -= fromTail;
            }
            if (copy > fromTail) {
                std::memcpy(out + fromTail, next_, copy - fromTail);
                next_ += copy - fromTail;
                left_ -= copy - fromTail;
            }
            got = copy;
            storedCrc_ = crc32_gzip_refl(storedCrc_, out, got);
            storedSize_ += got;
        }
        if (uint64_t{tailLength_} + left_ <= kGzipTrailerBytes) {
            // What is left may be the trailer: kept apart, as the input's room is reused.
            if (left_ > 0) {
                std::memcpy(tail_ + tailLength_, next_, left_);
                tailLength_ += left_;
                next_ += left_;
                left_ = 0;
            }
        }
        if (!inputEnded_ || left_ != 0) {
            return EStep::kMore;
        }
        if (tailLength_ != kGzipTrailerBytes) {
            return EStep::kBad;
        }
        return TrailerStates(tail_, storedCrc_, storedSize_) ? EStep::kEnd : EStep::kBad;
    }

    // Whether a gzip member's trailer states the content's CRC-32 and size.
    static bool TrailerStates(const uint8_t (&trailer)[kGzipTrailerBytes], uint32_t crc, uint64_t size) {
        return GetLE32(trailer) == crc && GetLE32(trailer + 4) == size;
    }

    EForm form_;
    ERules rules_;
    std::unique_ptr<inflate_state> state_;
    // zlib's stream, when its rules are asked for, the content's CRC-32 and size, and the
    // gzip trailer as far as it has come.
    std::unique_ptr<z_stream> zlib_;
    bool zlibReady_ = false;
    bool zlibEnded_ = false;
    uint32_t zlibCrc_ = 0;
    uint64_t zlibSize_ = 0;
    uint8_t trailer_[kGzipTrailerBytes] = {};
    uint32_t trailerHave_ = 0;
    CGzipHeaderReader header_;
    bool headerRead_ = false;
    uint64_t headerLength_ = 0;
    const uint8_t* next_ = nullptr;
    uint32_t left_ = 0;
    uint64_t given_ = 0;
    bool inputEnded_ = false;
    // A stored member's last bytes seen, and what was copied of its data.
    uint8_t tail_[kGzipTrailerBytes] = {};
    uint32_t tailLength_ = 0;
    uint32_t storedCrc_ = 0;
    uint64_t storedSize_ = 0;
    // A deflated member's data taken so far, but for the last bytes held back.
    uint32_t dataCrc_ = 0;
    bool dataCrcKnown_ = true;
    uint8_t held_[kGzipTrailerBytes] = {};
    uint32_t heldLength_ = 0;
};

// Feeds the inflated content of a raw deflate stream to the digest, one window at a time,
// read by zlib's rules: the stream is judged as the game will read it.
bool DigestInflated(const uint8_t* source, uint32_t sourceSize, uint32_t expectedSize, CBuffer& scratch,
                    EVP_MD_CTX* digest) {
    // One byte beyond the stated size lets a stream that runs long show itself.
    const uint32_t window =
        static_cast<uint32_t>(std::min<uint64_t>(update_size::kDigestWindow, uint64_t{expectedSize} + 1));
    scratch.Clear();
    if (scratch.GetCapacity() < window && !scratch.Reserve(window)) {
        return false;
    }
    uint8_t* room = scratch.GetWritableData();
    if (room == nullptr) {
        return false;
    }
    CStreamInflater inflater(CStreamInflater::EForm::kRaw, CStreamInflater::ERules::kZlib);
    inflater.SetInput(source, sourceSize);
    uint64_t produced = 0;
    for (;;) {
        uint32_t got = 0;
        const uint64_t before = inflater.Consumed();
        const CStreamInflater::EStep step = inflater.Inflate(room, window, got);
        if (step == CStreamInflater::EStep::kBad) {
            return false;
        }
        produced += got;
        if (produced > expectedSize) {
            return false;
        }
        if (got > 0 && EVP_DigestUpdate(digest, room, got) != 1) {
            return false;
        }
        if (step == CStreamInflater::EStep::kEnd) {
            return produced == expectedSize;
        }
        // No progress with the whole stream given means a truncated one.
        if (got == 0 && inflater.Consumed() == before) {
            return false;
        }
    }
}

}  // namespace

bool ComputeContentSHA1(const CCompressedFile& file, CBuffer& scratch, CHash160& out) {
    out = CHash160();
    if (!file.IsValid()) {
        return false;
    }
    const CBufferView bytes = file.GetCompressedData();
    if (bytes.GetSize() != file.GetCompressedSize()) {
        return false;
    }
    if (file.GetMethod() == CCompressedFile::kMethodStored) {
        // The stored bytes are the content itself.
        return file.GetCompressedSize() == file.GetUncompressedSize() &&
               out.ComputeSHA1(bytes.GetData(), bytes.GetSize());
    }
    if (file.GetMethod() != CCompressedFile::kMethodDeflate) {
        return false;
    }
    DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
        return false;
    }
    if (!DigestInflated(bytes.GetData(), bytes.GetSize(), file.GetUncompressedSize(), scratch, digest.get())) {
        return false;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), out.GetWritableData(), &length) != 1 || length != CHash160::kSize) {
        out = CHash160();
        return false;
    }
    return true;
}

std::string PrintablePathText(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

namespace {

// New files that take the same bytes; emptied when opened. Their content starts on its
// way to the disk while they are written and when they close, so that the flush before
// the files are swapped in finds little left to do.
class CTargetFiles {
public:
    bool Open(const std::vector<std::string>& targets) {
        for (const std::string& target : targets) {
            auto output = std::make_unique<CBinaryFile>(CPath(target, CPath::kSystem), IFile::WRITE | IFile::TRUNCATE);
            if (!output->IsOpen()) {
                return false;
            }
            outputs_.push_back(std::move(output));
        }
        paths_ = targets;
        return true;
    }
    // Every Write from now on raises written by its length.
    void CountInto(std::atomic<uint64_t>* written) { written_ = written; }
    bool Write(const uint8_t* data, uint32_t length) {
        if (written_ != nullptr) {
            written_->fetch_add(length, std::memory_order_relaxed);
        }
        for (const auto& output : outputs_) {
            if (output->Write(data, length) != length) {
                return false;
            }
        }
        unflushed_ += length;
        if (unflushed_ >= update_size::kFileWriteBackStep) {
            StartWriteBackAll();
        }
        return true;
    }
    void Close() {
        StartWriteBackAll();
        for (const auto& output : outputs_) {
            output->Close();
        }
    }

private:
    void StartWriteBackAll() {
        for (size_t i = 0; i < outputs_.size(); ++i) {
            outputs_[i]->Flush();
            StartWriteBack(paths_[i]);
        }
        unflushed_ = 0;
    }

    std::vector<std::unique_ptr<CBinaryFile>> outputs_;
    std::vector<std::string> paths_;
    uint64_t unflushed_ = 0;
    std::atomic<uint64_t>* written_ = nullptr;
};

// Where inflated windows go: the digest and the targets. For a large file the two run on
// a thread of their own while the caller inflates the next window (inflating is the
// slower half, and a single stream cannot be split); a small one is handled inline.
class CWindowSink {
public:
    CWindowSink(EVP_MD_CTX* digest, CTargetFiles& targets, uint32_t window, bool threaded)
        : digest_(digest), targets_(targets) {
        slots_.resize(threaded ? kSlots : 1);
        for (SSlot& slot : slots_) {
            // Not filled in advance: a small file touches only the pages it uses.
            slot.bytes = std::make_unique_for_overwrite<uint8_t[]>(window);
        }
        if (threaded) {
            consumer_ = std::thread([this] { Consume(); });
        }
    }
    ~CWindowSink() { Stop(); }
    CWindowSink(const CWindowSink&) = delete;
    CWindowSink& operator=(const CWindowSink&) = delete;

    // Room for the next window (the size given at construction); null after a failure of the digest
    // or a write, which Finish reports.
    uint8_t* NextWindow() {
        if (!consumer_.joinable()) {
            return result_ == EStoredInflate::kDone ? slots_[0].bytes.get() : nullptr;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !slots_[produced_ % kSlots].full || result_ != EStoredInflate::kDone; });
        return result_ == EStoredInflate::kDone ? slots_[produced_ % kSlots].bytes.get() : nullptr;
    }
    // The window given by NextWindow holds length bytes.
    void Commit(uint32_t length) {
        if (!consumer_.joinable()) {
            result_ = Take(slots_[0].bytes.get(), length);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            SSlot& slot = slots_[produced_ % kSlots];
            slot.length = length;
            slot.full = true;
            ++produced_;
        }
        changed_.notify_all();
    }
    // Waits until every committed window is taken; kDone, or what failed.
    EStoredInflate Finish() {
        Stop();
        return result_;
    }

private:
    static constexpr size_t kSlots = 4;
    struct SSlot {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t length = 0;
        bool full = false;
    };

    EStoredInflate Take(const uint8_t* bytes, uint32_t length) {
        if (EVP_DigestUpdate(digest_, bytes, length) != 1) {
            return EStoredInflate::kReadFailed;
        }
        return targets_.Write(bytes, length) ? EStoredInflate::kDone : EStoredInflate::kWriteFailed;
    }
    void Consume() {
        size_t taken = 0;
        for (;;) {
            SSlot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return slots_[taken % kSlots].full || stopping_; });
                if (!slots_[taken % kSlots].full) {
                    return;
                }
                slot = &slots_[taken % kSlots];
            }
            const EStoredInflate result = Take(slot->bytes.get(), slot->length);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot->full = false;
                if (result != EStoredInflate::kDone) {
                    result_ = result;
                    stopping_ = true;
                }
            }
            changed_.notify_all();
            if (result != EStoredInflate::kDone) {
                return;
            }
            ++taken;
        }
    }
    void Stop() {
        if (!consumer_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        consumer_.join();
    }

    EVP_MD_CTX* digest_;
    CTargetFiles& targets_;
    std::vector<SSlot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ while the consumer runs.
    size_t produced_ = 0;
    bool stopping_ = false;
    EStoredInflate result_ = EStoredInflate::kDone;
    std::thread consumer_;
};

// Inflates one window at a time into the targets and the digest. readMore gives the
// inflater its next piece of input when it has taken all of it, and returns false at the
// end of the source. The end of the source is not the end of the content: compressed bytes
// the inflater has taken may still hold much more content than one window (a long run of
// a repeated byte takes a few bits), so inflating goes on until the inflater reports the
// end of the stream (with its gzip trailer checked, where there is one) or that it can do
// nothing more with what it was given. A raw deflate stream has no trailer of its own:
// expectedCrc, when given, is the CRC-32 its content must have.
bool Stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

template <typename ReadMore>
EStoredInflate InflateWindows(CStreamInflater& inflater, ReadMore readMore, CTargetFiles& targets,
                              uint64_t expectedSize, uint32_t window, CHash160& content,
                              const std::atomic<bool>* stop, std::optional<uint32_t> expectedCrc = std::nullopt) {
    DigestContext digest(EVP_MD_CTX_new());
    if (window == 0 || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
        return EStoredInflate::kReadFailed;
    }
    // A small file needs no more room than its size, and one byte beyond lets a stream that
    // runs long show itself.
    window = static_cast<uint32_t>(std::min<uint64_t>(window, expectedSize + 1));
    uint64_t produced = 0;
    uint32_t crc = 0;
    bool ended = false;
    bool sourceEnded = false;
    {
        CWindowSink sink(digest.get(), targets, window, expectedSize >= update_size::kThreadedSinkFrom);
        while (!ended) {
            if (Stopped(stop)) {
                return EStoredInflate::kAbandoned;
            }
            if (inflater.InputLeft() == 0 && !sourceEnded) {
                sourceEnded = !readMore();
                if (sourceEnded) {
                    inflater.EndInput();
                }
            }
            uint8_t* out = sink.NextWindow();
            if (out == nullptr) {
                break;
            }
            const uint64_t before = inflater.Consumed();
            uint32_t got = 0;
            const CStreamInflater::EStep step = inflater.Inflate(out, window, got);
            if (step == CStreamInflater::EStep::kBad) {
                return EStoredInflate::kDamaged;
            }
            produced += got;
            if (produced > expectedSize) {
                return EStoredInflate::kDamaged;
            }
            if (got != 0) {
                if (expectedCrc.has_value()) {
                    crc = crc32_gzip_refl(crc, out, got);
                }
                sink.Commit(got);
            }
            ended = step == CStreamInflater::EStep::kEnd;
            // Neither content nor progress through the input: with input left, or none to
            // come, the stream is cut short or damaged.
            if (!ended && got == 0 && inflater.Consumed() == before && (sourceEnded || inflater.InputLeft() != 0)) {
                return EStoredInflate::kDamaged;
            }
        }
        const EStoredInflate taken = sink.Finish();
        if (taken != EStoredInflate::kDone) {
            return taken;
        }
    }
    if (produced != expectedSize || (expectedCrc.has_value() && crc != *expectedCrc)) {
        return EStoredInflate::kDamaged;
    }
    targets.Close();
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), content.GetWritableData(), &length) != 1 || length != CHash160::kSize) {
        content = CHash160();
        return EStoredInflate::kReadFailed;
    }
    return EStoredInflate::kDone;
}

// A stopped inflation leaves nothing of itself.
EStoredInflate DropIfAbandoned(EStoredInflate result, const std::vector<std::string>& targets, CHash160& content) {
    if (result == EStoredInflate::kAbandoned) {
        for (const std::string& target : targets) {
            RemoveFile(target);
        }
        content = CHash160();
    }
    return result;
}

// Content that lies whole in memory (checked already): digested, then written and the
// targets closed.
EStoredInflate DigestAndWrite(const uint8_t* data, uint32_t size, CTargetFiles& targets, CHash160& content) {
    if (!content.ComputeSHA1(data, size)) {
        return EStoredInflate::kReadFailed;
    }
    if (size > 0 && !targets.Write(data, size)) {
        return EStoredInflate::kWriteFailed;
    }
    targets.Close();
    return EStoredInflate::kDone;
}

// A file in memory whose content is small enough is inflated in one go (libdeflate's
// whole-buffer inflater), its size and CRC-32 checked, and then digested and written.
// Larger ones go a window at a time: content that stays in the processor's cache between
// inflating, digesting and writing costs less than the faster inflater saves.
EStoredInflate InflateWhole(const CCompressedFile& file, CTargetFiles& targets, CHash160& content,
                            const std::atomic<bool>* stop) {
    if (Stopped(stop)) {
        return EStoredInflate::kAbandoned;
    }
    const uint32_t size = file.GetUncompressedSize();
    const CBufferView bytes = file.GetCompressedData();
    // Each thread reuses its room: no allocation (nor the page faults of a fresh one) per file.
    thread_local const auto room = std::make_unique_for_overwrite<uint8_t[]>(update_size::kWholeInflateLimit);
    uint8_t* inflated = room.get();
    // An empty content too must come from a stream that gives nothing more.
    if (size > update_size::kWholeInflateLimit ||
        !CCompressedFile::InflateRawWhole(bytes.GetData(), bytes.GetSize(), inflated, size) ||
        crc32_gzip_refl(0, inflated, size) != file.GetCRC().GetValue()) {
        return EStoredInflate::kDamaged;
    }
    return DigestAndWrite(inflated, size, targets, content);
}

// A stored file in memory is its content: its size and CRC-32 checked as when it is
// decompressed, it is digested and written as it lies.
EStoredInflate WriteStored(const CCompressedFile& file, CTargetFiles& targets, CHash160& content,
                           const std::atomic<bool>* stop) {
    if (Stopped(stop)) {
        return EStoredInflate::kAbandoned;
    }
    const uint32_t size = file.GetUncompressedSize();
    const CBufferView bytes = file.GetCompressedData();
    if (size != file.GetCompressedSize() || crc32_gzip_refl(0, bytes.GetData(), size) != file.GetCRC().GetValue()) {
        return EStoredInflate::kDamaged;
    }
    return DigestAndWrite(bytes.GetData(), size, targets, content);
}

EStoredInflate InflateStoredFileInto(const std::string& sourcePath, const std::vector<std::string>& targets,
                                     uint64_t expectedSize, CHash160& content, const std::atomic<bool>* stop,
                                     SGzipExtent* extent, SInflatePieces pieces) {
    CBinaryFile source(CPath(sourcePath, CPath::kSystem), IFile::READ);
    if (!source.IsOpen()) {
        return EStoredInflate::kReadFailed;
    }
    CTargetFiles outputs;
    if (!outputs.Open(targets)) {
        return EStoredInflate::kOpenFailed;
    }
    outputs.CountInto(pieces.written);
    if (pieces.read == 0) {
        return EStoredInflate::kReadFailed;
    }
    CStreamInflater inflater(CStreamInflater::EForm::kGzip, extent != nullptr ? CStreamInflater::ERules::kZlib
                                                                                  : CStreamInflater::ERules::kFast);
    const auto in = std::make_unique_for_overwrite<uint8_t[]>(pieces.read);
    auto readMore = [&]() {
        const uint32_t got = source.Read(in.get(), pieces.read);
        inflater.SetInput(in.get(), got);
        return got > 0;
    };
    const EStoredInflate result =
        InflateWindows(inflater, readMore, outputs, expectedSize, pieces.window, content, stop);
    if (result != EStoredInflate::kDone || extent == nullptr) {
        return result;
    }
    // The member's data runs from the end of its header (as long as it is) to the trailer,
    // and nothing may follow the trailer.
    const uint64_t length = source.GetLength();
    const uint64_t headerLength = inflater.GetHeaderLength();
    if (headerLength == 0 || inflater.Consumed() != length || headerLength + kGzipTrailerBytes > length ||
        !inflater.GetDataCrc(extent->dataCrc)) {
        content = CHash160();
        return EStoredInflate::kDamaged;
    }
    extent->dataOffset = headerLength;
    extent->dataLength = length - headerLength - kGzipTrailerBytes;
    extent->crc = inflater.GetCrc();
    extent->stored = inflater.IsStored();
    return result;
}

}  // namespace

uint64_t GzipHeaderLength(const uint8_t* data, uint64_t length) {
    constexpr uint8_t kHeaderCRC = 2, kExtra = 4, kName = 8, kComment = 16;
    if (data == nullptr || length < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0xE0) != 0) {
        return 0;
    }
    const uint8_t flags = data[3];
    uint64_t at = 10;
    if ((flags & kExtra) != 0) {
        if (at + 2 > length) {
            return 0;
        }
        at += 2 + (uint64_t{data[at]} | (uint64_t{data[at + 1]} << 8));
    }
    for (const uint8_t text : {kName, kComment}) {
        if ((flags & text) != 0) {
            while (at < length && data[at] != 0) {
                ++at;
            }
            if (at >= length) {
                return 0;
            }
            ++at;
        }
    }
    if ((flags & kHeaderCRC) != 0) {
        at += 2;
    }
    return at <= length ? at : 0;
}

EStoredInflate InflateStoredFile(const std::string& sourcePath, const std::vector<std::string>& targets,
                                 uint64_t expectedSize, CHash160& content, const std::atomic<bool>* stop,
                                 SGzipExtent* extent, SInflatePieces pieces) {
    content = CHash160();
    return DropIfAbandoned(InflateStoredFileInto(sourcePath, targets, expectedSize, content, stop, extent, pieces),
                           targets, content);
}

EStoredInflate InflateGrowingFile(const std::string& sourcePath, CPartProgress& progress,
                                  const std::vector<std::string>& targets, uint64_t expectedSize, CHash160& content,
                                  const std::atomic<bool>* stop, SInflatePieces pieces, const uint8_t* decryptKey,
                                  SGzipExtent* extent) {
    content = CHash160();
    CPartProgress::EState state = CPartProgress::EState::kGrowing;
    EStoredInflate result = EStoredInflate::kDone;
    {
        CTargetFiles outputs;
        outputs.CountInto(pieces.written);
        CStreamInflater inflater(CStreamInflater::EForm::kGzip, extent != nullptr ? CStreamInflater::ERules::kZlib
                                                                                      : CStreamInflater::ERules::kFast);
        if (!outputs.Open(targets)) {
            result = EStoredInflate::kOpenFailed;
        } else if (pieces.read == 0) {
            result = EStoredInflate::kReadFailed;
        } else {
            // The file is opened once bytes are published: before that it may not exist
            // yet, or still be a leftover that the transfer is about to replace.
            CBinaryFile source;
            const auto in = std::make_unique_for_overwrite<uint8_t[]>(pieces.read);
            uint64_t have = 0;
            uint64_t available = 0;
            // The next bytes of the file as they are published; 0 at its end (or when its
            // bytes were given up).
            auto readSource = [&]() -> uint32_t {
                for (;;) {
                    if (have < available) {
                        if (!source.IsOpen() && !source.Open(CPath(sourcePath, CPath::kSystem), IFile::READ)) {
                            return 0;
                        }
                        const auto want = static_cast<uint32_t>(std::min<uint64_t>(pieces.read, available - have));
                        const uint32_t got = source.Read(in.get(), want);
                        have += got;
                        return got;
                    }
                    if (state != CPartProgress::EState::kGrowing) {
                        return 0;
                    }
                    state = progress.Wait(have, available);
                    if (state == CPartProgress::EState::kAbandoned) {
                        return 0;
                    }
                }
            };
            // An encrypted file (the initialisation vector, then the ciphertext) is decrypted
            // as it is read; its last block, padding checked, comes once the file is complete.
            CDecryptStream cipher;
            std::unique_ptr<uint8_t[]> plain;
            uint8_t iv[CEncryptedBuffer::kIVSize];
            uint32_t ivHave = 0;
            bool cipherEnded = false;
            bool decryptFailed = false;
            if (decryptKey != nullptr) {
                plain = std::make_unique_for_overwrite<uint8_t[]>(uint64_t{pieces.read} + 2 * CEncryptedBuffer::kIVSize);
            }
            auto readMore = [&]() {
                if (decryptKey == nullptr) {
                    const uint32_t got = readSource();
                    inflater.SetInput(in.get(), got);
                    return got > 0;
                }
                while (!cipherEnded) {
                    uint32_t got = readSource();
                    uint32_t produced = 0;
                    if (got == 0) {
                        cipherEnded = true;
                        if (state != CPartProgress::EState::kComplete || ivHave < sizeof(iv) ||
                            !cipher.Finish(plain.get(), produced)) {
                            decryptFailed = state == CPartProgress::EState::kComplete;
                            return false;
                        }
                        inflater.SetInput(plain.get(), produced);
                        return produced > 0;
                    }
                    const uint8_t* data = in.get();
                    if (ivHave < sizeof(iv)) {
                        const uint32_t take = std::min<uint32_t>(got, sizeof(iv) - ivHave);
                        std::memcpy(iv + ivHave, data, take);
                        ivHave += take;
                        data += take;
                        got -= take;
                        if (ivHave == sizeof(iv) && !cipher.Begin(decryptKey, iv)) {
                            cipherEnded = decryptFailed = true;
                            return false;
                        }
                    }
                    if (got == 0) {
                        continue;
                    }
                    if (!cipher.Update(data, got, plain.get(), produced)) {
                        cipherEnded = decryptFailed = true;
                        return false;
                    }
                    if (produced > 0) {
                        inflater.SetInput(plain.get(), produced);
                        return true;
                    }
                }
                return false;
            };
            result = InflateWindows(inflater, readMore, outputs, expectedSize, pieces.window, content, stop);
            if (decryptKey != nullptr && result == EStoredInflate::kDone) {
                // The gzip member has ended; the rest of the file must still decrypt, its
                // padding included.
                while (readMore()) {
                }
                if (!cipherEnded || state == CPartProgress::EState::kAbandoned) {
                    result = EStoredInflate::kAbandoned;
                } else if (decryptFailed) {
                    result = EStoredInflate::kDecryptFailed;
                }
            } else if (decryptFailed && result != EStoredInflate::kAbandoned) {
                result = EStoredInflate::kDecryptFailed;
            }
            if (result == EStoredInflate::kDone && extent != nullptr && decryptKey == nullptr) {
                // The member's data runs from the end of the header to the trailer, and
                // nothing may follow the trailer in the complete file.
                uint64_t total = available;
                while (state == CPartProgress::EState::kGrowing) {
                    state = progress.Wait(UINT64_MAX, total);
                }
                const uint64_t header = inflater.GetHeaderLength();
                if (state == CPartProgress::EState::kAbandoned) {
                    result = EStoredInflate::kAbandoned;
                } else if (inflater.Consumed() != total || header == 0 || header + kGzipTrailerBytes > total ||
                           !inflater.GetDataCrc(extent->dataCrc)) {
                    result = EStoredInflate::kDamaged;
                } else {
                    extent->dataOffset = header;
                    extent->dataLength = total - header - kGzipTrailerBytes;
                    extent->crc = inflater.GetCrc();
                    extent->stored = inflater.IsStored();
                }
            }
            if (result != EStoredInflate::kDone) {
                content = CHash160();
            }
        }
    }
    if (result == EStoredInflate::kAbandoned) {
        return DropIfAbandoned(result, targets, content);
    }
    if (result == EStoredInflate::kDamaged || result == EStoredInflate::kReadFailed ||
        result == EStoredInflate::kDecryptFailed) {
        // Bytes that do not inflate may be a bad transfer, which its own check catches and
        // fetches again: only the file of a good transfer is damaged.
        uint64_t available = 0;
        while (state == CPartProgress::EState::kGrowing) {
            state = progress.Wait(UINT64_MAX, available);
        }
    }
    if (state == CPartProgress::EState::kAbandoned) {
        for (const std::string& target : targets) {
            RemoveFile(target);
        }
        content = CHash160();
        return EStoredInflate::kAbandoned;
    }
    return result;
}

EStoredInflate InflateToFiles(const CCompressedFile& file, const std::vector<std::string>& targets, CHash160& content,
                              const std::atomic<bool>* stop, SInflatePieces pieces) {
    content = CHash160();
    const CBufferView bytes = file.GetCompressedData();
    const bool stored = file.GetMethod() == CCompressedFile::kMethodStored;
    if (!file.IsValid() || (!stored && file.GetMethod() != CCompressedFile::kMethodDeflate) ||
        bytes.GetSize() != file.GetCompressedSize()) {
        return EStoredInflate::kDamaged;
    }
    CTargetFiles outputs;
    if (!outputs.Open(targets)) {
        return EStoredInflate::kOpenFailed;
    }
    outputs.CountInto(pieces.written);
    if (pieces.read == 0) {
        return EStoredInflate::kReadFailed;
    }
    if (stored) {
        return DropIfAbandoned(WriteStored(file, outputs, content, stop), targets, content);
    }
    if (file.GetUncompressedSize() <= update_size::kWholeInflateLimit) {
        return DropIfAbandoned(InflateWhole(file, outputs, content, stop), targets, content);
    }
    CStreamInflater inflater(CStreamInflater::EForm::kRaw);
    uint32_t given = 0;
    auto readMore = [&]() {
        if (given >= bytes.GetSize()) {
            return false;
        }
        const uint32_t piece = std::min(pieces.read, bytes.GetSize() - given);
        inflater.SetInput(bytes.GetData() + given, piece);
        given += piece;
        return true;
    };
    return DropIfAbandoned(InflateWindows(inflater, readMore, outputs, file.GetUncompressedSize(), pieces.window,
                                          content, stop, file.GetCRC().GetValue()),
                           targets, content);
}
