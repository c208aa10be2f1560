#pragma once

// The Lua method bodies that every request class of the HTTP manager shares (HTTPRequest,
// SMTPRequest): Request is the native class, ClassName its Lua class. Use them as
// LuaNative<&RequestWaitBody<CHTTPRequest, kHTTPRequestClassName>> in the class's
// descriptor table.

#include <cstdint>

#include <lua.hpp>

#include "lua/lua_binding.h"
#include "net/c_httpmanager.h"

inline constexpr char kHTTPRequestClassName[] = "HTTPRequest";
inline constexpr char kSMTPRequestClassName[] = "SMTPRequest";

// The request argument 1 stands for; "invalid <class>" once it was released.
template <class Request, const char* ClassName>
Request* CheckLiveRequest(lua_State* L) {
    return LuaCheckLiveObject<Request>(L, ClassName);
}

// request:SetTargetURL(url)
template <class Request, const char* ClassName>
int32_t RequestSetTargetURLBody(lua_State* L) {
    Request* request = CheckLiveRequest<Request, ClassName>(L);
    request->SetTargetURL(LuaCheckString(L, 2));
    return 0;
}

// request:Wait()
template <class Request, const char* ClassName>
int32_t RequestWaitBody(lua_State* L) {
    CheckLiveRequest<Request, ClassName>(L)->Wait();
    return 0;
}

// request:GetError() -> libcurl's text of the last failure
template <class Request, const char* ClassName>
int32_t RequestGetErrorBody(lua_State* L) {
    LuaPushString(L, CheckLiveRequest<Request, ClassName>(L)->GetError());
    return 1;
}

// request:ManagedWait(successCallback, errorCallback): the frame calls one of them with the
// request when it has finished, then releases it.
template <class Request, const char* ClassName>
int32_t RequestManagedWaitBody(lua_State* L) {
    Request* request = CheckLiveRequest<Request, ClassName>(L);
    const LuaCallbackRefs refs = LuaReferenceCallbacks(L);
    request->SetSuccessCallback(refs.success);
    request->SetErrorCallback(refs.error);
    request->GetManager().AddManagedWait(request);
    return 0;
}

// The finaliser: a script's request that no managed wait holds goes back to the manager.
// Nothing happens for a request that is gone already.
template <class Request, const char* ClassName>
int32_t RequestCollectBody(lua_State* L) {
    Request* request = LuaCheckObject<Request>(L, ClassName);
    if (request == nullptr) {
        return 0;
    }
    const uint32_t flags = request->GetFlags();
    if ((flags & CRequestBase::kFlagLua) != 0 && (flags & CRequestBase::kFlagManaged) == 0) {
        request->GetManager().ReleaseRequest(request);
    }
    return 0;
}

// HTTP.ReleaseRequest(request), SMTP.ReleaseRequest(request): nothing for a request that is
// gone already.
template <class Request, const char* ClassName>
int32_t RequestReleaseBody(lua_State* L) {
    if (Request* request = LuaCheckObject<Request>(L, ClassName)) {
        request->GetManager().ReleaseRequest(request);
    }
    return 0;
}
