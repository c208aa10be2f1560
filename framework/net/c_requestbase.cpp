/*
 * Supplies the part of a transfer that does not depend on its protocol. A subclass stores its
 * limits, copies them to the curl handle when it starts, and sets the state whose change ends
 * Wait. The two Lua callback references are owned here: each is given back when it is replaced or
 * when the script side is forgotten, and -1 marks an empty slot.
 */
#include "net/c_requestbase.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/streams/c_buffer.h"
#include "foundation/text/c_logline.h"
#include "lua/c_luamanager.h"
#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"
#include "system/c_system.h"

CRequestBase::CRequestBase(CHTTPManager& manager, CurlEasyHandle easyHandle, int32_t slotIndex, int32_t kind,
                           uint32_t flags)
    : manager_(manager), slotIndex_(slotIndex), kind_(kind), easyHandle_(std::move(easyHandle)), flags_(flags) {}

CRequestBase::~CRequestBase() = default;

void CRequestBase::OnManagedSuccess() {
    RunScriptCallback(successCallback_);
}

void CRequestBase::OnManagedError() {
    RunScriptCallback(errorCallback_);
}

// Returns at once unless the request is in flight. The loop has no time limit of its own; it
// drives the manager from the calling thread until the state changes, so that thread does nothing
// else meanwhile.
void CRequestBase::Wait() {
    while (state_ == kStateInFlight) {
        manager_.Frame();
        CSystem::Sleep(1);
    }
}

std::string CRequestBase::GetError() const {
    return std::string(errorBuffer_, strnlen(errorBuffer_, kErrorBufferSize));
}

void CRequestBase::SetTimeouts(uint32_t timeout, uint32_t connectTimeout, uint32_t lowSpeedLimit,
                               uint32_t lowSpeedTime) {
    timeout_ = timeout;
    connectTimeout_ = connectTimeout;
    lowSpeedLimit_ = lowSpeedLimit;
    lowSpeedTime_ = lowSpeedTime;
}

void CRequestBase::ApplyTimeouts() const {
    CURL* handle = easyHandle_.get();
    // Without this, libcurl sets and restores a SIGPIPE handler around every call, a
    // pair of system calls per transfer per frame. Name lookups run on the resolver's own
    // thread, so no alarm signal is needed for their time limit, and the manager has the
    // process ignore SIGPIPE.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // With a low-speed limit of 10 and a low-speed time of 25, a transfer that stays below 10
    // bytes per second for 25 seconds is aborted.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lowSpeedLimit_));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTime_));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_));
}

// Takes over the reference. It must not be the number already held, because that one is released
// before the new one is stored.
void CRequestBase::SetSuccessCallback(int32_t reference) {
    if (CLuaManager* lua = CLuaManager::GetInstance(); lua != nullptr && successCallback_ != -1) {
        lua->ReleaseReference(successCallback_);
    }
    successCallback_ = reference;
}

void CRequestBase::SetErrorCallback(int32_t reference) {
    if (CLuaManager* lua = CLuaManager::GetInstance(); lua != nullptr && errorCallback_ != -1) {
        lua->ReleaseReference(errorCallback_);
    }
    errorCallback_ = reference;
}

void CRequestBase::ZeroErrorBuffer() {
    std::memset(errorBuffer_, 0, sizeof(errorBuffer_));
}

void CRequestBase::SetErrorText(const std::string& text) {
    ZeroErrorBuffer();
    // At most kErrorBufferSize - 1 bytes are copied, so the last zeroed byte stays as the
    // terminator and longer text is cut.
    std::memcpy(errorBuffer_, text.data(), std::min(text.size(), kErrorBufferSize - 1));
}

void CRequestBase::LogFailure(const char* resultText, int32_t debugLevel) const {
    if (debugLevel < 1) {
        return;
    }
    LOG_LINE << "Request returned: " << resultText << kEndLine;
    if (errorBuffer_[0] != '\0') {
        LOG_LINE << "Error buffer: " << GetError() << kEndLine;
    }
}

void CRequestBase::RunScriptCallback(int32_t reference) {
    CLuaManager* lua = CLuaManager::GetInstance();
    lua_State* L = lua != nullptr ? lua->GetState() : nullptr;
    if (L == nullptr || reference == -1 || !lua->PushReference(L, reference)) {
        return;
    }
    // The function is already on the stack, so the request pushed after it becomes the call's
    // single argument.
    LuaPushObject(L, this, GetScriptClassName());
    lua->Call(L, 1, nullptr);
}

void CRequestBase::ReleaseScriptReferences() {
    if (CLuaManager* lua = CLuaManager::GetInstance()) {
        lua->ReleaseReference(successCallback_);
        lua->ReleaseReference(errorCallback_);
    }
    // Cleared so that a second pass, such as Reset followed by the destructor, does not release
    // the same references twice.
    successCallback_ = -1;
    errorCallback_ = -1;
}

// Calls the pure virtual GetScriptClassName, so it has to run while the derived object still
// exists: from Reset or a derived destructor, not from the destructor of this class.
void CRequestBase::ForgetScript() {
    ReleaseScriptReferences();
    CLuaManager* lua = CLuaManager::GetInstance();
    LuaInvalidateObject(lua != nullptr ? lua->GetState() : nullptr, this, GetScriptClassName());
}

void CRequestBase::SetManaged(bool managed) {
    if (managed) {
        flags_ |= kFlagManaged;
    } else {
        flags_ &= ~kFlagManaged;
    }
}

size_t CRequestBase::ReadFromBuffer(char* destination, size_t size, size_t count, void* user) {
    auto* buffer = static_cast<CBuffer*>(user);
    const size_t wanted = size * count;
    // With 20000 bytes left and room for 16384, the first call copies 16384, the second 3616 and
    // the third returns 0.
    const size_t left = buffer->GetSize() - buffer->GetPos();
    const auto bytes = static_cast<uint32_t>(std::min(wanted, left));
    return buffer->Read(destination, bytes);
}

const char* CRequestBase::DebugLabel(curl_infotype type) {
    switch (type) {
        case CURLINFO_TEXT:
            return "CURL: ";
        case CURLINFO_HEADER_IN:
            return "CURL (header in): ";
        case CURLINFO_HEADER_OUT:
            return "CURL (header out): ";
        case CURLINFO_DATA_OUT:
            return "CURL (data out): ";
        default:
            return nullptr;
    }
}
