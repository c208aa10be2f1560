/*
 * Moves each queued file through one path: AddFile settles it from bytes already on disk or puts
 * it in pending_, StartPending hands it to a transfer thread under a serial, and OnTransferDone
 * delivers it or queues it again. A CDownloadItem has one holder at a time, pending_ or running_,
 * until Deliver or a failure ends it. The transfer threads reach this class through WriteCallback
 * and through posted messages, so apart from the atomic byte count its members need no lock. Frame
 * must therefore be called regularly on the thread that built the object, and hosts must be added
 * before the first file is started.
 */
#include "launcher/update/c_updatedownloader.h"

#include <strings.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "foundation/archives/c_compressedfile.h"
#include "foundation/files/c_binaryfile.h"
#include "foundation/files/c_filemanager.h"
#include "foundation/hashes/c_hash32.h"
#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "launcher/update/host_address_fallback.h"
#include "launcher/update/i_updateowner.h"
#include "launcher/update/update_sizes.h"
#include "net/c_httprequest.h"
#include "platform/c_messagepump.h"

CCvarUInt updater_connectTimeout("updater_connectTimeout", 15);
// Works together with the next setting: libcurl ends a transfer that stays below 10 bytes per
// second for 25 seconds, and that end counts as one failed try.
CCvarUInt updater_lowSpeedLimit("updater_lowSpeedLimit", 10);
CCvarUInt updater_lowSpeedTimeout("updater_lowSpeedTimeout", 25);
// Compared after the count is raised, so 4 allows four retries and the fifth failed transfer ends
// the update.
CCvarUInt updater_maxRetries("updater_maxRetries", 4);
CCvarUInt updater_maxActiveDownloads("updater_maxActiveDownloads", 48);

