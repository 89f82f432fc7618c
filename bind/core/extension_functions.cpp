#include "bind/core/extension_functions.h"

#include "bind/control/control_block.h"
#include "bind/process/provider_state.h"
#include "bind/core/caller_memory.h"
#include "bind/core/extension_tables.h"
#include "bind/core/last_error.h"
#include "bind/core/wsp_startup.h"
#include "bind/core/recvfrom_tracking.h"
#include "bind/core/route_step.h"
#include "common/guid.h"

#include <cstring>

namespace
{

// WSAID_CONNECTEX, WSAID_WSASENDMSG, WSAID_WSARECVMSG (the headers give the
// last two only for Vista and later).
const GUID kExtensionIds[kExtensionCount] = {
    {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}},
    {0xa441e712, 0x754f, 0x43ca, {0x84, 0xa7, 0x0d, 0xee, 0x44, 0xcf, 0x60, 0x6d}},
    {0xf689d7c8, 0x6f1f, 0x436b, {0x8a, 0x53, 0xe5, 0x4f, 0xe3, 0x51, 0xc3, 0x22}},
};

void* OurFunction(int which) noexcept
{
    switch (which)
    {
    case kConnectEx:
        return reinterpret_cast<void*>(&ConnectExThroughProvider);
    case kSendMsg:
        return reinterpret_cast<void*>(&WSASendMsgThroughProvider);
    default:
        return reinterpret_cast<void*>(&WSARecvMsgThroughProvider);
    }
}

int ExtensionOf(const GUID& id) noexcept
{
    for (int which = 0; which < kExtensionCount; ++which)
    {
        if (IsSameGuid(id, kExtensionIds[which]))
        {
            return which;
        }
    }
    return -1;
}

void* NextFunction(SOCKET s, int which) noexcept
{
    if (!ExtensionFunctionLock.IsInitialized())
    {
        return nullptr;
    }
    auto guard = ExtensionFunctionLock.Lock();
    return ExtensionFunctionTables().Find(s, which);
}

// The program's message as it hands it over, read with a guard (the next
// layer has not checked it yet); false when it cannot be read.
bool ReadProgramMessage(const WSAMSG* lpMsg, WSAMSG* message) noexcept
{
    KeepLastError keep;
    return ReadCallerMemory(message, lpMsg, sizeof(*message));
}

// The source a completed receive wrote into the program's message, which the
// program keeps for the receive until it has completed.
void RouteReceivedSource(const WSAMSG* lpMsg) noexcept
{
    if (lpMsg->name != nullptr)
    {
        PrepareRouteForSource(lpMsg->name, &lpMsg->namelen);
    }
}

void CALLBACK RecvMsgCompleted(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
                               DWORD dwFlags) noexcept
{
    RoutineRecord record{};
    bool isFound = false;
    {
        auto guard = ExtensionFunctionLock.Lock();
        isFound = ExtensionFunctionTables().TakeRoutine(lpOverlapped, &record);
    }
    if (!isFound)
    {
        return; // cannot be: the record is made before the request goes down
    }
    if (!record.isSourceRouted)
    {
        KeepLastError keep;
        RouteReceivedSource(record.lpMsg);
    }
    record.callerRoutine(dwError, cbTransferred, lpOverlapped, dwFlags);
}

// An event-based (or completion port) receive: its source is routed by the
// program's result query, like an event-based receive-from's, or at once
// when it completes within the call.
INT ReceiveForTheResultQuery(WSARecvMsgFn next, SOCKET s, const WSAMSG& message, LPWSAMSG lpMsg,
                             LPDWORD lpdwNumberOfBytesRecvd, LPWSAOVERLAPPED lpOverlapped) noexcept
{
    const bool isRemembered = RememberPendingSource({s, lpOverlapped, message.name, &lpMsg->namelen});
    const INT result = next(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, nullptr);
    if (isRemembered)
    {
        SettlePendingSource(s, lpOverlapped, result != 0 && ::WSAGetLastError() == WSA_IO_PENDING, result == 0);
    }
    return result;
}

