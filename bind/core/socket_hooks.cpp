#include "bind/core/socket_hooks.h"

#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "bind/core/caller_memory.h"
#include "bind/core/extension_tables.h"
#include "bind/core/host_address.h"
#include "bind/core/last_error.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/recvfrom_tracking.h"
#include "bind/core/route_cache.h"
#include "bind/core/route_step.h"

#include <cstring>

// Each procedure does the provider's own steps, then forwards the caller's
// call; nothing the provider does changes the result the caller sees, except
// that a receive-from with a completion routine is refused when its
// overlapped structure cannot be read or the provider cannot track it. The
// own steps run inside KeepLastError scopes: the thread's last error is what
// the application left before the call and what the next layer left after.

int WSPAPI WSPBind(SOCKET s, const sockaddr* name, int namelen, LPINT lpErrno) noexcept
{
    const BindingState binding = CurrentBinding();
    if (!binding.IsStarted() || ForceWSPBind == 0 || name == nullptr || namelen <= 0)
    {
        return NextProcTable.lpWSPBind(s, name, namelen, lpErrno);
    }
    // The next layer gets the caller's whole address (a sockaddr_storage,
    // say), as far as the caller's length goes and the largest address
    // reaches; only the IPv4 host changes. The caller's buffer is read with
    // a guard: if it is shorter than it claims, or no buffer at all, the
    // call goes down as it came and the next layer answers it.
    sockaddr_storage rewritten;
    const int cbRewritten = namelen < static_cast<int>(sizeof(rewritten)) ? namelen
                                                                          : static_cast<int>(sizeof(rewritten));
    bool isRead = false;
    {
        KeepLastError keep;
        isRead = ReadCallerMemory(&rewritten, name, static_cast<size_t>(cbRewritten));
    }
    // The rule reads the IPv4 address itself, or the one inside a mapped
    // IPv6 address (a dual-stack socket's ::ffff:0.0.0.0, say); in6addr_any
    // and native IPv6 addresses pass as they come.
    ULONG requested = 0;
    bool isMapped = false;
    if (!isRead || !GetIpv4Host(reinterpret_cast<const sockaddr*>(&rewritten), cbRewritten, kWholeIpv4Address,
                                &requested, &isMapped))
    {
        return NextProcTable.lpWSPBind(s, name, namelen, lpErrno);
    }
    const size_t hostOffset = isMapped ? kMappedHostOffset : offsetof(sockaddr_in, sin_addr);
    const ULONG host = HostToBind(binding, requested);
    std::memcpy(reinterpret_cast<BYTE*>(&rewritten) + hostOffset, &host, sizeof(host));
    return NextProcTable.lpWSPBind(s, reinterpret_cast<const sockaddr*>(&rewritten), cbRewritten, lpErrno);
}

int WSPAPI WSPConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData, LPWSABUF lpCalleeData,
                      LPQOS lpSQOS, LPQOS lpGQOS, LPINT lpErrno) noexcept
{
    PrepareConnectToHost(s, name, namelen, true);
    return NextProcTable.lpWSPConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

int WSPAPI WSPSendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                     const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) noexcept
{
    PrepareSendToHost(s, lpTo, iTolen);
    return NextProcTable.lpWSPSendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen,
                                     lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI WSPRecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                       LPDWORD lpFlags, sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                       LPINT lpErrno) noexcept
{
    LPWSPRECVFROM next = NextProcTable.lpWSPRecvFrom;
    if (!IsInterceptingNow())
    {
        return next(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen, lpOverlapped,
                    lpCompletionRoutine, lpThreadId, lpErrno);
    }

    // Without an overlapped structure a receive is a plain blocking one,
    // whatever routine comes with it: Winsock ignores the routine then.
    if (UseAsyncMode == 0 || lpOverlapped == nullptr)
    {
        const int result = next(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                                lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
        if (result == 0)
        {
            KeepLastError keep;
            PrepareRouteForSource(lpFrom, lpFromlen);
        }
        return result;
    }

    if (lpCompletionRoutine == nullptr)
    {
        // Completed by event or result query: remember where the source
        // address will land; WSPGetOverlappedResult for the same structure
        // picks it up, unless the receive completes within the call.
        const bool isRemembered = RememberPendingSource({s, lpOverlapped, lpFrom, lpFromlen});
        const int result = next(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                                lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
        if (isRemembered)
        {
            SettlePendingSource(s, lpOverlapped, result == SOCKET_ERROR && *lpErrno == WSA_IO_PENDING, result == 0);
        }
        return result;
    }

    // The next layer is called outside the KeepLastError scopes: what it
    // leaves in the thread's last error is the application's to see.
    RecvFromContext* context = nullptr;
    {
        KeepLastError keep;
        context = CreateRecvFromContext(s, lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
    }
    if (context == nullptr)
    {
        return SOCKET_ERROR;
    }
    context->lpFrom = lpFrom;
    context->lpFromlen = lpFromlen;
    // A thread we opened goes down too: without it the next layer would
    // have no thread to queue the completion to.
    LPWSATHREADID threadId = lpThreadId != nullptr ? lpThreadId : &context->ThreadId;
    const int result = next(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                            &context->Overlapped, IntermediateCompletionRoutine, threadId, lpErrno);
    KeepLastError keep;
    const bool isQueued = result == 0 || (result == SOCKET_ERROR && IsCompletionStillQueued(*lpErrno));
    if (!isQueued)
    {
        // Refused at once, and no completion follows: the record is ours.
        ReleaseRecvFromContext(context);
        return result;
    }
    // The completion runs in this thread at its next alertable wait, which
    // none of this reaches: the record is still ours to write.
    ShowRequestStateToCaller(*context, result, *lpErrno);
    if (result == 0)
    {
        context->IsSourceRouted = TRUE;
        PrepareRouteForSource(lpFrom, lpFromlen);
    }
    return result;
}

int WSPAPI WSPSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) noexcept
{
    if (IsInterceptingNow())
    {
        KeepLastError keep;
        (void)PrepareRouteByPeerName(s);
    }
    return NextProcTable.lpWSPSend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped,
                                   lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI WSPRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) noexcept
{
    if (IsInterceptingNow())
    {
        KeepLastError keep;
        (void)PrepareRouteByPeerName(s);
    }
    return NextProcTable.lpWSPRecv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped,
                                   lpCompletionRoutine, lpThreadId, lpErrno);
}

BOOL WSPAPI WSPGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                                   LPDWORD lpdwFlags, LPINT lpErrno) noexcept
{
    const BOOL result = NextProcTable.lpWSPGetOverlappedResult(s, lpOverlapped, lpcbTransfer, fWait, lpdwFlags,
                                                               lpErrno);
    if (result && UseAsyncMode != 0 && IsInterceptingNow())
    {
        RouteQueriedSource(s, lpOverlapped);
    }
    return result;
}

int WSPAPI WSPCloseSocket(SOCKET s, LPINT lpErrno) noexcept
{
    ForgetExtensionFunctions(s);
    if (UseAsyncMode != 0 && IsInterceptingNow())
    {
        ForgetPendingSources(s);
    }
    return NextProcTable.lpWSPCloseSocket(s, lpErrno);
}