namespace {

// Downloads never follow a server to another scheme (file://, ftp://, ...).
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kResolveFailureText = "Couldn't resolve host name";

bool UpdateDownloaderStartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

CUpdateDownloader::CUpdateDownloader(IUpdateOwner& owner)
    : owner_(owner),
      hostAddressService_(kHostAddressServiceBase),
      mirrorHostName_(kMirrorHostName),
      pinPort_(kHostAddressPinPort) {
    // The result is remembered so that the destructor calls curl_global_cleanup only for a start
    // that succeeded.
    globalStarted_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    pump_ = CMessagePump::ForCurrentThread();
    window_ = CMessagePump::NewWindowHandle();
    // The receiver only notes the end; running_ is left alone until Frame settles it. It captures
    // this, so the destructor has to remove it.
    pump_->AddReceiver(window_, [this](const SPumpMessage& message) {
        if (message.message == kTransferEndedMessage) {
            ended_.emplace_back(message.wParam, static_cast<CURLcode>(message.lParam));
        }
    });
    CFileManager::Get().CreateDirectory(owner_.GetGameFolder() + "/updater_resume_data");
}

CUpdateDownloader::~CUpdateDownloader() {
    // The order matters: the threads must be gone before their items are saved, and
    // StopAllTransfers puts the handles back into pool_, which has to be emptied before libcurl's
    // global state is torn down.
    StopAllTransfers();
    pending_.clear();
    pump_->RemoveReceiver(window_);
    pool_.clear();
    if (globalStarted_) {
        curl_global_cleanup();
    }
}

std::string CUpdateDownloader::BuildFileURL(const std::string& host, const CHash160& digest, bool encrypted) {
    const std::string digits = digest.ToHex();
    // No separator is put after host, so a base has to end in its own slash: "base/" and a digest
    // starting with abcd give "base/ab/abcd/abcd...".
    std::string url = host + digits.substr(0, 2) + "/" + digits.substr(0, 4) + "/" + digits;
    if (encrypted) {
        url += ".aes";
    }
    return url;
}

CPath CUpdateDownloader::GetResumeBase(const CPath& gameFolder, const CHash160& digest) {
    return gameFolder + "/updater_resume_data/" + digest.ToHex();
}

// Tries the ".part" file first, then for an encrypted file the stored ".aes", and queues a
// transfer only when neither settles it. Both shortcuts call the owner before this returns, so the
// owner must be ready to take files while it is still adding them.
void CUpdateDownloader::AddFile(const CHash160& digest, uint32_t& checksum, uint32_t size, bool encrypted) {
    const CPath base = GetResumeBase(owner_.GetGameFolder(), digest);
    auto item = std::make_unique<CDownloadItem>(this, digest, checksum, size, encrypted, base + ".part");

    CFileManager& files = CFileManager::Get();
    const bool resumed = files.FileExists(item->GetPartPath()) && item->LoadPart();
    if (!resumed && encrypted) {
        const CPath stored = base + ".aes";
        CBinaryFile file(stored, IFile::READ);
        if (file.IsOpen() && file.GetLength() > update_size::kStreamAbove) {
            // A large one is checked in slices and decrypted from where it lies.
            file.Close();
            CDownloadItem check(this, digest, checksum, size, encrypted, stored);
            if (check.LoadPart() && check.IsComplete()) {
                owner_.QueueDecryptStored(digest, stored);
                return;
            }
            files.DeleteFile(stored);
            LOG_LINE << "CUpdateDownloader - stored download " << stored.GetSystemPathString()
                     << " does not match its checksum" << kEndLine;
        } else if (file.IsOpen()) {
            auto data = std::make_unique<CBuffer>();
            file.ReadAll(*data);
            file.Close();
            // Removed before the check, whatever its outcome: from here the buffer holds the only
            // copy, and a mismatch falls through to a fresh download.
            files.DeleteFile(stored);
            CHash32 crc;
            crc.ComputeCRC32(data->GetData(), data->GetSize());
            // A stored file that is not the download it claims to be is fetched anew.
            if (crc.GetValue() == checksum && (size == 0 || data->GetSize() == size)) {
                owner_.QueueDecrypt(digest, std::move(data));
                return;
            }
            LOG_LINE << "CUpdateDownloader - stored download " << stored.GetSystemPathString()
                     << " does not match its checksum" << kEndLine;
        }
    }

    // bytesExpected_ counts only what is still to be transferred: a file of 1000 bytes with 400
    // held adds 600. The min keeps the unsigned total from wrapping when size is 0, meaning
    // unknown, and held is larger than the total.
    bytesExpected_ += size;
    if (resumed) {
        const uint32_t held = item->GetReceived();
        bytesExpected_ -= std::min<uint64_t>(bytesExpected_, held);
        if (size != 0 && held >= size) {
            // The whole file arrived in an earlier run: it needs no transfer when it is good.
            if (item->IsComplete() && Deliver(item)) {
                return;
            }
            // The held bytes turned out to be useless, so they are expected again and the transfer
            // starts from nothing. Item is still valid here because Deliver empties it only on
            // success.
            bytesExpected_ += held;
            item->DeletePart();
        }
    }
    pending_.push_back(std::move(item));
}

void CUpdateDownloader::AddHost(const std::string& base) {
    hosts_.push_back(base);
}

void CUpdateDownloader::ResetCounters() {
    bytesExpected_ = 0;
    // Relaxed order is enough, as the count is only a progress figure and no other data is
    // published through it.
    bytesReceived_.store(0, std::memory_order_relaxed);
}

// Worked through: 4 processors give 1, 8 give 2 and 16 give 4, which is cut to 2. When the count
// is unknown, hardware_concurrency returns 0 and the lower bound still yields one thread.
size_t CUpdateDownloader::TransferThreadCount() {
    // Receiving (copying, CRC-32, deciphering TLS) keeps one core busy on a fast link; a
    // second thread helps where there are cores to spare for it and for the writer.
    return std::clamp<size_t>(std::thread::hardware_concurrency() / kCoresPerTransferThread, 1, 2);
}

CurlEasyHandle CUpdateDownloader::TakeHandle() {
    if (!pool_.empty()) {
        CurlEasyHandle handle = std::move(pool_.back());
        pool_.pop_back();
        return handle;
    }
    return CurlEasyHandle(curl_easy_init());
}

void CUpdateDownloader::ReturnHandle(CurlEasyHandle handle) {
    if (handle) {
        // Clears the options of the last transfer; otherwise the next one could inherit its resume
        // offset or a pointer to an item that is gone.
        curl_easy_reset(handle.get());
        pool_.push_back(std::move(handle));
    }
}

void CUpdateDownloader::StopTransfer(STransfer& transfer, bool keepBytes) {
    if (transfer.item) {
        if (keepBytes) {
            transfer.item->SavePart();
        } else {
            transfer.item->ClosePart();
        }
    }
    // The handle is reset here, while transfer.resolve is still alive, so a pooled handle never
    // points at a freed list. The item stays in transfer for the caller to move out.
    ReturnHandle(std::move(transfer.handle));
}

// The reason is joined straight to the digits, so callers begin it with " - ".
void CUpdateDownloader::FailFile(const CDownloadItem& item, const std::string& reason, int32_t code) {
    owner_.Fail("Error downloading file " + item.GetDigest().ToHex() + reason, false);
    owner_.ShowUpdateError(code);
}

// Runs on a transfer thread. Returning less than the length offered makes libcurl end the transfer
// with a write error, which OnTransferDone then treats like any other failed try.
size_t CUpdateDownloader::WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* item = static_cast<CDownloadItem*>(user);
    CUpdateDownloader* self = item->GetOwner();
    const uint64_t length = static_cast<uint64_t>(size) * count;
    // Checked in 64 bits before the length is narrowed for Append. The piece is refused whole:
    // with a limit of 1000 and 900 received, 200 more bytes leave the count at 900.
    if (item->GetReceived() + length > item->GetLimit()) {
        item->overflowed = true;
        return 0;
    }
    const uint32_t before = item->GetReceived();
    const bool whole = item->Append(data, static_cast<uint32_t>(length));
    // Counts the difference rather than length, so that a piece Append took only in part is
    // counted for just that part.
    self->bytesReceived_.fetch_add(item->GetReceived() - before, std::memory_order_relaxed);
    return whole ? static_cast<size_t>(length) : 0;
}