INT ReceiveThroughOurRoutine(WSARecvMsgFn next, SOCKET s, LPWSAMSG lpMsg, LPDWORD lpdwNumberOfBytesRecvd,
                             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
    bool isRecorded = false;
    {
        KeepLastError keep;
        if (ExtensionFunctionLock.IsInitialized())
        {
            auto guard = ExtensionFunctionLock.Lock();
            isRecorded = ExtensionFunctionTables().AddRoutine(lpOverlapped, {lpCompletionRoutine, lpMsg, false});
        }
    }
    if (!isRecorded)
    {
        return next(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine);
    }
    const INT result = next(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, RecvMsgCompleted);
    const int error = result == 0 ? 0 : ::WSAGetLastError();
    KeepLastError keep;
    if (result != 0 && !IsCompletionStillQueued(error))
    {
        // Refused at once, and no completion follows: the record is ours.
        RoutineRecord record{};
        auto guard = ExtensionFunctionLock.Lock();
        (void)ExtensionFunctionTables().TakeRoutine(lpOverlapped, &record);
        return result;
    }
    if (result == 0)
    {
        // The completion runs in this thread at its next alertable wait,
        // which none of this reaches.
        {
            auto guard = ExtensionFunctionLock.Lock();
            ExtensionFunctionTables().MarkRouted(lpOverlapped);
        }
        RouteReceivedSource(lpMsg);
    }
    return result;
}

} // namespace

int WSPAPI WSPIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                    DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                    LPINT lpErrno) noexcept
{
    const int result = NextProcTable.lpWSPIoctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer,
                                                cbOutBuffer, lpcbBytesReturned, lpOverlapped, lpCompletionRoutine,
                                                lpThreadId, lpErrno);
    if (result != 0 || dwIoControlCode != SIO_GET_EXTENSION_FUNCTION_POINTER || cbInBuffer < sizeof(GUID)
        || cbOutBuffer < sizeof(void*) || !ExtensionFunctionLock.IsInitialized() || !IsInterceptingNow())
    {
        return result;
    }
    // The next layer has just read the identifier and written its function:
    // both buffers are there.
    KeepLastError keep;
    GUID id;
    void* next = nullptr;
    std::memcpy(&id, lpvInBuffer, sizeof(id));
    std::memcpy(&next, lpvOutBuffer, sizeof(next));
    if (next == nullptr)
    {
        return result;
    }
    const int which = ExtensionOf(id);
    if (which < 0)
    {
        return result; // AcceptEx, TransmitFile, DisconnectEx...: the next layer's
    }
    bool isRemembered = false;
    {
        auto guard = ExtensionFunctionLock.Lock();
        isRemembered = ExtensionFunctionTables().Remember(s, which, next);
    }
    if (isRemembered)
    {
        // The next layer has just written its function there.
        void* ours = OurFunction(which);
        std::memcpy(lpvOutBuffer, &ours, sizeof(ours));
    }
    return result;
}

BOOL PASCAL ConnectExThroughProvider(SOCKET s, const sockaddr* name, int namelen, PVOID lpSendBuffer,
                                     DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped) noexcept
{
    auto next = reinterpret_cast<ConnectExFn>(NextFunction(s, kConnectEx));
    if (next == nullptr)
    {
        ::WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    // ConnectEx takes a bound socket only: the bind rule has run in WSPBind.
    PrepareConnectToHost(s, name, namelen, false);
    return next(s, name, namelen, lpSendBuffer, dwSendDataLength, lpdwBytesSent, lpOverlapped);
}

INT WSAAPI WSASendMsgThroughProvider(SOCKET s, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent,
                                     LPWSAOVERLAPPED lpOverlapped,
                                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
    auto next = reinterpret_cast<WSASendMsgFn>(NextFunction(s, kSendMsg));
    if (next == nullptr)
    {
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // The message and its name are read with a guard, as the classic
    // send-to reads its destination: the next layer has not checked them yet.
    WSAMSG message;
    if (ReadProgramMessage(lpMsg, &message) && message.name != nullptr)
    {
        PrepareSendToHost(s, message.name, message.namelen);
    }
    return next(s, lpMsg, dwFlags, lpNumberOfBytesSent, lpOverlapped, lpCompletionRoutine);
}

INT WSAAPI WSARecvMsgThroughProvider(SOCKET s, LPWSAMSG lpMsg, LPDWORD lpdwNumberOfBytesRecvd,
                                     LPWSAOVERLAPPED lpOverlapped,
                                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
    auto next = reinterpret_cast<WSARecvMsgFn>(NextFunction(s, kRecvMsg));
    if (next == nullptr)
    {
        ::WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    WSAMSG message;
    if (!IsInterceptingNow() || !ReadProgramMessage(lpMsg, &message))
    {
        return next(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine);
    }
    if (UseAsyncMode == 0 || lpOverlapped == nullptr)
    {
        const INT result = next(s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine);
        if (result == 0)
        {
            KeepLastError keep;
            RouteReceivedSource(lpMsg);
        }
        return result;
    }
    if (lpCompletionRoutine == nullptr)
    {
        return ReceiveForTheResultQuery(next, s, message, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped);
    }
    return ReceiveThroughOurRoutine(next, s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine);
}
