#pragma once

#include <curl/curl.h>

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

class CCore;
class IUpdateOwner;

// Fetches the files of an update by their SHA-1 digest from the download hosts over its
// own libcurl multi handle: limits the transfers in flight, retries failed files on the
// next host, checks each file's CRC-32, keeps partial downloads as ".part" files, pins the
// mirror's name to a looked-up address when names do not resolve, and hands every good
// file to its owner.
class CUpdateDownloader {
public:
    // New transfers start only while the running ones expect fewer bytes than this. As a
    // running transfer holds its bytes in memory, this also bounds that memory, give or
    // take the last file started (a file larger than the budget still starts).
    static constexpr uint64_t kMaxBytesInFlight = 4194304;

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
    // Drives the transfers, settles the finished ones and starts pending ones, for as
    // long as that brings bytes within a short slice. While transfers run, the core's
    // frame wait is this downloader's: the frame ends as soon as one of them has data.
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
    uint64_t GetBytesReceived() const { return bytesReceived_; }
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
    // One running transfer: its handle, its file and its name pins.
    struct STransfer {
        CurlEasyHandle handle;
        std::unique_ptr<CDownloadItem> item;
        CurlList resolve;
    };

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);

    // False when the transfer could not begin; the item then waits in front of the queue.
    bool StartTransfer(std::unique_ptr<CDownloadItem>& item);
    // Settles every finished transfer (counted in finished); false when the update failed.
    bool SettleFinished(size_t& finished);
    // Starts pending files within the limits; false when the update failed or a transfer
    // could not begin.
    bool StartPending();
    // Gives the core's frame wait to WaitForData, or takes it back.
    void SetFrameWait(bool on);
    // Waits at most the given time for a transfer's socket to be ready.
    void WaitForData(uint32_t milliseconds);
    // Settles one finished transfer; false when the update failed (Frame must stop).
    bool OnTransferDone(std::unique_ptr<CDownloadItem> item, CURLcode result);
    // Hands a good file on; false when its bytes could not be had.
    bool Deliver(std::unique_ptr<CDownloadItem>& item);
    void Retry(std::unique_ptr<CDownloadItem> item);
    CurlEasyHandle TakeHandle();
    void ReturnHandle(CurlEasyHandle handle);
    // Ends a running transfer; keepBytes writes what it received to its ".part" file.
    void StopTransfer(STransfer& transfer, bool keepBytes);
    // Fails the update for a file with the text after its digits, and shows the box.
    void FailFile(const CDownloadItem& item, const std::string& reason, int32_t code);

    IUpdateOwner& owner_;
    bool globalStarted_ = false;
    CurlMultiHandle multi_;
    std::vector<CurlEasyHandle> pool_;
    std::deque<std::unique_ptr<CDownloadItem>> pending_;
    std::map<CURL*, STransfer> running_;
    std::vector<std::string> hosts_;
    uint64_t bytesExpected_ = 0;
    uint64_t bytesReceived_ = 0;
    std::map<std::string, std::string> hostIPs_;
    std::string hostAddressService_;
    std::string mirrorHostName_;
    uint32_t pinPort_;
    // The core whose frame wait is WaitForData; null while none is.
    CCore* frameWaitCore_ = nullptr;
};

// The download settings. They are never added to the console, so they keep their defaults.
extern CCvarUInt updater_connectTimeout;
extern CCvarUInt updater_lowSpeedLimit;
extern CCvarUInt updater_lowSpeedTimeout;
extern CCvarUInt updater_maxRetries;
extern CCvarUInt updater_maxActiveDownloads;