// Item is moved from only at the very end, so on each false return the caller still owns it and
// can put it back in the queue.
bool CUpdateDownloader::StartTransfer(std::unique_ptr<CDownloadItem>& item) {
    // Each retry moves on to the next host: with 3 hosts, retries 0 to 4 use hosts 0, 1, 2, 0, 1.
    // The list must not be empty, which StartPending checks first.
    const std::string& host = hosts_[item->retries % hosts_.size()];
    const std::string url = BuildFileURL(host, item->GetDigest(), item->IsEncrypted());
    owner_.Log("Downloading " + url);

    STransfer transfer;
    transfer.handle = TakeHandle();
    if (!transfer.handle) {
        LOG_LINE << "CUpdateDownloader - libcurl gave no easy handle" << kEndLine;
        return false;
    }
    CURL* handle = transfer.handle.get();
    for (const auto& [name, address] : hostIPs_) {
        curl_slist* grown = curl_slist_append(transfer.resolve.get(), MakeResolveEntry(name, pinPort_, address).c_str());
        // curl_slist_append returns the head of the same list, so the old pointer is released
        // before reset; otherwise reset would free the nodes just extended. On null the list built
        // so far is kept.
        if (grown != nullptr) {
            (void)transfer.resolve.release();
            transfer.resolve.reset(grown);
        }
    }
    if (transfer.resolve) {
        curl_easy_setopt(handle, CURLOPT_RESOLVE, transfer.resolve.get());
    }
    if (item->GetReceived() > 0) {
        curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(item->GetReceived()));
    }
    item->overflowed = false;

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CUpdateDownloader::WriteCallback);
    // The raw pointer stays good when the unique_ptr is later moved into running_, since the item
    // itself does not move.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, item.get());
    // Turns an HTTP status of 400 or more into a failed transfer, so that the body of an error
    // page is not appended as file content.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(update_size::kReceiveBuffer));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(updater_lowSpeedLimit.value));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(updater_lowSpeedTimeout.value));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(updater_connectTimeout.value));
    curl_easy_setopt(handle, CURLOPT_PRIVATE, item.get());
    if (UpdateDownloaderStartsWithNoCase(url, "https://")) {
        // The host must chain to the system's store or to the game's "ca-bundle.crt" and
        // its certificate must name it, whatever the letter case of the scheme.
        CHTTPRequest::SetSecureOptions(handle);
    }
    // Looked-up names are not kept, so a retry asks for the address again.
    curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 0L);

    // Has to happen before the transfer is handed to a thread, because bytes can arrive from that
    // moment. A retried item that already has a reader keeps it.
    if (item->IsStreamed() && !item->HasPartProgress()) {
        // The owner may write the file out while it arrives (an encrypted one decrypted on
        // the way).
        item->SetPartProgress(owner_.FollowPart(item->GetDigest(), item->GetPartPath(), item->IsEncrypted()));
    }
    if (threads_.empty()) {
        // The threads only post; every decision about an ended transfer is taken on the
        // pump's thread, in Frame.
        for (size_t i = 0; i < TransferThreadCount(); ++i) {
            // The callback holds its own share of the pump and a copy of the window, and never
            // touches the downloader itself.
            threads_.push_back(
                std::make_unique<CTransferThread>([pump = pump_, window = window_](uint64_t serial, CURLcode result) {
                    SPumpMessage message;
                    message.window = window;
                    message.message = kTransferEndedMessage;
                    message.wParam = serial;
                    message.lParam = static_cast<uint64_t>(result);
                    pump->Post(message);
                }));
        }
    }
    // Serials go on rising across stops and are not reused, so a late end cannot be mistaken for a
    // newer transfer. They also spread the load: with two threads, odd and even serials go to
    // different ones.
    const uint64_t serial = ++nextSerial_;
    if (!threads_[serial % threads_.size()]->Add(handle, serial)) {
        LOG_LINE << "CUpdateDownloader - the transfer of " << url << " did not start" << kEndLine;
        ReturnHandle(std::move(transfer.handle));
        return false;
    }
    // The transfer may already have ended by now, but its message is only read by a later Frame on
    // this same thread, when running_ holds the serial.
    transfer.item = std::move(item);
    running_.emplace(serial, std::move(transfer));
    return true;
}

