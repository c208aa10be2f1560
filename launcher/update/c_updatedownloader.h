#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/c_cvar.h"
#include "foundation/hashes/c_hash160.h"
#include "launcher/update/c_downloaditem.h"
#include "net/c_httpmanager.h"
#include "net/c_requestbase.h"
#include "net/c_transferthread.h"

class CMessagePump;
class IUpdateOwner;

// Fetches the files of an update by their SHA-1 digest from the download hosts: limits the
// transfers in flight, retries failed files on the next host, checks each file's CRC-32,
// keeps partial downloads as ".part" files, pins the mirror's name to a looked-up address
// when names do not resolve, and hands every good file to its owner. The transfers run on
// transfer threads (bytes, CRC-32 and ".part" blocks are taken there); each one that ends
// comes back as a message on the pump of the thread that made the downloader, and every
// decision about it is taken there.
class CUpdateDownloader {
public:
    explicit CUpdateDownloader(IUpdateOwner& owner);
    // Stops every transfer; ".part" files stay for the next run.
    ~CUpdateDownloader();
    CUpdateDownloader(const CUpdateDownloader&) = delete;
    CUpdateDownloader& operator=(const CUpdateDownloader&) = delete;

    // Queues one file: resumes a ".part" file of an earlier run, hands a stored ".aes"
    // download straight to decryption, or downloads from the start.
    void AddFile(const CHash160& digest, uint32_t& checksum, uint32_t size, bool encrypted);
    // Appends a host base text (the files' paths follow it directly).
    void AddHost(const std::string& base);
    void ResetCounters();
    // Settles the transfers whose end has been posted and starts pending ones; never waits.
    void Frame();
    // Stops every transfer and forgets every file; received bytes go to ".part" files.
    void Cancel();
    bool IsIdle() const { return pending_.empty() && running_.empty(); }

    // The host-address fallback: asks the name-resolution service for host, up to
    // kHostAddressMaxDepth attempts counted from depth; true when an address was pinned.
    bool ResolveHostIP(const std::string& host, int32_t depth);
    // Pins host to address for every later transfer.
    void SetHostIP(const std::string& host, const std::string& address);

    uint64_t GetBytesExpected() const { return bytesExpected_; }
    uint64_t GetBytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
    size_t GetPendingCount() const { return pending_.size(); }
    size_t GetRunningCount() const { return running_.size(); }
    const std::vector<std::string>& GetHosts() const { return hosts_; }
    const std::map<std::string, std::string>& GetHostIPs() const { return hostIPs_; }

    // The network's fixed look-up settings; tests point them at a stand-in service.
    void SetHostAddressService(const std::string& serviceBase) { hostAddressService_ = serviceBase; }
    void SetMirrorHostName(const std::string& host) { mirrorHostName_ = host; }
    void SetPinPort(uint32_t port) { pinPort_ = port; }

    // Host base + first 2 digits + "/" + first 4 digits + "/" + all 40, ".aes" when encrypted.
    static std::string BuildFileURL(const std::string& host, const CHash160& digest, bool encrypted);
    // Where the resume files of a digest live, without their suffix.
    static CPath GetResumeBase(const CPath& gameFolder, const CHash160& digest);

private:
    // The message that tells the pump's thread a transfer ended: wParam is its serial,
    // lParam libcurl's result.
    static constexpr uint32_t kTransferEndedMessage = 0x8117;

    // One running transfer: its handle, its file and its name pins.
    struct STransfer {
        CurlEasyHandle handle;
        std::unique_ptr<CDownloadItem> item;
        CurlList resolve;
    };

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
    // How many transfer threads to run, from the processors there are.
    static size_t TransferThreadCount();
    static constexpr unsigned kCoresPerTransferThread = 4;

    // False when the transfer could not begin; the item then waits in front of the queue.
    bool StartTransfer(std::unique_ptr<CDownloadItem>& item);
    // Settles every transfer whose end has come in; false when the update failed.
    bool SettleFinished();
    // Starts pending files within the limits; false when the update failed or a transfer
    // could not begin.
    bool StartPending();
    // Ends the transfer threads and keeps what every running transfer received in its
    // ".part" file.
    void StopAllTransfers();
    // Settles one finished transfer; false when the update failed (Frame must stop).
    bool OnTransferDone(std::unique_ptr<CDownloadItem> item, CURLcode result);
    // Hands a good file on; false when its bytes could not be had.
    bool Deliver(std::unique_ptr<CDownloadItem>& item);
    void Retry(std::unique_ptr<CDownloadItem> item);
    CurlEasyHandle TakeHandle();
    void ReturnHandle(CurlEasyHandle handle);
    // Ends a transfer the transfer thread no longer holds; keepBytes writes what it
    // received to its ".part" file.
    void StopTransfer(STransfer& transfer, bool keepBytes);
    // Fails the update for a file with the text after its digits, and shows the box.
    void FailFile(const CDownloadItem& item, const std::string& reason, int32_t code);

    IUpdateOwner& owner_;
    bool globalStarted_ = false;
    // The pump that receives the ends of transfers, and the message-only window they are
    // addressed to.
    std::shared_ptr<CMessagePump> pump_;
    uint64_t window_ = 0;
    // Made with the first transfer, gone after a stop; transfers go to them in turn.
    std::vector<std::unique_ptr<CTransferThread>> threads_;
    std::vector<CurlEasyHandle> pool_;
    std::deque<std::unique_ptr<CDownloadItem>> pending_;
    // Handed to the transfer threads, by serial, until their end is settled.
    std::map<uint64_t, STransfer> running_;
    uint64_t nextSerial_ = 0;
    // Ends that came in from the transfer threads: serial and result.
    std::deque<std::pair<uint64_t, CURLcode>> ended_;
    std::vector<std::string> hosts_;
    uint64_t bytesExpected_ = 0;
    // Counted on the transfer threads as bytes arrive.
    std::atomic<uint64_t> bytesReceived_{0};
    std::map<std::string, std::string> hostIPs_;
    std::string hostAddressService_;
    std::string mirrorHostName_;
    uint32_t pinPort_;
};

// The download settings. They are never added to the console, so they keep their defaults.
extern CCvarUInt updater_connectTimeout;
extern CCvarUInt updater_lowSpeedLimit;
extern CCvarUInt updater_lowSpeedTimeout;
extern CCvarUInt updater_maxRetries;
extern CCvarUInt updater_maxActiveDownloads;