void CUpdateDownloader::Frame() {
    // The ends posted since the pump's last pass; those it already took wait in ended_.
    pump_->DispatchMessagesFor(window_);
    // Settling goes first because it frees places and handles for the files started next; after a
    // failure nothing new is started.
    if (SettleFinished()) {
        StartPending();
    }
}

bool CUpdateDownloader::SettleFinished() {
    while (!ended_.empty()) {
        const auto [serial, result] = ended_.front();
        ended_.pop_front();
        auto found = running_.find(serial);
        // An end posted before a stop belongs to a transfer that is gone.
        if (found == running_.end()) {
            continue;
        }
        // Taken out of running_ before the owner is called, so the counts the owner can read no
        // longer include this transfer.
        STransfer transfer = std::move(found->second);
        running_.erase(found);
        // The bytes of a finished transfer are settled below: good ones go on from memory.
        StopTransfer(transfer, false);
        if (!OnTransferDone(std::move(transfer.item), result)) {
            return false;
        }
    }
    return true;
}

bool CUpdateDownloader::StartPending() {
    uint64_t inFlight = 0;
    for (const auto& [handle, transfer] : running_) {
        // A file of unknown size counts as 0, so only the limit on the number of transfers holds
        // it back.
        inFlight += transfer.item->GetSize();
    }
    // Files received faster than they are written would pile up in memory: new transfers
    // wait while the owner holds too much.
    if (owner_.GetBytesAwaitingWrite() >= update_size::kMaxBytesAwaitingWrite) {
        return true;
    }
    // The byte limit is tested before a file is added to the sum, so the last one started may
    // exceed it. That lets a file larger than the whole limit start when nothing else is in
    // flight.
    while (!pending_.empty() && running_.size() < updater_maxActiveDownloads.value &&
           inFlight < update_size::kMaxBytesInFlight) {
        if (hosts_.empty()) {
            // Files are named by the hosts; without one nothing can be fetched.
            FailFile(*pending_.front(), " - no download hosts", 3);
            return false;
        }
        std::unique_ptr<CDownloadItem> item = std::move(pending_.front());
        pending_.pop_front();
        // Read now because StartTransfer empties item when it succeeds.
        const uint32_t size = item->GetSize();
        if (!StartTransfer(item)) {
            // Try again next frame; the item keeps its place.
            pending_.push_front(std::move(item));
            return false;
        }
        inFlight += size;
    }
    return true;
}

void CUpdateDownloader::StopAllTransfers() {
    for (const auto& thread : threads_) {
        // WriteCallback appends to the items on these threads, so they must have ended before any
        // item is saved below.
        thread->Stop();
    }
    threads_.clear();
    for (auto& [serial, transfer] : running_) {
        StopTransfer(transfer, true);
    }
    running_.clear();
    // Ends still waiting in the pump are not removed here; SettleFinished drops them because their
    // serials are no longer in running_.
    ended_.clear();
}

// Failed transfers and bad content share one retry count but have different limits. With 3 hosts,
// three failed transfers followed by a checksum mismatch make 4, which is over the host count and
// ends the update.
bool CUpdateDownloader::OnTransferDone(std::unique_ptr<CDownloadItem> item, CURLcode result) {
    const std::string digits = item->GetDigest().ToHex();
    if (result != CURLE_OK) {
        ++item->retries;
        if (item->retries > updater_maxRetries.value) {
            // The bytes go to the ".part" file: a later run resumes after them.
            item->SavePart();
            FailFile(*item, " - max retries exceeded", 3);
            return false;
        }
        const char* text = curl_easy_strerror(result);
        std::string line = "Error downloading file " + digits + ": " + text;
        if (item->overflowed) {
            line += " (more bytes than expected)";
        }
        owner_.Log(line);
        // Whichever host failed, it is the mirror's name that gets pinned, and the pin takes
        // effect when the retry builds its list. The file is retried even if no address was found.
        if (result == CURLE_COULDNT_RESOLVE_HOST || std::string(text) == kResolveFailureText) {
            owner_.PostEvent("updater/host_ip/request_begin", "");
            if (!ResolveHostIP(mirrorHostName_, 1)) {
                owner_.ShowUpdateError(5);
            }
        }
        Retry(std::move(item));
        return true;
    }

    // A file that is complete but could not be handed on takes the same path as one with a wrong
    // checksum.
    if (item->IsComplete() && Deliver(item)) {
        return true;
    }
    ++item->retries;
    if (item->retries > hosts_.size()) {
        // Unlike after failed transfers, the bytes are thrown away, so that a later run does not
        // resume from bad content.
        item->DeletePart();
        FailFile(*item, " - checksum does not match", 4);
        return false;
    }
    owner_.Log("Error downloading file " + digits + " - checksum does not match");
    Retry(std::move(item));
    return true;
}

// Each successful branch empties item before calling the owner, which is why digest, path and flag
// are copied out first. Each false return leaves item whole for the caller to retry.
bool CUpdateDownloader::Deliver(std::unique_ptr<CDownloadItem>& item) {
    if (item->HasPartProgress()) {
        // Its reader has it already: the complete file is the owner's now.
        if (!item->CompletePart()) {
            return false;
        }
        item.reset();
        return true;
    }
    if (item->IsStreamed()) {
        // A large file goes on as its ".part" file, which now belongs to the owner.
        if (!item->SavePart()) {
            return false;
        }
        const CHash160 digest = item->GetDigest();
        const CPath path = item->GetPartPath();
        const bool encrypted = item->IsEncrypted();
        item.reset();
        if (encrypted) {
            owner_.QueueDecryptStored(digest, path);
        } else {
            owner_.OnFileStored(digest, path);
        }
        return true;
    }
    auto data = std::make_unique<CBuffer>();
    if (!item->TakeData(*data)) {
        return false;
    }
    // The file now lives in memory only: the next run must not take it up again.
    item->DeletePart();
    const CHash160 digest = item->GetDigest();
    const bool encrypted = item->IsEncrypted();
    item.reset();
    if (encrypted) {
        owner_.QueueDecrypt(digest, std::move(data));
    } else {
        owner_.OnFileReady(digest, std::make_unique<CCompressedFile>(std::move(data)));
    }
    return true;
}

void CUpdateDownloader::Retry(std::unique_ptr<CDownloadItem> item) {
    // bytesReceived_ is not lowered, so the lost bytes are expected a second time. For 1000 bytes
    // with 400 held from an earlier run, 600 are expected; failing after 200 more adds 600, and
    // the full fetch then brings both counts to 1200.
    bytesExpected_ += item->GetReceived();
    item->DeletePart();
    pending_.push_back(std::move(item));
}

void CUpdateDownloader::Cancel() {
    // Hosts, pins and counters are kept, so files added afterwards can be fetched with freshly
    // made threads.
    StopAllTransfers();
    // Pending items hold nothing but their ".part" files, which stay for the next run.
    pending_.clear();
}

bool CUpdateDownloader::ResolveHostIP(const std::string& host, int32_t depth) {
    // Both ends are included: from depth 1 a maximum of 3 would give three attempts, and a depth
    // past the maximum still gets one. The attempts follow each other without a pause, and the
    // caller waits for them.
    for (int32_t attempt = depth;; ++attempt) {
        owner_.WriteCheckLogLine("get ip begin");
        owner_.PostEvent("updater/host_ip/request_begin", std::to_string(attempt));
        const std::string address = RequestHostIP(hostAddressService_, host);
        if (!address.empty()) {
            SetHostIP(host, address);
            return true;
        }
        owner_.WriteCheckLogLine("get ip error");
        owner_.PostEvent("updater/host_ip/request_error", "");
        if (attempt >= kHostAddressMaxDepth) {
            return false;
        }
    }
}

void CUpdateDownloader::SetHostIP(const std::string& host, const std::string& address) {
    // Replaces an earlier pin of the same name. Transfers already running keep the list they were
    // started with.
    hostIPs_[host] = address;
    owner_.WriteCheckLogLine("host: " + host + " ip: " + address);
    owner_.PostEvent("updater/host_ip/request_success", "");
}
